/*
 * Copies finished recordings from a USB device into PC folders, one per unit_id, and offers that
 * as a command. cli_main turns arguments into ImportOptions, import_recordings prepares the output
 * folder, its sibling staging folder and the lock, then hands import_clip one recording at a time.
 * Data is pulled into a randomly named staging folder, compared with the device's checksums,
 * flushed, and only then renamed into the output folder, so a half-copied recording never appears
 * under its final name. The lock has to be held before leftovers in staging are removed.
 */
#include "core/clip_import.h"

#include <cstdio>
#include <iostream>
#include <regex>
#include <system_error>

#include <CLI/CLI.hpp>

#include "command_line.h"
#include "core/import_lock.h"
#include "platform.h"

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
constexpr const char* MSG_OUTPUT_LINK = "このPCの保存先を利用できません。管理者に保存場所を確認してもらってください。";
constexpr const char* MSG_BAD_CLIP = "録画フォルダの名前を確認できません。管理者に確認してください。";
constexpr const char* MSG_FAILED_CLIP = "録画を取り込めませんでした。";
constexpr const char* MSG_OPEN_FAILED = "保存先のフォルダを開けませんでした。";

// These 37 characters must stay within the class [a-z0-9_] that recover_staging matches, or
// leftovers with other characters would never be reclaimed.
constexpr std::string_view TEMP_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_";

// Divides by 1024³, so 1610612736 bytes gives "1.50", and anything below about 5 MiB rounds to
// "0.00".
std::string gib_text(std::uint64_t bytes) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(bytes) / 1073741824.0);
    return buffer;
}

// Anything at the path counts, a dangling link included.
bool exists_or_link(const fs::path& path) { return platform::entry_info(path).kind != platform::EntryKind::missing; }

// Deletes a temporary copy on every way out unless it was published.
class TemporaryFolder {
public:
    explicit TemporaryFolder(fs::path path) : path_(std::move(path)) {}
    // Uses the error_code overload because a destructor must not throw, least of all while an
    // exception unwinds. A folder that cannot be deleted stays until recover_staging finds it.
    ~TemporaryFolder() {
        if (path_.empty()) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A copy would make two destructors delete the same folder.
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const fs::path& path() const { return path_; }
    void published() { path_.clear(); }

private:
    fs::path path_;
};

// Loops until create_private_directory reports that it made the folder, so a name already taken
// just leads to another random one. The eight characters match the length recover_staging expects.
fs::path new_temporary_folder(const fs::path& staging_root, const std::string& name) {
    for (;;) {
        fs::path candidate = staging_root / (name + "-" + platform::random_string(8, TEMP_ALPHABET));
        if (platform::create_private_directory(candidate)) return candidate;
    }
}

// The path stays absent for states reported before the destination is known, such as discovering
// and incomplete.
void report(const OnClip& on_clip, const std::string& name, ClipState state, std::optional<fs::path> path = {}) {
    if (!on_clip) return;
    ClipProgress progress;
    progress.name = name;
    progress.path = std::move(path);
    progress.state = state;
    on_clip(progress);
}

// Calling an empty std::function throws std::bad_function_call, and import_clip may be given no
// log.
void say(const Log& log, const std::string& line) {
    if (log) log(line);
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

// For /data/clips this gives /data/.clips-importing. The final step is a rename, which needs
// staging and output on the same file system, and a sibling keeps partial copies out of the output
// folder.
fs::path staging_directory(const fs::path& output) {
    return output.parent_path() / ("." + platform::utf8_of(output.filename()) + "-importing");
}

void recover_staging(const fs::path& staging_root) {
    // Matches a recording name plus the suffix from new_temporary_folder, for example
    // rec-20260910T185832.079Z-ab3_x9k2. Other entries, import.lock among them, are left alone.
    static const std::regex pattern(R"((?:rec-\d{8}T\d{6}\.\d{3}Z|e2-\d{8}_\d{6})-[a-z0-9_]{8})");
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(staging_root, ec)) {
        const std::string name = platform::utf8_of(entry.path().filename());
        // A link with a matching name is skipped too, since only real directories are removed.
        if (!full_match(pattern, name) || platform::entry_info(entry.path()).kind != platform::EntryKind::directory)
            continue;
        fs::remove_all(entry.path());
    }
    if (ec) throw std::system_error(ec, "list " + staging_root.string());
}

// Works through numbered steps whose order matters: nothing is written on the PC until the
// recording is complete, has its identity and fits on the disk. Failures leave by exception, and
// the temporary folder then cleans up after itself.
ClipResult import_clip(DeviceBridge& adb, const std::string& remote_root, const std::string& name,
                       const fs::path& output, const fs::path& staging_root, const std::string& site_id,
                       const Log& log, const OnClip& on_clip) {
    const CancelEvent* cancel = adb.cancel_event();
    // 1
    check_cancelled(cancel);
    report(on_clip, name, ClipState::discovering);
    // 2
    const std::string remote = remote_root + "/" + name;
    if (!adb.complete(remote)) {
        say(log, MSG_INCOMPLETE);
        report(on_clip, name, ClipState::incomplete);
        return ClipResult::incomplete;
    }
    // 3
    const Json metadata = ensure_unit_id(adb, remote, site_id);
    // 4
    const fs::path destination = output / platform::path_from_utf8(metadata["unit_id"].get<std::string>());
    // A folder with this unit_id is not accepted on its name alone. Its contents go through the
    // same verification as a fresh copy, and existing is returned only if that does not throw.
    if (exists_or_link(destination)) {
        say(log, MSG_CHECK_EXISTING);
        report(on_clip, name, ClipState::verifying, destination);
        verify_local(destination, adb.checksums(remote), metadata, cancel);
        report(on_clip, name, ClipState::ready, destination);
        return ClipResult::existing;
    }
    // 5
    std::uint64_t total = 0;
    // Sizes are read after ensure_unit_id, which may have rewritten metadata.json on the device,
    // so the total covers the files as they will be pulled.
    for (const auto& [file, size] : adb.sizes(remote)) total += size;
    const std::string gib = gib_text(total);
    // The reserve comes on top of the recording: 1 GiB of files needs 1 GiB + 256 MiB free.
    if (platform::free_space(output) < total + FREE_SPACE_RESERVE)
        throw ImportFailure(
            "PCの空き容量が足りません。管理者に空き容量を増やしてもらってから、もう一度「接続」を押してください。"
            "必要な空き容量：" + gib + " GB + 256 MB");
    // 6
    say(log, "録画を取り込んでいます…（" + gib + " GB）");
    report(on_clip, name, ClipState::importing, destination);
    // 7
    TemporaryFolder temporary(new_temporary_folder(staging_root, name));
    // 8
    int index = 0;
    for (auto file : FILES) {
        check_cancelled(cancel);
        say(log, "録画データをコピーしています…（" + std::to_string(++index) + "/4）");
        adb.pull(remote + "/" + std::string(file), temporary.path() / std::string(file));
    }
    // 9
    say(log, MSG_VERIFYING);
    report(on_clip, name, ClipState::verifying, destination);
    // The checksums are read from the device after the pull, so a file that changed during the
    // copy does not match what arrived. Completeness is then asked again for the same reason.
    verify_local(temporary.path(), adb.checksums(remote), metadata, cancel);
    // 10
    if (!adb.complete(remote)) throw ImportFailure(MSG_CHANGED);
    // 11
    for (auto file : FILES) platform::sync_file(temporary.path() / std::string(file));
    // 12
    if (exists_or_link(destination)) throw ImportFailure(MSG_CLASH);
    // 13
    check_cancelled(cancel);
    try {
        // The check in step 12 cannot rule out a folder appearing just afterwards, so the rename
        // itself must refuse to replace one. EEXIST and ENOTEMPTY both mean that happened; other
        // errors pass through unchanged.
        platform::rename_no_replace(temporary.path(), destination);
    } catch (const std::system_error& e) {
        if (e.code().value() == EEXIST || e.code().value() == ENOTEMPTY) throw ImportFailure(MSG_CLASH);
        throw;
    }
    // Must follow the successful rename: clearing the path earlier would leave the copy behind if
    // the rename threw.
    temporary.published();
    // The file contents were flushed in step 11; this flushes the directory entry, so the new name
    // also survives a power loss.
    platform::sync_directory(output);
    // 14
    say(log, MSG_SAVED);
    report(on_clip, name, ClipState::ready, destination);
    return ClipResult::imported;
}

fs::path absolute_output_path(const std::string& text) {
    fs::path path;
    // Only a bare ~ or ~ followed by a separator means home: "~/clips" drops two characters and
    // appends "clips", while "~name" is taken as an ordinary relative path.
    if (text == "~" || text.rfind("~/", 0) == 0 || (platform::windows() && text.rfind("~\\", 0) == 0))
        path = platform::home_directory() / platform::path_from_utf8(text.size() > 2 ? text.substr(2) : "");
    else
        path = platform::path_from_utf8(text);
    return fs::absolute(path).lexically_normal();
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

// Errors during setup end the run by exception. Once the loop starts, an expected failure of one
// recording is counted and the next one is tried.
ImportSummary import_recordings(const ImportOptions& options) {
    const Log log = options.log ? options.log : Log([](const std::string& line) {
        std::cout << line << std::endl;
    });
    const CancelEvent* cancel = options.cancel_event;
    // 1
    check_cancelled(cancel);
    Adb adb(find_adb(options.adb_path), cancel);
    adb.connect();
    // 2
    const std::string package = adb.package(options.package);
    const std::string root = device_recordings_root(package);
    // 3
    if (options.clip && !full_match(CLIP_NAME(), *options.clip)) throw ImportFailure(MSG_BAD_CLIP);
    // 4
    fs::path output = options.output ? fs::absolute(*options.output).lexically_normal()
                                     : fs::absolute(default_output()).lexically_normal();
    // Without this, /data/clips/ would have an empty file name and staging_directory would give
    // /data/clips/.-importing, inside the output folder.
    if (!output.has_filename()) output = output.parent_path();  // a trailing separator
    // Has to come before fs::canonical, which resolves links and would leave none to find.
    if (runs_through_link(output)) throw ImportFailure(MSG_OUTPUT_LINK);
    fs::create_directories(output);
    output = fs::canonical(output);
    // 5
    const fs::path staging = staging_directory(output);
    // A link is not created over or followed here; ImportLock refuses a staging path that is not a
    // real directory.
    if (!platform::is_link(staging)) platform::create_private_directory(staging);
    // 6
    ImportSummary summary;
    summary.output = output;
    // Held until the function returns. Taking it before recover_staging keeps this run from
    // deleting the copies of another import still in progress.
    auto lock = import_lock(staging);
    recover_staging(staging);
    std::vector<std::string> names = adb.clip_names(root);
    if (options.clip) {
        if (std::find(names.begin(), names.end(), *options.clip) == names.end())
            throw ImportFailure("指定した録画が端末に見つかりません（" + *options.clip + "）。端末を確認してください。");
        names = {*options.clip};
    }
    if (options.on_clip)
        for (const auto& name : names) report(options.on_clip, name, ClipState::discovering);
    for (const auto& name : names) {
        check_cancelled(cancel);
        try {
            switch (import_clip(adb, root, name, output, staging, options.site_id, log, options.on_clip)) {
                case ClipResult::imported: ++summary.imported; break;
                case ClipResult::existing: ++summary.existing; break;
                case ClipResult::incomplete: ++summary.incomplete; break;
            }
        } catch (const ImportCancelled&) {
            // A cancel ends the whole run instead of counting as one failed recording.
            throw;
        } catch (const std::exception& e) {
            // Only the failures users may see are counted; programming errors end the run.
            const bool shown = dynamic_cast<const ImportFailure*>(&e) || dynamic_cast<const std::system_error*>(&e) ||
                               dynamic_cast<const fs::filesystem_error*>(&e);
            if (!shown) throw;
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
        }
    }
    return summary;
}

void open_folder(const fs::path& directory) {
    if (!platform::open_in_file_manager(directory)) throw ImportFailure(MSG_OPEN_FAILED);
}

// ---------------------------------------------------------------- command line

namespace {

// A function-local static, so the interrupt handler, which captures nothing, and the options can
// both reach the same event until the process ends.
CancelEvent& interrupt_event() {
    static CancelEvent event;
    return event;
}

}  // namespace

// Returns 0 on success, 1 when a recording or the run failed, and 130 after an interrupt, the
// shell's usual 128 + SIGINT (2). Incomplete recordings alone do not make it fail.
int cli_main(const std::vector<std::string>& args) {
    CLI::App app{"端末の録画をUSBでPCに取り込みます。", "kestrova-importer --cli"};
    std::string output, adb_path, package, clip, site_id = "local";
    bool open = false;
    app.add_option("--output", output, "保存先フォルダ");
    app.add_option("--adb", adb_path, "ADB の実行ファイル");
    app.add_option("--package", package, "撮影アプリのパッケージ")
        ->check(CLI::IsMember(std::vector<std::string>(PACKAGES.begin(), PACKAGES.end())));
    app.add_option("--clip", clip, "取り込むクリップ名を1つに限定（例: rec-20260910T185832.079Z）");
    app.add_option("--site-id", site_id, "匿名の事業所ID");
    app.add_flag("--open", open, "完了後に保存先を開く");
    if (auto ended = parse_mode_arguments(app, args)) return *ended;

    platform::on_interrupt([] { interrupt_event().set(); });
    auto interrupted = [] {
        std::cerr << "\n" << CANCELLED_MESSAGE << std::endl;
        return 130;
    };
    ImportOptions options;
    // Counts tell an option that was given from one left out, so absent ones stay empty and
    // import_recordings applies its defaults.
    if (app.count("--output")) options.output = absolute_output_path(output);
    if (app.count("--adb")) options.adb_path = platform::path_from_utf8(adb_path);
    if (app.count("--package")) options.package = package;
    if (app.count("--clip")) options.clip = clip;
    options.site_id = site_id;
    options.cancel_event = &interrupt_event();
    options.log = [](const std::string& line) { std::cout << line << std::endl; };
    try {
        ImportSummary summary = import_recordings(options);
        std::cout << "\n"
                  << "新規 " << summary.imported << "件 / 取り込み済み " << summary.existing << "件 / 未確定 "
                  << summary.incomplete << "件 / エラー " << summary.failed << "件\n"
                  << "保存先: " << platform::utf8_of(summary.output) << "\n"
                  << "端末の録画は保持しています。\n"
                  << "録画フォルダを Google Drive のアップロード先へドラッグ＆ドロップしてください。" << std::endl;
        if (open) open_folder(summary.output);
        return summary.failed != 0 ? 1 : 0;
    } catch (const ImportFailure& e) {
        // An interrupt can surface as the failure of whatever step was running, so the event is
        // checked before the error is printed.
        if (interrupt_event().is_set()) return interrupted();
        std::cerr << e.what() << std::endl;
        return 1;
    } catch (const std::system_error& e) {
        if (interrupt_event().is_set()) return interrupted();
        std::cerr << e.what() << std::endl;
        return 1;
    }
}

}  // namespace kestrova
