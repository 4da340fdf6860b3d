// Software card: one Q.703 link (sim/mtp2_link) driven directly, with the
// clock in the test's hand, for the basic error correction: what a received
// FSN/FIB does (accept, discard a repetition, negative acknowledgement of a
// gap, also when only a FISU shows it) and when timed retransmission starts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "sim/mtp2_link.hpp"

namespace {

constexpr std::uint64_t MS = 1000000ULL;

struct link_rig {
    mtp2_link l;
    mtp2_msu_slot ring[16];
    std::vector<std::vector<std::uint8_t>> sent;   // every signal unit put on the wire
    std::vector<std::vector<std::uint8_t>> up;     // every MSU handed up (header first)
    std::uint64_t now = 1000 * MS;

    static void on_send(void* ctx, mtp2_link*, const std::uint8_t* su, int length) {
        static_cast<link_rig*>(ctx)->sent.emplace_back(su, su + length);
    }
    static int on_report(void* ctx, mtp2_link*, int msg_type, const std::uint8_t* su, int length) {
        if (msg_type == 305) static_cast<link_rig*>(ctx)->up.emplace_back(su, su + length);
        return 0;
    }

    link_rig() {
        mtp2_link_init(&l, ring, 16);
        l.env = {this, on_send, on_report};
        l.bit_rate = 0;   // no line time: what is due goes at once
    }

    void rx(std::vector<std::uint8_t> su) { mtp2_link_receive(&l, su.data(), static_cast<int>(su.size()), now); }
    void rx_lssu(std::uint8_t status) { rx({0xFF, 0xFF, 1, status}); }
    void run() { mtp2_link_run(&l, now); }

    // Power on, start, SIO, SIN, proving period, the far end's first FISU.
    void bring_into_service() {
        ASSERT_EQ(mtp2_link_power_on(&l, now), 0);
        ASSERT_EQ(mtp2_link_start(&l, now), 0);
        rx_lssu(MTP2_SIO);
        rx_lssu(MTP2_SIN);
        ASSERT_EQ(l.state, MTP2_STATE_PROVING);
        now += l.timer_ns[MTP2_T4];
        run();
        ASSERT_EQ(l.state, MTP2_STATE_ALIGNED_READY);
        rx(fisu(127, 1, 127, 1));
        ASSERT_EQ(l.state, MTP2_STATE_IN_SERVICE);
        sent.clear();
    }

    static std::vector<std::uint8_t> fisu(int bsn, int bib, int fsn, int fib) {
        return {static_cast<std::uint8_t>(bsn | bib << 7), static_cast<std::uint8_t>(fsn | fib << 7), 0};
    }
    // An 11-octet MSU whose first SIF octet is its tag.
    static std::vector<std::uint8_t> msu(int bsn, int bib, int fsn, int fib, std::uint8_t tag) {
        return {static_cast<std::uint8_t>(bsn | bib << 7), static_cast<std::uint8_t>(fsn | fib << 7), 11, 0x85, tag,
                1, 2, 3, 4, 5, 6, 7, 8, 9};
    }
};

// The far end sends MSU 0 (accepted), then one signal unit: the table says
// whether it is delivered and what the next signal unit we send carries as
// BSN and BIB (an inverted BIB is a negative acknowledgement: Q.703 5.2.2,
// 5.3.1).
TEST(SimLink, ReceivedFsnAndFibDecideDeliveryAndNegativeAcknowledgement) {
    struct {
        const char* what;
        bool is_msu;
        int fsn, fib;
        bool delivered;
        int bsn_after, bib_after;
    } cases[] = {
        {"MSU next in sequence", true, 1, 1, true, 1, 1},
        {"MSU repeated (same FSN again)", true, 0, 1, false, 0, 1},
        {"MSU older than the last accepted", true, 127, 1, false, 0, 1},
        {"MSU one ahead of the next: one lost", true, 2, 1, false, 0, 0},
        {"MSU at the far edge of the window", true, 63, 1, false, 0, 0},
        {"MSU just past the window: a repetition", true, 64, 1, false, 0, 1},
        {"MSU next in sequence but FIB not ours", true, 1, 0, false, 0, 1},
        {"MSU ahead with FIB not ours: no second NACK", true, 2, 0, false, 0, 1},
        {"FISU naming the last accepted MSU", false, 0, 1, false, 0, 1},
        {"FISU naming an MSU we never got: the last one lost", false, 1, 1, false, 0, 0},
        {"FISU two ahead", false, 2, 1, false, 0, 0},
        {"FISU at the far edge of the window", false, 63, 1, false, 0, 0},
        {"FISU just past the window", false, 64, 1, false, 0, 1},
        {"FISU behind", false, 127, 1, false, 0, 1},
        {"FISU ahead with FIB not ours", false, 1, 0, false, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        link_rig r;
        r.bring_into_service();
        r.rx(link_rig::msu(127, 1, 0, 1, 0xA0));
        ASSERT_EQ(r.up.size(), 1u);
        r.now += MTP2_ACK_DELAY_US * 1000ULL;   // MSU 0's acknowledgement has gone out
        r.run();
        ASSERT_FALSE(r.sent.empty());
        r.sent.clear();
        r.up.clear();

        r.rx(c.is_msu ? link_rig::msu(127, 1, c.fsn, c.fib, 0xB0) : link_rig::fisu(127, 1, c.fsn, c.fib));
        EXPECT_EQ(r.up.size(), c.delivered ? 1u : 0u);
        if (c.delivered && !r.up.empty()) {
            EXPECT_EQ(r.up[0][4], 0xB0);
        }
        r.now += MS;
        r.run();
        EXPECT_EQ(r.l.state, MTP2_STATE_IN_SERVICE);
        // Every MSU is answered within the acknowledgement delay; a FISU only
        // when it showed a gap.
        if (c.is_msu || c.bib_after == 0) {
            ASSERT_FALSE(r.sent.empty());
        } else {
            EXPECT_TRUE(r.sent.empty());
            r.now += r.l.keepalive_ns;   // the next keep-alive FISU shows where we are
            r.run();
            ASSERT_FALSE(r.sent.empty());
        }
        const auto& su = r.sent.back();
        EXPECT_EQ(su[0] & 0x7F, c.bsn_after);
        EXPECT_EQ(su[0] >> 7, c.bib_after);
    }
}

// A retransmitted MSU after a negative acknowledgement is accepted once; a
// further copy of it is not delivered again.
TEST(SimLink, RetransmittedMsuIsDeliveredOnceAfterANegativeAcknowledgement) {
    link_rig r;
    r.bring_into_service();
    r.rx(link_rig::msu(127, 1, 0, 1, 0xA0));
    r.rx(link_rig::fisu(127, 1, 1, 1));   // MSU 1 was lost: BIB inverted
    r.run();
    ASSERT_EQ(r.sent.back()[0], 0x00);    // BSN 0, BIB 0
    // The far end inverts its FIB and sends MSU 1 again, then MSU 1 once more.
    r.rx(link_rig::msu(127, 1, 1, 0, 0xA1));
    r.rx(link_rig::msu(127, 1, 1, 0, 0xA1));
    r.rx(link_rig::msu(127, 1, 2, 0, 0xA2));
    r.rx(link_rig::msu(127, 1, 2, 0, 0xA2));
    ASSERT_EQ(r.up.size(), 3u);
    EXPECT_EQ(r.up[0][4], 0xA0);
    EXPECT_EQ(r.up[1][4], 0xA1);
    EXPECT_EQ(r.up[2][4], 0xA2);
    r.run();
    EXPECT_EQ(r.sent.back()[0], 0x02);    // BSN 2, BIB 0: no new NACK
}

// Unacknowledged MSUs on a link that carries nothing else are sent again a
// third of T7 after the last transmission or acknowledgement, not earlier,
// not later; T7 then fails the link if nothing is ever acknowledged.
TEST(SimLink, TimedRetransmissionStartsAThirdOfT7AfterTheLastProgress) {
    link_rig r;
    r.bring_into_service();
    const std::uint64_t t7 = r.l.timer_ns[MTP2_T7];
    const std::uint64_t third = t7 / 3;
    const std::uint8_t m0[] = {0x85, 0x10, 1, 2, 3}, m1[] = {0x85, 0x11, 1, 2, 3};
    const std::uint64_t t0 = r.now;
    ASSERT_EQ(mtp2_link_put_msu(&r.l, m0, 5, r.now), 0);
    ASSERT_EQ(mtp2_link_put_msu(&r.l, m1, 5, r.now), 0);
    ASSERT_EQ(r.sent.size(), 2u);
    auto msus_sent = [&] {
        int n = 0;
        for (const auto& su : r.sent) n += su.size() > 5 ? 1 : 0;
        return n;
    };
    EXPECT_EQ(mtp2_link_deadline(&r.l), t0 + third);
    r.now = t0 + third - 1;
    r.run();
    EXPECT_EQ(msus_sent(), 2);
    r.now = t0 + third;
    r.run();
    ASSERT_EQ(msus_sent(), 4);
    EXPECT_EQ(r.sent[2], (std::vector<std::uint8_t>{0xFF, 0x80, 5, 0x85, 0x10, 1, 2, 3}));
    EXPECT_EQ(r.sent[3], (std::vector<std::uint8_t>{0xFF, 0x81, 5, 0x85, 0x11, 1, 2, 3}));
    EXPECT_EQ(r.l.retransmissions, 1u);

    // MSU 0 acknowledged: the timer starts again from there for MSU 1.
    const std::uint64_t t1 = t0 + third + 10 * MS;
    r.now = t1;
    r.rx(link_rig::fisu(0, 1, 127, 1));
    EXPECT_EQ(r.l.unacked, 1u);
    r.now = t1 + third - 1;
    r.run();
    EXPECT_EQ(msus_sent(), 4);
    r.now = t1 + third;
    r.run();
    ASSERT_EQ(msus_sent(), 5);
    EXPECT_EQ(r.sent.back(), (std::vector<std::uint8_t>{0xFF, 0x81, 5, 0x85, 0x11, 1, 2, 3}));

    // Never acknowledged: T7 from the last acknowledgement fails the link.
    r.now = t1 + t7 - 1;
    r.run();
    EXPECT_EQ(r.l.state, MTP2_STATE_IN_SERVICE);
    r.now = t1 + t7;
    r.run();
    EXPECT_EQ(r.l.state, MTP2_STATE_OUT_OF_SERVICE);
}

}  // namespace

// The emulated line carries MSUs back to back: a link served late sends what
// the line would have carried meanwhile, and its deadline stays on the line's
// own clock.  An idle line banks no time: a burst after a pause is paced
// again from its first MSU.
TEST(SimLink, ALinkServedLateLosesNoLineTime) {
    link_rig r;
    r.l.bit_rate = 64000;
    r.bring_into_service();
    r.now += 10 * MS;   // the line has long finished the link's last FISU
    const std::uint8_t m[] = {0x85, 0x10, 1, 2, 3};
    const std::uint64_t su_ns = (3 + 5 + 3) * 8 * 1000000000ULL / 64000;   // header, MSU, flag and FCS
    auto msus_sent = [&] {
        int n = 0;
        for (const auto& su : r.sent) n += su.size() > 5 ? 1 : 0;
        return n;
    };
    const std::uint64_t t0 = r.now;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(mtp2_link_put_msu(&r.l, m, 5, r.now), 0);
    EXPECT_EQ(msus_sent(), 1);
    EXPECT_EQ(mtp2_link_deadline(&r.l), t0 + su_ns);
    // Served two and a half signal units late: the second and third MSUs
    // went at t0 + 1 and t0 + 2 units; the fourth goes at t0 + 3 units.
    r.now = t0 + su_ns * 5 / 2;
    r.run();
    EXPECT_EQ(msus_sent(), 3);
    EXPECT_EQ(mtp2_link_deadline(&r.l), t0 + 3 * su_ns);
    r.now = t0 + 3 * su_ns;
    r.run();
    EXPECT_EQ(msus_sent(), 4);

    // Acknowledged, then idle: two new MSUs go one line time apart from now.
    r.rx(link_rig::fisu(3, 1, 127, 1));
    ASSERT_EQ(r.l.unacked, 0u);
    r.now += 100 * MS;
    const std::uint64_t t1 = r.now;
    ASSERT_EQ(mtp2_link_put_msu(&r.l, m, 5, r.now), 0);
    ASSERT_EQ(mtp2_link_put_msu(&r.l, m, 5, r.now), 0);
    EXPECT_EQ(msus_sent(), 5);
    r.now = t1 + su_ns - 1;
    r.run();
    EXPECT_EQ(msus_sent(), 5);
    r.now = t1 + su_ns;
    r.run();
    EXPECT_EQ(msus_sent(), 6);
}
