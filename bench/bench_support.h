#pragma once

// Small pieces every benchmark uses: wall time, peak memory, child processes, and the
// summary rows that bench/run.sh gathers into one table.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrova::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Peak resident memory of this process so far, in KiB.
inline long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A file or folder removed, with everything in it, when the benchmark leaves its scope.
struct RemovedAtEnd {
    std::filesystem::path path;
    ~RemovedAtEnd() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
    std::exit(1);
}

// A figure of a process from /proc/PID/status in MiB ("VmHWM:" its peak, "VmRSS:" now);
// absent once the process is gone.
inline std::optional<double> status_mib(const std::string& pid, const char* key) {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(key)) return std::strtod(line.c_str() + std::strlen(key), nullptr) / 1024.0;
    return std::nullopt;
}

// Where a child's standard streams go: "" inherits, anything else is a file written anew;
// an `output_fd` of this process (a pipe) takes the place of `output`.
struct ChildStreams {
    std::string input = "/dev/null";
    std::string output;
    std::string errors;
    int output_fd = -1;
};

inline pid_t spawn(const std::vector<std::string>& args, const ChildStreams& streams = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, streams.input.c_str(), O_RDONLY, 0);
    if (streams.output_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, streams.output_fd, 1);
    else if (!streams.output.empty())
        posix_spawn_file_actions_addopen(&actions, 1, streams.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!streams.errors.empty())
        posix_spawn_file_actions_addopen(&actions, 2, streams.errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) die("cannot start " + args[0]);
    return pid;
}

inline int wait_exit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a command to its end; exits the benchmark when it fails.
inline void run_or_die(const std::vector<std::string>& args, const ChildStreams& streams = {}) {
    if (wait_exit(spawn(args, streams)) != 0) die(args[0] + " exited with a failure");
}

// A child's own run: its wall time and its peak resident memory (the process itself, not
// its children), read from /proc while it runs.
struct ChildRun {
    int exit_code = -1;
    double seconds = 0;
    double peak_mib = 0;
};

inline ChildRun run_measured(const std::vector<std::string>& args, const ChildStreams& streams = {}) {
    ChildRun run;
    const auto start = Clock::now();
    const pid_t pid = spawn(args, streams);
    const std::string id = std::to_string(pid);
    int status = 0;
    for (;;) {
        if (auto peak = status_mib(id, "VmHWM:")) run.peak_mib = std::max(run.peak_mib, *peak);
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) die("lost " + args[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.seconds = seconds_since(start);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The goal of a summary row: the value at most or at least this much, or no goal.
struct Goal {
    enum class Kind { none, at_most, at_least } kind = Kind::none;
    double value = 0;
    static Goal at_most(double v) { return {Kind::at_most, v}; }
    static Goal at_least(double v) { return {Kind::at_least, v}; }
    static Goal none() { return {}; }
};

// One row of the summary that bench/run.sh prints at the end: what was measured, the
// program's figure, the anchor's figure, the ratio (or the value itself when there is no
// anchor), the goal and whether it is met. A tab-separated line starting "@summary".
inline void summary(const std::string& name, const std::string& program, const std::string& anchor, double ratio,
                    Goal goal) {
    std::string goal_text = "-", met = "-";
    char number[32];
    if (goal.kind != Goal::Kind::none) {
        std::snprintf(number, sizeof number, "%.2f", goal.value);
        goal_text = std::string(goal.kind == Goal::Kind::at_most ? "<= " : ">= ") + number;
        const bool ok = goal.kind == Goal::Kind::at_most ? ratio <= goal.value : ratio >= goal.value;
        met = ok ? "yes" : "no";
    }
    std::printf("@summary\t%s\t%s\t%s\t%.3f\t%s\t%s\n", name.c_str(), program.c_str(), anchor.c_str(), ratio,
                goal_text.c_str(), met.c_str());
    std::fflush(stdout);
}

inline std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

inline std::string milliseconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", seconds * 1000);
    return text;
}

inline std::string rate_text(double mib_per_second) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f MiB/s", mib_per_second);
    return text;
}

// 10000 -> "10,000", as the summary's row names write counts.
inline std::string count_text(long long n) {
    std::string digits = std::to_string(n < 0 ? -n : n), text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return (n < 0 ? "-" : "") + text;
}

// 1024 -> "1 GiB", 20 -> "20 MiB": a size in MiB as the row names write it.
inline std::string mib_text(unsigned long long mib) {
    return mib >= 1024 && mib % 1024 == 0 ? std::to_string(mib / 1024) + " GiB" : std::to_string(mib) + " MiB";
}

inline std::string microseconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f us", seconds * 1e6);
    return text;
}

// Median of a few figures (the middle one; the lower middle for an even count).
inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[(values.size() - 1) / 2];
}

}  // namespace kestrova::bench
