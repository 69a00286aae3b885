/*
 * Checks the two steps that lead from what a session is doing to what its user may do.
 * screen_phase reduces a set of facts to one Phase, and ScreenState joins that phase with the
 * selection and three flags to allow or refuse each action. Each step has its own table, and the
 * last test chains them for an import before and after its device is connected. The functions are
 * called on plain values, so no session or event loop is needed.
 */
#include "session/screen_state.h"

#include <gtest/gtest.h>

using namespace kestrova;

namespace {

// Stands for being signed in: the phase cases vary whether a profile is present, not what it
// holds.
const SiteProfile PROFILE{"site_tokyo", "東京", std::string(DEFAULT_API_ORIGIN)};

}  // namespace

TEST(ScreenState, PhaseTexts) {
    const std::vector<std::pair<Phase, std::string>> texts = {
        {Phase::SIGNED_OUT, "signed_out"},
        {Phase::AUTHENTICATING, "authenticating"},
        {Phase::DISCONNECTED, "disconnected"},
        {Phase::CONNECTING, "connecting"},
        {Phase::COPYING, "copying"},
        {Phase::READY, "ready"},
        {Phase::COPYING_AND_APPROVING, "copying_and_approving"},
        {Phase::APPROVING, "approving"},
        {Phase::DELETING, "deleting"},
        {Phase::SWITCHING, "switching"},
        {Phase::WAITING_TO_DELETE, "waiting_to_delete"},
        {Phase::CLOSING, "closing"},
    };
    for (const auto& [phase, text] : texts) {
        EXPECT_EQ(to_string(phase), text);
        // The way back from text to phase requires every text to be distinct.
        EXPECT_EQ(phase_from_string(text), phase);
    }
    // Parsing is case-sensitive, and an unknown text gives an empty result instead of a default
    // phase.
    EXPECT_FALSE(phase_from_string("READY"));
}

TEST(ScreenState, ScreenPhaseRulesInOrder) {
    struct Case {
        std::string label;
        // Facts a row leaves out keep their defaults, so {} is a session with no profile and no
        // job.
        PhaseFacts facts;
        Phase phase;
    };
    // Rows set several facts at once to show which rule wins. The order is closing, no profile,
    // switching, deleting, discard job, uploading, import, and last the connection alone. For
    // example, a discard job with an upload running gives DELETING because the discard is asked
    // first. An upload job without the uploading flag gives READY: the flag decides, not the job.
    const std::vector<Case> cases = {
        {"closing wins over everything", {.profile = PROFILE, .job = JobKind::import, .connected = true, .uploading = true,
                                          .switching = true, .deleting = true, .closing = true}, Phase::CLOSING},
        {"closing without a profile", {.job = JobKind::login, .closing = true}, Phase::CLOSING},
        {"no profile", {}, Phase::SIGNED_OUT},
        {"no profile, login", {.job = JobKind::login}, Phase::AUTHENTICATING},
        {"no profile, restore", {.job = JobKind::restore, .connected = true}, Phase::AUTHENTICATING},
        {"no profile, import", {.job = JobKind::import, .connected = true}, Phase::SIGNED_OUT},
        {"no profile, switching", {.switching = true}, Phase::SIGNED_OUT},
        {"no profile, uploading", {.uploading = true}, Phase::SIGNED_OUT},
        {"switching and deleting", {.profile = PROFILE, .switching = true, .deleting = true}, Phase::SWITCHING},
        {"deleting during a discard job", {.profile = PROFILE, .job = JobKind::discard, .deleting = true},
         Phase::WAITING_TO_DELETE},
        {"discard job", {.profile = PROFILE, .job = JobKind::discard, .connected = true, .uploading = true}, Phase::DELETING},
        {"upload beside an import, not connected", {.profile = PROFILE, .job = JobKind::import, .uploading = true},
         Phase::COPYING_AND_APPROVING},
        {"upload as the foreground job", {.profile = PROFILE, .job = JobKind::upload, .connected = true, .uploading = true},
         Phase::APPROVING},
        {"upload beside a login", {.profile = PROFILE, .job = JobKind::login, .uploading = true}, Phase::APPROVING},
        {"import, not connected", {.profile = PROFILE, .job = JobKind::import}, Phase::CONNECTING},
        {"import, connected", {.profile = PROFILE, .job = JobKind::import, .connected = true}, Phase::COPYING},
        {"idle, connected", {.profile = PROFILE, .connected = true}, Phase::READY},
        {"idle, not connected", {.profile = PROFILE}, Phase::DISCONNECTED},
        {"upload job without uploading set", {.profile = PROFILE, .job = JobKind::upload, .connected = true}, Phase::READY},
        {"restore with a profile", {.profile = PROFILE, .job = JobKind::restore}, Phase::DISCONNECTED},
    };
    for (const auto& c : cases) EXPECT_EQ(screen_phase(c.facts), c.phase) << c.label;
}

TEST(ScreenState, PermissionMatrix) {
    // Phase, then whether it allows switching the site, connecting, approving and deleting.
    struct Row {
        Phase phase;
        // These columns hold the phase's part of the answer only; approving and deleting also
        // depend on the selection and flags. The last is called remove because delete is a
        // keyword.
        bool switch_site, connect, approve, remove;
    };
    // Switching the site is refused only when signed out, authenticating or closing. COPYING
    // allows approving and deleting but not a second connection, while DISCONNECTED allows
    // approving but not deleting.
    const std::vector<Row> matrix = {
        {Phase::SIGNED_OUT, false, false, false, false},
        {Phase::AUTHENTICATING, false, false, false, false},
        {Phase::DISCONNECTED, true, true, true, false},
        {Phase::CONNECTING, true, false, false, false},
        {Phase::COPYING, true, false, true, true},
        {Phase::READY, true, true, true, true},
        {Phase::COPYING_AND_APPROVING, true, false, false, false},
        {Phase::APPROVING, true, false, false, false},
        {Phase::DELETING, true, false, false, false},
        {Phase::SWITCHING, true, false, false, false},
        {Phase::WAITING_TO_DELETE, true, false, false, false},
        {Phase::CLOSING, false, false, false, false},
    };
    // A new phase needs a row here, and this count and the one at the end raised with it.
    ASSERT_EQ(matrix.size(), 12u);
    int checked = 0;
    for (const auto& row : matrix) {
        for (const Selection selection : {Selection::ready, Selection::problem, Selection::none}) {
            for (int bits = 0; bits < 8; ++bits) {
                // bits runs through all eight flag combinations: bit 0 is source_available, bit 1
                // problem_accessible and bit 2 drive_ready. With bits = 5, binary 101, the source
                // is available and Drive is ready, but the problem is not accessible.
                ScreenState s{row.phase, selection, (bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
                const std::string where = std::string(to_string(row.phase)) + " " + std::string(to_string(selection)) + " source=" +
                                          std::to_string(s.source_available) + " problem=" +
                                          std::to_string(s.problem_accessible) + " drive=" + std::to_string(s.drive_ready);
                // Switching and connecting are compared with the row alone, which proves that
                // neither selection nor flags affect them.
                EXPECT_EQ(s.can_switch_site(), row.switch_site) << where;
                EXPECT_EQ(s.can_connect(), row.connect) << where;
                EXPECT_EQ(s.can_approve(), row.approve && selection == Selection::ready && s.drive_ready) << where;
                // Each flag counts only for its own kind of selection: an accessible problem does
                // not make a ready recording deletable. With nothing selected, deletion is refused
                // whatever the flags say.
                EXPECT_EQ(s.can_delete(), row.remove && ((selection == Selection::ready && s.source_available) ||
                                                         (selection == Selection::problem && s.problem_accessible)))
                    << where;
                ++checked;
            }
        }
    }
    // 12 phases, 3 selections and 8 flag combinations make 288 checks, so a loop that skipped some
    // would be noticed.
    EXPECT_EQ(checked, 12 * 3 * 8);
}

TEST(ScreenState, DefaultsAllowNothingThatNeedsASelection) {
    // Only the phase is given, so the refusals below come from the default selection and flags,
    // not from READY, which permits all these actions.
    ScreenState s{Phase::READY};
    EXPECT_EQ(s.selection, Selection::none);
    EXPECT_TRUE(s.can_connect());
    EXPECT_FALSE(s.can_approve());
    EXPECT_FALSE(s.can_delete());
    // A reviewable recording without a Drive check cannot be approved, even when connected.
    EXPECT_FALSE((ScreenState{Phase::READY, Selection::ready, true, false, false}.can_approve()));
    EXPECT_TRUE((ScreenState{Phase::READY, Selection::ready, true, false, true}.can_approve()));
    // The same import before and after the device is confirmed.
    ScreenState connecting{screen_phase({.profile = PROFILE, .job = JobKind::import}), Selection::ready, true, false, true};
    // The connected flag is the only difference from the state above. It turns CONNECTING into
    // COPYING, and that alone opens approval and deletion for the same recording.
    ScreenState copying{screen_phase({.profile = PROFILE, .job = JobKind::import, .connected = true}), Selection::ready, true, false, true};
    EXPECT_FALSE(connecting.can_approve());
    EXPECT_FALSE(connecting.can_delete());
    EXPECT_TRUE(copying.can_approve());
    EXPECT_TRUE(copying.can_delete());
}
