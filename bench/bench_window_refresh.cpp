// The recording list of the real window (offscreen) rebuilt from 1,000 PC recordings with
// refresh_recordings(), against scan_recordings() of the same folders in the same run: both
// read every folder's metadata once, the list also builds its cards (goal: at most 1.5 times
// the scan). Also prints the time from the start of the program to the first painted window
// and the resident memory of the window holding the 1,000 entries.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <QEvent>
#include <QPushButton>

#include <unistd.h>

#include "bench_recordings.h"
#include "bench_support.h"
#include "desktop/application.h"
#include "desktop/import_window.h"
#include "desktop/preview.h"
#include "desktop/recording_list.h"
#include "recording/library.h"

using kestrova::bench::Clock;
using kestrova::bench::seconds_since;
namespace fs = std::filesystem;

namespace {

// Resident memory now, in KiB.
long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return 0;
}

class FirstPaint : public QObject {
public:
    bool painted = false;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) painted = true;
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const auto program_start = Clock::now();
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    kestrova::select_media_backend();
    std::unique_ptr<QApplication> owner;
    kestrova::application(owner);

    const fs::path base = fs::temp_directory_path() / ("kestrova-bench-window-" + std::to_string(::getpid()));
    const fs::path root = base / "data" / "local" / "recordings";
    fs::create_directories(root);

    double first_paint = 0;
    long rss_empty = 0, rss_full = 0;
    double best_scan = 1e9, best_refresh = 1e9;
    std::size_t scanned = 0;
    int listed = 0;
    {
        kestrova::ImportWindow window(kestrova::SessionOptions{.profile_path = base / "settings" / "site.json",
                                                               .data_root = base / "data"});
        FirstPaint paint;
        window.installEventFilter(&paint);
        window.show();
        while (!paint.painted) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        first_paint = seconds_since(program_start);
        QCoreApplication::processEvents();
        rss_empty = rss_kib();

        std::vector<fs::path> folders;
        for (int i = 0; i < count; ++i) folders.push_back(kestrova::bench::make_recording(root, i));
        // The folders as an import reports them, and its Drive check.
        kestrova::Session& session = window.session();
        const int attempt = session.import_attempt();
        session.worker_hub()->report([&](kestrova::ImportSignals& reports) {
            for (const auto& folder : folders) {
                const std::string unit = folder.filename().string();
                Q_EMIT reports.clip(attempt, kestrova::ClipProgress{
                                                 .name = unit, .path = folder, .state = kestrova::ClipState::ready, .unit_id = unit});
            }
            Q_EMIT reports.drive_checked(attempt, {}, "");
        });
        while (session.progress_states().size() != folders.size() || !session.drive_synced())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        for (int round = 0; round < 15; ++round) {
            auto start = Clock::now();
            scanned = kestrova::scan_recordings(root).size();
            best_scan = std::min(best_scan, seconds_since(start));
            start = Clock::now();
            session.refresh_recordings(true);
            best_refresh = std::min(best_refresh, seconds_since(start));
            QCoreApplication::processEvents();
        }
        listed = window.ui().recording_list->topLevelItemCount();
        rss_full = rss_kib();
    }
    fs::remove_all(base);
    if (scanned != static_cast<std::size_t>(count) || listed != count) {
        std::fprintf(stderr, "scanned %zu and listed %d of %d recordings\n", scanned, listed, count);
        return 1;
    }
    std::printf("recordings: %d\n", count);
    std::printf("refresh_recordings:       %8.2f ms\n", best_refresh * 1000);
    std::printf("scan_recordings:          %8.2f ms (anchor)\n", best_scan * 1000);
    std::printf("ratio refresh/scan: %.2f (goal <= 1.5)\n", best_refresh / best_scan);
    kestrova::bench::summary("window refresh, " + std::to_string(count) + " recordings",
                             "refresh_recordings " + kestrova::bench::milliseconds_text(best_refresh),
                             "scan_recordings " + kestrova::bench::milliseconds_text(best_scan), best_refresh / best_scan,
                             kestrova::bench::Goal::at_most(1.5));
    std::printf("first painted window:     %8.1f ms after the program started\n", first_paint * 1000);
    std::printf("window memory: %ld KiB resident empty, %ld KiB with %d entries (+%ld KiB)\n", rss_empty, rss_full,
                count, rss_full - rss_empty);
    return 0;
}
