#pragma once

// The codes of everything the Wi-Fi receiver refuses. A refusal travels to the recorder only
// as REQUEST_REJECTED; the sentence is for logs and for the PC's own callers.

#include <string>

#include "base/failure.h"

namespace kestrova::e2 {

enum class WifiFailure {
    request_read,  // the request lines did not come whole
    authentication,  // the token is not this receiver's
    request_type,  // a request type this receiver does not speak
    file_info,  // a file request whose size or digest breaks the rules
    finish_info,  // a finish request whose name or digest breaks the rules
    history_read,  // the history file cannot be read
    history_check,  // the history file breaks its rules
    history_ambiguous,  // two history entries claim one recording
    config_read,  // the receiver's settings cannot be read
    config_check,  // the receiver's settings break their rules
    store_folder,  // the library or staging folder is a link
    file_path,  // a recording name or file path that is not a recording's
    file_differs,  // a file received before under this name differs
    receive_cut,  // the body ended before its size
    recording_incomplete,  // a native file is missing or empty at the finish
    manifest_mismatch,  // the files do not give the manifest digest
    device_metadata,  // metainfo.json or the camera rows cannot be read
    file_sha256,  // the body does not match its digest
    drive_lookup,  // Drive could not be asked
    in_flight,  // another connection is receiving the same recording
};
std::string sentence(WifiFailure code, const FailureDetails& details = {});

}  // namespace kestrova::e2
