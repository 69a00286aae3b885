/*
 * Turns the command-line arguments into ImportOptions, hands them to import_recordings, and prints
 * the summary or the failure it gets back. The interrupt handler and the import share one
 * CancelEvent: a signal sets it, and a failure that then comes out of the import is reported as a
 * cancellation. After parsing, the exit code is 0 when no recording failed, 1 for failed
 * recordings or an exception, and 130 for an interrupted run.
 */
#include "app/cli.h"

#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "app/status_line.h"
#include "base/command_line.h"
#include "orvane/import.h"
#include "platform/process.h"
#include "platform/system.h"

namespace kestrova {

namespace fs = std::filesystem;

std::string sentence(CliFailure code, const FailureDetails&) {
    switch (code) {
        case CliFailure::open_failed: return "保存先のフォルダを開けませんでした。";
    }
    // Reached for a value outside the enumeration. With no default in the switch, a compiler can
    // warn about a new enumerator that has no sentence yet.
    return sentence(CommonFailure::unexpected);
}

namespace {

// Shows a folder in the desktop's file manager; a failing command throws ImportFailure.
void open_folder(const fs::path& directory) {
    if (!platform::open_in_file_manager(directory)) throw ImportFailure(CliFailure::open_failed);
}

CancelEvent& interrupt_event() {
    // Never destroyed: the signal-waiting thread may still set it while the process exits.
    static CancelEvent& event = *new CancelEvent;
    return event;
}

}  // namespace

int cli_main(const std::vector<std::string>& args) {
    CLI::App app{"端末の録画をUSBでPCに取り込みます。", "kestrova-importer --cli"};
    std::string output, adb_path, package, clip, site_id = "local";
    bool open = false;
    app.add_option("--output", output, "保存先フォルダ");
    app.add_option("--adb", adb_path, "ADB の実行ファイル");
    app.add_option("--package", package, "撮影アプリのパッケージ")
        ->check(CLI::IsMember(std::vector<std::string>(orvane::PACKAGES.begin(), orvane::PACKAGES.end())));
    app.add_option("--clip", clip, "取り込むクリップ名を1つに限定（例: rec-20260910T185832.079Z）");
    app.add_option("--site-id", site_id, "匿名の事業所ID");
    app.add_flag("--open", open, "完了後に保存先を開く");
    // A value here ends the mode before any import starts and becomes the exit code.
    if (auto ended = parse_mode_arguments(app, args)) return *ended;

    // Installed before the import starts. The handler just sets the event; the printing is left to
    // the catch blocks below.
    platform::on_interrupt([] { interrupt_event().set(); });
    auto interrupted = [] {
        std::cerr << "\n" << sentence(CommonFailure::cancelled) << std::endl;
        return 130;
    };
    ImportOptions options;
    // count() tells an option that was given from one left out, so an absent option keeps the
    // default in ImportOptions instead of replacing it with an empty string.
    if (app.count("--output")) options.output = platform::path_from_utf8(output);
    if (app.count("--adb")) options.adb_path = platform::path_from_utf8(adb_path);
    if (app.count("--package")) options.package = package;
    if (app.count("--clip")) options.clip = clip;
    options.site_id = site_id;
    options.cancel_event = &interrupt_event();
    try {
        ImportSummary summary;
        {
            // Gone, and its line cleared, before the summary or a failure is printed.
            const std::unique_ptr<StatusLine> status = StatusLine::on_terminal();
            // Both callbacks hold a reference to status, which ends with this block while options
            // lives on, so they must not be called after import_recordings returns.
            options.log = [&status](const std::string& line) {
                if (status) status->end_step();
                std::cout << line << std::endl;
            };
            if (status) options.on_step = [&status](const CopyStep& step) { status->set(step); };
            summary = import_recordings(options);
        }
        std::cout << "\n"
                  << "新規 " << summary.imported << "件 / 取り込み済み " << summary.existing << "件 / 未確定 "
                  << summary.incomplete << "件 / エラー " << summary.failed << "件\n"
                  << "保存先: " << platform::utf8_of(summary.output) << "\n"
                  << "端末の録画は保持しています。\n"
                  << "録画フォルダを Google Drive のアップロード先へドラッグ＆ドロップしてください。" << std::endl;
        // Runs after the summary is printed, so the counts stay visible when the file manager
        // fails. That failure is caught below and makes the exit code 1, even with no failed
        // recording.
        if (open) open_folder(summary.output);
        return summary.failed != 0 ? 1 : 0;
    } catch (const ImportFailure& e) {
        // The event decides, not the type of the exception: a failure that surfaces after an
        // interrupt gives 130 and the cancelled sentence, whatever its own text says.
        if (interrupt_event().is_set()) return interrupted();
        std::cerr << e.what() << std::endl;
        return 1;
    } catch (const std::exception& e) {
        // Nothing the import expects ends here. The user sees one fixed sentence; what went
        // wrong follows it only in a diagnostic file.
        if (interrupt_event().is_set()) return interrupted();
        std::cerr << sentence(CommonFailure::unexpected) << std::endl;
        if (platform::diagnostic_output_active()) std::cerr << e.what() << std::endl;
        return 1;
    }
}

}  // namespace kestrova
