#pragma once

// Read-only operations on an E2 over the ADB bridge: recognising it, setting its clock,
// judging its SD card, listing, inspecting and hashing its recordings.
//
// Every answer whose absence or shortness would mean something carries an end marker that
// is checked here: adb 29 exits 0 when a shell stream is cut, and an older adbd loses the
// exit status altogether, so a failure must also be visible in the output.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/adb.h"
#include "e2/recording.h"

namespace kestrova::e2 {

// The recording root on the SD card.
inline constexpr std::string_view ROOT = "/customer/sd";
inline constexpr int CLOCK_TOLERANCE_SECONDS = 10;
inline constexpr std::chrono::seconds PROBE_TIMEOUT{5};
inline constexpr std::chrono::seconds SET_CLOCK_TIMEOUT{30};
inline constexpr std::chrono::seconds READ_CLOCK_TIMEOUT{5};
inline constexpr std::chrono::seconds STORAGE_TIMEOUT{10};
inline constexpr std::chrono::seconds LIST_TIMEOUT{60};
inline constexpr std::chrono::seconds HASH_TIMEOUT{3600};

// What reading the device fails with.
enum class DeviceFailure {
    clock_unreadable,  // the clock's read-back did not come, or is no number
    clock_off,         // the clock is not where it was set
    bad_name,          // a folder name that is not a recording's
    listing,           // a listing cut short or breaking its rules
    sizes,             // a size answer cut short or unreadable
    not_saved,         // a native file still empty
    hashes,            // a digest request or answer that does not cover the files
    device_info,       // metainfo.json or the camera rows cannot be read
};
std::string sentence(DeviceFailure code, const FailureDetails& details = {});

// The SD card's state for the current boot, with its form in reports and the tool's JSON.
enum class StorageCode { ok, unclean, io_error, unavailable, unknown };
// "ok", "unclean", "io-error", "unavailable", "unknown"
std::string_view to_string(StorageCode code);

// What the card's state was judged from. Each has its sentence; a deletion on a card that is
// not safe fails with it.
enum class StorageFinding {
    mounted,        // ok: mounted read-write, nothing amiss
    safe_stop,      // ok: not properly unmounted, but the recorder's safe stop was confirmed
    unclean_power,  // unclean: the previous power-off was not confirmed
    unclean_card,   // unclean: the card was not properly unmounted
    io_error,       // read or write errors, or corruption found by the FAT driver
    unavailable,    // not mounted read-write as vfat
    unknown,        // the device could not be asked
};
std::string sentence(StorageFinding finding, const FailureDetails& details = {});
StorageCode storage_code(StorageFinding finding);

// A recording whose own files cannot be what they claim (metadata that is no JSON or names
// another folder, an unreadable first exposure): the content is at fault, not the connection
// or this PC's settings, and nothing better comes of asking the device again.
class ContentFailure : public ImportFailure {
public:
    using ImportFailure::ImportFailure;
    // The failure of the content's own check, code and all.
    explicit ContentFailure(const ImportFailure& cause) : ImportFailure(cause) {}
};

using SizeMap = std::map<std::string, std::uint64_t>;
using HashMap = std::map<std::string, std::string>;

struct StorageHealth {
    StorageFinding finding = StorageFinding::unknown;
    std::vector<std::string> details;  // kernel warning lines, then previous_shutdown=...
    StorageCode code() const { return storage_code(finding); }
    std::string message() const { return sentence(finding); }
    bool safe_to_delete() const { return code() == StorageCode::ok || code() == StorageCode::unclean; }
    bool operator==(const StorageHealth&) const = default;
};

// One recording folder as the device lists it.
struct RecordingInspection {
    std::string name;
    std::vector<std::string> files;  // native paths present as regular files, in listing order
    SizeMap sizes;                   // size of each path in `files`
    std::vector<std::string> missing;     // native order
    std::vector<std::string> empty;       // order of `files`
    std::vector<std::string> unexpected;  // sorted; directories end in "/"
    std::vector<std::string> links;       // sorted
    bool complete() const { return missing.empty() && empty.empty() && unexpected.empty() && links.empty(); }
    bool recoverable() const { return unexpected.empty() && links.empty(); }
    bool operator==(const RecordingInspection&) const = default;
};

// What setting the clock did besides the clock itself.
struct ClockSync {
    std::int64_t set_to = 0;          // the instant sent, whole seconds since 1970 (UTC)
    std::int64_t device_clock = 0;    // the read-back
    bool hardware_clock_saved = true;  // false when hwclock -w failed (no RTC)
    std::vector<std::string> details;  // "hwclock=failed" then
};

// Whether the device behind the bridge is an E2. Never fails.
bool probe(DeviceBridge& adb);

// Sets the E2 clock to `now` (default: this PC's clock), persists it to the RTC where there is
// one and checks the read-back against the moment it answered. A recorder without an RTC still
// gets its clock set; the result says the RTC was not written.
ClockSync sync_clock(DeviceBridge& adb, std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

// Classifies the SD card's mount for the current boot. Never fails (unknown).
StorageHealth storage_health(DeviceBridge& adb);

// Recording names on the card, sorted.
std::vector<std::string> clip_names(DeviceBridge& adb);

RecordingInspection inspect_recording(DeviceBridge& adb, const std::string& name);

// The inspection's `complete`; any failure, a cancel included, reads as false.
bool complete(DeviceBridge& adb, const std::string& name);

// The recording's identity over USB, or absent when the recording is not complete. What the
// recording's files themselves get wrong is ContentFailure; a failed or cut read, or a site id
// that is not valid, is a plain ImportFailure.
std::optional<RecordingIdentity> describe(DeviceBridge& adb, const std::string& name, const std::string& site_id);

// True when the folder `name` is a test recording of the diagnostics tool: a test name whose
// metainfo.json says so (is_test_source). Any other name makes no device call; a failed or cut
// read fails.
bool holds_test_recording(DeviceBridge& adb, const std::string& name);

// Sizes of the 14 native files, each positive.
SizeMap sizes(DeviceBridge& adb, const std::string& name);

// SHA-256 of native files on the device, in one sha256sum call. An empty list makes no call.
HashMap checksums(DeviceBridge& adb, const std::string& name,
                  const std::vector<std::string>& files = {NATIVE_FILES.begin(), NATIVE_FILES.end()});

// The text shown for a recording that is set aside.
std::string problem_message(const RecordingInspection& inspection, const StorageHealth& health);

namespace detail {

// The device's answer to `command` without its end marker (DeviceBridge::shell_to_end); an
// answer cut short fails with `cut`, code and all.
template <FailureCodeEnum Code>
std::string read_to_end(DeviceBridge& adb, const std::string& command, Duration timeout, Code cut) {
    return adb.shell_to_end(command, timeout, cut);
}

// Printed when dmesg itself failed (not permitted, for example).
inline constexpr std::string_view DMESG_FAILED = "KESTROVA_DMESG_FAILED";
inline constexpr std::string_view NO_RTC = "KESTROVA_NO_RTC";

// "/customer/sd/" + a recording name; anything else is refused.
std::string remote(std::string_view name);

struct RecordingEntries {
    std::vector<std::string> files;       // native regular files, listing order
    std::vector<std::string> unexpected;  // unsorted
    std::vector<std::string> links;       // unsorted
};

// The four guarded listings of a recording folder (regular files, links, subdirectories, and
// anything that is none of these, such as FIFOs and sockets).
RecordingEntries recording_entries(DeviceBridge& adb, const std::string& name);

// Stats a list of paths in one call; an empty list makes no call.
SizeMap sizes(DeviceBridge& adb, const std::string& name, const std::vector<std::string>& files);

// Parsers of the device's answers, apart so they can be fed hostile text.
StorageHealth classify_storage(std::string_view mount, std::string_view kernel, std::string_view previous_shutdown);
RecordingEntries parse_entries(std::string_view folder, std::string_view regular, std::string_view links,
                               std::string_view directories, std::string_view others);
SizeMap parse_sizes(std::string_view output, const std::vector<std::string>& files);
HashMap parse_checksums(std::string_view output, std::string_view folder, const std::vector<std::string>& files);

}  // namespace detail

}  // namespace kestrova::e2
