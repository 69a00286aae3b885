/*
 * Opens an imported recording folder and describes its files by size and SHA-256.
 * RecordingFolder::load checks the folder, its metadata and each listed file before it returns an
 * object, so callers never hold a partly checked one. total_bytes and manifest then work from the
 * file list that load built.
 */
#include "core/recording_folder.h"

#include "platform/files.h"
#include "platform/system.h"

namespace kestrova {

namespace {

std::string folder_name(const std::filesystem::path& directory) {
    // "a/b/" has an empty file name; its folder is still "b".
    return platform::utf8_of(directory.has_filename() ? directory.filename() : directory.parent_path().filename());
}

}  // namespace

RecordingFolder RecordingFolder::load(const std::filesystem::path& directory) {
    const std::string name = folder_name(directory);
    if (platform::entry_info(directory).kind != platform::EntryKind::directory || !full_match(UNIT_ID(), name))
        throw ImportFailure(MSG_RECORDING_OPEN);

    RecordingFolder folder;
    folder.path_ = directory;
    folder.metadata_ = validate_metadata(read_metadata(directory));
    validate_local_files(directory, folder.metadata_);
    for (const auto& entry : folder.metadata_.at("files")) {
        File file{entry.get<std::string>(), {}, 0};
        file.path = directory / platform::path_from_utf8(file.name);
        const platform::EntryInfo info = platform::entry_info(file.path);
        // Empty files are refused along with missing ones, links and directories.
        if (info.kind != platform::EntryKind::regular || info.size == 0) throw ImportFailure(MSG_RECORDING_FILE);
        file.size = info.size;
        folder.files_.push_back(std::move(file));
    }
    auto unit = folder.metadata_.find("unit_id");
    // The folder name and the metadata must agree on the identity, so a renamed folder is refused.
    if (unit == folder.metadata_.end() || !unit->is_string() || unit->get_ref<const std::string&>() != name)
        throw ImportFailure(MSG_RECORDING_NAME);
    folder.unit_id_ = name;
    return folder;
}

// Adds the sizes recorded by load and does not touch the disk.
std::uint64_t RecordingFolder::total_bytes() const {
    std::uint64_t total = 0;
    for (const File& file : files_) total += file.size;
    return total;
}

// Reads size and checksum from disk again, so the result reflects the files now, not at load time.
FileManifest RecordingFolder::manifest(const CancelEvent* cancel_event) const {
    FileManifest manifest;
    for (const File& file : files_) {
        FileRecord record;
        record.size = static_cast<std::uint64_t>(std::filesystem::file_size(file.path));
        record.sha256 = checksum(file.path, cancel_event);
        manifest.emplace(file.name, std::move(record));
    }
    return manifest;
}

}  // namespace kestrova
