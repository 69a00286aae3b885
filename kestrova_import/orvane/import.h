#pragma once

// Verified copy of recording-app recordings from a USB device into PC folders, one at a time
// or all recordings of one device (what the command line runs).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adb/adb.h"
#include "orvane/device.h"
#include "recording/import.h"
#include "recording/recording.h"
#include "recording/staging.h"

namespace kestrova {

// What the import of recording-app recordings fails on, besides the device's and the PC folder's failures.
enum class ClipImportFailure {
    no_space,       // too little room on the PC; details: the recording's size in GB
    changed,        // the app changed the recording while it was copied
    clash,          // a folder of the same unit id appeared meanwhile
    bad_clip,       // a recording name asked for that is none
    clip_missing,   // the recording asked for is not on the device; details: its name
};
std::string sentence(ClipImportFailure code, const FailureDetails& details = {});

// What the import of one recording is busy with, for a live display (the command line's
// status line on a terminal). A step holds until the next one or the next log line.
struct CopyStep {
    enum class Kind {
        pulling,       // a device file is being copied into the staging folder
        device_check,  // the device is hashing the recording (the PC hashes its copy meanwhile)
        done,          // nothing slow any more
    };
    Kind kind = Kind::done;
    std::string file;                   // pulling: the file's name
    int index = 0;                      // pulling: its place among the recording's files, from 1
    int count = 0;                      // pulling: how many files the recording has
    std::filesystem::path local;        // pulling: the staging file that grows while it is pulled
    std::uint64_t size = 0;             // pulling: its size on the device
};
using OnStep = std::function<void(const CopyStep&)>;

// Imports one device recording. The caller holds the import lock of `staging_root`. Every
// failure is an ImportFailure: the PC's own errors become StagingFailure::place.
// `identified`: the caller has just given the recording its identity (the sync's scan), so
// its sizes are read in the same command as its state; were the identity written all the
// same, they are read again after it.
ClipResult import_clip(DeviceBridge& adb, const std::string& remote_root, const std::string& name,
                       const std::filesystem::path& output, const std::filesystem::path& staging_root,
                       const std::string& site_id = "local", const Log& log = {}, const OnClip& on_clip = {},
                       const OnStep& on_step = {}, bool identified = false);

struct ImportOptions {
    std::optional<std::filesystem::path> output;  // default_output() when absent
    std::optional<std::filesystem::path> adb_path;
    std::optional<std::string> package;
    std::optional<std::string> clip;
    std::string site_id = "local";
    Log log;  // prints each line when empty
    const CancelEvent* cancel_event = nullptr;
    OnClip on_clip;
    OnStep on_step;
};

ImportSummary import_recordings(const ImportOptions& options);

}  // namespace kestrova
