#pragma once

// What the service reports as saved on Drive for one unit: the value that the uploader reads
// back, that the sync and the device clean-ups compare a device or PC copy with, and that the
// Wi-Fi receiver checks before it tells the recorder its recording is safe. It lives with the
// recording contract so that the device families take it without the uploader.

#include <string>

#include "base/json_text.h"

namespace kestrova {

// `files` is each file's entry exactly as the service sent it (at least `size` and `sha256`,
// and the Drive file `id`).
struct DriveRecording {
    std::string unit_id;
    std::string folder_id;
    std::string name;  // always the unit id
    Json files;
    std::string files_sha256;
    bool operator==(const DriveRecording&) const = default;
};

}  // namespace kestrova
