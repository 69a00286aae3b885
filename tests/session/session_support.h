#pragma once

// What the session's tests share with the desktop's: waiting on the event loop with a
// deadline, and the fixed time zone the time labels are checked in.

#include <functional>

namespace kestrova::test {

// Processes events until `done` or the deadline; returns `done()`.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000);

// The time zone every test of labels and recordings runs in (Asia/Tokyo).
void use_test_time_zone();

}  // namespace kestrova::test
