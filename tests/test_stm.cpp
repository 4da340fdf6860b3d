// Changeover, changeback, link availability, traffic restart, route control,
// flow control and the SNM builders: state tables with the exact lines, the
// messages that reach the card, the timers and the state words written.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/init.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "daemon/mtp3_slm.hpp"
#include "daemon/mtp3_stm.hpp"
#include "daemon/mtp3_timer.hpp"
#include "tests/test_stm_net.hpp"

using namespace stm_net;

namespace {

// The caller code the state-table runs pass in; it comes back as the trailing ":7" in the warning
// and fatal lines they expect.
constexpr int CALLER = 7;
// A flag word holding -1 is printed through an unsigned 32-bit field as 2^32 - 1, so expected
// lines splice in this string rather than "-1".
const std::string M1 = "4294967295";  // -1 as the log lines print it

// Messages concerning link (0, 1) as the node sends them, on the link that
// routing picked.
sent_msg about_link1(int out_ls, int out_link, int h0, int h1, int octet = -1) {
    // The fourth argument is link code 1, the link the message concerns, so every message built
    // here names link (0, 1). out_ls and out_link say which link routing actually put it on.
    return snm(out_ls, out_link, APC0, 1, h0, h1, octet);
}
// ECO and ECA about link (0, 1) leave on link (0, 0), the other link towards the adjacent node,
// which is where the changeover tables expect them.
const sent_msg ECO_VIA_00 = about_link1(0, 0, SNM_H0_ECM, SNM_H1_ECO);
const sent_msg ECA_VIA_00 = about_link1(0, 0, SNM_H0_ECM, SNM_H1_ECA);

// Keeps every management line that contains part anywhere, in log order. The link availability
// table uses it to separate that procedure's own lines from those of the procedures it calls.
std::vector<std::string> lines_with(const std::string& part) {
    std::vector<std::string> out = {};
    for (const auto& l : mgmt_lines())
        if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
}

// Scans timers 1 to 5 and then 17 in this fixed order for one link. Expected vectors must
// therefore list timer numbers in ascending order, with 17 last when a completion adds it.
std::vector<int> running_link_timers(int ls, int link) {
    std::vector<int> out = {};
    for (int t : {1, 2, 3, 4, 5, 17})
        if (mtp3_timer_running(t, ls, link) != 0) out.push_back(t);
    return out;
}

// Gives the value of each retrieval control request made to the card, in call order. A completed
// changeover is expected to produce exactly two of them, one switching retrieval on and one
// switching it off.
std::vector<unsigned long> retrieval_values() {
    std::vector<unsigned long> out;
    for (const auto& c : fake_tarnel_calls(TARNEL_IOCS_RETRIEVAL)) out.push_back(c.value);
    return out;
}

// On a mismatch this prints every sent message, so a failing case shows all the traffic and not
// only the first element that differs.
void expect_sent(const std::vector<sent_msg>& want) {
    auto got = sent();
    std::string g;
    for (const auto& m : got) g += show(m) + "\n";
    EXPECT_EQ(got, want) << "sent:\n" << g;
}

// ---------------------------------------------------------------- SNM builders

TEST(SnmBuilders, HeaderLayout) {
    build();
    box_config.own_pc = 0x2D5A;
    box_config.linksets[0].apc = 0x3ABC;
    box_config.linksets[0].prio = 3;
    box_config.linksets[0].ni = 1;
    std::uint8_t* h0h1 = nullptr;
    // The first argument ends up as SLS 9 in the top nibble of the last label octet. The second
    // selects link set 0, whose APC, priority and NI supply the DPC and the SIO.
    msu_bfr* b = build_snm_header(9, 0, &h0h1);
    // In 0x70, NI 1 sits in bits 7-6, priority 3 in bits 5-4 and SI 0 in the low nibble.
    EXPECT_EQ(b->data[3], 0x70);  // SI 0, prio 3, ni 1
    // The label packs the DPC into the low 14 bits, the OPC into the next 14 and the SLS into the
    // top 4, low octet first. With DPC 0x3ABC the first octet is 0xBC. The second is 0x3A with the
    // OPC 0x2D5A's low bits 10 on top, giving 0xBA. OPC >> 2 = 0xB56 gives 0x56, and OPC >> 10 =
    // 0xB under SLS 9 gives 0x9B.
    EXPECT_EQ(b->data[4], 0xBC);
    EXPECT_EQ(b->data[5], 0xBA);
    EXPECT_EQ(b->data[6], 0x56);
    EXPECT_EQ(b->data[7], 0x9B);
    // The heading pointer handed back is the first octet after the label, which is where
    // set_snm_h0h1 writes.
    EXPECT_EQ(h0h1, &b->data[8]);
    set_snm_h0h1(SNM_H0_ECM, SNM_H1_ECO, b, h0h1);
    // H0 (ECM, 2) goes into the low nibble and H1 (ECO, 1) into the high nibble, giving 0x12.
    EXPECT_EQ(b->data[8], 0x12);
    EXPECT_EQ(b->length, 10);
    mtp3_bfree(b, 0);

    // alloc_link_bfr stamps link set, link, facility and slot onto a fresh buffer. Both buffers
    // are freed, so the pool count must be back to full.
    msu_bfr* c = alloc_link_bfr(3, 4, 5, 6);
    EXPECT_EQ(c->linkset, 3);
    EXPECT_EQ(c->link, 4);
    EXPECT_EQ(c->facility, 5);
    EXPECT_EQ(c->slot, 6);
    mtp3_bfree(c, 0);
    EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
}

TEST(SnmBuilders, MessagesAboutALinkAvoidIt) {
    build();
    link_up(0, 0);
    link_up(0, 1);
    // A message that concerns a link must not travel on it. With both links up, the ECO about (0,
    // 1) goes out on (0, 0), and the ECA about (0, 0) goes out on (0, 1).
    send_snm_h0h1(0, 1, SNM_H0_ECM, SNM_H1_ECO, CALLER_TLAC);
    // The changeback code 0x1AB is cut to its low octet, so the CBD carries 0xAB.
    send_chm_octet(0, 1, SNM_H1_CBD, 0x1AB, CALLER_TCBC);
    send_snm_h0h1(0, 0, SNM_H0_ECM, SNM_H1_ECA, CALLER_TLAC);
    expect_sent({ECO_VIA_00, about_link1(0, 0, SNM_H0_CHM, SNM_H1_CBD, 0xAB), snm(0, 1, APC0, 0, SNM_H0_ECM, SNM_H1_ECA)});
    EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
}

// ---------------------------------------------------------------- changeover

struct tcoc_case {
    // The changeover state preset on link (0, 1) before the call.
    int state = TCOC_STATE_IDLE;
    int cause = 0;
    bool accessible = true;        // link (0, 0) carries traffic to the adjacent node
    int bsnt_status = 0;           // GETBSNT answer: 2 = retrievable
    int bsnt_valid = 0;            // preset of the link's word
    // Exact management lines written by the call, in order.
    std::vector<std::string> lines = {};
    std::vector<sent_msg> sent = {};
    std::vector<int> timers = {};       // running for (0, 1) afterwards, T17 excluded
    // Changeover state of link (0, 1) after the call.
    int new_state = TCOC_STATE_IDLE;
    // Whether the changeover completes: timer 17 then runs, the link leaves the SLS tables, the
    // card's retrieval is switched on and then off, and coip is cleared.
    bool completed = false;
    // Number of GETBSNT requests the case expects the card to receive, 0 or 1.
    int bsnt_asked = 0;
};

// Prefixes of the changeover procedure's info and warning lines.
const std::string TCOC_I = "I:mtp3_stm:mtp3_tcoc:";
const std::string TCOC_W = "W:mtp3_stm:mtp3_tcoc:";

// What the completion writes for link (0, 1), unavailable with a changeover
// in progress.
std::vector<std::string> completion_lines() {
    // On completion, link activity control is entered with caller 109 and cause 147. Link
    // availability is then re-entered with cause 56. Its unavail line still shows coip as set
    // (M1), although the table then expects coip to be 0 once the call returns.
    return {"I:mtp3_slm:mtp3_lsac:caller/cause/ls/link follow:109:147:0:1",
            "I:mtp3_stm:mtp3_tlac:caller/cause/ls/link follow:109:56:0:1",
            "I:mtp3_stm:mtp3_tlac:unavail:ls/link/coip/cbip follow:0:1:" + M1 + ":0"};
}
std::vector<std::string> not_required_lines() {
    // When the link returns before the changeover finishes, link availability is told cause 57
    // instead. No link activity control entry is written in that case.
    return {"I:mtp3_stm:mtp3_tlac:caller/cause/ls/link follow:109:57:0:1",
            "I:mtp3_stm:mtp3_tlac:unavail:ls/link/coip/cbip follow:0:1:" + M1 + ":0"};
}
// a is taken by value, so the caller's vector is left alone and the joined copy is returned.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<tcoc_case> tcoc_cases() {
    // LL is the suffix shared by most changeover lines. 92 and 94 are the causes the ECA lines
    // print for a received COO and a received ECO.
    const std::string LL = ":LS/LINK follow:0:1";
    const std::string ECA_92 = "got COO/ECO;send ECA:LS/LINK/cause follow:0:1:92";
    const std::string ECA_94 = "got COO/ECO;send ECA:LS/LINK/cause follow:0:1:94";
    // Rows are grouped by starting state. An unavailable link with the adjacent node accessible
    // sends ECO and starts timer 2; an inaccessible node gets time-controlled diversion under
    // timer 1. A COO or ECO is answered with ECA and completes the changeover at once. A
    // retrievable BSNT (status 2) only adds a warning, and the emergency messages are still used.
    // A cause that a state does not handle leaves the state and its timer as they were.
    return {
        // TCOC_STATE_IDLE
        {.state = TCOC_STATE_IDLE, .cause = TCOC_CAUSE_SIG_LINK_UNAVAILABLE,
         .lines = {TCOC_I + "idle, changeover messages will be exchanged" + LL, TCOC_I + "idle, sending ECO" + LL},
         .sent = {ECO_VIA_00}, .timers = {MTP3_T2_CHANGEOVER_ACK}, .new_state = TCOC_STATE_WAIT_ACK, .bsnt_asked = 1},
        {.state = TCOC_STATE_IDLE, .cause = TCOC_CAUSE_SIG_LINK_UNAVAILABLE, .bsnt_status = 2,
         .lines = {TCOC_I + "idle, changeover messages will be exchanged" + LL,
                   TCOC_W + "idle, BSNT retrievable but COO not supported, sending ECO" + LL, TCOC_I + "idle, sending ECO" + LL},
         .sent = {ECO_VIA_00}, .timers = {MTP3_T2_CHANGEOVER_ACK}, .new_state = TCOC_STATE_WAIT_ACK, .bsnt_asked = 1},
        {.state = TCOC_STATE_IDLE, .cause = TCOC_CAUSE_SIG_LINK_UNAVAILABLE, .accessible = false, .lines = {TCOC_I + "idle, time controlled diversion" + LL},
         .timers = {MTP3_T1_CHANGEOVER_DELAY}, .new_state = TCOC_STATE_WAIT7},
        {.state = TCOC_STATE_IDLE, .cause = TCOC_CAUSE_TIME_CONTROLLED, .lines = {TCOC_I + "idle, time controlled diversion" + LL}, .timers = {MTP3_T1_CHANGEOVER_DELAY}, .new_state = TCOC_STATE_WAIT7},
        {.state = TCOC_STATE_IDLE, .cause = TCOC_CAUSE_COO, .lines = plus({TCOC_I + "idle;" + ECA_92}, completion_lines()), .sent = {ECA_VIA_00},
         .completed = true, .bsnt_asked = 1},
        {.state = TCOC_STATE_IDLE, .cause = TCOC_CAUSE_ECO, .bsnt_status = 2,
         .lines = plus({TCOC_W + "idle;got COO/ECO;BSNT retrievable but COA not supported, sending ECA:LS/LINK/cause follow:0:1:94",
                        TCOC_I + "idle;" + ECA_94},
                       completion_lines()),
         .sent = {ECA_VIA_00}, .completed = true, .bsnt_asked = 1},
        {.state = TCOC_STATE_IDLE, .cause = TCOC_CAUSE_COA, .lines = {TCOC_I + "idle, got COA, ignored" + LL}},
        {.state = TCOC_STATE_IDLE, .cause = TCOC_CAUSE_ECA, .lines = {TCOC_I + "idle, got ECA, ignored" + LL}},
        {.state = TCOC_STATE_IDLE, .cause = TCOC_CAUSE_T1_EXPIRY, .lines = {TCOC_W + "idle, cause undefined or not handled:lsi/li/cause/caller follow:0:1:99:7"}},
        {.state = TCOC_STATE_IDLE, .cause = TCOC_CAUSE_SIG_LINK_AVAILABLE, .lines = {TCOC_W + "idle, cause undefined or not handled:lsi/li/cause/caller follow:0:1:90:7"}},
        // TCOC_STATE_WAIT_ACK, timer 2 running
        {.state = TCOC_STATE_WAIT_ACK, .cause = TCOC_CAUSE_SIG_LINK_AVAILABLE, .lines = plus({TCOC_I + "wait_ack, signal link available" + LL}, not_required_lines()),
         .timers = {MTP3_T2_CHANGEOVER_ACK}},
        {.state = TCOC_STATE_WAIT_ACK, .cause = TCOC_CAUSE_COO, .lines = plus({TCOC_I + "wait_ack, got COO, sending ECA" + LL}, completion_lines()),
         .sent = {ECA_VIA_00}, .completed = true},
        {.state = TCOC_STATE_WAIT_ACK, .cause = TCOC_CAUSE_COO, .bsnt_valid = -1,
         .lines = plus({TCOC_W + "wait_ack, got COO, COA not supported, sending ECA" + LL, TCOC_I + "wait_ack, got COO, sending ECA" + LL},
                       completion_lines()),
         .sent = {ECA_VIA_00}, .completed = true},
        {.state = TCOC_STATE_WAIT_ACK, .cause = TCOC_CAUSE_COA, .lines = plus({TCOC_I + "wait_ack, got COA" + LL}, completion_lines()), .completed = true},
        {.state = TCOC_STATE_WAIT_ACK, .cause = TCOC_CAUSE_ECO, .lines = plus({TCOC_I + "wait_ack, got ECO, sending ECA" + LL}, completion_lines()),
         .sent = {ECA_VIA_00}, .completed = true},
        {.state = TCOC_STATE_WAIT_ACK, .cause = TCOC_CAUSE_ECO, .bsnt_valid = -1,
         .lines = plus({TCOC_W + "wait_ack, got ECO, COA not supported, sending ECA" + LL, TCOC_I + "wait_ack, got ECO, sending ECA" + LL},
                       completion_lines()),
         .sent = {ECA_VIA_00}, .completed = true},
        {.state = TCOC_STATE_WAIT_ACK, .cause = TCOC_CAUSE_ECA, .lines = plus({TCOC_I + "wait_ack, got ECA" + LL}, completion_lines()), .completed = true},
        {.state = TCOC_STATE_WAIT_ACK, .cause = TCOC_CAUSE_T2_EXPIRY, .lines = plus({TCOC_I + "wait_ack, T2 expired" + LL}, completion_lines()), .completed = true},
        {.state = TCOC_STATE_WAIT_ACK, .cause = TCOC_CAUSE_T1_EXPIRY, .lines = {TCOC_W + "wait_ack, cause undefined or not handled:lsi/li/cause/caller follow:0:1:99:7"},
         .timers = {MTP3_T2_CHANGEOVER_ACK}},
        {.state = TCOC_STATE_WAIT_ACK, .cause = TCOC_CAUSE_SIG_LINK_UNAVAILABLE, .lines = {TCOC_W + "wait_ack, cause undefined or not handled:lsi/li/cause/caller follow:0:1:91:7"},
         .timers = {MTP3_T2_CHANGEOVER_ACK}},
        // TCOC_STATE_WAIT7, timer 1 running
        {.state = TCOC_STATE_WAIT7, .cause = TCOC_CAUSE_SIG_LINK_AVAILABLE, .lines = plus({TCOC_I + "wait7, signal link available" + LL}, not_required_lines())},
        {.state = TCOC_STATE_WAIT7, .cause = TCOC_CAUSE_COO, .lines = plus({TCOC_I + "wait7;" + ECA_92}, completion_lines()), .sent = {ECA_VIA_00},
         .completed = true, .bsnt_asked = 1},
        {.state = TCOC_STATE_WAIT7, .cause = TCOC_CAUSE_ECO, .bsnt_status = 2,
         .lines = plus({TCOC_W + "wait7;got COO/ECO;BSNT retrievable but COA not supported, sending ECA:LS/LINK/cause follow:0:1:94",
                        TCOC_I + "wait7;" + ECA_94},
                       completion_lines()),
         .sent = {ECA_VIA_00}, .completed = true, .bsnt_asked = 1},
        {.state = TCOC_STATE_WAIT7, .cause = TCOC_CAUSE_T1_EXPIRY, .lines = completion_lines(), .completed = true},
        {.state = TCOC_STATE_WAIT7, .cause = TCOC_CAUSE_ECA, .lines = {TCOC_W + "wait7, cause undefined or not handled:lsi/li/cause/caller follow:0:1:95:7"},
         .timers = {MTP3_T1_CHANGEOVER_DELAY}},
        {.state = TCOC_STATE_WAIT7, .cause = TCOC_CAUSE_T2_EXPIRY, .lines = {TCOC_W + "wait7, cause undefined or not handled:lsi/li/cause/caller follow:0:1:100:7"},
         .timers = {MTP3_T1_CHANGEOVER_DELAY}},
    };
}

// Link (0, 1) has failed and its changeover is in the given state; link (0, 0)
// carries traffic when the adjacent node is to be accessible.
void tcoc_fixture(const tcoc_case& c) {
    build();
    if (c.accessible) link_up(0, 0);
    link_up(0, 1);
    // Link (0, 1) is put in the condition a failure leaves: unavailable, failed, link activity
    // failed and changeover in progress. It stays in the SLS tables, so a completion can be seen
    // removing it.
    ls_link& l = lk(0, 1);
    l.fail = -1;
    l.tlac_state = TLAC_STATE_UNAVAIL;
    l.lsac_state = LSAC_STATE_FAILED;
    l.coip = -1;
    l.tcoc_state = c.state;
    l.bsnt_valid = c.bsnt_valid;
    // The card's answer to GETBSNT for this case.
    fake_tarnel.bsnt_status = static_cast<std::uint8_t>(c.bsnt_status);
    // Starts the timer that the preset waiting state would have running, so completions can be
    // checked to stop it and unhandled causes to keep it.
    if (c.state == TCOC_STATE_WAIT_ACK) mtp3_add_timer(MTP3_T2_CHANGEOVER_ACK, 0, 1);
    if (c.state == TCOC_STATE_WAIT7) mtp3_add_timer(MTP3_T1_CHANGEOVER_DELAY, 0, 1);
    // Clearing the log means only the lines of the call under test are compared.
    clear_log();
}

TEST(Tcoc, StateTable) {
    for (const auto& c : tcoc_cases()) {
        SCOPED_TRACE("state " + std::to_string(c.state) + " cause " + std::to_string(c.cause) + " bsnt " +
                     std::to_string(c.bsnt_status) + "/" + std::to_string(c.bsnt_valid));
        tcoc_fixture(c);
        // Timer expiry rows are driven by firing the running timer instead of calling mtp3_tcoc,
        // so the timer module's path into the procedure is what gets exercised. These are cause 99
        // in WAIT7 and 100 in WAIT_ACK, the T1 and T2 expiry causes as the warning lines print
        // them.
        const bool expiry = (c.state == TCOC_STATE_WAIT7 && c.cause == 99) || (c.state == TCOC_STATE_WAIT_ACK && c.cause == 100);
        if (expiry)
            fire(c.state == TCOC_STATE_WAIT7 ? 1 : 2, 0, 1);
        else
            mtp3_tcoc(0, 1, c.cause, CALLER);

        EXPECT_EQ(mgmt_lines(), c.lines) << dump_log();
        expect_sent(c.sent);
        std::vector<int> timers = c.timers;
        // Every completed changeover leaves timer 17 running. It is appended last so that it
        // matches the scan order of running_link_timers.
        if (c.completed) timers.push_back(17);
        EXPECT_EQ(running_link_timers(0, 1), timers);
        EXPECT_EQ(lk(0, 1).tcoc_state, c.new_state);
        EXPECT_EQ(static_cast<int>(fake_tarnel_calls(TARNEL_IOCX_GETBSNT).size()), c.bsnt_asked);
        // When a GETBSNT request was made and the case goes on to wait for an acknowledgement, the
        // link's BSNT word must be back to 0.
        if (c.bsnt_asked != 0 && c.new_state == TCOC_STATE_WAIT_ACK) {
            EXPECT_EQ(lk(0, 1).bsnt_valid, 0);
        }
        // Link (0, 0) counts in the SLS table only when the case made the adjacent node
        // accessible.
        const int others = c.accessible ? 1 : 0;
        if (c.completed) {
            EXPECT_EQ(lk(0, 1).lsac_state, LSAC_STATE_WAIT);
            EXPECT_EQ(sls_table[0].link_count, others) << "the link leaves routing";
            // A completion makes exactly two retrieval control requests: the first built with
            // 0xFF, the second with 0.
            EXPECT_EQ(retrieval_values(), (std::vector<unsigned long>{retrieval_control(0xFF, 0, 2), retrieval_control(0, 0, 2)}));
            EXPECT_EQ(lk(0, 1).coip, 0) << "link availability told: changeover executed";
        } else {
            // Without a completion nothing leaves routing and the card is never asked to retrieve.
            EXPECT_EQ(lk(0, 1).lsac_state, LSAC_STATE_FAILED);
            EXPECT_EQ(sls_table[0].link_count, others + 1) << "the link stays in routing";
            EXPECT_TRUE(retrieval_values().empty());
        }
        // Every case must return all buffers to the pool, including those of the messages sent.
        EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
    }
}

TEST(Tcoc, StatesOutOfRangeAreFatal) {
    // The unused states, and the values just outside the table at either end.
    for (int state : {TCOC_STATE_UNUSED_1, TCOC_STATE_UNUSED_2, TCOC_STATE_UNUSED_4, TCOC_STATE_UNUSED_5,
                      TCOC_STATE_UNUSED_6, TCOC_STATE_UNUSED_8, TCOC_STATE_UNUSED_8 + 1, TCOC_STATE_IDLE - 1}) {
        tcoc_case c{.state = state, .cause = 91};
        tcoc_fixture(c);
        // Values inside the unused range are reported as "state not used". Values past either end
        // of the table are reported as "undefined state".
        const std::string text =
            (state >= TCOC_STATE_UNUSED_1 && state <= TCOC_STATE_UNUSED_8) ? "state not used" : "undefined state";
        EXPECT_EQ(expect_fatal([] { mtp3_tcoc(0, 1, 91, CALLER); }),
                  "F:mtp3_stm:mtp3_tcoc:" + text + ":lsi/li/state/caller follow:0:1:" + std::to_string(static_cast<std::uint32_t>(state)) + ":7");
    }
}

msu_bfr retrieved_msu(std::uint32_t dpc, int sls, std::uint8_t tag) {
    // ISUP MSU from this node to a destination behind the adjacent node.
    std::vector<std::uint8_t> m{0x85, 0, 0, 0, 0, tag, 0x01, 0x02};
    msu_bfr b = fake_msu(0, 2, 0, 1, m);
    msu_set_label(&b, dpc, OWN_PC, sls);
    return b;
}

TEST(Tcoc, RetrievalReroutesEveryMessageAndReleasesTheLastBuffer) {
    build();
    link_up(0, 0);
    // Three messages are queued at the card with SLS 1, 2 and 3, taken from the low nibble of each
    // tag.
    for (std::uint8_t tag : {0x11, 0x22, 0x33}) fake_tarnel.retrieved.push_back(retrieved_msu(REMOTE_PC, tag & 0x0F, tag));
    tcoc_retrieve_msgs(0, 1);

    auto got = fake_tarnel_sent();
    ASSERT_EQ(got.size(), 3U);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].linkset, 0);
        EXPECT_EQ(got[i].link, 0) << "rerouted over the remaining link";
        EXPECT_EQ(msu_dpc(&got[i]), REMOTE_PC);
        // The rerouted messages keep their queue order, which the tags prove.
        EXPECT_EQ(got[i].data[8], std::vector<int>({0x11, 0x22, 0x33})[i]);
    }
    auto gets = fake_tarnel_calls(TARNEL_IOCX_GETRETRIEVED);
    // There is one more request than there are messages: the fourth finds nothing left and ends
    // the loop. Every request names link (0, 1) at facility 0, slot 2, the link being changed
    // over.
    ASSERT_EQ(gets.size(), 4U);
    for (const auto& g : gets) {
        msu_bfr asked{};
        std::memcpy(&asked, g.record.data(), sizeof asked);
        EXPECT_EQ(asked.linkset, 0);
        EXPECT_EQ(asked.link, 1);
        EXPECT_EQ(asked.facility, 0);
        EXPECT_EQ(asked.slot, 2);
    }
    // Retrieval on before the first and off after the last request.
    std::vector<unsigned long> order;
    // Only the two request kinds whose order matters are kept.
    for (const auto& c : fake_tarnel.calls)
        if (c.request == TARNEL_IOCS_RETRIEVAL || c.request == TARNEL_IOCX_GETRETRIEVED) order.push_back(c.request);
    EXPECT_EQ(order.front(), TARNEL_IOCS_RETRIEVAL);
    EXPECT_EQ(order.back(), TARNEL_IOCS_RETRIEVAL);
    // The literal words of the on and off requests, in that order.
    EXPECT_EQ(retrieval_values(), (std::vector<unsigned long>{0x000200FFUL, 0x00020000UL}));
    EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
}

TEST(Tcoc, FailedRetrievalEndsTheLoop) {
    build();
    link_up(0, 0);
    // The module answers every request with a failure; a loop that took the
    // answer for a message would never end, so the backend gives up after a few.
    static int asked;
    // asked is static so the capture-less lambda can reach it. It is reset before this run.
    asked = 0;
    set_tarnel_backend([](int fd, unsigned long request, unsigned long arg) {
        // Throwing turns an endless retrieval loop into a test failure instead of a hang.
        if (request == TARNEL_IOCX_GETRETRIEVED && ++asked > 3) throw std::runtime_error("retrieval loop did not end");
        return fake_tarnel_ioctl(fd, request, arg);
    });
    // The fake returns -5 to every retrieval request.
    fake_tarnel.result[TARNEL_IOCX_GETRETRIEVED] = -5;
    EXPECT_NO_THROW(tcoc_retrieve_msgs(0, 1));
    // The first failure stops the loop after a single request, with nothing rerouted.
    EXPECT_EQ(fake_tarnel_calls(TARNEL_IOCX_GETRETRIEVED).size(), 1U);
    EXPECT_TRUE(sent().empty());
    // The -5 is printed through an unsigned field as 4294967291. Retrieval is still switched off
    // after the failure.
    EXPECT_EQ(mgmt_lines(), (std::vector<std::string>{"W:mtp3_stm:tcoc_retrieve_msgs:retrieval failed:lsi/li/retval follow:0:1:4294967291"}));
    EXPECT_EQ(retrieval_values(), (std::vector<unsigned long>{retrieval_control(0xFF, 0, 2), retrieval_control(0, 0, 2)}));
    EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
}

// ---------------------------------------------------------------- received SNM messages

TEST(SnmEntries, LabelsNamingNoLinkAreReleasedWithAWarning) {
    const std::string UNKNOWN = "no configured link for opc/sls of received msg, released:facility/slot/opc/sls/cause/caller follow:0:2:";
    struct entry {
        const char* fn;
        void (*call)(msu_bfr*, int);
        int cause;
    };
    // All three entry points for received messages first look up the configured link from the
    // message's OPC and SLS.
    const entry entries[] = {
        {"mtp3_tcoc_with_snm", [](msu_bfr* b, int c) { mtp3_tcoc_with_snm(b, &b->data[MSU_H0H1], c, CALLER_HMDT); }, TCOC_CAUSE_ECA},
        {"mtp3_tcbc_with_snm", [](msu_bfr* b, int c) { mtp3_tcbc_with_snm(b, &b->data[MSU_H0H1], c, CALLER_HMDT); }, TCBC_CAUSE_CBD},
        {"mtp3_tlac_with_snm", [](msu_bfr* b, int c) { mtp3_tlac_with_snm(b, c, CALLER_HMDT); }, TLAC_CAUSE_ECO},
    };
    for (const auto& e : entries) {
        // OPC 999 is no adjacent node, and SLS 5 and 15 name no link towards APC0. Each of these
        // pairs must be refused.
        for (auto [opc, sls] : {std::pair{999U, 1}, std::pair{APC0, 5}, std::pair{APC0, 15}}) {
            SCOPED_TRACE(std::string(e.fn) + " opc " + std::to_string(opc) + " sls " + std::to_string(sls));
            build();
            link_up(0, 0);
            // The changeover waiting on link (0, 1) must not be touched by a message that names no
            // configured link.
            mtp3_add_timer(MTP3_T2_CHANGEOVER_ACK, 0, 1);
            lk(0, 1).tcoc_state = TCOC_STATE_WAIT_ACK;
            e.call(received_snm(opc, sls, SNM_H0_ECM, SNM_H1_ECA), e.cause);
            std::vector<std::string> want{std::string("I:mtp3_stm:") + e.fn + ":facility/slot id follow:0:2",
                                          std::string("W:mtp3_stm:") + e.fn + ":" + UNKNOWN + std::to_string(opc) + ":" +
                                              std::to_string(sls) + ":" + std::to_string(e.cause) + ":101"};
            EXPECT_EQ(mgmt_lines(), want) << dump_log();
            EXPECT_TRUE(sent().empty());
            EXPECT_EQ(lk(0, 1).tcoc_state, TCOC_STATE_WAIT_ACK);
            // The entry point releases the refused buffer itself.
            EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
        }
    }
}

TEST(SnmEntries, EcaForALinkCompletesItsChangeover) {
    build();
    link_up(0, 0);
    lk(0, 1).tcoc_state = TCOC_STATE_WAIT_ACK;
    lk(0, 1).lsac_state = LSAC_STATE_FAILED;
    mtp3_add_timer(MTP3_T2_CHANGEOVER_ACK, 0, 1);
    // The heading pointer is null here, and the ECA path completes without it. SLS 1 selects link
    // (0, 1).
    mtp3_tcoc_with_snm(received_snm(APC0, 1, SNM_H0_ECM, SNM_H1_ECA), nullptr, TCOC_CAUSE_ECA, CALLER_HMDT);
    EXPECT_TRUE(has_line("I:mtp3_stm:mtp3_tcoc:wait_ack, got ECA:LS/LINK follow:0:1")) << dump_log();
    EXPECT_EQ(lk(0, 1).tcoc_state, TCOC_STATE_IDLE);
    // The completion stops timer 2 for the link.
    EXPECT_EQ(mtp3_timer_running(MTP3_T2_CHANGEOVER_ACK, 0, 1), 0);
    EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
}

TEST(SnmEntries, UnhandledCausesAreReleasedWithTheirLines) {
    struct row {
        int entry;  // 0 tcoc, 1 tcbc, 2 tlac
        int cause;
        std::string line;
    };
    const std::string FS = ":facility/slot/cause/caller follow:0:2:";
    // One row per unhandled cause. Each entry writes its facility/slot line first, so the warning
    // is the second of exactly two lines.
    const std::vector<row> rows = {
        {0, 94, "W:mtp3_stm:mtp3_tcoc_with_snm:cause undefined or not handled" + FS + "94:101"},
        {1, 110, "W:mtp3_stm:mtp3_tcbc_with_snm:link available" + FS + "110:101"},
        {1, 113, "W:mtp3_stm:mtp3_tcbc_with_snm:cause not handled" + FS + "113:101"},
        {1, 116, "W:mtp3_stm:mtp3_tcbc_with_snm:cause not handled" + FS + "116:101"},
        {1, 117, "W:mtp3_stm:mtp3_tcbc_with_snm:cause undefined" + FS + "117:101"},
        {2, 56, "W:mtp3_stm:mtp3_tlac_with_snm:cause undefined or not handled" + FS + "56:101"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        build();
        // The message is a COO in every row, since only the cause passed decides the branch.
        msu_bfr* b = received_snm(APC0, 1, SNM_H0_CHM, SNM_H1_COO);
        if (r.entry == 0) mtp3_tcoc_with_snm(b, &b->data[8], r.cause, CALLER_HMDT);
        if (r.entry == 1) mtp3_tcbc_with_snm(b, &b->data[8], r.cause, CALLER_HMDT);
        if (r.entry == 2) mtp3_tlac_with_snm(b, r.cause, CALLER_HMDT);
        ASSERT_EQ(mgmt_lines().size(), 2U) << dump_log();
        EXPECT_EQ(mgmt_lines()[1], r.line);
        EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
    }
}

TEST(SnmEntries, CbdIsAnsweredWithTheCodeItCarries) {
    build();
    link_up(0, 0);
    // The received CBD carries changeback code 77.
    msu_bfr* b = received_snm(APC0, 1, SNM_H0_CHM, SNM_H1_CBD, 77);
    mtp3_tcbc_with_snm(b, &b->data[MSU_H0H1], TCBC_CAUSE_CBD, CALLER_HMDT);
    EXPECT_TRUE(has_line("I:mtp3_stm:mtp3_tcbc:idle;got CBD, sending CBA:lsi/li/caller follow:0:1:101")) << dump_log();
    // The CBA returns the same code 77 and, being about link (0, 1), leaves on (0, 0).
    expect_sent({about_link1(0, 0, SNM_H0_CHM, SNM_H1_CBA, 77)});
    EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
}

// ---------------------------------------------------------------- changeback

struct tcbc_case {
    int state = TCBC_STATE_IDLE;
    int cause = 0;
    bool accessible = true;
    std::vector<std::string> lines = {};
    std::vector<sent_msg> sent = {};
    std::vector<int> timers = {};
    int new_state = TCBC_STATE_IDLE;
    // Whether the changeback ends: the link then rejoins the SLS tables and cbip is cleared.
    bool completed = false;
};

const std::string TCBC_I = "I:mtp3_stm:mtp3_tcbc:";
const std::string TCBC_W = "W:mtp3_stm:mtp3_tcbc:";

std::vector<std::string> changeback_done_lines() {
    // A finished changeback tells link availability cause 55 with caller 109. The avail line still
    // shows cbip as set (1).
    return {"I:mtp3_stm:mtp3_tlac:caller/cause/ls/link follow:109:55:0:1",
            "I:mtp3_stm:mtp3_tlac:avail:ls/link/coip/cbip follow:0:1:0:1"};
}

std::vector<tcbc_case> tcbc_cases() {
    // The fixture sets the counter to 10, so a CBD the procedure sends carries code 11. 77 is the
    // code handed in, and it is returned in every CBA.
    const sent_msg CBD_11 = about_link1(0, 0, SNM_H0_CHM, SNM_H1_CBD, 11);
    const sent_msg CBA_77 = about_link1(0, 0, SNM_H0_CHM, SNM_H1_CBA, 77);
    const std::string U = " cause undefined or not handled:lsi/li/cause/caller follow:0:1:";
    // From idle with the node accessible, the procedure sends a CBD and starts timer 4; when the
    // node is inaccessible it starts timer 3 for time-controlled diversion. A CBD is always
    // answered with CBA, on the link concerned when no other link is up. In the attempt states a
    // CBA or the final expiry completes the changeback. The exception is timer 4 in the first
    // attempt, which resends the CBD and moves to the second attempt under timer 5.
    return {
        // TCBC_STATE_IDLE
        {.state = TCBC_STATE_IDLE, .cause = TCBC_CAUSE_SIG_LINK_AVAILABLE,
         .lines = {TCBC_I + "idle;signal link available:lsi/li/caller follow:0:1:7", TCBC_I + "idle;send CBD:LS/LINK follow:0:1"},
         .sent = {CBD_11}, .timers = {MTP3_T4_CHANGEBACK_ACK}, .new_state = TCBC_STATE_FIRST_ATTEMPT},
        {.state = TCBC_STATE_IDLE, .cause = TCBC_CAUSE_SIG_LINK_AVAILABLE, .accessible = false,
         .lines = {TCBC_I + "idle;signal link available:lsi/li/caller follow:0:1:7",
                   TCBC_I + "idle;time controlled diversion:LS/LINK follow:0:1"},
         .timers = {MTP3_T3_CHANGEBACK_DIVERSION}, .new_state = TCBC_STATE_TCD},
        {.state = TCBC_STATE_IDLE, .cause = TCBC_CAUSE_CBD, .lines = {TCBC_I + "idle;got CBD, sending CBA:lsi/li/caller follow:0:1:7"}, .sent = {CBA_77}},
        {.state = TCBC_STATE_IDLE, .cause = TCBC_CAUSE_CBA, .lines = {TCBC_W + "idle;cause undefined or not handled:lsi/li/cause/caller follow:0:1:112:7"}},
        {.state = TCBC_STATE_IDLE, .cause = TCBC_CAUSE_T3_EXPIRY, .lines = {TCBC_W + "idle;cause undefined or not handled:lsi/li/cause/caller follow:0:1:114:7"}},
        // TCBC_STATE_TCD, timer 3 running
        {.state = TCBC_STATE_TCD, .cause = TCBC_CAUSE_CBD, .lines = {TCBC_I + "tcd, got CBD:lsi/li/caller follow:0:1:7"}, .sent = {CBA_77}, .timers = {MTP3_T3_CHANGEBACK_DIVERSION}, .new_state = TCBC_STATE_TCD},
        // The link concerned is the only one towards the adjacent node: the
        // CBA goes on it rather than being lost in routing.
        {.state = TCBC_STATE_TCD, .cause = TCBC_CAUSE_CBD, .accessible = false,
         .lines = {TCBC_I + "tcd, got CBD:lsi/li/caller follow:0:1:7",
                   TCBC_I + "CBA sent on the link concerned, no other link available:lsi/li follow:0:1"},
         .sent = {snm(0, 1, APC0, 1, SNM_H0_CHM, SNM_H1_CBA, 77)}, .timers = {MTP3_T3_CHANGEBACK_DIVERSION}, .new_state = TCBC_STATE_TCD},
        {.state = TCBC_STATE_IDLE, .cause = TCBC_CAUSE_CBD, .accessible = false,
         .lines = {TCBC_I + "idle;got CBD, sending CBA:lsi/li/caller follow:0:1:7",
                   TCBC_I + "CBA sent on the link concerned, no other link available:lsi/li follow:0:1"},
         .sent = {snm(0, 1, APC0, 1, SNM_H0_CHM, SNM_H1_CBA, 77)}},
        {.state = TCBC_STATE_TCD, .cause = TCBC_CAUSE_T3_EXPIRY, .lines = plus({TCBC_I + "tcd, timer expiry 3:lsi/li/caller follow:0:1:126"}, changeback_done_lines()),
         .completed = true},
        {.state = TCBC_STATE_TCD, .cause = TCBC_CAUSE_CBA, .lines = {TCBC_W + "tcd," + U + "112:7"}, .timers = {MTP3_T3_CHANGEBACK_DIVERSION}, .new_state = TCBC_STATE_TCD},
        // TCBC_STATE_FIRST_ATTEMPT, timer 4 running
        {.state = TCBC_STATE_FIRST_ATTEMPT, .cause = TCBC_CAUSE_CBA, .lines = plus({TCBC_I + "1st attempt;got CBA:lsi/li/caller follow:0:1:7"}, changeback_done_lines()),
         .completed = true},
        {.state = TCBC_STATE_FIRST_ATTEMPT, .cause = TCBC_CAUSE_CBD, .lines = {TCBC_I + "1st attempt;got CBD, sending CBA:lsi/li/caller follow:0:1:7"}, .sent = {CBA_77},
         .timers = {MTP3_T4_CHANGEBACK_ACK}, .new_state = TCBC_STATE_FIRST_ATTEMPT},
        {.state = TCBC_STATE_FIRST_ATTEMPT, .cause = TCBC_CAUSE_T4_EXPIRY, .lines = {TCBC_I + "1st attempt;T4 expiry;try again:ls/li/caller follow:0:1:126"}, .sent = {CBD_11},
         .timers = {MTP3_T5_CHANGEBACK_ACK_REPEAT}, .new_state = TCBC_STATE_SECOND_ATTEMPT},
        {.state = TCBC_STATE_FIRST_ATTEMPT, .cause = TCBC_CAUSE_SIG_LINK_AVAILABLE, .lines = {TCBC_W + "1st attempt;" + U.substr(1) + "110:7"}, .timers = {MTP3_T4_CHANGEBACK_ACK}, .new_state = TCBC_STATE_FIRST_ATTEMPT},
        // TCBC_STATE_SECOND_ATTEMPT, timer 5 running
        {.state = TCBC_STATE_SECOND_ATTEMPT, .cause = TCBC_CAUSE_CBA, .lines = plus({TCBC_I + "2nd attempt;got CBA:lsi/li/caller follow:0:1:7"}, changeback_done_lines()),
         .completed = true},
        {.state = TCBC_STATE_SECOND_ATTEMPT, .cause = TCBC_CAUSE_CBD, .lines = {TCBC_I + "2nd attempt;got CBD, sending CBA:lsi/li/caller follow:0:1:7"}, .sent = {CBA_77},
         .timers = {MTP3_T5_CHANGEBACK_ACK_REPEAT}, .new_state = TCBC_STATE_SECOND_ATTEMPT},
        {.state = TCBC_STATE_SECOND_ATTEMPT, .cause = TCBC_CAUSE_T5_EXPIRY, .lines = plus({TCBC_I + "2nd attempt;T5 expiry:ls/li/caller follow:0:1:126"}, changeback_done_lines()),
         .completed = true},
        {.state = TCBC_STATE_SECOND_ATTEMPT, .cause = TCBC_CAUSE_T4_EXPIRY, .lines = {TCBC_W + "2nd attempt," + U + "115:7"}, .timers = {MTP3_T5_CHANGEBACK_ACK_REPEAT}, .new_state = TCBC_STATE_SECOND_ATTEMPT},
    };
}

// Maps each waiting changeback state to the number of the timer it runs, and gives 0 for idle.
int tcbc_timer(int state) {
    return state == TCBC_STATE_TCD ? 3 : state == TCBC_STATE_FIRST_ATTEMPT ? 4 : state == TCBC_STATE_SECOND_ATTEMPT ? 5 : 0;
}

// Link (0, 1) in service and available, its changeback in the given state,
// not yet in the routing tables; the counter of changeback codes at 10.
void tcbc_fixture(const tcbc_case& c) {
    build();
    if (c.accessible) link_up(0, 0);
    ls_link& l = lk(0, 1);
    // Link (0, 1) is available and changing back. link_up is not run for it, so it is not yet in
    // the SLS tables.
    l.fail = 0;
    l.tlac_state = TLAC_STATE_AVAIL;
    l.lsac_state = LSAC_STATE_ACTIVE;
    l.cbip = -1;
    l.tcbc_state = c.state;
    cbc_counter = 10;
    // The timer belonging to the preset state is started, so the rows can check that it stops or
    // keeps running.
    if (tcbc_timer(c.state) != 0) mtp3_add_timer(tcbc_timer(c.state), 0, 1);
    clear_log();
}

TEST(Tcbc, StateTable) {
    for (const auto& c : tcbc_cases()) {
        SCOPED_TRACE("state " + std::to_string(c.state) + " cause " + std::to_string(c.cause));
        tcbc_fixture(c);
        const int t = tcbc_timer(c.state);
        // Expiry rows fire the running timer instead of calling the procedure: 114 for timer 3,
        // 115 for timer 4 and 116 for timer 5.
        const bool expiry = (t == 3 && c.cause == 114) || (t == 4 && c.cause == 115) || (t == 5 && c.cause == 116);
        if (expiry)
            fire(t, 0, 1);
        else
            mtp3_tcbc(0, 1, 77, c.cause, CALLER);

        EXPECT_EQ(mgmt_lines(), c.lines) << dump_log();
        expect_sent(c.sent);
        EXPECT_EQ(running_link_timers(0, 1), c.timers);
        EXPECT_EQ(lk(0, 1).tcbc_state, c.new_state);
        const int others = c.accessible ? 1 : 0;
        if (c.completed) {
            // A completion puts link (0, 1) into the SLS table next to any link already there.
            EXPECT_EQ(sls_table[0].link_count, others + 1) << "the link rejoins routing";
            EXPECT_EQ(lk(0, 1).cbip, 0);
        } else {
            EXPECT_EQ(sls_table[0].link_count, others);
            EXPECT_EQ(lk(0, 1).cbip, -1);
        }
        EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
    }
}

TEST(Tcbc, CompletionAddsTheLinkBeforeTellingLinkAvailability) {
    build();
    lk(0, 1).fail = 0;
    lk(0, 1).tlac_state = TLAC_STATE_AVAIL;
    lk(0, 1).cbip = -1;
    // tcbc_complete is called directly, with link (0, 1) available and changing back.
    tcbc_complete(0, 1);
    auto& l = log_lines();
    auto add = std::find(l.begin(), l.end(), "I:mtp3_smh:mtp3_hmrt_add_link:lsi/li follow:0:1");
    auto told = std::find(l.begin(), l.end(), "I:mtp3_stm:mtp3_tlac:caller/cause/ls/link follow:109:55:0:1");
    ASSERT_NE(add, l.end()) << dump_log();
    ASSERT_NE(told, l.end()) << dump_log();
    // The routing entry line must come before the link availability line with cause 55: adding the
    // link precedes telling link availability.
    EXPECT_LT(add - l.begin(), told - l.begin());
}

TEST(Tcbc, ChangebackCodesWrapAtEightBits) {
    build();
    link_up(0, 0);
    lk(0, 1).fail = 0;
    // 255 + 1 wraps to 0 in eight bits, so the CBD sent carries code 0.
    cbc_counter = 255;
    mtp3_tcbc(0, 1, 0, TCBC_CAUSE_SIG_LINK_AVAILABLE, CALLER_TLAC);
    expect_sent({about_link1(0, 0, SNM_H0_CHM, SNM_H1_CBD, 0)});
}

TEST(Tcbc, StatesOutOfRangeAreFatal) {
    build();
    lk(0, 1).tcbc_state = TCBC_STATE_UNUSED_1;
    // The unused state is printed as 1 together with the cause and the caller.
    EXPECT_EQ(expect_fatal([] { mtp3_tcbc(0, 1, 0, 110, CALLER); }), "F:mtp3_stm:mtp3_tcbc:state not used:lsi/li/state/caller follow:0:1:1:7");
    lk(0, 1).tcbc_state = TCBC_STATE_TCD + 1;  // just past the table
    // The state just past the table is printed as 5.
    EXPECT_EQ(expect_fatal([] { mtp3_tcbc(0, 1, 0, 110, CALLER); }), "F:mtp3_stm:mtp3_tcbc:undefined state:lsi/li/state/caller follow:0:1:5:7");
}

// ---------------------------------------------------------------- link availability

struct tlac_case {
    const char* name = "";
    int state = TLAC_STATE_AVAIL;
    int cause = 0;
    // presets of link (0, 1)
    int cbip = 0, coip = 0, rin = 0, coo_pending = 0, eco_pending = 0, fail = 0, tcoc_state = TCOC_STATE_IDLE;
    // lines of mtp3_tlac after its first line, in order (re-entries included)
    std::vector<std::string> tlac = {};
    // lines of the procedures it called: their entry lines and their own lines
    std::vector<std::string> calls = {};
    std::vector<sent_msg> sent = {};
    // state words afterwards
    int new_state = TLAC_STATE_AVAIL, new_fail = 0, new_coip = 0, new_cbip = 0, new_rin = 0, new_coo = 0, new_eco = 0, new_tcoc = TCOC_STATE_IDLE;
};

const std::string TL = "I:mtp3_stm:mtp3_tlac:";
const std::string TLW = "W:mtp3_stm:mtp3_tlac:";
// Entry line of link availability for link (0, 1). Re-entries from changeover completion use
// caller 109.
std::string tl_entry(int caller, int cause) {
    return TL + "caller/cause/ls/link follow:" + std::to_string(caller) + ":" + std::to_string(cause) + ":0:1";
}
// The avail line prints a set flag as 1: for example cbip -1 appears as 1, while the unavail line
// prints the raw -1 as M1. That is why unavail takes strings.
std::string avail(int coip, int cbip) {
    return TL + "avail:ls/link/coip/cbip follow:0:1:" + std::to_string(coip) + ":" + std::to_string(cbip);
}
std::string unavail(const std::string& coip, const std::string& cbip) {
    return TL + "unavail:ls/link/coip/cbip follow:0:1:" + coip + ":" + cbip;
}
// Entry line of link activity control for a link of link set 0, with its caller and cause.
std::string lsac_entry(int caller, int cause, int link) {
    return "I:mtp3_slm:mtp3_lsac:caller/cause/ls/link follow:" + std::to_string(caller) + ":" + std::to_string(cause) + ":0:" +
           std::to_string(link);
}
// Maps 30 to the available cause name and any other cause to the unavailable one. n is the
// links-in-this-path count that the line prints.
std::string tsrc_line(int cause, int n) {
    return std::string("I:mtp3_stm:mtp3_tsrc:") +
           (cause == 30 ? "TSRC_CAUSE_SIG_LINK_AVAILABLE" : "TSRC_CAUSE_SIG_LINK_UNAVAILABLE") +
           ":lsi/path-cnt/this-path/links-in-this-path follows:0:1:0:" + std::to_string(n);
}
// Lines of link set control on a link failure and on an emergency, with their caller codes as
// printed.
const std::string LLSC_FAILED = "W:mtp3_slm:mtp3_llsc:LLSC_STATE_ACTIVE/LLSC_CAUSE_LINK_FAILED:lsi/caller follows:0:114";
const std::string LLSC_EMERG = "W:mtp3_slm:mtp3_llsc:LLSC_STATE_ACTIVE/LLSC_CAUSE_EMERGENCY:lsi/caller follows:0:111";


std::vector<tlac_case> tlac_cases() {
    const sent_msg LUA_VIA_01 = about_link1(0, 1, SNM_H0_MIM, SNM_H1_LUA);
    const sent_msg LIA_VIA_01 = about_link1(0, 1, SNM_H0_MIM, SNM_H1_LIA);
    const sent_msg LUA_VIA_00 = about_link1(0, 0, SNM_H0_MIM, SNM_H1_LUA);
    const sent_msg LIA_VIA_00 = about_link1(0, 0, SNM_H0_MIM, SNM_H1_LIA);
    const sent_msg CBD_2 = about_link1(0, 0, SNM_H0_CHM, SNM_H1_CBD, 2);
    const std::string ECO_EXCHANGE = "I:mtp3_stm:mtp3_tcoc:idle, changeover messages will be exchanged:LS/LINK follow:0:1";
    const std::string SENDING_ECO = "I:mtp3_stm:mtp3_tcoc:idle, sending ECO:LS/LINK follow:0:1";
    const std::string CO_DONE = TL + "avail:changeover executed or not required:lsi/li follow:0:1";
    // COO (54) or ECO (58) for an available link is answered by the changeover procedure with ECA,
    // logged with cause 92 or 94. Link activity control hears 146 and then 147, link availability
    // is re-entered with 56, and route control is told the link is unavailable with 2 links in the
    // path.
    auto coo_eco_avail = [&](int cause, int tcoc_cause) {
        tlac_case c{.name = "avail coo/eco", .state = TLAC_STATE_AVAIL, .cause = cause,
                    .tlac = {avail(0, 0), tl_entry(109, 56), avail(0, 0), CO_DONE},
                    .calls = {lsac_entry(112, 146, 1), LLSC_FAILED,
                              "I:mtp3_stm:mtp3_tcoc:idle;got COO/ECO;send ECA:LS/LINK/cause follow:0:1:" + std::to_string(tcoc_cause),
                              lsac_entry(109, 147, 1), tsrc_line(31, 2)},
                    .sent = {ECA_VIA_00}, .new_state = TLAC_STATE_UNAVAIL, .new_fail = -1, .new_coip = 0, .new_cbip = 0};
        // Link (0, 0) still carries traffic: not the last link, no emergency.
        return c;
    };
    auto pending_55 = [&](int tcoc_cause, bool coo) {
        // Changeback ends (55) while a COO or ECO is held pending. The held order is then answered
        // with ECA and the changeover completes. Route control sees one link left.
        tlac_case c{.name = "unavail 55 pending", .state = TLAC_STATE_UNAVAIL, .cause = TLAC_CAUSE_CHANGEBACK_TERMINATED, .cbip = -1, .fail = -1,
                    .tlac = {unavail("0", M1), tl_entry(109, 56), unavail("0", "0")},
                    .calls = {"I:mtp3_stm:mtp3_tcoc:idle;got COO/ECO;send ECA:LS/LINK/cause follow:0:1:" + std::to_string(tcoc_cause),
                              lsac_entry(109, 147, 1), tsrc_line(31, 1)},
                    .sent = {ECA_VIA_00}, .new_state = TLAC_STATE_UNAVAIL, .new_fail = -1, .new_coip = 0, .new_cbip = 0};
        (coo ? c.coo_pending : c.eco_pending) = -1;
        return c;
    };
    auto cbip_order = [&](int cause) {
        // During changeback a COO or ECO is not answered. It is stored in coo_pending or
        // eco_pending, and only link activity and link set control hear of the failure.
        tlac_case c{.name = "avail coo/eco during changeback", .state = TLAC_STATE_AVAIL, .cause = cause, .cbip = -1,
                    .tlac = {avail(0, 1)}, .calls = {lsac_entry(112, 146, 1), LLSC_FAILED},
                    .new_state = TLAC_STATE_UNAVAIL, .new_fail = -1, .new_coip = 0, .new_cbip = -1};
        (cause == 54 ? c.new_coo : c.new_eco) = -1;
        return c;
    };
    auto wait7_order = [&](int cause, int tcoc_cause) {
        // In WAIT7, with timer 1 running, a COO or ECO is answered at once with ECA and completes
        // the changeover.
        return tlac_case{.name = "unavail coo/eco during changeover", .state = TLAC_STATE_UNAVAIL, .cause = cause, .coip = -1, .fail = -1, .tcoc_state = TCOC_STATE_WAIT7,
                         .tlac = {unavail(M1, "0"), tl_entry(109, 56), unavail(M1, "0")},
                         .calls = {"I:mtp3_stm:mtp3_tcoc:wait7;got COO/ECO;send ECA:LS/LINK/cause follow:0:1:" + std::to_string(tcoc_cause),
                                   lsac_entry(109, 147, 1)},
                         .sent = {ECA_VIA_00}, .new_state = TLAC_STATE_UNAVAIL, .new_fail = -1, .new_coip = 0, .new_cbip = 0};
    };
    // A failure of an available link sends ECO unless a changeback is running. Remote inhibit
    // starts time-controlled diversion and sends LIA. An in-service indication on an unavailable
    // link starts the changeback with a CBD unless the link is remotely inhibited or a changeover
    // is waiting, in which case 57 is fed back instead.
    std::vector<tlac_case> c = {
        // TLAC_STATE_AVAIL
        {.name = "avail failed", .state = TLAC_STATE_AVAIL, .cause = TLAC_CAUSE_SIG_LINK_FAILED, .tlac = {avail(0, 0)},
         .calls = {ECO_EXCHANGE, SENDING_ECO, tsrc_line(31, 2)}, .sent = {ECO_VIA_00},
         .new_state = TLAC_STATE_UNAVAIL, .new_fail = -1, .new_coip = -1, .new_cbip = 0, .new_tcoc = TCOC_STATE_WAIT_ACK},
        {.name = "avail failed during changeback", .state = TLAC_STATE_AVAIL, .cause = TLAC_CAUSE_SIG_LINK_FAILED, .cbip = -1, .tlac = {avail(0, 1)},
         .new_state = TLAC_STATE_UNAVAIL, .new_fail = -1, .new_coip = 0, .new_cbip = -1},
        coo_eco_avail(54, 92),
        coo_eco_avail(58, 94),
        cbip_order(54),
        cbip_order(58),
        {.name = "avail changeback done", .state = TLAC_STATE_AVAIL, .cause = TLAC_CAUSE_CHANGEBACK_TERMINATED, .cbip = -1, .tlac = {avail(0, 1)},
         .new_state = TLAC_STATE_AVAIL, .new_fail = 0, .new_coip = 0, .new_cbip = 0},
        {.name = "avail 56", .state = TLAC_STATE_AVAIL, .cause = TLAC_CAUSE_CHANGEOVER_EXECUTED, .tlac = {avail(0, 0), CO_DONE}, .new_state = TLAC_STATE_AVAIL, .new_fail = 0, .new_coip = 0, .new_cbip = 0},
        {.name = "avail 57", .state = TLAC_STATE_AVAIL, .cause = TLAC_CAUSE_CHANGEOVER_NOT_REQUIRED, .coip = -1, .tlac = {avail(1, 0), CO_DONE},
         .new_state = TLAC_STATE_AVAIL, .new_fail = 0, .new_coip = -1, .new_cbip = 0},
        {.name = "avail 64", .state = TLAC_STATE_AVAIL, .cause = TLAC_CAUSE_LOCAL_INHIBIT_TEST, .tlac = {avail(0, 0), TLW + "received local inhibit test:lset/link follow:0:1"},
         .new_state = TLAC_STATE_AVAIL, .new_fail = 0, .new_coip = 0, .new_cbip = 0},
        {.name = "avail 70", .state = TLAC_STATE_AVAIL, .cause = TLAC_CAUSE_REMOTE_UNINHIBIT, .tlac = {avail(0, 0), TLW + "received remote uninhibit:lset/link follow:0:1"},
         .sent = {LUA_VIA_01}, .new_state = TLAC_STATE_AVAIL, .new_fail = 0, .new_coip = 0, .new_cbip = 0},
        {.name = "avail 161", .state = TLAC_STATE_AVAIL, .cause = TLAC_CAUSE_REMOTE_INHIBIT, .tlac = {avail(0, 0), TLW + "link remotely inhibited:lset/link follow:0:1"},
         .calls = {"I:mtp3_stm:mtp3_tcoc:idle, time controlled diversion:LS/LINK follow:0:1", tsrc_line(31, 2)},
         .sent = {LIA_VIA_01}, .new_state = TLAC_STATE_UNAVAIL, .new_fail = 0, .new_coip = -1, .new_cbip = 0, .new_rin = -1, .new_tcoc = TCOC_STATE_WAIT7},
        {.name = "avail other", .state = TLAC_STATE_AVAIL, .cause = 99,
         .tlac = {avail(0, 0), TLW + "avail, cause undefined or not handled:lsi/li/cause/caller follow:0:1:99:7"},
         .new_state = TLAC_STATE_AVAIL, .new_fail = 0, .new_coip = 0, .new_cbip = 0},
        // TLAC_STATE_UNAVAIL
        {.name = "unavail in service", .state = TLAC_STATE_UNAVAIL, .cause = TLAC_CAUSE_SIG_LINK_AVAILABLE, .fail = -1, .tlac = {unavail("0", "0")},
         .calls = {"I:mtp3_stm:mtp3_tcbc:idle;signal link available:lsi/li/caller follow:0:1:112",
                   "I:mtp3_stm:mtp3_tcbc:idle;send CBD:LS/LINK follow:0:1", tsrc_line(30, 1)},
         .sent = {CBD_2}, .new_state = TLAC_STATE_AVAIL, .new_fail = 0, .new_coip = 0, .new_cbip = -1},
        {.name = "unavail in service, inhibited", .state = TLAC_STATE_UNAVAIL, .cause = TLAC_CAUSE_SIG_LINK_AVAILABLE, .rin = -1, .fail = -1, .tlac = {unavail("0", "0")},
         .new_state = TLAC_STATE_UNAVAIL, .new_fail = 0, .new_coip = 0, .new_cbip = 0, .new_rin = -1},
        {.name = "unavail in service during changeover", .state = TLAC_STATE_UNAVAIL, .cause = TLAC_CAUSE_SIG_LINK_AVAILABLE, .coip = -1, .fail = -1, .tcoc_state = TCOC_STATE_WAIT7,
         .tlac = {unavail(M1, "0"), tl_entry(109, 57), unavail(M1, "0")},
         .calls = {"I:mtp3_stm:mtp3_tcoc:wait7, signal link available:LS/LINK follow:0:1"},
         .new_state = TLAC_STATE_UNAVAIL, .new_fail = 0, .new_coip = 0, .new_cbip = 0},
        {.name = "unavail failed", .state = TLAC_STATE_UNAVAIL, .cause = TLAC_CAUSE_SIG_LINK_FAILED, .tlac = {unavail("0", "0")},
         .new_state = TLAC_STATE_UNAVAIL, .new_fail = -1, .new_coip = 0, .new_cbip = 0},
        {.name = "unavail coo", .state = TLAC_STATE_UNAVAIL, .cause = TLAC_CAUSE_COO, .fail = -1, .tlac = {unavail("0", "0")}, .sent = {ECA_VIA_00},
         .new_state = TLAC_STATE_UNAVAIL, .new_fail = -1, .new_coip = 0, .new_cbip = 0},
        {.name = "unavail eco", .state = TLAC_STATE_UNAVAIL, .cause = TLAC_CAUSE_ECO, .fail = -1, .tlac = {unavail("0", "0")}, .sent = {ECA_VIA_00},
         .new_state = TLAC_STATE_UNAVAIL, .new_fail = -1, .new_coip = 0, .new_cbip = 0},
        wait7_order(54, 92),
        wait7_order(58, 94),
        {.name = "unavail changeback done", .state = TLAC_STATE_UNAVAIL, .cause = TLAC_CAUSE_CHANGEBACK_TERMINATED, .cbip = -1, .fail = -1, .tlac = {unavail("0", M1)},
         .calls = {ECO_EXCHANGE, SENDING_ECO, tsrc_line(31, 1)},
         .sent = {ECO_VIA_00}, .new_state = TLAC_STATE_UNAVAIL, .new_fail = -1, .new_coip = -1, .new_cbip = 0, .new_tcoc = TCOC_STATE_WAIT_ACK},
        pending_55(92, true),
        pending_55(94, false),
        {.name = "unavail 56", .state = TLAC_STATE_UNAVAIL, .cause = TLAC_CAUSE_CHANGEOVER_EXECUTED, .coip = -1, .tlac = {unavail(M1, "0")},
         .new_state = TLAC_STATE_UNAVAIL, .new_fail = 0, .new_coip = 0, .new_cbip = 0},
        {.name = "unavail 57", .state = TLAC_STATE_UNAVAIL, .cause = TLAC_CAUSE_CHANGEOVER_NOT_REQUIRED, .coip = -1, .tlac = {unavail(M1, "0")},
         .new_state = TLAC_STATE_UNAVAIL, .new_fail = 0, .new_coip = 0, .new_cbip = 0},
        {.name = "unavail 64", .state = TLAC_STATE_UNAVAIL, .cause = TLAC_CAUSE_LOCAL_INHIBIT_TEST, .tlac = {unavail("0", "0"), TLW + "unavail:received local inhibit test:lset/link follow:0:1"},
         .new_state = TLAC_STATE_UNAVAIL, .new_fail = 0, .new_coip = 0, .new_cbip = 0},
        {.name = "unavail 70", .state = TLAC_STATE_UNAVAIL, .cause = TLAC_CAUSE_REMOTE_UNINHIBIT, .rin = -1,
         .tlac = {unavail("0", "0"), TLW + "unavail:received remote uninhibit:lset/link follow:0:1"},
         .calls = {"I:mtp3_stm:mtp3_tcbc:idle;signal link available:lsi/li/caller follow:0:1:112",
                   "I:mtp3_stm:mtp3_tcbc:idle;send CBD:LS/LINK follow:0:1", tsrc_line(30, 1)},
         .sent = {LUA_VIA_00, CBD_2}, .new_state = TLAC_STATE_AVAIL, .new_fail = 0, .new_coip = 0, .new_cbip = -1},
        {.name = "unavail 70 failed", .state = TLAC_STATE_UNAVAIL, .cause = TLAC_CAUSE_REMOTE_UNINHIBIT, .rin = -1, .fail = -1,
         .tlac = {unavail("0", "0"), TLW + "unavail:received remote uninhibit:lset/link follow:0:1"},
         .sent = {LUA_VIA_00}, .new_state = TLAC_STATE_UNAVAIL, .new_fail = -1, .new_coip = 0, .new_cbip = 0},
        {.name = "unavail 161", .state = TLAC_STATE_UNAVAIL, .cause = TLAC_CAUSE_REMOTE_INHIBIT, .tlac = {unavail("0", "0"), TLW + "unavail:link remotely inhibited:lset/link follow:0:1"},
         .sent = {LIA_VIA_00}, .new_state = TLAC_STATE_UNAVAIL, .new_fail = 0, .new_coip = 0, .new_cbip = 0, .new_rin = -1},
        {.name = "unavail other", .state = TLAC_STATE_UNAVAIL, .cause = TLAC_CAUSE_RPO,
         .tlac = {unavail("0", "0"), TLW + "unavail state, cause undefined or not handled:lsi/li/cause/caller follow:0:1:52:7"},
         .new_state = TLAC_STATE_UNAVAIL, .new_fail = 0, .new_coip = 0, .new_cbip = 0},
    };
    return c;
}

bool is_call_line(const std::string& l) {
    // Every line starts with a one-letter level and a colon, so a procedure tag found at index 1
    // marks that procedure's line at any level. Link activity control counts only through its
    // entry line.
    return l.rfind("I:mtp3_slm:mtp3_lsac:caller/cause/ls/link follow:", 0) == 0 || l.find(":mtp3_stm:mtp3_tcoc:") == 1 ||
           l.find(":mtp3_stm:mtp3_tcbc:") == 1 || l.find(":mtp3_stm:mtp3_tsrc:") == 1 || l.find(":mtp3_slm:mtp3_llsc:") == 1;
}

// Link (0, 0) carries traffic; link (0, 1) is in the given availability state:
// available and in the routing tables, or unavailable, failed and out of them.
void tlac_fixture(const tlac_case& c) {
    build();
    // Link set control is active, the state its lines in the table assume.
    box_config.linksets[0].llsc_state = LLSC_STATE_ACTIVE;
    link_up(0, 0);
    // Only an available link (0, 1) is put into the SLS tables.
    if (c.state == TLAC_STATE_AVAIL) link_up(0, 1);
    ls_link& l = lk(0, 1);
    l.tlac_state = c.state;
    l.lsac_state = c.state == TLAC_STATE_AVAIL ? LSAC_STATE_ACTIVE : LSAC_STATE_FAILED;
    l.fail = c.fail;
    l.cbip = c.cbip;
    l.coip = c.coip;
    l.rin = c.rin;
    l.coo_pending = c.coo_pending;
    l.eco_pending = c.eco_pending;
    l.tcoc_state = c.tcoc_state;
    // Timer 1 runs whenever the preset changeover waits in WAIT7.
    if (c.tcoc_state == TCOC_STATE_WAIT7) mtp3_add_timer(MTP3_T1_CHANGEOVER_DELAY, 0, 1);
    clear_log();
}

TEST(Tlac, StateTable) {
    // Each row runs on a fresh fixture. The check covers the link availability lines, the lines of
    // the procedures called, the messages sent and every state word of link (0, 1).
    for (const auto& c : tlac_cases()) {
        SCOPED_TRACE(std::string(c.name) + ": cause " + std::to_string(c.cause));
        tlac_fixture(c);
        mtp3_tlac(0, 1, c.cause, CALLER);

        // The first link availability line is always its entry line, with the test's caller and
        // cause.
        std::vector<std::string> want_tlac{tl_entry(CALLER, c.cause)};
        want_tlac.insert(want_tlac.end(), c.tlac.begin(), c.tlac.end());
        EXPECT_EQ(lines_with(":mtp3_stm:mtp3_tlac:"), want_tlac) << dump_log();
        std::vector<std::string> calls = {};
        for (const auto& l : mgmt_lines())
            if (is_call_line(l)) calls.push_back(l);
        EXPECT_EQ(calls, c.calls) << dump_log();
        expect_sent(c.sent);
        const ls_link& l = lk(0, 1);
        EXPECT_EQ(l.tlac_state, c.new_state);
        EXPECT_EQ(l.fail, c.new_fail);
        EXPECT_EQ(l.coip, c.new_coip);
        EXPECT_EQ(l.cbip, c.new_cbip);
        EXPECT_EQ(l.rin, c.new_rin);
        EXPECT_EQ(l.coo_pending, c.new_coo);
        EXPECT_EQ(l.eco_pending, c.new_eco);
        EXPECT_EQ(l.tcoc_state, c.new_tcoc);
        EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
    }
}

TEST(Tlac, FirstInServiceStartsChangebackWithCodeOne) {
    // The fixture ignores the cause. Only state and fail matter here.
    tlac_case c{.state = TLAC_STATE_UNAVAIL, .cause = 50, .fail = -1};
    tlac_fixture(c);
    mtp3_tlac(0, 1, TLAC_CAUSE_SIG_LINK_AVAILABLE, CALLER_LSAC);
    // One changeback start leaves the counter at 2.
    EXPECT_EQ(cbc_counter, 2) << "link availability takes code 1, the CBD carries code 2";
    EXPECT_EQ(lk(0, 1).tcbc_state, TCBC_STATE_FIRST_ATTEMPT);
    // The CBD was sent and timer 4 now waits for its acknowledgement.
    EXPECT_EQ(mtp3_timer_running(MTP3_T4_CHANGEBACK_ACK, 0, 1), 1);
}

TEST(Tlac, FatalConditions) {
    // RPO (52) is fatal in the available state, whereas the unavailable state only warns about it.
    tlac_case c{.state = TLAC_STATE_AVAIL, .cause = 52};
    tlac_fixture(c);
    EXPECT_EQ(expect_fatal([] { mtp3_tlac(0, 1, 52, CALLER); }),
              "F:mtp3_stm:mtp3_tlac:avail:rpo not supported yet:caller/cause/ls/link follow:7:52:0:1");
    // TLAC_STATE_COUNT is the first value outside the state table.
    lk(0, 1).tlac_state = TLAC_STATE_COUNT;  // just past the table
    EXPECT_EQ(expect_fatal([] { mtp3_tlac(0, 1, 50, CALLER); }), "F:mtp3_stm:mtp3_tlac:undefined state:lsi/li/cause/caller follow:0:1:50:7");
}

TEST(Tlac, ReceivedCooForAnAvailableLinkIsAnsweredWithEcaNotTheEndOfTheProcess) {
    // A peer's COO with a BSNT the card can report: the emergency procedure
    // runs instead of COO/COA, the link is changed over, and the process goes on.
    tlac_case c{.state = TLAC_STATE_AVAIL, .cause = 54};
    tlac_fixture(c);
    // The card reports the BSNT as retrievable.
    fake_tarnel.bsnt_status = 2;
    mtp3_tlac_with_snm(received_snm(APC0, 1, SNM_H0_CHM, SNM_H1_COO), TLAC_CAUSE_COO, CALLER_HMDT);
    EXPECT_TRUE(has_line("W:mtp3_stm:mtp3_tcoc:idle;got COO/ECO;BSNT retrievable but COA not supported, sending ECA:LS/LINK/cause follow:0:1:92"))
        << dump_log();
    expect_sent({ECA_VIA_00});
    EXPECT_EQ(lk(0, 1).tlac_state, TLAC_STATE_UNAVAIL);
    EXPECT_EQ(lk(0, 1).lsac_state, LSAC_STATE_WAIT);
    // Only link (0, 0) is left in the SLS table.
    EXPECT_EQ(sls_table[0].link_count, 1);
    // The process carries on: no fatal line is written.
    EXPECT_EQ(lines_starting("F:").size(), 0U);
    EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
}

// ---------------------------------------------------------------- traffic restart

TEST(Tprc, StartUpRestartActivatesConfiguredLinkSets) {
    build();
    // With link set 1 unconfigured and link set 3 added, 0 and 3 are the configured link sets.
    box_config.linksets[1].configured = 0;
    set_linkset(3, 500, 2);
    set_link(3, 4, 2, 7);
    // A caller of -1 is printed as M1 in the first line.
    mtp3_tprc(TPRC_CAUSE_SP_RESTART_IND, -1);

    auto status = lines_starting("I:mtp3_stm:mtp3_tprc_idle:linkset status:linkset index/config status follow:");
    // One status line per link set index, 248 of them, marked 1 only for the configured link sets.
    ASSERT_EQ(status.size(), 248U);
    for (int i = 0; i < 248; ++i)
        EXPECT_EQ(status[i], "I:mtp3_stm:mtp3_tprc_idle:linkset status:linkset index/config status follow:" + std::to_string(i) + ":" +
                                 (i == 0 || i == 3 ? "1" : "0"));
    EXPECT_EQ(mgmt_lines().front(), "I:mtp3_stm:mtp3_tprc_idle:TODO:TPRC_CAUSE_SP_RESTART_IND:caller/cause follow:" + M1 + ":41");
    for (int ls = 0; ls < 4; ++ls)
        EXPECT_EQ(box_config.linksets[ls].llsc_state, ls == 0 || ls == 3 ? LLSC_STATE_ACTIVE : LLSC_STATE_INACTIVE);
    // Timer 17 starts for each link of the activated link sets, (0, 0), (0, 1) and (3, 4): three
    // timers in all.
    EXPECT_EQ(mtp3_timer_running(MTP3_T17_LINK_RESTART_DELAY, 0, 0), 1);
    EXPECT_EQ(mtp3_timer_running(MTP3_T17_LINK_RESTART_DELAY, 0, 1), 1);
    EXPECT_EQ(mtp3_timer_running(MTP3_T17_LINK_RESTART_DELAY, 3, 4), 1);
    EXPECT_EQ(mtp3_timer_count(), 3);
    EXPECT_EQ(box_config.tprc_state, TPRC_STATE_RESTARTED);

    clear_log();
    mtp3_tprc(TPRC_CAUSE_SP_RESTART_IND, -1);
    EXPECT_EQ(mgmt_lines(), (std::vector<std::string>{"I:mtp3_stm:mtp3_tprc:TODO:state value follows:1"}));
}

TEST(Tprc, OtherCausesAndStates) {
    build();
    // Cause 40 is only logged with caller 5, and the state stays idle.
    mtp3_tprc(TPRC_CAUSE_TRAF_RESTART_ALLOWED, 5);
    EXPECT_EQ(mgmt_lines(), (std::vector<std::string>{"I:mtp3_stm:mtp3_tprc_idle:TODO:TPRC_CAUSE_TRAF_RESTART_ALLOWED:caller/cause follow:5:40"}));
    EXPECT_EQ(box_config.tprc_state, TPRC_STATE_IDLE);
    // Cause 42 is refused as fatal in the idle state.
    EXPECT_EQ(expect_fatal([] { mtp3_tprc(42, 5); }), "F:mtp3_stm:mtp3_tprc_idle:invalid cause for this state:caller/cause follow:5:42");
    box_config.tprc_state = TPRC_STATE_RESERVED_3 + 1;  // just past the table
    // The state just past the table is printed as 4.
    EXPECT_EQ(expect_fatal([] { mtp3_tprc(41, 5); }), "F:mtp3_stm:mtp3_tprc:invalid state:state value follows:4");
}

// ---------------------------------------------------------------- signalling route control

TEST(Tsrc, FirstLinkOfALinkSetRunsItsTrafficRestart) {
    build();
    box_config.linksets[0].llsc_state = LLSC_STATE_ACTIVE;
    link_up(1, 0);  // the adjacent node 200 is reachable over link set 1 (alternate path)
    // Link (0, 0) is the first link of link set 0 to become available.
    mtp3_tsrc(0, 0, TSRC_CAUSE_SIG_LINK_AVAILABLE, CALLER_TLAC);
    std::vector<std::string> want{
        "I:mtp3_stm:mtp3_tsrc:TSRC_CAUSE_SIG_LINK_AVAILABLE:lsi/path-cnt/this-path/links-in-this-path follows:0:1:0:0",
        "W:mtp3_slm:mtp3_llsc:LLSC_STATE_ACTIVE/LLSC_CAUSE_EMERGENCY_CEASES:lsi/caller follows:0:111",
        lsac_entry(113, 134, 0), "W:mtp3_slm:mtp3_lsac_inactive:linkset emergency ceases:lsi/li follow:0:0",
        lsac_entry(113, 134, 1), "W:mtp3_slm:mtp3_lsac_inactive:linkset emergency ceases:lsi/li follow:0:1",
        "I:mtp3_stm:mtp3_tsrc:TRA sent on the link that became available:lsi/li follow:0:0"};
    // The emergency ceases for the link set, each of its links hears cause 134, and a TRA is sent.
    EXPECT_EQ(mgmt_lines(), want) << dump_log();
    EXPECT_EQ(lk(0, 0).sig_link_avail, -1);
    EXPECT_EQ(box_config.linksets[0].emergency, 0);
    EXPECT_EQ(box_config.linksets[0].l4_report_hold, -1);
    // Timer 28 starts for the link and l4_report_hold is set.
    EXPECT_EQ(mtp3_timer_running(MTP3_T28_L4_REPORT_HOLD, 0, 0), 1);
    // TRA, SLS 0, on the link that became available: it is not yet in the
    // SLS tables, and the adjacent node is to hear it over its own link set.
    expect_sent({snm(0, 0, APC0, 0, SNM_H0_TRM, SNM_H1_TRA)});
}

TEST(Tsrc, FurtherLinkAvailableOnlyWritesItsLine) {
    build();
    link_up(0, 1);
    // Link (0, 0) is not yet marked available while (0, 1) already carries traffic, so (0, 0) is
    // not the first link.
    lk(0, 0).sig_link_avail = 0;
    mtp3_tsrc(0, 0, TSRC_CAUSE_SIG_LINK_AVAILABLE, CALLER_TLAC);
    EXPECT_EQ(mgmt_lines(), (std::vector<std::string>{
                                "I:mtp3_stm:mtp3_tsrc:TSRC_CAUSE_SIG_LINK_AVAILABLE:lsi/path-cnt/this-path/links-in-this-path follows:0:1:0:1"}));
    EXPECT_EQ(lk(0, 0).sig_link_avail, -1);
    EXPECT_EQ(mtp3_timer_count(), 0);
    EXPECT_EQ(box_config.linksets[0].l4_report_hold, 0);
    EXPECT_TRUE(sent().empty());
}

TEST(Tsrc, LastLinkUnavailableRemovesItForDestinationsNowUnreachable) {
    build();
    box_config.linksets[0].llsc_state = LLSC_STATE_ACTIVE;
    link_up(0, 0);
    link_up(1, 0);  // 200 stays reachable over its alternate path; 400 does not
    // Link (0, 0) is the last available link of its path.
    mtp3_tsrc(0, 0, TSRC_CAUSE_SIG_LINK_UNAVAILABLE, CALLER_TLAC);
    auto tsrc = lines_with(":mtp3_stm:mtp3_tsrc:");
    EXPECT_EQ(tsrc, (std::vector<std::string>{
                        "I:mtp3_stm:mtp3_tsrc:TSRC_CAUSE_SIG_LINK_UNAVAILABLE:lsi/path-cnt/this-path/links-in-this-path follows:0:1:0:1",
                        "I:mtp3_stm:mtp3_tsrc:destination unavailable:pc/path:pc 400:0"}))
        << dump_log();
    EXPECT_TRUE(has_line("W:mtp3_slm:mtp3_llsc:LLSC_STATE_ACTIVE/LLSC_CAUSE_EMERGENCY:lsi/caller follows:0:111"));
    EXPECT_EQ(box_config.linksets[0].emergency, -1);
    // The link loses its mark and leaves the SLS table, which is now empty.
    EXPECT_EQ(lk(0, 0).sig_link_avail, 0);
    EXPECT_EQ(sls_table[0].link_count, 0);
    // Link (0, 0) is removed from routing exactly once.
    EXPECT_EQ(count_lines("I:mtp3_smh:mtp3_hmrt_remove_link:lsi/li follow:0:0"), 1);
}

TEST(Tsrc, LinkWithOthersStillInThePathOnlyLosesItsMark) {
    build();
    link_up(0, 0);
    link_up(0, 1);
    // With two links in the path, losing one only clears its sig_link_avail mark. Both links stay
    // counted in the SLS table.
    mtp3_tsrc(0, 0, TSRC_CAUSE_SIG_LINK_UNAVAILABLE, CALLER_TLAC);
    EXPECT_EQ(mgmt_lines(), (std::vector<std::string>{
                                "I:mtp3_stm:mtp3_tsrc:TSRC_CAUSE_SIG_LINK_UNAVAILABLE:lsi/path-cnt/this-path/links-in-this-path follows:0:1:0:2"}));
    EXPECT_EQ(lk(0, 0).sig_link_avail, 0);
    EXPECT_EQ(sls_table[0].link_count, 2);
}

// Links of a link set coming up within timer 3 of each other: neither is in
// the SLS tables yet, but only the first runs the link set's restart.
TEST(Tsrc, SecondLinkAvailableBeforeTheFirstChangebackEndsRunsNoSecondRestart) {
    build();
    box_config.linksets[0].llsc_state = LLSC_STATE_ACTIVE;
    // Link (0, 0) becomes available first and starts timer 28. The log and card are then cleared,
    // so only the second link's effects remain.
    mtp3_tsrc(0, 0, TSRC_CAUSE_SIG_LINK_AVAILABLE, CALLER_TLAC);
    clear_log();
    fake_tarnel_reset();
    mtp3_tsrc(0, 1, TSRC_CAUSE_SIG_LINK_AVAILABLE, CALLER_TLAC);
    EXPECT_EQ(mgmt_lines(), (std::vector<std::string>{tsrc_line(30, 1)}))
        << dump_log();
    EXPECT_EQ(mtp3_timer_count(), 1);  // timer 28 of the first link only
    EXPECT_TRUE(sent().empty());
}

// Every link of a link set failing within timer 2 of each other: the links
// are still in the SLS tables, yet the last one is the last.
TEST(Tsrc, AllLinksFailingBeforeTheirChangeoversEndMakeTheLastOneTheLast) {
    build();
    box_config.linksets[0].llsc_state = LLSC_STATE_ACTIVE;
    link_up(0, 0);
    link_up(0, 1);
    link_up(1, 0);  // 200 stays reachable over its alternate path; 400 does not
    // The first failure still finds two links in the path, so no emergency line is written.
    mtp3_tsrc(0, 0, TSRC_CAUSE_SIG_LINK_UNAVAILABLE, CALLER_TLAC);
    EXPECT_EQ(lines_with(":mtp3_stm:mtp3_tsrc:"),
              (std::vector<std::string>{"I:mtp3_stm:mtp3_tsrc:TSRC_CAUSE_SIG_LINK_UNAVAILABLE:lsi/path-cnt/this-path/links-in-this-path follows:0:1:0:2"}));
    EXPECT_EQ(count_lines(LLSC_EMERG), 0);
    clear_log();
    // The second failure is the last link: the emergency starts and destination 400 becomes
    // unavailable.
    mtp3_tsrc(0, 1, TSRC_CAUSE_SIG_LINK_UNAVAILABLE, CALLER_TLAC);
    EXPECT_EQ(lines_with(":mtp3_stm:mtp3_tsrc:"),
              (std::vector<std::string>{
                  "I:mtp3_stm:mtp3_tsrc:TSRC_CAUSE_SIG_LINK_UNAVAILABLE:lsi/path-cnt/this-path/links-in-this-path follows:0:1:0:1",
                  "I:mtp3_stm:mtp3_tsrc:destination unavailable:pc/path:pc 400:0"}))
        << dump_log();
    EXPECT_EQ(count_lines(LLSC_EMERG), 1);
    // Nothing of link set 0 is left to route on: link 0, whose changeover
    // still runs, leaves the tables with link 1.
    EXPECT_EQ(sls_table[0].link_count, 0);
    EXPECT_EQ(count_lines("I:mtp3_smh:mtp3_hmrt_remove_link:lsi/li follow:0:1"), 1);
    EXPECT_EQ(count_lines("I:mtp3_smh:mtp3_hmrt_remove_link:lsi/li follow:0:0"), 1);
}

TEST(Tsrc, OtherCausesAndStates) {
    build();
    // A path count of 0 with path 1 stored; the tsrc line prints these values just as they are.
    box_config.linksets[0].path_count = 0;
    box_config.linksets[0].paths[0] = 1;
    link_up(1, 0);
    mtp3_tsrc(0, 0, TSRC_CAUSE_SIG_LINK_UNAVAILABLE, CALLER_TLAC);
    EXPECT_EQ(mgmt_lines().front(),
              "I:mtp3_stm:mtp3_tsrc:TSRC_CAUSE_SIG_LINK_UNAVAILABLE:lsi/path-cnt/this-path/links-in-this-path follows:0:0:1:0");
    clear_log();
    // Remote inhibit and uninhibit write nothing.
    mtp3_tsrc(0, 0, TSRC_CAUSE_REMOTE_INHIBIT, CALLER_TLAC);
    mtp3_tsrc(0, 0, TSRC_CAUSE_REMOTE_UNINHIBIT, CALLER_TLAC);
    EXPECT_TRUE(mgmt_lines().empty());
    // Cause 34 is only warned about. CALLER_TLAC is printed as 112.
    mtp3_tsrc(0, 0, 34, CALLER_TLAC);
    EXPECT_EQ(mgmt_lines(), (std::vector<std::string>{"W:mtp3_stm:mtp3_tsrc:avail state, cause undefined or not handled:lsi/li/cause/caller follow:0:0:34:112"}));
    clear_log();
    lk(0, 0).tsrc_state = TSRC_STATE_RESERVED_5;
    mtp3_tsrc(0, 0, TSRC_CAUSE_SIG_LINK_AVAILABLE, CALLER_TLAC);
    EXPECT_EQ(mgmt_lines(), (std::vector<std::string>{"I:mtp3_stm:mtp3_tsrc:TODO:state value follows:5"}));
    EXPECT_EQ(lk(0, 0).sig_link_avail, 0);
    lk(0, 0).tsrc_state = TSRC_STATE_RESERVED_5 + 1;  // just past the table
    EXPECT_EQ(expect_fatal([] { mtp3_tsrc(0, 0, 30, CALLER_TLAC); }), "F:mtp3_stm:mtp3_tsrc:undefined state:lsi/li/cause/caller follow:0:0:30:112");
}

// ---------------------------------------------------------------- signalling traffic flow control

TEST(Tsfc, StatesAndCauses) {
    build();
    std::uint32_t pc = 400;
    struct row {
        int state, cause;
        std::string line;  // empty: handed to layer 4 without a line here
    };
    // In the idle state, causes 20 and 22 to 25 pass without a line while 21 and 26 are warned
    // about. In the restart state, 22, 23 and 26 pass and 24 is warned about.
    const std::vector<row> rows = {
        {TSFC_STATE_IDLE, 22, ""}, {TSFC_STATE_IDLE, 23, ""}, {TSFC_STATE_IDLE, 20, ""},
        {TSFC_STATE_IDLE, 24, ""}, {TSFC_STATE_IDLE, 25, ""},
        {TSFC_STATE_IDLE, 21, "W:mtp3_stm:mtp3_tsfc:idle state, cause undefined or not handled:cause/caller follow:21:111"},
        {TSFC_STATE_IDLE, 26, "W:mtp3_stm:mtp3_tsfc:idle state, cause undefined or not handled:cause/caller follow:26:111"},
        {TSFC_STATE_RESTART, 22, ""}, {TSFC_STATE_RESTART, 23, ""}, {TSFC_STATE_RESTART, 26, ""},
        {TSFC_STATE_RESTART, 24, "W:mtp3_stm:mtp3_tsfc:restart state, cause undefined or not handled:cause/caller follow:24:111"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.state) + "/" + std::to_string(r.cause));
        clear_log();
        box_config.tsfc_state = r.state;
        // The same point code, 400, is passed for every row.
        mtp3_tsfc(r.cause, &pc, -1, 0, CALLER_TSRC);
        EXPECT_EQ(mgmt_lines(), r.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.line});
        // No row changes the flow control state.
        EXPECT_EQ(box_config.tsfc_state, r.state);
    }
    box_config.tsfc_state = TSFC_STATE_IDLE + 1;  // just past the table
    // A state just past the table is fatal, whatever the cause.
    EXPECT_EQ(expect_fatal([&] { mtp3_tsfc(22, &pc, -1, 0, CALLER_TSRC); }), "F:mtp3_stm:mtp3_tsfc:undefined state:cause/caller follow:22:111");
}

}  // namespace
