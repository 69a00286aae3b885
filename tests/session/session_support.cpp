#include "session_support.h"

#include <cstdlib>
#include <ctime>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace kestrova::test {

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

void use_test_time_zone() {
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
}

}  // namespace kestrova::test
