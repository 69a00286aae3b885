/*
 * Names, creates and clears the temporary folders that copies are made in. A folder normally goes
 * when its TemporaryFolder is destroyed; one that outlives its run is recognised by
 * recover_staging from its name alone, so the naming and the pattern must change together.
 */
#include "recording/staging.h"

#include <cstdio>
#include <regex>
#include <system_error>

#include "base/crypto.h"
#include "base/failure.h"
#include "platform/files.h"
#include "platform/system.h"
#include "recording/import_lock.h"
#include "recording/recording.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TEMP_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_";

}  // namespace

std::string gib_text(std::uint64_t bytes) {
    char buffer[64];
    // Divides by 2^30, so 1610612736 bytes gives "1.50".
    std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(bytes) / 1073741824.0);
    return buffer;
}

fs::path staging_directory(const fs::path& output) {
    return output.parent_path() / ("." + platform::utf8_of(output.filename()) + "-importing");
}

void recover_staging(const fs::path& staging_root) {
    static const std::regex pattern(R"((?:rec-\d{8}T\d{6}\.\d{3}Z|e2-\d{8}_\d{6})-[a-z0-9_]{8})");
    try {
        std::error_code ec;
        // ec reports only a failure to open the directory, a missing one included: the loop is
        // then skipped and the check after it throws. Errors while advancing throw by themselves.
        for (const auto& entry : fs::directory_iterator(staging_root, ec)) {
            const std::string name = platform::utf8_of(entry.path().filename());
            if (!full_match(pattern, name) || platform::entry_info(entry.path()).kind != platform::EntryKind::directory)
                continue;
            fs::remove_all(entry.path());
        }
        if (ec) throw std::system_error(ec, "list " + staging_root.string());
    } catch (const std::system_error&) {  // filesystem_error is one too
        throw ImportFailure(StagingFailure::place);
    }
}

fs::path new_temporary_folder(const fs::path& staging_root, const std::string& prefix) {
    for (;;) {
        fs::path candidate = staging_root / (prefix + "-" + crypto::random_string(8, TEMP_ALPHABET));
        // False means another random name is tried, with no limit on attempts.
        if (platform::create_private_directory(candidate)) return candidate;
    }
}

TemporaryFolder::~TemporaryFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program.
    fs::remove_all(path_, ec);
}

}  // namespace kestrova
