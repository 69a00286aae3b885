/*
 * Reduces the window facts to one phase by testing them in a fixed order of precedence, then
 * derives the user's permissions from that phase and, for approving and deleting, from the
 * selection and access flags. Phases also convert to and from fixed texts.
 */
#include "session/screen_state.h"

#include <array>

namespace kestrova {

namespace {

// The phase's numeric value is the index here, so entries must follow the enumerators' order and
// count.
constexpr std::array<std::string_view, 12> PHASE_TEXTS = {
    "signed_out", "authenticating",        "disconnected", "connecting", "copying",   "ready",
    "copying_and_approving", "approving", "deleting",     "switching",  "waiting_to_delete", "closing"};

}  // namespace

std::string_view to_string(Phase phase) { return PHASE_TEXTS[static_cast<std::size_t>(phase)]; }

std::optional<Phase> phase_from_string(std::string_view text) {
    for (std::size_t i = 0; i < PHASE_TEXTS.size(); ++i)
        if (PHASE_TEXTS[i] == text) return static_cast<Phase>(i);
    return std::nullopt;
}

std::string_view to_string(Selection selection) {
    switch (selection) {
        case Selection::none: return "none";
        case Selection::ready: return "ready";
        case Selection::problem: return "problem";
    }
    return "none";
}

Phase screen_phase(const PhaseFacts& facts) {
    auto job_is = [&](JobKind kind) { return facts.job == kind; };
    // The first fact that holds decides, so closing hides a running job or a pending switch.
    if (facts.closing) return Phase::CLOSING;
    if (!facts.profile) return job_is(JobKind::login) || job_is(JobKind::restore) ? Phase::AUTHENTICATING : Phase::SIGNED_OUT;
    if (facts.switching) return Phase::SWITCHING;
    if (facts.deleting) return Phase::WAITING_TO_DELETE;
    if (job_is(JobKind::discard)) return Phase::DELETING;
    // An upload can run beside an import, so this comes before the plain import test, which would
    // otherwise hide the upload.
    if (facts.uploading) return job_is(JobKind::import) ? Phase::COPYING_AND_APPROVING : Phase::APPROVING;
    if (job_is(JobKind::import)) return facts.connected ? Phase::COPYING : Phase::CONNECTING;
    return facts.connected ? Phase::READY : Phase::DISCONNECTED;
}

bool ScreenState::can_switch_site() const {
    return phase != Phase::SIGNED_OUT && phase != Phase::AUTHENTICATING && phase != Phase::CLOSING;
}

bool ScreenState::can_connect() const { return phase == Phase::DISCONNECTED || phase == Phase::READY; }

bool ScreenState::can_approve() const {
    return (phase == Phase::DISCONNECTED || phase == Phase::READY || phase == Phase::COPYING) &&
           selection == Selection::ready && drive_ready;
}

bool ScreenState::can_delete() const {
    // Unlike approval, deletion is refused while DISCONNECTED even when the flags are set.
    if (phase != Phase::READY && phase != Phase::COPYING) return false;
    return (selection == Selection::ready && source_available) ||
           (selection == Selection::problem && problem_accessible);
}

}  // namespace kestrova
