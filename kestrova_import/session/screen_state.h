#pragma once

// Which user actions the window allows at a moment: a pure mapping from a few window
// facts to a workflow phase, and a record that answers the four permission questions.

#include <optional>
#include <string>
#include <string_view>

#include "service/site.h"

namespace kestrova {

enum class Phase {
    SIGNED_OUT,
    AUTHENTICATING,
    DISCONNECTED,
    CONNECTING,
    COPYING,
    READY,
    COPYING_AND_APPROVING,
    APPROVING,
    DELETING,
    SWITCHING,
    WAITING_TO_DELETE,
    CLOSING,
};

// The phase's fixed lower-case text ("signed_out", ...).
std::string_view to_string(Phase phase);
std::optional<Phase> phase_from_string(std::string_view text);

// The kinds of job the window runs: one foreground job at a time, and an upload beside an import.
enum class JobKind { login, restore, import, discard, upload };

// The window facts, given by name: screen_phase({.profile = profile_, .job = JobKind::import, .connected = true}).
struct PhaseFacts {
    std::optional<SiteProfile> profile = std::nullopt;
    // Kind of the foreground job, or absent.
    std::optional<JobKind> job = std::nullopt;
    bool connected = false;
    bool uploading = false;
    bool switching = false;
    bool deleting = false;
    bool closing = false;
};

Phase screen_phase(const PhaseFacts& facts);

// What the list's selection is: a reviewable recording, a problem entry, or nothing.
enum class Selection { none, ready, problem };
// "none", "ready" or "problem", for logs and test messages.
std::string_view to_string(Selection selection);

struct ScreenState {
    Phase phase;
    Selection selection = Selection::none;
    bool source_available = false;
    bool problem_accessible = false;
    bool drive_ready = false;

    bool can_switch_site() const;
    bool can_connect() const;
    bool can_approve() const;
    bool can_delete() const;

    bool operator==(const ScreenState&) const = default;
};

}  // namespace kestrova
