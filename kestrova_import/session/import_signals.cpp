/*
 * Carries a yes/no answer to a worker that polls for it, and cuts workers' reports off from the
 * signals object.
 */
#include "session/import_signals.h"

#include <chrono>

namespace kestrova {

void Rendezvous::answer(const std::string& key, bool value) {
    {
        std::lock_guard lock(mutex_);
        answers_[key] = value;
    }
    // Set only after the answer is stored, so a worker that sees the flag also finds the answer.
    completed_.set();
}

void Rendezvous::complete() { completed_.set(); }

std::optional<bool> Rendezvous::result(const std::string& key) const {
    std::lock_guard lock(mutex_);
    if (auto found = answers_.find(key); found != answers_.end()) return found->second;
    return std::nullopt;
}

void WorkerHub::detach() {
    std::lock_guard lock(mutex_);
    signals_ = nullptr;
}

bool await_answer(const WorkerHub& hub, const Rendezvous& rendezvous, const std::string& key,
                  const CancelEvent* give_up) {
    using namespace std::chrono_literals;
    while (!rendezvous.completed().wait_for(100ms)) {
        // Reached only while the flag is unset, so an answer already given wins over closing.
        if (hub.closing.load() || (give_up && give_up->is_set())) return false;
    }
    // A flag set by complete() alone leaves no entry under `key`, which counts as false.
    return rendezvous.result(key).value_or(false);
}

}  // namespace kestrova
