// The operations the crash-consistency test kills, each run the way the program runs it, in a
// process of its own so that a SIGKILL can land anywhere in it. The device operations reach
// the test's simulated devices through the real adb client (same network namespace).
//
//   crash_child e2-discard NAME UNIT SITE COPY
//   crash_child e2-delete-uploaded NAME UNIT SITE ORIGIN TOKEN DRIVE-HOST CA
//   crash_child e2-finish-deletions
//   crash_child e2-recover NAME SITE BASE        (the sync's order: pending deletions, recovery,
//                                                 then the user's rejection of a recoverable one)
//   crash_child upload ORIGIN TOKEN SITE DRIVE-HOST CA WORKSPACE FOLDER EVENT CHUNK
//   crash_child wifi-receive CONFIG SITE OUTPUT STAGING HISTORY
//   crash_child orvane-discard reviewed|problem NAME UNIT COPY RECORDINGS yes|no
//                                                (the user's discard of a recording-app recording;
//                                                 with yes the app writes to it right before the
//                                                 rename: bytes appended to imu.jsonl, or the
//                                                 capture finished)
//   crash_child orvane-retire NAME UNIT SITE ORIGIN TOKEN DRIVE-HOST CA RECORDINGS yes|no
//                                                (the retirement of a Drive-saved recording; with
//                                                 yes the app appends to imu.jsonl right after
//                                                 the rename)
//
// Exit codes: 0 done, 1 an ImportFailure (its message on standard error), 2 usage. Progress
// lines go out unbuffered, so the test can kill at a chosen one.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "adb/adb.h"
#include "e2/e2.h"
#include "e2/wifi/server.h"
#include "orvane/cleanup.h"
#include "orvane/device.h"
#include "service/account.h"
#include "service/drive.h"
#include "session/workspace.h"

namespace {

using namespace kestrova;

constexpr const char* ADB = "/usr/bin/adb";

void say(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(1, text.data(), text.size()) < 0) std::_Exit(3);
}

std::unique_ptr<Adb> connected() {
    auto adb = std::make_unique<Adb>(find_adb(fs::path(ADB)));
    adb->connect();
    return adb;
}

int e2_discard(const std::vector<std::string>& a) {
    auto adb = connected();
    say(e2::discard_imported_recording(*adb, a[0], a[1], a[2], a[3]));
    return 0;
}

int e2_delete_uploaded(const std::vector<std::string>& a) {
    auto adb = connected();
    KestrovaAccount account(a[3], nullptr,
                            SessionStore(fs::temp_directory_path() / "crash-child-unused.token"));
    DriveUploader reader(SiteProfile{a[2], a[2], a[3]}, std::nullopt,
                         KestrovaGateway(account, a[4], a[2]), nullptr, CHUNK_SIZE,
                         DriveSettings{a[5], a[6]});
    // The fresh Drive snapshot the deletion is justified by, as the desktop's drive reader takes
    // it.
    auto saved = reader.current_recordings(std::set<std::string>{a[1]});
    std::optional<DriveRecording> snapshot;
    if (auto it = saved.find(a[1]); it != saved.end()) snapshot = it->second;
    say(e2::delete_uploaded_recording(*adb, a[0], a[1], a[2], snapshot));
    return 0;
}

int e2_finish_deletions(const std::vector<std::string>&) {
    auto adb = connected();
    const e2::PendingDeletions pending = e2::finish_pending_deletions(*adb);
    say("finished " + std::to_string(pending.finished) + " left " + std::to_string(pending.left));
    for (const auto& failure : pending.failures) std::fprintf(stderr, "%s\n", failure.c_str());
    return pending.left == 0 ? 0 : 1;
}

int e2_recover(const std::vector<std::string>& a) {
    const std::string& name = a[0];
    auto adb = connected();
    const std::string serial = adb->run({"get-serialno"});
    const e2::PendingDeletions pending = e2::finish_pending_deletions(*adb);
    if (pending.left != 0) throw std::runtime_error(pending.failures.front());
    const auto names = e2::clip_names(*adb);
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        say("gone");
        return 0;
    }
    const e2::StorageHealth health = e2::storage_health(*adb);
    const e2::RecordingInspection inspection = e2::inspect_recording(*adb, name);
    const e2::ProblemRecovery recovery =
        e2::recover_problem_recording(*adb, inspection, serial, a[1], health, fs::path(a[2]));
    say("recovered " + std::string(e2::to_string(recovery.report.result)));
    if (!recovery.report.recovery_complete)
        throw std::runtime_error(recovery.report.error.value_or("recovery unfinished"));
    if (recovery.report.result == e2::RecoveryResult::recovered_partial)
        say(e2::discard_recovered_problem(*adb, name, recovery.directory));
    return 0;
}

// The real connection, and the recording app writing to its recording once: right before or
// right after the first command that renames a folder.
class AppWritesAtRename final : public ForwardingBridge {
public:
    AppWritesAtRename(Adb& adb, bool after, std::function<void()> write)
        : ForwardingBridge(adb), after_(after), write_(std::move(write)) {}

    std::string run(const std::vector<std::string>& args, Duration timeout) override {
        const bool rename = write_ && args.size() == 2 && args[0] == "shell" &&
                            args[1].find("mv -n -T") != std::string::npos;
        if (rename && !after_) write_once();
        std::string output = inner().run(args, timeout);
        if (rename && after_) write_once();
        return output;
    }

private:
    void write_once() {
        auto write = std::move(write_);
        write_ = {};
        write();
    }

    bool after_;
    std::function<void()> write_;
};

const std::string ORVANE_ROOT = orvane::recordings_root("io.kestrova.orvane");
constexpr const char* APPENDED = "{\"appended\":true}\n";

void append_to(const fs::path& file) {
    std::FILE* out = std::fopen(file.c_str(), "ab");
    if (!out || std::fputs(APPENDED, out) < 0 || std::fclose(out) != 0) throw std::runtime_error("could not append");
}

// The device folder (in the simulator's storage) whose name begins with `prefix`.
fs::path folder_with_prefix(const fs::path& recordings, const std::string& prefix) {
    for (const auto& entry : fs::directory_iterator(recordings))
        if (entry.path().filename().string().starts_with(prefix)) return entry.path();
    throw std::runtime_error("no folder " + prefix);
}

int orvane_discard(const std::vector<std::string>& a) {
    const bool reviewed = a[0] == "reviewed";
    const std::string& name = a[1];
    const fs::path clip = fs::path(a[4]) / name;
    auto adb = connected();
    AppWritesAtRename device(*adb, false, a[5] != "yes" ? std::function<void()>{} : [&] {
        if (reviewed) append_to(clip / "imu.jsonl");
        else fs::rename(clip / "rgb.mp4.partial", clip / "rgb.mp4");
    });
    if (reviewed) {
        FileManifest expected;
        for (auto file : orvane::FILES) {
            const fs::path path = fs::path(a[3]) / std::string(file);
            expected[std::string(file)] = FileRecord{fs::file_size(path), checksum(path)};
        }
        orvane::discard_recording(device, ORVANE_ROOT, name, a[2], expected);
    } else {
        orvane::discard_problem_recording(device, ORVANE_ROOT, name);
    }
    say("discarded");
    return 0;
}

int orvane_retire(const std::vector<std::string>& a) {
    const std::string &name = a[0], &unit = a[1], &site = a[2];
    auto adb = connected();
    AppWritesAtRename device(*adb, true, a[8] != "yes" ? std::function<void()>{} : [&] {
        append_to(folder_with_prefix(a[7], std::string(orvane::PENDING_PREFIX) + name) / "imu.jsonl");
    });
    KestrovaAccount account(a[3], nullptr, SessionStore(fs::temp_directory_path() / "crash-child-unused.token"));
    // Read afresh on every call, as the desktop's reader does.
    auto reader = [&](const std::string& unit_id) -> std::optional<DriveRecording> {
        DriveUploader uploader(SiteProfile{site, site, a[3]}, std::nullopt, KestrovaGateway(account, a[4], site),
                               nullptr, CHUNK_SIZE, DriveSettings{a[5], a[6]});
        auto saved = uploader.current_recordings(std::set<std::string>{unit_id});
        uploader.close();
        if (auto it = saved.find(unit_id); it != saved.end()) return it->second;
        return std::nullopt;
    };
    orvane::cleanup_recording(device, ORVANE_ROOT, name, unit, reader);
    account.close();
    say("retired");
    return 0;
}

int upload(const std::vector<std::string>& a) {
    // A fresh workspace on the given root takes over the run an interrupted upload left.
    WorkWorkspace workspace{fs::path(a[5])};
    const fs::path uploads = *workspace.path() / "uploads";
    KestrovaAccount account(a[0], nullptr, SessionStore(*workspace.path() / "unused.token"));
    DriveUploader uploader(SiteProfile{a[2], a[2], a[0]}, uploads,
                           KestrovaGateway(account, a[1], a[2]), nullptr,
                           std::strtoll(a[8].c_str(), nullptr, 10), DriveSettings{a[3], a[4]});
    say("run " + workspace.path()->filename().string());
    uploader.upload_recording(a[6], a[7], [](const UploadProgress& p) {
        say("progress " + std::string(to_string(p.state)) + " " + (p.file_name.empty() ? "-" : p.file_name) + " " +
            std::to_string(p.bytes_uploaded));
    });
    uploader.close();
    account.close();
    workspace.close();
    say("uploaded");
    return 0;
}

int wifi_receive(const std::vector<std::string>& a) {
    const auto config = e2::read_config(a[0], a[1]);
    if (!config) throw std::runtime_error("no receiver configuration");
    e2::Receiver receiver(a[2], a[3], a[1], config->token, fs::path(a[4]), nullptr, "127.0.0.1",
                          config->port);
    receiver.start();
    say("listening");
    // Serves until the test kills it.
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    const std::map<std::string,
                   std::pair<std::size_t, std::function<int(const std::vector<std::string>&)>>>
        commands = {
            {"e2-discard", {4, e2_discard}},
            {"e2-delete-uploaded", {7, e2_delete_uploaded}},
            {"e2-finish-deletions", {0, e2_finish_deletions}},
            {"e2-recover", {3, e2_recover}},
            {"upload", {9, upload}},
            {"wifi-receive", {5, wifi_receive}},
            {"orvane-discard", {6, orvane_discard}},
            {"orvane-retire", {9, orvane_retire}},
        };
    auto command = argc >= 2 ? commands.find(argv[1]) : commands.end();
    if (command == commands.end() || static_cast<std::size_t>(argc - 2) != command->second.first) {
        std::fprintf(stderr,
                     "usage: crash_child COMMAND ARGUMENTS (see the top of crash_child.cpp)\n");
        return 2;
    }
    try {
        return command->second.second(std::vector<std::string>(argv + 2, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
