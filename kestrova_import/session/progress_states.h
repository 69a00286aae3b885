#pragma once

// `progress_states`: the latest state of each device recording seen in this connection, by
// recording name, in first-insertion order; a later state of the same name replaces the value
// in place, and a removed name that comes back goes to the end.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "recording/recording.h"

namespace kestrova {

class ProgressStates {
public:
    void set(const ClipProgress& progress);
    const ClipProgress* find(const std::string& name) const;
    bool erase(const std::string& name);
    void clear() {
        entries_.clear();
        index_.clear();
    }
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::vector<std::pair<std::string, ClipProgress>> entries_;
    std::unordered_map<std::string, std::size_t> index_;  // name to its position in entries_
};

}  // namespace kestrova
