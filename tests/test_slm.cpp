// Link set control (LLSC) and link set activation control (LSAC): every state
// of both machines against the causes it handles and a sample of those it
// does not, with the exact lines, the link state control commands the card
// receives, timer 17 and the state written.
#include <string>
#include <vector>

#include "daemon/init.hpp"
#include "daemon/mtp3_ids.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "daemon/mtp3_slm.hpp"
#include "daemon/mtp3_timer.hpp"
#include "tests/test_stm_net.hpp"

using namespace stm_net;

namespace {

// Passed as the caller argument, so every entry and warning line carries ":7".
constexpr int CALLER = 7;
constexpr int EMERGENCY_MARK = 7;  // neither -1 nor 0: shows whether a row wrote the word

// One row of the LSAC table. lines come after the entry line, commands are the expected link state
// control requests, and emergency is link set 0's emergency word afterwards. t17 says whether
// timer 17 must be running for link (0, 1).
struct lsac_case {
    int state;
    int cause;
    std::vector<std::string> lines;  // after the "caller/cause/ls/link follow" line
    std::vector<unsigned long> commands;
    int new_state;
    int emergency;
    bool t17;
};

// Log line prefixes: level letter, module, then function.
const std::string INACT = "W:mtp3_slm:mtp3_lsac_inactive:";
const std::string ARS = "W:mtp3_slm:mtp3_lsac_ars:";
const std::string ACT = "W:mtp3_slm:mtp3_lsac_active:";
const std::string LSAC_W = "W:mtp3_slm:mtp3_lsac:";
const std::string LSAC_I = "I:mtp3_slm:mtp3_lsac:";
// These lines are written when link availability control is reached. Caller 114 here matches the
// caller that every expected card command carries.
const std::string TLAC_50 = "I:mtp3_stm:mtp3_tlac:caller/cause/ls/link follow:114:50:0:1";
const std::string TLAC_51 = "I:mtp3_stm:mtp3_tlac:caller/cause/ls/link follow:114:51:0:1";
const std::string TLAC_UNAVAIL = "I:mtp3_stm:mtp3_tlac:unavail:ls/link/coip/cbip follow:0:1:0:0";
// These are the lines link set control writes when LSAC hands it cause 125 or 126 with caller 114.
const std::string LLSC_125 = "W:mtp3_slm:mtp3_llsc:TODO:cause for LLSC_STATE_ACTIVE:lsi/caller/cause follow:0:114:125";
const std::string LLSC_126 = "W:mtp3_slm:mtp3_llsc:LLSC_STATE_ACTIVE/LLSC_CAUSE_LINK_FAILED:lsi/caller follows:0:114";

std::string todo(const std::string& w, int cause) {
    return w + "TODO or ignored:caller/cause follow:7:" + std::to_string(cause);
}
std::string invalid(const std::string& w, int cause) {
    return w + "invalid cause:caller/cause follow:7:" + std::to_string(cause);
}
// Both lines name link set 0, link 1, the fixture's link.
std::string onset(const std::string& w) { return w + "linkset emergency onset:lsi/li follow:0:1"; }
std::string ceases(const std::string& w) { return w + "linkset emergency ceases:lsi/li follow:0:1"; }

// Explicit rows come first; the loops then add causes that share one expectation per state. Onset
// rows expect emergency -1 and ceases rows expect 0. M means the word stays as the fixture set it.
// Only rows that enter WAIT expect T17.
std::vector<lsac_case> lsac_cases() {
    const int M = EMERGENCY_MARK;
    std::vector<lsac_case> c = {
        // LSAC_STATE_INACTIVE
        {LSAC_STATE_INACTIVE, LSAC_CAUSE_ACTIVATE_LINK, {}, {}, LSAC_STATE_WAIT, M, true},
        {LSAC_STATE_INACTIVE, LSAC_CAUSE_EMERGENCY, {onset(INACT)}, {}, LSAC_STATE_INACTIVE, -1, false},
        {LSAC_STATE_INACTIVE, LSAC_CAUSE_EMERGENCY_CEASES, {ceases(INACT)}, {}, LSAC_STATE_INACTIVE, 0, false},
        {LSAC_STATE_INACTIVE, LSAC_CAUSE_RESERVED_143, {todo(INACT, LSAC_CAUSE_RESERVED_143)}, {}, LSAC_STATE_INACTIVE, M, false},
        {LSAC_STATE_INACTIVE, LSAC_CAUSE_RESERVED_144, {todo(INACT, LSAC_CAUSE_RESERVED_144)}, {}, LSAC_STATE_INACTIVE, M, false},
        {LSAC_STATE_INACTIVE, LSAC_CAUSE_DEACTIVATE_LINK, {invalid(INACT, LSAC_CAUSE_DEACTIVATE_LINK)}, {}, LSAC_STATE_INACTIVE, M, false},
        {LSAC_STATE_INACTIVE, LSAC_CAUSE_RESTART_LINK, {invalid(INACT, LSAC_CAUSE_RESTART_LINK)}, {}, LSAC_STATE_INACTIVE, M, false},
        {LSAC_STATE_INACTIVE, IN_SERVICE, {invalid(INACT, IN_SERVICE)}, {}, LSAC_STATE_INACTIVE, M, false},
        // LSAC_STATE_ARS
        {LSAC_STATE_ARS, LSAC_CAUSE_ACTIVATE_LINK, {}, {}, LSAC_STATE_ARS, M, false},
        {LSAC_STATE_ARS, LSAC_CAUSE_DEACTIVATE_LINK, {ARS + "deactivating link;ls/link/caller/cause follow:0:1:7:131", LLSC_125}, {TARNEL_IOCS_STOP}, LSAC_STATE_INACTIVE, M, false},
        {LSAC_STATE_ARS, LSAC_CAUSE_EMERGENCY_CEASES, {ceases(ARS)}, {TARNEL_IOCS_EMERGENCY_CEASES}, LSAC_STATE_ARS, 0, false},
        {LSAC_STATE_ARS, IN_SERVICE, {ARS + "Link In Service:LS/LINK id follow::0:1", TLAC_50, TLAC_UNAVAIL}, {}, LSAC_STATE_ACTIVE, M, false},
        {LSAC_STATE_ARS, OUT_OF_SERVICE, {ARS + "Link Out of Service:LS/LINK id follow::0:1"}, {}, LSAC_STATE_WAIT, M, true},
        // LSAC_STATE_ACTIVE
        {LSAC_STATE_ACTIVE, LSAC_CAUSE_DEACTIVATE_LINK, {ACT + "deactivating link;ls/link/caller/cause follow:0:1:7:131", TLAC_51, TLAC_UNAVAIL, LLSC_126}, {TARNEL_IOCS_STOP}, LSAC_STATE_INACTIVE, M, false},
        {LSAC_STATE_ACTIVE, LSAC_CAUSE_EMERGENCY_CEASES, {ceases(ACT)}, {}, LSAC_STATE_ACTIVE, 0, false},
        {LSAC_STATE_ACTIVE, LSAC_CAUSE_CHANGEOVER_ORDER, {LLSC_126}, {TARNEL_IOCS_STOP}, LSAC_STATE_FAILED, M, false},
        {LSAC_STATE_ACTIVE, OUT_OF_SERVICE, {ACT + "Link Out of Service:LS/LINK id follow::0:1", TLAC_51, TLAC_UNAVAIL, LLSC_126}, {}, LSAC_STATE_FAILED, M, false},
        // LSAC_STATE_FAILED
        {LSAC_STATE_FAILED, LSAC_CAUSE_RESTART_LINK, {}, {}, LSAC_STATE_WAIT, M, true},
        {LSAC_STATE_FAILED, LSAC_CAUSE_T17_EXPIRY, {LSAC_W + "failed, invalid cause:lsi/li/cause/caller follow:0:1:148:7"}, {}, LSAC_STATE_FAILED, M, false},
        {LSAC_STATE_FAILED, OUT_OF_SERVICE, {LSAC_W + "failed, invalid cause:lsi/li/cause/caller follow:0:1:301:7"}, {}, LSAC_STATE_FAILED, M, false},
        // LSAC_STATE_WAIT
        {LSAC_STATE_WAIT, LSAC_CAUSE_T17_EXPIRY, {LSAC_I + "wait, timer expiry 17:lsi/li/caller follow:0:1:7"}, {TARNEL_IOCS_EMERGENCY, TARNEL_IOCS_START}, LSAC_STATE_ARS, M, false},
        {LSAC_STATE_WAIT, IN_SERVICE, {LSAC_I + "wait, ignoring msg:lsi/li/cause/caller follow:0:1:300:7"}, {}, LSAC_STATE_WAIT, M, false},
        {LSAC_STATE_WAIT, LSAC_CAUSE_DEACTIVATE_LINK, {LSAC_I + "wait, ignoring msg:lsi/li/cause/caller follow:0:1:131:7"}, {}, LSAC_STATE_WAIT, M, false},
    };
    // ARS: emergency onset with a command to MTP2, TODO causes, and the invalid ones.
    for (int cause : {LSAC_CAUSE_EMERGENCY, LSAC_CAUSE_RESERVED_135, LSAC_CAUSE_RESERVED_136, LSAC_CAUSE_RESERVED_138, STATUS_302}) c.push_back({LSAC_STATE_ARS, cause, {onset(ARS)}, {TARNEL_IOCS_EMERGENCY}, LSAC_STATE_ARS, -1, false});
    // STATUS_302 counts as an emergency onset in both ARS and ACTIVE. STATUS_303 is an onset in
    // ACTIVE but an invalid cause in ARS.
    for (int cause : {LSAC_CAUSE_RESERVED_139, LSAC_CAUSE_RESERVED_140, LSAC_CAUSE_RESERVED_142, LSAC_CAUSE_RESERVED_143, LSAC_CAUSE_RESERVED_145}) c.push_back({LSAC_STATE_ARS, cause, {todo(ARS, cause)}, {}, LSAC_STATE_ARS, M, false});
    for (int cause : {LSAC_CAUSE_DATA_LINK, LSAC_CAUSE_RESERVED_137, LSAC_CAUSE_RESERVED_141, LSAC_CAUSE_RESERVED_144, LSAC_CAUSE_CHANGEOVER_ORDER, LSAC_CAUSE_RESTART_LINK, LSAC_CAUSE_T17_EXPIRY, STATUS_303}) c.push_back({LSAC_STATE_ARS, cause, {invalid(ARS, cause)}, {}, LSAC_STATE_ARS, M, false});
    // ACTIVE: emergency onset without a command, TODO causes, and the invalid ones.
    for (int cause : {LSAC_CAUSE_EMERGENCY, STATUS_302, STATUS_303}) c.push_back({LSAC_STATE_ACTIVE, cause, {onset(ACT)}, {}, LSAC_STATE_ACTIVE, -1, false});
    // Only ARS sends TARNEL_IOCS_EMERGENCY on onset; ACTIVE just sets the word.
    for (int cause : {LSAC_CAUSE_RESERVED_139, LSAC_CAUSE_RESERVED_140, LSAC_CAUSE_RESERVED_141, LSAC_CAUSE_RESERVED_143, LSAC_CAUSE_RESERVED_144}) c.push_back({LSAC_STATE_ACTIVE, cause, {todo(ACT, cause)}, {}, LSAC_STATE_ACTIVE, M, false});
    for (int cause : {LSAC_CAUSE_ACTIVATE_LINK, LSAC_CAUSE_DATA_LINK, LSAC_CAUSE_RESERVED_135, LSAC_CAUSE_RESERVED_138, LSAC_CAUSE_RESERVED_142, LSAC_CAUSE_RESERVED_145, LSAC_CAUSE_RESTART_LINK, LSAC_CAUSE_T17_EXPIRY, IN_SERVICE}) c.push_back({LSAC_STATE_ACTIVE, cause, {invalid(ACT, cause)}, {}, LSAC_STATE_ACTIVE, M, false});
    return c;
}

// Link (0, 1) in the given state, its link set active and in emergency mark;
// remotely inhibited and unavailable, so that link availability control,
// when told, only writes its two lines.
void lsac_fixture(int state) {
    // build() resets the configuration, timers and logs, so each row starts clean. The emergency
    // word is set to 7 so a row that writes -1 or 0 can be told apart from one that leaves it
    // alone.
    build();
    box_config.linksets[0].llsc_state = LLSC_STATE_ACTIVE;
    box_config.linksets[0].emergency = EMERGENCY_MARK;
    lk(0, 1).lsac_state = state;
    lk(0, 1).rin = -1;
}

// Each row gets a fresh fixture and one mtp3_lsac call for link (0, 1) with no buffer.
TEST(Lsac, StateTable) {
    for (const auto& c : lsac_cases()) {
        SCOPED_TRACE("state " + std::to_string(c.state) + " cause " + std::to_string(c.cause));
        lsac_fixture(c.state);
        mtp3_lsac(c.cause, nullptr, 0, 1, CALLER);

        // The entry line always comes first and carries caller 7 and the cause.
        std::vector<std::string> want{"I:mtp3_slm:mtp3_lsac:caller/cause/ls/link follow:7:" + std::to_string(c.cause) + ":0:1"};
        want.insert(want.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(mgmt_lines(), want) << dump_log();

        std::vector<lsc_call> cmds;
        // Commands are expected with caller 114 whatever CALLER is.
        for (unsigned long r : c.commands) cmds.push_back(lsc_call{r, 0, 1, 114});
        EXPECT_EQ(lsc_calls(), cmds);
        EXPECT_EQ(lk(0, 1).lsac_state, c.new_state);
        EXPECT_EQ(box_config.linksets[0].emergency, c.emergency);
        EXPECT_EQ(mtp3_timer_running(MTP3_T17_LINK_RESTART_DELAY, 0, 1), c.t17 ? 1 : 0);
        // The timer count is checked as well as T17, so a row that starts any other timer fails.
        EXPECT_EQ(mtp3_timer_count(), c.t17 ? 1 : 0);
        EXPECT_EQ(lk(0, 0).lsac_state, LSAC_STATE_INACTIVE) << "the other link of the set is untouched";
    }
}

// The link goes ARS to ACTIVE to FAILED here. The fail mark is 0 after IN_SERVICE and -1 after
// OUT_OF_SERVICE.
TEST(Lsac, InServiceAndOutOfServiceReachLinkAvailability) {
    // In service clears the failed mark through link availability control;
    // out of service sets it again.
    lsac_fixture(LSAC_STATE_ARS);
    mtp3_lsac(IN_SERVICE, nullptr, 0, 1, CALLER);
    EXPECT_EQ(lk(0, 1).fail, 0);
    mtp3_lsac(OUT_OF_SERVICE, nullptr, 0, 1, CALLER);
    EXPECT_EQ(lk(0, 1).fail, -1);
    EXPECT_EQ(lk(0, 1).lsac_state, LSAC_STATE_FAILED);
}

// The arguments are -1, -1, yet the entry line shows 0:1. So when a buffer is given, its link set
// and link are used instead of the arguments.
TEST(Lsac, BufferNamesTheLink) {
    lsac_fixture(LSAC_STATE_WAIT);
    lk(0, 1).lsac_state = LSAC_STATE_ARS;
    msu_bfr b = fake_msg(IN_SERVICE, 0, 2, 0, 1);
    mtp3_lsac(IN_SERVICE, &b, -1, -1, 55);
    EXPECT_TRUE(has_line("I:mtp3_slm:mtp3_lsac:caller/cause/ls/link follow:55:300:0:1")) << dump_log();
    EXPECT_EQ(lk(0, 1).lsac_state, LSAC_STATE_ACTIVE);
}

// The link set and link come from the buffer and are out of range, while the arguments 0, 1 are
// valid. The arguments are not used as a fallback: the state is unchanged and no command is sent.
// Negative indices print as unsigned 32-bit values, so -1 prints as 4294967295 and -3 as
// 4294967293.
TEST(Lsac, BufferWithIndicesOutsideTheTablesIsIgnored) {
    for (auto [ls, link] : {std::pair{248, 0}, std::pair{-1, 0}, std::pair{0, 16}, std::pair{0, -3}}) {
        lsac_fixture(LSAC_STATE_ARS);
        msu_bfr b = fake_msg(IN_SERVICE, 0, 2, ls, link);
        mtp3_lsac(IN_SERVICE, &b, 0, 1, 55);
        auto w = lines_starting("W:mtp3_slm:mtp3_lsac:link set or link out of range, ignored:ls/link/cause/caller follow:");
        ASSERT_EQ(w.size(), 1U) << dump_log();
        EXPECT_EQ(w[0], "W:mtp3_slm:mtp3_lsac:link set or link out of range, ignored:ls/link/cause/caller follow:" +
                            std::to_string(static_cast<std::uint32_t>(ls)) + ":" +
                            std::to_string(static_cast<std::uint32_t>(link)) + ":300:55");
        EXPECT_EQ(lk(0, 1).lsac_state, LSAC_STATE_ARS);
        EXPECT_TRUE(lsc_calls().empty());
    }
}

// expect_fatal returns the fatal line. LSAC_STATE_COUNT is printed as 5 in the second message.
TEST(Lsac, FatalConditions) {
    lsac_fixture(LSAC_STATE_INACTIVE);
    EXPECT_EQ(expect_fatal([] { mtp3_lsac(132, nullptr, 0, 1, CALLER); }),
              "F:mtp3_slm:mtp3_lsac_inactive:coding error:LSAC_CAUSE_DATA_LINK not used in this MTP3:caller/cause follow:7:132");
    lsac_fixture(LSAC_STATE_COUNT);  // just past the table
    EXPECT_EQ(expect_fatal([] { mtp3_lsac(130, nullptr, 0, 1, CALLER); }),
              "F:mtp3_slm:mtp3_lsac:invalid state:state value follows:5");
}

// A ceases sets the word from -1 to 0. The changeover moves the link to FAILED, and the restart
// moves it to WAIT with T17. The card calls are cleared before T17 fires, so only its commands
// remain: with the word at 0, START is sent without EMERGENCY.
TEST(Lsac, EmergencyCeasedMeansPlainStartAtNextRestart) {
    lsac_fixture(LSAC_STATE_ACTIVE);
    box_config.linksets[0].emergency = -1;
    mtp3_lsac(LSAC_CAUSE_EMERGENCY_CEASES, nullptr, 0, 1, CALLER_LLSC);
    EXPECT_EQ(box_config.linksets[0].emergency, 0);
    mtp3_lsac(LSAC_CAUSE_CHANGEOVER_ORDER, nullptr, 0, 1, CALLER_TLAC);
    mtp3_lsac(LSAC_CAUSE_RESTART_LINK, nullptr, 0, 1, CALLER_TCOC);
    fake_tarnel.calls.clear();
    fire(17, 0, 1);
    EXPECT_EQ(lsc_calls(), (std::vector<lsc_call>{{TARNEL_IOCS_START, 0, 1, 114}}));
    EXPECT_EQ(lk(0, 1).lsac_state, LSAC_STATE_ARS);
}

// In WAIT, the deactivation is only logged. The fixture's emergency word 7 makes T17 expiry send
// EMERGENCY before START, and the expiry line carries caller 126.
TEST(Lsac, DeactivationInWaitIsIgnoredAndTheLinkStillStarts) {
    lsac_fixture(LSAC_STATE_INACTIVE);
    mtp3_lsac(LSAC_CAUSE_ACTIVATE_LINK, nullptr, 0, 1, -1);
    mtp3_lsac(LSAC_CAUSE_DEACTIVATE_LINK, nullptr, 0, 1, -1);
    EXPECT_EQ(lk(0, 1).lsac_state, LSAC_STATE_WAIT);
    fire(17, 0, 1);
    EXPECT_EQ(lsc_calls(), (std::vector<lsc_call>{{TARNEL_IOCS_EMERGENCY, 0, 1, 114}, {TARNEL_IOCS_START, 0, 1, 114}}));
    EXPECT_TRUE(has_line("I:mtp3_slm:mtp3_lsac:wait, timer expiry 17:lsi/li/caller follow:0:1:126")) << dump_log();
}

// ---------------------------------------------------------------- LLSC

struct llsc_case {
    // links_waiting is how many links of set 0 went to WAIT with T17 running.
    int state;
    int cause;
    std::vector<std::string> lines;
    int new_state;
    int links_waiting;  // links of the set that started timer 17
};

// For links 0 and 1 of set 0, builds LSAC's entry line with caller 113 and the given cause. If
// line_for_link is non-empty, it follows with the link number appended. For example, fan_out(130,
// "") gives two lines ending ":0:0" and ":0:1".
std::vector<std::string> fan_out(int cause, const std::string& line_for_link) {
    std::vector<std::string> out;
    for (int link : {0, 1}) {
        out.push_back("I:mtp3_slm:mtp3_lsac:caller/cause/ls/link follow:113:" + std::to_string(cause) + ":0:" +
                      std::to_string(link));
        if (!line_for_link.empty()) out.push_back(line_for_link + std::to_string(link));
    }
    return out;
}

// Activating or restarting fans cause 130 out to both links, and each one, INACTIVE after build(),
// moves to WAIT with T17. The emergency rows expect LLSC's own warning first, then each link's
// LSAC lines from the inactive handler.
std::vector<llsc_case> llsc_cases() {
    const std::string W = "W:mtp3_slm:mtp3_llsc:";
    std::vector<llsc_case> c = {
        {LLSC_STATE_INACTIVE, LLSC_CAUSE_ACTIVATE, fan_out(130, ""), LLSC_STATE_ACTIVE, 2},
        {LLSC_STATE_INACTIVE, LLSC_CAUSE_RESTART, fan_out(130, ""), LLSC_STATE_ACTIVE, 2},
        {LLSC_STATE_ACTIVE, LLSC_CAUSE_RESTART, fan_out(130, ""), LLSC_STATE_ACTIVE, 2},
        {LLSC_STATE_ACTIVE, LLSC_CAUSE_LINK_FAILED, {W + "LLSC_STATE_ACTIVE/LLSC_CAUSE_LINK_FAILED:lsi/caller follows:0:7"}, LLSC_STATE_ACTIVE, 0},
        {LLSC_STATE_ACTIVE, 130, {W + "invalid cause for LLSC_STATE_ACTIVE:lsi/caller/cause follow:0:7:130"}, LLSC_STATE_ACTIVE, 0},
    };
    llsc_case ec{LLSC_STATE_ACTIVE, LLSC_CAUSE_EMERGENCY_CEASES, {W + "LLSC_STATE_ACTIVE/LLSC_CAUSE_EMERGENCY_CEASES:lsi/caller follows:0:7"}, LLSC_STATE_ACTIVE, 0};
    auto ceases = fan_out(134, "W:mtp3_slm:mtp3_lsac_inactive:linkset emergency ceases:lsi/li follow:0:");
    ec.lines.insert(ec.lines.end(), ceases.begin(), ceases.end());
    c.push_back(ec);
    llsc_case em{LLSC_STATE_ACTIVE, LLSC_CAUSE_EMERGENCY, {W + "LLSC_STATE_ACTIVE/LLSC_CAUSE_EMERGENCY:lsi/caller follows:0:7"}, LLSC_STATE_ACTIVE, 0};
    auto onset = fan_out(133, "W:mtp3_slm:mtp3_lsac_inactive:linkset emergency onset:lsi/li follow:0:");
    em.lines.insert(em.lines.end(), onset.begin(), onset.end());
    c.push_back(em);
    for (int cause : {LLSC_CAUSE_RESERVED_121, LLSC_CAUSE_RESERVED_123, LLSC_CAUSE_RESERVED_124, LLSC_CAUSE_LINK_DEACTIVATED, LLSC_CAUSE_LINK_FAILED, LLSC_CAUSE_EMERGENCY, LLSC_CAUSE_EMERGENCY_CEASES, LLSC_CAUSE_RESERVED_127})
        c.push_back({LLSC_STATE_INACTIVE, cause, {W + "invalid/ignored cause for LLSC_STATE_INACTIVE:lsi/caller/cause follow:0:7:" + std::to_string(cause)}, LLSC_STATE_INACTIVE, 0});
    for (int cause : {LLSC_CAUSE_ACTIVATE, LLSC_CAUSE_RESERVED_121, LLSC_CAUSE_RESERVED_123, LLSC_CAUSE_RESERVED_124, LLSC_CAUSE_LINK_DEACTIVATED, LLSC_CAUSE_RESERVED_127})
        c.push_back({LLSC_STATE_ACTIVE, cause, {W + "TODO:cause for LLSC_STATE_ACTIVE:lsi/caller/cause follow:0:7:" + std::to_string(cause)}, LLSC_STATE_ACTIVE, 0});
    return c;
}

// Each row gets a fresh build with only link set 0's state set, then one mtp3_llsc call for set 0
// with caller 7. The log must match exactly. Both links must be in WAIT with T17 exactly when
// links_waiting is non-zero, and link set 1 must stay untouched.
TEST(Llsc, StateTable) {
    for (const auto& c : llsc_cases()) {
        SCOPED_TRACE("state " + std::to_string(c.state) + " cause " + std::to_string(c.cause));
        build();
        box_config.linksets[0].llsc_state = c.state;
        mtp3_llsc(c.cause, 0, CALLER);
        EXPECT_EQ(mgmt_lines(), c.lines) << dump_log();
        EXPECT_EQ(box_config.linksets[0].llsc_state, c.new_state);
        EXPECT_EQ(mtp3_timer_count(), c.links_waiting);
        for (int link : {0, 1}) {
            EXPECT_EQ(lk(0, link).lsac_state, c.links_waiting != 0 ? LSAC_STATE_WAIT : LSAC_STATE_INACTIVE);
            EXPECT_EQ(mtp3_timer_running(MTP3_T17_LINK_RESTART_DELAY, 0, link), c.links_waiting != 0 ? 1 : 0);
        }
        EXPECT_EQ(box_config.linksets[1].llsc_state, LLSC_STATE_INACTIVE);
        EXPECT_EQ(lk(1, 0).lsac_state, LSAC_STATE_INACTIVE) << "other link sets are untouched";
    }
}

TEST(Llsc, InvalidStateIsFatal) {
    build();
    box_config.linksets[0].llsc_state = LLSC_STATE_COUNT;  // just past the table
    // LLSC_STATE_COUNT is printed as 2, after the link set index 0.
    EXPECT_EQ(expect_fatal([] { mtp3_llsc(122, 0, CALLER); }), "F:mtp3_slm:mtp3_llsc:invalid state:lsi/state value follows:0:2");
}

// Adds link 2 to set 0. A restart reaches every link in whatever state it is in. INACTIVE moves to
// WAIT with T17, ARS silently ignores the activation, and ACTIVE logs cause 130 as invalid. That
// leaves exactly one timer and one warning.
TEST(Llsc, RestartOfAnActiveLinkSetReachesEveryLinkInItsState) {
    build();
    set_link(0, 2, 0, 3);
    box_config.linksets[0].llsc_state = LLSC_STATE_ACTIVE;
    lk(0, 0).lsac_state = LSAC_STATE_INACTIVE;
    lk(0, 1).lsac_state = LSAC_STATE_ARS;
    lk(0, 2).lsac_state = LSAC_STATE_ACTIVE;
    mtp3_llsc(LLSC_CAUSE_RESTART, 0, CALLER_TPRC);
    EXPECT_EQ(lk(0, 0).lsac_state, LSAC_STATE_WAIT);
    EXPECT_EQ(mtp3_timer_running(MTP3_T17_LINK_RESTART_DELAY, 0, 0), 1);
    EXPECT_EQ(lk(0, 1).lsac_state, LSAC_STATE_ARS);
    EXPECT_EQ(lk(0, 2).lsac_state, LSAC_STATE_ACTIVE);
    EXPECT_EQ(mtp3_timer_count(), 1);
    EXPECT_EQ(lines_starting("W:"), (std::vector<std::string>{"W:mtp3_slm:mtp3_lsac_active:invalid cause:caller/cause follow:113:130"}));
}

// Link 1 is unconfigured and gets no line. The lines follow link order, 0 then 9, and the set
// becomes ACTIVE.
TEST(Llsc, ActivationSkipsUnconfiguredLinksInSlcOrder) {
    build();
    set_link(0, 9, 0, 9);
    lk(0, 1).configured = 0;
    llsc_activate_linkset(0);
    std::vector<std::string> want{"I:mtp3_slm:mtp3_lsac:caller/cause/ls/link follow:113:130:0:0",
                                  "I:mtp3_slm:mtp3_lsac:caller/cause/ls/link follow:113:130:0:9"};
    EXPECT_EQ(mgmt_lines(), want);
    EXPECT_EQ(box_config.linksets[0].llsc_state, LLSC_STATE_ACTIVE);
    EXPECT_EQ(lk(0, 1).lsac_state, LSAC_STATE_INACTIVE);
}

}  // namespace
