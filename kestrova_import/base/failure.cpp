/*
 * Gives the shared failures their sentences and implements the cancel event: set() wakes waiters
 * in wait_for(), while check_cancelled() turns the flag into an exception.
 */
#include "base/failure.h"

namespace kestrova {

std::string sentence(CommonFailure code, const FailureDetails&) {
    switch (code) {
        case CommonFailure::cancelled: return MSG_CANCELLED;
        case CommonFailure::unexpected: return MSG_UNEXPECTED;
    }
    // Reached only by a value cast from outside the enumerators.
    return MSG_UNEXPECTED;
}

CancelEvent::~CancelEvent() { std::lock_guard lock(mutex_); }

void CancelEvent::set() {
    // Notified under the lock, so set() is done with the condition once the lock is free.
    std::lock_guard lock(mutex_);
    // Changed under the mutex, so a waiter cannot miss the notification between testing the flag
    // and going to sleep.
    flag_.store(true, std::memory_order_release);
    changed_.notify_all();
}

void CancelEvent::clear() {
    std::lock_guard lock(mutex_);
    flag_.store(false, std::memory_order_release);
}

bool CancelEvent::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return is_set(); });
}

void check_cancelled(const CancelEvent* cancel_event) {
    if (cancel_event && cancel_event->is_set()) throw ImportCancelled();
}

}  // namespace kestrova
