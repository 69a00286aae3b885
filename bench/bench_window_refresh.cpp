// The recording list of the real window (offscreen) rebuilt from the PC recordings with
// refresh_recordings(), against scan_recordings() of the same folders in the same run: both
// read every folder's metadata once, the list also builds its cards (goal: at most 1.30 times
// the scan); a large library is read on a thread of the session and the refresh ends when the
// list holds what it read. For each library size it also prints the resident memory the entries add to the
// window and the longest the user-interface thread went without an event-loop turn while a
// refresh ran (goal: at most 100 ms); with several sizes, the time per recording of the
// largest against that of the smallest. Also the time from the start of the program to the
// first painted window.
//
//   bench_window_refresh [count...]    (default 1000; sizes in growing order)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QEvent>
#include <QPushButton>
#include <QTimer>

#include <unistd.h>

#include "bench_recordings.h"
#include "bench_support.h"
#include "desktop/application.h"
#include "desktop/import_window.h"
#include "desktop/preview.h"
#include "desktop/recording_list.h"
#include "recording/library.h"

using namespace kestrova::bench;
namespace fs = std::filesystem;

namespace {

// Resident memory now, in KiB.
long rss_kib() {
    // Reads the current figure, where peak_rss_kib() would keep an earlier high. The number
    // follows the six characters of the key: "VmRSS:   52340 kB" gives 52340. The result is 0 when
    // the line is not found.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return 0;
}

// Notes that the watched object has been sent a paint event. The filter runs before the object's
// own handler and returns false, so the event goes on and the window still paints.
class FirstPaint : public QObject {
public:
    bool painted = false;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) painted = true;
        return false;
    }
};

// The longest time between two turns of the event loop: a zero timer runs once per turn.
class TurnGaps {
public:
    TurnGaps() {
        timer_.setInterval(0);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            longest_ = std::max(longest_, std::chrono::duration<double>(now - last_).count());
            last_ = now;
        });
    }
    void start() {
        longest_ = 0;
        last_ = Clock::now();
        timer_.start();
    }
    double stop() {
        timer_.stop();
        return std::max(longest_, seconds_since(last_));
    }

private:
    QTimer timer_;
    Clock::time_point last_;
    double longest_ = 0;
};

struct SizeRun {
    int count = 0;
    double scan = 1e9, refresh = 1e9, gap = 0;
    long memory_kib = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const auto program_start = Clock::now();
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts.push_back(1000);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    kestrova::select_media_backend();
    std::unique_ptr<QApplication> owner;
    kestrova::application(owner);

    const fs::path base = fs::temp_directory_path() / ("kestrova-bench-window-" + std::to_string(::getpid()));
    const RemovedAtEnd cleanup{base};
    const fs::path root = base / "data" / "local" / "recordings";
    fs::create_directories(root);

    double first_paint = 0;
    long rss_empty = 0;
    std::vector<SizeRun> runs;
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

        kestrova::Session& session = window.session();
        std::vector<fs::path> folders;
        for (int count : counts) {
            const std::size_t first_new = folders.size();
            for (int i = static_cast<int>(folders.size()); i < count; ++i) folders.push_back(make_recording(root, i));
            // The new folders as an import reports them, and its Drive check.
            const int attempt = session.import_attempt();
            session.worker_hub()->report([&](kestrova::ImportSignals& reports) {
                for (std::size_t n = first_new; n < folders.size(); ++n) {
                    const std::string unit = folders[n].filename().string();
                    Q_EMIT reports.clip(attempt, kestrova::ClipProgress{.name = unit,
                                                                        .path = folders[n],
                                                                        .state = kestrova::ClipState::ready,
                                                                        .unit_id = unit});
                }
                Q_EMIT reports.drive_checked(attempt, {}, "");
            });
            while (session.progress_states().size() != folders.size() || !session.drive_synced())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

            SizeRun run{.count = count};
            std::size_t scanned = 0;
            const int rounds = count >= 10000 ? 5 : 15;
            for (int round = 0; round < rounds; ++round) {
                auto start = Clock::now();
                scanned = kestrova::scan_recordings(root).size();
                run.scan = std::min(run.scan, seconds_since(start));
                start = Clock::now();
                session.refresh_recordings(true);
                // A large library is read on a thread of its own: the refresh ends when the list has it.
                while (session.rescanning()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
                run.refresh = std::min(run.refresh, seconds_since(start));
                QCoreApplication::processEvents();
            }
            // A refresh started from the event loop, as a press starts it, until the list shows
            // every entry and the window has had a turn to paint.
            TurnGaps gaps;
            gaps.start();
            bool started = false;
            QTimer::singleShot(0, [&] {
                started = true;
                session.refresh_recordings(true);
            });
            const auto deadline = Clock::now() + std::chrono::seconds(60);
            while (!started || session.rescanning() || window.ui().recording_list->topLevelItemCount() != count) {
                if (Clock::now() > deadline) die("the refresh did not end");
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            }
            QCoreApplication::processEvents();
            run.gap = gaps.stop();
            const int listed = window.ui().recording_list->topLevelItemCount();
            if (scanned != static_cast<std::size_t>(count) || listed != count)
                die("scanned " + std::to_string(scanned) + " and listed " + std::to_string(listed) + " of " +
                    std::to_string(count) + " recordings");
            run.memory_kib = rss_kib() - rss_empty;
            runs.push_back(run);
        }
    }

    for (const SizeRun& run : runs) {
        const std::string n = count_text(run.count);
        std::printf("recordings: %d\n", run.count);
        std::printf("refresh_recordings:       %8.2f ms (%.1f us per recording)\n", run.refresh * 1000,
                    run.refresh / run.count * 1e6);
        std::printf("scan_recordings:          %8.2f ms (anchor; %.1f us per recording)\n", run.scan * 1000,
                    run.scan / run.count * 1e6);
        std::printf("ratio refresh/scan: %.2f (goal <= 1.30)\n", run.refresh / run.scan);
        std::printf("longest time without an event-loop turn during a refresh: %.1f ms (goal <= 100 ms)\n", run.gap * 1000);
        std::printf("window memory: %ld KiB resident empty, +%ld KiB with %d entries (%.2f KiB each)\n", rss_empty,
                    run.memory_kib, run.count, static_cast<double>(run.memory_kib) / run.count);
        summary("window refresh of " + n + " vs scan_recordings",
                "refresh_recordings " + milliseconds_text(run.refresh) + " (" + microseconds_text(run.refresh / run.count) +
                    " each)",
                "scan_recordings " + milliseconds_text(run.scan), run.refresh / run.scan, Goal::at_most(1.30));
        summary("window event-loop gap during a refresh of " + n + ", ms", "longest gap between two turns", "-",
                run.gap * 1000, Goal::at_most(100));
        summary("window memory with " + n + " entries, MiB", "resident beyond the empty window", "-",
                run.memory_kib / 1024.0, Goal::none());
    }
    if (runs.size() > 1) {
        const SizeRun &small = runs.front(), &large = runs.back();
        const double small_each = small.refresh / small.count, large_each = large.refresh / large.count;
        summary("window refresh per recording, " + count_text(large.count) + " vs " + count_text(small.count),
                "refresh_recordings " + microseconds_text(large_each) + " each",
                "refresh_recordings " + microseconds_text(small_each) + " each", large_each / small_each, Goal::none());
        const double small_memory = static_cast<double>(small.memory_kib) / small.count,
                     large_memory = static_cast<double>(large.memory_kib) / large.count;
        summary("window memory per entry, " + count_text(large.count) + " vs " + count_text(small.count),
                std::to_string(static_cast<int>(large_memory * 1024)) + " bytes each",
                std::to_string(static_cast<int>(small_memory * 1024)) + " bytes each", large_memory / small_memory,
                Goal::none());
    }
    std::printf("first painted window:     %8.1f ms after the program started\n", first_paint * 1000);
    return 0;
}
