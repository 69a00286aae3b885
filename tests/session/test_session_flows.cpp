// The session's flows end to end, without a window: the session, built with its defaults,
// signs in through the stand-in's browser page, imports from a simulated device over the real
// adb client, approves and uploads over the network to the stand-in's Drive and retires the
// original.

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <QTimer>

#include "e2/wifi/server.h"
#include "e2_wifi_client.h"
#include "orvane/cleanup.h"
#include "platform/network.h"
#include "recording/import_lock.h"
#include "service/approval.h"
#include "service/upload_state.h"
#include "session/session_texts.h"
#include "session_road.h"
#include "session_support.h"
#include "sync/device_actions.h"

using namespace kestrova;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Endpoint;
using test::Fault;
using test::Road;

namespace {

const char* MSG_LOST_DURING_UPLOAD =
    "端末との接続が切れました。アップロードを続けています。端末上の原本は再接続後に削除します。";
const QString MSG_CLEANUP_RETRY = QString::fromStdString(sentence(SessionFailure::cleanup_retry));

class FlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        session = road.make_session();
        user = std::make_unique<test::SessionUser>(*session, road.service);
        ASSERT_TRUE(test::sign_in(*session))
            << session->status().text.toStdString() << " opened " << user->opened.size();
    }
    void TearDown() override {
        gate.open();
        user.reset();
        session.reset();
    }

    std::vector<QString> chips() const { return test::chips(*session); }
    std::size_t entries() const { return session->entries().size(); }
    QString status() const { return test::shown_status(*session); }
    // Selects the entry of this device recording once it is listed.
    void select(int minute) {
        const auto row = test::entry_of(*session, Road::recording_name(minute));
        ASSERT_TRUE(row) << "no entry for minute " << minute;
        session->select(row);
    }
    // Approves the upload of one recording whose first Drive chunks each wait `each`, and
    // returns once the first of them has reached the service.
    bool start_slowed_upload(int minute, std::chrono::milliseconds each, std::size_t slowed_chunks) {
        road.service.inject(Endpoint::drive_chunk, std::vector<Fault>(slowed_chunks, Fault::wait(each)));
        select(minute);
        user->decide = [](const ApprovalDetails&) { return true; };
        session->start_upload();
        return test::wait_until([&] { return !road.service.requests(Endpoint::drive_chunk).empty(); }, 30000);
    }
    std::string unit_of(int minute) const {
        for (const auto& [unit, name] : session->recording_names())
            if (name == Road::recording_name(minute)) return unit;
        return {};
    }
    // What Drive holds for the unit, file by file, or empty.
    std::map<std::string, std::string> on_drive(const std::string& unit_id) const {
        std::map<std::string, std::string> out;
        const auto row = road.service.drive_recording(test::ROAD_SITE, unit_id);
        if (!row) return out;
        for (const auto& [name, file] : row->files) out[name] = road.service.drive_file_content(file.id);
        return out;
    }
    bool on_device(int minute) const { return fs::exists(road.device_recordings / Road::recording_name(minute)); }
    // The next start of the program on the same folders: a new session, signed in again.
    void restart() {
        user.reset();
        session.reset();
        session = road.make_session();
        user = std::make_unique<test::SessionUser>(*session, road.service);
        ASSERT_TRUE(test::sign_in(*session)) << status().toStdString();
    }
    // The markers of unfinished retirements and discards on the device.
    std::vector<std::string> markers() const {
        std::vector<std::string> out;
        for (const auto& name : test::names_in(road.device_recordings))
            if (name.starts_with(".kestrova-")) out.push_back(name);
        return out;
    }
    // Cuts the device away at the first file removal inside a marker with this prefix.
    void unplug_inside(const std::string& pattern) {
        road.phone->add_fault({.kind = sim::CommandKind::shell, .pattern = pattern, .detach = true});
    }
    const fs::path& recordings() const { return *session->recordings_root(); }

    Road road;
    test::Gate gate;
    std::unique_ptr<Session> session;
    std::unique_ptr<test::SessionUser> user;
};

}  // namespace

TEST_F(FlowTest, OneRecordingFromTheDeviceThroughApprovalToDriveAndRetirement) {
    EXPECT_EQ(session->profile()->site_name, test::ROAD_SITE_NAME);
    EXPECT_EQ(session->account_last4(), "5678");
    EXPECT_EQ(session->screen_state().phase, Phase::DISCONNECTED);
    const fs::path first = road.device_recording(1);
    road.device_recording(2);

    std::vector<ClipState> states;
    QObject::connect(&session->reports(), &ImportSignals::clip, session.get(),
                     [&](int, const ClipProgress& progress) { states.push_back(progress.state); });
    ASSERT_TRUE(test::import_from_device(*session));
    for (ClipState state : {ClipState::discovering, ClipState::importing, ClipState::verifying, ClipState::ready})
        EXPECT_NE(std::find(states.begin(), states.end(), state), states.end()) << to_string(state);
    EXPECT_EQ(chips(), (std::vector<QString>{"承認待ち", "承認待ち"}));
    // The count is shown once Drive was checked (撮影データ 2 件).
    EXPECT_TRUE(session->drive_synced());
    EXPECT_EQ(entries(), 2u);
    EXPECT_EQ(session->connection(), ConnectionStatus::connected);
    EXPECT_EQ(session->status().text, "新しく取り込んだ録画 2 件");
    EXPECT_EQ(session->screen_state().phase, Phase::READY);
    const std::string unit = unit_of(1);
    ASSERT_FALSE(unit.empty());
    // The device's metadata now carries the unit id: this is what Drive must hold.
    const auto original = Road::contents(first);

    // Turning the confirmation down keeps everything where it was.
    select(1);
    ASSERT_TRUE(test::approve_current(*session, *user, false));
    EXPECT_EQ(status(), QString::fromStdString(sentence(ApprovalFailure::not_approved)));
    EXPECT_EQ(session->upload_states().at(unit).text, "再度アップロードできます");
    EXPECT_TRUE(on_device(1));
    EXPECT_EQ(entries(), 2u);

    std::vector<std::string> labels;
    QObject::connect(&session->reports(), &ImportSignals::upload_progress, session.get(), [&](const UploadProgress&) {
        if (const auto& record = session->upload_record()) {
            const auto found = session->upload_states().find(record->unit_id);
            labels.push_back(found == session->upload_states().end() ? "" : found->second.text);
        }
    });
    select(1);
    user->decide = [](const ApprovalDetails&) { return true; };
    const std::size_t asked = user->asked.size();
    session->start_upload();
    EXPECT_EQ(session->screen_state().phase, Phase::APPROVING);
    ASSERT_TRUE(test::wait_until([&] { return !session->upload_running(); }, 60000));
    ASSERT_EQ(user->asked.size(), asked + 1);
    // What the confirmation shows: the service's statement, the site, the files and the consents.
    const ApprovalDetails& details = user->asked.back();
    EXPECT_EQ(details.statement, "この録画をKestrovaへ提供することを承認しますか？");
    EXPECT_EQ(session->profile()->site_name, "現場A");
    EXPECT_EQ(details.fileNames.size(), 4u);
    EXPECT_EQ(details.siteAgreementCount, 1);
    EXPECT_EQ(details.staffConsentCount, 1);
    // Uploading with progress, checking the result, then the device clean-up.
    ASSERT_FALSE(labels.empty());
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](const std::string& l) { return l.starts_with("アップロード中 "); }));
    EXPECT_EQ(labels.back(), "端末から削除中");

    EXPECT_TRUE(on_drive(unit) == original);
    EXPECT_FALSE(on_device(1));
    EXPECT_TRUE(on_device(2));
    EXPECT_FALSE(fs::exists(recordings() / unit));
    EXPECT_EQ(entries(), 1u);
    EXPECT_EQ(session->progress_states().find(Road::recording_name(1))->state, ClipState::drive_saved);
    EXPECT_FALSE(session->upload_states().contains(unit));
    // A clean success leaves no message.
    EXPECT_FALSE(session->status().shown);
    EXPECT_FALSE(session->upload_line().shown);
    EXPECT_EQ(session->screen_state().phase, Phase::READY);
}

TEST_F(FlowTest, UploadBesideAnImportWaitsForTheDeviceAndACancelThereLeavesTheOriginal) {
    road.device_recording(1);
    ASSERT_TRUE(test::import_from_device(*session));
    const std::string first = unit_of(1);
    struct Case {
        const char* name;
        int uploaded, held;
        bool cancel;
    };
    for (const Case c : {Case{"cancelled clean-up", 1, 2, true}, Case{"clean-up after the import", 2, 3, false}}) {
        SCOPED_TRACE(c.name);
        // A new recording whose copy is held: the import keeps the device busy meanwhile.
        test::Gate held;
        road.device_recording(c.held);
        held.install(*road.phone, Road::recording_name(c.held) + "/rgb.mp4");
        session->start_import();
        ASSERT_TRUE(test::wait_until([&] { return held.reached() && session->drive_synced(); }));
        select(c.uploaded);
        const std::string unit = unit_of(c.uploaded);
        ASSERT_EQ(session->screen_state().phase, Phase::COPYING);
        user->decide = [](const ApprovalDetails&) { return true; };
        session->start_upload();
        EXPECT_EQ(session->screen_state().phase, Phase::COPYING_AND_APPROVING);
        // Uploaded and verified; the clean-up waits behind the import for the device.
        ASSERT_TRUE(test::wait_until([&] { return session->upload_saved(); }, 60000));
        EXPECT_FALSE(on_drive(unit).empty());
        test::wait_until([] { return false; }, 300);
        EXPECT_TRUE(session->upload_running());
        EXPECT_TRUE(on_device(c.uploaded));
        if (c.cancel) {
            session->cancel_upload();
            EXPECT_EQ(session->upload_line().text, "端末からの削除を中止しています…");
            ASSERT_TRUE(test::wait_until([&] { return !session->upload_running(); }, 10000));
            EXPECT_EQ(session->job(), JobKind::import);  // the import goes on
            EXPECT_TRUE(session->busy());
            EXPECT_EQ(status(), MSG_CLEANUP_RETRY);
            EXPECT_EQ(session->progress_states().find(Road::recording_name(c.uploaded))->state,
                      ClipState::cleanup_pending);
            EXPECT_TRUE(on_device(c.uploaded));
        }
        held.open();
        ASSERT_TRUE(test::wait_until([&] { return test::idle(*session); }, 60000));
        EXPECT_FALSE(fs::exists(recordings() / unit));
    }
    // Retired: the second after its upload, the first by the next connection, which found it on Drive.
    EXPECT_FALSE(on_device(1));
    EXPECT_FALSE(on_device(2));
    EXPECT_TRUE(on_device(3));
    EXPECT_FALSE(fs::exists(recordings() / first));
}

TEST_F(FlowTest, CancelledUploadResumesFromItsJournal) {
    road.device_recording(1);
    ASSERT_TRUE(test::import_from_device(*session));
    const std::string unit = unit_of(1);
    // Each chunk takes a while, so the cancel meets the upload halfway.
    ASSERT_TRUE(start_slowed_upload(1, 400ms, 3));
    session->cancel_upload();
    EXPECT_EQ(session->upload_line().text, "アップロードを中止しています…");
    // The cancel cannot be pressed twice.
    EXPECT_TRUE(session->upload_cancelled());
    ASSERT_TRUE(test::wait_until([&] { return !session->upload_running(); }, 30000));
    EXPECT_EQ(status(), "アップロードを中止しました。同じ録画を選んで「提供を承認」を押すと再開できます。");
    EXPECT_EQ(session->upload_states().at(unit).mark, UploadMark::cancelled);
    EXPECT_EQ(session->upload_states().at(unit).text, "中止・再開できます");
    EXPECT_TRUE(on_drive(unit).empty());
    EXPECT_TRUE(on_device(1));
    EXPECT_TRUE(fs::exists(recordings() / unit));

    const std::size_t sent = road.service.requests(Endpoint::drive_chunk).size();
    select(1);
    // Approved already: the second press goes straight to the upload.
    const std::size_t asked = user->asked.size();
    session->start_upload();
    ASSERT_TRUE(test::wait_until([&] { return !session->upload_running(); }, 60000));
    EXPECT_EQ(user->asked.size(), asked);
    EXPECT_FALSE(on_drive(unit).empty());
    EXPECT_FALSE(on_device(1));
    // What Drive had committed was not sent again: four files, some of them already done.
    EXPECT_LT(road.service.requests(Endpoint::drive_chunk).size() - sent, 4u);
}

// A journal that an earlier run left: once Drive was asked about it, the recording is offered
// for resuming, by its entry and by the status line.
TEST_F(FlowTest, AnUploadLeftByAnEarlierRunIsOfferedForResuming) {
    road.device_recording(1);
    ASSERT_TRUE(test::import_from_device(*session));
    const std::string unit = unit_of(1);
    ASSERT_TRUE(start_slowed_upload(1, 400ms, 3));
    session->cancel_upload();
    ASSERT_TRUE(test::wait_until([&] { return !session->upload_running(); }, 30000));
    user.reset();
    session.reset();

    session = road.make_session();
    user = std::make_unique<test::SessionUser>(*session, road.service);
    ASSERT_TRUE(test::sign_in(*session));
    const QString offered = "中断したアップロードを再開できます。録画を確認して「提供を承認」を押してください。";
    ASSERT_TRUE(test::wait_until([&] { return status() == offered; }, 30000)) << status().toStdString();
    ASSERT_TRUE(session->upload_states().contains(unit));
    EXPECT_EQ(session->upload_states().at(unit).mark, UploadMark::resumable);
    EXPECT_EQ(session->upload_states().at(unit).text, "アップロードを再開できます");
}

TEST_F(FlowTest, CancelReachesAServiceCallThatIsStillWaiting) {
    road.device_recording(1);
    ASSERT_TRUE(test::import_from_device(*session));
    // The service is slow to answer the approval request: the cancel must not wait for it.
    road.service.inject(Endpoint::approval_create, {Fault::wait(8000ms)});
    select(1);
    session->start_upload();
    test::wait_until([] { return false; }, 500);
    session->cancel_upload();
    ASSERT_TRUE(test::wait_until([&] { return !session->upload_running(); }, 20000));
    // Ended before the service had answered (it logs a request once answered).
    EXPECT_TRUE(road.service.requests(Endpoint::approval_create).empty());
    EXPECT_TRUE(road.service.approvals().empty());
    EXPECT_EQ(status(), "アップロードを中止しました。同じ録画を選んで「提供を承認」を押すと再開できます。");
    EXPECT_TRUE(on_device(1));
}

TEST_F(FlowTest, UnplugDuringImportPutsThePreviousListBackAtOnce) {
    road.device_recording(1);
    ASSERT_TRUE(test::import_from_device(*session));
    ASSERT_EQ(entries(), 1u);
    road.device_recording(2);
    // The next import waits for a slow Drive answer when the cable is pulled.
    road.service.inject(Endpoint::drive_recordings, {Fault::wait(6000ms)});
    bool asking_drive = false;
    QObject::connect(&session->reports(), &ImportSignals::import_log, session.get(), [&](int, const QString& text) {
        asking_drive = asking_drive || text == "端末の録画がDriveに保存されているか確認しています…";
    });
    session->start_import();
    ASSERT_TRUE(test::wait_until([&] { return asking_drive; }));
    // What the session shows the moment its probe has found the device gone, while the stuck
    // import is still running.
    struct Seen {
        bool importing = false, given_up = false, verified = false;
        std::vector<QString> chips;
        ConnectionStatus connection = ConnectionStatus::unknown;
        QString status;
    };
    std::optional<Seen> seen;
    QObject::connect(
        &session->reports(), &ImportSignals::connection_checked, session.get(),
        [&](const DeviceTransport&, bool connected) {
            if (connected || seen) return;
            seen = Seen{session->job() == JobKind::import, session->ignoring_import_reports(), session->drive_synced(),
                        chips(), session->connection(), status()};
        },
        Qt::QueuedConnection);
    road.phone->detach();
    ASSERT_TRUE(test::wait_until([&] { return seen.has_value(); }, 10000));
    EXPECT_TRUE(seen->importing);
    EXPECT_TRUE(seen->given_up);
    EXPECT_EQ(seen->chips, std::vector<QString>{"承認待ち"});
    EXPECT_TRUE(seen->verified);  // with its Drive verification
    EXPECT_EQ(seen->connection, ConnectionStatus::disconnected);
    EXPECT_EQ(seen->status, session_text::MSG_WAITING_FOR_DEVICE);
    ASSERT_TRUE(test::wait_until([&] { return test::idle(*session); }, 30000));
    // However the given-up import ends, the restored list stays and the device counts as gone.
    EXPECT_EQ(entries(), 1u);
    EXPECT_FALSE(session->device_connected());
    EXPECT_EQ(status(), session_text::MSG_WAITING_FOR_DEVICE);
    EXPECT_TRUE(session->detecting_e2());
}

TEST_F(FlowTest, UnplugDuringUploadLetsTheUploadFinishAndTheNextConnectionRetires) {
    road.device_recording(1);
    ASSERT_TRUE(test::import_from_device(*session));
    const std::string unit = unit_of(1);
    ASSERT_TRUE(start_slowed_upload(1, 1500ms, 3));
    road.phone->detach();
    ASSERT_TRUE(test::wait_until([&] { return status() == MSG_LOST_DURING_UPLOAD; }, 10000));
    EXPECT_TRUE(session->upload_running());
    ASSERT_TRUE(test::wait_until([&] { return !session->upload_running(); }, 60000));
    EXPECT_FALSE(on_drive(unit).empty());
    EXPECT_TRUE(on_device(1));
    EXPECT_EQ(status(), MSG_CLEANUP_RETRY);
    EXPECT_EQ(chips(), std::vector<QString>{"削除未完了"});
    EXPECT_FALSE(fs::exists(recordings() / unit));

    road.phone->attach();
    ASSERT_TRUE(test::import_from_device(*session));
    EXPECT_FALSE(on_device(1));
    EXPECT_EQ(entries(), 0u);
}

TEST_F(FlowTest, AProbeThatOutlastsItsTimeOutOnceDoesNotDropTheImport) {
    road.device_recording(1);
    ASSERT_TRUE(test::import_from_device(*session));
    road.device_recording(2);
    gate.install(*road.phone, Road::recording_name(2) + "/rgb.mp4");
    session->start_import();
    ASSERT_TRUE(test::wait_until([&] { return gate.reached() && session->device_connected(); }));
    // A loaded PC: the session's next question to the device, while the copy runs, is answered
    // only after the probe's time-out.
    auto asked = std::make_shared<std::atomic<int>>(0);
    road.phone->set_before_query([asked](const std::string& query) {
        if (query == "get-serialno" && ++*asked == 1) std::this_thread::sleep_for(PROBE_TRANSPORT_TIMEOUT + 1s);
    });
    ASSERT_TRUE(test::wait_until([&] { return *asked >= 2 || session->ignoring_import_reports(); }, 20000));
    test::wait_until([] { return false; }, 500);  // the answer reaches the session
    EXPECT_FALSE(session->ignoring_import_reports());
    EXPECT_EQ(session->job(), JobKind::import);
    EXPECT_EQ(session->connection(), ConnectionStatus::connected);
    EXPECT_NE(status(), session_text::MSG_WAITING_FOR_DEVICE);
    gate.open();
    ASSERT_TRUE(test::wait_until([&] { return test::idle(*session); }, 60000));
    road.phone->set_before_query({});
    EXPECT_EQ(session->status().text, "新しく取り込んだ録画 1 件");
    EXPECT_EQ(entries(), 2u);
    EXPECT_TRUE(session->device_connected());
}

TEST_F(FlowTest, RefusingAnApprovalAfterTheImportWasGivenUpKeepsEveryPcCopyListed) {
    for (int minute : {1, 2, 3}) road.device_recording(minute);
    ASSERT_TRUE(test::import_from_device(*session));
    ASSERT_EQ(entries(), 3u);
    const std::string unit = unit_of(1);
    road.device_recording(4);
    gate.install(*road.phone, Road::recording_name(4) + "/rgb.mp4");
    session->start_import();
    ASSERT_TRUE(test::wait_until(
        [&] { return gate.reached() && session->drive_synced() && session->device_sources().contains(unit); }));
    select(1);
    // While the confirmation is open the device stops answering the session's probe in time,
    // twice: the import is given up behind the question and the list from before it comes
    // back. Then the user turns the approval down.
    bool silenced = false;
    user->decide = [&](const ApprovalDetails&) {
        road.phone->set_before_query([](const std::string& query) {
            if (query == "get-serialno") std::this_thread::sleep_for(PROBE_TRANSPORT_TIMEOUT + 1s);
        });
        silenced = true;
        test::wait_until([&] { return !session->device_connected() && session->job() != JobKind::import; }, 60000);
        road.phone->set_before_query({});
        return false;
    };
    session->start_upload();
    ASSERT_TRUE(test::wait_until([&] { return test::idle(*session); }, 60000));
    road.phone->set_before_query({});
    ASSERT_TRUE(silenced);
    EXPECT_EQ(status(), QString::fromStdString(sentence(ApprovalFailure::not_approved)));
    EXPECT_EQ(session->upload_states().at(unit).text, "再度アップロードできます");
    EXPECT_EQ(chips(), (std::vector<QString>{"承認待ち", "承認待ち", "承認待ち"}));
    // Drive's verification came back with the list (撮影データ 3 件).
    EXPECT_TRUE(session->drive_synced());
    EXPECT_EQ(entries(), 3u);
    for (int minute : {1, 2, 3}) EXPECT_TRUE(fs::exists(recordings() / unit_of(minute)));
}

// The site's folders on a volume of the test's own mount namespace.
class FullPcDiskFlowTest : public FlowTest {
protected:
    static void SetUpTestSuite() { sim::enter_private_mounts(); }
};

TEST_F(FullPcDiskFlowTest, AVolumeThatFillsDuringTheCopyIsShownAsThePcsFailure) {
    road.device_recording(1);
    const fs::path site = recordings().parent_path();
    fs::create_directories(site);
    ASSERT_EQ(::mount("tmpfs", site.c_str(), "tmpfs", 0, "size=300m,nr_inodes=64"), 0);
    // Another program takes every free inode once the copy has begun.
    bool filled = false;
    road.phone->set_before_command([&](const sim::DeviceCommand& command) {
        if (command.kind != sim::CommandKind::pull || filled) return;
        filled = true;
        EXPECT_TRUE(test::fill_volume(site, true));
    });
    ASSERT_TRUE(test::import_from_device(*session));
    road.phone->set_before_command({});
    ASSERT_TRUE(filled);
    const ClipProgress* state = session->progress_states().find(Road::recording_name(1));
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->state, ClipState::error);
    EXPECT_EQ(state->error, sentence(StagingFailure::place));
    EXPECT_EQ(chips(), std::vector<QString>{"取り込みエラー"});
    EXPECT_EQ(session->status().text, "録画の確認が終わりました。 ／ 取り込みエラー 1 件");

    // With the inodes back the next connection imports it.
    test::remove_ballast(site);
    ASSERT_TRUE(test::import_from_device(*session));
    EXPECT_EQ(session->status().text, "新しく取り込んだ録画 1 件");
    EXPECT_EQ(chips(), std::vector<QString>{"承認待ち"});
    user.reset();
    session.reset();
    ASSERT_EQ(::umount2(site.c_str(), MNT_DETACH), 0);
}

TEST_F(FlowTest, DiscardDuringAnImportWaitsForItThenRunsThenImportsAgain) {
    road.device_recording(1);
    road.device_recording(2);
    ASSERT_TRUE(test::import_from_device(*session));
    const std::string unit = unit_of(1);
    road.device_recording(3);
    gate.install(*road.phone, Road::recording_name(3) + "/rgb.mp4");
    session->start_import();
    ASSERT_TRUE(test::wait_until([&] { return gate.reached() && session->device_sources().contains(unit); }));
    test::wait_until([] { return false; }, 200);  // the entry arrives through the 120 ms refresh
    select(1);
    ASSERT_EQ(session->screen_state().phase, Phase::COPYING);
    ASSERT_TRUE(test::discard_current(*session));
    EXPECT_EQ(session->screen_state().phase, Phase::WAITING_TO_DELETE);
    EXPECT_EQ(status(), "取り込みを止めて、選んだ録画を削除します…");

    // The stopped import gives way to the discard, which is followed by a new import.
    ASSERT_TRUE(test::wait_until([&] { return session->job() == JobKind::discard || !on_device(1); }, 30000));
    gate.open();
    ASSERT_TRUE(test::wait_until([&] { return !on_device(1) && test::idle(*session); }, 60000));
    EXPECT_FALSE(fs::exists(recordings() / unit));
    EXPECT_TRUE(on_device(2));
    EXPECT_TRUE(on_device(3));
    EXPECT_EQ(entries(), 2u);
    EXPECT_EQ(session->status().text, "新しく取り込んだ録画 1 件");
}

TEST_F(FlowTest, ADiscardWaitingForAnImportWhoseDeviceWentDeletesNothing) {
    road.device_recording(1);
    ASSERT_TRUE(test::import_from_device(*session));
    const std::string unit = unit_of(1);
    road.device_recording(2);
    gate.install(*road.phone, Road::recording_name(2) + "/rgb.mp4");
    session->start_import();
    ASSERT_TRUE(test::wait_until([&] { return gate.reached() && session->device_sources().contains(unit); }));
    select(1);
    ASSERT_TRUE(test::discard_current(*session));
    ASSERT_EQ(session->screen_state().phase, Phase::WAITING_TO_DELETE);
    road.phone->detach();
    ASSERT_TRUE(test::wait_until([&] { return test::idle(*session) && !session->discard_pending(); }, 30000));
    EXPECT_EQ(status(), QString::fromStdString(sentence(SessionFailure::device_lost)));
    EXPECT_TRUE(fs::exists(recordings() / unit));
    road.phone->attach();
    EXPECT_TRUE(on_device(1));
}

TEST_F(FlowTest, SiteSwitchWaitsForAnUploadAndCancelsAnImport) {
    road.device_recording(1);
    ASSERT_TRUE(test::import_from_device(*session));
    const std::string unit = unit_of(1);
    const auto site = [&](const char* id) {
        for (const AccountSite& candidate : session->sites())
            if (candidate.id == id) return session->site_profile(candidate);
        throw std::logic_error("no such site");
    };

    // During an upload: the switch waits for it, then reconnects for the new site.
    ASSERT_TRUE(start_slowed_upload(1, 800ms, 2));
    session->switch_profile(site(test::ROAD_OTHER_SITE));
    EXPECT_EQ(status(), "現在の操作が終わり次第、事業所を切り替えます。");
    EXPECT_EQ(session->screen_state().phase, Phase::SWITCHING);
    EXPECT_EQ(session->profile()->site_id, test::ROAD_SITE);
    ASSERT_TRUE(test::wait_until([&] { return session->profile()->site_id == test::ROAD_OTHER_SITE; }, 60000));
    EXPECT_FALSE(on_drive(unit).empty());
    EXPECT_FALSE(on_device(1));
    EXPECT_EQ(session->profile()->site_name, test::ROAD_OTHER_SITE_NAME);
    ASSERT_TRUE(test::wait_until([&] { return test::idle(*session); }, 60000));
    EXPECT_EQ(session->recordings_root(), road.data / test::ROAD_OTHER_SITE / "recordings");

    // During an import: the import is cancelled and the session comes back to the first site.
    road.device_recording(2);
    gate.install(*road.phone, Road::recording_name(2) + "/rgb.mp4");
    session->start_import();
    ASSERT_TRUE(test::wait_until([&] { return gate.reached(); }));
    session->switch_profile(site(test::ROAD_SITE));
    EXPECT_EQ(status(), "取り込みを中止し、事業所を切り替えています…");
    gate.open();
    ASSERT_TRUE(test::wait_until(
        [&] { return session->profile()->site_id == test::ROAD_SITE && test::idle(*session); }, 60000));
    // The reconnect imported for the first site; the new recording was given to the second
    // site by the cancelled import, so it is not this site's.
    EXPECT_TRUE(session->device_connected());
    EXPECT_EQ(entries(), 0u);
}

TEST_F(FlowTest, ClosingDuringAnImportWaitsForItsEnd) {
    road.device_recording(1);
    gate.install(*road.phone, Road::recording_name(1) + "/rgb.mp4");
    session->start_import();
    ASSERT_TRUE(test::wait_until([&] { return gate.reached(); }));
    EXPECT_FALSE(session->close());
    EXPECT_FALSE(session->is_closed());
    EXPECT_EQ(session->screen_state().phase, Phase::CLOSING);
    EXPECT_EQ(session->status().text, "現在の作業を中止して閉じています…");
    EXPECT_FALSE(session->screen_state().can_connect());
    EXPECT_FALSE(session->screen_state().can_switch_site());
    bool closed = false;
    QObject::connect(session.get(), &Session::closed, [&] { closed = true; });
    ASSERT_TRUE(test::wait_until([&] { return closed; }, 30000));
    EXPECT_TRUE(session->is_closed());
    EXPECT_FALSE(session->busy());
}

// What the next start finishes is said: the upload that can resume stays selected and its tool
// tip tells it, and the status line gives the sentence of each retirement, discard or upload
// that the next connection or press completed.
TEST_F(FlowTest, AfterARestartTheResumableUploadStaysInSightAndItsEndIsSaid) {
    road.device_recording(1);
    road.device_recording(2);
    ASSERT_TRUE(test::import_from_device(*session));
    const std::string unit = unit_of(2);
    ASSERT_TRUE(start_slowed_upload(2, 400ms, 3));
    session->cancel_upload();
    ASSERT_TRUE(test::wait_until([&] { return !session->upload_running(); }, 30000));
    ASSERT_TRUE(on_drive(unit).empty());

    restart();
    ASSERT_TRUE(test::wait_until([&] { return session->drive_synced(); }));
    EXPECT_EQ(status(), session_text::MSG_RESUMABLE_UPLOADS);
    ASSERT_TRUE(test::import_from_device(*session));
    ASSERT_EQ(entries(), 2u);
    const auto selected = session->selected_recording();
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->unit_id, unit) << "the selection left the recording that resumes";
    EXPECT_TRUE(session->entries()[*session->current_entry()].tool_tip.contains(session_text::RESUMABLE_UPLOAD))
        << session->entries()[*session->current_entry()].tool_tip.toStdString();
    EXPECT_FALSE(session->entries()[0].tool_tip.contains(session_text::RESUMABLE_UPLOAD));
    EXPECT_TRUE(status().contains(session_text::MSG_RESUMABLE_UPLOADS)) << status().toStdString();

    session->start_upload();
    ASSERT_TRUE(test::wait_until([&] { return !session->upload_running(); }, 60000));
    EXPECT_FALSE(on_drive(unit).empty());
    EXPECT_FALSE(on_device(2));
    EXPECT_EQ(status(), QString::fromStdString(selected->created_text) + " のアップロードが完了しました。");
}

TEST_F(FlowTest, ARetirementOrDiscardCutShortIsFinishedAfterARestartAndSaidSo) {
    struct Case {
        const char* name;
        int minute;
        bool approve;
        const char* cut;   // the removal the cable goes at
        const char* said;  // the sync's own line for finishing it
    };
    road.device_recording(9);  // stays on the device throughout
    for (const Case c : {Case{"retirement", 1, true, "rm -- .*\\.kestrova-cleanup-", orvane::MSG_CLEANED},
                         Case{"discard", 2, false, "kestrova-discard-.*rm --", "前回削除を選んだ録画の削除を完了しました。"}}) {
        SCOPED_TRACE(c.name);
        road.device_recording(c.minute);
        ASSERT_TRUE(test::import_from_device(*session));
        const std::string unit = unit_of(c.minute);
        unplug_inside(c.cut);
        select(c.minute);
        if (c.approve) {
            ASSERT_TRUE(test::approve_current(*session, *user, true));
            EXPECT_FALSE(on_drive(unit).empty());
        } else {
            ASSERT_TRUE(test::discard_current(*session));
            ASSERT_TRUE(test::wait_until([&] { return test::idle(*session); }, 30000));
        }
        ASSERT_EQ(markers().size(), 1u) << "the cut left no marker";

        restart();
        road.phone->attach();
        ASSERT_TRUE(test::import_from_device(*session));
        EXPECT_TRUE(markers().empty());
        EXPECT_FALSE(on_device(c.minute));
        EXPECT_TRUE(on_device(9));
        EXPECT_TRUE(status().contains(c.said)) << status().toStdString();
        EXPECT_TRUE(session->status().shown);
    }
}

// Drive verified the upload but its answer never arrived (as when the program is killed in
// that moment): the next start finds the unit on Drive, finishes the journal, and the next
// connection retires the original and says the upload is done; no start after it finds an
// upload to recover.
TEST_F(FlowTest, AnUploadDriveVerifiedWithoutTheAnswerIsFinishedByTheNextStart) {
    road.device_recording(1);
    ASSERT_TRUE(test::import_from_device(*session));
    const std::string unit = unit_of(1);
    const std::string created = session->selected_recording()->created_text;
    road.service.inject(Endpoint::drive_upload_verify,
                        {Fault::rewrite([](Json& answer, int&) { answer["unitId"] = "unit_lost_on_the_way"; })});
    select(1);
    ASSERT_TRUE(test::approve_current(*session, *user, true));
    ASSERT_FALSE(on_drive(unit).empty());
    ASSERT_TRUE(on_device(1));
    const SiteProfile site = *session->profile();
    ASSERT_EQ(pending_unit_ids(site, road.data / "uploads"), std::set<std::string>{unit});

    restart();
    ASSERT_TRUE(test::wait_until([&] { return session->drive_synced(); }));
    EXPECT_TRUE(pending_unit_ids(site, road.data / "uploads").empty()) << "the journal of what Drive holds stays open";
    ASSERT_TRUE(test::import_from_device(*session));
    EXPECT_FALSE(on_device(1));
    EXPECT_EQ(entries(), 0u);
    EXPECT_TRUE(status().contains(QString::fromStdString(created) + " のアップロードが完了しました。"))
        << status().toStdString();
    EXPECT_TRUE(status().contains(orvane::MSG_CLEANED)) << status().toStdString();

    restart();
    EXPECT_NE(session->status().text, "中断したアップロードの保存状況を確認しています…");
    EXPECT_TRUE(session->upload_states().empty());
}

class WifiFlowTest : public FlowTest {
protected:
    void SetUp() override {
        port = road.configure_wifi_receiver();
        FlowTest::SetUp();
    }
    static inline const std::string TOKEN = test::ROAD_WIFI_TOKEN;
    std::uint16_t port = 0;
};

TEST_F(WifiFlowTest, ReceiverRunsForItsSiteAndAnnouncesWhatArrives) {
    ASSERT_TRUE(session->wifi_receiver());
    EXPECT_TRUE(session->wifi_polling());
    const fs::path take = sim::write_e2_recording(road.storage / "e2-sd", {});
    const auto reply = test::e2wifi::send_recording({"127.0.0.1", port, TOKEN}, take);
    ASSERT_TRUE(reply && reply->starts_with("PC_RECORDING_VERIFIED ")) << reply.value_or("no reply");
    ASSERT_TRUE(test::wait_until([&] { return status() == "E2からWi-Fiで録画を受信しました。"; }, 5000));
    EXPECT_EQ(test::names_in(recordings()).size(), 1u);
    EXPECT_EQ(entries(), 0u);  // announced; the list holds what an import reported

    // A second session for the same site cannot have the port: it says so and works on.
    auto second = road.make_session();
    {
        test::SessionUser second_user(*second, road.service);
        ASSERT_TRUE(test::sign_in(*second));
    }
    EXPECT_FALSE(second->wifi_receiver());
    EXPECT_EQ(second->status().text,
              "E2のWi-Fi受信を開始できませんでした。受信に使うポートを他のアプリが使っていないか、管理者に確認してください。");
    EXPECT_TRUE(second->screen_state().can_connect());
    second.reset();

    // Signing out stops the receiver and frees its port.
    session->logout();
    EXPECT_FALSE(session->wifi_receiver());
    EXPECT_FALSE(session->wifi_polling());
    EXPECT_FALSE(session->profile());
    EXPECT_EQ(status(), "ログアウトしました。画面上部の「SMSでログイン」から再ログインしてください。");
    platform::TcpListener rebound("127.0.0.1", port);
}

// A saved session decides at start whether the session is signed in, without a browser.
TEST(SessionRestore, SavedTokenSignsInOrAsksToSignIn) {
    struct Case {
        const char* name;
        bool ended;
    };
    for (const Case c : {Case{"valid", false}, Case{"expired", true}}) {
        SCOPED_TRACE(c.name);
        Road road;
        const std::string token = road.service.issue_session_token(test::ROAD_PHONE);
        road.account->store().save(token);
        if (c.ended) road.service.end_session(token);
        auto session = road.make_session();
        test::SessionUser user(*session, road.service);
        session->restore_session();
        EXPECT_EQ(session->screen_state().phase, Phase::AUTHENTICATING);
        EXPECT_EQ(session->status().text, "前回のログインを確認しています…");
        ASSERT_TRUE(test::wait_until([&] { return !session->busy(); }));
        EXPECT_TRUE(user.opened.empty());
        if (c.ended) {
            EXPECT_FALSE(session->profile());
            EXPECT_EQ(session->status().text, MSG_SIGN_IN_PROMPT);
            EXPECT_FALSE(road.account->store().load());
        } else {
            ASSERT_TRUE(session->profile());
            EXPECT_EQ(session->profile()->site_id, test::ROAD_SITE);
            EXPECT_EQ(session->sites().size(), 2u);
        }
    }
}

// The sign-in page opens only on the service's own origin; an abandoned sign-in is given up
// by pressing the button again.
TEST(SignIn, OnlyTheServicesOwnPagesOpenAndASecondPressGivesUp) {
    Road road;
    auto session = road.make_session();
    auto user = std::make_unique<test::SessionUser>(*session, road.service);
    const QUrl origin(QString::fromStdString(road.service.origin()));
    const QString host_port = origin.host() + ":" + QString::number(origin.port());
    struct Case {
        QString address;
        bool opens;
    };
    for (const Case& c : {Case{"http://" + host_port + "/desktop-login?request=1", true},
                          Case{"HTTP://" + host_port + "/desktop-login", true},
                          Case{"http://" + host_port.toUpper() + "/x", true},
                          Case{"https://" + host_port + "/desktop-login", false},
                          Case{"http://" + origin.host() + ":1/desktop-login", false},
                          Case{"http://" + origin.host() + "/desktop-login", false},
                          Case{"http://evil.example@" + host_port + "/desktop-login", false},
                          Case{"http://localhost:" + QString::number(origin.port()) + "/", false},
                          Case{"http://" + host_port + "/a b", false}}) {
        SCOPED_TRACE(c.address.toStdString());
        user->opened.clear();
        // Asked as the sign-in's worker asks.
        auto rendezvous = std::make_shared<Rendezvous>();
        session->worker_hub()->report([&](ImportSignals& s) { Q_EMIT s.browser_requested(c.address, rendezvous); });
        ASSERT_TRUE(test::wait_until([&] { return rendezvous->completed().is_set(); }));
        EXPECT_EQ(rendezvous->result("opened"), c.opens);
        EXPECT_EQ(user->opened.size(), c.opens ? 1u : 0u);
    }
    road.service.join_browsers();
    user.reset();

    // A sign-in left open in the browser: the sign-in can still be pressed and a second press
    // ends it. Without a phone number the stand-in browser only loads the page, as a person who
    // walked away.
    test::SessionUser idle_user(*session, road.service, "");
    session->start_login();
    EXPECT_EQ(session->screen_state().phase, Phase::AUTHENTICATING);
    ASSERT_TRUE(test::wait_until([&] { return !idle_user.opened.empty(); }));
    test::wait_until([] { return false; }, 300);
    EXPECT_TRUE(session->busy());
    EXPECT_EQ(session->job(), JobKind::login);
    session->start_login();
    ASSERT_TRUE(test::wait_until([&] { return !session->busy(); }, 5000));
    EXPECT_FALSE(session->profile());
    EXPECT_EQ(session->screen_state().phase, Phase::SIGNED_OUT);
}

// A site that the session cannot use (an id its folders refuse) leaves it signed out with the
// reason, instead of half signed in.
TEST(SignIn, ASiteTheSessionCannotUseLeavesItSignedOut) {
    Road road(std::vector<std::pair<std::string, std::string>>{{"site_x", "短い番号の現場"}});
    auto session = road.make_session();
    test::SessionUser user(*session, road.service);
    session->start_login();
    ASSERT_TRUE(test::wait_until([&] { return !session->busy() && !user.opened.empty(); }, 30000));
    EXPECT_FALSE(session->profile());
    EXPECT_TRUE(session->sites().empty());
    // Signed out, where the sign-in can be pressed again.
    EXPECT_EQ(session->screen_state().phase, Phase::SIGNED_OUT);
    EXPECT_FALSE(session->status().text.isEmpty());
    EXPECT_NE(session->status().text, "Kestrovaへのログイン画面を開いています…");
}

// Signed in and idle, the session looks for an E2 on USB every 2 s and imports one by itself;
// a recording-app device waits for the button.
TEST(E2Detection, AnE2OnUsbIsImportedWithoutAPressAndAnAppDeviceIsNot) {
    for (const bool e2 : {false, true}) {
        SCOPED_TRACE(e2 ? "E2" : "recording-app device");
        Road road;
        if (e2) {
            road.use_e2();
            road.plug_in_e2();
        } else {
            road.device_recording(1);
        }
        auto session = road.make_session();
        test::SessionUser user(*session, road.service);
        ASSERT_TRUE(test::sign_in(*session));
        EXPECT_TRUE(session->detecting_e2());
        int detections = 0;
        bool imported = false;
        QObject::connect(&session->reports(), &ImportSignals::e2_usb_detected, session.get(), [&](bool) { ++detections; });
        QObject::connect(&session->reports(), &ImportSignals::done, session.get(),
                         [&](int, const OptionalSyncSummary&, const QString&, bool) { imported = true; });
        ASSERT_TRUE(test::wait_until([&] { return detections >= 2 || imported; }, 15000));
        EXPECT_EQ(imported, e2);
    }
}

// An E2 reaches Drive both ways: a take it sent over Wi-Fi is announced, joins the list when
// the E2 is next on USB, and like the take imported over USB it is approved, uploaded and
// retired on the card; the E2 is then told that Drive holds what it sent.
TEST(E2Road, AnE2OverUsbAndOverWifiReachesDrive) {
    Road road;
    const fs::path card = road.use_e2();
    const std::uint16_t port = road.configure_wifi_receiver();
    const std::string token = test::ROAD_WIFI_TOKEN;
    auto session = road.make_session();
    test::SessionUser user(*session, road.service);
    ASSERT_TRUE(test::sign_in(*session));

    // Over Wi-Fi: the E2 sends a take that it also keeps on its card.
    const fs::path sent = sim::write_e2_recording(card, {.name = "20260910_181232"});
    const fs::path wifi_side = road.storage / "wifi-side" / sent.filename();
    fs::create_directories(wifi_side.parent_path());
    fs::copy(sent, wifi_side, fs::copy_options::recursive);
    const test::e2wifi::Endpoint at{"127.0.0.1", port, token};
    const auto first_reply = test::e2wifi::send_recording(at, wifi_side);
    ASSERT_TRUE(first_reply && first_reply->starts_with("PC_RECORDING_VERIFIED ")) << first_reply.value_or("none");
    ASSERT_TRUE(test::wait_until([&] { return session->status().text == "E2からWi-Fiで録画を受信しました。"; }));
    EXPECT_EQ(session->entries().size(), 0u);

    // Over USB: plugged in with a second take, the E2 is found and imported without a press.
    sim::write_e2_recording(card, {.name = "20260910_181132"});
    road.plug_in_e2();
    ASSERT_TRUE(test::wait_until([&] { return session->job() == JobKind::import; }, 15000));
    ASSERT_TRUE(test::wait_until([&] { return test::idle(*session); }, 60000));
    ASSERT_EQ(session->entries().size(), 2u) << session->status().text.toStdString();
    EXPECT_EQ(session->device_root(), "/customer/sd");
    std::set<std::string> units;
    for (const auto& [unit, source] : session->device_sources()) units.insert(unit);
    ASSERT_EQ(units.size(), 2u);

    for (int left = 2; left > 0; --left) {
        session->select(0);
        ASSERT_TRUE(test::approve_current(*session, user, true)) << session->status().text.toStdString();
        EXPECT_FALSE(session->status().shown) << session->status().text.toStdString();
    }
    EXPECT_EQ(session->entries().size(), 0u);
    // Only the E2's own settings folder is left on the card.
    EXPECT_EQ(test::names_in(card), std::vector<std::string>{"e2"});
    for (const std::string& unit : units) {
        EXPECT_TRUE(road.service.drive_recording(test::ROAD_SITE, unit)) << unit;
        EXPECT_FALSE(fs::exists(*session->recordings_root() / unit)) << unit;
    }
    // Asked again, the receiver tells the E2 that Drive holds the take it sent.
    const auto second_reply = test::e2wifi::send_recording(at, wifi_side);
    ASSERT_TRUE(second_reply);
    EXPECT_TRUE(second_reply->starts_with("GOOGLE_DRIVE_UPLOAD_VERIFIED ")) << *second_reply;
}

// A damaged E2 take is collected to the PC and listed as 回収済み; deleting it deletes it on the
// card only and keeps what was collected.
TEST(E2Road, ARejectedTakeIsDeletedOnTheCardAndItsCollectedFilesStay) {
    test::TempDir state;
    test::ScopedEnv state_home("XDG_STATE_HOME", state.path().string());
    Road road;
    const fs::path card = road.use_e2();
    sim::write_e2_recording(card, {.name = "20260910_181132", .missing = {"Camera1/video.mp4"}});
    auto session = road.make_session();
    test::SessionUser user(*session, road.service);
    ASSERT_TRUE(test::sign_in(*session));
    road.plug_in_e2();
    ASSERT_TRUE(test::wait_until([&] { return session->job() == JobKind::import; }, 15000));
    ASSERT_TRUE(test::wait_until([&] { return test::idle(*session); }, 60000));
    ASSERT_EQ(session->entries().size(), 1u);
    EXPECT_EQ(session->entries()[0].chip, "回収済み");
    session->select(0);
    const auto problem = session->selected_problem();
    ASSERT_TRUE(problem && problem->path);
    EXPECT_EQ(problem->state, ClipState::rejected);  // the question the view asks is the E2's own
    const fs::path collected = *problem->path;
    ASSERT_TRUE(fs::is_directory(collected));
    ASSERT_TRUE(session->screen_state().can_delete());

    // How the discard ended (the import that follows takes the status line at once).
    std::optional<std::pair<QString, bool>> ended;
    QObject::connect(&session->reports(), &ImportSignals::discard_done, session.get(),
                     [&](const DiscardedEntry&, const QString& error, bool deleted) { ended.emplace(error, deleted); });
    ASSERT_TRUE(test::discard_current(*session));
    ASSERT_TRUE(test::wait_until([&] { return ended.has_value(); }, 30000));
    EXPECT_EQ(ended->first, "");
    EXPECT_TRUE(ended->second);
    EXPECT_FALSE(fs::exists(card / "20260910_181132"));
    EXPECT_TRUE(fs::is_directory(collected));
    // A new import follows, so the list shows the device as it is now.
    ASSERT_TRUE(test::wait_until([&] { return test::idle(*session); }, 60000));
    EXPECT_EQ(session->entries().size(), 0u);
}

// On an E2 only rejected entries can be deleted, on a recording-app device every settled
// problem but those the device still has to finish. The device is a simulated E2, so the
// session's probe of its connection finds it.
TEST(SessionDevice, DeletionFollowsTheDeviceKind) {
    Road road;
    road.use_e2();
    const DeviceTransport transport = road.plug_in_e2();
    auto root = std::make_shared<std::string>("/customer/sd");
    SessionOptions options = road.options();
    options.importer = test::reporting_import(
        transport, root,
        {ClipProgress{.name = "20240515_093000", .state = ClipState::error, .error = "読めません。"},
         ClipProgress{.name = "20240516_093000", .state = ClipState::rejected, .error = "回収しました。"},
         ClipProgress{.name = "20240517_093000", .state = ClipState::manual_review, .error = "確認が必要です。"}});
    Session session(options);
    test::SessionUser user(session, road.service);
    ASSERT_TRUE(test::sign_in(session));
    ASSERT_TRUE(test::import_from_device(session));
    EXPECT_EQ(session.screen_state().phase, Phase::READY);
    EXPECT_EQ(session.device_transport(), transport);
    ASSERT_EQ(session.entries().size(), 3u);
    const auto deletable = [&](std::size_t row) {
        session.select(row);
        return std::pair(session.screen_state().problem_accessible, session.screen_state().can_delete());
    };
    EXPECT_EQ(deletable(0), std::pair(false, false));
    EXPECT_EQ(deletable(1), std::pair(true, true));
    EXPECT_EQ(deletable(2), std::pair(false, false));

    // The same entries from a recording-app device: the error can be deleted too.
    *root = "/sdcard/Android/data/io.kestrova.orvane/files/recordings";
    ASSERT_TRUE(test::import_from_device(session));
    EXPECT_EQ(deletable(0), std::pair(true, true));
    EXPECT_EQ(deletable(1), std::pair(true, true));
    EXPECT_EQ(deletable(2), std::pair(false, false));
}
