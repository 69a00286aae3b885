#pragma once

// What the session's tests share with the desktop's: waiting on the event loop with a
// deadline, the fixed time zone the time labels are checked in, and staging a session's state
// the way its workers report it.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "recording/recording.h"

namespace kestrova {
class Session;
}

namespace kestrova::test {

// Processes events until `done` or the deadline; returns `done()`.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000);

// The time zone every test of labels and recordings runs in (Asia/Tokyo).
void use_test_time_zone();

// Saves a sign-in in `settings` (its session.token), as a signed-in user has one: the
// session makes its gateway from it. No request leaves the PC for it.
void save_sign_in(const std::filesystem::path& settings);

// Reports these progresses as the current import would; true once the list they lead to is built.
bool report_progress(Session& session, const std::vector<ClipProgress>& progresses);
// Reports the current import's Drive check; true once the session has taken it.
bool report_drive_check(Session& session, const std::string& error);

// Recording folder `n` of the site "site_tokyo" in `recordings` (shot at 0n:00 on 10 September
// 2026), as an import reports it: `state` under its unit id as name.
ClipProgress reported_recording(const std::filesystem::path& recordings, int n, ClipState state = ClipState::ready);

}  // namespace kestrova::test
