#include "recording/recording_folder.h"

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
    if (platform::entry_info(directory).kind != platform::EntryKind::directory) throw ImportFailure(RecordingFailure::library_open);
    return load_listed(directory);
}

RecordingFolder RecordingFolder::load_listed(const std::filesystem::path& directory) {
    const std::string name = folder_name(directory);
    if (!full_match(UNIT_ID(), name)) throw ImportFailure(RecordingFailure::library_open);

    RecordingFolder folder;
    folder.path_ = directory;
    folder.metadata_ = read_metadata(directory);
    // Validated once; the sizes come from the same listing that checks the layout.
    const std::vector<std::string> listed = recording_files(folder.metadata_);
    // The listing opens the folder itself without following a link, so it refuses one that
    // has turned into anything but a directory since it was examined.
    const auto sizes = listed_file_sizes(directory, listed, true);
    folder.files_.reserve(listed.size());
    for (const std::string& listed_name : listed) {
        File file{listed_name, directory / platform::path_from_utf8(listed_name), 0};
        if (const auto& listed_size = sizes.at(listed_name)) {
            file.size = *listed_size;
        } else {
            // The listing could not tell: examined by its path, an operating-system error passes through.
            const platform::EntryInfo info = platform::entry_info(file.path);
            if (info.kind == platform::EntryKind::regular) file.size = info.size;
        }
        if (file.size == 0) throw ImportFailure(RecordingFailure::library_file);
        folder.files_.push_back(std::move(file));
    }
    auto unit = folder.metadata_.find("unit_id");
    if (unit == folder.metadata_.end() || !unit->is_string() || unit->get_ref<const std::string&>() != name)
        throw ImportFailure(RecordingFailure::library_name);
    folder.unit_id_ = name;
    return folder;
}

std::uint64_t RecordingFolder::total_bytes() const {
    std::uint64_t total = 0;
    for (const File& file : files_) total += file.size;
    return total;
}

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
