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

#include "account.h"
#include "core/adb.h"
#include "drive.h"
#include "e2/e2.h"
#include "e2_wifi_receiver.h"
#include "workspace.h"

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
    if (pending.left != 0) throw ImportFailure(pending.failures.front());
    const auto names = e2::clip_names(*adb);
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        say("gone");
        return 0;
    }
    const e2::StorageHealth health = e2::storage_health(*adb);
    const e2::RecordingInspection inspection = e2::inspect_recording(*adb, name);
    const e2::ProblemRecovery recovery =
        e2::recover_problem_recording(*adb, inspection, serial, a[1], health, fs::path(a[2]));
    say("recovered " + recovery.report.result);
    if (!recovery.report.recovery_complete)
        throw ImportFailure(recovery.report.error.value_or("recovery unfinished"));
    if (recovery.report.result == e2::RECOVERED_PARTIAL)
        say(e2::discard_recovered_problem(*adb, name, recovery.directory));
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
        say("progress " + p.state + " " + (p.file_name.empty() ? "-" : p.file_name) + " " +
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
    if (!config) throw ImportFailure("no receiver configuration");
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
        };
    auto command = argc >= 2 ? commands.find(argv[1]) : commands.end();
    if (command == commands.end() || static_cast<std::size_t>(argc - 2) != command->second.first) {
        std::fprintf(stderr,
                     "usage: crash_child COMMAND ARGUMENTS (see the top of crash_child.cpp)\n");
        return 2;
    }
    try {
        return command->second.second(std::vector<std::string>(argv + 2, argv + argc));
    } catch (const ImportFailure& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
