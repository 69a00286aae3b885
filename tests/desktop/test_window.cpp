#include "desktop/import_window.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include <QAction>
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QHelpEvent>
#include <QMessageBox>
#include <QToolTip>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QTest>
#include <QThread>
#include <QTimer>

#include "desktop/branding.h"
#include "desktop/plain_text.h"
#include "desktop/preview.h"
#include "desktop/recording_list.h"
#include "desktop_support.h"
#include "test_support.h"

using namespace kestrova;
using namespace std::chrono_literals;

namespace {

const SiteProfile PROFILE{"site_tokyo", "東京", std::string(DEFAULT_API_ORIGIN)};

// A window that owns no workspace and restores no session: its settings and data live in a
// temporary folder. An importer of its own keeps the automatic E2 detection off.
class WindowTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::unique_ptr<ImportWindow> window;
    fs::path recordings;

    void SetUp() override {
        recordings = dir / "data" / "site_tokyo" / "recordings";
        fs::create_directories(recordings);
        window = std::make_unique<ImportWindow>(ImportWindowOptions{
            .profile_path = dir / "settings" / "site.json",
            .data_root = dir / "data",
            .importer = [](const SyncOptions&) { return SyncSummary{}; },
        });
        window->show();
    }

    void sign_in() {
        window->profile = PROFILE;
        window->recordings_root = recordings;
    }

    // A recording folder reported by the import as `state` under its unit id as name.
    fs::path add_recording(int n, ClipState state = ClipState::ready) {
        const std::string unit = test::unit_id_for("site_tokyo", n);
        Json metadata = test::orvane_metadata(unit);
        metadata["created_at"] = "2026-09-10T0" + std::to_string(n % 10) + ":00:00.000+09:00";
        const fs::path path = test::write_recording(recordings, unit, metadata);
        window->progress_states.set(ClipProgress{.name = unit, .path = path, .state = state, .unit_id = unit});
        return path;
    }

    void add_problem(const std::string& name, ClipState state, const std::string& error = "") {
        window->progress_states.set(ClipProgress{.name = name, .state = state, .error = error});
    }

    RecordingListItem* item(int row) const { return window->recording_list->topLevelItem(row); }
    int current_row() const { return window->recording_list->currentRow(); }
    QString status() const { return window->status_label->isHidden() ? QString() : window->status_label->text(); }
};

}  // namespace

TEST_F(WindowTest, SignedOutWindowAsksToSignInAndPretendsNothing) {
    EXPECT_EQ(window->windowTitle(), APP_NAME);
    EXPECT_EQ(status(), MSG_SIGN_IN_PROMPT);
    EXPECT_FALSE(window->workspace);
    EXPECT_FALSE(window->restore_at_start);
    EXPECT_FALSE(window->auto_detect_e2);
    EXPECT_EQ(window->_screen_state().phase, Phase::SIGNED_OUT);
    EXPECT_FALSE(window->connect_button->isEnabled());
    EXPECT_FALSE(window->upload_button->isEnabled());
    EXPECT_EQ(window->upload_button->toolTip(), "画面上部の「SMSでログイン」からログインしてください。");
    EXPECT_FALSE(window->discard_button->isEnabled());
    EXPECT_FALSE(window->drive_button->isEnabled());
    EXPECT_TRUE(window->site_label->isEnabled());
    EXPECT_EQ(window->site_label->text(), "SMSでログイン");
    EXPECT_EQ(window->recording_title->text(), "録画を選んでください");
    EXPECT_EQ(window->review_guide->text(), REVIEW_GUIDE);
    EXPECT_TRUE(window->cancel_upload_button->isHidden());
}

TEST_F(WindowTest, MinimumSizeAndPaneWidths) {
    EXPECT_EQ(window->minimumSize(), QSize(840, 560));
    EXPECT_EQ(window->size(), QSize(1180, 680));
    for (const QSize size : {QSize(840, 560), QSize(1180, 680), QSize(1600, 900)}) {
        window->resize(size);
        QCoreApplication::processEvents();
        for (int handle_to : {0, 10000}) {
            window->splitter->setSizes({handle_to, 10000 - handle_to});
            QCoreApplication::processEvents();
            EXPECT_GE(window->recording_rail->width(), 240) << size.width();
            EXPECT_GE(window->review_pane->width(), 600) << size.width();
        }
    }
    window->resize(100, 100);
    EXPECT_EQ(window->size(), QSize(840, 560));
}

TEST_F(WindowTest, ConnectionIndicatorStates) {
    // Until the first change it shows only the text, without icon or a background of its own.
    EXPECT_EQ(window->connection_label->text(), "未接続");
    EXPECT_TRUE(window->connection_icon->pixmap().isNull());
    EXPECT_TRUE(window->connection_box->styleSheet().isEmpty());

    struct Case {
        QString state, text, colour, background;
    };
    const std::vector<Case> cases = {
        {"connected", "接続済み", "#27613f", "#e7f3df"},
        {"checking", "確認中", "#78591c", "#fff2d6"},
        {"disconnected", "未接続", "#6d6d68", "#f1f1ef"},
        {"anything", "未接続", "#6d6d68", "#f1f1ef"},
    };
    QString disconnected_style;
    for (const auto& c : cases) {
        window->_set_connection_status(c.state);
        EXPECT_EQ(window->connection_label->text(), c.text);
        EXPECT_EQ(window->connection_icon->pixmap().deviceIndependentSize(), QSizeF(16, 16));
        const QString style = window->connection_box->styleSheet();
        EXPECT_TRUE(style.contains("background: " + c.background)) << style.toStdString();
        EXPECT_TRUE(style.contains("color: " + c.colour));
        EXPECT_TRUE(style.contains("border-radius: 12px"));
        if (c.state == "disconnected") disconnected_style = style;
        if (c.state == "anything") {
            EXPECT_EQ(style, disconnected_style);
        }
    }
}

TEST_F(WindowTest, RebuildKeepsSelectionAndScrollPosition) {
    sign_in();
    std::vector<fs::path> paths;
    for (int n = 0; n < 30; ++n) paths.push_back(add_recording(n));
    window->refresh_recordings(true);
    ASSERT_EQ(window->recording_list->topLevelItemCount(), 30);
    EXPECT_EQ(current_row(), 0);  // the first selectable entry

    window->recording_list->setCurrentRow(17);
    const auto selected = window->selected_recording();
    ASSERT_TRUE(selected);
    auto* bar = window->recording_list->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum() / 2);
    const int scroll = bar->value();
    window->refresh_recordings(true);
    EXPECT_EQ(window->selected_recording()->path, selected->path);
    EXPECT_EQ(bar->value(), scroll);
    EXPECT_EQ(window->recording_title->text(), recording_time_label(QString::fromStdString(selected->created_text)));

    // The selected entry is gone: the first selectable one is selected.
    window->progress_states.erase(selected->unit_id);
    window->refresh_recordings(true);
    EXPECT_EQ(window->recording_list->topLevelItemCount(), 29);
    EXPECT_EQ(current_row(), 0);

    // A problem entry stays selected by name.
    add_problem("rec-20240515T003000.000Z", ClipState::incomplete);
    window->refresh_recordings(false);
    const int problem_row = window->recording_list->topLevelItemCount() - 1;
    window->recording_list->setCurrentRow(problem_row);
    ASSERT_TRUE(window->selected_problem());
    window->refresh_recordings(true);
    EXPECT_EQ(current_row(), problem_row);
    EXPECT_EQ(window->review_title->text(), "端末を再確認してください");
    EXPECT_EQ(window->preview->empty->text(), "この録画は取り込みできていません。\n端末を再確認してください。");
    EXPECT_EQ(window->review_guide->text(), "録画の状態を確認できませんでした。");

    // Nothing left to select.
    window->progress_states.clear();
    window->refresh_recordings(true);
    EXPECT_EQ(window->recording_list->topLevelItemCount(), 0);
    EXPECT_EQ(window->recording_title->text(), "録画を選んでください");
    EXPECT_EQ(window->preview->empty->text(), PREVIEW_EMPTY_TEXT);
}

TEST_F(WindowTest, EntriesTheirTextsAndChips) {
    sign_in();
    const fs::path ready = add_recording(1);
    const fs::path blocked = add_recording(2, ClipState::error);
    window->blocked_names.insert(test::unit_id_for("site_tokyo", 2));
    add_problem("rec-20240515T003000.000Z", ClipState::verifying);
    add_problem("20240515_093000", ClipState::cleanup_pending, "端末が応答しません。");
    add_problem("rec-20240101T000000.000Z", ClipState::drive_saved);  // saved entries are never listed
    test::write_file(recordings / "unreadable", "x");
    window->progress_states.set(ClipProgress{.name = "broken", .path = recordings / "unreadable", .state = ClipState::ready});
    window->refresh_recordings(true);

    ASSERT_EQ(window->recording_list->topLevelItemCount(), 5);
    const auto* first = item(0);
    EXPECT_EQ(first->data(PATH_ROLE).toString().toStdString(), ready.string());
    EXPECT_EQ(first->data(CHIP_ROLE).toString(), "承認待ち");
    EXPECT_EQ(first->text(1), "確認できます");
    EXPECT_EQ(first->toolTip(1), "内容を確認し、問題なければ「提供を承認」を押してください。");
    EXPECT_FALSE(first->data(NAME_ROLE).isValid());
    EXPECT_TRUE(first->text().endsWith("\n0:01:01"));

    const auto* error = item(1);
    EXPECT_EQ(error->data(CHIP_ROLE).toString(), "取り込みエラー");
    EXPECT_EQ(error->data(NAME_ROLE).toString().toStdString(), test::unit_id_for("site_tokyo", 2));
    EXPECT_EQ(error->text(1), "取り込みエラー");
    EXPECT_EQ(blocked.string(), error->data(PATH_ROLE).toString().toStdString());

    const auto* loading = item(2);  // the unreadable folder is left out, the broken name becomes a problem entry
    EXPECT_EQ(loading->data(CHIP_ROLE).toString(), LOADING_CHIP);
    EXPECT_TRUE(loading->text().endsWith("\n処理中"));
    EXPECT_FALSE(loading->selectable());
    EXPECT_FALSE(loading->data(NAME_ROLE).isValid());

    const auto* cleanup = item(3);
    EXPECT_EQ(cleanup->data(CHIP_ROLE).toString(), "削除未完了");
    EXPECT_EQ(cleanup->text(), "2024/05/15 09:30\n端末から自動削除できませんでした");
    EXPECT_EQ(cleanup->toolTip(), "Driveへの保存は完了しています。端末を接続すると原本の自動削除を再試行します。");

    // The blocked recording is treated as a problem when selected.
    window->recording_list->setCurrentRow(1);
    EXPECT_FALSE(window->selected_recording());
    ASSERT_TRUE(window->selected_problem());
    EXPECT_EQ(window->preview->empty->text(), "この録画は取り込みできていません。\n端末を再確認してください。");

    // A cleanup entry cannot be deleted and says why.
    window->recording_list->setCurrentRow(3);
    EXPECT_EQ(window->review_title->text(), "端末上の原本を自動削除できませんでした");
    EXPECT_EQ(window->review_guide->text(), "端末が応答しません。 端末を接続すると、保存内容を照合して自動削除を再試行します。");
    EXPECT_FALSE(window->discard_button->isEnabled());
    EXPECT_EQ(window->discard_button->toolTip(), "端末を接続すると原本の自動削除を再試行します");
}

TEST_F(WindowTest, LoadingEntriesAreSkippedByKeysAndClicks) {
    sign_in();
    add_recording(1);
    add_problem("rec-20240515T003000.000Z", ClipState::verifying);
    add_recording(3);
    window->refresh_recordings(true);
    // Recordings come first (sorted), then problem entries: A, C, loading.
    add_problem("rec-20240516T003000.000Z", ClipState::error);
    window->refresh_recordings(true);
    ASSERT_EQ(window->recording_list->topLevelItemCount(), 4);
    ASSERT_FALSE(item(2)->selectable());
    EXPECT_TRUE(window->loading_timer->isActive());

    window->recording_list->setCurrentRow(1);
    window->recording_list->setFocus();
    QTest::keyClick(window->recording_list, Qt::Key_Down);
    EXPECT_EQ(current_row(), 3);
    EXPECT_FALSE(window->next_button->isEnabled());
    QTest::keyClick(window->recording_list, Qt::Key_Up);
    EXPECT_EQ(current_row(), 1);
    QTest::keyClick(window->recording_list, Qt::Key_Right);
    EXPECT_EQ(current_row(), 3);
    QTest::keyClick(window->recording_list, Qt::Key_Right);  // no wrap-around
    EXPECT_EQ(current_row(), 3);

    // A click on the loading entry changes nothing.
    const QRect rect = window->recording_list->visualItemRect(item(2));
    QTest::mouseClick(window->recording_list->viewport(), Qt::LeftButton, {}, rect.center());
    EXPECT_EQ(current_row(), 3);
    QTest::mouseClick(window->recording_list->viewport(), Qt::LeftButton, {},
                      window->recording_list->visualItemRect(item(0)).center());
    EXPECT_EQ(current_row(), 0);
    EXPECT_FALSE(window->previous_button->isEnabled());
    EXPECT_TRUE(window->next_button->isEnabled());

    // The dots animate: two, three, one.
    std::vector<QString> chips;
    for (int i = 0; i < 3; ++i) {
        window->_animate_loading();
        chips.push_back(item(2)->data(CHIP_ROLE).toString());
    }
    EXPECT_EQ(chips, (std::vector<QString>{"••", "•••", "•"}));
}

TEST_F(WindowTest, TheRecordingBeingUploadedIsALoadingEntryButStaysSelected) {
    sign_in();
    add_recording(1);
    add_recording(2);
    window->refresh_recordings(true);
    window->recording_list->setCurrentRow(1);
    const auto record = window->selected_recording();
    window->upload_running = true;
    window->upload_record = record;
    window->refresh_recordings(false);
    EXPECT_EQ(current_row(), 1);  // the remembered selection
    EXPECT_FALSE(item(1)->selectable());
    EXPECT_EQ(item(1)->data(CHIP_ROLE).toString(), LOADING_CHIP);
    window->recording_list->setCurrentRow(0);
    QTest::keyClick(window->recording_list, Qt::Key_Down);
    EXPECT_EQ(current_row(), 0);
    EXPECT_FALSE(window->cancel_upload_button->isHidden());
    window->cancel_upload();
    EXPECT_TRUE(window->upload_cancel_event->is_set());
    EXPECT_EQ(window->upload_status_label->text(), "アップロードを中止しています…");
    EXPECT_FALSE(window->cancel_upload_button->isEnabled());
}

TEST_F(WindowTest, CountAndApprovalWaitForTheDriveCheck) {
    sign_in();
    add_recording(1);
    add_recording(2);
    add_problem("rec-20240515T003000.000Z", ClipState::incomplete);
    window->refresh_recordings(true);
    EXPECT_EQ(window->count_label->text(), "撮影データ");
    EXPECT_EQ(window->_screen_state().phase, Phase::DISCONNECTED);
    EXPECT_FALSE(window->upload_button->isEnabled());

    window->_drive_checked({}, "");
    EXPECT_TRUE(window->drive_synced);
    EXPECT_EQ(window->count_label->text(), "撮影データ 3 件");
    EXPECT_TRUE(window->upload_button->isEnabled());
    EXPECT_EQ(window->upload_button->toolTip(), "");

    window->_drive_checked({}, "Google Driveの保存状況を確認できません。");
    EXPECT_EQ(window->count_label->text(), "撮影データ");
    EXPECT_FALSE(window->upload_button->isEnabled());
    EXPECT_EQ(window->upload_button->toolTip(), "Google Driveの保存状況を確認できません。");
    EXPECT_EQ(status(), "Google Driveの保存状況を確認できません。");
}

TEST_F(WindowTest, DeletionFollowsTheDeviceKind) {
    sign_in();
    add_problem("20240515_093000", ClipState::error, "読めません。");
    add_problem("20240516_093000", ClipState::rejected, "回収しました。");
    window->device_connected = true;
    window->device_transport = DeviceTransport{"/usr/bin/adb", "3", "E2SERIAL"};
    window->device_root = "/customer/sd";
    window->refresh_recordings(false);
    EXPECT_EQ(window->_screen_state().phase, Phase::READY);
    window->recording_list->setCurrentRow(0);
    EXPECT_FALSE(window->discard_button->isEnabled());
    EXPECT_EQ(window->discard_button->toolTip(), "端末を再確認すると削除できます");
    window->recording_list->setCurrentRow(1);
    EXPECT_TRUE(window->discard_button->isEnabled());
    EXPECT_EQ(window->discard_button->toolTip(), "この録画を削除");
    window->device_root = "/sdcard/Android/data/io.kestrova.orvane/files/recordings";
    window->recording_list->setCurrentRow(0);
    EXPECT_TRUE(window->discard_button->isEnabled());
}

TEST_F(WindowTest, ReportsOfAnOldAttemptAreDroppedAndOthersRebuildTheList) {
    sign_in();
    const fs::path path = add_recording(1);
    window->progress_states.clear();
    window->_import_attempt = 2;
    const auto unit = test::unit_id_for("site_tokyo", 1);
    std::thread worker([hub = window->worker_hub(), path, unit] {
        hub->report([&](ImportSignals& s) {
            Q_EMIT s.clip(1, ClipProgress{.name = "stale", .path = path, .state = ClipState::ready});
            Q_EMIT s.clip(2, ClipProgress{.name = "rec-1", .path = path, .state = ClipState::ready, .unit_id = unit});
        });
    });
    worker.join();
    ASSERT_TRUE(test::wait_until([&] { return window->recording_list->topLevelItemCount() == 1; }));
    EXPECT_FALSE(window->progress_states.find("stale"));
    EXPECT_EQ(window->recording_names[unit], "rec-1");
    EXPECT_EQ(window->selected_recording()->path, path);
}

TEST_F(WindowTest, TextsFromOutsideAreShownAsPlainText) {
    sign_in();
    add_problem("20240515_093000", ClipState::manual_review, "<a href='https://example.invalid'>開く</a>");
    window->refresh_recordings(false);
    EXPECT_EQ(window->review_guide->text(), "<a href='https://example.invalid'>開く</a>");
    for (QLabel* label : {window->review_guide, window->review_title, window->recording_title, window->count_label,
                          static_cast<QLabel*>(window->status_label), window->connection_label,
                          window->upload_status_label, window->preview->empty, window->preview->message})
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    EXPECT_TRUE(plain_tool_tip("<b>x</b> & y").contains("&lt;b&gt;x&lt;/b&gt; &amp; y"));
    // Widget tool tips are shown escaped, whatever their text holds.
    window->completion_error = "<b>Drive</b>";
    window->_update_controls();
    QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), window->upload_button->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(window->upload_button, &help);
    EXPECT_EQ(QToolTip::text(), plain_tool_tip("<b>Drive</b>"));
    QToolTip::hideText();
    EXPECT_EQ(mnemonic_safe("A&B 事業所"), "A&&B 事業所");
}

TEST_F(WindowTest, AnUnexpectedFailureShowsTheFixedSentenceOnly) {
    QTimer::singleShot(0, window.get(), [] { throw std::runtime_error("internal detail"); });
    ASSERT_TRUE(test::wait_until([&] { return status() == MSG_UNEXPECTED; }));
    EXPECT_FALSE(window->status_label->text().contains("internal"));
}

TEST_F(WindowTest, RendezvousAnswersAndGivesUp) {
    // A sign-in page on another host is never opened; the worker gets false.
    std::atomic<bool> opened{true};  // atomic: Qt's own synchronisation is invisible to ThreadSanitizer
    QThread* asking = window->_start_thread("kestrova-login", [&, w = window.get()] {
        opened = w->_open_browser("https://elsewhere.invalid/login");
    });
    ASSERT_TRUE(test::wait_until([&] { return asking->isFinished(); }));
    EXPECT_FALSE(opened);
    EXPECT_EQ(asking->objectName(), "kestrova-login");

    // A question nobody answers: closing the window releases the waiting worker.
    auto rendezvous = std::make_shared<Rendezvous>();
    std::atomic<bool> answered{true};
    auto hub = window->worker_hub();
    std::thread waiting([&, hub] { answered = await_answer(*hub, *rendezvous, "approved"); });
    std::this_thread::sleep_for(150ms);
    window->close();
    waiting.join();
    EXPECT_FALSE(answered);
    // A late answer still finds its shared object.
    rendezvous->answer("approved", true);
    EXPECT_EQ(rendezvous->result("approved"), true);
}

TEST_F(WindowTest, ApprovalConfirmationAnswersThroughTheRendezvous) {
    sign_in();
    const ApprovalDetails details{.statement = "<a href='x'>同意書</a>に基づき提供します。",
                                  .fileNames = {"rgb.mp4", "imu.jsonl"},
                                  .siteAgreementCount = 1,
                                  .staffConsentCount = 3};
    for (const char* button : {"承認してアップロード", "戻る"}) {
        auto rendezvous = std::make_shared<Rendezvous>();
        QString text, informative;
        Qt::TextFormat format = Qt::AutoText;
        QTimer::singleShot(50, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_TRUE(box);
            text = box->text();
            informative = box->informativeText();
            format = box->textFormat();
            for (QAbstractButton* candidate : box->buttons())
                if (candidate->text() == button) candidate->click();
        });
        window->_show_approval_confirmation(details, rendezvous);
        EXPECT_TRUE(rendezvous->completed().is_set());
        EXPECT_EQ(rendezvous->result("approved"), QString(button) == "承認してアップロード");
        EXPECT_EQ(text, "<a href='x'>同意書</a>に基づき提供します。");
        EXPECT_EQ(format, Qt::PlainText);
        EXPECT_EQ(informative, "保存先：東京\n対象：この録画の 2 ファイル\n確認済みの同意：現場 1 件、撮影参加者 3 件\n\n"
                               "映像と音声を確認し、提供してよければ承認してください。");
    }
    // A cancelled upload is answered at once, without a dialog.
    window->upload_cancel_event->set();
    auto rendezvous = std::make_shared<Rendezvous>();
    window->_show_approval_confirmation(details, rendezvous);
    EXPECT_EQ(rendezvous->result("approved"), false);
}

// What the status line says when an import ends, from the importer's outcome.
TEST(ImportOutcome, TheStatusLineSumsUpTheImport) {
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
        {"a failure", [](const SyncOptions&) -> SyncSummary { throw ImportFailure("USBで接続された端末が見つかりません。"); },
         "録画を取り込めませんでした。\nUSBで接続された端末が見つかりません。", true, false},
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
        ImportWindow window(ImportWindowOptions{.profile_path = dir / "settings" / "site.json",
                                                .data_root = dir / "data",
                                                .importer = [&](const SyncOptions& o) {
                                                    ++calls;
                                                    return c.run(o);
                                                }});
        window.show();
        window.set_profile(PROFILE);
        window.connect_button->click();
        EXPECT_EQ(window._screen_state().phase, Phase::CONNECTING);
        EXPECT_EQ(window.status_label->text(), "USB接続を確認しています…");
        window.connect_button->click();  // a second press finds the import running
        ASSERT_TRUE(test::wait_until([&] { return !window.busy; }));
        EXPECT_EQ(window.status_label->text(), c.text);
        EXPECT_EQ(window.status_label->isHidden(), !c.shown);
        EXPECT_EQ(window.drive_synced, c.drive_ready);
        EXPECT_EQ(calls, 1);
        // A failed Drive check keeps approval closed and says why on the button.
        EXPECT_EQ(window.upload_button->toolTip().toStdString(),
                  std::string(c.name).find("Drive") != std::string::npos ? drive_error : "");
    }
}

TEST(WindowShutdown, ClosingDuringWorkWaitsForItsEndAndReleasesTheWorkspace) {
    test::TempDir dir;
    test::ScopedEnv tmp("TMPDIR", dir.path().string());
    auto window = std::make_unique<ImportWindow>(ImportWindowOptions{.profile_path = dir / "settings" / "site.json"});
    ASSERT_TRUE(window->workspace);
    const fs::path root = window->workspace->root();
    const fs::path run = *window->data_root;
    EXPECT_TRUE(window->auto_detect_e2);
    EXPECT_EQ(test::failure_of([&] { WorkWorkspace second; }),
              "このPCでは、別のウィンドウで取り込みかアップロードを実行しています。終了してから、もう一度お試しください。");
    window->profile = PROFILE;
    window->show();

    window->_begin_foreground_job("import");
    const int attempt = ++window->_import_attempt;
    auto cancel = window->cancel_event;
    window->worker = window->_start_thread("kestrova-usb-import", [hub = window->worker_hub(), cancel, attempt] {
        cancel->wait_for(60s);
        hub->report([&](ImportSignals& s) { Q_EMIT s.done(attempt, std::nullopt, "", true); });
    });
    window->close();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->closing());
    EXPECT_TRUE(window->cancel_event->is_set());
    EXPECT_TRUE(window->upload_cancel_event->is_set());
    EXPECT_EQ(window->status_label->text(), MSG_CLOSING);
    EXPECT_EQ(window->_screen_state().phase, Phase::CLOSING);
    EXPECT_FALSE(window->connect_button->isEnabled());
    EXPECT_FALSE(window->site_label->isEnabled());

    ASSERT_TRUE(test::wait_until([&] { return !window->isVisible(); }));
    EXPECT_FALSE(window->busy);
    EXPECT_TRUE(window->workspace->closed());
    EXPECT_FALSE(fs::exists(run));
    WorkWorkspace next;  // the lock is free again
    EXPECT_EQ(next.root(), root);
    // Slots after the close change nothing.
    window->refresh_recordings(true);
    window->_show_log("late");
    EXPECT_EQ(window->status_label->text(), MSG_CLOSING);
}

TEST(WindowShutdown, NoLateReportReachesADestroyedWindow) {
    test::TempDir dir;
    auto window = std::make_unique<ImportWindow>(ImportWindowOptions{
        .profile_path = dir / "site.json", .data_root = dir.path(), .importer = [](const SyncOptions&) {
            return SyncSummary{};
        }});
    std::atomic<bool> reported{false};
    auto hub = window->worker_hub();
    // A probe that outlives the window: it waits for the shutdown flag, then tries to report.
    window->_start_thread("kestrova-usb-check", [hub, &reported] {
        hub->shutdown.wait_for(60s);
        hub->report([&](ImportSignals& s) {
            reported = true;
            Q_EMIT s.connection_checked(DeviceTransport{}, false);
        });
    });
    const auto start = std::chrono::steady_clock::now();
    window.reset();  // sets the flags, detaches the hub, joins the probe
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(reported);
    EXPECT_TRUE(hub->shutdown.is_set());
    EXPECT_TRUE(hub->closing);
    QCoreApplication::processEvents();
}

TEST(Screenshots, TheRealWindowUnderXvfb) {
    const fs::path out = SCREENSHOT_DIR;
    std::vector<std::string> command{"xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "/usr/bin/env", "QT_QPA_PLATFORM=xcb"};
#ifdef XVFB_PRELOAD
    command.push_back("LD_PRELOAD=" XVFB_PRELOAD);
#endif
    command.insert(command.end(), {DESKTOP_SCREENSHOTS, out.string()});
    const auto run = test::run_process(command);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    for (const char* name : {"desktop-signed-out.png", "desktop-recordings.png"}) {
        const QImage image(QString::fromStdString((out / name).string()));
        ASSERT_FALSE(image.isNull()) << name;
        EXPECT_GE(image.width(), 1180) << name;
        EXPECT_GE(image.height(), 680) << name;
    }
    // The preview shows the test pattern's saturated colours only when video reached the screen.
    const QImage playing(QString::fromStdString((out / "desktop-recordings.png").string()));
    int saturated = 0;
    for (int y = 150; y < 500; y += 4)
        for (int x = 320; x < 1150; x += 4) saturated += QColor(playing.pixel(x, y)).hsvSaturation() > 200;
    EXPECT_GT(saturated, 500);
}
