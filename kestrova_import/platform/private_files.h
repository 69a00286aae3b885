#pragma once

// The one way the program writes its private state files (settings, journals, histories,
// reports): replaced in one step, owner-only, never through a link; and reads a file that holds
// a secret so that neither the file nor the process hands it to anyone else.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "base/json_text.h"

namespace kestrova::platform {

// The failures of the private files; their sentences are in the table of private_files.cpp.
enum class PlatformFailure {
    private_path,  // the path of a private file, or a folder above it, is a link
};
std::string sentence(PlatformFailure code, const FailureDetails& details = {});

// True when the path or any of its ancestors is a symbolic link or junction
// (on macOS the system's /var and /tmp links are accepted).
bool has_unsafe_link(const std::filesystem::path& path);

// Replaces the file atomically with the JSON of `value` (two-space indentation, stored key
// order, non-ASCII as itself, final line feed), owner-only. PlatformFailure::private_path for an unsafe path;
// input/output errors (std::system_error) pass through. A failure leaves the previous file
// unchanged and no temporary file behind.
void write_private_json(const std::filesystem::path& path, const Json& value);

// The same replacement for text already in that form, for files too large to hold as a
// JSON tree (the Wi-Fi receiver's history is written entry by entry).
void write_private_text(const std::filesystem::path& path, std::string_view text);

// Replaces an absolute path's file in one step with a new owner-only file holding `text`,
// written beside it first; a failure leaves the previous file and no temporary file behind.
// Neither links nor the folder are checked; std::system_error passes through.
void replace_file(const std::filesystem::path& target, std::string_view text);

// Reads up to `limit` bytes of a file that holds a secret (the session token, the Wi-Fi
// receiver's configuration), never through a link, in a process kept out of core dumps from
// then on. A file found readable or writable by others is made owner-only again first, as
// the program would have written it; absent when there is no file. `unusable` is thrown
// when it cannot be opened, narrowed or read. The caller wipes the bytes once used.
std::optional<std::string> read_secret_file(const std::filesystem::path& path, std::size_t limit,
                                            const ImportFailure& unusable);
// The same, refusing with the caller's code.
template <FailureCodeEnum Code>
std::optional<std::string> read_secret_file(const std::filesystem::path& path, std::size_t limit, Code unusable) {
    return read_secret_file(path, limit, ImportFailure(unusable));
}

}  // namespace kestrova::platform
