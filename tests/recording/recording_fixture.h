/*
 * Builds metadata for two kinds of recording and writes folders from it, handing back the digests
 * of the listed files so that a test can later tell whether their contents changed.
 */
#pragma once

// Metadata and folders the tests of the recording contract share.

#include <map>
#include <string>

#include "recording/recording.h"
#include "test_support.h"

namespace kestrova::recording_test {

namespace fs = std::filesystem;

inline Json orvane_metadata() {
    return json_text::parse(R"({"schema":"kestrova.orvane.raw.v1","created_at":"2026-09-10T18:58:32.079Z",
        "files":["rgb.mp4","frames.jsonl","imu.jsonl","metadata.json"]})");
}

// Lists fifteen files, some of them in subfolders and one two levels down.
inline Json e2_metadata() {
    Json m = Json::object();
    m["schema"] = "kestrova.e2.raw.v1";
    m["files"] = Json::array({"metadata.json", "Camera0/video.mp4", "Camera0/metainfo.csv", "Camera1/video.mp4",
                              "Audio/audio.mp4", "imu.csv", "gps.csv", "a/b/c.csv", "d1.csv", "d2.csv", "d3.csv",
                              "d4.csv", "d5.csv", "d6.csv", "metainfo.json"});
    m["preview_file"] = "Camera0/video.mp4";
    m["preview_audio_file"] = "Audio/audio.mp4";
    return m;
}

// Writes a recording folder and returns the digests of its files.
inline std::map<std::string, std::string> make_folder(const fs::path& dir, const Json& metadata) {
    // The last part of `dir` becomes the recording's name, so `dir` must not end in a separator:
    // filename() would then be empty.
    test::write_recording(dir.parent_path(), dir.filename().string(), metadata);
    std::map<std::string, std::string> digests;
    for (const auto& name : metadata["files"])
        digests[name.get<std::string>()] = checksum(dir / name.get<std::string>());
    return digests;
}

}  // namespace kestrova::recording_test
