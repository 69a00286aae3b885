/*
 * Runs the Qt event loop by hand for tests and feeds a session the reports its import workers
 * would send. Both report helpers follow one path: connect to a signal, emit through the worker
 * hub with the current attempt number, then process events in wait_until until the effect shows.
 * Call them on the session's own thread.
 */
#include "session_support.h"

#include <cstdlib>
#include <ctime>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include "session/session.h"
#include "test_support.h"

namespace kestrova::test {

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // done() is tested before the clock, so a condition that already holds succeeds even with
        // a timeout of 0.
        if (timer.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents returns early when nothing is pending; the sleep keeps the loop from
        // spinning.
        QThread::msleep(5);
    }
    return true;
}

void use_test_time_zone() {
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
}

void save_sign_in(const std::filesystem::path& settings) {
    std::filesystem::create_directories(settings);
    SessionStore(settings / "session.token").save("c2Vzc2lvbi10b2tlbi1vZi1hLXNpZ25lZC1pbi11c2Vy");
}

bool report_progress(Session& session, const std::vector<ClipProgress>& progresses) {
    int rebuilt = 0;
    const auto counting = QObject::connect(&session, &Session::list_changed, [&] { ++rebuilt; });
    // The session drops reports that carry another attempt's number.
    const int attempt = session.import_attempt();
    for (const ClipProgress& progress : progresses)
        session.worker_hub()->report([&](ImportSignals& s) { Q_EMIT s.clip(attempt, progress); });
    // One rebuild is enough, since several reports can share it.
    const bool listed = wait_until([&] { return rebuilt > 0; });
    // The lambda refers to the local counter, so it must be disconnected before returning.
    QObject::disconnect(counting);
    return listed;
}

bool report_drive_check(Session& session, const std::string& error) {
    const int attempt = session.import_attempt();
    bool checked = false;
    // Queued as the session's own slot is, so it runs after it.
    const auto seen = QObject::connect(&session.reports(), &ImportSignals::drive_checked, &session,
                                       [&] { checked = true; }, Qt::QueuedConnection);
    session.worker_hub()->report(
        [&](ImportSignals& s) { Q_EMIT s.drive_checked(attempt, {}, QString::fromStdString(error)); });
    const bool taken = wait_until([&] { return checked; });
    QObject::disconnect(seen);
    return taken;
}

ClipProgress reported_recording(const std::filesystem::path& recordings, int n, ClipState state) {
    const std::string unit = unit_id_for("site_tokyo", n);
    Json metadata = orvane_metadata(unit);
    // The remainder keeps the hour to one digit: n = 12 is shot at 02:00, like n = 2, and only the
    // unit id tells them apart.
    metadata["created_at"] = "2026-09-10T0" + std::to_string(n % 10) + ":00:00.000+09:00";
    const std::filesystem::path path = write_recording(recordings, unit, metadata);
    return ClipProgress{.name = unit, .path = path, .state = state, .unit_id = unit};
}

}  // namespace kestrova::test
