#include "orvane/import.h"

#include <cstdio>
#include <iostream>
#include <regex>
#include <system_error>

#include <CLI/CLI.hpp>

#include "app/status_line.h"
#include "base/command_line.h"
#include "base/crypto.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/system.h"
#include "recording/copy_overlap.h"
#include "recording/import_lock.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

constexpr const char* MSG_INCOMPLETE = "端末で録画の保存が完了していないため、この録画は取り込みませんでした。";
constexpr const char* MSG_CHECK_EXISTING = "取り込み済みの録画を確認しています…";
constexpr const char* MSG_VERIFYING = "端末の録画と、PCにコピーしたデータが一致するか確認しています…";
constexpr const char* MSG_SAVED = "録画をPCに保存しました。";
constexpr const char* MSG_CHANGED =
    "取り込み中に端末の録画データが変わりました。録画の保存が終わってから、もう一度「接続」を押してください。";
constexpr const char* MSG_CLASH = "取り込み中に同じ名前の録画フォルダが作成されました。管理者に確認してください。";
constexpr const char* MSG_BAD_CLIP = "録画フォルダの名前を確認できません。管理者に確認してください。";
constexpr const char* MSG_FAILED_CLIP = "録画を取り込めませんでした。";
constexpr const char* MSG_OPEN_FAILED = "保存先のフォルダを開けませんでした。";

void report(const OnClip& on_clip, const std::string& name, ClipState state, std::optional<fs::path> path = {}) {
    if (!on_clip) return;
    ClipProgress progress;
    progress.name = name;
    progress.path = std::move(path);
    progress.state = state;
    on_clip(progress);
}

void say(const Log& log, const std::string& line) {
    if (log) log(line);
}

void step(const OnStep& on_step, CopyStep::Kind kind) {
    if (!on_step) return;
    CopyStep now;
    now.kind = kind;
    on_step(now);
}

}  // namespace

std::string_view to_string(ClipResult result) {
    switch (result) {
        case ClipResult::imported: return "imported";
        case ClipResult::existing: return "existing";
        case ClipResult::incomplete: return "incomplete";
    }
    return "";
}

namespace {

ClipResult import_clip_steps(DeviceBridge& adb, const std::string& remote_root, const std::string& name,
                             const fs::path& output, const fs::path& staging_root, const std::string& site_id,
                             const Log& log, const OnClip& on_clip, const OnStep& on_step) {
    const CancelEvent* cancel = adb.cancel_event();
    check_cancelled(cancel);
    report(on_clip, name, ClipState::discovering);
    // A recording the app is still writing is left alone until the next run.
    const std::string remote = remote_root + "/" + name;
    if (!orvane::complete(adb, remote)) {
        say(log, MSG_INCOMPLETE);
        report(on_clip, name, ClipState::incomplete);
        return ClipResult::incomplete;
    }
    // The identity goes onto the device before any copy, so every copy carries it.
    const Json metadata = orvane::ensure_unit_id(adb, remote, site_id);
    // Imported before: the PC copy is checked against the device again and kept.
    const fs::path destination = output / platform::path_from_utf8(metadata["unit_id"].get<std::string>());
    if (platform::exists_or_link(destination)) {
        say(log, MSG_CHECK_EXISTING);
        report(on_clip, name, ClipState::verifying, destination);
        step(on_step, CopyStep::Kind::device_check);
        verify_local_while(destination, [&] { return orvane::checksums(adb, remote); }, metadata, cancel);
        step(on_step, CopyStep::Kind::done);
        report(on_clip, name, ClipState::ready, destination);
        return ClipResult::existing;
    }
    const std::map<std::string, std::uint64_t> sizes = orvane::sizes(adb, remote);
    std::uint64_t total = 0;
    for (const auto& [file, size] : sizes) total = saturating_add(total, size);
    const std::string gib = gib_text(total);
    if (platform::free_space(output) < saturating_add(total, FREE_SPACE_RESERVE))
        throw ImportFailure(
            "PCの空き容量が足りません。管理者に空き容量を増やしてもらってから、もう一度「接続」を押してください。"
            "必要な空き容量：" + gib + " GB + 256 MB");
    say(log, "録画を取り込んでいます…（" + gib + " GB）");
    report(on_clip, name, ClipState::importing, destination);
    // Everything is copied into the staging folder first; only a verified copy is published.
    TemporaryFolder temporary(new_temporary_folder(staging_root, name));
    WriteBack write_back;
    int index = 0;
    for (auto file : orvane::FILES) {
        check_cancelled(cancel);
        say(log, "録画データをコピーしています…（" + std::to_string(++index) + "/4）");
        const fs::path local = temporary.path() / std::string(file);
        if (on_step)
            on_step(CopyStep{CopyStep::Kind::pulling, std::string(file), index, static_cast<int>(orvane::FILES.size()),
                             local, sizes.at(std::string(file))});
        adb.pull(remote + "/" + std::string(file), local, sizes.at(std::string(file)));
        // Written out while the rest is copied and checked, so the flush before publishing is short.
        write_back.add(local);
    }
    say(log, MSG_VERIFYING);
    report(on_clip, name, ClipState::verifying, destination);
    // The device's digests are taken after the copy; the PC hashes its copy meanwhile.
    step(on_step, CopyStep::Kind::device_check);
    verify_local_while(temporary.path(), [&] { return orvane::checksums(adb, remote); }, metadata, cancel);
    step(on_step, CopyStep::Kind::done);
    // The app may have changed the recording while it was copied.
    if (!orvane::complete(adb, remote)) throw ImportFailure(MSG_CHANGED);
    // On disk before the rename makes the copy visible.
    for (auto file : orvane::FILES) platform::sync_file(temporary.path() / std::string(file));
    if (platform::exists_or_link(destination)) throw ImportFailure(MSG_CLASH);
    check_cancelled(cancel);
    // Publishing never replaces: a folder that appeared meanwhile is a clash, not a target.
    temporary.publish(destination, MSG_CLASH);
    say(log, MSG_SAVED);
    report(on_clip, name, ClipState::ready, destination);
    return ClipResult::imported;
}

}  // namespace

ClipResult import_clip(DeviceBridge& adb, const std::string& remote_root, const std::string& name,
                       const fs::path& output, const fs::path& staging_root, const std::string& site_id,
                       const Log& log, const OnClip& on_clip, const OnStep& on_step) {
    try {
        return import_clip_steps(adb, remote_root, name, output, staging_root, site_id, log, on_clip, on_step);
    } catch (const std::system_error&) {
        // The PC side failed (staging, free space, flush, rename); the temporary copy is gone by now.
        throw ImportFailure(MSG_IMPORT_LOCK_PLACE);
    }
}

fs::path absolute_output_path(const fs::path& given) {
    const std::string text = platform::utf8_of(given);
    // An empty path names no folder; fs::absolute would refuse it with an English error.
    if (text.empty()) throw ImportFailure(MSG_STORAGE_PLACE);
    fs::path path = fs::absolute(platform::expand_home(text)).lexically_normal();
    if (!path.has_filename()) path = path.parent_path();  // a trailing separator
    return path;
}

namespace {

// True when the path or any of its ancestors is a link.
bool runs_through_link(const fs::path& absolute) {
    fs::path current;
    for (const auto& part : absolute) {
        current /= part;
        if (platform::is_link(current)) return true;
    }
    return false;
}

}  // namespace

OutputDirectory output_directory(const fs::path& given) {
    // The output folder is resolved once; no link anywhere on its way is accepted. A folder
    // that cannot be named, made or resolved (no working folder, no home, a file on the way)
    // is the same refusal.
    fs::path output;
    try {
        output = absolute_output_path(given);
        if (runs_through_link(output)) throw ImportFailure(MSG_STORAGE_PLACE);
        fs::create_directories(output);
        output = fs::canonical(output);
    } catch (const ImportFailure&) {
        throw;
    } catch (const std::system_error&) {  // filesystem_error is one too
        throw ImportFailure(MSG_STORAGE_PLACE);
    } catch (const std::runtime_error&) {  // no home folder
        throw ImportFailure(MSG_STORAGE_PLACE);
    }
    const fs::path staging = staging_directory(output);
    try {
        if (!platform::is_link(staging)) platform::create_private_directory(staging);
    } catch (const std::system_error&) {
        throw ImportFailure(MSG_IMPORT_LOCK_PLACE);
    }
    return {output, staging};
}

ImportSummary import_recordings(const ImportOptions& options) {
    const Log log = options.log ? options.log : Log([](const std::string& line) {
        std::cout << line << std::endl;
    });
    const CancelEvent* cancel = options.cancel_event;
    check_cancelled(cancel);
    Adb adb(find_adb(options.adb_path), cancel);
    adb.connect();
    const std::string package = orvane::package(adb, options.package);
    const std::string root = orvane::recordings_root(package);
    if (options.clip && !full_match(CLIP_NAME(), *options.clip)) throw ImportFailure(MSG_BAD_CLIP);
    const auto [output, staging] = output_directory(options.output ? *options.output : default_output());
    ImportSummary summary;
    summary.output = output;
    auto lock = import_lock(staging);
    recover_staging(staging);
    std::vector<std::string> names = orvane::clip_names(adb, root);
    if (options.clip) {
        if (std::find(names.begin(), names.end(), *options.clip) == names.end())
            throw ImportFailure("指定した録画が端末に見つかりません（" + *options.clip + "）。端末を確認してください。");
        names = {*options.clip};
    }
    if (options.on_clip)
        for (const auto& name : names) report(options.on_clip, name, ClipState::discovering);
    // Only the failures users may see are counted (import_clip turns the PC's own errors into
    // one); programming errors end the run.
    auto count_failure = [&](const std::string& name, const ImportFailure& e) {
        // A cancel that killed a device command shows up as its failure first.
        check_cancelled(cancel);
        ++summary.failed;
        if (options.on_clip) {
            ClipProgress progress;
            progress.name = name;
            progress.state = ClipState::error;
            progress.error = e.what();
            options.on_clip(progress);
        }
        log(std::string(MSG_FAILED_CLIP) + "\n" + e.what());
    };
    for (const auto& name : names) {
        check_cancelled(cancel);
        try {
            switch (import_clip(adb, root, name, output, staging, options.site_id, log, options.on_clip, options.on_step)) {
                case ClipResult::imported: ++summary.imported; break;
                case ClipResult::existing: ++summary.existing; break;
                case ClipResult::incomplete: ++summary.incomplete; break;
            }
        } catch (const ImportCancelled&) {
            throw;
        } catch (const ImportFailure& e) {
            count_failure(name, e);
        }
    }
    return summary;
}

void open_folder(const fs::path& directory) {
    if (!platform::open_in_file_manager(directory)) throw ImportFailure(MSG_OPEN_FAILED);
}

// ---------------------------------------------------------------- command line

namespace {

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
    if (auto ended = parse_mode_arguments(app, args)) return *ended;

    platform::on_interrupt([] { interrupt_event().set(); });
    auto interrupted = [] {
        std::cerr << "\n" << MSG_CANCELLED << std::endl;
        return 130;
    };
    ImportOptions options;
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
        if (open) open_folder(summary.output);
        return summary.failed != 0 ? 1 : 0;
    } catch (const ImportFailure& e) {
        if (interrupt_event().is_set()) return interrupted();
        std::cerr << e.what() << std::endl;
        return 1;
    } catch (const std::exception& e) {
        // Nothing the import expects ends here. The user sees one fixed sentence; what went
        // wrong follows it only in a diagnostic file.
        if (interrupt_event().is_set()) return interrupted();
        std::cerr << MSG_UNEXPECTED << std::endl;
        if (platform::diagnostic_output_active()) std::cerr << e.what() << std::endl;
        return 1;
    }
}

}  // namespace kestrova
