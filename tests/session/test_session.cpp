// The session without a device or a service: the list it builds from what an import reports,
// the attempt numbers, the summary of an import, its close and its workers' questions.

#include "session/session.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include "session/list_texts.h"
#include "session/session_texts.h"
#include "session_support.h"
#include "test_support.h"

using namespace kestrova;
using namespace std::chrono_literals;

namespace {

const SiteProfile PROFILE{"site_tokyo", "東京", std::string(DEFAULT_API_ORIGIN)};

// A session that owns no workspace and restores no session: its settings and data live in a
// temporary folder. An importer of its own keeps the automatic E2 detection off.
class SessionList : public ::testing::Test {
protected:
    test::TempDir dir;
    // The approval waits for the test's go-ahead, then asks for the confirmation; what it was
    // answered is kept.
    std::shared_ptr<CancelEvent> ask = std::make_shared<CancelEvent>();
    std::shared_ptr<std::atomic<int>> confirmed = std::make_shared<std::atomic<int>>(-1);
    std::unique_ptr<Session> session;
    fs::path recordings;

    void SetUp() override {
        recordings = dir / "data" / "site_tokyo" / "recordings";
        test::save_sign_in(dir / "settings");
        session = std::make_unique<Session>(SessionOptions{
            .profile_path = dir / "settings" / "site.json",
            .data_root = dir / "data",
            .importer = [](const SyncOptions&) { return SyncSummary{}; },
            .approver = [ask = ask, confirmed = confirmed](const fs::path&, const KestrovaGateway&,
                                                           const CancelEvent*, const ConfirmApproval& confirm) {
                ask->wait_for(60s);
                *confirmed = confirm(ApprovalDetails{.statement = "提供しますか？"});
                if (!*confirmed) throw ImportFailure(ApprovalFailure::not_approved);
                return std::string("approval-event");
            },
        });
        session->set_profile(PROFILE);
        ASSERT_EQ(session->recordings_root(), recordings);
    }

    void report(const std::vector<ClipProgress>& progresses) { ASSERT_TRUE(test::report_progress(*session, progresses)); }
    ClipProgress recording(int n, ClipState state = ClipState::ready) { return test::reported_recording(recordings, n, state); }
    const LibraryEntry& entry(std::size_t row) const { return session->entries().at(row); }
};

}  // namespace

TEST(SessionFailures, Sentences) {
    const std::vector<std::pair<SessionFailure, std::string>> sentences = {
        {SessionFailure::site_busy, "現在の作業が終わってから事業所を変更してください。"},
        {SessionFailure::device_lost, "端末との接続が切れました。端末を再確認してください。"},
        {SessionFailure::wifi_not_marked, "アップロードは完了しました。E2への保存完了通知は次回再試行します。"},
        {SessionFailure::cleanup_retry, "アップロードは完了しました。端末からの削除は、次の接続で再試行します。"},
        {SessionFailure::cleanup_reconnect,
         "アップロードは完了しました。端末から削除できなかったため、もう一度「端末を再確認」を押してください。"},
    };
    for (const auto& [code, text] : sentences) EXPECT_EQ(sentence(code), text) << static_cast<int>(code);
}

TEST_F(SessionList, EntriesTheirTextsAndChips) {
    const ClipProgress ready = recording(1);
    const ClipProgress blocked = recording(2, ClipState::error);
    test::write_file(recordings / "unreadable", "x");
    report({ready, blocked, ClipProgress{.name = "rec-20240515T003000.000Z", .state = ClipState::verifying},
            ClipProgress{.name = "20240515_093000", .state = ClipState::cleanup_pending, .error = "端末が応答しません。"},
            ClipProgress{.name = "rec-20240101T000000.000Z", .state = ClipState::drive_saved},  // never listed
            ClipProgress{.name = "broken", .path = recordings / "unreadable", .state = ClipState::ready}});

    ASSERT_EQ(session->entries().size(), 5u);
    EXPECT_EQ(entry(0).path->toStdString(), ready.path->string());
    EXPECT_EQ(entry(0).chip, "承認待ち");
    EXPECT_EQ(entry(0).state_label, "確認できます");
    EXPECT_EQ(entry(0).state_hint, "内容を確認し、問題なければ「提供を承認」を押してください。");
    EXPECT_FALSE(entry(0).name);
    EXPECT_TRUE(entry(0).text.endsWith("\n0:01:01"));

    // A recording whose import ended in error is blocked: an error chip, and its name for the problem.
    EXPECT_EQ(entry(1).chip, "取り込みエラー");
    EXPECT_EQ(entry(1).name->toStdString(), blocked.name);
    EXPECT_EQ(entry(1).state_label, "取り込みエラー");
    EXPECT_EQ(entry(1).path->toStdString(), blocked.path->string());

    // The unreadable folder is left out, the broken name becomes a problem entry.
    EXPECT_EQ(entry(2).chip, LOADING_CHIP);
    EXPECT_TRUE(entry(2).text.endsWith("\n処理中"));
    EXPECT_TRUE(entry(2).loading);
    EXPECT_FALSE(entry(2).name);

    EXPECT_EQ(entry(3).chip, "削除未完了");
    EXPECT_EQ(entry(3).text, "2024/05/15 09:30\n端末から自動削除できませんでした");
    EXPECT_EQ(entry(3).tool_tip, "Driveへの保存は完了しています。端末を接続すると原本の自動削除を再試行します。");
    EXPECT_EQ(entry(4).chip, "取り込みエラー");
    EXPECT_EQ(entry(4).name, "broken");

    // The blocked recording is treated as a problem when selected.
    session->select(1);
    EXPECT_FALSE(session->selected_recording());
    ASSERT_TRUE(session->selected_problem());
    EXPECT_EQ(session->screen_state().selection, Selection::problem);
    // A cleanup entry cannot be deleted.
    session->select(3);
    EXPECT_EQ(session->selected_problem()->state, ClipState::cleanup_pending);
    EXPECT_FALSE(session->screen_state().can_delete());
    // The first selectable entry is current after a rebuild without a remembered one.
    session->select(std::nullopt);
    session->refresh_recordings(false);
    EXPECT_EQ(session->current_entry(), 0u);
}

// A library too large to read between two turns of the event loop is read on a thread: the call
// returns at once, copies not read yet wait as loading entries instead of showing an error, a
// second rescan supersedes the first, and the list is complete once the read is in.
TEST_F(SessionList, ALargeLibraryIsReadOffTheEventLoop) {
    std::vector<ClipProgress> copies;
    for (int n = 0; n < 1001; ++n) copies.push_back(recording(n));
    report(copies);
    session->refresh_recordings(true);
    session->refresh_recordings(true);
    ASSERT_TRUE(session->rescanning());
    for (const LibraryEntry& waiting : session->entries())
        if (waiting.chip != "承認待ち") EXPECT_TRUE(waiting.loading) << waiting.chip.toStdString();
    ASSERT_TRUE(test::wait_until([&] { return !session->rescanning(); }));
    ASSERT_EQ(session->entries().size(), copies.size());
    for (const LibraryEntry& listed : session->entries()) {
        EXPECT_EQ(listed.chip, "承認待ち");
        EXPECT_FALSE(listed.loading);
        EXPECT_TRUE(listed.path);
    }
    EXPECT_EQ(session->current_entry(), 0u);
    ASSERT_TRUE(session->selected_recording());
}

TEST_F(SessionList, ReportsOfAnOldAttemptAreDroppedAndOthersRebuildTheList) {
    const ClipProgress progress = recording(1);
    const std::string unit = *progress.unit_id;
    const int attempt = session->import_attempt();
    std::thread worker([hub = session->worker_hub(), path = *progress.path, unit, attempt] {
        hub->report([&](ImportSignals& s) {
            Q_EMIT s.clip(attempt - 1, ClipProgress{.name = "stale", .path = path, .state = ClipState::ready});
            Q_EMIT s.clip(attempt, ClipProgress{.name = "rec-1", .path = path, .state = ClipState::ready, .unit_id = unit});
        });
    });
    worker.join();
    ASSERT_TRUE(test::wait_until([&] { return session->entries().size() == 1; }));
    EXPECT_FALSE(session->progress_states().find("stale"));
    EXPECT_EQ(session->recording_names().at(unit), "rec-1");
    EXPECT_EQ(session->selected_recording()->path, progress.path);
}

// The recording being uploaded is a loading entry; an upload cancelled before its confirmation
// comes up is refused at once, without a question.
TEST_F(SessionList, TheRecordingBeingUploadedIsLoadingAndACancelledOneIsRefusedWithoutAQuestion) {
    const ClipProgress second = recording(2);
    report({recording(1), second});
    ASSERT_TRUE(test::report_drive_check(*session, ""));
    ASSERT_TRUE(session->drive_synced());
    int asked = 0;
    QObject::connect(session.get(), &Session::approval_requested, [&] { ++asked; });
    session->select(1);
    ASSERT_TRUE(session->screen_state().can_approve());
    session->start_upload();
    EXPECT_EQ(session->screen_state().phase, Phase::APPROVING);
    EXPECT_TRUE(entry(1).loading);
    EXPECT_EQ(entry(1).chip, LOADING_CHIP);
    EXPECT_EQ(session->current_entry(), 1u);  // the remembered selection
    EXPECT_EQ(session->upload_states().at(*second.unit_id).mark, UploadMark::waiting_for_approval);
    EXPECT_EQ(session->upload_states().at(*second.unit_id).text, "承認待ち");
    EXPECT_EQ(session->upload_line().text.toStdString(), session->upload_record()->created_text + " — 承認内容を準備しています…");
    EXPECT_TRUE(session->upload_line().shown);
    EXPECT_EQ(session->upload_bar(), (ProgressBar{.shown = true, .maximum = 0}));

    session->cancel_upload();
    EXPECT_TRUE(session->upload_cancelled());
    EXPECT_EQ(session->upload_line().text, "アップロードを中止しています…");
    ask->set();
    ASSERT_TRUE(test::wait_until([&] { return !session->upload_running(); }));
    EXPECT_EQ(*confirmed, 0);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(session->upload_states().at(*second.unit_id).mark, UploadMark::failed);
    EXPECT_EQ(session->upload_states().at(*second.unit_id).text, "再度アップロードできます");
    EXPECT_FALSE(entry(1).loading);
}

// What the status line says when an import ends, from the importer's outcome.
TEST(SessionImport, TheStatusLineSumsUpTheImport) {
    SyncSummary two_and_one;
    two_and_one.imported = 2;
    two_and_one.incomplete = 1;
    SyncSummary every_count;
    every_count.imported = 1;
    every_count.incomplete = 1;
    every_count.rejected = 1;
    every_count.failed = 1;
    every_count.cleanup_pending = 1;
    every_count.local_cleanup_pending = 1;
    every_count.discard_pending = 1;
    const std::string drive_error = "Google Driveの保存状況を確認できません。";
    struct Case {
        const char* name;
        std::function<SyncSummary(const SyncOptions&)> run;
        QString text;
        bool shown;
        bool drive_ready;
    };
    const std::vector<Case> cases = {
        {"nothing new", [](const SyncOptions& o) { o.on_drive_checked({}, ""); return SyncSummary{}; },
         "録画の確認が終わりました。", false, true},
        {"two and one incomplete", [&](const SyncOptions& o) { o.on_drive_checked({}, ""); return two_and_one; },
         "新しく取り込んだ録画 2 件 ／ 保存未完了 1 件。不要な録画は選んで削除できます。", true, true},
        {"every count and a failed Drive check",
         [&](const SyncOptions& o) {
             o.on_drive_checked({}, drive_error);
             return every_count;
         },
         QString("新しく取り込んだ録画 1 件 ／ 保存未完了 1 件。不要な録画は選んで削除できます。 ／ "
                 "取込対象外 1 件。残存データと診断記録をPCへ回収しました。 ／ 取り込みエラー 1 件 ／ "
                 "端末上の原本を自動削除できなかった録画があります。端末を接続すると再試行します。 ／ "
                 "PCのコピーを削除できなかった録画があります。保存先を確認してください。 ／ "
                 "削除が終わっていない録画があります。端末を再確認してください。 ／ ") +
             QString::fromStdString(drive_error),
         true, false},
        {"a failure", [](const SyncOptions&) -> SyncSummary { throw ImportFailure(AdbFailure::several_devices); },
         QString::fromStdString("録画を取り込めませんでした。\n" + sentence(AdbFailure::several_devices)), true, false},
        {"cancelled", [](const SyncOptions&) -> SyncSummary { throw ImportCancelled(); },
         "確認を中止しました。もう一度「端末を再確認」を押してください。", true, false},
        {"unexpected", [](const SyncOptions&) -> SyncSummary { throw std::runtime_error("bad_alloc or worse"); },
         QString("録画を取り込めませんでした。\n") + MSG_UNEXPECTED, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        fs::create_directories(dir / "data");
        int calls = 0;
        Session session(SessionOptions{.profile_path = dir / "settings" / "site.json",
                                       .data_root = dir / "data",
                                       .importer = [&](const SyncOptions& o) {
                                           ++calls;
                                           return c.run(o);
                                       }});
        session.set_profile(PROFILE);
        session.start_import();
        EXPECT_EQ(session.screen_state().phase, Phase::CONNECTING);
        EXPECT_EQ(session.status().text, "USB接続を確認しています…");
        EXPECT_EQ(session.connection(), ConnectionStatus::checking);
        session.start_import();  // a second press finds the import running
        ASSERT_TRUE(test::wait_until([&] { return !session.busy(); }));
        EXPECT_EQ(session.status().text, c.text);
        EXPECT_EQ(session.status().shown, c.shown);
        EXPECT_EQ(session.drive_synced(), c.drive_ready);
        EXPECT_EQ(calls, 1);
        // A failed Drive check keeps approval closed and says why (on the approval button).
        EXPECT_EQ(session.completion_error(), std::string(c.name).find("Drive") != std::string::npos ? drive_error : "");
    }
}

TEST(SessionShutdown, ClosingDuringWorkWaitsForItsEndAndReleasesTheWorkspace) {
    test::TempDir dir;
    test::ScopedEnv tmp("TMPDIR", dir.path().string());
    {
        // Without an importer of its own the session detects an E2 by itself.
        Session session(SessionOptions{.profile_path = dir / "settings" / "site.json"});
        ASSERT_TRUE(session.workspace());
        EXPECT_TRUE(session.auto_detect_e2());
        EXPECT_FALSE(session.restores_at_start());
        EXPECT_EQ(test::failure_of([&] { WorkWorkspace second; }),
                  "このPCでは、別のウィンドウで取り込みかアップロードを実行しています。終了してから、もう一度お試しください。");
    }
    // An import that ends only when it is cancelled.
    Session session(SessionOptions{.profile_path = dir / "settings" / "site.json", .importer = [](const SyncOptions& o) {
                                       o.cancel_event->wait_for(60s);
                                       check_cancelled(o.cancel_event);
                                       return SyncSummary{};
                                   }});
    ASSERT_TRUE(session.workspace());
    const fs::path root = session.workspace()->root();
    const fs::path run = *session.data_root();
    session.set_profile(PROFILE);
    session.start_import();
    ASSERT_EQ(session.job(), JobKind::import);
    bool closed = false;
    QObject::connect(&session, &Session::closed, [&] { closed = true; });

    EXPECT_FALSE(session.close());
    EXPECT_TRUE(session.closing());
    EXPECT_FALSE(session.is_closed());
    EXPECT_EQ(session.status().text, MSG_CLOSING);
    EXPECT_EQ(session.screen_state().phase, Phase::CLOSING);
    EXPECT_FALSE(session.screen_state().can_connect());
    EXPECT_FALSE(session.screen_state().can_switch_site());

    ASSERT_TRUE(test::wait_until([&] { return closed; }));
    EXPECT_TRUE(session.is_closed());
    EXPECT_FALSE(session.busy());
    EXPECT_TRUE(session.workspace()->closed());
    EXPECT_FALSE(fs::exists(run));
    WorkWorkspace next;  // the lock is free again
    EXPECT_EQ(next.root(), root);
    // Slots after the close change nothing.
    session.refresh_recordings(true);
    session.worker_hub()->report([](ImportSignals& s) { Q_EMIT s.log("late"); });
    QCoreApplication::processEvents();
    EXPECT_EQ(session.status().text, MSG_CLOSING);
}

TEST(SessionShutdown, NoLateReportReachesADestroyedSession) {
    test::TempDir dir;
    auto session = std::make_unique<Session>(SessionOptions{
        .profile_path = dir / "site.json", .data_root = dir.path(), .importer = [](const SyncOptions&) {
            return SyncSummary{};
        }});
    std::atomic<bool> reported{false};
    auto hub = session->worker_hub();
    // A probe that outlives the session: it waits for the shutdown flag, then tries to report.
    session->start_thread("kestrova-usb-check", [hub, &reported] {
        hub->shutdown.wait_for(60s);
        hub->report([&](ImportSignals& s) {
            reported = true;
            Q_EMIT s.connection_checked(DeviceTransport{}, false);
        });
    });
    const auto start = std::chrono::steady_clock::now();
    session.reset();  // sets the flags, detaches the hub, joins the probe
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(reported);
    EXPECT_TRUE(hub->shutdown.is_set());
    EXPECT_TRUE(hub->closing);
    QCoreApplication::processEvents();
}

TEST(SessionRendezvous, AnswersAndGivesUp) {
    test::TempDir dir;
    Session session(SessionOptions{.profile_path = dir / "settings" / "site.json", .data_root = dir.path(),
                                   .importer = [](const SyncOptions&) { return SyncSummary{}; }});
    int asked = 0;
    QObject::connect(&session, &Session::browser_requested, [&](const QUrl&, const RendezvousPtr& rendezvous) {
        ++asked;
        rendezvous->answer("opened", true);
    });
    // A sign-in page on another host is never opened; the worker gets false.
    std::atomic<bool> opened{true};  // atomic: Qt's own synchronisation is invisible to ThreadSanitizer
    QThread* asking = session.start_thread("kestrova-login", [&, hub = session.worker_hub()] {
        auto rendezvous = std::make_shared<Rendezvous>();
        hub->report([&](ImportSignals& s) { Q_EMIT s.browser_requested("https://elsewhere.invalid/login", rendezvous); });
        opened = await_answer(*hub, *rendezvous, "opened");
    });
    ASSERT_TRUE(test::wait_until([&] { return asking->isFinished(); }));
    EXPECT_FALSE(opened);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(asking->objectName(), "kestrova-login");

    // A question nobody answers: closing releases the waiting worker.
    auto rendezvous = std::make_shared<Rendezvous>();
    std::atomic<bool> answered{true};
    auto hub = session.worker_hub();
    std::thread waiting([&, hub] { answered = await_answer(*hub, *rendezvous, "approved"); });
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(session.close());
    waiting.join();
    EXPECT_FALSE(answered);
    // A late answer still finds its shared object.
    rendezvous->answer("approved", true);
    EXPECT_EQ(rendezvous->result("approved"), true);
}
