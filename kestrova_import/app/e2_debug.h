#pragma once

// The E2 diagnostics tool's entry point (`--e2-debug`): its arguments, the connection to one E2,
// the lock that keeps desktop windows from syncing that E2 while the tool works on it, and the
// report written at the end. What the tool checks and exercises is e2/debugger.h.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2/debugger.h"
#include "recording/import_lock.h"

namespace kestrova::e2::debugger {

// The tool after `--e2-debug`. Returns the exit code: 0 when every check passed or was
// observed, 1 when one failed or was blocked, 2 when the run stopped without a report.
int main(const std::vector<std::string>& args);

namespace detail {

// The single-instance lock of the desktop's work workspace, taken for the exercises so that no
// window starts syncing meanwhile. `window_open` when a window holds it; no lock either when
// there is no workspace root (no window has one open).
struct WindowLock {
    std::filesystem::path root;  // the window's workspace root
    bool window_open = false;
    std::optional<ImportLock> lock;
};
WindowLock lock_out_windows();

}  // namespace detail

}  // namespace kestrova::e2::debugger
