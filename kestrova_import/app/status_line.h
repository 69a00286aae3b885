#pragma once

// The command line's live status line: while a recording is copied and checked, one line on
// standard error, rewritten in place a few times a second, says which file is copied, how
// much of it, how fast and how long it will take, or that the device's check is awaited.
// It exists only when standard error is a terminal, and it is cleared before every regular
// line, so that standard output stays exactly what it is without it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "orvane/import.h"

namespace kestrova {

// The line for a step: `copied` bytes of the growing file, its throughput once measured,
// and the time since the step began. Empty for a step that shows nothing.
std::string status_text(const CopyStep& step, std::uint64_t copied, std::optional<double> bytes_per_second,
                        std::chrono::milliseconds elapsed);

// The longest beginning of `text` that fits in `columns` terminal columns (East Asian wide
// characters take two), so that the line never wraps and a carriage return reaches its start.
std::string fit_columns(std::string_view text, int columns);

class StatusLine {
public:
    // The status line on standard error; absent when standard error is no terminal.
    static std::unique_ptr<StatusLine> on_terminal();
    // Clears the line.
    ~StatusLine();
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

    // Shows this step from the next redraw on.
    void set(const CopyStep& step);
    // Clears the line and forgets the step: call before printing a regular line.
    void end_step();

private:
    StatusLine();
    void run();
    void draw_locked();
    void clear_locked();

    using Clock = std::chrono::steady_clock;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool drawn_ = false;
    CopyStep step_;
    Clock::time_point step_start_;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;  // of the file being pulled
    std::thread thread_;
};

}  // namespace kestrova
