#pragma once

// Verified copy of recording-app recordings from a USB device into PC folders,
// and the command-line import over all recordings of one device.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/adb.h"
#include "core/recording.h"

namespace kestrova {

using Log = std::function<void(const std::string&)>;
using OnClip = std::function<void(const ClipProgress&)>;

enum class ClipResult { imported, existing, incomplete };
std::string_view to_string(ClipResult result);

inline constexpr std::uint64_t FREE_SPACE_RESERVE = 256ull * 1024 * 1024;

// Bytes as GiB with two decimals, as the free-space and progress texts show them.
std::string gib_text(std::uint64_t bytes);

// Anything at the path counts, a dangling link included.
bool exists_or_link(const std::filesystem::path& path);

// A copy in progress in the staging directory, deleted with everything in it on every way
// out unless it was published.
class TemporaryFolder {
public:
    explicit TemporaryFolder(std::filesystem::path path) : path_(std::move(path)) {}
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    void published() { path_.clear(); }
    // Renames the copy to `destination` in one step that never replaces anything there (another
    // importer may publish the same folder meanwhile; that fails with `clash_message`), then
    // flushes the rename.
    void publish(const std::filesystem::path& destination, const char* clash_message);

private:
    std::filesystem::path path_;
};

// Creates a new owner-only folder in the staging directory named `prefix` + "-" + 8 random
// characters of a-z, 0-9 and '_' (the form recover_staging reclaims); never reuses one.
std::filesystem::path new_temporary_folder(const std::filesystem::path& staging_root, const std::string& prefix);

// "." + output name + "-importing", beside the output folder.
std::filesystem::path staging_directory(const std::filesystem::path& output);

// Removes temporary copies left by an interrupted run. The caller holds the staging lock.
void recover_staging(const std::filesystem::path& staging_root);

// Imports one device recording. The caller holds the import lock of `staging_root`.
ClipResult import_clip(DeviceBridge& adb, const std::string& remote_root, const std::string& name,
                       const std::filesystem::path& output, const std::filesystem::path& staging_root,
                       const std::string& site_id = "local", const Log& log = {}, const OnClip& on_clip = {});

struct ImportOptions {
    std::optional<std::filesystem::path> output;  // default_output() when absent
    std::optional<std::filesystem::path> adb_path;
    std::optional<std::string> package;
    std::optional<std::string> clip;
    std::string site_id = "local";
    Log log;  // prints each line when empty
    const CancelEvent* cancel_event = nullptr;
    OnClip on_clip;
};

ImportSummary import_recordings(const ImportOptions& options);

// Makes a user-given output path absolute (a leading ~ is the home folder), without resolving links.
std::filesystem::path absolute_output_path(const std::string& text);

// Shows a folder in the desktop's file manager; a failing command throws ImportFailure.
void open_folder(const std::filesystem::path& directory);

// The command-line import (`--cli`). Returns the process exit code.
int cli_main(const std::vector<std::string>& args);

}  // namespace kestrova
