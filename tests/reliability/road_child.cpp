// The desktop's session on its whole road, as a person at the window takes it, for the crash
// harness to kill anywhere: it starts as the program does (the saved sign-in, a workspace of
// its own in the temporary folder), presses 「端末を再確認」, approves every recording but those
// named for discarding, discards those, and presses 「端末を再確認」 again until the list is
// empty. Each step is one line of output, so that a kill can be placed after one and the step
// it cut read from the last; "status: " lines give the status line as shown.
//
//   road_child ORIGIN DRIVE_HOST CA_FILE ADB HOME connect|road [DISCARD_NAME...]
//
// HOME holds the settings (config/), the workspace (tmp/) and the logs (state/). "connect"
// signs in, makes one connection and ends; "road" goes on until the road is done.

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>

#include <QCoreApplication>

#include "session/session.h"
#include "session_support.h"

using namespace kestrova;

namespace {

constexpr int STEP_TIMEOUT_MS = 120000;

void say(const std::string& line) { std::cout << line << std::endl; }

void say_status(const Session& session) {
    say("status: " + (session.status().shown ? session.status().text.toStdString() : std::string()));
}

bool idle(const Session& session) { return !session.busy() && !session.job() && !session.upload_running(); }

// The first entry that is a reviewable recording, selected; false when there is none.
bool select_recording(Session& session) {
    for (std::size_t row = 0; row < session.entries().size(); ++row) {
        session.select(row);
        if (session.selected_recording()) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::cerr << "usage: road_child ORIGIN DRIVE_HOST CA_FILE ADB HOME connect|road [DISCARD_NAME...]\n";
        return 2;
    }
    const std::filesystem::path home = argv[5];
    const std::string mode = argv[6];
    const std::set<std::string> discards(argv + 7, argv + argc);
    std::filesystem::create_directories(home / "tmp");
    ::setenv("KESTROVA_API_ORIGIN", argv[1], 1);
    ::setenv("KESTROVA_DRIVE_UPLOAD_HOST", argv[2], 1);
    ::setenv("KESTROVA_CA_BUNDLE", argv[3], 1);
    ::setenv("KESTROVA_ADB", argv[4], 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    ::setenv("TMPDIR", (home / "tmp").c_str(), 1);
    test::use_test_time_zone();
    QCoreApplication app(argc, argv);

    Session session;
    QObject::connect(&session, &Session::approval_requested,
                     [&session](const ApprovalDetails&, const RendezvousPtr& rendezvous) {
                         say("approved");
                         rendezvous->answer("approved", session.approval_wanted());
                     });
    // One line when the upload enters a step of its own: the bytes, Drive's check, the device.
    std::string last_step;
    QObject::connect(&session.reports(), &ImportSignals::upload_progress, &session,
                     [&last_step](const UploadProgress& progress) {
                         const std::string step = progress.state == UploadStage::uploading          ? "uploading"
                                                  : progress.state == UploadStage::verifying_remote ? "verifying"
                                                  : progress.state == UploadStage::completed        ? "verifying"
                                                  : progress.state == UploadStage::cleaning_device  ? "retiring"
                                                                                                    : "";
                         if (step.empty() || step == last_step) return;
                         last_step = step;
                         say(step + " " + progress.unit_id);
                     });
    auto fail = [&session](const std::string& why) {
        say("failed: " + why);
        say_status(session);
        return 1;
    };
    auto end = [&session](int code) {
        session.close();
        test::wait_until([&] { return session.is_closed(); }, STEP_TIMEOUT_MS);
        return code;
    };

    if (!test::wait_until([&] { return session.profile() && idle(session); }, STEP_TIMEOUT_MS))
        return fail("not signed in");
    say("signed in");
    // A site with unfinished journals asks Drive first; its answer may still be on its way.
    if (!session.upload_states().empty())
        test::wait_until([&] { return session.drive_synced() || !session.completion_error().empty(); }, 10000);
    say_status(session);

    auto connect = [&] {
        say("connect");
        session.start_import();
        const bool done = test::wait_until([&] { return idle(session); }, STEP_TIMEOUT_MS);
        say_status(session);
        return done;
    };
    if (!connect()) return fail("the connection did not end");
    if (mode == "connect") return end(0);

    for (int round = 0; round < 30; ++round) {
        if (!select_recording(session)) {
            if (session.entries().empty()) {
                say("road done");
                return end(0);
            }
            // Entries waiting for the device (a retirement to finish): the next connection.
            if (!connect()) return fail("the connection did not end");
            continue;
        }
        const std::string name = session.recording_name(*session.selected_recording());
        if (discards.contains(name)) {
            say("discard " + name);
            if (!session.screen_state().can_delete()) return fail("cannot discard " + name);
            session.discard(session.selected_recording(), std::nullopt);
        } else {
            say("approve " + name);
            if (!session.screen_state().can_approve()) return fail("cannot approve " + name);
            session.start_upload();
        }
        last_step.clear();
        if (!test::wait_until([&] { return idle(session); }, STEP_TIMEOUT_MS)) return fail("the step did not end");
        say_status(session);
        // A recording that was neither uploaded nor discarded needs another connection.
        if (session.entries().empty() || !select_recording(session)) {
            if (!connect()) return fail("the connection did not end");
        }
    }
    return fail("the road did not end");
}
