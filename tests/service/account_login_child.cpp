// Signs in the way the desktop does, with every default (origin from KESTROVA_API_ORIGIN,
// token in the settings directory), and prints what a caller would print. The browser is
// the test's: the authorization URL is handed over in a file.

#include <iostream>

#include "platform/platform.h"
#include "service/account.h"
#include "test_support.h"

int main(int argc, char** argv) {
    using namespace kestrova;
    if (argc != 2) {
        std::cerr << "usage: account_login_child URL-FILE\n";
        return 2;
    }
    const fs::path url_file = argv[1];
    try {
        KestrovaAccount account;
        AccountState state = account.login([&](const std::string& url) {
            const fs::path partial = url_file.string() + ".partial";
            test::write_file(partial, url);
            fs::rename(partial, url_file);
            return true;
        });
        std::cout << "signed in with " << state.sites.size() << " sites" << std::endl;
        std::cerr << "phone ends in " << state.phoneLast4.value_or("-") << std::endl;
        account.close();
        return 0;
    } catch (const ImportFailure& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}
