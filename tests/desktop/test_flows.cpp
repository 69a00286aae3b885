// The desktop's flows end to end: the real window, built with its defaults, signs in through
// the stand-in's browser page, imports from a simulated device over the real adb client,
// approves and uploads over the network to the stand-in's Drive and retires the original.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include "child_process.h"
#include "desktop/recording_list.h"
#include "desktop/window_texts.h"
#include "desktop_support.h"
#include "e2/wifi/server.h"
#include "e2_wifi_client.h"
#include "platform/network.h"
#include "recording/import_lock.h"
#include "road_support.h"
#include "service/approval.h"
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
const char* MSG_CLEANUP_RETRY = "アップロードは完了しました。端末からの削除は、次の接続で再試行します。";

// Holds every copy from the device whose path holds the text, until released, as a slow or
// stuck transfer would. The hook shares the gate's state, so a copy of it still running on the
// simulator's thread never outlives that state; the gate takes its hook away when it goes.
class Gate {
public:
    void install(sim::Device& device, std::string containing) {
        device_ = &device;
        device.set_before_command([state = state_, containing](const sim::DeviceCommand& command) {
            if (command.kind != sim::CommandKind::pull || command.text.find(containing) == std::string::npos) return;
            std::unique_lock lock(state->mutex);
            state->reached = true;
            state->changed.notify_all();
            state->changed.wait(lock, [&state] { return state->open; });
        });
    }
    bool reached() {
        std::lock_guard lock(state_->mutex);
        return state_->reached;
    }
    void open() {
        std::lock_guard lock(state_->mutex);
        state_->open = true;
        state_->changed.notify_all();
    }
    ~Gate() {
        open();
        if (device_) device_->set_before_command({});
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool reached = false;
        bool open = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    sim::Device* device_ = nullptr;
};

class FlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        window = road.make_window();
        window->show();
        ASSERT_TRUE(test::sign_in_through_browser(*window))
            << window->status_label->text().toStdString() << " opened " << browser.opened.size();
    }
    void TearDown() override {
        gate.open();
        window.reset();
    }

    std::vector<QString> chips() const {
        std::vector<QString> out;
        for (int row = 0; row < window->recording_list->topLevelItemCount(); ++row)
            out.push_back(window->recording_list->topLevelItem(row)->data(CHIP_ROLE).toString());
        return out;
    }
    int entries() const { return window->recording_list->topLevelItemCount(); }
    QString status() const { return window->status_label->isHidden() ? QString() : window->status_label->text(); }
    // Selects the entry of this device recording once it is listed (an import lists it
    // through its coalesced refresh).
    void select(int minute) {
        const bool found = test::wait_until([&] {
            for (int row = 0; row < entries(); ++row) {
                const QString path = window->recording_list->topLevelItem(row)->data(PATH_ROLE).toString();
                if (path.isEmpty()) continue;
                const Recording record = read_recording(path.toStdString());
                if (window->_recording_name(record) == Road::recording_name(minute)) {
                    window->recording_list->setCurrentRow(row);
                    return true;
                }
            }
            return false;
        });
        ASSERT_TRUE(found) << "no entry for minute " << minute;
    }
    // Approves the upload of one recording whose first Drive chunks each wait `each`, and
    // returns once the first of them has reached the service.
    bool start_slowed_upload(int minute, std::chrono::milliseconds each, std::size_t slowed_chunks) {
        road.service.inject(Endpoint::drive_chunk, std::vector<Fault>(slowed_chunks, Fault::wait(each)));
        select(minute);
        test::MessageBoxAnswer answer("承認してアップロード");
        window->upload_button->click();
        return test::wait_until([&] { return !road.service.requests(Endpoint::drive_chunk).empty(); }, 30000);
    }
    std::string unit_of(int minute) const {
        for (const auto& [unit, name] : window->recording_names)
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

    Road road;
    test::BrowserStandIn browser{road.service, test::ROAD_PHONE};
    Gate gate;
    std::unique_ptr<ImportWindow> window;
};

}  // namespace

TEST_F(FlowTest, OneRecordingFromTheDeviceThroughApprovalToDriveAndRetirement) {
    EXPECT_EQ(window->site_label->text(), test::ROAD_SITE_NAME);
    EXPECT_EQ(window->account_last4, "5678");
    EXPECT_EQ(window->_screen_state().phase, Phase::DISCONNECTED);
    const fs::path first = road.device_recording(1);
    road.device_recording(2);

    std::vector<ClipState> states;
    QObject::connect(window->signals, &ImportSignals::clip, window.get(),
                     [&](int, const ClipProgress& progress) { states.push_back(progress.state); });
    ASSERT_TRUE(test::import_from_device(*window));
    for (ClipState state : {ClipState::discovering, ClipState::importing, ClipState::verifying, ClipState::ready})
        EXPECT_NE(std::find(states.begin(), states.end(), state), states.end()) << to_string(state);
    EXPECT_EQ(chips(), (std::vector<QString>{"承認待ち", "承認待ち"}));
    EXPECT_EQ(window->count_label->text(), "撮影データ 2 件");
    EXPECT_EQ(window->connection_label->text(), "接続済み");
    EXPECT_EQ(window->status_label->text(), "新しく取り込んだ録画 2 件");
    EXPECT_EQ(window->_screen_state().phase, Phase::READY);
    const std::string unit = unit_of(1);
    ASSERT_FALSE(unit.empty());
    // The device's metadata now carries the unit id: this is what Drive must hold.
    const auto original = Road::contents(first);

    // Turning the confirmation down keeps everything where it was.
    select(1);
    ASSERT_TRUE(test::approve_current(*window, "戻る"));
    EXPECT_EQ(status(), MSG_NOT_APPROVED);
    EXPECT_EQ(window->upload_states[unit], "再度アップロードできます");
    EXPECT_TRUE(on_device(1));
    EXPECT_EQ(entries(), 2);

    std::vector<std::string> labels;
    QObject::connect(window->signals, &ImportSignals::upload_progress, window.get(), [&](const UploadProgress&) {
        if (window->upload_record) labels.push_back(window->upload_states[window->upload_record->unit_id]);
    });
    select(1);
    test::MessageBoxAnswer answer("承認してアップロード");
    window->upload_button->click();
    EXPECT_EQ(window->_screen_state().phase, Phase::APPROVING);
    ASSERT_TRUE(test::wait_until([&] { return !window->upload_running; }, 60000));
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.text, "この録画をKestrovaへ提供することを承認しますか？");
    EXPECT_EQ(answer.informative,
              "保存先：現場A\n対象：この録画の 4 ファイル\n確認済みの同意：現場 1 件、撮影参加者 1 件\n\n"
              "映像と音声を確認し、提供してよければ承認してください。");
    EXPECT_EQ(answer.buttons, (std::vector<QString>{"承認してアップロード", "戻る"}));
    // Uploading with progress, checking the result, then the device clean-up.
    ASSERT_FALSE(labels.empty());
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](const std::string& l) { return l.starts_with("アップロード中 "); }));
    EXPECT_EQ(labels.back(), "端末から削除中");

    EXPECT_TRUE(on_drive(unit) == original);
    EXPECT_FALSE(on_device(1));
    EXPECT_TRUE(on_device(2));
    EXPECT_FALSE(fs::exists(*window->recordings_root / unit));
    EXPECT_EQ(entries(), 1);
    EXPECT_EQ(window->progress_states.find(Road::recording_name(1))->state, ClipState::drive_saved);
    EXPECT_FALSE(window->upload_states.contains(unit));
    // A clean success leaves no message.
    EXPECT_TRUE(window->status_label->isHidden());
    EXPECT_TRUE(window->upload_status_label->isHidden());
    EXPECT_EQ(window->_screen_state().phase, Phase::READY);
}

TEST_F(FlowTest, UploadBesideAnImportWaitsForTheDeviceAndACancelThereLeavesTheOriginal) {
    road.device_recording(1);
    ASSERT_TRUE(test::import_from_device(*window));
    const std::string first = unit_of(1);
    struct Case {
        const char* name;
        int uploaded, held;
        bool cancel;
    };
    for (const Case c : {Case{"cancelled clean-up", 1, 2, true}, Case{"clean-up after the import", 2, 3, false}}) {
        SCOPED_TRACE(c.name);
        // A new recording whose copy is held: the import keeps the device busy meanwhile.
        Gate held;
        road.device_recording(c.held);
        held.install(*road.phone, Road::recording_name(c.held) + "/rgb.mp4");
        window->connect_button->click();
        ASSERT_TRUE(test::wait_until([&] { return held.reached() && window->drive_synced; }));
        select(c.uploaded);
        const std::string unit = unit_of(c.uploaded);
        ASSERT_EQ(window->_screen_state().phase, Phase::COPYING);
        test::MessageBoxAnswer answer("承認してアップロード");
        window->upload_button->click();
        EXPECT_EQ(window->_screen_state().phase, Phase::COPYING_AND_APPROVING);
        // Uploaded and verified; the clean-up waits behind the import for the device.
        ASSERT_TRUE(test::wait_until([&] { return window->upload_saved; }, 60000));
        EXPECT_FALSE(on_drive(unit).empty());
        test::wait_until([] { return false; }, 300);
        EXPECT_TRUE(window->upload_running);
        EXPECT_TRUE(on_device(c.uploaded));
        if (c.cancel) {
            window->cancel_upload_button->click();
            EXPECT_EQ(window->upload_status_label->text(), "端末からの削除を中止しています…");
            ASSERT_TRUE(test::wait_until([&] { return !window->upload_running; }, 10000));
            EXPECT_EQ(window->job_kind, "import");  // the import goes on
            EXPECT_TRUE(window->busy);
            EXPECT_EQ(status(), MSG_CLEANUP_RETRY);
            EXPECT_EQ(window->progress_states.find(Road::recording_name(c.uploaded))->state, ClipState::cleanup_pending);
            EXPECT_TRUE(on_device(c.uploaded));
        }
        held.open();
        ASSERT_TRUE(test::wait_until([&] { return test::idle(*window); }, 60000));
        EXPECT_FALSE(fs::exists(*window->recordings_root / unit));
    }
    // Retired: the second after its upload, the first by the next connection, which found it on Drive.
    EXPECT_FALSE(on_device(1));
    EXPECT_FALSE(on_device(2));
    EXPECT_TRUE(on_device(3));
    EXPECT_FALSE(fs::exists(*window->recordings_root / first));
}

TEST_F(FlowTest, CancelledUploadResumesFromItsJournal) {
    road.device_recording(1);
    ASSERT_TRUE(test::import_from_device(*window));
    const std::string unit = unit_of(1);
    // Each chunk takes a while, so the cancel meets the upload halfway.
    ASSERT_TRUE(start_slowed_upload(1, 400ms, 3));
    window->cancel_upload_button->click();
    EXPECT_EQ(window->upload_status_label->text(), "アップロードを中止しています…");
    EXPECT_FALSE(window->cancel_upload_button->isEnabled());
    ASSERT_TRUE(test::wait_until([&] { return !window->upload_running; }, 30000));
    EXPECT_EQ(status(), "アップロードを中止しました。同じ録画を選んで「提供を承認」を押すと再開できます。");
    EXPECT_EQ(window->upload_states[unit], "中止・再開できます");
    EXPECT_TRUE(on_drive(unit).empty());
    EXPECT_TRUE(on_device(1));
    EXPECT_TRUE(fs::exists(*window->recordings_root / unit));

    const std::size_t sent = road.service.requests(Endpoint::drive_chunk).size();
    select(1);
    // Approved already: the second press goes straight to the upload.
    test::MessageBoxAnswer unused("承認してアップロード");
    window->upload_button->click();
    ASSERT_TRUE(test::wait_until([&] { return !window->upload_running; }, 60000));
    EXPECT_FALSE(unused.answered);
    EXPECT_FALSE(on_drive(unit).empty());
    EXPECT_FALSE(on_device(1));
    // What Drive had committed was not sent again: four files, some of them already done.
    EXPECT_LT(road.service.requests(Endpoint::drive_chunk).size() - sent, 4u);
}

TEST_F(FlowTest, CancelReachesAServiceCallThatIsStillWaiting) {
    road.device_recording(1);
    ASSERT_TRUE(test::import_from_device(*window));
    // The service is slow to answer the approval request: the cancel must not wait for it.
    road.service.inject(Endpoint::approval_create, {Fault::wait(8000ms)});
    select(1);
    window->upload_button->click();
    test::wait_until([] { return false; }, 500);
    window->cancel_upload_button->click();
    ASSERT_TRUE(test::wait_until([&] { return !window->upload_running; }, 20000));
    // Ended before the service had answered (it logs a request once answered).
    EXPECT_TRUE(road.service.requests(Endpoint::approval_create).empty());
    EXPECT_TRUE(road.service.approvals().empty());
    EXPECT_EQ(status(), "アップロードを中止しました。同じ録画を選んで「提供を承認」を押すと再開できます。");
    EXPECT_TRUE(on_device(1));
}

TEST_F(FlowTest, UnplugDuringImportPutsThePreviousListBackAtOnce) {
    road.device_recording(1);
    ASSERT_TRUE(test::import_from_device(*window));
    ASSERT_EQ(entries(), 1);
    road.device_recording(2);
    // The next import waits for a slow Drive answer when the cable is pulled.
    road.service.inject(Endpoint::drive_recordings, {Fault::wait(6000ms)});
    bool asking_drive = false;
    QObject::connect(window->signals, &ImportSignals::import_log, window.get(), [&](int, const QString& text) {
        asking_drive = asking_drive || text == "端末の録画がDriveに保存されているか確認しています…";
    });
    window->connect_button->click();
    ASSERT_TRUE(test::wait_until([&] { return asking_drive; }));
    // What the window shows the moment its probe has found the device gone, while the stuck
    // import is still running.
    struct Seen {
        bool importing = false, given_up = false, verified = false;
        std::vector<QString> chips;
        QString connection, status;
    };
    std::optional<Seen> seen;
    QObject::connect(
        window->signals, &ImportSignals::connection_checked, window.get(),
        [&](const DeviceTransport&, bool connected) {
            if (connected || seen) return;
            seen = Seen{window->job_kind == "import", window->_ignore_import_progress, window->drive_synced, chips(),
                        window->connection_label->text(), status()};
        },
        Qt::QueuedConnection);
    road.phone->detach();
    ASSERT_TRUE(test::wait_until([&] { return seen.has_value(); }, 10000));
    EXPECT_TRUE(seen->importing);
    EXPECT_TRUE(seen->given_up);
    EXPECT_EQ(seen->chips, std::vector<QString>{"承認待ち"});
    EXPECT_TRUE(seen->verified);  // with its Drive verification
    EXPECT_EQ(seen->connection, "未接続");
    EXPECT_EQ(seen->status, window_text::MSG_WAITING_FOR_DEVICE);
    ASSERT_TRUE(test::wait_until([&] { return test::idle(*window); }, 30000));
    // However the given-up import ends, the restored list stays and the device counts as gone.
    EXPECT_EQ(entries(), 1);
    EXPECT_FALSE(window->device_connected);
    EXPECT_EQ(status(), window_text::MSG_WAITING_FOR_DEVICE);
    EXPECT_TRUE(window->e2_usb_timer->isActive());
}

TEST_F(FlowTest, UnplugDuringUploadLetsTheUploadFinishAndTheNextConnectionRetires) {
    road.device_recording(1);
    ASSERT_TRUE(test::import_from_device(*window));
    const std::string unit = unit_of(1);
    ASSERT_TRUE(start_slowed_upload(1, 1500ms, 3));
    road.phone->detach();
    ASSERT_TRUE(test::wait_until([&] { return status() == MSG_LOST_DURING_UPLOAD; }, 10000));
    EXPECT_TRUE(window->upload_running);
    ASSERT_TRUE(test::wait_until([&] { return !window->upload_running; }, 60000));
    EXPECT_FALSE(on_drive(unit).empty());
    EXPECT_TRUE(on_device(1));
    EXPECT_EQ(status(), MSG_CLEANUP_RETRY);
    EXPECT_EQ(chips(), std::vector<QString>{"削除未完了"});
    EXPECT_FALSE(fs::exists(*window->recordings_root / unit));

    road.phone->attach();
    ASSERT_TRUE(test::import_from_device(*window));
    EXPECT_FALSE(on_device(1));
    EXPECT_EQ(entries(), 0);
}

TEST_F(FlowTest, AProbeThatOutlastsItsTimeOutOnceDoesNotDropTheImport) {
    road.device_recording(1);
    ASSERT_TRUE(test::import_from_device(*window));
    road.device_recording(2);
    gate.install(*road.phone, Road::recording_name(2) + "/rgb.mp4");
    window->connect_button->click();
    ASSERT_TRUE(test::wait_until([&] { return gate.reached() && window->device_connected; }));
    // A loaded PC: the window's next question to the device, while the copy runs, is answered
    // only after the probe's time-out.
    auto asked = std::make_shared<std::atomic<int>>(0);
    road.phone->set_before_query([asked](const std::string& query) {
        if (query == "get-serialno" && ++*asked == 1) std::this_thread::sleep_for(PROBE_TRANSPORT_TIMEOUT + 1s);
    });
    ASSERT_TRUE(test::wait_until([&] { return *asked >= 2 || window->_ignore_import_progress; }, 20000));
    test::wait_until([] { return false; }, 500);  // the answer reaches the window
    EXPECT_FALSE(window->_ignore_import_progress);
    EXPECT_EQ(window->job_kind, "import");
    EXPECT_EQ(window->connection_label->text(), "接続済み");
    EXPECT_NE(status(), window_text::MSG_WAITING_FOR_DEVICE);
    gate.open();
    ASSERT_TRUE(test::wait_until([&] { return test::idle(*window); }, 60000));
    road.phone->set_before_query({});
    EXPECT_EQ(window->status_label->text(), "新しく取り込んだ録画 1 件");
    EXPECT_EQ(entries(), 2);
    EXPECT_TRUE(window->device_connected);
}

TEST_F(FlowTest, RefusingAnApprovalAfterTheImportWasGivenUpKeepsEveryPcCopyListed) {
    for (int minute : {1, 2, 3}) road.device_recording(minute);
    ASSERT_TRUE(test::import_from_device(*window));
    ASSERT_EQ(entries(), 3);
    const std::string unit = unit_of(1);
    road.device_recording(4);
    gate.install(*road.phone, Road::recording_name(4) + "/rgb.mp4");
    window->connect_button->click();
    ASSERT_TRUE(test::wait_until(
        [&] { return gate.reached() && window->drive_synced && window->device_sources.contains(unit); }));
    select(1);
    // While the confirmation is up the device stops answering the window's probe in time, twice:
    // the import is given up behind the box and the list from before it comes back. Then the
    // user turns the approval down.
    bool silenced = false;
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        if (!silenced) {
            road.phone->set_before_query([](const std::string& query) {
                if (query == "get-serialno") std::this_thread::sleep_for(PROBE_TRANSPORT_TIMEOUT + 1s);
            });
            silenced = true;
        } else if (!window->device_connected && window->job_kind != "import") {
            road.phone->set_before_query({});
            for (QAbstractButton* button : box->buttons())
                if (button->text() == "戻る") button->click();
        }
    });
    user.start(20);
    window->upload_button->click();
    ASSERT_TRUE(test::wait_until([&] { return test::idle(*window); }, 60000));
    user.stop();
    road.phone->set_before_query({});
    ASSERT_TRUE(silenced);
    EXPECT_EQ(status(), MSG_NOT_APPROVED);
    EXPECT_EQ(window->upload_states[unit], "再度アップロードできます");
    EXPECT_EQ(chips(), (std::vector<QString>{"承認待ち", "承認待ち", "承認待ち"}));
    EXPECT_EQ(window->count_label->text(), "撮影データ 3 件");
    for (int minute : {1, 2, 3}) EXPECT_TRUE(fs::exists(*window->recordings_root / unit_of(minute)));
}

// The site's folders on a volume of the test's own mount namespace.
class FullPcDiskFlowTest : public FlowTest {
protected:
    static void SetUpTestSuite() { sim::enter_private_mounts(); }
};

TEST_F(FullPcDiskFlowTest, AVolumeThatFillsDuringTheCopyIsShownAsThePcsFailure) {
    road.device_recording(1);
    const fs::path site = window->recordings_root->parent_path();
    fs::create_directories(site);
    ASSERT_EQ(::mount("tmpfs", site.c_str(), "tmpfs", 0, "size=300m,nr_inodes=64"), 0);
    // Another program takes every free inode once the copy has begun.
    bool filled = false;
    road.phone->set_before_command([&](const sim::DeviceCommand& command) {
        if (command.kind != sim::CommandKind::pull || filled) return;
        filled = true;
        EXPECT_TRUE(test::fill_volume(site, true));
    });
    ASSERT_TRUE(test::import_from_device(*window));
    road.phone->set_before_command({});
    ASSERT_TRUE(filled);
    const ClipProgress* state = window->progress_states.find(Road::recording_name(1));
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->state, ClipState::error);
    EXPECT_EQ(state->error, MSG_IMPORT_LOCK_PLACE);
    EXPECT_EQ(chips(), std::vector<QString>{"取り込みエラー"});
    EXPECT_EQ(window->status_label->text(), "録画の確認が終わりました。 ／ 取り込みエラー 1 件");

    // With the inodes back the next connection imports it.
    test::remove_ballast(site);
    ASSERT_TRUE(test::import_from_device(*window));
    EXPECT_EQ(window->status_label->text(), "新しく取り込んだ録画 1 件");
    EXPECT_EQ(chips(), std::vector<QString>{"承認待ち"});
    window.reset();
    ASSERT_EQ(::umount2(site.c_str(), MNT_DETACH), 0);
}

TEST_F(FlowTest, DiscardDuringAnImportWaitsForItThenRunsThenImportsAgain) {
    road.device_recording(1);
    road.device_recording(2);
    ASSERT_TRUE(test::import_from_device(*window));
    const std::string unit = unit_of(1);
    road.device_recording(3);
    gate.install(*road.phone, Road::recording_name(3) + "/rgb.mp4");
    window->connect_button->click();
    ASSERT_TRUE(test::wait_until([&] { return gate.reached() && window->device_sources.contains(unit); }));
    test::wait_until([] { return false; }, 200);  // the entry arrives through the 120 ms refresh
    select(1);
    ASSERT_EQ(window->_screen_state().phase, Phase::COPYING);
    ASSERT_TRUE(window->discard_button->isEnabled());
    test::MessageBoxAnswer answer("はい");
    window->discard_button->click();
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.text, "この録画を端末とPCから削除しますか？\n削除した録画は元に戻せません。");
    EXPECT_EQ(answer.buttons, (std::vector<QString>{"キャンセル", "はい"}));
    for (Qt::TextFormat format : answer.label_formats) EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(window->_screen_state().phase, Phase::WAITING_TO_DELETE);
    EXPECT_EQ(status(), "取り込みを止めて、選んだ録画を削除します…");

    // The stopped import gives way to the discard, which is followed by a new import.
    ASSERT_TRUE(test::wait_until([&] { return window->job_kind == "discard" || !on_device(1); }, 30000));
    gate.open();
    ASSERT_TRUE(test::wait_until([&] { return !on_device(1) && test::idle(*window); }, 60000));
    EXPECT_FALSE(fs::exists(*window->recordings_root / unit));
    EXPECT_TRUE(on_device(2));
    EXPECT_TRUE(on_device(3));
    EXPECT_EQ(entries(), 2);
    EXPECT_EQ(window->status_label->text(), "新しく取り込んだ録画 1 件");
}

TEST_F(FlowTest, ADiscardWaitingForAnImportWhoseDeviceWentDeletesNothing) {
    road.device_recording(1);
    ASSERT_TRUE(test::import_from_device(*window));
    const std::string unit = unit_of(1);
    road.device_recording(2);
    gate.install(*road.phone, Road::recording_name(2) + "/rgb.mp4");
    window->connect_button->click();
    ASSERT_TRUE(test::wait_until([&] { return gate.reached() && window->device_sources.contains(unit); }));
    select(1);
    test::MessageBoxAnswer answer("はい");
    window->discard_button->click();
    ASSERT_EQ(window->_screen_state().phase, Phase::WAITING_TO_DELETE);
    road.phone->detach();
    ASSERT_TRUE(test::wait_until([&] { return test::idle(*window) && !window->pending_discard; }, 30000));
    EXPECT_EQ(status(), window_text::MSG_DEVICE_LOST);
    EXPECT_TRUE(fs::exists(*window->recordings_root / unit));
    road.phone->attach();
    EXPECT_TRUE(on_device(1));
}

TEST_F(FlowTest, SiteSwitchWaitsForAnUploadAndCancelsAnImport) {
    road.device_recording(1);
    ASSERT_TRUE(test::import_from_device(*window));
    const std::string unit = unit_of(1);

    // During an upload: the switch waits for it, then reconnects for the new site.
    ASSERT_TRUE(start_slowed_upload(1, 800ms, 2));
    {
        test::MenuChoice choice(test::ROAD_OTHER_SITE_NAME);
        window->site_label->click();
        ASSERT_TRUE(choice.chosen);
        EXPECT_EQ(choice.entries, (std::vector<QString>{"SMSアカウント · 末尾5678", test::ROAD_SITE_NAME,
                                                        test::ROAD_OTHER_SITE_NAME, "ログアウト",
                                                        "録画フォルダを表示", "Driveを開く"}));
    }
    EXPECT_EQ(status(), "現在の操作が終わり次第、事業所を切り替えます。");
    EXPECT_EQ(window->_screen_state().phase, Phase::SWITCHING);
    EXPECT_EQ(window->profile->site_id, test::ROAD_SITE);
    ASSERT_TRUE(test::wait_until([&] { return window->profile->site_id == test::ROAD_OTHER_SITE; }, 60000));
    EXPECT_FALSE(on_drive(unit).empty());
    EXPECT_FALSE(on_device(1));
    EXPECT_EQ(window->site_label->text(), test::ROAD_OTHER_SITE_NAME);
    ASSERT_TRUE(test::wait_until([&] { return test::idle(*window); }, 60000));
    EXPECT_EQ(window->recordings_root, road.data / test::ROAD_OTHER_SITE / "recordings");

    // During an import: the import is cancelled and the window comes back to the first site.
    road.device_recording(2);
    gate.install(*road.phone, Road::recording_name(2) + "/rgb.mp4");
    window->connect_button->click();
    ASSERT_TRUE(test::wait_until([&] { return gate.reached(); }));
    {
        test::MenuChoice choice(test::ROAD_SITE_NAME);
        window->site_label->click();
        ASSERT_TRUE(choice.chosen);
    }
    EXPECT_EQ(status(), "取り込みを中止し、事業所を切り替えています…");
    gate.open();
    ASSERT_TRUE(test::wait_until([&] { return window->profile->site_id == test::ROAD_SITE && test::idle(*window); },
                                 60000));
    // The reconnect imported for the first site; the new recording was given to the second
    // site by the cancelled import, so it is not this site's.
    EXPECT_TRUE(window->device_connected);
    EXPECT_EQ(entries(), 0);
}

TEST_F(FlowTest, ClosingDuringAnImportWaitsForItsEnd) {
    road.device_recording(1);
    gate.install(*road.phone, Road::recording_name(1) + "/rgb.mp4");
    window->connect_button->click();
    ASSERT_TRUE(test::wait_until([&] { return gate.reached(); }));
    window->close();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->_screen_state().phase, Phase::CLOSING);
    EXPECT_EQ(window->status_label->text(), "現在の作業を中止して閉じています…");
    EXPECT_FALSE(window->connect_button->isEnabled());
    EXPECT_FALSE(window->site_label->isEnabled());
    ASSERT_TRUE(test::wait_until([&] { return !window->isVisible(); }, 30000));
    EXPECT_FALSE(window->busy);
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
    ASSERT_TRUE(window->e2_wifi_receiver);
    EXPECT_TRUE(window->e2_wifi_pc_recordings_timer->isActive());
    const fs::path take = sim::write_e2_recording(road.storage / "e2-sd", {});
    const auto reply = test::e2wifi::send_recording({"127.0.0.1", port, TOKEN}, take);
    ASSERT_TRUE(reply && reply->starts_with("PC_RECORDING_VERIFIED ")) << reply.value_or("no reply");
    ASSERT_TRUE(test::wait_until([&] { return status() == "E2からWi-Fiで録画を受信しました。"; }, 5000));
    EXPECT_EQ(test::names_in(*window->recordings_root).size(), 1u);
    EXPECT_EQ(entries(), 0);  // announced; the list holds what an import reported

    // A second window for the same site cannot have the port: it says so and works on.
    auto second = road.make_window();
    second->show();
    ASSERT_TRUE(test::sign_in_through_browser(*second));
    EXPECT_FALSE(second->e2_wifi_receiver);
    EXPECT_EQ(second->status_label->text(),
              "E2のWi-Fi受信を開始できませんでした。受信に使うポートを他のアプリが使っていないか、管理者に確認してください。");
    EXPECT_TRUE(second->connect_button->isEnabled());
    second.reset();

    // Signing out stops the receiver and frees its port.
    window->logout();
    EXPECT_FALSE(window->e2_wifi_receiver);
    EXPECT_FALSE(window->e2_wifi_pc_recordings_timer->isActive());
    EXPECT_EQ(window->site_label->text(), "SMSでログイン");
    EXPECT_EQ(status(), "ログアウトしました。画面上部の「SMSでログイン」から再ログインしてください。");
    platform::TcpListener rebound("127.0.0.1", port);
}

// A saved session decides at start whether the window is signed in, without a browser.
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
        test::BrowserStandIn browser(road.service, test::ROAD_PHONE);
        auto window = road.make_window();
        window->show();
        window->restore_session();
        EXPECT_EQ(window->_screen_state().phase, Phase::AUTHENTICATING);
        EXPECT_EQ(window->status_label->text(), "前回のログインを確認しています…");
        ASSERT_TRUE(test::wait_until([&] { return !window->busy; }));
        EXPECT_TRUE(browser.opened.empty());
        if (c.ended) {
            EXPECT_FALSE(window->profile);
            EXPECT_EQ(window->status_label->text(), MSG_SIGN_IN_PROMPT);
            EXPECT_FALSE(road.account->store().load());
        } else {
            ASSERT_TRUE(window->profile);
            EXPECT_EQ(window->profile->site_id, test::ROAD_SITE);
            EXPECT_EQ(window->sites.size(), 2u);
            // The site's page of approved data opens in the browser.
            window->drive_button->trigger();
            ASSERT_EQ(browser.opened.size(), 1u);
            EXPECT_EQ(browser.opened[0].toStdString(),
                      road.service.origin() + "/evidence/sites/" + test::ROAD_SITE + "/approved-data");
        }
    }
}

// The sign-in page opens only on the service's own origin; an abandoned sign-in is given up
// by pressing the button again.
TEST(SignIn, OnlyTheServicesOwnPagesOpenAndASecondPressGivesUp) {
    Road road;
    test::BrowserStandIn browser(road.service, test::ROAD_PHONE);
    auto window = road.make_window();
    window->show();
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
        browser.opened.clear();
        auto rendezvous = std::make_shared<Rendezvous>();
        window->_show_browser(c.address, rendezvous);
        EXPECT_TRUE(rendezvous->completed().is_set());
        EXPECT_EQ(rendezvous->result("opened"), c.opens);
        EXPECT_EQ(browser.opened.size(), c.opens ? 1u : 0u);
    }
    road.service.join_browsers();

    // A sign-in left open in the browser: the button stays enabled and a second press ends it.
    // Without a phone number the stand-in browser only loads the page, as a person who walked away.
    test::BrowserStandIn idle_browser(road.service, "");
    window->site_label->click();
    EXPECT_EQ(window->_screen_state().phase, Phase::AUTHENTICATING);
    ASSERT_TRUE(test::wait_until([&] { return !idle_browser.opened.empty(); }));
    test::wait_until([] { return false; }, 300);
    EXPECT_TRUE(window->busy);
    EXPECT_TRUE(window->site_label->isEnabled());
    window->site_label->click();
    ASSERT_TRUE(test::wait_until([&] { return !window->busy; }, 5000));
    EXPECT_FALSE(window->profile);
    EXPECT_EQ(window->_screen_state().phase, Phase::SIGNED_OUT);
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

// A site that the window cannot use (an id its folders refuse) leaves it signed out with the
// reason, instead of half signed in.
TEST(SignIn, ASiteTheWindowCannotUseLeavesItSignedOut) {
    Road road(std::vector<std::pair<std::string, std::string>>{{"site_x", "短い番号の現場"}});
    test::BrowserStandIn browser(road.service, test::ROAD_PHONE);
    auto window = road.make_window();
    window->show();
    window->site_label->click();
    ASSERT_TRUE(test::wait_until([&] { return !window->busy && !browser.opened.empty(); }, 30000));
    EXPECT_FALSE(window->profile);
    EXPECT_TRUE(window->sites.empty());
    EXPECT_EQ(window->_screen_state().phase, Phase::SIGNED_OUT);
    EXPECT_EQ(window->site_label->text(), "SMSでログイン");
    EXPECT_FALSE(window->status_label->text().isEmpty());
    EXPECT_NE(window->status_label->text(), "Kestrovaへのログイン画面を開いています…");
    EXPECT_TRUE(window->site_label->isEnabled());
}

// Signed in and idle, the window looks for an E2 on USB every 2 s and imports one by itself; a
// recording-app device waits for the button.
TEST(E2Detection, AnE2OnUsbIsImportedWithoutAPressAndAnAppDeviceIsNot) {
    for (const bool e2 : {false, true}) {
        SCOPED_TRACE(e2 ? "E2" : "recording-app device");
        Road road;
        if (e2) {
            road.simulator.remove_device(*road.phone);
            sim::prepare_e2_storage(road.storage / "e2");
            road.simulator.add_device(sim::DeviceKind::e2, "E2SIM0001", road.storage / "e2");
        } else {
            road.device_recording(1);
        }
        test::BrowserStandIn browser(road.service, test::ROAD_PHONE);
        auto window = road.make_window();
        window->show();
        ASSERT_TRUE(test::sign_in_through_browser(*window));
        EXPECT_TRUE(window->e2_usb_timer->isActive());
        int detections = 0;
        bool imported = false;
        QObject::connect(window->signals, &ImportSignals::e2_usb_detected, window.get(), [&](bool) { ++detections; });
        QObject::connect(window->signals, &ImportSignals::done, window.get(),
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
    road.simulator.remove_device(*road.phone);
    const fs::path e2_storage = road.storage / "e2";
    sim::prepare_e2_storage(e2_storage);
    const fs::path card = e2_storage / "sd";
    const std::uint16_t port = road.configure_wifi_receiver();
    const std::string token = test::ROAD_WIFI_TOKEN;
    test::BrowserStandIn browser(road.service, test::ROAD_PHONE);
    auto window = road.make_window();
    window->show();
    ASSERT_TRUE(test::sign_in_through_browser(*window));

    // Over Wi-Fi: the E2 sends a take that it also keeps on its card.
    const fs::path sent = sim::write_e2_recording(card, {.name = "20260910_181232"});
    const fs::path wifi_side = road.storage / "wifi-side" / sent.filename();
    fs::create_directories(wifi_side.parent_path());
    fs::copy(sent, wifi_side, fs::copy_options::recursive);
    const test::e2wifi::Endpoint at{"127.0.0.1", port, token};
    const auto first_reply = test::e2wifi::send_recording(at, wifi_side);
    ASSERT_TRUE(first_reply && first_reply->starts_with("PC_RECORDING_VERIFIED ")) << first_reply.value_or("none");
    ASSERT_TRUE(test::wait_until([&] { return window->status_label->text() == "E2からWi-Fiで録画を受信しました。"; }));
    EXPECT_EQ(window->recording_list->topLevelItemCount(), 0);

    // Over USB: plugged in with a second take, the E2 is found and imported without a press.
    sim::write_e2_recording(card, {.name = "20260910_181132"});
    road.simulator.add_device(sim::DeviceKind::e2, "E2SIM0001", e2_storage, sim::DeviceOptions{.prepare_storage = false});
    ASSERT_TRUE(test::wait_until([&] { return window->job_kind == "import"; }, 15000));
    ASSERT_TRUE(test::wait_until([&] { return test::idle(*window); }, 60000));
    ASSERT_EQ(window->recording_list->topLevelItemCount(), 2) << window->status_label->text().toStdString();
    EXPECT_EQ(window->device_root, "/customer/sd");
    std::set<std::string> units;
    for (const auto& [unit, source] : window->device_sources) units.insert(unit);
    ASSERT_EQ(units.size(), 2u);

    for (int left = 2; left > 0; --left) {
        window->recording_list->setCurrentRow(0);
        ASSERT_TRUE(test::approve_current(*window, "承認してアップロード")) << window->status_label->text().toStdString();
        EXPECT_TRUE(window->status_label->isHidden()) << window->status_label->text().toStdString();
    }
    EXPECT_EQ(window->recording_list->topLevelItemCount(), 0);
    // Only the E2's own settings folder is left on the card.
    EXPECT_EQ(test::names_in(card), std::vector<std::string>{"e2"});
    for (const std::string& unit : units) {
        EXPECT_TRUE(road.service.drive_recording(test::ROAD_SITE, unit)) << unit;
        EXPECT_FALSE(fs::exists(*window->recordings_root / unit)) << unit;
    }
    // Asked again, the receiver tells the E2 that Drive holds the take it sent.
    const auto second_reply = test::e2wifi::send_recording(at, wifi_side);
    ASSERT_TRUE(second_reply);
    EXPECT_TRUE(second_reply->starts_with("GOOGLE_DRIVE_UPLOAD_VERIFIED ")) << *second_reply;
}

// A damaged E2 take is collected to the PC and listed as 回収済み; deleting it asks the E2's own
// question, deletes it on the card only and keeps what was collected.
TEST(E2Road, ARejectedTakeIsDeletedOnTheCardAndItsCollectedFilesStay) {
    test::TempDir state;
    test::ScopedEnv state_home("XDG_STATE_HOME", state.path().string());
    Road road;
    road.simulator.remove_device(*road.phone);
    const fs::path e2_storage = road.storage / "e2";
    sim::prepare_e2_storage(e2_storage);
    const fs::path card = e2_storage / "sd";
    sim::write_e2_recording(card, {.name = "20260910_181132", .missing = {"Camera1/video.mp4"}});
    test::BrowserStandIn browser(road.service, test::ROAD_PHONE);
    auto window = road.make_window();
    window->show();
    ASSERT_TRUE(test::sign_in_through_browser(*window));
    road.simulator.add_device(sim::DeviceKind::e2, "E2SIM0001", e2_storage, sim::DeviceOptions{.prepare_storage = false});
    ASSERT_TRUE(test::wait_until([&] { return window->job_kind == "import"; }, 15000));
    ASSERT_TRUE(test::wait_until([&] { return test::idle(*window); }, 60000));
    ASSERT_EQ(window->recording_list->topLevelItemCount(), 1);
    EXPECT_EQ(window->recording_list->topLevelItem(0)->data(CHIP_ROLE).toString(), "回収済み");
    window->recording_list->setCurrentRow(0);
    const auto problem = window->selected_problem();
    ASSERT_TRUE(problem && problem->path);
    const fs::path collected = *problem->path;
    ASSERT_TRUE(fs::is_directory(collected));
    ASSERT_TRUE(window->discard_button->isEnabled());

    // How the discard ended (the import that follows takes the status line at once).
    std::optional<std::pair<QString, bool>> ended;
    QObject::connect(window->signals, &ImportSignals::discard_done, window.get(),
                     [&](const DiscardedEntry&, const QString& error, bool deleted) { ended.emplace(error, deleted); });
    test::MessageBoxAnswer answer("はい");
    window->discard_button->click();
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.text, "PCへ回収した残存データと診断記録を残し、E2上の録画を削除しますか？\n"
                           "E2上から削除したデータは元に戻せません。");
    ASSERT_TRUE(test::wait_until([&] { return ended.has_value(); }, 30000));
    EXPECT_EQ(ended->first, "");
    EXPECT_TRUE(ended->second);
    EXPECT_FALSE(fs::exists(card / "20260910_181132"));
    EXPECT_TRUE(fs::is_directory(collected));
    // A new import follows, so the list shows the device as it is now.
    ASSERT_TRUE(test::wait_until([&] { return test::idle(*window); }, 60000));
    EXPECT_EQ(window->recording_list->topLevelItemCount(), 0);
}
