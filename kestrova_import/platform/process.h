#pragma once

// Child processes, the standard streams and the user's interrupt.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::platform {

namespace fs = std::filesystem;

// An existing regular file that this user may execute.
bool is_executable_file(const fs::path& path);
// The first executable of that name on the search path (PATH; with PATHEXT on Windows).
std::optional<fs::path> find_on_search_path(const std::string& name);

// What a child run with its standard output collected gave.
struct ChildOutput {
    bool started = false;    // false: the program could not be started
    bool signalled = false;  // ended by a signal (a crash, an interrupt, a kill): no exit code
    int exit_code = -1;
    std::string output;      // its standard output; standard error is read and dropped
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs `program` (looked up on the search path when it has no folder) with `arguments` and
// exactly `environment` (this process's own when null), standard input on the null device, without a console window
// (Windows) and with no signal blocked or ignored that this process blocks or ignores for
// itself (elsewhere), and collects its standard output. `keep_going` is called before the
// start and at least every 200 ms while the child runs; when it throws, the child is asked
// to stop, given 2 s, killed, reaped, and the exception passes on.
ChildOutput run_collecting(const fs::path& program, const std::vector<std::string>& arguments,
                           const Environment* environment, const std::function<void()>& keep_going);

// Opens a folder in the desktop's file manager; false when the command could not start or
// exited with a failure. A command still running after `wait` has shown the folder (some
// file managers stay in the foreground) and is left to run.
bool open_in_file_manager(const fs::path& directory, std::chrono::milliseconds wait = std::chrono::seconds(10));
// Shows a folder selected in its parent by the platform's file manager where it has a
// command for that (Explorer, Finder): true when that worked, false when it failed, with the
// same wait as open_in_file_manager. Absent where there is none; the caller then opens the
// parent folder itself.
std::optional<bool> select_in_file_manager(const fs::path& folder,
                                           std::chrono::milliseconds wait = std::chrono::seconds(10));

// Makes standard output and standard error exist: a missing one is opened on the null device.
void ensure_standard_streams();
// Creates `path` exclusively with mode 0600 and sends both standard streams to it,
// flushed line by line. Throws std::system_error; writes nothing on failure.
void redirect_standard_streams(const fs::path& path);
// True once redirect_standard_streams succeeded: standard error is a diagnostic file, not
// something a user reads.
bool diagnostic_output_active();

// Sends standard error to the null device while it lives, for work inside libraries that
// write their own diagnostics there (libpng on a broken image) where the program's output
// must stay exactly what it prints itself.
class SilencedStandardError {
public:
    SilencedStandardError();
    ~SilencedStandardError();
    SilencedStandardError(const SilencedStandardError&) = delete;
    SilencedStandardError& operator=(const SilencedStandardError&) = delete;

private:
    int saved_ = -1;
};

// The width in columns of the terminal that standard error writes to, once it takes the
// sequences that rewrite a line in place (carriage return, erase to the end of the line);
// absent when standard error is no terminal (a pipe, a file, the diagnostic output).
std::optional<int> error_terminal_columns();

// Calls `handler` on a helper thread (never in signal context) at each Ctrl+C.
void on_interrupt(void (*handler)());

}  // namespace kestrova::platform
