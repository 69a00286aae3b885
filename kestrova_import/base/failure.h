#pragma once

// The failures users see, and the cancel event that long operations test. Everything
// else in the program builds on these, so they stay free of other project headers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace kestrova {

// A failure whose message (a complete Japanese sentence) is shown to the user unchanged.
class ImportFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* MSG_CANCELLED = "処理を中止しました。";
// Shown for a failure the code did not expect; no technical detail ever reaches the user.
inline constexpr const char* MSG_UNEXPECTED =
    "予期しない問題が発生しました。アプリを終了して、もう一度起動してください。解決しない場合は管理者に連絡してください。";

// Raised when a cancel event is set. Handlers that must let a cancel through catch it first.
class ImportCancelled : public ImportFailure {
public:
    ImportCancelled() : ImportFailure(MSG_CANCELLED) {}
    // A cancel that the operation words in its own sentence (the device cleanup does).
    explicit ImportCancelled(const char* message) : ImportFailure(message) {}
};

// Thread-safe flag set by the owner of a job and tested by its worker. Waits on it
// end as soon as it is set, so back-off sleeps and polls react at once.
class CancelEvent {
public:
    CancelEvent() = default;
    // Whoever saw the event set may destroy it at once: this waits for a set() still inside.
    ~CancelEvent();
    CancelEvent(const CancelEvent&) = delete;
    CancelEvent& operator=(const CancelEvent&) = delete;
    void set();
    void clear();
    bool is_set() const { return flag_.load(std::memory_order_acquire); }
    // Waits up to `timeout`; true when the event is (or becomes) set.
    bool wait_for(std::chrono::milliseconds timeout) const;

private:
    std::atomic<bool> flag_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
};

// Does nothing for an absent or clear event; throws ImportCancelled when it is set.
void check_cancelled(const CancelEvent* cancel_event);

}  // namespace kestrova
