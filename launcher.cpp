// Entry point of kestrova-importer: optional diagnostic output, then one of five modes.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "branding.h"
#include "core/clip_import.h"
#include "desktop/import_window.h"
#include "media_check.h"
#include "e2_debugger.h"
#include "platform/process.h"
#include "platform/system.h"
#include "runtime_check.h"

namespace {

// Sends both standard streams to a new private file when asked, and makes sure both
// streams exist. False means the process must exit with 2 without writing anything.
bool configure_diagnostic_output(std::vector<std::string>& args) {
    if (!args.empty() && args.front() == "--diagnostic-output") {
        if (args.size() < 2) return false;
        try {
            kestrova::platform::redirect_standard_streams(kestrova::platform::path_from_utf8(args[1]));
        } catch (const std::exception&) {
            return false;
        }
        args.erase(args.begin(), args.begin() + 2);
    }
    kestrova::platform::ensure_standard_streams();
    return true;
}

int not_available() {
    std::cerr << kestrova::MSG_NOT_AVAILABLE << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!configure_diagnostic_output(args)) return 2;
    const std::string mode = args.empty() ? std::string() : args.front();
    std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
    if (mode == "--cli") return kestrova::cli_main(rest);
    if (mode == "--e2-debug") return kestrova::e2::debugger::main(rest);
    if (mode == "--check-media") {
        if (kestrova::platform::windows()) {
            std::cout << "{\"stage\":\"launcher\"}" << std::endl;
        }
        return kestrova::media_check_main(rest);
    }
    if (mode == "--check-runtime") return kestrova::runtime_check_main(rest);
    // Anything else starts the desktop; its arguments are ignored.
    return kestrova::desktop_main();
}
