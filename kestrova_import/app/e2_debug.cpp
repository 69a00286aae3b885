/*
 * Connects to one E2, runs the diagnosis and writes its report. The run receives a callback that
 * tries for the desktop's workspace lock when it is called, and the result is kept in the frame of
 * the calling function, so the lock outlasts the run itself. Exceptions caught on the way become
 * one printed sentence instead of a report.
 */
#include "app/e2_debug.h"

#include <iostream>
#include <system_error>

#include <CLI/CLI.hpp>

#include "base/command_line.h"
#include "platform/files.h"
#include "platform/system.h"
#include "session/workspace.h"

namespace kestrova::e2::debugger {

namespace fs = std::filesystem;

namespace detail {

WindowLock lock_out_windows() {
    WindowLock result;
    try {
        // Filled in before the lock is tried, so the caller also gets the path when the lock turns
        // out to be busy.
        result.root = default_workspace_root();
        if (platform::entry_info(result.root).kind != platform::EntryKind::directory) return result;
        result.lock.emplace(result.root);
    } catch (const LockBusy&) {
        result.window_open = true;
    } catch (const ImportFailure&) {
        // A root no lock can be taken on is one no window can have opened either.
    } catch (const std::system_error&) {
    }
    return result;
}

}  // namespace detail

int main(const std::vector<std::string>& args) {
    CLI::App app{"Dravo E2の実機状態を診断します。", "kestrova-importer --e2-debug"};
    std::string adb_path, output;
    int wait = 0;
    bool exercise = false;
    app.add_option("--adb", adb_path, "使用するADBの実行ファイル")->type_name("PATH");
    app.add_option("--wait", wait, "E2が見つかるまで待つ秒数")->type_name("SECONDS");
    app.add_option("--output", output, "診断結果を書き込むファイル（省略時は標準出力）")->type_name("PATH");
    app.add_flag("--exercise", exercise, "SDが正常な場合だけ、試験専用データで中断・欠損・削除再開を検証します。");
    if (auto ended = parse_mode_arguments(app, args)) return *ended;

    try {
        std::optional<fs::path> adb;
        if (app.count("--adb")) adb = platform::path_from_utf8(adb_path);
        Connection connection = connect(adb, wait);
        // Held until the report is written: no window starts syncing this E2 meanwhile.
        detail::WindowLock windows;
        // The guard carries just the flag and the root. The lock itself moves into windows,
        // outside the callback, because a local one would be released as soon as the callback
        // returned.
        const Report report = run(*connection.adb, connection.serial, exercise, [&windows] {
            windows = detail::lock_out_windows();
            return WindowGuard{windows.window_open, windows.root};
        });
        // Without --output an empty optional is passed, which differs from an empty path given by
        // the user.
        const auto written = write_report(report, app.count("--output") ? std::optional(output) : std::nullopt);
        if (written) std::cout << platform::utf8_of(*written) << std::endl;
        return report.passed() ? 0 : 1;
    } catch (const ImportFailure& e) {
        std::cout << e.what() << std::endl;
        return 2;
    } catch (const std::system_error&) {
        // A system error from the lock attempt does not get this far, since lock_out_windows
        // absorbs it. One from another step ends here with a fixed sentence and without its own
        // text.
        std::cout << sentence(DebuggerFailure::pc_folder) << std::endl;
        return 2;
    }
}

}  // namespace kestrova::e2::debugger
