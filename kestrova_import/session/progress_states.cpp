/*
 * Keeps entries in a vector for order and a hash index from name to position for lookup; the two
 * must change together.
 */
#include "session/progress_states.h"

namespace kestrova {

void ProgressStates::set(const ClipProgress& progress) {
    if (auto found = index_.find(progress.name); found != index_.end()) {
        entries_[found->second].second = progress;
        return;
    }
    index_.emplace(progress.name, entries_.size());
    entries_.emplace_back(progress.name, progress);
}

const ClipProgress* ProgressStates::find(const std::string& name) const {
    auto found = index_.find(name);
    return found == index_.end() ? nullptr : &entries_[found->second].second;
}

bool ProgressStates::erase(const std::string& name) {
    auto found = index_.find(name);
    if (found == index_.end()) return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(found->second));
    // Entries behind the removed one moved down a place, so the stored positions are rebuilt from
    // scratch.
    index_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
    return true;
}

}  // namespace kestrova
