/*
 * Builds one small synthetic recording folder per call, its timestamp and duration derived from an
 * index so that runs repeat the same values. The folder is named by the unit id, which its
 * metadata.json repeats; the video and sensor files hold only filler bytes.
 */
#pragma once

// Recording folders as the import publishes them, for benchmarks that read the library.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json_text.h"
#include "recording/recording.h"

namespace kestrova::bench {

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// A device-app recording: four files, metadata of typical size. Returns its folder.
inline std::filesystem::path make_recording(const std::filesystem::path& root, int index) {
    char created[64];
    // Each field wraps within its valid range: index 61 gives 2026-09-06T01:01:07.061Z. The
    // combination first repeats after 252,000 indexes, so smaller libraries get distinct times.
    std::snprintf(created, sizeof created, "2026-09-%02dT%02d:%02d:%02d.%03dZ", 1 + index % 28, index / 60 % 24,
                  index % 60, (index * 7) % 60, index % 1000);
    const std::string unit_id = create_unit_id("local", Json(created));
    const std::filesystem::path dir = root / unit_id;
    // Creates a single level, so root must already exist; a folder already there is kept and its
    // four files are overwritten.
    std::filesystem::create_directory(dir);
    Json metadata = Json::object();
    metadata["schema"] = "kestrova.orvane.raw.v1";
    metadata["unit_id"] = unit_id;
    metadata["site_id"] = "local";
    metadata["created_at"] = created;
    metadata["actual_duration_ms"] = 60000 + index;
    metadata["files"] = Json::array({"rgb.mp4", "frames.jsonl", "imu.jsonl", "metadata.json"});
    metadata["source"] = {{"device", "orvane"}, {"model", "Orvane One"}, {"app_version", "2.3.1"},
                          {"recording_name", "rec-20260910T185832.079Z"}};
    metadata["camera"] = {{"width", 1920}, {"height", 1080}, {"fps", 30}, {"intrinsics", {1400.5, 1401.2, 960.1, 540.3}}};
    write_file(dir / "metadata.json", json_text::pretty(metadata) + "\n");
    write_file(dir / "rgb.mp4", std::string(4096, 'v'));
    write_file(dir / "frames.jsonl", std::string(1024, 'f'));
    write_file(dir / "imu.jsonl", std::string(1024, 'i'));
    return dir;
}

}  // namespace kestrova::bench
