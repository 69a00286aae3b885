#pragma once

// Realistic recordings for the simulated devices, written at test time. Video and audio
// are made by ffmpeg (tiny: about a second at low resolution); one encode per process is
// cached, and each recording's copy ends in a box naming it, so media bytes differ.
//
//   auto root = orvane_recordings_dir(storage, "io.kestrova.orvane");
//   fs::path clip = write_orvane_recording(root, {.created_at = "2026-09-10T18:58:32.079Z"});
//   prepare_e2_storage(e2_storage);
//   fs::path take = write_e2_recording(e2_storage / "sd", {.name = "20260910_185832"});

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text.h"

namespace kestrova::sim {

namespace fs = std::filesystem;

// /sdcard/Android/data/PACKAGE/files/recordings inside a recording-app device's storage.
fs::path orvane_recordings_dir(const fs::path& storage, const std::string& package = "io.kestrova.orvane");

enum class OrvaneForm {
    complete,          // rgb.mp4, frames.jsonl, imu.jsonl, metadata.json
    partial,           // still recording: rgb.mp4.partial instead of rgb.mp4
    failure,           // complete files plus failure.json
    empty_payload,     // `empty_file` is a zero-byte file
    missing_metadata,  // no metadata.json
};

struct OrvaneRecording {
    std::string created_at = "2026-09-10T18:58:32.079Z";
    // Folder name; empty: rec- plus created_at in compact form (rec-20260910T185832.079Z).
    std::string name;
    OrvaneForm form = OrvaneForm::complete;
    std::string empty_file = "imu.jsonl";
    double seconds = 1.0;
    int frames_per_second = 15;
    // Members merged into metadata.json after the standard ones (for example unit_id, site_id).
    Json extra_metadata = Json::object();
    // Extra files of the capture, such as "camera_index.bin"; each gets a few bytes.
    std::vector<std::string> auxiliary_files;
};

// Writes one recording folder below `recordings_root` (created if missing) and returns it.
fs::path write_orvane_recording(const fs::path& recordings_root, const OrvaneRecording& recording = {});
// Writes `count` complete recordings one minute apart, starting at `first_created_at`.
std::vector<fs::path> write_orvane_recordings(const fs::path& recordings_root, int count,
                                              const std::string& first_created_at = "2026-09-10T18:58:32.079Z");

// The 14 files of every E2 recording, in their fixed order.
const std::vector<std::string>& e2_native_files();

// Makes an E2 storage directory look like the device's /customer: sd/ for recordings,
// the probe file sample_code/bin/sxr/prog_sxrservice and the version file.
void prepare_e2_storage(const fs::path& storage, const std::string& version = "E2_FW_1.8.3");

struct E2Recording {
    std::string name = "20260910_185832";  // YYYYMMDD_HHMMSS
    std::string device_sn = "E2SIM0001";
    // First exposure of camera 0, nanoseconds since 1970 UTC; 0: taken from `name` (as UTC).
    std::int64_t exposure_start_utc_ns = 0;
    double seconds = 1.0;
    int frames_per_second = 15;
    Json dataset_type = "raw";
    Json chunk_index = 0;
    std::vector<std::string> missing;     // native paths left out
    std::vector<std::string> empty;       // native paths written as zero-byte files
    std::vector<std::string> unexpected;  // extra relative paths written with a few bytes
                                          // (a path ending in "/" is an empty directory)
    std::vector<std::string> links;       // relative paths made symbolic links to metainfo.json
    // Replaces camera_params.json / imu_calibration.json contents (calibration changes).
    std::optional<std::string> camera1_params;
};

// Writes one recording folder below `sd_dir` (the storage's sd/) and returns it.
fs::path write_e2_recording(const fs::path& sd_dir, const E2Recording& recording = {});
// Writes `count` complete recordings one minute apart.
std::vector<fs::path> write_e2_recordings(const fs::path& sd_dir, int count,
                                          const std::string& device_sn = "E2SIM0001",
                                          const std::string& first_name = "20260910_185832");

}  // namespace kestrova::sim
