// Entry point of kestrova-importer: optional diagnostic output, then one of five modes.

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.h"
#include "app/e2_debug.h"
#include "app/media_check.h"
#include "app/runtime_check.h"
#include "desktop/import_window.h"
#include "kestrova_build_settings.h"
#include "platform/process.h"
#include "platform/system.h"

namespace {

using ModeMain = int (*)(const std::vector<std::string>&);

struct Mode {
    std::string_view argument;
    ModeMain run;
};

// The modes besides the desktop, in the order the help lists them.
constexpr Mode MODES[] = {
    {"--cli", kestrova::cli_main},
    {"--e2-debug", kestrova::e2::debugger::main},
    {"--check-media", kestrova::media_check_main},
    {"--check-runtime", kestrova::runtime_check_main},
};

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

// The launcher's own part, then each mode's help as that mode prints it, so the options
// listed are always the ones its parser takes. Nothing here touches Qt.
int print_help() {
    std::cout << "使い方: kestrova-importer [--diagnostic-output ファイル] [モード] [モードの引数]\n"
                 "\n"
                 "モードを付けずに起動すると、デスクトップのウィンドウを開きます（ほかの引数は使いません）。\n"
                 "  --diagnostic-output ファイル  標準出力と標準エラーを、新しく作るファイル（本人だけが読み書きできます）に書き込みます。最初の引数にだけ指定できます。\n"
                 "  -h, --help                    この説明を表示します。\n"
                 "  --version                     バージョンを表示します。\n";
    for (const Mode& mode : MODES) {
        std::cout << "\nモード " << mode.argument << ":\n" << std::flush;
        mode.run({"--help"});
    }
    std::cout << std::flush;
    return 0;
}

int print_version() {
    std::cout << "kestrova-importer " << kestrova::build::PROGRAM_VERSION << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!configure_diagnostic_output(args)) return 2;
    const std::string mode = args.empty() ? std::string() : args.front();
    std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
    if (mode == "--help" || mode == "-h") return print_help();
    if (mode == "--version") return print_version();
    for (const Mode& known : MODES) {
        if (mode != known.argument) continue;
        if (known.run == kestrova::media_check_main && kestrova::platform::windows())
            std::cout << "{\"stage\":\"launcher\"}" << std::endl;
        return known.run(rest);
    }
    // Anything else starts the desktop; its arguments are ignored.
    return kestrova::desktop_main();
}
