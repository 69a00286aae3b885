#pragma once

// What each system's own files (posix/, windows/, chosen by the build) give the shared files
// of the platform, so that a step written once needs no system header. Not for use outside
// platform/.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrova::platform::os {

// Between the folders of PATH (':' or ';').
char path_list_separator();
// What a command name may be followed by on the search path: "" alone, or PATHEXT's endings.
std::vector<std::string> executable_suffixes();
// Creates `path` exclusively with mode 0600 and makes it both standard streams.
void redirect_streams_to(const std::filesystem::path& path);
// The C streams' buffering that writes out each line as it ends: _IOLBF, or none where the C
// runtime takes _IOLBF for full buffering (Windows).
int line_buffering();
// Overwrites `size` bytes in a way the compiler keeps.
void zero_memory(void* data, std::size_t size);

}  // namespace kestrova::platform::os
