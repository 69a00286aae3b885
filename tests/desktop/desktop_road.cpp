// The whole road of the desktop against simulated parts: a recording-app device on the
// device simulator (USB), an E2 sending over Wi-Fi through the recorder's client, and the
// stand-in service with its Drive endpoint, all in a private network namespace.
//
//   desktop_road              a window for a person: sign in (the stand-in's page opens in the
//                             browser; the phone number and SMS code are printed here), import,
//                             review, approve and upload, and see the originals retired
//   desktop_road --auto DIR   the same window takes each step itself (under Xvfb), prints each
//                             step with the screenshot taken after it into DIR, and checks at
//                             the end that every original is retired and Drive holds each
//                             recording byte for byte

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "desktop/application.h"
#include "desktop/preview.h"
#include "desktop/recording_list.h"
#include "desktop_support.h"
#include "e2_wifi_client.h"
#include "road_support.h"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

constexpr const char* WIFI_TOKEN = test::ROAD_WIFI_TOKEN;
constexpr int RECORDINGS = 3;  // on the recording-app device
constexpr const char* E2_SERIAL = "E2SIM0001";
constexpr const char* WIFI_TAKE = "20260910_181232";  // sent over Wi-Fi, also on the card
constexpr const char* USB_TAKE = "20260910_181132";
// USB_TAKE and WIFI_TAKE. The final tally expects RECORDINGS + TAKES = 3 + 2 = 5 units, so another
// take must also join the lists in main that write and check them.
constexpr int TAKES = 2;

// Reports progress for run_steps: successes and failures share one running number, and screenshots
// go into one folder that must already exist. The window is held by reference and has to outlive
// this object.
class Steps {
public:
    Steps(ImportWindow& window, fs::path folder) : window_(window), folder_(std::move(folder)) {}

    // Photographs the screen around the window (a message box over it included).
    bool shot(const std::string& what, const std::string& file) {
        // The condition is never true, so this spends the full 700 ms while the event loop runs.
        // Timers of the caller keep firing during it.
        test::wait_until([] { return false; }, 700);  // let the window map and paint
        const QRect frame = window_.frameGeometry();
        // Window id 0 grabs the screen itself, cropped to the window's frame, which is why a
        // dialog lying over the window appears in the picture.
        const QPixmap picture = window_.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
        const fs::path path = folder_ / file;
        const bool saved = picture.save(QString::fromStdString(path.string()), "PNG");
        std::cout << "Step " << ++count_ << ": " << what << "\n    screenshot: " << path.string()
                  << (saved ? "" : " (could not be written)") << std::endl;
        return saved;
    }
    // Returns false in every case, so that a step can end the run with `return steps.fail(...)`.
    // The status line is printed because it holds the window's own account of what happened.
    bool fail(const std::string& what) {
        std::cout << "Step " << ++count_ << " failed: " << what << "\n    status line: "
                  << window_.ui().status_label->text().toStdString() << std::endl;
        return false;
    }

private:
    ImportWindow& window_;
    fs::path folder_;
    int count_ = 0;
};

// Selects the first reviewable entry; false when there is none.
bool select_first_recording(ImportWindow& window) {
    for (int row = 0; row < window.ui().recording_list->topLevelItemCount(); ++row) {
        // An entry without a path has no folder on the PC to review, so it is passed over.
        if (window.ui().recording_list->topLevelItem(row)->data(PATH_ROLE).toString().isEmpty()) continue;
        window.ui().recording_list->setCurrentRow(row);
        // The session decides whether the row counts as selected. Later rows are not tried if it
        // does not take this one.
        return window.session().selected_recording().has_value();
    }
    return false;
}

// Stops at the first failed step, because each step starts from the state the one before it left.
// A screenshot that cannot be written ends the run as well. The last recording-app original has to
// be retired before the E2 part begins.
bool run_steps(test::Road& road, ImportWindow& window, const fs::path& folder, std::uint16_t wifi_port) {
    Steps steps(window, folder);
    // Has to exist before the sign-in: while it lives, http and https addresses opened through Qt
    // go to it instead of a real browser.
    test::BrowserStandIn browser(road.service, test::ROAD_PHONE);
    if (!steps.shot("the window at start, signed out", "01-signed-out.png")) return false;
    if (!test::sign_in_through_browser(window)) return steps.fail("sign in");
    if (!steps.shot("signed in through the service's SMS page as " + window.ui().site_label->text().toStdString(),
                    "02-signed-in.png"))
        return false;
    if (!test::import_from_device(window) || window.ui().recording_list->topLevelItemCount() != RECORDINGS)
        return steps.fail("import the device's recordings");
    select_first_recording(window);
    test::wait_until([] { return false; }, 1500);  // the preview starts playing
    if (!steps.shot("imported: " + window.ui().status_label->text().toStdString() + ", the first one playing",
                    "03-recordings.png"))
        return false;

    // The first upload is slowed down a little so that its progress can be photographed.
    road.service.inject(test::Endpoint::drive_chunk,
                        {test::Fault::wait(std::chrono::milliseconds(900)), test::Fault::wait(std::chrono::milliseconds(900)),
                         test::Fault::wait(std::chrono::milliseconds(900)), test::Fault::wait(std::chrono::milliseconds(900))});
    bool dialog_shot = false, progress_shot = false;
    // The approval appears as a modal box, which may keep click() below from returning. A timer
    // still fires inside the box's own event loop, so it can photograph and answer the box, and
    // afterwards watch the upload's progress.
    QTimer watcher;
    watcher.setInterval(30);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); box && box->isVisible()) {
            // shot() runs the event loop for 700 ms. With the 30 ms timer still active, this
            // handler would be entered again during its own screenshot.
            watcher.stop();
            dialog_shot = steps.shot("「提供を承認」: the approval to confirm", "04-approval.png");
            for (QAbstractButton* button : box->buttons())
                if (button->text() == "承認してアップロード") button->click();
            watcher.start();
            return;
        }
        // There may be no upload record yet, or no state for its unit; both cases end up as end()
        // and the tick does nothing.
        const auto& uploading = window.session().upload_record();
        const auto upload_text = uploading ? window.session().upload_states().find(uploading->unit_id)
                                           : window.session().upload_states().end();
        // Waits for visible progress: 「アップロード中 0%」 is passed over, while the same text with 25%
        // would be photographed. progress_shot keeps it to one picture once one is saved.
        if (!progress_shot && upload_text != window.session().upload_states().end() &&
            upload_text->second.text.starts_with("アップロード中") && upload_text->second.text != "アップロード中 0%") {
            watcher.stop();
            progress_shot =
                steps.shot("uploading: " + window.ui().upload_status_label->text().toStdString(), "05-uploading.png");
        }
    });
    watcher.start();
    window.ui().upload_button->click();
    // Both pictures are part of the step, so an upload that finishes before the watcher sees any
    // progress fails it. The injected waits guard against that: four chunks of 900 ms stretch the
    // upload by 3.6 seconds.
    if (!test::wait_until([&] { return !window.session().upload_running(); }, 120000) || !dialog_shot || !progress_shot)
        return steps.fail("approve and upload the first recording");
    // Stopped before the next approvals, which approve_current answers by itself; a running
    // watcher would photograph and answer those boxes too.
    watcher.stop();
    if (!steps.shot("saved to Drive, the device original retired and the PC copy removed: " +
                        std::to_string(window.ui().recording_list->topLevelItemCount()) + " left",
                    "06-retired.png"))
        return false;

    // Two passes, with left at 2 and then 1, since the first recording is already done. Selecting
    // the first entry again reaches the next recording only because an approved one leaves the
    // list.
    for (int left = RECORDINGS - 1; left > 0; --left) {
        if (!select_first_recording(window) || !test::approve_current(window, "承認してアップロード", 120000))
            return steps.fail("approve and upload the next recording");
    }
    if (!steps.shot("every recording saved to Drive and retired on the device", "07-all-retired.png")) return false;

    // An E2 on the site's network sends one take to the window's receiver; it keeps it on its card.
    const fs::path wifi_side = road.storage / "e2-wifi-side" / WIFI_TAKE;
    // The sender reads this copy and not the card, so the same take can be offered again at the
    // end, when its original on the card is retired.
    fs::create_directories(wifi_side.parent_path());
    fs::copy(road.storage / "e2" / "sd" / WIFI_TAKE, wifi_side, fs::copy_options::recursive);
    const test::e2wifi::Endpoint at{"127.0.0.1", wifi_port, WIFI_TOKEN};
    // Sending waits for an answer, so it runs on another thread while this one keeps the window's
    // event loop going. If the step below fails, the future's destructor still waits for the
    // sender; `at` and `wifi_side` are declared earlier and so outlive it.
    auto sent = std::async(std::launch::async, [&] { return test::e2wifi::send_recording(at, wifi_side); });
    if (!test::wait_until([&] { return window.ui().status_label->text() == "E2からWi-Fiで録画を受信しました。"; }, 30000))
        return steps.fail("receive an E2 recording over Wi-Fi");
    const auto reply = sent.get();
    if (!steps.shot("an E2 sent a take over Wi-Fi (its answer: " + reply.value_or("none").substr(0, 21) + ")",
                    "08-wifi.png"))
        return false;

    // The recording-app device is unplugged and the E2 plugged in: it is found and imported by itself.
    road.phone->detach();
    // The unplug has to be noticed before the E2 is added, so that the session does not see one
    // device replaced by another without a gap.
    if (!test::wait_until([&] { return !window.session().device_connected(); }, 15000)) return steps.fail("notice the unplug");
    // main has already filled this storage with the two takes, so the simulator is told not to
    // prepare it again.
    road.simulator.add_device(sim::DeviceKind::e2, E2_SERIAL, road.storage / "e2",
                              sim::DeviceOptions{.prepare_storage = false});
    // Waits for the import to begin and only then for the window to be idle; idle alone would
    // already hold before the E2 is noticed. Exactly two entries are expected: the take received
    // over Wi-Fi is also on the card and must not be listed twice.
    if (!test::wait_until([&] { return window.session().job() == JobKind::import; }, 15000) ||
        !test::wait_until([&] { return test::idle(window); }, 60000) ||
        window.ui().recording_list->topLevelItemCount() != 2)
        return steps.fail("find the E2 on USB and import its takes");
    select_first_recording(window);
    if (!steps.shot("the E2 on USB, found without a press: " + window.ui().status_label->text().toStdString(),
                    "09-e2.png"))
        return false;
    for (int left = 2; left > 0; --left) {
        if (!select_first_recording(window) || !test::approve_current(window, "承認してアップロード", 120000))
            return steps.fail("approve and upload an E2 take");
    }
    const auto told = test::e2wifi::send_recording(at, wifi_side);
    return steps.shot("both E2 takes saved to Drive and retired on the card; the E2 asking again is told " +
                          told.value_or("nothing").substr(0, 28),
                      "10-e2-retired.png");
}

}  // namespace

// Builds the simulated devices and service, runs one of the two modes, then closes the window and
// compares the devices and Drive with what the import reported. The tally is printed in both
// modes.
int main(int argc, char** argv) {
    const bool automatic = argc == 3 && std::strcmp(argv[1], "--auto") == 0;
    if (!(argc == 1 || automatic)) {
        std::cerr << "usage: desktop_road [--auto SCREENSHOT_DIR]" << std::endl;
        return 2;
    }
    sim::enter_private_network();  // before any thread starts
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    // Chosen before the application object is created, the same order the desktop tests keep.
    select_media_backend();
    // Declared before the road and the window, so it is destroyed after them: widgets must not
    // outlive their QApplication.
    std::unique_ptr<QApplication> owner;
    application(owner);

    test::Road road(std::vector<std::pair<std::string, std::string>>{{test::ROAD_SITE, test::ROAD_SITE_NAME}});
    // Minutes 1 to 3 name the recordings; the checks for retired originals rebuild the same names
    // through recording_name(minute).
    for (int minute = 1; minute <= RECORDINGS; ++minute) road.device_recording(minute);
    sim::prepare_e2_storage(road.storage / "e2");
    for (const char* take : {USB_TAKE, WIFI_TAKE}) sim::write_e2_recording(road.storage / "e2" / "sd", {.name = take});
    const std::uint16_t wifi_port = road.configure_wifi_receiver();
    auto window = test::make_window(road);

    // Each recording's verified PC copy, as the import reports it: what Drive must hold byte for byte.
    std::map<std::string, std::map<std::string, std::string>> expected;
    // Connected before an import can start, so no report is missed. The files are read at once,
    // because a finished upload removes the PC copy. recordings_root() is dereferenced, so a
    // report may only arrive while the session has a root.
    QObject::connect(&window->session().reports(), &ImportSignals::source, window.get(), [&](int, const DeviceSource& source) {
        const fs::path copy = *window->session().recordings_root() / source.unit_id;
        // Keyed by unit, then by path relative to its folder, such as "rgb.mp4". A unit reported
        // again writes into the same map instead of adding to the count.
        auto& files = expected[source.unit_id];
        for (const auto& entry : fs::recursive_directory_iterator(copy))
            if (entry.is_regular_file())
                files[fs::relative(entry.path(), copy).generic_string()] = test::read_file(entry.path());
    });

    window->move(0, 0);
    window->show();
    bool steps_done = true;
    if (automatic) {
        const fs::path folder = argv[2];
        fs::create_directories(folder);
        steps_done = run_steps(road, *window, folder, wifi_port);
    } else {
        std::cout << "Device: a recording-app device with " << RECORDINGS << " recordings (simulated, USB)\n"
                  << "E2: " << E2_SERIAL << " with " << TAKES << " takes; it sends one over Wi-Fi once you are"
                  << " signed in, and is plugged in on USB once the app device's recordings are retired\n"
                  << "Service: " << road.service.origin() << " (stand-in, with its Drive endpoint)\n"
                  << "Sign in with 「SMSでログイン」: phone number " << test::ROAD_PHONE << ", SMS code 123456\n"
                  << "Then 「端末を再確認」, review, 「提供を承認」; close the window when done." << std::endl;
        const fs::path wifi_side = road.storage / "e2-wifi-side" / WIFI_TAKE;
        // Its valid() also serves as the sent-once flag: false until the sender starts, then true
        // on later ticks, because get() is not called before the event loop has ended.
        std::future<std::optional<std::string>> sent;
        bool swapped = false;
        QTimer cables;
        QObject::connect(&cables, &QTimer::timeout, [&] {
            // The take can only be sent once the session has a receiver, so each tick looks again
            // until there is one.
            if (!sent.valid() && window->session().wifi_receiver()) {
                fs::create_directories(wifi_side.parent_path());
                fs::copy(road.storage / "e2" / "sd" / WIFI_TAKE, wifi_side, fs::copy_options::recursive);
                // Runs on its own thread so the tick returns at once and the window stays usable
                // while the take is sent.
                sent = std::async(std::launch::async, [&] {
                    return test::e2wifi::send_recording({"127.0.0.1", wifi_port, WIFI_TOKEN}, wifi_side);
                });
                std::cout << "The E2 is sending take " << WIFI_TAKE << " over Wi-Fi." << std::endl;
            }
            // Stays true only if all three folders are gone: with 1 and 2 retired and 3 still
            // there, it ends as false and the cables stay as they are.
            bool app_device_done = true;
            for (int minute = 1; minute <= RECORDINGS; ++minute)
                app_device_done = app_device_done && !fs::exists(road.device_recordings / test::Road::recording_name(minute));
            if (!swapped && app_device_done) {
                // The folders stay gone on later ticks, so this flag is what keeps the E2 from
                // being added again each second.
                swapped = true;
                road.phone->detach();
                road.simulator.add_device(sim::DeviceKind::e2, E2_SERIAL, road.storage / "e2",
                                          sim::DeviceOptions{.prepare_storage = false});
                std::cout << "The recording-app device was unplugged and the E2 plugged in on USB." << std::endl;
            }
        });
        cables.start(1000);
        QApplication::exec();
        // get() waits for a sender that is still at work, so closing the window early may not end
        // the program at once.
        if (sent.valid()) std::cout << "The E2 was answered: " << sent.get().value_or("nothing") << std::endl;
    }
    // Destroying the window also ends the connection that fills `expected`, so the tally reads a
    // finished map.
    window.reset();

    int retired = 0, held = 0;
    for (const auto& [unit, contents] : expected) {
        // Stays empty if Drive has no row for the unit, and so cannot equal a recording that has
        // files.
        std::map<std::string, std::string> on_drive;
        if (const auto row = road.service.drive_recording(test::ROAD_SITE, unit))
            for (const auto& [name, file] : row->files) on_drive[name] = road.service.drive_file_content(file.id);
        // Map equality compares names and contents, so a missing, extra or altered file costs the
        // unit its point. The comparison adds 1 or 0.
        held += on_drive == contents;
    }
    for (int minute = 1; minute <= RECORDINGS; ++minute)
        retired += !fs::exists(road.device_recordings / test::Road::recording_name(minute));
    for (const char* take : {USB_TAKE, WIFI_TAKE}) retired += !fs::exists(road.storage / "e2" / "sd" / take);
    const int all = RECORDINGS + TAKES;
    std::cout << "Device originals retired: " << retired << " of " << all << "\n"
              << "Recordings on Drive byte for byte as verified on the PC: " << held << " of " << all << std::endl;
    // The size is checked as well because `held` counts matches only: six reported units with five
    // matching would give held == 5, yet one recording would be missing from Drive.
    const bool whole =
        steps_done && retired == all && held == all && expected.size() == static_cast<std::size_t>(all);
    std::cout << (whole ? "The whole road is done." : "The road is not finished.") << std::endl;
    // A person may close the window at any point, so an unfinished road counts as a failure only
    // in automatic mode.
    return automatic && !whole ? 1 : 0;
}
