/*
 * Keeps one line on standard error up to date while a recording is copied and checked. Callers
 * hand over the current step with set() and withdraw it with end_step(), while a thread started by
 * the constructor wakes every 250 ms, looks at the size of the growing local file, turns it into
 * text and rewrites the line. The step, its samples and the two flags are shared between caller
 * and thread under one mutex, which the functions ending in _locked expect to be held already.
 */
#include "app/status_line.h"

#include <cstdio>

#include "platform/files.h"
#include "platform/process.h"
#include "recording/staging.h"

namespace kestrova {

namespace {

using namespace std::chrono_literals;

constexpr auto REDRAW = 250ms;
// Throughput over the last few seconds, so that it follows a connection that slows down.
constexpr auto RATE_WINDOW = 3s;
// Below this span a rate would rest on too few samples, so none is shown; a step's first redraw
// has only its own sample and a span of 0.
constexpr auto RATE_AT_LEAST = 500ms;

// The carriage return goes back to the first column, and the escape sequence erases from there to
// the end of the line.
constexpr const char* CLEAR = "\r\x1b[K";

// 17秒, 2分05秒, 1時間02分.
std::string duration_text(std::chrono::seconds time) {
    // 125 s gives 2分05秒. 3725 s gives 1時間02分: 3725 / 60 is 62, and 62 % 60 leaves 2 minutes;
    // seconds are dropped from an hour on.
    const long long s = time.count();
    char text[48];
    if (s < 60) std::snprintf(text, sizeof text, "%lld秒", s);
    else if (s < 3600) std::snprintf(text, sizeof text, "%lld分%02lld秒", s / 60, s % 60);
    else std::snprintf(text, sizeof text, "%lld時間%02lld分", s / 3600, s / 60 % 60);
    return text;
}

// Columns of one code point on a terminal: two for the East Asian wide and fullwidth
// ranges, and for "…", which terminals set up for Japanese draw two columns wide.
int columns_of(char32_t c) {
    if (c == U'\u2026') return 2;
    if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
        (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
        (c >= 0xFFE0 && c <= 0xFFE6) || c >= 0x20000)
        return 2;
    return 1;
}

}  // namespace

std::string status_text(const CopyStep& step, std::uint64_t copied, std::optional<double> bytes_per_second,
                        std::chrono::milliseconds elapsed) {
    switch (step.kind) {
        case CopyStep::Kind::pulling: {
            // The file may be larger than the announced size; the clamp keeps the percentage at
            // 100 or below and the subtraction of the remaining bytes from wrapping round.
            copied = std::min(copied, step.size);
            // An empty file counts as complete, which also avoids dividing by zero.
            const std::uint64_t percent = step.size ? copied * 100 / step.size : 100;
            std::string text = step.file + " をコピーしています（" + std::to_string(step.index) + "/" +
                               std::to_string(step.count) + "）：" + gib_text(copied) + " / " + gib_text(step.size) +
                               " GB（" + std::to_string(percent) + "%）";
            if (bytes_per_second && *bytes_per_second > 0) {
                char rate[32];
                std::snprintf(rate, sizeof rate, "%.1f", *bytes_per_second / 1048576.0);
                // Adding 0.5 rounds to the nearest second: 10 MiB left at 4 MiB/s is 2.5 s and
                // shows as 3秒.
                const auto left = std::chrono::seconds(
                    static_cast<long long>(static_cast<double>(step.size - copied) / *bytes_per_second + 0.5));
                text += std::string("、") + rate + " MB/s、残り約" + duration_text(left);
            }
            return text;
        }
        case CopyStep::Kind::device_check:
            return "端末での確認を待っています（経過 " +
                   duration_text(std::chrono::duration_cast<std::chrono::seconds>(elapsed)) + "）";
        case CopyStep::Kind::done:
            return "";
    }
    return "";
}

std::string fit_columns(std::string_view text, int columns) {
    int used = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // The lead byte tells the length of the UTF-8 sequence, so the cut falls between code
        // points and not inside one.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (i + length > text.size()) break;
        // The mask keeps the payload bits of the lead byte. For あ (E3 81 82) it is 0x0F, leaving
        // 3, and the two following bytes bring it to 0x3042.
        char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
        for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        // A wide character that would only half fit is left out: "aあ" in 2 columns gives "a".
        if (used + columns_of(c) > columns) break;
        used += columns_of(c);
        i += length;
    }
    return std::string(text.substr(0, i));
}

// ---------------------------------------------------------------- StatusLine

std::unique_ptr<StatusLine> StatusLine::on_terminal() {
    if (!platform::error_terminal_columns()) return nullptr;
    return std::unique_ptr<StatusLine>(new StatusLine());
}

// The thread is the last member declared, so the mutex, flags and step exist before run() uses
// them.
StatusLine::StatusLine() : thread_([this] { run(); }) {}

StatusLine::~StatusLine() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so the thread cannot miss it between testing the flag and going to
        // sleep; run() tests it again before drawing, so nothing reappears after the clearing.
        stopping_ = true;
        clear_locked();
    }
    changed_.notify_all();
    // The thread uses the members, so it must have ended before they are destroyed.
    thread_.join();
}

void StatusLine::set(const CopyStep& step) {
    std::lock_guard lock(mutex_);
    step_ = step;
    step_start_ = Clock::now();
    // Sizes of the previous file would give the new one a false rate.
    samples_.clear();
    if (step_.kind == CopyStep::Kind::done) clear_locked();
}

void StatusLine::end_step() {
    std::lock_guard lock(mutex_);
    step_ = CopyStep{};
    samples_.clear();
    clear_locked();
}

void StatusLine::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Waiting releases the mutex, which lets set() and end_step() in between redraws; a stop
        // ends the wait early.
        changed_.wait_for(lock, REDRAW, [this] { return stopping_; });
        if (!stopping_) draw_locked();
    }
}

void StatusLine::draw_locked() {
    if (step_.kind == CopyStep::Kind::done) return;
    const auto now = Clock::now();
    std::uint64_t copied = 0;
    std::optional<double> rate;
    if (step_.kind == CopyStep::Kind::pulling) {
        // A failed look-up counts as 0 bytes; an exception leaving the thread would end the
        // program.
        try {
            copied = platform::entry_info(step_.local).size;  // 0 until adb has created it
        } catch (const std::system_error&) {
        }
        // The loop below drops the front while the second sample is itself at least 3 s old, so
        // the front stays the newest sample that spans the whole window, or the oldest there is.
        samples_.emplace_back(now, copied);
        while (samples_.size() > 2 && now - samples_[1].first >= RATE_WINDOW) samples_.pop_front();
        const auto& [then, bytes] = samples_.front();
        // Without growth there is no rate, and the unsigned difference cannot wrap.
        if (now - then >= RATE_AT_LEAST && copied > bytes)
            rate = static_cast<double>(copied - bytes) / std::chrono::duration<double>(now - then).count();
    }
    const std::string text = status_text(step_, copied, rate,
                                         std::chrono::duration_cast<std::chrono::milliseconds>(now - step_start_));
    // Asked at each redraw, so a resized window is followed.
    const std::optional<int> columns = platform::error_terminal_columns();
    if (text.empty() || !columns) return;
    // One column stays free: some terminals wrap as soon as the last one is written.
    const std::string line = std::string("\r") + fit_columns(text, *columns - 1) + "\x1b[K";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
}

void StatusLine::clear_locked() {
    // Writes nothing unless a line is showing, so repeated calls are harmless.
    if (!drawn_) return;
    std::fputs(CLEAR, stderr);
    std::fflush(stderr);
    drawn_ = false;
}

}  // namespace kestrova
