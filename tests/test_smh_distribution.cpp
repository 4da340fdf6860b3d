// Message discrimination and distribution: every service indicator, every
// heading code, changeover messages for this node or for the mate, received
// lengths, and the MSU capture file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/fwmsg.hpp"
#include "common/toolbox.hpp"
#include "daemon/init.hpp"
#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_ids.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "daemon/mtp3_smh.hpp"
#include "tests/fake_tarnel.hpp"
#include "tests/test_smh_net.hpp"
#include "tests/test_support.hpp"

using namespace smh_net;

namespace {

constexpr std::uint32_t ADJ = 201;  // apc of LS 1 (links 0 and 1)

class Distribution : public ::testing::Test {
protected:
    void SetUp() override {
        velarn_test_reset(2);
        fake_tarnel_install();
        box_config.own_pc = OWN_PC;
        linkset(1, ADJ, {0, 1});
        path(0, 1, -1);
        route(0, ADJ, 0);
        route(1, 900, 0);
        links_in_service(1, {0, 1});
        clear_log();
    }
    void TearDown() override {
        EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
        set_tarnel_backend(nullptr);
    }
    // An SNM message to this node from the adjacent node, received on LS 1 link 1.
    static msu_bfr* snm(int h0, int h1, int sls = 0, std::uint32_t opc = ADJ) {
        return msu(0x80, OWN_PC, opc, sls, {heading_octet(h0, h1), 0x34, 0x12, 0x5A}, 1, 1);
    }
};

struct si_case {
    int si;
    bool handled;  // handed to link test control or layer 4
};

TEST_F(Distribution, EveryServiceIndicator) {
    for (int si = 1; si < 16; ++si) {
        SCOPED_TRACE("SI " + std::to_string(si));
        clear_log();
        log_rate_limit_reset();  // each case on its own, not as a flood
        fake_tarnel.calls.clear();
        msu_bfr* b = msu(static_cast<std::uint8_t>(0x80 | si), OWN_PC, ADJ, 3, {0x11, 0x22, 0x33}, 1, 1);
        const bool handled = si == SI_SNTM || si == SI_SNTM_SPECIAL || si == SI_SCCP || si == SI_ISUP;
        if (handled) {
            // The buffer goes to its user, which releases it: released once, not here.
            mtp3_hmdc(b);
            EXPECT_TRUE(lines_starting("W:mtp3_smh:").empty()) << dump_log();
        } else {
            EXPECT_EQ(release_id(b, [b] { mtp3_hmdc(b); }), RELEASE_HMDT_BAD_SI);
            EXPECT_EQ(lines_starting("W:mtp3_smh:"),
                      std::vector<std::string>{"W:mtp3_smh:mtp3_hmdt:service indicator not handled at this "
                                               "node:si/facility/slot id follow:" +
                                               std::to_string(si) + ":1:2"});
            EXPECT_TRUE(fake_tarnel_sent().empty());
        }
        EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
    }
}

struct h0_case {
    int h0, h1;
    int release;          // release id here, or 0 when the buffer is handed on
    std::vector<std::string> warnings;  // the W lines of mtp3_smh
};

TEST_F(Distribution, EveryHeadingCodeForThisNode) {
    const std::string w = "W:mtp3_smh:mtp3_hmdt:";
    const std::string spare = "RX SNM with spare H0 value, not handled:H0/H1/facility/slot id follow:";
    const std::string bad_h1 = "RX SNM with valid H0 and invalid H1:H0/H1/facility/slot id follow:";
    const h0_case cases[] = {
        {0, 1, RELEASE_HMDT_SPARE_H0, {w + spare + "0:1:1:2"}},
        {SNM_H0_CHM, SNM_H1_COO, 0, {}},
        {SNM_H0_CHM, SNM_H1_COA, 0, {}},
        {SNM_H0_CHM, SNM_H1_CBD, 0, {}},
        {SNM_H0_CHM, SNM_H1_CBA, 0, {}},
        {SNM_H0_CHM, 0, RELEASE_HMDT_CHM_BAD_H1, {w + bad_h1 + "1:0:1:2"}},
        {SNM_H0_CHM, 3, RELEASE_HMDT_CHM_BAD_H1, {w + bad_h1 + "1:3:1:2"}},
        {SNM_H0_CHM, 15, RELEASE_HMDT_CHM_BAD_H1, {w + bad_h1 + "1:15:1:2"}},
        {SNM_H0_ECM, SNM_H1_ECO, 0, {}},
        {SNM_H0_ECM, SNM_H1_ECA, 0, {}},
        {SNM_H0_ECM, 3, RELEASE_HMDT_ECM_BAD_H1, {w + bad_h1 + "2:3:1:2"}},
        {SNM_H0_ECM, 0, RELEASE_HMDT_ECM_BAD_H1, {w + bad_h1 + "2:0:1:2"}},
        {SNM_H0_FCM, SNM_H1_RCT, RELEASE_HMDT_FCM, {}},
        {SNM_H0_TFM, SNM_H1_TFP, RELEASE_HMDT_TFM,
         {w + "RX SNM TFP/TFA/TFR:H0/H1/cpc/fac/slot id follow:4:1:4660:1:2",
          "W:mtp3_smh:process_srm_info:route not found:CPC follows:pc 4660"}},
        {SNM_H0_RSM, SNM_H1_RST, RELEASE_HMDT_RSM, {}},
        // LIN and LUN are answered (LID, LUA) by link inhibiting, which takes the buffer.
        {SNM_H0_MIM, SNM_H1_LIN, 0, {w + "joy!:ITU inhibit handling disabled:ls/link/H1/slc follow:1:1:1:0"}},
        {SNM_H0_MIM, SNM_H1_LUN, 0, {w + "joy!:ITU inhibit handling disabled:ls/link/H1/slc follow:1:1:2:0"}},
        {SNM_H0_MIM, SNM_H1_LLT, RELEASE_HMDT_MIM, {w + "joy!:ITU inhibit handling disabled:ls/link/H1/slc follow:1:1:7:0"}},
        {SNM_H0_TRM, SNM_H1_TRA, 0, {}},  // TRA: may be answered with this node's own TRA
        {SNM_H0_DLM, SNM_H1_DLC, RELEASE_HMDT_DLM, {w + "RX SNM not currently handled:H0/H1/facility/slot id follow:8:1:1:2"}},
        {9, 2, RELEASE_HMDT_SPARE_H0, {w + spare + "9:2:1:2"}},
        {SNM_H0_UFC, SNM_H1_UPU, RELEASE_HMDT_UFC, {w + "RX SNM flow ctl:H0/H1/dpc/upid/unavcause/fac/slot id follow:10:1:4660:10:5:1:2"}},
        {11, 0, RELEASE_HMDT_SPARE_H0, {w + spare + "11:0:1:2"}},
        {12, 0, RELEASE_HMDT_SPARE_H0, {w + spare + "12:0:1:2"}},
        {13, 0, RELEASE_HMDT_SPARE_H0, {w + spare + "13:0:1:2"}},
        {14, 0, RELEASE_HMDT_SPARE_H0, {w + spare + "14:0:1:2"}},
        {15, 15, RELEASE_HMDT_SPARE_H0, {w + spare + "15:15:1:2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("H0 " + std::to_string(c.h0) + " H1 " + std::to_string(c.h1));
        clear_log();
        fake_tarnel.calls.clear();
        msu_bfr* b = snm(c.h0, c.h1);
        if (c.release == 0) {
            // Handed to the management procedure, which may answer on the link.
            mtp3_hmdc(b);
        } else {
            EXPECT_EQ(release_id(b, [b] { mtp3_hmdc(b); }), c.release);
            EXPECT_TRUE(fake_tarnel_sent().empty());
        }
        EXPECT_EQ(lines_starting("W:mtp3_smh:"), c.warnings);
        EXPECT_EQ(count_lines("W:fac_udp:send_on_crosslink:function:disabled"), 0);
        EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
    }
}

TEST_F(Distribution, ForThisBoxNeedsTheAdjacentLinkSetAndTheLink) {
    EXPECT_EQ(for_this_box(ADJ, 1), -1);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"I:mtp3_smh:for_this_box:apc follow:201",
                                                     "I:mtp3_smh:for_this_box:ls/slc follow:1:1"}));
    EXPECT_EQ(for_this_box(ADJ, 2), 0);
    EXPECT_EQ(for_this_box(ADJ, 15), 0);
    clear_log();
    EXPECT_EQ(for_this_box(777, 0), 0);
    EXPECT_TRUE(has_line("I:mtp3_smh:for_this_box:ls/slc follow:4294967295:0"));
    box_config.linksets[1].configured = 0;
    EXPECT_EQ(for_this_box(ADJ, 0), 0);
}

TEST_F(Distribution, ChangeoverMessagesForAnotherNodeGoToTheMate) {
    struct {
        int h0, h1, sls;
        std::uint32_t opc;
        std::string line;
    } cases[] = {
        // A COO about a link of the adjacent node that this node does not have.
        {1, 1, 5, ADJ, "I:mtp3_smh:mtp3_hmdt:send COO/COA/CBD/CBA to other box:ls/link/H1/slc follow:1:1:1:5"},
        {1, 6, 9, ADJ, "I:mtp3_smh:mtp3_hmdt:send COO/COA/CBD/CBA to other box:ls/link/H1/slc follow:1:1:6:9"},
        {1, 9, 9, ADJ, "I:mtp3_smh:mtp3_hmdt:send COO/COA/CBD/CBA to other box:ls/link/H1/slc follow:1:1:9:9"},
        // Emergency changeover names facility and slot of the arrival link.
        {2, 2, 7, ADJ, "I:mtp3_smh:mtp3_hmdt:send ECO/ECA to other box:ls/link/H1/slc follow:1:2:2:7"},
    };
    for (const auto& c : cases) {
        clear_log();
        msu_bfr* b = snm(c.h0, c.h1, c.sls, c.opc);
        EXPECT_EQ(release_id(b, [b] { mtp3_hmdc(b); }), RELEASE_HMDT_NOT_TO_MATE);
        EXPECT_TRUE(has_line(c.line)) << dump_log();
        EXPECT_EQ(count_lines("W:fac_udp:send_on_crosslink:function:disabled"), 1);
        EXPECT_TRUE(lines_starting("W:mtp3_smh:").empty()) << dump_log();
    }
}

// Messages that only the adjacent node sends must carry its point code: from
// any other OPC they are discarded with a warning, whatever they would do.
// Transfer controlled and user part unavailable may come from afar.
TEST_F(Distribution, ManagementMessagesNotFromTheAdjacentNodeAreDiscarded) {
    const std::string w = "W:mtp3_smh:mtp3_hmdt:RX management msg with OPC other than adjacent PC of arrival link set, "
                          "discarded:si/H0H1/opc/apc/lsi/li follow:";
    struct {
        std::uint8_t sio;
        int h0, h1;
    } screened[] = {{0x80, 1, 1}, {0x80, 1, 5}, {0x80, 1, 6}, {0x80, 2, 1}, {0x80, 4, 1}, {0x80, 4, 5},
                    {0x80, 5, 1}, {0x80, 6, 1}, {0x80, 7, 1}, {0x81, 1, 1}, {0x82, 2, 1}};
    for (const auto& c : screened) {
        SCOPED_TRACE("SIO " + std::to_string(c.sio) + " H0 " + std::to_string(c.h0) + " H1 " + std::to_string(c.h1));
        velarn_test_reset(2);  // a fresh warning budget for each
        SetUp();
        const std::uint8_t head = heading_octet(c.h0, c.h1);
        msu_bfr* b = msu(c.sio, OWN_PC, 777, 0, {head, 0x34, 0x12, 0x5A}, 1, 1);
        EXPECT_EQ(release_id(b, [b] { mtp3_hmdc(b); }), RELEASE_HMDT_NOT_FROM_ADJACENT);
        EXPECT_EQ(lines_starting("W:mtp3_smh:"), (std::vector<std::string>{w + std::to_string(c.sio & 0x0F) + ":" +
                                                                  std::to_string(head) + ":777:201:1:1"}));
        EXPECT_TRUE(fake_tarnel_sent().empty());
        EXPECT_EQ(count_lines("I:mtp3_stm:mtp3_tlac:"), 0);
    }
    // Not screened: transfer controlled (H0 3) and user part unavailable (H0 10).
    clear_log();
    msu_bfr* tfc = msu(0x80, OWN_PC, 777, 0, {HEAD_RCT, 0x34, 0x12}, 1, 1);
    EXPECT_EQ(release_id(tfc, [tfc] { mtp3_hmdc(tfc); }), RELEASE_HMDT_FCM);
    msu_bfr* upu = msu(0x80, OWN_PC, 777, 0, {HEAD_UPU, 0x34, 0x12, 0x5A}, 1, 1);
    EXPECT_EQ(release_id(upu, [upu] { mtp3_hmdc(upu); }), RELEASE_HMDT_UFC);
    EXPECT_EQ(count_lines(w), 0);
}

// Changeover, changeback and inhibiting messages may come from another
// adjacent node over a transfer point on the route to it, never from a link
// set that is not on that route.
TEST_F(Distribution, ChangebackFromAnotherAdjacentNodeTakenOnlyOverItsRoute) {
    linkset(2, 202, {0});
    linkset(3, 203, {0});
    path(1, 2, -1);
    path(2, 3, -1);
    route(2, 202, 1, 0);   // 202: alternate path over link set 1
    route(3, 203, 2);      // 203: never over link set 1
    // A CBD from 202 for its link 0, arriving on link set 1: answered.
    msu_bfr* cbd = msu(0x80, OWN_PC, 202, 0, {HEAD_CBD, 0x21}, 1, 0);
    mtp3_hmdc(cbd);
    EXPECT_TRUE(has_line("I:mtp3_stm:mtp3_tcbc:idle;got CBD, sending CBA:lsi/li/caller follow:2:0:101")) << dump_log();
    clear_log();
    msu_bfr* eco = msu(0x80, OWN_PC, 203, 0, {HEAD_ECO}, 1, 0);
    EXPECT_EQ(release_id(eco, [eco] { mtp3_hmdc(eco); }), RELEASE_HMDT_NOT_FROM_ADJACENT);
    EXPECT_EQ(count_lines("I:mtp3_stm:mtp3_tlac:caller/cause/ls/link follow:101:58:3:0"), 0);
}

TEST_F(Distribution, ScreeningWarningsAreRateLimited) {
    static std::int64_t now_ms = 5000;
    set_clock_source([](struct timespec* ts) {
        ts->tv_sec = now_ms / 1000;
        ts->tv_nsec = (now_ms % 1000) * 1000000;
        return 0;
    });
    const std::string w = "W:mtp3_smh:mtp3_hmdt:RX management msg with OPC other than adjacent PC of arrival link set";
    for (int i = 0; i < 14; ++i) {
        msu_bfr* b = msu(0x80, OWN_PC, 777, 0, {HEAD_ECO}, 1, 1);
        EXPECT_EQ(release_id(b, [b] { mtp3_hmdc(b); }), RELEASE_HMDT_NOT_FROM_ADJACENT);
    }
    EXPECT_EQ(lines_starting(w).size(), 10u);
    now_ms += 10000;
    clear_log();
    msu_bfr* b = msu(0x80, OWN_PC, 777, 0, {HEAD_ECO}, 1, 1);
    EXPECT_EQ(release_id(b, [b] { mtp3_hmdc(b); }), RELEASE_HMDT_NOT_FROM_ADJACENT);
    // A flood that goes on gives the summary and no further line.
    const auto lines = lines_starting("W:mtp3_smh:");
    ASSERT_EQ(lines.size(), 1u) << dump_log();
    EXPECT_EQ(lines[0],
              "W:mtp3_smh:mtp3_hmdt:repeated warning suppressed:text/count/interval-sec follow:RX management msg with "
              "OPC other than adjacent PC of arrival link set, discarded:si/H0H1/opc/apc/lsi/li follow:4:10");
    set_clock_source(nullptr);
}

// A TFP or TFR naming its own sender as the prohibited destination is
// ignored: route availability and the route set test list stay as they are.
TEST_F(Distribution, TransferProhibitedNamingItsSenderIsIgnored) {
    for (int h1 : {1, 3}) {
        clear_log();
        msu_bfr* b = msu(0x80, OWN_PC, ADJ, 0, {heading_octet(SNM_H0_TFM, h1), ADJ & 0xFF, ADJ >> 8}, 1, 1);
        EXPECT_EQ(release_id(b, [b] { mtp3_hmdc(b); }), RELEASE_HMDT_TFX_NAMES_SENDER);
        EXPECT_EQ(lines_starting("W:mtp3_smh:"),
                  (std::vector<std::string>{
                      "W:mtp3_smh:mtp3_hmdt:RX SNM TFP/TFA/TFR:H0/H1/cpc/fac/slot id follow:4:" + std::to_string(h1) +
                          ":201:1:2",
                      "W:mtp3_smh:mtp3_hmdt:RX TFP/TFR naming the adjacent node that sent it, ignored:H1/cpc/lsi/li "
                      "follow:" + std::to_string(h1) + ":201:1:1"}));
        EXPECT_EQ(route_table[0].primary.arp_a, TFA_SIGNAL);
        EXPECT_TRUE(fake_tarnel_sent().empty());
    }
}

// A network boundary: an MSU whose network indicator is not its arrival link
// set's is discarded, for this node and in transit.
TEST_F(Distribution, MsuWithAnotherNetworkIndicatorIsDiscarded) {
    for (std::uint32_t dpc : {OWN_PC, 900u}) {
        clear_log();
        msu_bfr* b = msu(0x45, dpc, ADJ, 3, {0x11, 0x22, 0x33}, 1, 1);  // NI 1, ISUP
        EXPECT_EQ(release_id(b, [b] { mtp3_hmdc(b); }), RELEASE_HMDC_WRONG_NI);
        EXPECT_EQ(lines_starting("W:mtp3_smh:"), (std::vector<std::string>{"W:mtp3_smh:mtp3_hmdc:MSU network indicator differs "
                                                                  "from arrival link set, discarded:ni/ls-ni/lsi/li follow:1:2:1:1"}));
        EXPECT_TRUE(fake_tarnel_sent().empty());
    }
}

TEST_F(Distribution, ForeignDpcIsRoutedEvenForManagementMessages) {
    // A transit SNM message: DPC 900 is not this node.
    facility_table[0].configured = -1;
    mtp3_hmdc(msu(0x80, 900, ADJ, 1, {HEAD_TFP, 0x01, 0x00}, 1, 0));
    const auto out = fake_tarnel_sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].linkset, 1);
    EXPECT_EQ(out[0].link, 1);
    EXPECT_TRUE(lines_starting("W:mtp3_smh:mtp3_hmdt").empty());
    // Without a route it is lost in routing, not dropped here.
    msu_bfr* b = msu(0x85, 901, ADJ, 1, {0x01}, 1, 0);
    EXPECT_EQ(release_id(b, [b] { mtp3_hmdc(b); }), RELEASE_HMRT_NO_ROUTE);
    EXPECT_TRUE(has_line("W:mtp3_smh:mtp3_hmrt:ITU MTP3_HMRT_NORMAL route not found:lost MSU:DPC follows:901"));
}

TEST_F(Distribution, MessagesFromTheCardAreDistributedInTheirOrder) {
    facility_table[0].configured = -1;
    // TFR for 900 from the adjacent node; a TUP message for this node; a transit ISUP message.
    fake_tarnel.getmsu.push_back(fake_msu(1, 2, 1, 1, {0x80, 0x64, 0x40, 0x32, 0x00, 0x34, 0x84, 0x03}));
    fake_tarnel.getmsu.push_back(fake_msu(1, 2, 1, 1, {0x84, 0x64, 0x40, 0x32, 0x00, 0x01}));
    fake_tarnel.getmsu.push_back(fake_msu(1, 2, 1, 1, {0x85, 0x84, 0x43, 0x32, 0x00, 0x01}));
    transfer_card_L2_to_L3();
    EXPECT_EQ(route_table[1].primary.arp_a, TFR_SIGNAL);
    EXPECT_EQ(lines_starting("W:mtp3_smh:mtp3_hmdt"),
              (std::vector<std::string>{
                  "W:mtp3_smh:mtp3_hmdt:RX SNM TFP/TFA/TFR:H0/H1/cpc/fac/slot id follow:4:3:900:1:2",
                  "W:mtp3_smh:mtp3_hmdt:service indicator not handled at this node:si/facility/slot id follow:4:1:2",
              }));
    // The transit MSU leaves on the restricted route (the crosslink refused it
    // first).  Route management may send messages of its own (SI 0) as well.
    std::vector<msu_bfr> out;
    for (const auto& m : fake_tarnel_sent())
        if (sio_si(m.data[3]) != 0) out.push_back(m);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data[3], 0x85);
    EXPECT_EQ(out[0].linkset, 1);
    EXPECT_EQ(out[0].link, 0);
    EXPECT_EQ(out[0].facility, 1);
    EXPECT_EQ(out[0].slot, 1);
    EXPECT_EQ(count_lines("W:fac_udp:send_on_crosslink:function:disabled"), 1);
}

TEST_F(Distribution, MessagesWithoutAFullLabelOrBeyondTheDataAreaAreDropped) {
    for (int len : {-1, 0, 5, 9, 301, 100000}) {
        clear_log();
        msu_bfr* b = msu(0x85, OWN_PC, ADJ, 0, {}, 1, 1);
        b->length = len;
        EXPECT_EQ(release_id(b, [b] { mtp3_hmdc(b); }), RELEASE_HMDC_BAD_LENGTH) << len;
        EXPECT_EQ(lines_starting("W:mtp3_smh:"),
                  std::vector<std::string>{"W:mtp3_smh:mtp3_hmdc:MSU length out of range:length/facility/slot id "
                                           "follow:" +
                                           std::to_string(static_cast<std::uint32_t>(len)) + ":1:2"});
    }
    // An SNM message of heading octet only is long enough for a heading-only H0.
    clear_log();
    msu_bfr* b = msu(0x80, OWN_PC, ADJ, 0, {HEAD_TRA}, 1, 1);
    EXPECT_EQ(b->length, 11);
    EXPECT_EQ(release_id(b, [b] { mtp3_hmdc(b); }), RELEASE_HMDT_TRM);
    EXPECT_TRUE(lines_starting("W:mtp3_smh:").empty());
    // A changeover message needs its FSN octet; flow control its UPI octet.
    struct {
        std::vector<std::uint8_t> rest;
        std::string line;
    } cases[] = {
        {{HEAD_COO}, "W:mtp3_smh:mtp3_hmdt:RX SNM too short:H0/length/facility/slot id follow:1:11:1:2"},
        {{HEAD_UPU, 1, 2}, "W:mtp3_smh:mtp3_hmdt:RX SNM too short:H0/length/facility/slot id follow:10:13:1:2"},
    };
    for (const auto& c : cases) {
        clear_log();
        b = msu(0x80, OWN_PC, ADJ, 0, c.rest, 1, 1);
        EXPECT_EQ(release_id(b, [b] { mtp3_hmdc(b); }), RELEASE_HMDT_SNM_TOO_SHORT);
        EXPECT_EQ(lines_starting("W:mtp3_smh:"), std::vector<std::string>{c.line});
    }
}

// ---------------------------------------------------------------- capture

class Capture : public Distribution {
protected:
    void SetUp() override {
        Distribution::SetUp();
        char tmpl[] = "/tmp/velarn_smh_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        setenv("VELARN_ROOT", root.c_str(), 1);
    }
    void TearDown() override {
        if (msu_file != nullptr && msu_file != stdout) std::fclose(msu_file);
        msu_file = nullptr;
        show_msu = 0;
        unsetenv("VELARN_ROOT");
        std::system(("rm -rf '" + root + "'").c_str());
        Distribution::TearDown();
    }
    void make_dir() { ASSERT_EQ(std::system(("mkdir -p '" + root + "/usr/local/velarn'").c_str()), 0); }
    std::string file() const {
        std::ifstream in(root + "/usr/local/velarn/msu.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string root;
};

const std::string RULE(73, '-');

// The capture timestamp "%Y-%m-%d-%H-%M-%S" at pos, or "" when there is none.
std::string stamp_at(const std::string& s, std::size_t pos) {
    const std::string shape = "dddd-dd-dd-dd-dd-dd";
    if (s.size() < pos + shape.size()) return "";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = s[pos + i];
        if (shape[i] == 'd' ? (c < '0' || c > '9') : c != '-') return "";
    }
    return s.substr(pos, shape.size());
}

TEST_F(Capture, RecordOfAReceivedMsuByteForByte) {
    make_dir();
    open_msu_file();
    ASSERT_NE(msu_file, stdout);
    show_msu = -1;
    // SI 5, NI 2; DPC own, OPC 321, SLS 7; four octets after the label.
    msu_bfr* b = msu(0x85, OWN_PC, 321, 7, {0x01, 0x41, 0x7E, 0x20}, 1, 1);
    b->data[0] = 0xA1;  // the MTP2 header and trailing octets are dumped too
    b->data[13] = 0xFF;
    mtp3_hmdc(b);
    const std::string got = file();
    const std::string stamp = stamp_at(got, 2);
    ASSERT_FALSE(stamp.empty()) << got;
    const std::string want = "S:" + stamp +
                             ":\n\tSI 0x05 PRIO 0x0 NI 0x2 on FAC 1 SLOT 2\n"
                             "\tdpc 100 opc 321 sls 7\n"
                             "\tMARK < >\n" +
                             RULE + "\n" +
                             "0000  a1 00 00 85 64 40 50 70 - 01 41 7e 20 00 ff" + std::string(8, ' ') +
                             "....d@Pp.A~ ..  \n" + RULE + "\n\n";
    EXPECT_EQ(got, want);
}

TEST_F(Capture, TransitMsuIsCapturedOnArrivalAndDeparture) {
    make_dir();
    open_msu_file();
    show_msu = -1;
    facility_table[0].configured = -1;
    fake_tarnel.getmsu.push_back(fake_msu(3, 4, 1, 0, {0x83, 0x84, 0x43, 0x50, 0x10, 0x09}));
    transfer_card_L2_to_L3();
    ASSERT_EQ(fake_tarnel_sent().size(), 1u) << dump_log();
    const std::string got = file();
    // Each record: "S:" stamp ":\n\tSI 0x03 PRIO 0x0 NI 0x2 on FAC f SLOT s\n\tdpc 900 opc 321 sls 1\n".
    std::vector<std::string> links;
    for (std::size_t at = got.find("S:"); at != std::string::npos; at = got.find("\nS:", at + 1)) {
        const std::size_t start = got[at] == 'S' ? at : at + 1;
        ASSERT_FALSE(stamp_at(got, start + 2).empty()) << got;
        const std::size_t body = start + 2 + 19;
        const std::string head = ":\n\tSI 0x03 PRIO 0x0 NI 0x2 on FAC ";
        ASSERT_EQ(got.compare(body, head.size(), head), 0) << got;
        const std::size_t nl = got.find('\n', body + 2);
        links.push_back(got.substr(body + head.size(), nl - body - head.size()));
        const std::string label = "\n\tdpc 900 opc 321 sls 1\n";
        ASSERT_EQ(got.compare(nl, label.size(), label), 0) << got;
    }
    // Arrival on facility 3 slot 4; departure on LS 1 link 1 (facility 1, slot 2).
    EXPECT_EQ(links, (std::vector<std::string>{"3 SLOT 4", "1 SLOT 2"})) << got;
}

TEST_F(Capture, NothingIsWrittenWhileCaptureIsOffAndReopeningTruncates) {
    make_dir();
    open_msu_file();
    show_msu = 0;
    mtp3_hmdc(msu(0x85, OWN_PC, 321, 7, {0x01}, 1, 1));
    EXPECT_EQ(file(), "");
    show_msu = -1;
    mtp3_hmdc(msu(0x85, OWN_PC, 321, 7, {0x01}, 1, 1));
    EXPECT_NE(file(), "");
    open_msu_file();
    EXPECT_EQ(file(), "");
    EXPECT_TRUE(lines_starting("W:mtp3_smh:open_msu_file").empty());
}

TEST_F(Capture, UnwritableCaptureFileFallsBackToStandardOutput) {
    open_msu_file();  // no usr/local/velarn under the root
    EXPECT_EQ(msu_file, stdout);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"W:mtp3_smh:open_msu_file:can't open:/var/log/ss7"});
    show_msu = -1;
    testing::internal::CaptureStdout();
    mtp3_hmdc(msu(0x85, OWN_PC, 321, 7, {0x01}, 1, 1));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\tdpc 100 opc 321 sls 7\n\tMARK < >\n"), std::string::npos) << out;
    // Standard output survives a reopen that fails again.
    open_msu_file();
    EXPECT_EQ(msu_file, stdout);
    EXPECT_NE(std::fputs("", stdout), EOF);
}

}  // namespace
