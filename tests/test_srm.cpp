// Signalling route management: the transfer and route set test messages as
// they leave on the card after routing, the fatal heading checks, and the
// route set test list with its timer 10 cycle.
#include <time.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/toolbox.hpp"
#include "daemon/init.hpp"
#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_smh.hpp"
#include "daemon/mtp3_srm.hpp"
#include "daemon/mtp3_timer.hpp"
#include "netcfg/netbuild.hpp"
#include "tests/fake_tarnel.hpp"
#include "tests/test_support.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;
using lines = std::vector<std::string>;

constexpr std::uint32_t OWN_PC = 0x2E6D;
constexpr std::uint32_t ADJ_A = 100;   // adjacent over link set 0, link 0 (facility 0, slot 1)
constexpr std::uint32_t ADJ_B = 300;   // adjacent over link set 1, link 2 (facility 0, slot 7)
constexpr std::uint32_t DEST = 555;    // a destination behind A, with its own route

// A monotonic clock that moves one microsecond per reading (the clock check
// refuses two equal readings) and jumps when a test lets time pass.
struct timespec fake_now;
int fake_clock(struct timespec* ts) {
    fake_now.tv_nsec += 1000;
    if (fake_now.tv_nsec >= 1000000000) {
        fake_now.tv_nsec -= 1000000000;
        ++fake_now.tv_sec;
    }
    *ts = fake_now;
    return 0;
}

bytes msu_of(const msu_bfr& b) { return bytes(b.data + 3, b.data + b.length - 2); }

class SrmTest : public ::testing::Test {
protected:
    void SetUp() override {
        velarn_test_reset(2);
        fake_tarnel_install();
        clock_gettime(CLOCK_MONOTONIC, &fake_now);
        set_clock_source(fake_clock);
        mtp3_init_timers();
        box_config.mtp3_timers[10] = {30, 0};
        box_config.own_pc = OWN_PC;
        adjacent(0, ADJ_A, 0, 0, 1, 1, 2);
        adjacent(1, ADJ_B, 2, 0, 7, 0, 1);
        netbuild_route(2, DEST, 0);
        clear_log();
    }
    void TearDown() override {
        set_clock_source(nullptr);
        EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
    }

    // Link set l with one link k towards apc, path l over it, and a route to
    // apc over that path; the link carries traffic.
    static void adjacent(int l, std::uint32_t apc, int k, int facility, int slot, std::uint32_t prio,
                         std::uint32_t ni) {
        netbuild_linkset(l, apc, {k}, ni, prio);
        netbuild_link_place(l, k, facility, slot);
        netbuild_path(l, l, -1);
        netbuild_route(l, apc, l);
        mtp3_hmrt_add_link(l, k);
    }

    // Lets timer 10 run out through the timer module.
    static void expire_timer_10() {
        fake_now.tv_sec += 31;
        mtp3_run_timers();
    }

    static bytes label_out(std::uint32_t dpc) {
        msu_bfr t{};
        msu_set_label(&t, dpc, OWN_PC, 0);
        return bytes(t.data + 4, t.data + 8);
    }
    static bytes cat(std::initializer_list<bytes> parts) {
        bytes out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
    // (DPC, heading octet, concerned point code) of every message sent.
    struct sent_msg {
        std::uint32_t dpc;
        int h0h1;
        std::uint32_t cpc;
        bool operator==(const sent_msg&) const = default;
    };
    static std::vector<sent_msg> sent_messages() {
        std::vector<sent_msg> out;
        for (const auto& m : fake_tarnel_sent()) out.push_back({msu_dpc(&m), m.data[8], snm_cpc(&m.data[8])});
        return out;
    }
    static lines srm_lines() { return lines_starting("I:mtp3_srm"); }
};

TEST_F(SrmTest, TransferAndRouteSetTestMessagesOnTheCard) {
    struct {
        const char* name;
        std::uint32_t dpc, cpc;
        int h0, h1;
        bytes after_label;
    } cases[] = {
        {"TFP", ADJ_A, 0x1234, SNM_H0_TFM, SNM_H1_TFP, {0x14, 0x34, 0x12}},
        {"TFR", ADJ_A, 0x3FFF, SNM_H0_TFM, SNM_H1_TFR, {0x34, 0xFF, 0x3F}},
        // Bits above the 14 of the point code never reach the spare bits.
        {"TFA", ADJ_A, 0xFFFF, SNM_H0_TFM, SNM_H1_TFA, {0x54, 0xFF, 0x3F}},
        {"RST", ADJ_B, 5, SNM_H0_RSM, SNM_H1_RST, {0x15, 0x05, 0x00}},
        {"RSR", ADJ_B, 0x2A80, SNM_H0_RSM, SNM_H1_RSR, {0x25, 0x80, 0x2A}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_tarnel_reset();
        clear_log();
        // The message is built in a buffer full of stale octets: SIO and
        // label must not keep any of them.
        msu_bfr* x = mtp3_balloc();
        std::memset(x->data, 0xFF, sizeof x->data);
        mtp3_bfree(x, 999);

        mtp3_srm_send_msg(c.dpc, c.cpc, c.h0, c.h1);

        auto sent = fake_tarnel_sent();
        ASSERT_EQ(sent.size(), 1u) << dump_log();
        const msu_bfr& m = sent[0];
        // SI 0 with NI and priority of the link set it leaves on.
        const std::uint8_t sio = c.dpc == ADJ_A ? 0x90 : 0x40;
        EXPECT_EQ(msu_of(m), cat({{sio}, label_out(c.dpc), c.after_label}));
        EXPECT_EQ(m.length, 13);
        EXPECT_EQ(m.linkset, c.dpc == ADJ_A ? 0 : 1);
        EXPECT_EQ(m.link, c.dpc == ADJ_A ? 0 : 2);
        EXPECT_EQ(m.facility, 0);
        EXPECT_EQ(m.slot, c.dpc == ADJ_A ? 1 : 7);
        EXPECT_EQ(srm_lines(), (lines{"I:mtp3_srm:mtp3_srm_send_msg:dpc/cpc/H0/H1 follow:" + std::to_string(c.dpc) +
                                      ":" + std::to_string(c.cpc) + ":" + std::to_string(c.h0) + ":" +
                                      std::to_string(c.h1)}));
    }
}

TEST_F(SrmTest, BuildSnmMsuWritesSioAndLabel) {
    std::uint8_t* h = nullptr;
    msu_bfr* b = build_snm_msu(ADJ_B, &h);
    EXPECT_EQ(h, &b->data[8]);
    EXPECT_EQ(b->data[3], 0);
    EXPECT_EQ(bytes(b->data + 4, b->data + 8), label_out(ADJ_B));
    mtp3_bfree(b, 1);
}

TEST_F(SrmTest, IllegalHeadingIsFatal) {
    struct {
        int h0, h1;
        std::string line;
    } cases[] = {
        {4, 2, "F:mtp3_srm:mtp3_srm_send_msg:illegal H1 for SRM TFx:dpc/cpc/H0/H1 follow:100:7:4:2"},
        {4, 0, "F:mtp3_srm:mtp3_srm_send_msg:illegal H1 for SRM TFx:dpc/cpc/H0/H1 follow:100:7:4:0"},
        {5, 3, "F:mtp3_srm:mtp3_srm_send_msg:illegal H1 for SRM SRST:dpc/cpc/H0/H1 follow:100:7:5:3"},
        {0, 1, "F:mtp3_srm:mtp3_srm_send_msg:illegal H0 for SRM:dpc/cpc/H0/H1 follow:100:7:0:1"},
        {6, 1, "F:mtp3_srm:mtp3_srm_send_msg:illegal H0 for SRM:dpc/cpc/H0/H1 follow:100:7:6:1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expect_fatal([&] { mtp3_srm_send_msg(ADJ_A, 7, c.h0, c.h1); }), c.line);
        EXPECT_TRUE(fake_tarnel_sent().empty());
    }
    EXPECT_EQ(expect_fatal([] { mtp3_srm_inb_tfx(ADJ_A, DEST, 2); }),
              "F:mtp3_srm:mtp3_srm_inb_tfx:illegal H1; not TFP/TFR/TFA:tfx_opc/tfx_cpc/tfx_H1 follow:100:555:2");
    EXPECT_EQ(expect_fatal([] { add_srst(ADJ_A, DEST, 5); }), "F:mtp3_srm:add_srst:illegal H1; not TFP or TFR:100:555:5");
    EXPECT_EQ(srst_count, 0);
}

TEST_F(SrmTest, RouteSetTestLifeCycle) {
    // TFP from A for D: entry 0, RST to A at once, timer 10 started.
    mtp3_srm_inb_tfx(ADJ_A, DEST, SNM_H1_TFP);
    EXPECT_EQ(srm_lines(), (lines{
                               "I:mtp3_srm:add_srst:new entry for srst list:tfx_opc/tfx_cpc/tfx_H1 follow:100:555:1",
                               "I:mtp3_srm:mtp3_srm_srst_init:MARK:0",
                               "I:mtp3_srm:mtp3_srm_srst:MARK:0",
                               "I:mtp3_srm:mtp3_srm_srst:sending SRST:dpc/cpc/H1 follow:100:555:1",
                               "I:mtp3_srm:mtp3_srm_send_msg:dpc/cpc/H0/H1 follow:100:555:5:1",
                           }));
    EXPECT_EQ(sent_messages(), (std::vector<sent_msg>{{ADJ_A, 0x15, DEST}}));
    EXPECT_EQ(srst_count, 1);
    EXPECT_EQ(srst_list[0].in_use, -1);
    EXPECT_EQ(srst_list[0].tfx_opc, ADJ_A);
    EXPECT_EQ(srst_list[0].tfx_cpc, DEST);
    EXPECT_EQ(srst_list[0].tfx_H1, 1);
    EXPECT_NE(srst_running, SRST_STATE_IDLE);
    EXPECT_EQ(mtp3_timer_running(MTP3_T10_ROUTE_SET_TEST, 0, 0), 1);

    // The same TFP again changes nothing.
    fake_tarnel_reset();
    clear_log();
    mtp3_srm_inb_tfx(ADJ_A, DEST, SNM_H1_TFP);
    EXPECT_EQ(srm_lines(),
              (lines{"I:mtp3_srm:add_srst:entry in srst list already exists:tfx_opc/tfx_cpc/tfx_H1 follow:100:555:1"}));
    EXPECT_TRUE(fake_tarnel_sent().empty());
    EXPECT_EQ(srst_count, 1);

    // A TFR turns it into a restricted test, sent at the next expiry only.
    clear_log();
    mtp3_srm_inb_tfx(ADJ_A, DEST, SNM_H1_TFR);
    EXPECT_EQ(srm_lines(), (lines{"I:mtp3_srm:add_srst:entry in srst list changing:"
                                  "tfx_opc/tfx_cpc/is-H1/was-H1 follow:100:555:3:1"}));
    EXPECT_EQ(srst_list[0].tfx_H1, 3);
    EXPECT_TRUE(fake_tarnel_sent().empty());
    expire_timer_10();
    EXPECT_EQ(sent_messages(), (std::vector<sent_msg>{{ADJ_A, 0x25, DEST}}));
    EXPECT_EQ(mtp3_timer_running(MTP3_T10_ROUTE_SET_TEST, 0, 0), 1);

    // Back to prohibited by a TFP.
    fake_tarnel_reset();
    mtp3_srm_inb_tfx(ADJ_A, DEST, SNM_H1_TFP);
    expire_timer_10();
    EXPECT_EQ(sent_messages(), (std::vector<sent_msg>{{ADJ_A, 0x15, DEST}}));

    // The TFA ends the test: the next expiry sends nothing and the cycle stops.
    fake_tarnel_reset();
    clear_log();
    mtp3_srm_inb_tfx(ADJ_A, DEST, SNM_H1_TFA);
    EXPECT_EQ(srm_lines(),
              (lines{"I:mtp3_srm:delete_srst:remove entry from srst list:tfx_opc/tfx_cpc/tfx_H1 follow:100:555:1"}));
    EXPECT_EQ(srst_count, 0);
    EXPECT_EQ(srst_list[0].in_use, 0);
    expire_timer_10();
    EXPECT_TRUE(fake_tarnel_sent().empty());
    EXPECT_EQ(srst_running, SRST_STATE_IDLE);
    EXPECT_EQ(mtp3_timer_running(MTP3_T10_ROUTE_SET_TEST, 0, 0), 0);
    EXPECT_EQ(mtp3_timer_count(), 0);
}

TEST_F(SrmTest, EntryAddedDuringCycleWaitsForNextExpiry) {
    mtp3_srm_inb_tfx(ADJ_A, DEST, SNM_H1_TFP);
    fake_tarnel_reset();
    mtp3_srm_inb_tfx(ADJ_B, 777, SNM_H1_TFR);
    EXPECT_TRUE(fake_tarnel_sent().empty());
    EXPECT_EQ(srst_count, 2);
    EXPECT_EQ(mtp3_timer_running(MTP3_T10_ROUTE_SET_TEST, 0, 0), 1);
    expire_timer_10();
    EXPECT_EQ(sent_messages(), (std::vector<sent_msg>{{ADJ_A, 0x15, DEST}, {ADJ_B, 0x25, 777}}));
    EXPECT_EQ(mtp3_timer_count(), 1);
}

TEST_F(SrmTest, FreedEntryReusedFromLowestIndex) {
    mtp3_srm_inb_tfx(ADJ_A, 1, SNM_H1_TFP);
    mtp3_srm_inb_tfx(ADJ_A, 2, SNM_H1_TFP);
    mtp3_srm_inb_tfx(ADJ_A, 3, SNM_H1_TFR);
    mtp3_srm_inb_tfx(ADJ_A, 2, SNM_H1_TFA);
    EXPECT_EQ(srst_count, 2);
    EXPECT_EQ(srst_list[1].in_use, 0);
    // Entries behind a free one are still found.
    clear_log();
    mtp3_srm_inb_tfx(ADJ_A, 3, SNM_H1_TFP);
    EXPECT_EQ(srm_lines(), (lines{"I:mtp3_srm:add_srst:entry in srst list changing:"
                                  "tfx_opc/tfx_cpc/is-H1/was-H1 follow:100:3:1:3"}));
    mtp3_srm_inb_tfx(ADJ_B, 4, SNM_H1_TFR);
    EXPECT_EQ(srst_count, 3);
    EXPECT_EQ(srst_list[1].in_use, -1);
    EXPECT_EQ(srst_list[1].tfx_opc, ADJ_B);
    EXPECT_EQ(srst_list[1].tfx_cpc, 4u);
    fake_tarnel_reset();
    expire_timer_10();
    EXPECT_EQ(sent_messages(), (std::vector<sent_msg>{{ADJ_A, 0x15, 1}, {ADJ_B, 0x25, 4}, {ADJ_A, 0x15, 3}}));
}

TEST_F(SrmTest, TfaWithoutEntryOnlyWarns) {
    mtp3_srm_inb_tfx(ADJ_A, DEST, SNM_H1_TFP);
    clear_log();
    mtp3_srm_inb_tfx(ADJ_B, DEST, SNM_H1_TFA);  // other adjacent node
    mtp3_srm_inb_tfx(ADJ_A, 556, SNM_H1_TFA);   // other destination
    EXPECT_EQ(lines_starting("W:"),
              (lines{"W:mtp3_srm:delete_srst:no matching entry found in srst_list:ignoring TFA:tfa_opc/tfa_cpc follow:"
                     "300:555",
                     "W:mtp3_srm:delete_srst:no matching entry found in srst_list:ignoring TFA:tfa_opc/tfa_cpc follow:"
                     "100:556"}));
    EXPECT_EQ(srst_count, 1);
}

TEST_F(SrmTest, FullListIgnoresNewPair) {
    for (std::uint32_t d = 0; d < SRST_LIST_SIZE; ++d) mtp3_srm_inb_tfx(ADJ_A, 1000 + d, SNM_H1_TFP);
    EXPECT_EQ(srst_count, SRST_LIST_SIZE);
    EXPECT_EQ(fake_tarnel_sent().size(), 1u);  // only the first started a cycle
    clear_log();
    mtp3_srm_inb_tfx(ADJ_B, 1000, SNM_H1_TFR);
    EXPECT_EQ(lines_starting("W:"),
              (lines{"W:mtp3_srm:add_srst:srst_list is full:ignoring TFP/TFR:tfx_opc/tfx_cpc/tfx_H1 follow:300:1000:3"}));
    EXPECT_EQ(srst_count, SRST_LIST_SIZE);
    // An existing pair still changes.
    mtp3_srm_inb_tfx(ADJ_A, 1000 + 247, SNM_H1_TFR);
    EXPECT_EQ(srst_list[247].tfx_H1, 3);
    fake_tarnel_reset();
    expire_timer_10();
    auto sent = sent_messages();
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(SRST_LIST_SIZE));
    EXPECT_EQ(sent.front(), (sent_msg{ADJ_A, 0x15, 1000}));
    EXPECT_EQ(sent.back(), (sent_msg{ADJ_A, 0x25, 1247}));
}

TEST_F(SrmTest, TestToUnroutableAddresseeIsLostButRepeated) {
    mtp3_srm_inb_tfx(999, DEST, SNM_H1_TFP);
    EXPECT_TRUE(fake_tarnel_sent().empty());
    EXPECT_TRUE(has_line("W:mtp3_smh:mtp3_hmrt:ITU MTP3_HMRT_NORMAL route not found:lost MSU:DPC follows:999"))
        << dump_log();
    EXPECT_EQ(srst_count, 1);
    EXPECT_EQ(mtp3_timer_running(MTP3_T10_ROUTE_SET_TEST, 0, 0), 1);
    clear_log();
    expire_timer_10();
    EXPECT_TRUE(has_line("I:mtp3_srm:mtp3_srm_srst:sending SRST:dpc/cpc/H1 follow:999:555:1"));
    EXPECT_EQ(mtp3_timer_running(MTP3_T10_ROUTE_SET_TEST, 0, 0), 1);
}

TEST_F(SrmTest, ReceivedTfpStartsTestTowardsItsSender) {
    // A TFP from A about D arrives on link set 0: the RST to A leaves at once.
    msu_bfr* b = mtp3_balloc();
    std::memset(b->data, 0, sizeof b->data);
    msu_set_label(b, OWN_PC, ADJ_A, 0);
    b->data[3] = 0x80;
    b->data[8] = 0x14;
    b->data[9] = DEST & 0xFF;
    b->data[10] = DEST >> 8;
    b->length = 13;
    b->facility = 0;
    b->slot = 1;
    b->linkset = 0;
    b->link = 0;
    mtp3_hmdc(b);
    EXPECT_EQ(sent_messages(), (std::vector<sent_msg>{{ADJ_A, 0x15, DEST}})) << dump_log();
    EXPECT_EQ(srst_count, 1);
}

}  // namespace

namespace {

// A route set test from an adjacent node is answered with the transfer
// message of the destination's state here when that differs from the state
// it asks about (Q.704 clause 13.5); a route back through the asking node is
// no route for it.
TEST_F(SrmTest, RouteSetTestIsAnsweredWhenTheStateDiffers) {
    box_config.linksets[0].links[0].sig_link_avail = -1;
    box_config.linksets[1].links[2].sig_link_avail = -1;
    struct {
        int arp;            // DEST's route availability over link set 0
        int ls, h1;         // asking link set (its link), RST 1 / RSR 2
        std::uint32_t cpc;
        std::vector<sent_msg> want;
    } cases[] = {
        {TFA_SIGNAL, 1, SNM_H1_RST, DEST, {{ADJ_B, HEAD_TFA, DEST}}},
        {TFA_SIGNAL, 1, SNM_H1_RSR, DEST, {{ADJ_B, HEAD_TFA, DEST}}},
        {TFR_SIGNAL, 1, SNM_H1_RST, DEST, {{ADJ_B, HEAD_TFR, DEST}}},
        {TFR_SIGNAL, 1, SNM_H1_RSR, DEST, {}},
        {TFP_SIGNAL, 1, SNM_H1_RST, DEST, {}},
        {TFP_SIGNAL, 1, SNM_H1_RSR, DEST, {{ADJ_B, HEAD_TFP, DEST}}},
        {TFA_SIGNAL, 0, SNM_H1_RST, DEST, {}},                         // A asks about what goes through A
        {TFA_SIGNAL, 1, SNM_H1_RST, OWN_PC, {{ADJ_B, HEAD_TFA, OWN_PC}}},  // this node itself
        {TFA_SIGNAL, 1, SNM_H1_RST, 4321, {}},                         // no route: prohibited, as asked
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.arp) + "/" + std::to_string(c.ls) + "/" + std::to_string(c.h1) + "/" +
                     std::to_string(c.cpc));
        fake_tarnel_reset();
        route_table[2].primary.arp_a = c.arp;
        mtp3_srm_answer_srst(c.ls, c.ls == 0 ? 0 : 2, c.h1, c.cpc);
        EXPECT_EQ(sent_messages(), c.want);
    }
    fake_tarnel_reset();
    clear_log();
    mtp3_srm_answer_srst(1, 2, 3, DEST);
    EXPECT_TRUE(sent_messages().empty());
    EXPECT_EQ(lines_starting("W:"), (lines{"W:mtp3_srm:mtp3_srm_answer_srst:route set test with undefined H1 ignored:H1/cpc/lsi follow:3:555:1"}));
}

}  // namespace
