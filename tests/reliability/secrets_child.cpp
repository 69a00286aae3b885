// The flows that handle secrets, run the way the desktop runs them and with every default
// (origin, certificate bundle and Drive host from the environment, the token and the
// receiver configuration in the settings folder, the workspace in the temporary folder), so
// that a test can search all it prints and writes:
//   sign-in through the browser (the authorization URL goes out on a line of its own, for the
//   test's browser), the session check, the upload of one approved recording through the
//   gateway, and the Wi-Fi receiver started from its configuration, which serves until SIGTERM;
//   then the sign-out.
//
//   secrets_child SITE UNIT-FOLDER APPROVAL-EVENT
//
// Every log line and progress report goes to standard output, as the window would show it.

#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <string>

#include "e2/wifi/server.h"
#include "recording/library.h"
#include "service/account.h"
#include "service/drive.h"
#include "service/site.h"
#include "session/workspace.h"

int main(int argc, char** argv) {
    using namespace kestrova;
    if (argc != 4) {
        std::cerr << "usage: secrets_child SITE UNIT-FOLDER APPROVAL-EVENT\n";
        return 2;
    }
    const std::string site = argv[1];
    // SIGTERM is taken by sigwait below; every thread started later inherits the block.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        WorkWorkspace workspace;
        KestrovaAccount account;
        const AccountState state = account.login([](const std::string& url) {
            std::cout << "browser " << url << std::endl;
            return true;
        });
        std::cout << "signed in with " << state.sites.size() << " sites, phone ending "
                  << state.phoneLast4.value_or("-") << std::endl;
        const SiteProfile profile{site, state.sites.at(0).name, account.api_origin()};
        save_site_profile(profile, settings_path());
        std::cout << "session " << (account.current() ? "valid" : "gone") << std::endl;

        {
            DriveUploader uploader(profile, *workspace.path() / "uploads",
                                   account.gateway(profile));
            uploader.upload_recording(argv[2], argv[3], [](const UploadProgress& p) {
                std::cout << "progress " << to_string(p.state) << " " << p.file_name << " " << p.bytes_uploaded
                          << std::endl;
            });
            uploader.close();
        }
        std::cout << "uploaded" << std::endl;

        const auto config =
            e2::read_config(settings_path().parent_path() / "e2-wifi-receiver.json", site);
        if (!config) throw std::runtime_error("no receiver configuration");
        e2::Receiver receiver(recordings_directory(site), *workspace.path() / ".e2-wifi-receiving",
                              site, config->token,
                              settings_path().parent_path() / "e2-wifi-pc-recordings.json", nullptr,
                              "127.0.0.1", config->port);
        receiver.start();
        std::cout << "listening" << std::endl;
        int signal_number = 0;
        sigwait(&stop, &signal_number);
        receiver.close();
        for (const auto& recording : receiver.store()->new_pc_recordings())
            std::cout << "received " << recording.unit_id << std::endl;
        account.logout();
        std::cout << "signed out" << std::endl;
        account.close();
        workspace.close();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}
