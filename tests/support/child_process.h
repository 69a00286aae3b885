#pragma once

// The one way tests run another program, or a function in a forked copy of the test: its
// output read line by line or whole, every wait bounded by a deadline, and the child killed
// and reaped on every way out. Children start with default signal handling and no blocked
// signals, whatever the test process set for itself.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::test {

struct ChildExit {
    int exit_code = -1;  // -1 when it ended by a signal
    int signal = 0;
    bool timed_out = false;  // it was still running at the deadline and was killed
};

struct ChildOptions {
    // Replaces the inherited environment when set ("NAME=value" entries).
    std::optional<std::vector<std::string>> environment;
    // Written to standard input, which is then closed; standard input is /dev/null when empty.
    std::string input;
    // Standard error read apart from standard output (errors()); otherwise both are one stream.
    bool separate_errors = false;
    // Both streams go to this file (created, 0600) instead of being read by the test.
    std::optional<std::filesystem::path> output_file;
    // The child leads a process group of its own; signal() and the final kill reach the whole group.
    bool own_process_group = false;
};

class ChildProcess {
public:
    // Starts `argv[0]` (searched on PATH) with the arguments. A program that cannot be
    // executed ends at once with exit code 127.
    explicit ChildProcess(std::vector<std::string> argv, ChildOptions options = {});
    // Runs `body` in a forked copy of this process; its standard output is read as a program's
    // would be and its return value is the exit code. Nothing of the test runs after it. The
    // body writes with ::write: the stdio buffers it inherited hold the test's own output.
    static ChildProcess fork(const std::function<int()>& body);
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return !exit_; }

    // The next line of standard output (without its "\n"); absent at the end of the output
    // or when none is complete by the deadline.
    std::optional<std::string> line(std::chrono::milliseconds deadline);
    // Reads until `text` appears anywhere in standard output; false at the end of output or deadline.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds deadline);
    // Everything read from standard output (and standard error, unless kept apart) so far.
    const std::string& output() const { return output_; }
    const std::string& errors() const { return errors_; }

    // Sends a signal to the child (to its group when it leads one).
    void signal(int number);
    // Waits up to `deadline` for the child to end, reading its output meanwhile; absent while
    // it still runs. Output is read on until its end, or for at most half a second more, as a
    // descendant may keep the pipe open.
    std::optional<ChildExit> wait(std::chrono::milliseconds deadline);
    // Waits up to `deadline`, then kills the child; returns how it ended.
    ChildExit finish(std::chrono::milliseconds deadline);

private:
    ChildProcess() = default;
    // Reads what is available within `timeout`; false when no stream is open any more.
    bool pump(std::chrono::milliseconds timeout);
    bool reap(bool block);
    void kill_now();

    pid_t pid_ = -1;
    bool group_ = false;
    int out_ = -1;
    int err_ = -1;
    std::string output_, errors_;
    std::size_t line_start_ = 0;
    std::optional<ChildExit> exit_;
};

struct ProcessResult {
    int exit_code = -1;  // -1 when killed by a signal
    int signal = 0;
    std::string output;  // standard output and standard error together
};

// Runs a program with arguments to its end (killed after `deadline`) and collects its output.
ProcessResult run_process(const std::vector<std::string>& argv, std::string_view input = {},
                          std::chrono::milliseconds deadline = std::chrono::minutes(5));

// What a bubblewrap sandbox over the whole system changes for the program run in it.
struct Sandbox {
    std::optional<std::filesystem::path> hosts_file;  // bound over /etc/hosts
    std::vector<std::pair<std::string, std::string>> env;
    // Further folders or files (first) bound over paths of the system (second), writable. The
    // second must not be a link: bubblewrap 0.12 refuses to mount onto one.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> binds;
};

// The bubblewrap command line that runs argv in the sandbox (looked up on the sandbox's PATH),
// with every variable cleared that would let this machine steer kestrova-importer: adb
// locations, proxies, bundles, origins.
std::vector<std::string> sandbox_command(const Sandbox& sandbox, const std::vector<std::string>& argv);

// run_process of sandbox_command.
ProcessResult run_in_sandbox(const Sandbox& sandbox, const std::vector<std::string>& argv,
                             std::chrono::milliseconds deadline = std::chrono::minutes(5));

}  // namespace kestrova::test
