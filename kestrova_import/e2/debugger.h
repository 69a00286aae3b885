#pragma once

// The E2 diagnostics tool (`--e2-debug`): examines one E2 connected over USB and reports, as
// JSON, its SD card, its start-up state, every recording folder, the calibration files and the
// deletions waiting to be resumed. With --exercise it also proves on the device itself, through
// the same operations the desktop uses, that an interrupted transfer is never published, that
// damaged recordings are recovered and retired correctly, that a recording holding a foreign
// file is never deleted automatically and that an interrupted deletion is resumed. Those
// exercises use test recordings the tool installs and removes itself (deviceSn
// KESTROVA-E2-DEBUGGER, names of 2099-01-01) and leave the card as they found it. What a run
// that was stopped left of them is removed at the next start, before anything is checked, and
// no check ever takes a test recording for one of the recorder's.

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/adb.h"
#include "base/json_text.h"
#include "recording/import_lock.h"

namespace kestrova::e2::debugger {

inline constexpr std::string_view SCHEMA = "kestrova.e2.debug.v1";
inline constexpr std::array<std::string_view, 3> CALIBRATION_FILES = {
    "Camera0/camera_params.json", "Camera1/camera_params.json", "Sensors/imu_calibration.json"};

// A check's outcome; in the report "passed", "failed", "observed" (information only) or
// "blocked" (not run).
enum class CheckStatus { passed, failed, observed, blocked };
std::string_view to_string(CheckStatus status);

// What stops a check or an exercise of the tool; each ends in the report as its sentence.
enum class DebuggerFailure {
    not_e2,  // the device on USB is no E2
    no_free_name,  // no test recording name is free
    staging_not_created,  // the staging folder of a test recording could not be made
    not_installed,  // a test recording could not be put in place
    not_owned,  // a test recording's ownership is not proven
    foreign_file,  // a test recording holds a file that is not its own
    fixture_not_removed,  // removing a test recording whose ownership was proven stopped
    injected_transfer,  // the transfer cut the tool makes
    injected_delete,  // the deletion cut the tool makes
    state_unreadable,  // a start-up answer that did not arrive whole
    report_not_written,  // the report could not be written
    real_cut_undetected,  // the import of a real recording did not see its cut
    real_cut_published,  // a cut import of a real recording was published
    real_not_imported,  // a real recording was not imported after the cut
    real_duplicate,  // a second import of a real recording was not found existing
    real_changed,  // a real recording changed during the read test
    recovery_unexpected,  // a problem recording's recovery differs from what was set up
    unknown_deleted,  // a recording with an unknown file was deleted
    cut_undetected,  // the import did not see its cut
    cut_published,  // a cut import was published
    delete_undetected,  // the deletion did not see its cut
    pc_folder,  // a PC folder of the tool could not be read or written
    not_resumed,  // the cut deletion was not finished by the next pass
};
std::string sentence(DebuggerFailure code, const FailureDetails& details = {});

// A desktop window syncing this E2 meanwhile could import the test recordings or finish the
// tool's interrupted deletion before the tool does.
inline constexpr const char* MSG_WINDOW_OPEN =
    "このPCで取り込みウィンドウが開いているため、実機での試験を行いません。ウィンドウを閉じてから、もう一度お試しください。";
inline constexpr const char* MSG_LEFTOVERS_REMOVED = "前回の診断で残った試験専用データを削除しました。";

struct Check {
    std::string name;
    CheckStatus status = CheckStatus::blocked;
    std::string message;
    Json details = Json::object();
};

struct Report {
    Report();

    std::string schema{SCHEMA};
    std::string created_at;  // UTC, whole seconds: 2026-09-10T18:58:32Z
    std::string device_serial;
    std::vector<Check> checks;

    // Every check passed or observed (also when there is none).
    bool passed() const;
    void add(std::string name, CheckStatus status, std::string message, Json details = Json::object());
    // Members sorted at every level, two-space indentation, non-ASCII as itself, one final line feed.
    std::string json() const;
};

struct Connection {
    std::unique_ptr<Adb> adb;
    std::string serial;
};

// Stands in for the bridge towards the import and deletion operations and injects one fault:
// the first pull of a device path ending in `pull_suffix` fails as a pulled cable would, or the
// `remove_number`-th verified single-file removal (a shell command containing "then rm ") fails
// without being sent. Everything else goes to the wrapped bridge unchanged.
class FailOnce final : public ForwardingBridge {
public:
    FailOnce(DeviceBridge& adb, std::optional<std::string> pull_suffix, std::optional<int> remove_number = std::nullopt)
        : ForwardingBridge(adb), pull_suffix_(std::move(pull_suffix)), remove_number_(remove_number) {}

    std::string run(const std::vector<std::string>& args, Duration timeout = DEFAULT_TIMEOUT) override;

    // Whether the fault was injected.
    bool failed() const { return failed_; }

private:
    std::optional<std::string> pull_suffix_;
    std::optional<int> remove_number_;
    int removals_ = 0;
    bool failed_ = false;
};

// Whether a desktop window may sync this E2 meanwhile, which could import the test recordings
// or finish the tool's interrupted deletion before the tool does. The tool's entry point keeps
// windows out (app/e2_debug.h) for as long as the run lasts.
struct WindowGuard {
    bool window_open = false;           // then neither the clean-up of leftovers nor the exercises run
    std::filesystem::path workspace;    // the window's workspace root, named in the report
};

// One run on a connected E2: what a stopped run left is removed first, so that no check meets
// it; then the device is inspected and, with `exercise`, exercised. `guard` is asked once, and
// only when there are leftovers or exercises.
Report run(DeviceBridge& adb, const std::string& serial, bool exercise, const std::function<WindowGuard()>& guard);

// Finds the adb tool (at once: waiting cannot make it appear), then tries to reach an E2 until
// `wait_seconds` have passed, once a second: no device yet, one that is offline or not
// authorised, and one that answers but does not look like an E2 yet (still starting).
Connection connect(const std::optional<std::filesystem::path>& adb_path, int wait_seconds);

// The check of what an earlier run that was stopped left on the card (`leftovers`, from
// detail::leftovers): once the card is safe for deletion, its deletions of test recordings are
// finished and its test recordings and staging folders removed, each only once proven the
// tool's. "observed" when nothing is left, else "failed" with what stays.
Check remove_leftovers(DeviceBridge& adb, const std::vector<std::string>& leftovers);

// The seven checks of the device: SD card, identity, processes, start-up files, recordings,
// calibration, pending deletions. A failing device command fails the call. Test recordings are
// no recordings of the recorder: they are named apart and neither counted nor compared.
Report inspect_device(DeviceBridge& adb, const std::string& serial);

// Interrupts, repeats and duplicates the import of the smallest complete real recording into
// a temporary PC folder; the E2 is never written.
void exercise_read_only_transfer(DeviceBridge& adb, Report& report);

// Five scenarios on test recordings the tool installs itself, only while the card is safe for
// deletion and no deletion is waiting: missing, empty and unknown files, an interrupted
// import, an interrupted deletion.
void exercise_faults(DeviceBridge& adb, const std::string& serial, Report& report);

// Writes the report to `output` (a leading ~ is the home folder) and returns the written path,
// or prints it to standard output and returns absent. A report that cannot be written fails.
std::optional<std::filesystem::path> write_report(const Report& report,
                                                  const std::optional<std::string>& output);

namespace detail {

// The variants of a test recording.
inline constexpr std::string_view COMPLETE = "complete";
inline constexpr std::string_view MISSING = "missing";
inline constexpr std::string_view EMPTY = "empty";
inline constexpr std::string_view UNKNOWN = "unknown";
inline constexpr std::string_view UNKNOWN_FILE = "debugger-unknown.bin";

// Pending folders and deletion markers on the card, sorted.
std::vector<std::string> pending_paths(DeviceBridge& adb);
// Relative path to bytes of a test recording, in path order (metainfo.json last).
std::map<std::string, std::string> fixture_files(const std::string& name, std::string_view variant);
// The first test recording name from second `offset` of the day on that is free on the card.
std::string unused_name(DeviceBridge& adb, int offset);
// Hidden folder a test recording is assembled in before it gets its name.
std::string staging_folder(const std::string& name);
void install_fixture(DeviceBridge& adb, const std::string& name, std::string_view variant);
// Removes a test recording only once its metainfo.json proves it is the tool's and every file
// in it is one the tool writes, holding the tool's bytes; `allow_staging` also clears the
// hidden staging folder, which needs no metainfo.json: its name is the tool's and every byte in
// it one the tool writes. The recording first takes the staging folder's name in one step, so
// that a removal cut short never leaves a folder that looks like a recording.
void remove_owned_fixture(DeviceBridge& adb, const std::string& name, bool allow_staging);
// True for a deletion (recording name, manifest digest) of one of the tool's test recordings:
// the digest is that of a test recording's bytes, and so covers its metainfo.json.
bool owned_deletion(const std::string& name, const std::string& digest);
// What earlier runs left on the card (paths, sorted): test recordings, staging folders and the
// deletion entries of test recordings.
std::vector<std::string> leftovers(DeviceBridge& adb);
}  // namespace detail

}  // namespace kestrova::e2::debugger
