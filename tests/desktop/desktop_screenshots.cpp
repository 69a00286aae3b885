// Photographs the real window on an X server (the test runs it under Xvfb), so its layout can
// be looked at: signed out, and signed in with recordings, one selected and playing.
//   desktop_screenshots OUTPUT_DIR

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QMediaPlayer>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QVideoFrame>
#include <QVideoSink>
#include <QVideoWidget>

#include "desktop/application.h"
#include "desktop/import_window.h"
#include "desktop/preview.h"
#include "desktop/recording_list.h"
#include "desktop_support.h"
#include "test_support.h"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

// Only a grab of the screen shows video: the video widget is a native window of its own.
bool photograph(ImportWindow& window, const fs::path& file) {
    // The condition never holds, so events are processed for the full 700 ms before the grab.
    test::wait_until([] { return false; }, 700);  // let the window map and paint
    const QRect frame = window.frameGeometry();
    const QPixmap shot = window.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    const bool saved = shot.save(QString::fromStdString(file.string()), "PNG");
    std::cout << (saved ? "wrote " : "could not write ") << file.string() << std::endl;
    return saved;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const fs::path output = argv[1];
    fs::create_directories(output);
    ::setenv("TZ", "Asia/Tokyo", 1);
    select_media_backend();
    std::unique_ptr<QApplication> owner;
    application(owner);
    test::TempDir dir;

    {
        ImportWindow window(SessionOptions{.profile_path = dir / "settings" / "site.json", .data_root = dir / "out"});
        window.move(0, 0);
        window.show();
        if (!photograph(window, output / "desktop-signed-out.png")) return 1;
    }

    // Five recordings, one being verified and one left unfinished on the device, as an import
    // reports them; its device stays connected.
    const fs::path recordings = dir / "data" / "site_tokyo" / "recordings";
    fs::create_directories(recordings);
    std::vector<ClipProgress> reported;
    const QDateTime now = QDateTime::currentDateTime();
    for (int n = 0; n < 5; ++n) {
        const std::string unit = test::unit_id_for("site_tokyo", n);
        const QString created = now.addSecs(-3600 * (n * 9 + 1)).toString(Qt::ISODate);
        const fs::path path = test::write_playable_recording(recordings, unit, created.toStdString(), n == 1);
        reported.push_back(ClipProgress{.name = unit, .path = path, .state = ClipState::ready, .unit_id = unit});
    }
    reported.push_back(ClipProgress{.name = "rec-20260910T185832.079Z", .state = ClipState::verifying});
    reported.push_back(ClipProgress{.name = "rec-20260909T101500.000Z", .state = ClipState::incomplete, .error = ""});
    ImportWindow window(SessionOptions{.profile_path = dir / "settings" / "site.json",
                                       .data_root = dir / "data",
                                       .importer = [&reported](const SyncOptions& o) {
                                           for (const ClipProgress& progress : reported) o.on_clip(progress);
                                           o.on_drive_checked({}, "");
                                           return SyncSummary{};
                                       }});
    window.session().set_profile(SiteProfile{"site_tokyo", "東京第一工場", std::string(DEFAULT_API_ORIGIN)});
    window.session().start_import();
    if (!test::wait_until([&] { return !window.session().job(); }, 15000)) {
        std::cerr << "the recordings were not listed" << std::endl;
        return 1;
    }
    window.ui().recording_list->setCurrentRow(1);
    window.move(0, 0);
    window.show();

    bool frame_seen = false;
    QObject::connect(window.ui().preview->video->videoSink(), &QVideoSink::videoFrameChanged, &window,
                     [&](const QVideoFrame& frame) { frame_seen = frame_seen || frame.isValid(); });
    if (!test::wait_until([&] { return frame_seen; }, 15000)) {
        std::cerr << "no video frame reached the preview" << std::endl;
        return 1;
    }
    window.ui().preview->toggle_playback();  // hold the picture still for the photograph
    return photograph(window, output / "desktop-recordings.png") ? 0 : 1;
}
