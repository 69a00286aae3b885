#include "e2/import.h"

#include <exception>
#include <optional>
#include <system_error>

#include "platform/files.h"
#include "platform/system.h"
#include "recording/copy_overlap.h"
#include "recording/publish.h"
#include "recording/staging.h"

namespace kestrova::e2 {

namespace fs = std::filesystem;

namespace {

void say(const Log& log, const std::string& line) {
    if (log) log(line);
}

void report(const OnState& on_state, ClipState state, const fs::path& destination) {
    if (on_state) on_state(state, destination);
}

// The metadata an existing copy must hold. A copy that came over Wi-Fi differs from the USB
// identity only in source.transport; its native files are then verified just the same.
Json expected_metadata_of(const fs::path& destination, const Json& metadata) {
    auto existing = read_json_file(destination / "metadata.json", METADATA_LIMIT);
    return existing && same_apart_from_transport(*existing, metadata) ? *existing : metadata;
}

}  // namespace

std::string sentence(CopyFailure code, const FailureDetails& details) {
    switch (code) {
        case CopyFailure::changed: return "取り込み中にE2の録画が変わりました。録画状態を確認してやり直してください。";
        case CopyFailure::clash: return "取り込み中に同じ録画フォルダが作成されました。管理者に確認してください。";
        case CopyFailure::no_space:
            return "PCの空き容量が足りません。管理者に空き容量を増やしてもらってください。必要な空き容量：" +
                   (details.empty() ? std::string() : details[0]) + " GB + 256 MB";
    }
    return MSG_UNEXPECTED;
}

ClipResult import_recording(DeviceBridge& adb, const RecordingIdentity& identity, const fs::path& output,
                            const fs::path& staging_root, const Log& log, const OnState& on_state) {
    const CancelEvent* cancel = adb.cancel_event();
    check_cancelled(cancel);
    const std::string& name = identity.name;
    const std::string folder = detail::remote(name);
    const fs::path destination = output / platform::path_from_utf8(identity.unit_id);
    const Json& metadata = identity.metadata;

    if (platform::exists_or_link(destination)) {
        // The PC copy is hashed while the device hashes the recording; a device failure comes first.
        const Json expected = expected_metadata_of(destination, metadata);
        BackgroundHashing pc(destination, expected);
        const HashMap before = checksums(adb, name);
        report(on_state, ClipState::verifying, destination);
        verify_local(destination, local_expected(before, expected), expected, cancel, &pc.digests(cancel));
        report(on_state, ClipState::ready, destination);
        return ClipResult::existing;
    }
    const HashMap before = checksums(adb, name);

    std::uint64_t total = 0;
    for (const auto& [path, size] : sizes(adb, name)) total = saturating_add(total, size);
    const std::string gib = gib_text(total);
    if (platform::free_space(output) < saturating_add(total, FREE_SPACE_RESERVE))
        throw ImportFailure(CopyFailure::no_space, {gib});
    report(on_state, ClipState::importing, destination);
    say(log, "E2の録画を取り込んでいます…（" + gib + " GB）");

    TemporaryFolder temporary(new_temporary_folder(staging_root, "e2-" + name));
    WriteBack write_back;
    int index = 0;
    for (auto path : NATIVE_FILES) {
        check_cancelled(cancel);
        const fs::path target = temporary.path() / platform::path_from_utf8(path);
        platform::create_private_directories(target.parent_path());
        say(log, "E2の録画データをコピーしています…（" + std::to_string(++index) + "/14）");
        adb.pull(folder + "/" + std::string(path), target);
        // Written out while the rest is copied and checked, so the flush before publishing is short.
        write_back.add(target);
    }
    {
        auto file = platform::File::create_exclusive_private(temporary.path() / "metadata.json");
        file.write_all(metadata_bytes(metadata));
    }

    report(on_state, ClipState::verifying, destination);
    // The PC hashes its copy while the device hashes the recording the second time. The copy's
    // own check still comes first: a failure of the device's second hash waits until the copy
    // has passed.
    BackgroundHashing pc(temporary.path(), metadata);
    std::optional<HashMap> after;
    std::exception_ptr device_failure;
    try {
        after = checksums(adb, name);
    } catch (...) {
        device_failure = std::current_exception();
    }
    // Never replaces: the Wi-Fi receiver publishes into the same folder without our lock.
    publish_verified(temporary, destination, metadata,
                     {local_expected(before, metadata), &pc.digests(cancel),
                      [&] {
                          if (device_failure) std::rethrow_exception(device_failure);
                          if (*after != before || !complete(adb, name)) throw ImportFailure(CopyFailure::changed);
                      }},
                     CopyFailure::clash, cancel);

    report(on_state, ClipState::ready, destination);
    say(log, MSG_IMPORT_SAVED);
    return ClipResult::imported;
}

}  // namespace kestrova::e2
