#include "orvane/import.h"

#include <algorithm>
#include <iostream>
#include <system_error>

#include "platform/files.h"
#include "platform/system.h"
#include "recording/copy_overlap.h"
#include "recording/import_lock.h"
#include "recording/publish.h"

namespace kestrova {

namespace fs = std::filesystem;

std::string sentence(ClipImportFailure code, const FailureDetails& details) {
    switch (code) {
        case ClipImportFailure::no_space:
            return "PCの空き容量が足りません。管理者に空き容量を増やしてもらってから、もう一度「接続」を押してください。"
                   "必要な空き容量：" + details.at(0) + " GB + 256 MB";
        case ClipImportFailure::changed:
            return "取り込み中に端末の録画データが変わりました。録画の保存が終わってから、もう一度「接続」を押してください。";
        case ClipImportFailure::clash:
            return "取り込み中に同じ名前の録画フォルダが作成されました。管理者に確認してください。";
        case ClipImportFailure::bad_clip: return "録画フォルダの名前を確認できません。管理者に確認してください。";
        case ClipImportFailure::clip_missing:
            return "指定した録画が端末に見つかりません（" + details.at(0) + "）。端末を確認してください。";
    }
    return sentence(CommonFailure::unexpected);
}

namespace {

constexpr const char* MSG_INCOMPLETE = "端末で録画の保存が完了していないため、この録画は取り込みませんでした。";
constexpr const char* MSG_CHECK_EXISTING = "取り込み済みの録画を確認しています…";
constexpr const char* MSG_VERIFYING = "端末の録画と、PCにコピーしたデータが一致するか確認しています…";
constexpr const char* MSG_SAVED = "録画をPCに保存しました。";
constexpr const char* MSG_FAILED_CLIP = "録画を取り込めませんでした。";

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

ClipResult import_clip_steps(DeviceBridge& adb, const std::string& remote_root, const std::string& name,
                             const fs::path& output, const fs::path& staging_root, const std::string& site_id,
                             const Log& log, const OnClip& on_clip, const OnStep& on_step, bool identified) {
    const CancelEvent* cancel = adb.cancel_event();
    check_cancelled(cancel);
    report(on_clip, name, ClipState::discovering);
    // A recording the app is still writing is left alone until the next run.
    const std::string remote = remote_root + "/" + name;
    // Completeness, metadata and (for a recording identified already) sizes in one device
    // command, read in that order.
    const orvane::RecordingState state = orvane::recording_state(adb, remote, identified);
    if (!state.complete) {
        say(log, MSG_INCOMPLETE);
        report(on_clip, name, ClipState::incomplete);
        return ClipResult::incomplete;
    }
    // The identity goes onto the device before any copy, so every copy carries it.
    const Json read = state.read_metadata();
    const Json metadata = orvane::ensure_unit_id(adb, remote, site_id, read);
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
    // Sizes read before the identity was written would count the old metadata.json.
    const std::map<std::string, std::uint64_t> sizes =
        identified && json_equal(metadata, read) ? state.sizes() : orvane::sizes(adb, remote);
    std::uint64_t total = 0;
    for (const auto& [file, size] : sizes) total = saturating_add(total, size);
    const std::string gib = gib_text(total);
    if (platform::free_space(output) < saturating_add(total, FREE_SPACE_RESERVE))
        throw ImportFailure(ClipImportFailure::no_space, {gib});
    say(log, "録画を取り込んでいます…（" + gib + " GB）");
    report(on_clip, name, ClipState::importing, destination);
    // Everything is copied into the staging folder first; only a verified copy is published.
    TemporaryFolder temporary(new_temporary_folder(staging_root, name));
    WriteBack write_back;
    // One adb process copies the four files in order. Each file's line comes when adb begins
    // writing it, and the file before it, finished then, is written out while the rest is
    // copied and checked, so the flush before publishing is short.
    std::vector<std::string> remotes;
    std::vector<std::uint64_t> file_sizes;
    for (auto file : orvane::FILES) {
        remotes.push_back(remote + "/" + std::string(file));
        file_sizes.push_back(sizes.at(std::string(file)));
    }
    std::size_t begun = 0;
    auto begin_file = [&] {
        check_cancelled(cancel);
        const std::string file(orvane::FILES[begun]);
        const int index = static_cast<int>(++begun);
        say(log, "録画データをコピーしています…（" + std::to_string(index) + "/4）");
        const fs::path local = temporary.path() / file;
        if (on_step)
            on_step(CopyStep{CopyStep::Kind::pulling, file, index, static_cast<int>(orvane::FILES.size()), local,
                             sizes.at(file)});
        if (begun > 1) write_back.add(temporary.path() / std::string(orvane::FILES[begun - 2]));
    };
    begin_file();
    adb.pull(remotes, temporary.path(), file_sizes, [&] {
        while (begun < orvane::FILES.size() &&
               platform::exists_or_link(temporary.path() / std::string(orvane::FILES[begun])))
            begin_file();
    });
    while (begun < orvane::FILES.size()) begin_file();
    write_back.add(temporary.path() / std::string(orvane::FILES.back()));
    say(log, MSG_VERIFYING);
    report(on_clip, name, ClipState::verifying, destination);
    // The device's digests are taken after the copy; the PC hashes its copy meanwhile.
    step(on_step, CopyStep::Kind::device_check);
    BackgroundHashing pc(temporary.path(), metadata);
    // Its completeness is read in the same command, after the digests.
    const orvane::HashedRecording device = orvane::checksums_and_complete(adb, remote);
    publish_verified(temporary, destination, metadata,
                     {device.digests, &pc.digests(cancel),
                      [&] {
                          step(on_step, CopyStep::Kind::done);
                          // The app may have changed the recording while it was copied.
                          if (!device.complete) throw ImportFailure(ClipImportFailure::changed);
                      }},
                     ClipImportFailure::clash, cancel);
    say(log, MSG_SAVED);
    report(on_clip, name, ClipState::ready, destination);
    return ClipResult::imported;
}

}  // namespace

ClipResult import_clip(DeviceBridge& adb, const std::string& remote_root, const std::string& name,
                       const fs::path& output, const fs::path& staging_root, const std::string& site_id,
                       const Log& log, const OnClip& on_clip, const OnStep& on_step, bool identified) {
    try {
        return import_clip_steps(adb, remote_root, name, output, staging_root, site_id, log, on_clip, on_step,
                                 identified);
    } catch (const std::system_error&) {
        // The PC side failed (staging, free space, flush, rename); the temporary copy is gone by now.
        throw ImportFailure(StagingFailure::place);
    }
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
    if (options.clip && !full_match(CLIP_NAME(), *options.clip)) throw ImportFailure(ClipImportFailure::bad_clip);
    const auto [output, staging] = output_directory(options.output ? *options.output : default_output());
    ImportSummary summary;
    summary.output = output;
    auto lock = import_lock(staging);
    recover_staging(staging);
    std::vector<std::string> names = orvane::clip_names(adb, root);
    if (options.clip) {
        if (std::find(names.begin(), names.end(), *options.clip) == names.end())
            throw ImportFailure(ClipImportFailure::clip_missing, {*options.clip});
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

}  // namespace kestrova
