// What only the window does on the road: the PC's browser for the sign-in, the confirmation
// and discard questions, the site menu, the Drive page, the controls while closing and what
// the list and the header show, against the device simulator and the stand-in service. The
// flows themselves are the session's (tests/session).

#include <memory>
#include <set>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

#include "child_process.h"
#include "desktop/recording_list.h"
#include "desktop_support.h"
#include "road_support.h"
#include "orvane/cleanup.h"
#include "service/approval.h"
#include "session/session_texts.h"

using namespace kestrova;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Road;

namespace {

class WindowRoad : public ::testing::Test {
protected:
    void SetUp() override {
        window = test::make_window(road);
        window->show();
        ASSERT_TRUE(test::sign_in_through_browser(*window))
            << ui().status_label->text().toStdString() << " opened " << browser.opened.size();
    }
    void TearDown() override {
        gate.open();
        window.reset();
    }

    const ImportWindow::Widgets& ui() const { return window->ui(); }
    std::vector<QString> chips() const {
        std::vector<QString> out;
        for (int row = 0; row < ui().recording_list->topLevelItemCount(); ++row)
            out.push_back(ui().recording_list->topLevelItem(row)->data(CHIP_ROLE).toString());
        return out;
    }
    int entries() const { return ui().recording_list->topLevelItemCount(); }
    QString status() const { return ui().status_label->isHidden() ? QString() : ui().status_label->text(); }
    // Selects the entry of this device recording once it is listed, as a person clicks it.
    void select(int minute) {
        const auto row = test::entry_of(window->session(), Road::recording_name(minute));
        ASSERT_TRUE(row) << "no entry for minute " << minute;
        ui().recording_list->setCurrentRow(static_cast<int>(*row));
    }
    bool on_device(int minute) const { return fs::exists(road.device_recordings / Road::recording_name(minute)); }

    Road road;
    test::BrowserStandIn browser{road.service, test::ROAD_PHONE};
    test::Gate gate;
    std::unique_ptr<ImportWindow> window;
};

}  // namespace

TEST_F(WindowRoad, OneRecordingThroughTheWindow) {
    EXPECT_EQ(ui().site_label->text(), test::ROAD_SITE_NAME);
    EXPECT_EQ(window->session().screen_state().phase, Phase::DISCONNECTED);
    road.device_recording(1);
    road.device_recording(2);

    ASSERT_TRUE(test::import_from_device(*window));
    EXPECT_EQ(chips(), (std::vector<QString>{"承認待ち", "承認待ち"}));
    EXPECT_EQ(ui().count_label->text(), "撮影データ 2 件");
    EXPECT_EQ(ui().connection->text_label()->text(), "接続済み");
    EXPECT_EQ(ui().status_label->text(), "新しく取り込んだ録画 2 件");
    EXPECT_TRUE(ui().connect_button->isEnabled());

    // Turning the confirmation down keeps everything where it was.
    select(1);
    ASSERT_TRUE(test::approve_current(*window, "戻る"));
    EXPECT_EQ(status(), QString::fromStdString(sentence(ApprovalFailure::not_approved)));
    EXPECT_EQ(entries(), 2);

    select(1);
    test::MessageBoxAnswer answer("承認してアップロード");
    ui().upload_button->click();
    EXPECT_FALSE(ui().upload_button->isEnabled());
    EXPECT_FALSE(ui().cancel_upload_button->isHidden());
    ASSERT_TRUE(test::wait_until([&] { return !window->session().upload_running(); }, 60000));
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.text, "この録画をKestrovaへ提供することを承認しますか？");
    EXPECT_EQ(answer.informative,
              "保存先：現場A\n対象：この録画の 4 ファイル\n確認済みの同意：現場 1 件、撮影参加者 1 件\n\n"
              "映像と音声を確認し、提供してよければ承認してください。");
    EXPECT_EQ(answer.buttons, (std::vector<QString>{"承認してアップロード", "戻る"}));
    for (Qt::TextFormat format : answer.label_formats) EXPECT_EQ(format, Qt::PlainText);
    EXPECT_FALSE(on_device(1));
    EXPECT_EQ(entries(), 1);
    // A clean success leaves no message.
    EXPECT_TRUE(ui().status_label->isHidden());
    EXPECT_TRUE(ui().upload_status_label->isHidden());
    EXPECT_TRUE(ui().upload_progress_bar->isHidden());
    EXPECT_TRUE(ui().cancel_upload_button->isHidden());
}

TEST_F(WindowRoad, TheDiscardQuestionComesBeforeTheDiscard) {
    road.device_recording(1);
    road.device_recording(2);
    ASSERT_TRUE(test::import_from_device(*window));
    select(1);
    ASSERT_TRUE(ui().discard_button->isEnabled());
    // Turned down, nothing happens.
    {
        test::MessageBoxAnswer answer("キャンセル");
        ui().discard_button->click();
        ASSERT_TRUE(answer.answered);
    }
    EXPECT_TRUE(on_device(1));
    EXPECT_FALSE(window->session().busy());
    test::MessageBoxAnswer answer("はい");
    ui().discard_button->click();
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.text, "この録画を端末とPCから削除しますか？\n削除した録画は元に戻せません。");
    EXPECT_EQ(answer.buttons, (std::vector<QString>{"キャンセル", "はい"}));
    for (Qt::TextFormat format : answer.label_formats) EXPECT_EQ(format, Qt::PlainText);
    // The discard, then a new import.
    ASSERT_TRUE(test::wait_until([&] { return !on_device(1) && test::idle(*window); }, 60000));
    EXPECT_TRUE(on_device(2));
    EXPECT_EQ(entries(), 1);
}

// After a restart the window shows what the next start finishes: the recording whose upload
// resumes stays current with the hint in its tip, and the status line gives the sentence of
// the retirement the next connection finished. Both moments are photographed into the build
// tree (screenshots/restart/).
TEST_F(WindowRoad, AfterARestartTheWindowShowsWhatTheNextStartFinishes) {
    const fs::path shots = fs::path(SCREENSHOT_DIR) / "restart";
    fs::create_directories(shots);
    auto photograph = [&](const char* name) {
        test::wait_until([] { return false; }, 300);  // let the list and the status line paint
        EXPECT_TRUE(window->grab().save(QString::fromStdString((shots / name).string()), "PNG")) << name;
    };
    auto current_tip = [&] {
        const auto* item = static_cast<const RecordingListItem*>(ui().recording_list->currentItem());
        return item ? item->toolTip() : QString();
    };
    road.device_recording(1);
    road.device_recording(2);
    ASSERT_TRUE(test::import_from_device(*window));
    const std::string resumed = test::Road::recording_name(2);
    // The second recording's upload is cancelled halfway; the first one's retirement is cut
    // short by the cable once its original has become a marker.
    road.service.inject(test::Endpoint::drive_chunk, std::vector<test::Fault>(3, test::Fault::wait(400ms)));
    select(2);
    {
        test::MessageBoxAnswer answer("承認してアップロード");
        ui().upload_button->click();
        ASSERT_TRUE(test::wait_until([&] { return !road.service.requests(test::Endpoint::drive_chunk).empty(); }, 30000));
    }
    ui().cancel_upload_button->click();
    ASSERT_TRUE(test::wait_until([&] { return !window->session().upload_running(); }, 30000));
    road.phone->add_fault({.kind = sim::CommandKind::shell, .pattern = "rm -- .*\\.kestrova-cleanup-", .detach = true});
    select(1);
    ASSERT_TRUE(test::approve_current(*window, "承認してアップロード"));
    const auto left = test::names_in(road.device_recordings);
    ASSERT_TRUE(std::any_of(left.begin(), left.end(), [](const std::string& name) {
        return name.starts_with(".kestrova-cleanup-");
    })) << "the cut left no marker";

    // The next start, on the same folders, with the device plugged in again.
    window.reset();
    window = test::make_window(road);
    window->show();
    ASSERT_TRUE(test::sign_in_through_browser(*window));
    ASSERT_TRUE(test::wait_until([&] { return window->session().drive_synced(); }));
    EXPECT_EQ(status(), session_text::MSG_RESUMABLE_UPLOADS);
    EXPECT_TRUE(current_tip().contains(session_text::RESUMABLE_UPLOAD)) << current_tip().toStdString();
    photograph("after-restart-unfinished-upload.png");

    road.phone->attach();
    ASSERT_TRUE(test::import_from_device(*window));
    for (const auto& name : test::names_in(road.device_recordings)) EXPECT_FALSE(name.starts_with(".kestrova-")) << name;
    EXPECT_FALSE(on_device(1));
    ASSERT_EQ(entries(), 1);
    EXPECT_EQ(ui().recording_list->currentRow(), 0);
    EXPECT_TRUE(current_tip().contains(session_text::RESUMABLE_UPLOAD)) << current_tip().toStdString();
    EXPECT_TRUE(status().contains(orvane::MSG_CLEANED)) << status().toStdString();
    EXPECT_TRUE(status().contains(session_text::MSG_RESUMABLE_UPLOADS)) << status().toStdString();
    photograph("after-restart-retirement-finished.png");
    EXPECT_EQ(window->session().recording_name(*window->session().selected_recording()), resumed);
}

TEST_F(WindowRoad, TheSiteMenuListsTheAccountAndSwitchesSites) {
    {
        test::MenuChoice choice(test::ROAD_OTHER_SITE_NAME);
        ui().site_label->click();
        ASSERT_TRUE(choice.chosen);
        EXPECT_EQ(choice.entries, (std::vector<QString>{"SMSアカウント · 末尾5678", test::ROAD_SITE_NAME,
                                                        test::ROAD_OTHER_SITE_NAME, "ログアウト",
                                                        "録画フォルダを表示", "Driveを開く"}));
    }
    ASSERT_TRUE(test::wait_until([&] { return window->session().profile()->site_id == test::ROAD_OTHER_SITE; }));
    EXPECT_EQ(ui().site_label->text(), test::ROAD_OTHER_SITE_NAME);
    EXPECT_FALSE(ui().site_label->icon().isNull());

    // Signing out from the menu gives the sign-in button back.
    {
        test::MenuChoice choice("ログアウト");
        ui().site_label->click();
        ASSERT_TRUE(choice.chosen);
    }
    EXPECT_EQ(ui().site_label->text(), "SMSでログイン");
    EXPECT_TRUE(ui().site_label->icon().isNull());
    EXPECT_EQ(status(), "ログアウトしました。画面上部の「SMSでログイン」から再ログインしてください。");
}

TEST_F(WindowRoad, TheDriveActionOpensTheSitesApprovedData) {
    browser.opened.clear();
    ui().drive_button->trigger();
    ASSERT_EQ(browser.opened.size(), 1u);
    EXPECT_EQ(browser.opened[0].toStdString(),
              road.service.origin() + "/evidence/sites/" + test::ROAD_SITE + "/approved-data");
}

TEST_F(WindowRoad, ClosingDuringAnImportWaitsForItsEnd) {
    road.device_recording(1);
    gate.install(*road.phone, Road::recording_name(1) + "/rgb.mp4");
    ui().connect_button->click();
    ASSERT_TRUE(test::wait_until([&] { return gate.reached(); }));
    window->close();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->session().screen_state().phase, Phase::CLOSING);
    EXPECT_EQ(ui().status_label->text(), "現在の作業を中止して閉じています…");
    EXPECT_FALSE(ui().connect_button->isEnabled());
    EXPECT_FALSE(ui().site_label->isEnabled());
    ASSERT_TRUE(test::wait_until([&] { return !window->isVisible(); }, 30000));
    EXPECT_FALSE(window->session().busy());
}

// On an E2 only rejected entries can be deleted, on a recording-app device every settled
// problem: the delete button and its tool tip say so. The device is a simulated E2 whose
// connection the window keeps probing.
TEST(WindowDevice, DeletionFollowsTheDeviceKind) {
    Road road;
    road.use_e2();
    auto root = std::make_shared<std::string>("/customer/sd");
    SessionOptions options = road.options();
    options.importer = test::reporting_import(
        road.plug_in_e2(), root,
        {ClipProgress{.name = "20240515_093000", .state = ClipState::error, .error = "読めません。"},
         ClipProgress{.name = "20240516_093000", .state = ClipState::rejected, .error = "回収しました。"}});
    test::BrowserStandIn browser(road.service, test::ROAD_PHONE);
    ImportWindow window(options);
    window.show();
    ASSERT_TRUE(test::sign_in_through_browser(window));
    ASSERT_TRUE(test::import_from_device(window));
    EXPECT_EQ(window.session().screen_state().phase, Phase::READY);
    RecordingList* list = window.ui().recording_list;
    list->setCurrentRow(0);
    EXPECT_FALSE(window.ui().discard_button->isEnabled());
    EXPECT_EQ(window.ui().discard_button->toolTip(), "端末を再確認すると削除できます");
    list->setCurrentRow(1);
    EXPECT_TRUE(window.ui().discard_button->isEnabled());
    EXPECT_EQ(window.ui().discard_button->toolTip(), "この録画を削除");

    // The same entries from a recording-app device: the error can be deleted too.
    *root = "/sdcard/Android/data/io.kestrova.orvane/files/recordings";
    ASSERT_TRUE(test::import_from_device(window));
    list->setCurrentRow(0);
    EXPECT_TRUE(window.ui().discard_button->isEnabled());
}

// A damaged E2 take is listed as 回収済み; deleting it asks the E2's own question.
TEST(WindowDevice, ARejectedE2TakeAsksTheE2sQuestion) {
    test::TempDir state;
    test::ScopedEnv state_home("XDG_STATE_HOME", state.path().string());
    Road road;
    const fs::path card = road.use_e2();
    sim::write_e2_recording(card, {.name = "20260910_181132", .missing = {"Camera1/video.mp4"}});
    test::BrowserStandIn browser(road.service, test::ROAD_PHONE);
    auto window = test::make_window(road);
    window->show();
    ASSERT_TRUE(test::sign_in_through_browser(*window));
    road.plug_in_e2();
    ASSERT_TRUE(test::wait_until([&] { return window->session().job() == JobKind::import; }, 15000));
    ASSERT_TRUE(test::wait_until([&] { return test::idle(*window); }, 60000));
    RecordingList* list = window->ui().recording_list;
    ASSERT_EQ(list->topLevelItemCount(), 1);
    EXPECT_EQ(list->topLevelItem(0)->data(CHIP_ROLE).toString(), "回収済み");
    list->setCurrentRow(0);
    ASSERT_TRUE(window->ui().discard_button->isEnabled());

    test::MessageBoxAnswer answer("はい");
    window->ui().discard_button->click();
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.text, "PCへ回収した残存データと診断記録を残し、E2上の録画を削除しますか？\n"
                           "E2上から削除したデータは元に戻せません。");
    ASSERT_TRUE(test::wait_until([&] { return !fs::exists(card / "20260910_181132") && test::idle(*window); }, 60000));
    EXPECT_EQ(list->topLevelItemCount(), 0);
}

// The sign-in button stays pressable while a sign-in waits in the browser, and a second press
// gives it up; a site the window cannot use leaves it with the sign-in button.
TEST(WindowSignIn, TheButtonGivesUpASignInAndStaysForASiteThatCannotBeUsed) {
    {
        Road road;
        // Without a phone number the stand-in browser only loads the page, as a person who walked away.
        test::BrowserStandIn idle_browser(road.service, "");
        auto window = test::make_window(road);
        window->show();
        window->ui().site_label->click();
        EXPECT_EQ(window->session().screen_state().phase, Phase::AUTHENTICATING);
        ASSERT_TRUE(test::wait_until([&] { return !idle_browser.opened.empty(); }));
        test::wait_until([] { return false; }, 300);
        EXPECT_TRUE(window->session().busy());
        EXPECT_TRUE(window->ui().site_label->isEnabled());
        window->ui().site_label->click();
        ASSERT_TRUE(test::wait_until([&] { return !window->session().busy(); }, 5000));
        EXPECT_FALSE(window->session().profile());
        EXPECT_EQ(window->session().screen_state().phase, Phase::SIGNED_OUT);
    }
    Road road(std::vector<std::pair<std::string, std::string>>{{"site_x", "短い番号の現場"}});
    test::BrowserStandIn browser(road.service, test::ROAD_PHONE);
    auto window = test::make_window(road);
    window->show();
    window->ui().site_label->click();
    ASSERT_TRUE(test::wait_until([&] { return !window->session().busy() && !browser.opened.empty(); }, 30000));
    EXPECT_FALSE(window->session().profile());
    EXPECT_EQ(window->ui().site_label->text(), "SMSでログイン");
    EXPECT_FALSE(window->ui().status_label->text().isEmpty());
    EXPECT_NE(window->ui().status_label->text(), "Kestrovaへのログイン画面を開いています…");
    EXPECT_TRUE(window->ui().site_label->isEnabled());
}

// The demo's road under Xvfb: every step photographed into the build tree, and at the end
// every simulated original retired and Drive holding each recording byte for byte.
TEST(DesktopRoad, TheWholeRoadUnderXvfb) {
    const fs::path out = fs::path(SCREENSHOT_DIR) / "road";
    fs::remove_all(out);
    std::vector<std::string> command{"xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "/usr/bin/env"};
#ifdef XVFB_PRELOAD
    command.push_back("LD_PRELOAD=" XVFB_PRELOAD);
#endif
    command.insert(command.end(), {"QT_QPA_PLATFORM=xcb", DESKTOP_ROAD, "--auto", out.string()});
    const auto run = test::run_process(command, {}, std::chrono::seconds(240));
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("Device originals retired: 5 of 5"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Recordings on Drive byte for byte as verified on the PC: 5 of 5"), std::string::npos);
    EXPECT_NE(run.output.find("is told GOOGLE_DRIVE_UPLOAD_VERIFIED"), std::string::npos);
    for (const char* name : {"02-signed-in.png", "03-recordings.png", "04-approval.png", "05-uploading.png",
                             "06-retired.png", "08-wifi.png", "09-e2.png", "10-e2-retired.png"}) {
        const QImage image(QString::fromStdString((out / name).string()));
        ASSERT_FALSE(image.isNull()) << name;
        EXPECT_GE(image.width(), 1180) << name;
    }
}
