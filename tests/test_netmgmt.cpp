// Network management against a scripted adjacent node at process level: the
// real node runs on the software card, the test plays its neighbours on the
// other end of the timeslots and reads every MSU the node sends, decoded.
//
// Node 1: link set 0 to SP 2 (slots 0 and 1, SLC 0 and 1), link set 1 to SP 3
// (slot 2).  Routes: 2 and 5 over link set 0, 3 and 6 over link set 1.  ISUP
// from 3 to 6 goes in and out on slot 2: the path that the scenarios on link
// set 0 leave alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/scripted_peer.hpp"

namespace {

constexpr int UP_MS = 15000;
constexpr int STEP_MS = 5000;
constexpr int NI_NATIONAL = 2;
constexpr std::uint8_t SIO_SNM = sio_encode(SI_SNM, 0, NI_NATIONAL);
constexpr std::uint8_t SIO_SLT = sio_encode(SI_SNTM, 0, NI_NATIONAL);
constexpr std::uint8_t SIO_ISUP = sio_encode(SI_ISUP, 0, NI_NATIONAL);
static_assert(SIO_SNM == 0x80 && SIO_SLT == 0x81 && SIO_ISUP == 0x85);

node_spec two_linksets(int links0, std::vector<std::pair<int, std::string>> timers = {}) {
    node_spec s{1, 2, {{2, links0}, {3, 1}}, {{2, 0}, {3, 1}, {5, 0}, {6, 1}}, std::move(timers)};
    return s;
}

std::string added_to_routing(int ls, int link) {
    return "I:mtp3_smh:mtp3_hmrt_add_link:lsi/li follow:" + std::to_string(ls) + ":" + std::to_string(link);
}

bool up(scripted_peer& p, int links0) {
    if (!p.start(UP_MS)) return false;
    for (int l = 0; l < links0; ++l)
        if (p.wait_line(added_to_routing(0, l), 0, UP_MS) < 0) return false;
    return p.wait_line(added_to_routing(1, 0), 0, UP_MS) >= 0;
}

auto snm_to(std::uint32_t dpc, std::uint8_t head) {
    return [=](const peer_msu& m) { return m.si() == SI_SNM && m.dpc() == dpc && m.opc() == 1 && m.head() == head; };
}

std::vector<std::uint8_t> isup(std::uint32_t opc, std::uint32_t dpc, int seq, std::uint8_t sio = SIO_ISUP) {
    return peer_build_msu(sio, dpc, opc, seq & 0x0F,
                          {static_cast<std::uint8_t>(seq), 0x00, 0x10, static_cast<std::uint8_t>(seq >> 8)});
}

// ISUP from SP 3 to SP 6, in and out on link set 1's slot (the one after
// link set 0's): n sent, the number that came back.
int isup_round(scripted_peer& p, int n, int base, int slot = 2) {
    const std::size_t mark = p.got.size();
    for (int i = 0; i < n; ++i) EXPECT_EQ(p.put(slot, isup(3, 6, base + i)), 0);
    int back = 0;
    for (int t = 0; t < 200 && back < n; ++t) {
        p.sleep_ms(10);
        back = 0;
        for (std::size_t i = mark; i < p.got.size(); ++i)
            back += (p.got[i].slot == slot && p.got[i].si() == SI_ISUP && p.got[i].dpc() == 6) ? 1 : 0;
    }
    return back;
}

void expect_pool_whole(scripted_peer& p) { EXPECT_EQ(p.free_buffers(), static_cast<long>(MSU_POOL_SIZE)) << p.node->dump(); }

std::size_t count_msus(const scripted_peer& p, const std::function<bool(const peer_msu&)>& pred, std::size_t from = 0) {
    std::size_t n = 0;
    for (std::size_t i = from; i < p.got.size(); ++i) n += pred(p.got[i]) ? 1 : 0;
    return n;
}

// ---------------------------------------------------------------- route control counts available links

// Both links of link set 0 come into service together, well within timer 3:
// only the first runs the link set's traffic restart (one TRA, one timer 28,
// emergency ceasing once); the second writes only its route control line.
TEST(NetMgmt, TwoLinksInServiceWithinTimer3RunOneTrafficRestart) {
    scripted_peer p(two_linksets(2, {{3, "2.00"}}));
    ASSERT_TRUE(up(p, 2)) << p.node->dump();
    // Both links were available before either changeback ended.
    const long second_in = p.find_line("Link In Service:LS/LINK id follow::0:1");
    const long first_in = p.find_line("Link In Service:LS/LINK id follow::0:0");
    const long first_t3 = p.find_line("I:mtp3_stm:mtp3_tcbc:tcd, timer expiry 3:lsi/li/caller follow:0:");
    ASSERT_GE(second_in, 0);
    ASSERT_GE(first_in, 0);
    ASSERT_LT(std::max(first_in, second_in), first_t3);
    const std::string tsrc = "I:mtp3_stm:mtp3_tsrc:TSRC_CAUSE_SIG_LINK_AVAILABLE:lsi/path-cnt/this-path/links-in-this-path follows:0:1:0:";
    EXPECT_EQ(p.count_lines(tsrc + "0"), 1u) << p.node->dump();
    EXPECT_EQ(p.count_lines(tsrc + "1"), 1u) << p.node->dump();
    EXPECT_EQ(p.count_lines("I:mtp3_stm:mtp3_tsrc:TRA sent on the link that became available:lsi/li follow:0:"), 1u);
    EXPECT_EQ(p.count_lines("W:mtp3_slm:mtp3_llsc:LLSC_STATE_ACTIVE/LLSC_CAUSE_EMERGENCY_CEASES:lsi/caller follows:0:111"), 1u);
    p.sleep_ms(300);
    EXPECT_EQ(count_msus(p, snm_to(2, HEAD_TRA)), 1u) << p.wire();
    EXPECT_EQ(count_msus(p, snm_to(3, HEAD_TRA)), 1u) << p.wire();
    EXPECT_EQ(isup_round(p, 20, 0), 20);
    EXPECT_EQ(p.count_lines("F:"), 0u);
    expect_pool_whole(p);
}

// Every link of link set 0 fails: together (within timer 2) or 1.5 s apart.
// Either way the last one is the last: emergency for the link set, and each
// destination behind it unavailable once; ISUP between 3 and 6 flows on.
TEST(NetMgmt, LastLinkOfALinkSetIsTheLastWhateverTheGapBetweenFailures) {
    for (int gap_ms : {0, 1500}) {
        SCOPED_TRACE(gap_ms);
        scripted_peer p(two_linksets(2));
        ASSERT_TRUE(up(p, 2)) << p.node->dump();
        const std::size_t mark = p.node->lines().size();
        p.stop_link(0);
        if (gap_ms > 0) p.sleep_ms(gap_ms);
        p.stop_link(1);
        ASSERT_GE(p.wait_line("I:mtp3_stm:mtp3_tsrc:destination unavailable:pc/path:pc 5:0", mark, STEP_MS), 0)
            << p.node->dump();
        p.sleep_ms(1500);  // both changeovers over
        EXPECT_EQ(p.count_lines("I:mtp3_stm:mtp3_tsrc:destination unavailable:pc/path:pc 2:0", mark), 1u);
        EXPECT_EQ(p.count_lines("I:mtp3_stm:mtp3_tsrc:destination unavailable:pc/path:pc 5:0", mark), 1u);
        EXPECT_EQ(p.count_lines("W:mtp3_slm:mtp3_llsc:LLSC_STATE_ACTIVE/LLSC_CAUSE_EMERGENCY:lsi/caller follows:0:111", mark), 1u);
        EXPECT_EQ(p.count_lines("I:mtp3_stm:mtp3_tsrc:TSRC_CAUSE_SIG_LINK_UNAVAILABLE:lsi/path-cnt/this-path/links-in-this-path follows:0:1:0:", mark), 2u);
        EXPECT_EQ(isup_round(p, 20, 100), 20);
        EXPECT_EQ(p.count_lines("F:"), 0u);
        expect_pool_whole(p);
    }
}

// ---------------------------------------------------------------- CBA when no other link can carry it

TEST(NetMgmt, CbaGoesOnTheLinkConcernedWhenItIsTheOnlyOne) {
    scripted_peer p(two_linksets(1));
    ASSERT_TRUE(up(p, 1)) << p.node->dump();
    const std::size_t mark = p.got.size();
    const std::size_t lmark = p.node->lines().size();
    ASSERT_EQ(p.put(0, peer_build_msu(SIO_SNM, 1, 2, 0, {HEAD_CBD, 0x33})), 0);  // CBD, code 0x33, link 0
    long i = p.wait_msu(snm_to(2, HEAD_CBA), mark, STEP_MS);
    ASSERT_GE(i, 0) << p.wire(mark) << p.node->dump();
    const peer_msu& cba = p.got[static_cast<std::size_t>(i)];
    EXPECT_EQ(cba.slot, 0);
    EXPECT_EQ(cba.msu, peer_build_msu(SIO_SNM, 2, 1, 0, {HEAD_CBA, 0x33}));
    EXPECT_GE(p.find_line("I:mtp3_stm:mtp3_tcbc:CBA sent on the link concerned, no other link available:lsi/li follow:0:0", lmark), 0);
    EXPECT_EQ(p.count_lines("lost MSU", lmark), 0u) << p.node->dump();
    EXPECT_EQ(isup_round(p, 10, 200, 1), 10);
    expect_pool_whole(p);
}

// ---------------------------------------------------------------- malformed SLTM

TEST(NetMgmt, SltmShorterThanItsLengthIndicatorIsNotAnswered) {
    scripted_peer p(two_linksets(1));
    ASSERT_TRUE(up(p, 1)) << p.node->dump();
    auto slta = [](const peer_msu& m) { return m.si() == SI_SNTM && m.head() == HEAD_SLTA && m.dpc() == 2; };
    const std::size_t mark = p.got.size();
    const std::size_t lmark = p.node->lines().size();
    ASSERT_EQ(p.put(0, peer_build_msu(SIO_SLT, 1, 2, 0, {HEAD_SLTM, 0x80, 0x00, 0xA1})), 0);  // n = 8, two octets
    ASSERT_GE(p.wait_line("W:mtp3_sltc:mtp3_send_slta:SLTM length indicator runs past received MSU:"
                          "length-indicator/pattern-octets-received/lsi/li follow:8:2:0:0",
                          lmark, STEP_MS),
              0)
        << p.node->dump();
    // A well-formed SLTM after it is answered; it is the only SLTA.
    ASSERT_EQ(p.put(0, peer_build_msu(SIO_SLT, 1, 2, 0, {HEAD_SLTM, 0x20, 0x00, 0xA1})), 0);
    long i = p.wait_msu(slta, mark, STEP_MS);
    ASSERT_GE(i, 0) << p.wire(mark);
    EXPECT_EQ(p.got[static_cast<std::size_t>(i)].msu, peer_build_msu(SIO_SLT, 2, 1, 0, {HEAD_SLTA, 0x20, 0x00, 0xA1}));
    p.sleep_ms(200);
    EXPECT_EQ(count_msus(p, slta, mark), 1u) << p.wire(mark);
    EXPECT_EQ(isup_round(p, 10, 300, 1), 10);
    expect_pool_whole(p);
}

// ---------------------------------------------------------------- screening by origin

// SP 3's link set carries a forged ECO naming SP 2 and forged TFPs from a
// far node: all discarded with (at most ten) warnings, link set 0 untouched.
// A TFP from SP 2 naming SP 2 is ignored; SP 2's genuine TFP starts its route
// set test.  An MSU with another network indicator does not cross the node.
TEST(NetMgmt, ManagementMessagesAreScreenedByTheirOrigin) {
    scripted_peer p(two_linksets(2));
    ASSERT_TRUE(up(p, 2)) << p.node->dump();
    const std::size_t mark = p.got.size();
    const std::size_t lmark = p.node->lines().size();
    const std::string w = "W:mtp3_smh:mtp3_hmdt:RX management msg with OPC other than adjacent PC of arrival link set, "
                          "discarded:si/H0H1/opc/apc/lsi/li follow:";
    ASSERT_EQ(p.put(2, peer_build_msu(SIO_SNM, 1, 2, 0, {HEAD_ECO})), 0);  // ECO "from 2" for link 0, on link set 1
    ASSERT_GE(p.wait_line(w + "0:18:2:3:1:0", lmark, STEP_MS), 0) << p.node->dump();
    for (int i = 0; i < 14; ++i)
        ASSERT_EQ(p.put(2, peer_build_msu(SIO_SNM, 1, 7, 0, {HEAD_TFP, static_cast<std::uint8_t>(100 + i), 0x00})), 0);
    ASSERT_EQ(p.put(0, peer_build_msu(SIO_SNM, 1, 2, 0, {HEAD_TFP, 0x02, 0x00})), 0);  // TFP from 2 naming 2
    ASSERT_GE(p.wait_line("W:mtp3_smh:mtp3_hmdt:RX TFP/TFR naming the adjacent node that sent it, ignored:H1/cpc/lsi/li follow:1:2:0:0",
                          lmark, STEP_MS),
              0)
        << p.node->dump();
    ASSERT_EQ(p.put(2, isup(3, 6, 7, sio_encode(SI_ISUP, 0, 0))), 0);  // NI 0 on a link set of NI 2
    ASSERT_GE(p.wait_line("W:mtp3_smh:mtp3_hmdc:MSU network indicator differs from arrival link set, discarded:ni/ls-ni/lsi/li follow:0:2:1:0",
                          lmark, STEP_MS),
              0);
    ASSERT_EQ(p.put(0, peer_build_msu(SIO_SNM, 1, 2, 0, {HEAD_TFP, 0x05, 0x00})), 0);  // genuine TFP for 5
    long rst = p.wait_msu(snm_to(2, HEAD_RST), mark, STEP_MS);
    ASSERT_GE(rst, 0) << p.wire(mark) << p.node->dump();
    EXPECT_EQ(p.got[static_cast<std::size_t>(rst)].msu, peer_build_msu(SIO_SNM, 2, 1, 0, {HEAD_RST, 0x05, 0x00}));
    p.sleep_ms(500);
    EXPECT_EQ(p.count_lines(w, lmark), 10u) << p.node->dump();
    EXPECT_EQ(p.count_lines("Link Out of Service", lmark), 0u);
    EXPECT_EQ(p.count_lines("I:mtp3_stm:mtp3_tlac:caller/cause/ls/link follow:101:", lmark), 0u);
    EXPECT_EQ(count_msus(p, snm_to(2, HEAD_ECA), mark), 0u);  // no ECA
    EXPECT_EQ(count_msus(p, snm_to(2, HEAD_RST), mark), 1u) << p.wire(mark);
    EXPECT_EQ(count_msus(p, [](const peer_msu& m) { return m.si() == SI_ISUP && m.dpc() == 6 && m.msu[5] == 7; }, mark), 0u);
    EXPECT_EQ(isup_round(p, 20, 400), 20);
    EXPECT_EQ(p.count_lines("F:"), 0u);
    expect_pool_whole(p);
}

// ---------------------------------------------------------------- inhibit requests from the network

TEST(NetMgmt, LinkInhibitIsDeniedAndUninhibitAcknowledged) {
    scripted_peer p(two_linksets(2));
    ASSERT_TRUE(up(p, 2)) << p.node->dump();
    const std::size_t mark = p.got.size();
    const std::size_t lmark = p.node->lines().size();
    ASSERT_EQ(p.put(0, peer_build_msu(SIO_SNM, 1, 2, 0, {HEAD_LIN})), 0);  // LIN for link 0
    long lid = p.wait_msu(snm_to(2, HEAD_LID), mark, STEP_MS);
    ASSERT_GE(lid, 0) << p.wire(mark) << p.node->dump();
    EXPECT_EQ(p.got[static_cast<std::size_t>(lid)].slot, 0);
    EXPECT_EQ(p.got[static_cast<std::size_t>(lid)].msu, peer_build_msu(SIO_SNM, 2, 1, 0, {HEAD_LID}));
    ASSERT_EQ(p.put(0, peer_build_msu(SIO_SNM, 1, 2, 1, {HEAD_LUN})), 0);  // LUN for link 1, sent on link 0
    long lua = p.wait_msu(snm_to(2, HEAD_LUA), mark, STEP_MS);
    ASSERT_GE(lua, 0) << p.wire(mark);
    EXPECT_EQ(p.got[static_cast<std::size_t>(lua)].slot, 1);
    EXPECT_EQ(p.got[static_cast<std::size_t>(lua)].msu, peer_build_msu(SIO_SNM, 2, 1, 1, {HEAD_LUA}));
    EXPECT_GE(p.find_line("I:mtp3_stm:mtp3_tlac_refuse_inhibit:link inhibit refused, LID sent:lsi/li follow:0:0", lmark), 0);
    EXPECT_GE(p.find_line("I:mtp3_stm:mtp3_tlac_refuse_inhibit:link uninhibit answered, LUA sent:lsi/li follow:0:1", lmark), 0);
    // Nothing inhibited: both links still carry ISUP from 3 to 5.
    const std::size_t imark = p.got.size();
    for (int i = 0; i < 16; ++i) ASSERT_EQ(p.put(2, isup(3, 5, i)), 0);
    auto to5 = [](const peer_msu& m) { return m.si() == SI_ISUP && m.dpc() == 5; };
    for (int t = 0; t < STEP_MS / 10 && count_msus(p, to5, imark) < 16; ++t) p.sleep_ms(10);
    EXPECT_EQ(count_msus(p, [](const peer_msu& m) { return m.si() == SI_ISUP && m.dpc() == 5 && m.slot == 0; }, imark), 8u);
    EXPECT_EQ(count_msus(p, [](const peer_msu& m) { return m.si() == SI_ISUP && m.dpc() == 5 && m.slot == 1; }, imark), 8u);
    EXPECT_EQ(p.count_lines("Link Out of Service", lmark), 0u);
    expect_pool_whole(p);
}

// ---------------------------------------------------------------- adjacent signalling point restart

// SP 2 restarts while its links stay up and sends TRA: this node answers on
// that link set with TFP for what SP 2 cannot reach through it (5, routed
// through SP 2; 6, prohibited by SP 3) and its own TRA, once per timer 19.  The TRA that ends this node's own restart
// towards the link set is not answered.
TEST(NetMgmt, TraFromARestartedAdjacentNodeIsAnswered) {
    scripted_peer p(two_linksets(1));
    ASSERT_TRUE(p.start(UP_MS)) << p.node->dump();
    // During this node's restart towards link set 0 (timer 28 running).
    ASSERT_GE(p.wait_msu(snm_to(2, HEAD_TRA), 0, UP_MS), 0) << p.node->dump();
    std::size_t mark = p.got.size();
    ASSERT_EQ(p.put(0, peer_build_msu(SIO_SNM, 1, 2, 0, {HEAD_TRA})), 0);
    ASSERT_GE(p.wait_line(added_to_routing(0, 0), 0, UP_MS), 0);
    ASSERT_GE(p.wait_line(added_to_routing(1, 0), 0, UP_MS), 0);
    p.sleep_ms(1200);  // timer 28 (1 s) over
    EXPECT_EQ(count_msus(p, snm_to(2, HEAD_TRA), mark), 0u) << p.wire(mark);
    EXPECT_EQ(p.count_lines("I:mtp3_stm:mtp3_tprc_adjacent_tra:"), 0u);
    // SP 3 declares 6 prohibited: this node can no longer reach it.
    ASSERT_EQ(p.put(1, peer_build_msu(SIO_SNM, 1, 3, 0, {HEAD_TFP, 0x06, 0x00})), 0);
    ASSERT_GE(p.wait_msu(snm_to(3, HEAD_RST), mark, STEP_MS), 0);
    mark = p.got.size();
    const std::size_t lmark = p.node->lines().size();
    ASSERT_EQ(p.put(0, peer_build_msu(SIO_SNM, 1, 2, 0, {HEAD_TRA})), 0);
    long tra = p.wait_msu(snm_to(2, HEAD_TRA), mark, STEP_MS);
    ASSERT_GE(tra, 0) << p.wire(mark) << p.node->dump();
    std::vector<std::vector<std::uint8_t>> to2;
    for (std::size_t i = mark; i < p.got.size(); ++i)
        if (p.got[i].si() == SI_SNM && p.got[i].dpc() == 2) {
            to2.push_back(p.got[i].msu);
            EXPECT_EQ(p.got[i].slot, 0);
        }
    // TFP 5 (its route goes through SP 2), TFP 6 (unreachable here), TRA.
    EXPECT_EQ(to2, (std::vector<std::vector<std::uint8_t>>{peer_build_msu(SIO_SNM, 2, 1, 0, {HEAD_TFP, 0x05, 0x00}),
                                                           peer_build_msu(SIO_SNM, 2, 1, 0, {HEAD_TFP, 0x06, 0x00}),
                                                           peer_build_msu(SIO_SNM, 2, 1, 0, {HEAD_TRA})}))
        << p.wire(mark);
    EXPECT_GE(p.find_line("I:mtp3_stm:mtp3_tprc_adjacent_tra:adjacent node restarted, answered with route status and TRA:lsi/li follow:0:0",
                          lmark),
              0);
    // A second TRA within timer 19: no second answer.
    ASSERT_EQ(p.put(0, peer_build_msu(SIO_SNM, 1, 2, 0, {HEAD_TRA})), 0);
    ASSERT_GE(p.wait_line("I:mtp3_stm:mtp3_tprc_adjacent_tra:TRA from adjacent node within timer 19 of the last answer, not answered:lsi follow:0",
                          lmark, STEP_MS),
              0);
    p.sleep_ms(300);
    EXPECT_EQ(count_msus(p, snm_to(2, HEAD_TRA), mark), 1u) << p.wire(mark);
    EXPECT_EQ(isup_round(p, 10, 500, 1), 0);  // 6 is prohibited now: nothing comes back
    EXPECT_EQ(p.count_lines("F:"), 0u);
    expect_pool_whole(p);
}

// ---------------------------------------------------------------- a transfer point tells its neighbours

// Every transfer or route set test message the node sent from index 'from'
// on, as "slot S to DPC: TFP 6".
std::vector<std::string> transfer_msgs(const scripted_peer& p, std::size_t from) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < p.got.size(); ++i) {
        const peer_msu& m = p.got[i];
        if (m.si() != SI_SNM || heading_h0(m.head()) != SNM_H0_TFM || m.msu.size() < 8) continue;
        const char* name = mtp3_msg_name(SI_SNM, SNM_H0_TFM, heading_h1(m.head()));
        const std::uint32_t cpc = pc_field_decode(&m.msu[1 + LABEL_OCTETS + 1]);
        out.push_back("slot " + std::to_string(m.slot) + " to " + std::to_string(m.dpc()) + ": " +
                      (name != nullptr ? name : "TF?") + " " + std::to_string(cpc));
    }
    return out;
}

// Node 1 between SP 2 (slot 0) and SP 3 (slot 1); 8 is routed over SP 3
// with SP 2 as the alternate.  Transfer messages announce every change of
// accessibility (and of restriction) to the neighbours, a route moving to SP 2 is announced to
// SP 2 by TFP, route set tests are answered where the state differs, and
// the loss of link set 0 prohibits 2 and 5 towards SP 3.  ISUP between 3 and
// 6 flows throughout where 6 is reachable.
TEST(NetMgmt, TransferPointTellsItsNeighbours) {
    node_spec spec = two_linksets(1);
    spec.routes.push_back({8, 1, 0});
    scripted_peer p(spec);
    ASSERT_TRUE(up(p, 1)) << p.node->dump();
    p.sleep_ms(500);
    auto step = [&](int slot, std::uint32_t opc, std::vector<std::uint8_t> rest, std::vector<std::string> want) {
        const std::size_t mark = p.got.size();
        ASSERT_EQ(p.put(slot, peer_build_msu(SIO_SNM, 1, opc, 0, rest)), 0);
        for (int t = 0; t < STEP_MS / 10 && transfer_msgs(p, mark).size() < want.size(); ++t) p.sleep_ms(10);
        p.sleep_ms(300);  // and nothing more
        // Messages on different links arrive in either order.
        std::vector<std::string> got = transfer_msgs(p, mark);
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << p.wire(mark);
    };
    // SP 3: 6 prohibited.  Both neighbours hear TFP 6 (SP 3 also gets its RST).
    step(1, 3, {HEAD_TFP, 6, 0}, {"slot 0 to 2: TFP 6", "slot 1 to 3: TFP 6"});
    EXPECT_GE(p.find_line("I:mtp3_srm:mtp3_srm_dest_changed:TFP broadcast:cpc/adjacent nodes told follow:6:2"), 0);
    // SP 2 tests 6: as prohibited, the same here, no answer; as restricted, TFP.
    step(0, 2, {HEAD_RST, 6, 0}, {});
    step(0, 2, {HEAD_RSR, 6, 0}, {"slot 0 to 2: TFP 6"});
    // SP 3: 6 allowed again.  SP 2 hears TFA; SP 3, the way to 6, hears TFP.
    step(1, 3, {HEAD_TFA, 6, 0}, {"slot 0 to 2: TFA 6", "slot 1 to 3: TFP 6"});
    EXPECT_EQ(isup_round(p, 10, 600, 1), 10);
    // SP 3: 6 restricted, then allowed.  SP 2 hears TFR, then TFA.
    step(1, 3, {HEAD_TFR, 6, 0}, {"slot 0 to 2: TFR 6"});
    EXPECT_GE(p.find_line("I:mtp3_srm:mtp3_srm_route_changed:now restricted, TFR broadcast:cpc/adjacent nodes told follow:6:1"), 0);
    step(0, 2, {HEAD_RST, 6, 0}, {"slot 0 to 2: TFR 6"});  // asked as prohibited: restricted here
    step(1, 3, {HEAD_TFA, 6, 0}, {"slot 0 to 2: TFA 6"});
    // SP 2 tests 6 as prohibited: TFA.  It tests 5, which goes through SP 2
    // itself: prohibited for SP 2, as asked, no answer.
    step(0, 2, {HEAD_RST, 6, 0}, {"slot 0 to 2: TFA 6"});
    EXPECT_GE(p.find_line("I:mtp3_srm:mtp3_srm_answer_srst:route set test answered:lsi/cpc/asked/answer follow:0:6:RST:TFA"), 0);
    step(0, 2, {HEAD_RST, 5, 0}, {});
    // SP 3: 8 prohibited; 8 now goes through SP 2, which must not send it back.
    step(1, 3, {HEAD_TFP, 8, 0}, {"slot 0 to 2: TFP 8", "slot 1 to 3: TFA 8"});
    // Link set 0 lost: 2, 5 and 8 prohibited towards SP 3.
    const std::size_t mark = p.got.size();
    p.stop_link(0);
    ASSERT_GE(p.wait_line("I:mtp3_stm:mtp3_tsrc:destination unavailable:pc/path:pc 8:0", 0, STEP_MS), 0) << p.node->dump();
    for (int t = 0; t < STEP_MS / 10 && transfer_msgs(p, mark).size() < 3; ++t) p.sleep_ms(10);
    p.sleep_ms(300);
    EXPECT_EQ(transfer_msgs(p, mark),
              (std::vector<std::string>{"slot 1 to 3: TFP 2", "slot 1 to 3: TFP 5", "slot 1 to 3: TFP 8"}))
        << p.wire(mark);
    EXPECT_EQ(isup_round(p, 10, 700, 1), 10);
    EXPECT_EQ(p.count_lines("F:"), 0u);
    expect_pool_whole(p);
}

// With "NOBROADCAST" on its [GLOBAL] line the node broadcasts no transfer
// messages, but still answers route set tests.
TEST(NetMgmt, NoBroadcastKeepsTransferMessagesToRouteSetTestAnswers) {
    node_spec spec = two_linksets(1);
    spec.global_options = "NOBROADCAST";
    scripted_peer p(spec);
    ASSERT_TRUE(up(p, 1)) << p.node->dump();
    std::size_t mark = p.got.size();
    ASSERT_EQ(p.put(1, peer_build_msu(SIO_SNM, 1, 3, 0, {HEAD_TFP, 6, 0})), 0);  // SP 3: 6 prohibited
    ASSERT_GE(p.wait_msu(snm_to(3, HEAD_RST), mark, STEP_MS), 0);              // its route set test runs
    p.sleep_ms(300);
    EXPECT_TRUE(transfer_msgs(p, mark).empty()) << p.wire(mark);
    mark = p.got.size();
    ASSERT_EQ(p.put(0, peer_build_msu(SIO_SNM, 1, 2, 0, {HEAD_RSR, 6, 0})), 0);  // SP 2: RSR 6
    ASSERT_GE(p.wait_msu(snm_to(2, HEAD_TFP), mark, STEP_MS), 0) << p.wire(mark);
    p.sleep_ms(300);
    EXPECT_EQ(transfer_msgs(p, mark), (std::vector<std::string>{"slot 0 to 2: TFP 6"})) << p.wire(mark);
    EXPECT_EQ(p.count_lines("unknown [GLOBAL] option"), 0u);
    expect_pool_whole(p);
}

// Two real nodes whose link set of two links comes up at once, within timer
// 3: one TRA each way, and neither takes the other's TRA for a restart.
TEST(NetMgmt, TwoNodesExchangeOneTraEachWay) {
    network_options opt;
    opt.timers = {{3, "2.00"}};
    two_node_net net(opt);
    net.start();
    for (daemon_proc* n : {net.a.get(), net.b.get()})
        for (int l = 0; l < 2; ++l) ASSERT_GE(net.wait_line(*n, added_to_routing(0, l), 0, UP_MS), 0) << n->dump();
    net.sleep_ms(1500);  // timer 28 over on both
    for (int dir : {DIR_A_TO_B, DIR_B_TO_A}) {
        std::size_t tras = 0;
        for (const auto& r : net.relay.records())
            tras += (r.kind == SU_MSU && r.si == SI_SNM && r.head == HEAD_TRA && r.dir == dir) ? 1 : 0;
        EXPECT_EQ(tras, 1u) << dir;
    }
    for (daemon_proc* n : {net.a.get(), net.b.get()}) {
        EXPECT_EQ(net.count_lines(*n, "I:mtp3_stm:mtp3_tsrc:TRA sent on the link that became available"), 1u);
        EXPECT_EQ(net.count_lines(*n, "I:mtp3_stm:mtp3_tprc_adjacent_tra:"), 0u);
        EXPECT_EQ(net.count_lines(*n, "F:"), 0u);
    }
}

}  // namespace
