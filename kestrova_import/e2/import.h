#pragma once

// The verified copy of one E2 recording into the PC library. The folder is published
// under its unit id only after the device's digests, taken before and after the copy,
// agree with the PC copy; the device is never written.

#include <filesystem>
#include <functional>

#include "recording/import.h"
#include "e2/device.h"

namespace kestrova::e2 {

// What keeps a copy from being published into the library.
enum class CopyFailure {
    changed,   // the device recording changed during the copy
    clash,     // the same folder appeared in the library meanwhile
    no_space,  // too little free space on the PC; details: the recording's size in GB
};
std::string sentence(CopyFailure code, const FailureDetails& details = {});

inline constexpr const char* MSG_IMPORT_SAVED = "E2の録画をPCに保存しました。端末上の原本は変更していません。";

// Receives ("importing" | "verifying" | "ready", destination folder).
using OnState = std::function<void(ClipState, const std::filesystem::path&)>;

// Copies one recording into `output` / unit id, or verifies the copy already there. The caller
// holds the import lock of `staging_root`. Returns imported or existing.
ClipResult import_recording(DeviceBridge& adb, const RecordingIdentity& identity, const std::filesystem::path& output,
                            const std::filesystem::path& staging_root, const Log& log = {},
                            const OnState& on_state = {});

}  // namespace kestrova::e2
