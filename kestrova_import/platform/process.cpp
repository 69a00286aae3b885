/*
 * Finds programs on the search path and points the standard streams at a file. The path separator,
 * the name suffixes and the redirection itself come from os, which keeps system differences out of
 * the logic here. A flag records a completed redirection for other code to query.
 */
#include "platform/process.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/os.h"
#include "platform/system.h"

namespace kestrova::platform {

std::optional<fs::path> find_on_search_path(const std::string& name) {
    std::string path = environment("PATH");
    const char separator = os::path_list_separator();
    const std::vector<std::string> extensions = os::executable_suffixes();
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find(separator, start);
        if (end == std::string::npos) end = path.size();
        std::string folder = path.substr(start, end - start);
        start = end + 1;
        // An empty entry is skipped, not taken as the current folder: /bin::/usr/bin tries two
        // folders, and an empty PATH tries none.
        if (folder.empty()) continue;
        for (const auto& extension : extensions) {
            fs::path candidate = path_from_utf8(folder) / path_from_utf8(name + extension);
            if (is_executable_file(candidate)) return candidate;
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- standard streams

namespace {
std::atomic<bool> diagnostic_output{false};
}  // namespace

void redirect_standard_streams(const fs::path& path) {
    os::redirect_streams_to(path);
    std::setvbuf(stdout, nullptr, os::line_buffering(), 4096);
    std::setvbuf(stderr, nullptr, os::line_buffering(), 4096);
    // Set last, so a redirection that throws does not set it.
    diagnostic_output = true;
}

bool diagnostic_output_active() { return diagnostic_output; }

}  // namespace kestrova::platform
