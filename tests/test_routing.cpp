// Message routing: the order of path attempts, the crosslink between allowed
// and restricted routes, the avoid-link and use-link causes, lost MSUs with
// their release ids, and the link fields of every MSU as it leaves (PUTMSU).
#include <cstring>
#include <string>
#include <vector>

#include "common/fwmsg.hpp"
#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_ids.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "daemon/mtp3_smh.hpp"
#include "tests/fake_tarnel.hpp"
#include "tests/test_smh_net.hpp"
#include "tests/test_support.hpp"

using namespace smh_net;

namespace {

// These tests drive mtp3_hmrt with MSUs built by msu() against the small network that
// Routing::SetUp configures. They observe three things: where each MSU left, through the fake
// tarnel's record of PUTMSU buffers; the log lines; and the release id that a lost MSU is freed
// with. A test may first reshape the network with set_arps, extra routes or links taken out of
// path tables. It then clears fake_tarnel.calls or the log, so that only the call under test is
// checked. TearDown requires every buffer to be back in the pool, so each test must leave no MSU
// allocated.
constexpr std::uint32_t DPC = 900;
constexpr std::uint32_t OPC = 321;

// One MSU as it left on PUTMSU: the link fields and the octets.
struct sent_msu {
    // These are the link fields copied from one recorded PUTMSU buffer. The defaulted equality
    // lets EXPECT_EQ compare whole vectors of them, and operator<< below prints a mismatch
    // readably.
    int facility, slot, linkset, link;
    bool operator==(const sent_msu&) const = default;
};
std::ostream& operator<<(std::ostream& o, const sent_msu& s) {
    return o << "{fac " << s.facility << " slot " << s.slot << " ls " << s.linkset << " link " << s.link << "}";
}
// Builds the expected record for link set ls and link k by deriving facility and slot the same way
// the network setup does, so tests only have to state the link set and the link.
sent_msu on_link(int ls, int k) { return {link_facility(ls), link_slot(k), ls, k}; }

// Returns one entry per recorded buffer, in the order they were sent, with the octets dropped.
std::vector<sent_msu> sent() {
    std::vector<sent_msu> v;
    for (const auto& b : fake_tarnel_sent()) v.push_back({b.facility, b.slot, b.linkset, b.link});
    return v;
}

// Network: LS 1 (apc 201, links 0,1), LS 2 (apc 202, link 0), LS 3 (apc 203,
// link 0), LS 4 (apc 204, links 0, 1); path 0 = (LS 1, LS 2), path 1 = (LS 3),
// path 2 = (LS 4).  Route 0: DPC 900, primary path 0, alternate path 1.
class Routing : public ::testing::Test {
protected:
    // The two trailing linkset arguments are the network indicator and the priority that
    // management messages take, as ManagementMessagesTakeNiAndPriorityOfTheOutgoingLinkSet checks.
    // Routes 1 and 2 reach the adjacent nodes 204 and 203 through paths 2 and 1, so messages
    // addressed to those nodes have a route.
    void SetUp() override {
        velarn_test_reset(2);
        fake_tarnel_install();
        box_config.own_pc = OWN_PC;
        linkset(1, 201, {0, 1}, 2, 1);
        linkset(2, 202, {0}, 1, 3);
        linkset(3, 203, {0}, 0, 2);
        linkset(4, 204, {0, 1});
        path(0, 1, 2);
        path(1, 3, -1);
        path(2, 4, -1);
        route(0, DPC, 0, 1);
        route(1, 204, 2);
        route(2, 203, 1);
        // Every configured link is put in service, so each test starts with every path table full.
        links_in_service(1, {0, 1});
        links_in_service(2, {0});
        links_in_service(3, {0});
        links_in_service(4, {0, 1});
        // Drops the lines that setup wrote, so that has_line and count_lines see only what the
        // test itself causes.
        clear_log();
    }
    void TearDown() override {
        // A lost, sent or fatal-path MSU that is never returned to the pool fails here. The
        // backend reset undoes fake_tarnel_install.
        EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
        set_tarnel_backend(nullptr);
    }
    // Route 0 is the one to DPC 900, and it is the only route whose arps set_arps changes.
    static route_rec& r() { return route_table[0]; }
    // Sets the arp values of primary link set A, primary link set B and the alternate's single
    // link set. The cases use 5 for allowed, 3 for restricted and 1 for prohibited.
    static void set_arps(int pa, int pb, int aa) {
        r().primary.arp_a = pa;
        r().primary.arp_b = pb;
        r().alternate.arp_a = aa;
    }
    // Returns npos when the line is absent. npos is the largest size_t, so an EXPECT_LT with a
    // missing later line still passes, while a missing earlier line makes it fail.
    static std::size_t index_of(const std::string& line) {
        for (std::size_t i = 0; i < log_lines().size(); ++i)
            if (log_lines()[i] == line) return i;
        return std::string::npos;
    }
};

TEST_F(Routing, OneLinkCarriesEverySls) {
    // Route 3 reaches DPC 700 through path 1 only, and that path is LS 3 with its single link. All
    // 16 SLS values must therefore land on (3, 0).
    route(3, 700, 1);
    for (int sls = 0; sls < 16; ++sls) mtp3_hmrt(msu(0x85, 700, OPC, sls), MTP3_HMRT_NORMAL, CALLER_HMDC);
    const auto out = sent();
    ASSERT_EQ(out.size(), 16u);
    for (const auto& s : out) EXPECT_EQ(s, on_link(3, 0));
}

TEST_F(Routing, SlsSpreadsOverBothLinkSetsOfThePath) {
    // Path 0 table: (1,0) (1,1) (2,0) cyclically; SLS s takes entry s.
    std::vector<sent_msu> want;
    // For example, SLS 7 gives 7 % 3 = 1, which is entry (1, 1).
    for (int sls = 0; sls < 16; ++sls) {
        mtp3_hmrt(msu(0x85, DPC, OPC, sls, {0xAA, static_cast<std::uint8_t>(sls)}), MTP3_HMRT_FROM_L4, CALLER_L4);
        want.push_back(sls % 3 == 0 ? on_link(1, 0) : sls % 3 == 1 ? on_link(1, 1) : on_link(2, 0));
    }
    EXPECT_EQ(sent(), want);
    // The MSU leaves as it came: same octets and length.
    const auto bufs = fake_tarnel_sent();
    ASSERT_EQ(bufs.size(), 16u);
    // The second added octet was set to the SLS. data[9] being 7 therefore ties buffer 7 to SLS 7
    // and shows that the payload passed through unchanged behind the SIO at data[3].
    EXPECT_EQ(bufs[7].length, 12);
    EXPECT_EQ(bufs[7].data[3], 0x85);
    EXPECT_EQ(msu_dpc(&bufs[7]), DPC);
    EXPECT_EQ(msu_opc(&bufs[7]), OPC);
    EXPECT_EQ(msu_sls(&bufs[7]), 7);
    EXPECT_EQ(bufs[7].data[9], 7);
    // This line is written for the SLS values 2, 5, 8 and so on, which take entry (2, 0).
    EXPECT_TRUE(has_line("I:mtp3_smh:mtp3_try_path:route found:path/ls/link follow:0:2:0")) << dump_log();
}

struct order_case {
    const char* name;
    // These are the arp values handed to set_arps for primary LS A, primary LS B and the alternate
    // LS.
    int prim_a, prim_b, alt_a;
    sent_msu out;        // where the MSU leaves (linkset -1: lost)
    bool crosslink;      // the crosslink was offered the MSU
};

// Every case sends SLS 1. When both primary link sets are usable it takes entry 1, which is (1,
// 1). When only LS B is usable the MSU goes to (2, 0). In this build the crosslink logs that it is
// disabled, so the MSU falls through to the restricted paths after it.
TEST_F(Routing, PathsAreTriedAllowedBeforeRestrictedWithTheCrosslinkBetween) {
    const sent_msu lost{-1, -1, -1, -1};
    const order_case cases[] = {
        {"all allowed: primary, either link set by SLS", 5, 5, 5, on_link(1, 1), false},
        {"LS A prohibited: primary LS B", 1, 5, 5, on_link(2, 0), false},
        {"LS B restricted: primary LS A", 5, 3, 5, on_link(1, 1), false},
        {"primary restricted: alternate allowed", 3, 3, 5, on_link(3, 0), false},
        {"primary prohibited: alternate allowed", 1, 1, 5, on_link(3, 0), false},
        {"no allowed route: crosslink, then primary restricted", 3, 1, 3, on_link(1, 1), true},
        {"no allowed route: crosslink, then primary LS B restricted", 1, 3, 1, on_link(2, 0), true},
        {"no allowed route: crosslink, then alternate restricted", 1, 1, 3, on_link(3, 0), true},
        {"everything prohibited: lost", 1, 1, 1, lost, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_arps(c.prim_a, c.prim_b, c.alt_a);
        // Both the recorded sends and the log are cleared for each case, so the counts below cover
        // only that case.
        fake_tarnel.calls.clear();
        clear_log();
        // A linkset of -1 marks the lost case. release_id reports the id the buffer was freed
        // with, and it must name all routes unavailable.
        if (c.out.linkset < 0) {
            msu_bfr* b = msu(0x85, DPC, OPC, 1);
            EXPECT_EQ(release_id(b, [b] { mtp3_hmrt(b, MTP3_HMRT_NORMAL, CALLER_HMDC); }), RELEASE_HMRT_ALL_UNAVAILABLE);
            EXPECT_TRUE(fake_tarnel_sent().empty());
        } else {
            mtp3_hmrt(msu(0x85, DPC, OPC, 1), MTP3_HMRT_NORMAL, CALLER_HMDC);
            EXPECT_EQ(sent(), std::vector<sent_msu>{c.out});
        }
        const std::string xlink = "W:fac_udp:send_on_crosslink:function:disabled";
        EXPECT_EQ(count_lines(xlink), c.crosslink ? 1 : 0) << dump_log();
        if (c.crosslink && c.out.linkset >= 0) {
            // The route-found line names path 1 when the MSU left on LS 3, the alternate, and path
            // 0 otherwise. Requiring the crosslink line to come first proves that the crosslink
            // was offered before any restricted route was used.
            EXPECT_LT(index_of(xlink), index_of("I:mtp3_smh:mtp3_try_path:route found:path/ls/link follow:" +
                                                std::to_string(c.out.linkset == 3 ? 1 : 0) + ":" +
                                                std::to_string(c.out.linkset) + ":" + std::to_string(c.out.link)))
                << dump_log();
            EXPECT_TRUE(has_line("I:mtp3_smh:try_crosslink:unable to send on crosslink:"));
        }
    }
}

TEST_F(Routing, MsuThatNoPathCanCarryIsLostWithOneWarning) {
    // Both primary link sets and the alternate are prohibited. Exactly one mtp3_smh warning must
    // appear, and the trailing 1 in it is the protocol of route 0.
    set_arps(1, 1, 1);
    msu_bfr* b = msu(0x85, DPC, OPC, 1);
    EXPECT_EQ(release_id(b, [b] { mtp3_hmrt(b, MTP3_HMRT_NORMAL, CALLER_HMDC); }), RELEASE_HMRT_ALL_UNAVAILABLE);
    EXPECT_EQ(lines_starting("W:mtp3_smh:").size(), 1u) << dump_log();
    EXPECT_TRUE(has_line(
        "W:mtp3_smh:mtp3_hmrt:ITU MTP3_HMRT_NORMAL all links restricted or unavailable:lost MSU:DPC/protocol follows:"
        "900:1"));
    EXPECT_TRUE(fake_tarnel_sent().empty());
}

TEST_F(Routing, BlockedCrosslinkIsNotOffered) {
    // There is no allowed route, and the primary is restricted. Because xlink_block is set, the
    // crosslink is skipped with no line at all. SLS 0 then takes entry 0, which is (1, 0).
    set_arps(3, 3, 1);
    msu_bfr* b = msu(0x85, DPC, OPC, 0);
    b->xlink_block = 1;
    mtp3_hmrt(b, MTP3_HMRT_NORMAL, CALLER_HMDC);
    EXPECT_EQ(sent(), std::vector<sent_msu>{on_link(1, 0)});
    EXPECT_EQ(count_lines("W:fac_udp:send_on_crosslink:function:disabled"), 0);
    EXPECT_EQ(count_lines("I:mtp3_smh:try_crosslink:unable to send on crosslink:"), 0);
}

TEST_F(Routing, PathAttemptLinesNameWhatWasTried) {
    // LS A is restricted and LS B prohibited. The alternate would be allowed, but it is removed
    // from route 0. Link 0 of LS 2 is taken out of path 0, which leaves the table (1,0) (1,1).
    set_arps(3, 1, 5);
    r().alternate.path = -1;
    remove_link_from_path(2, 0, 0);
    clear_log();
    mtp3_hmrt(msu(0x85, DPC, OPC, 4), MTP3_HMRT_NORMAL, CALLER_HMDC);
    // The first pass looks for arp 5, allowed. It finds path 0 but not in that state, finds no
    // alternate, and offers the crosslink. The second pass takes arp 3. SLS 4 gives 4 % 2 = 0,
    // which is (1, 0).
    const std::vector<std::string> want = {
        "I:mtp3_smh:get_route:route found:DPC/path-index follow:pc 900:0",
        "I:mtp3_smh:mtp3_try_path:found available links:path type/arp/path index/link count follow:10:5:0:2",
        "I:mtp3_smh:mtp3_try_path:path type is not in desired state:path/path-type/arp follow:0:10:5",
        "I:mtp3_smh:mtp3_try_path:alternate path:not configured",
        "W:fac_udp:send_on_crosslink:function:disabled",
        "I:mtp3_smh:try_crosslink:unable to send on crosslink:",
        "I:mtp3_smh:mtp3_try_path:found available links:path type/arp/path index/link count follow:10:3:0:2",
        "I:mtp3_smh:mtp3_try_path:route found:path/ls/link follow:0:1:0",
    };
    std::vector<std::string> got;
    for (const auto& l : log_lines())
        if (l.rfind("I:mtp3_smh:", 0) == 0 || l.rfind("W:", 0) == 0) got.push_back(l);
    EXPECT_EQ(got, want) << dump_log();

    // A path whose table is empty, and a link set without a link in the table.
    remove_link_from_path(1, 0, 0);
    remove_link_from_path(1, 1, 0);
    clear_log();
    set_arps(5, 5, 5);
    msu_bfr* b = msu(0x85, DPC, OPC, 4);
    EXPECT_EQ(release_id(b, [b] { mtp3_hmrt(b, MTP3_HMRT_NORMAL, CALLER_HMDC); }), RELEASE_HMRT_ALL_UNAVAILABLE);
    EXPECT_TRUE(has_line("I:mtp3_smh:mtp3_try_path:no links in path:path type/arp/path index follow:10:5:0"));
    links_in_service(2, {0});
    // LS A is allowed but has no link left in the path table, LS B is prohibited and there is no
    // alternate. The log therefore names LS 1 as the link set that could carry nothing.
    set_arps(5, 1, 5);
    clear_log();
    b = msu(0x85, DPC, OPC, 4);
    EXPECT_EQ(release_id(b, [b] { mtp3_hmrt(b, MTP3_HMRT_NORMAL, CALLER_HMDC); }), RELEASE_HMRT_ALL_UNAVAILABLE);
    EXPECT_TRUE(has_line("I:mtp3_smh:mtp3_try_path:no link available to carry MSU:ls follows:1")) << dump_log();
}

// Only the SNM cause rewrites the upper nibble of the SIO. For example, ni 2 and priority 1 give
// 0x90 (bits 10 01), and ni 1 and priority 3 give 0x70 (01 11). The service indicator in the low
// nibble is kept. The SLS chooses the outgoing link set: 0 and 1 take LS 1, and 2 takes LS 2.
TEST_F(Routing, ManagementMessagesTakeNiAndPriorityOfTheOutgoingLinkSet) {
    struct {
        std::uint8_t sio_in;
        int cause, sls;
        std::uint8_t sio_out;
    } cases[] = {
        {0x00, MTP3_HMRT_SNM, 0, 0x90},     // LS 1: ni 2, prio 1
        {0xF0, MTP3_HMRT_SNM, 2, 0x70},     // LS 2: ni 1, prio 3
        {0x3F, MTP3_HMRT_SNM, 1, 0x9F},     // SI kept
        {0x00, MTP3_HMRT_NORMAL, 0, 0x00},  // only cause 13 rewrites
        {0xF3, MTP3_HMRT_FROM_L4, 2, 0xF3},
    };
    for (const auto& c : cases) {
        fake_tarnel.calls.clear();
        mtp3_hmrt(msu(c.sio_in, DPC, OPC, c.sls, {0x14, 0x01, 0x02}), c.cause, 1);
        const auto out = fake_tarnel_sent();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].data[3], c.sio_out) << "sio " << int(c.sio_in) << " cause " << c.cause;
    }
}

TEST_F(Routing, AvoidLinkSendsChangeoverOnAnotherLinkOfTheLinkSet) {
    // COA to the adjacent node 204, about link 0 (SLS 0): path 2 holds LS 4 links 0 and 1.
    for (int h1 : {1, 2, 5, 6}) {
        fake_tarnel.calls.clear();
        mtp3_hmrt(msu(0x00, 204, OWN_PC, 0, {heading_octet(SNM_H0_CHM, h1), 0x05}), MTP3_HMRT_DO_NOT_USE_LINK, 93);
        EXPECT_EQ(sent(), std::vector<sent_msu>{on_link(4, 1)}) << h1;
    }
    fake_tarnel.calls.clear();
    mtp3_hmrt(msu(0x00, 204, OWN_PC, 1, {HEAD_ECA}), MTP3_HMRT_DO_NOT_USE_LINK, 93);
    EXPECT_EQ(sent(), std::vector<sent_msu>{on_link(4, 0)});
    // The avoiding route is not restricted to the link set mtp3_get_ls names,
    // and the SIO is left as it is.
    route_table[1].primary.arp_a = TFR_SIGNAL;
    fake_tarnel.calls.clear();
    mtp3_hmrt(msu(0x3C, 204, OWN_PC, 0, {HEAD_COO, 0x05}), MTP3_HMRT_DO_NOT_USE_LINK, 93);
    auto out = fake_tarnel_sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].link, 1);
    EXPECT_EQ(out[0].data[3], 0x3C);
    EXPECT_TRUE(has_line("I:mtp3_smh:mtp3_try_path_avoid_link:route found:path/ls/link follow:2:4:1"));
}

TEST_F(Routing, AvoidLinkTriesRestrictedRoutesBeforeTheCrosslink) {
    // A changeback declaration to the adjacent node 201 (LS 1) about its link 1:
    // primary path (LS 1, LS 2) restricted, alternate prohibited.
    route(3, 201, 0, 1);
    route_table[3].primary.arp_a = TFR_SIGNAL;
    route_table[3].primary.arp_b = TFR_SIGNAL;
    route_table[3].alternate.arp_a = TFP_SIGNAL;
    remove_link_from_path(2, 0, 0);
    mtp3_hmrt(msu(0x00, 201, OWN_PC, 1, {HEAD_CBD, 0x00}), MTP3_HMRT_DO_NOT_USE_LINK, CALLER_TSRC);
    EXPECT_EQ(sent(), std::vector<sent_msu>{on_link(1, 0)});
    EXPECT_EQ(count_lines("W:fac_udp:send_on_crosslink:function:disabled"), 0);

    // Only the avoided link left: every path fails, then the crosslink is offered.
    remove_link_from_path(1, 0, 0);
    remove_link_from_path(3, 0, 1);
    clear_log();
    msu_bfr* b = msu(0x00, 201, OWN_PC, 1, {HEAD_CBD, 0x00});
    EXPECT_EQ(release_id(b, [b] { mtp3_hmrt(b, MTP3_HMRT_DO_NOT_USE_LINK, CALLER_TSRC); }), RELEASE_HMRT_AVOID_ALL_UNAVAILABLE);
    EXPECT_EQ(count_lines("W:fac_udp:send_on_crosslink:function:disabled"), 1);
    EXPECT_TRUE(has_line("W:mtp3_smh:mtp3_hmrt:ITU MTP3_HMRT_DO_NOT_USE_LINK all links restricted or unavailable:"
                         "lost MSU:DPC/protocol follows:201:1"))
        << dump_log();
}

TEST_F(Routing, InhibitTestGoesOnTheNamedLinkEvenWhenFailed) {
    // Link 1 of LS 4 is failed and removed from routing, so path 2 offers only link 0 to
    // everything except the inhibit tests below.
    box_config.linksets[4].links[1].fail = -1;
    mtp3_hmrt_remove_link(4, 1);
    for (int h1 : {7, 8}) {
        fake_tarnel.calls.clear();
        // The inhibit tests with these h1 values ignore the path table and go to the link that
        // their SLS names, here link 1.
        mtp3_hmrt(msu(0x00, 204, OWN_PC, 1, {heading_octet(SNM_H0_MIM, h1)}), MTP3_HMRT_DO_NOT_USE_LINK, 150);
        EXPECT_EQ(sent(), std::vector<sent_msu>{on_link(4, 1)}) << h1;
    }
    // The other inhibit messages and the traffic restart allowed are routed normally.
    for (std::uint8_t h : {HEAD_LIN, HEAD_LID, HEAD_TRA}) {
        fake_tarnel.calls.clear();
        mtp3_hmrt(msu(0x00, 204, OWN_PC, 1, {h}), MTP3_HMRT_DO_NOT_USE_LINK, 150);
        EXPECT_EQ(sent(), std::vector<sent_msu>{on_link(4, 0)}) << int(h);
    }
}

struct lost_case {
    const char* name;
    // dpc picks one of the routes set up in the test or an unrouted point code. release is the id
    // the buffer must be freed with, and warning is the single mtp3_smh warning expected.
    std::uint32_t dpc;
    int cause;
    std::uint8_t heading;
    int release;
    std::string warning;
};

TEST_F(Routing, LostMsusAreWarnedAndReleasedOnce) {
    // The fifth argument is the route's protocol. 2 is handled as M3UA, and 3 and 4 are protocols
    // that some causes reject. Route 6 has no link set whose apc is 603.
    route(3, 600, 0, -1, 2);  // M3UA
    route(4, 601, 0, -1, 3);
    route(5, 602, 0, -1, 4);
    route(6, 603, 0);         // no link set with apc 603
    const std::string w = "W:mtp3_smh:mtp3_hmrt:";
    // Cases with LLT under the do-not-use-link cause give use-link warnings and releases, so the
    // heading chooses the use-link handling. The FROM_L4 case warns as NORMAL.
    const lost_case cases[] = {
        {"normal, no route", 555, MTP3_HMRT_NORMAL, 0, RELEASE_HMRT_NO_ROUTE,
         w + "ITU MTP3_HMRT_NORMAL route not found:lost MSU:DPC follows:555"},
        {"normal, protocol 3", 601, MTP3_HMRT_FROM_L4, 0, RELEASE_HMRT_PROTOCOL,
         w + "ITU MTP3_HMRT_NORMAL route not found:lost MSU:DPC follows:601:3"},
        {"avoid, no route", 555, MTP3_HMRT_DO_NOT_USE_LINK, HEAD_COA, RELEASE_HMRT_AVOID_NO_ROUTE,
         w + "ITU MTP3_HMRT_DO_NOT_USE_LINK route not found:lost MSU:DPC follows:555"},
        {"avoid, M3UA", 600, MTP3_HMRT_DO_NOT_USE_LINK, HEAD_COA, RELEASE_HMRT_AVOID_M3UA,
         w + "ITU MTP3_HMRT_DO_NOT_USE_LINK M3UA protocol should not use this function:lost MSU:DPC/protocol "
             "follows:600:2"},
        {"avoid, protocol 4", 602, MTP3_HMRT_DO_NOT_USE_LINK, HEAD_ECO, RELEASE_HMRT_AVOID_PROTOCOL,
         w + "ITU MTP3_HMRT_DO_NOT_USE_LINK protocol not handled:lost MSU:DPC/protocol follows:602:4"},
        {"use link, no route", 555, MTP3_HMRT_DO_NOT_USE_LINK, HEAD_LLT, RELEASE_HMRT_USE_LINK_NO_ROUTE,
         w + "ITU MTP3_HMRT_USE_LINK route not found:lost MSU:DPC follows:555"},
        {"use link, M3UA", 600, MTP3_HMRT_USE_LINK, HEAD_LRT, RELEASE_HMRT_USE_LINK_M3UA,
         w + "ITU MTP3_HMRT_USE_LINK M3UA protocol should not use this function:lost MSU:DPC/protocol follows:600:2"},
        {"use link, protocol 3", 601, MTP3_HMRT_USE_LINK, HEAD_LRT, RELEASE_HMRT_USE_LINK_PROTOCOL,
         w + "ITU MTP3_HMRT_USE_LINK protocol not handled:lost MSU:DPC/protocol follows:601:3"},
        {"use link, no adjacent link set", 603, MTP3_HMRT_DO_NOT_USE_LINK, HEAD_LLT, RELEASE_HMRT_USE_LINK_NO_LS,
         w + "ITU MTP3_HMRT_USE_LINK no linkset to DPC:lost MSU:DPC follows:603"},
        {"use link, SLS names no link", 204, MTP3_HMRT_USE_LINK, HEAD_LLT, RELEASE_HMRT_USE_LINK_NO_LINK,
         w + "ITU MTP3_HMRT_USE_LINK link not configured:lost MSU:DPC/ls/link follow:204:4:9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_log();
        fake_tarnel.calls.clear();
        // SLS 9 is used in every case. It matters only for the last case, where LS 4 has links 0
        // and 1 but no link 9.
        msu_bfr* b = msu(0x00, c.dpc, OWN_PC, 9, {c.heading});
        EXPECT_EQ(release_id(b, [&] { mtp3_hmrt(b, c.cause, 1); }), c.release);
        EXPECT_EQ(lines_starting("W:mtp3_smh:"), std::vector<std::string>{c.warning}) << dump_log();
        EXPECT_TRUE(fake_tarnel_sent().empty());
    }
}

TEST_F(Routing, M3uaRouteHandsTheMsuToLayerFour) {
    route(3, 600, 0, -1, 2);
    // The free count is taken after msu() allocated the buffer. An unchanged count shows that this
    // call neither freed the MSU as lost nor sent it on a link.
    const std::size_t free_before = mtp3_bfree_count();
    mtp3_hmrt(msu(0x85, 600, OPC, 3), MTP3_HMRT_NORMAL, CALLER_HMDC);
    EXPECT_EQ(mtp3_bfree_count(), free_before);
    EXPECT_TRUE(fake_tarnel_sent().empty());
    EXPECT_TRUE(lines_starting("W:mtp3_smh:").empty()) << dump_log();
}

TEST_F(Routing, UndefinedCausesAreFatal) {
    // Causes 10 and 14 have their own fatal lines. 9, 17 and -1 share the undefined-cause line,
    // and every line ends with caller id 77.
    struct {
        int cause;
        std::string line;
    } cases[] = {
        {10, "F:mtp3_smh:mtp3_hmrt:programming flaw; should be using mtp3_hmrt_update_routing_table:caller id "
             "follows:77"},
        {14, "F:mtp3_smh:mtp3_hmrt:programming flaw; SLT routing not handled here:caller id follows:77"},
        {9, "F:mtp3_smh:mtp3_hmrt:programming flaw; undefined HMRT cause:caller id follows:77"},
        {17, "F:mtp3_smh:mtp3_hmrt:programming flaw; undefined HMRT cause:caller id follows:77"},
        {-1, "F:mtp3_smh:mtp3_hmrt:programming flaw; undefined HMRT cause:caller id follows:77"},
    };
    for (const auto& c : cases) {
        msu_bfr* b = msu(0x85, DPC, OPC, 0);
        EXPECT_EQ(expect_fatal([&] { mtp3_hmrt(b, c.cause, 77); }), c.line);
        // The buffer is returned here so that the pool check in TearDown holds after each fatal
        // case.
        mtp3_bfree(b, 0);
    }
    msu_bfr* b = msu(0x85, DPC, OPC, 0);
    // An undefined path type reaches each path function directly, and its fatal line names the
    // value: 12 here, and 9 for the avoid-link variant.
    EXPECT_EQ(expect_fatal([&] { mtp3_try_path(&r(), b, &b->data[3], 12, TFA_SIGNAL, 11); }),
              "F:mtp3_smh:mtp3_try_path:programming flaw; undefined path_type:12");
    EXPECT_EQ(expect_fatal([&] { mtp3_try_path_avoid_link(&r(), b, &b->data[3], 9, TFA_SIGNAL, 1, 0); }),
              "F:mtp3_smh:mtp3_try_path_avoid_link:programming flaw; undefined path_type:9");
    mtp3_bfree(b, 0);
}

TEST_F(Routing, CongestedLinkStillGetsTheMsu) {
    // LS 3 link 0 is marked congested. mtp3_hmcg logs the risk of loss, but the MSU is still
    // handed to PUTMSU on that link.
    box_config.linksets[3].links[0].tx_congested = -1;
    route(3, 700, 1);
    mtp3_hmrt(msu(0x85, 700, OPC, 5), MTP3_HMRT_NORMAL, CALLER_HMDC);
    EXPECT_EQ(sent(), std::vector<sent_msu>{on_link(3, 0)});
    EXPECT_TRUE(has_line("I:mtp3_smh:mtp3_hmcg:link congested, MSU may be lost:linkset and link index follow:3:0"));
}

TEST_F(Routing, RouteLookupStopsAtTheFirstUnconfiguredRoute) {
    // Entries 3 and 4 are left unconfigured, so the scan stops at entry 3 and never reaches route
    // 5 to 777.
    route(5, 777, 1);  // beyond the unconfigured entry 3
    msu_bfr* b = msu(0x85, 777, OPC, 0);
    EXPECT_EQ(release_id(b, [b] { mtp3_hmrt(b, MTP3_HMRT_NORMAL, CALLER_HMDC); }), RELEASE_HMRT_NO_ROUTE);
    EXPECT_EQ(get_route(777), nullptr);
    // A full table is scanned to its last entry and no further.
    for (int i = 3; i < MAX_ROUTES; ++i) route(i, 5000 + i, 1);
    EXPECT_EQ(get_route(5247), &route_table[247]);
    EXPECT_TRUE(has_line("I:mtp3_smh:get_route:route found:DPC/path-index follow:pc 5247:247"));
    EXPECT_EQ(get_route(5248), nullptr);
}

// The lookup goes through an index over the point code space; what it finds
// must stay what the scan of the table finds, also when the table is written
// after the index was filled.
TEST_F(Routing, RouteLookupFindsWhatTheTableScanFinds) {
    for (int i = 3; i < MAX_ROUTES; ++i) route(i, 5000 + i, 1);
    // With two routes for 5010, the index must keep entry 10. When route 10 is rewritten, the
    // lookup must fall to entry 200. When route 200 is rewritten as well, 5010 must no longer be
    // found.
    route(200, 5010, 1);  // a second route for DPC 5010: the first in table order wins
    EXPECT_EQ(get_route(5010), &route_table[10]);
    EXPECT_EQ(get_route(5003), &route_table[3]);
    EXPECT_EQ(get_route(5247), &route_table[247]);
    route(10, 6000, 1);   // route 10 now serves another destination
    EXPECT_EQ(get_route(5010), &route_table[200]);
    EXPECT_EQ(get_route(6000), &route_table[10]);
    route(200, 5200, 1);
    EXPECT_EQ(get_route(5010), nullptr);
    // Point codes above 14 bits have no index entry: still found by the scan.
    route(7, 16384 + 7, 1);
    EXPECT_EQ(get_route(16384 + 7), &route_table[7]);
    EXPECT_EQ(get_route(7), nullptr);
    // Rebuilt from the table as it stands when routing is initialised.
    mtp3_smh_init();
    EXPECT_EQ(get_route(5247), &route_table[247]);
    EXPECT_EQ(get_route(6000), &route_table[10]);
    EXPECT_EQ(get_route(5010), nullptr);
}

// ---------------------------------------------------------------- whole path through the card

TEST_F(Routing, TransitMsuFromTheCardLeavesOnTheRoutedLink) {
    facility_table[0].configured = -1;
    // Each frame carries SIO 0x85 and a label for DPC 900 and OPC 321, with SLS 7 and then 6. Path
    // 0 sends 7 % 3 = 1 to (1, 1) and 6 % 3 = 0 to (1, 0).
    fake_tarnel.getmsu.push_back(fake_msu(1, 1, 1, 0, {0x85, 0x84, 0x43, 0x50, 0x70, 0x01, 0x02}));
    fake_tarnel.getmsu.push_back(fake_msu(1, 1, 1, 0, {0x85, 0x84, 0x43, 0x50, 0x60, 0x01, 0x02}));
    transfer_card_L2_to_L3();
    // DPC 0x384 = 900, OPC 0x141 = 321, SLS 7 and 6.
    const auto out = fake_tarnel_sent();
    ASSERT_EQ(out.size(), 2u) << dump_log();
    EXPECT_EQ(sent(), (std::vector<sent_msu>{on_link(1, 1), on_link(1, 0)}));
    // The first MSU leaves with the same length as the MSUs built by msu(), and it carries the
    // seven card octets from data[3] onward unchanged.
    EXPECT_EQ(out[0].length, 12);
    EXPECT_EQ(std::vector<std::uint8_t>(out[0].data + 3, out[0].data + 10),
              (std::vector<std::uint8_t>{0x85, 0x84, 0x43, 0x50, 0x70, 0x01, 0x02}));
    EXPECT_EQ(msu_dpc(&out[0]), DPC);
    EXPECT_EQ(msu_opc(&out[0]), OPC);
}

}  // namespace
