#include "recording/import.h"

#include <stdexcept>
#include <system_error>

#include "base/failure.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/system.h"
#include "recording/import_lock.h"
#include "recording/staging.h"

namespace kestrova {

namespace fs = std::filesystem;

std::string_view to_string(ClipResult result) {
    switch (result) {
        case ClipResult::imported: return "imported";
        case ClipResult::existing: return "existing";
        case ClipResult::incomplete: return "incomplete";
    }
    return "";
}

fs::path absolute_output_path(const fs::path& given) {
    const std::string text = platform::utf8_of(given);
    // An empty path names no folder; fs::absolute would refuse it with an English error.
    if (text.empty()) throw ImportFailure(RecordingFailure::storage_place);
    fs::path path = fs::absolute(platform::expand_home(text)).lexically_normal();
    if (!path.has_filename()) path = path.parent_path();  // a trailing separator
    return path;
}

namespace {

// True when the path or any of its ancestors is a link.
bool runs_through_link(const fs::path& absolute) {
    fs::path current;
    for (const auto& part : absolute) {
        current /= part;
        if (platform::is_link(current)) return true;
    }
    return false;
}

}  // namespace

OutputDirectory output_directory(const fs::path& given) {
    // The output folder is resolved once; no link anywhere on its way is accepted. A folder
    // that cannot be named, made or resolved (no working folder, no home, a file on the way)
    // is the same refusal.
    fs::path output;
    try {
        output = absolute_output_path(given);
        if (runs_through_link(output)) throw ImportFailure(RecordingFailure::storage_place);
        fs::create_directories(output);
        output = fs::canonical(output);
    } catch (const ImportFailure&) {
        throw;
    } catch (const std::system_error&) {  // filesystem_error is one too
        throw ImportFailure(RecordingFailure::storage_place);
    } catch (const std::runtime_error&) {  // no home folder
        throw ImportFailure(RecordingFailure::storage_place);
    }
    const fs::path staging = staging_directory(output);
    try {
        if (!platform::is_link(staging)) platform::create_private_directory(staging);
    } catch (const std::system_error&) {
        throw ImportFailure(StagingFailure::place);
    }
    return {output, staging};
}

}  // namespace kestrova
