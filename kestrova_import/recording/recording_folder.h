#pragma once

// One recording folder of the PC library, read once: its metadata.json parsed and
// validated, the folder checked to hold exactly the listed files, and each file's path
// and size. The library shows it, the approval and the uploader hash and send it; none of
// them reads the metadata again.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "recording/recording.h"

namespace kestrova {


class RecordingFolder {
public:
    struct File {
        std::string name;  // relative, "/" separated, as listed
        std::filesystem::path path;
        std::uint64_t size = 0;  // when the folder was loaded
        bool operator==(const File&) const = default;
    };

    // Reads a library folder: not a link, a directory named by a unit id, a valid
    // metadata.json whose unit id is that name, exactly the listed files and none empty.
    // Throws ImportFailure (RecordingFailure); operating-system errors while reading pass through as
    // std::system_error.
    static RecordingFolder load(const std::filesystem::path& directory);
    // The same for an entry that its parent's listing has just shown to be a directory.
    static RecordingFolder load_listed(const std::filesystem::path& directory);

    const std::filesystem::path& path() const { return path_; }
    const std::string& unit_id() const { return unit_id_; }
    const Json& metadata() const { return metadata_; }
    // In the order metadata.json lists them.
    const std::vector<File>& files() const { return files_; }
    std::uint64_t total_bytes() const;

    // Each listed file's size and SHA-256 as it is on disk now (read in pieces, the cancel
    // event tested at least once per 8 MiB).
    FileManifest manifest(const CancelEvent* cancel_event = nullptr) const;
    // The manifest's digest under this recording's unit id.
    std::string files_sha256(const FileManifest& manifest) const { return unit_files_sha256(unit_id_, manifest); }

private:
    RecordingFolder() = default;

    std::filesystem::path path_;
    std::string unit_id_;
    Json metadata_;
    std::vector<File> files_;
};

}  // namespace kestrova
