#pragma once

// Where an import makes its copies before they are verified: a staging folder beside the
// output folder, one temporary folder per copy in it, published into the output folder in
// one rename (recording/publish.h) or removed on every other way out, and the free space a
// copy needs.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

namespace kestrova {

// Free space an import leaves on the PC beyond the copy itself.
inline constexpr std::uint64_t FREE_SPACE_RESERVE = 256ull * 1024 * 1024;

// Adds sizes a device reported; a sum that does not fit stays at the largest value, so it
// can never wrap round to a total that passes the free-space check.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Bytes as GiB with two decimals, as the free-space and progress texts show them.
std::string gib_text(std::uint64_t bytes);

// "." + output name + "-importing", beside the output folder.
std::filesystem::path staging_directory(const std::filesystem::path& output);

// Removes temporary copies left by an interrupted run. The caller holds the staging lock.
// A staging directory that cannot be cleaned is StagingFailure::place.
void recover_staging(const std::filesystem::path& staging_root);

// Creates a new owner-only folder in the staging directory named `prefix` + "-" + 8 random
// characters of a-z, 0-9 and '_' (the form recover_staging reclaims); never reuses one.
std::filesystem::path new_temporary_folder(const std::filesystem::path& staging_root, const std::string& prefix);

// A copy in progress in the staging directory, deleted with everything in it on every way
// out unless it was published.
class TemporaryFolder {
public:
    explicit TemporaryFolder(std::filesystem::path path) : path_(std::move(path)) {}
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // The copy was renamed into the library (publish_verified, recording/publish.h): nothing
    // is removed any more.
    void published() { path_.clear(); }

private:
    std::filesystem::path path_;
};

}  // namespace kestrova
