// Software card: two cards back to back, Q.703 behaviour seen through the
// card module's ioctl interface and on the wire.
#include <unistd.h>

#include <cstring>

#include "tests/test_sim_pair.hpp"

namespace {

// Status fields of the LSSUs a side sent, in order, without repetitions.
std::vector<int> lssu_sequence(const sim_side& s) {
    std::vector<int> out;
    for (const auto& r : s.wire)
        if (r.outgoing != 0 && r.su.size() == 4 && (out.empty() || out.back() != r.su[3])) out.push_back(r.su[3]);
    return out;
}

void expect_status_msg(const msu_bfr& m, int type, const sim_side& s, int caller) {
    EXPECT_EQ(m.msg_type, type);
    EXPECT_EQ(m.facility, 0);
    EXPECT_EQ(m.slot, 0);
    EXPECT_EQ(m.linkset, s.linkset);
    EXPECT_EQ(m.link, s.link);
    EXPECT_EQ(m.l2_caller, caller);
}

// FISUs and MSUs a side sent since wire record 'from'.
struct su_counts {
    int fisus = 0;
    int msus = 0;
};
su_counts sent_since(const sim_side& s, std::size_t from) {
    su_counts n;
    for (std::size_t i = from; i < s.wire.size(); i++) {
        const auto& r = s.wire[i];
        if (r.outgoing == 0) continue;
        if (r.su.size() == MTP2_HEADER_OCTETS) n.fisus++;
        if (r.su.size() > MTP2_HEADER_OCTETS + 2) n.msus++;
    }
    return n;
}

}  // namespace

TEST_F(SimPair, NormalAlignmentProvesForT4ThenReportsInService) {
    open_pair();
    std::uint64_t t0 = sim_now_ms();
    bring_up(77);
    std::uint64_t took = sim_now_ms() - t0;
    EXPECT_GE(took, 150u);   // the normal proving period (T4) was waited out
    ASSERT_EQ(a.got.size(), 1u);
    ASSERT_EQ(b.got.size(), 1u);
    expect_status_msg(a.got[0], IN_SERVICE, a, 77);
    expect_status_msg(b.got[0], IN_SERVICE, b, 77);
    // Power on: SIOS; start: SIO, then SIN through aligned and proving.
    EXPECT_EQ(lssu_sequence(a), (std::vector<int>{MTP2_SIOS, MTP2_SIO, MTP2_SIN}));
    EXPECT_EQ(lssu_sequence(b), (std::vector<int>{MTP2_SIOS, MTP2_SIO, MTP2_SIN}));
    EXPECT_EQ(link_of(a)->state, MTP2_STATE_IN_SERVICE);
    // In service the link carries FISUs with the initial sequence values.
    const auto& last = a.wire.back().su;
    EXPECT_EQ(last.size(), 3u);
}

TEST_F(SimPair, EmergencyAlignmentUsesTheEmergencyProvingPeriodAtBothEnds) {
    sim_link_opts o;
    o.timers[3] = 3000000;   // Pn 3 s: normal proving would exceed the bound below
    o.timers[7] = 30000;     // Pe 30 ms
    open_pair(o, o);
    ASSERT_EQ(lsc(a, TARNEL_IOCS_POWER_ON), 0);
    ASSERT_EQ(lsc(b, TARNEL_IOCS_POWER_ON), 0);
    ASSERT_EQ(lsc(a, TARNEL_IOCS_EMERGENCY, 5), 0);   // only A is in emergency
    std::uint64_t t0 = sim_now_ms();
    ASSERT_EQ(lsc(a, TARNEL_IOCS_START, 6), 0);
    ASSERT_EQ(lsc(b, TARNEL_IOCS_START, 8), 0);
    ASSERT_TRUE(run_until([&] { return !msgs(a, IN_SERVICE).empty() && !msgs(b, IN_SERVICE).empty(); }, 2000));
    EXPECT_LT(sim_now_ms() - t0, 1500u);
    expect_status_msg(a.got[0], IN_SERVICE, a, 6);
    expect_status_msg(b.got[0], IN_SERVICE, b, 8);
    EXPECT_EQ(lssu_sequence(a), (std::vector<int>{MTP2_SIOS, MTP2_SIO, MTP2_SIE}));
    EXPECT_EQ(lssu_sequence(b), (std::vector<int>{MTP2_SIOS, MTP2_SIO, MTP2_SIN}));
    EXPECT_EQ(link_of(b)->proving_ns, 30000000u);   // B proved for Pe because A sent SIE
}

TEST_F(SimPair, EmergencyCeasesBeforeStartGivesNormalProving) {
    open_pair();
    ASSERT_EQ(lsc(a, TARNEL_IOCS_POWER_ON), 0);
    ASSERT_EQ(lsc(b, TARNEL_IOCS_POWER_ON), 0);
    ASSERT_EQ(lsc(a, TARNEL_IOCS_EMERGENCY), 0);
    ASSERT_EQ(lsc(a, TARNEL_IOCS_EMERGENCY_CEASES), 0);
    ASSERT_EQ(lsc(a, TARNEL_IOCS_START), 0);
    ASSERT_EQ(lsc(b, TARNEL_IOCS_START), 0);
    ASSERT_TRUE(run_until([&] { return !msgs(a, IN_SERVICE).empty() && !msgs(b, IN_SERVICE).empty(); }, 3000));
    EXPECT_EQ(link_of(a)->proving_ns, 150000000u);
    EXPECT_EQ(lssu_sequence(a), (std::vector<int>{MTP2_SIOS, MTP2_SIO, MTP2_SIN}));
}

TEST_F(SimPair, MsusBothWaysArriveOnceInOrderWithEveryFieldFilled) {
    sim_link_opts o;
    o.extra = "rate 0";
    open_pair(o, o);
    bring_up();
    // Lengths around the LI boundary: 62 octets carry LI 62, 63 and more LI 63.
    const int lengths[] = {3, 5, 61, 62, 63, 64, 200, 273};
    int sent_a = 0, sent_b = 0;
    for (int i = 0; i < 150; i++) {
        ASSERT_EQ(put_msu(a, sim_msu(lengths[i % 8], i)), 0);
        sent_a++;
        if (i % 3 == 0) {
            ASSERT_EQ(put_msu(b, sim_msu(lengths[(i + 3) % 8], 1000 + i)), 0);
            sent_b++;
        }
        if (i % 20 == 0) poll(a), poll(b);
    }
    ASSERT_TRUE(run_until([&] {
        return static_cast<int>(msgs(b, MSG_TYPE_MSU).size()) >= sent_a &&
               static_cast<int>(msgs(a, MSG_TYPE_MSU).size()) >= sent_b;
    }, 3000));
    run_until([] { return false; }, 50);   // anything extra would show now
    auto rb = msgs(b, MSG_TYPE_MSU);
    ASSERT_EQ(static_cast<int>(rb.size()), sent_a);
    for (int i = 0; i < sent_a; i++) {
        const msu_bfr& m = rb[static_cast<std::size_t>(i)];
        auto want = sim_msu(lengths[i % 8], i);
        ASSERT_EQ(msu_octets(m), want) << "MSU " << i;
        EXPECT_EQ(m.length, static_cast<int>(want.size()) + 5);
        EXPECT_EQ(m.facility, 0);
        EXPECT_EQ(m.slot, 0);
        EXPECT_EQ(m.linkset, b.linkset);
        EXPECT_EQ(m.link, b.link);
        // Header octets as received: FSN counts from 0, LI saturates at 63.
        EXPECT_EQ(m.data[1] & 0x7F, i & 0x7F);
        EXPECT_EQ(m.data[2], want.size() > 62 ? 63 : want.size());
        EXPECT_EQ(m.data[m.length - 2], 0);
        EXPECT_EQ(m.data[m.length - 1], 0);
    }
    auto ra = msgs(a, MSG_TYPE_MSU);
    ASSERT_EQ(static_cast<int>(ra.size()), sent_b);
    for (int k = 0; k < sent_b; k++) {
        int i = k * 3;
        ASSERT_EQ(msu_octets(ra[static_cast<std::size_t>(k)]), sim_msu(lengths[(i + 3) % 8], 1000 + i));
    }
    // Both ends acknowledged everything; nothing had to be repeated.
    EXPECT_EQ(link_of(a)->unacked, 0u);
    EXPECT_EQ(link_of(b)->unacked, 0u);
    EXPECT_EQ(link_of(a)->retransmissions, 0u);
    EXPECT_EQ(link_of(b)->su_discarded, 0u);
    // On the wire: a 273-octet MSU is 276 octets with LI 63.
    bool seen_long = false;
    for (const auto& r : a.wire)
        if (r.outgoing != 0 && r.su.size() == 276) seen_long = (r.su[2] == 63);
    EXPECT_TRUE(seen_long);
}

TEST_F(SimPair, DroppedDatagramIsRecoveredByRetransmission) {
    struct {
        unsigned drop;   // which MSU datagram of A is lost
        int count;       // MSUs sent
    } cases[] = {{3, 10}, {10, 10}, {1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "drop " << c.drop << " of " << c.count);
        sim_link_opts o;
        o.extra = "rate 0";
        open_pair(o, o);
        bring_up();
        tarnel_emu_card_drop(a.card, 0, 0, c.drop, -1);
        for (int i = 0; i < c.count; i++) ASSERT_EQ(put_msu(a, sim_msu(20, i)), 0);
        ASSERT_TRUE(run_until([&] { return static_cast<int>(msgs(b, MSG_TYPE_MSU).size()) >= c.count &&
                                           link_of(a)->unacked == 0; }, 2000));
        run_until([] { return false; }, 50);
        auto rb = msgs(b, MSG_TYPE_MSU);
        ASSERT_EQ(static_cast<int>(rb.size()), c.count);
        for (int i = 0; i < c.count; i++) EXPECT_EQ(msu_octets(rb[static_cast<std::size_t>(i)]), sim_msu(20, i));
        EXPECT_GE(link_of(a)->retransmissions, 1u);
        EXPECT_EQ(link_of(a)->state, MTP2_STATE_IN_SERVICE);   // recovered well before T7
        EXPECT_TRUE(msgs(a, OUT_OF_SERVICE).empty());
        TearDown();
        a = sim_side{};
        b = sim_side{};
        SetUp();
    }
}

// The wire repeats an MSU datagram of A (alone, or right after another was
// lost): B hands each MSU up once, in order, and discards the copy.
TEST_F(SimPair, RepeatedDatagramIsDeliveredOnce) {
    struct {
        unsigned repeat;   // which MSU datagram of A comes twice
        unsigned drop;     // which one is lost (0 none)
    } cases[] = {{1, 0}, {4, 0}, {10, 0}, {4, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "repeat " << c.repeat << " drop " << c.drop);
        sim_link_opts o;
        o.extra = "rate 0";
        open_pair(o, o);
        bring_up();
        tarnel_emu_card_repeat(a.card, 0, 0, c.repeat, -1);
        if (c.drop != 0) tarnel_emu_card_drop(a.card, 0, 0, c.drop, -1);
        for (int i = 0; i < 10; i++) ASSERT_EQ(put_msu(a, sim_msu(20, i)), 0);
        ASSERT_TRUE(run_until([&] { return msgs(b, MSG_TYPE_MSU).size() >= 10 && link_of(a)->unacked == 0; }, 2000));
        run_until([] { return false; }, 50);
        auto rb = msgs(b, MSG_TYPE_MSU);
        ASSERT_EQ(rb.size(), 10u);
        for (int i = 0; i < 10; i++) EXPECT_EQ(msu_octets(rb[static_cast<std::size_t>(i)]), sim_msu(20, i)) << i;
        EXPECT_GE(link_of(b)->su_discarded, 1u);
        EXPECT_TRUE(msgs(a, OUT_OF_SERVICE).empty());
        EXPECT_TRUE(msgs(b, OUT_OF_SERVICE).empty());
        TearDown();
        a = sim_side{};
        b = sim_side{};
        SetUp();
    }
}

TEST_F(SimPair, SiosFromTheFarEndFailsTheLinkAtOnce) {
    sim_link_opts o;
    o.timers[6] = 5000000;   // T7 5 s: only the SIOS can explain a quick failure
    open_pair(o, o);
    bring_up(40);
    std::uint64_t t0 = sim_now_ms();
    ASSERT_EQ(lsc(b, TARNEL_IOCS_STOP, 41), 0);
    ASSERT_TRUE(run_until([&] { return !msgs(a, OUT_OF_SERVICE).empty(); }, 1000));
    EXPECT_LT(sim_now_ms() - t0, 1000u);   // far below T7 and the no-signal-unit time
    expect_status_msg(msgs(a, OUT_OF_SERVICE)[0], OUT_OF_SERVICE, a, 40);
    // A stop is commanded from above: B reports nothing, A sends SIOS.
    EXPECT_TRUE(msgs(b, OUT_OF_SERVICE).empty());
    EXPECT_EQ(b.wire.back().outgoing, 0);
    auto sent_a = lssu_sequence(a);
    EXPECT_EQ(sent_a.back(), MTP2_SIOS);
    EXPECT_EQ(link_of(a)->state, MTP2_STATE_OUT_OF_SERVICE);
}

TEST_F(SimPair, SilentFarEndFailsTheLinkWithinTheNoSignalUnitTime) {
    open_pair();
    bring_up();
    b.silent = true;   // B's card is no longer run: nothing comes from it
    std::uint64_t t0 = sim_now_ms();
    ASSERT_TRUE(run_until([&] { return !msgs(a, OUT_OF_SERVICE).empty(); }, 2000));
    std::uint64_t took = sim_now_ms() - t0;
    // No signal unit for twice T7 (400 ms), after keep-alives every T7/2.
    EXPECT_GE(took, 300u);
    EXPECT_LT(took, 1200u);
    EXPECT_EQ(link_of(a)->state, MTP2_STATE_OUT_OF_SERVICE);
}

TEST_F(SimPair, UnacknowledgedMsusAreRetrievedInOrderAfterFailureWithBsnt) {
    open_pair();
    bring_up();
    // Three MSUs from B are accepted by A: A's BSNT will be 2.
    for (int i = 0; i < 3; i++) ASSERT_EQ(put_msu(b, sim_msu(10, 500 + i)), 0);
    ASSERT_TRUE(run_until([&] { return msgs(a, MSG_TYPE_MSU).size() == 3 && link_of(b)->unacked == 0; }, 2000));
    bsnt_request_rec q{static_cast<std::uint8_t>(a.linkset), static_cast<std::uint8_t>(a.link), 9, 9};
    ASSERT_EQ(tarnel_emu_card_ioctl(a.card, TARNEL_IOCX_GETBSNT, reinterpret_cast<unsigned long>(&q)), 0);
    EXPECT_NE(q.status, 2);   // in service: no BSNT
    // B goes quiet; A's five MSUs stay unacknowledged until T7 fails the link.
    b.silent = true;
    for (int i = 0; i < 5; i++) ASSERT_EQ(put_msu(a, sim_msu(12 + i, i)), 0);
    ASSERT_TRUE(run_until([&] { return !msgs(a, OUT_OF_SERVICE).empty(); }, 2000));
    // Two more MSUs put after the failure wait untransmitted behind them.
    ASSERT_EQ(put_msu(a, sim_msu(30, 5)), 0);
    ASSERT_EQ(put_msu(a, sim_msu(31, 6)), 0);

    ASSERT_EQ(tarnel_emu_card_ioctl(a.card, TARNEL_IOCX_GETBSNT, reinterpret_cast<unsigned long>(&q)), 0);
    EXPECT_EQ(q.status, 2);
    EXPECT_EQ(q.bsnt, 2);

    msu_bfr m;
    std::memset(&m, 0, sizeof(m));
    m.facility = 0, m.slot = 0, m.linkset = a.linkset, m.link = a.link;
    // Retrieval not switched on: nothing.
    EXPECT_EQ(tarnel_emu_card_ioctl(a.card, TARNEL_IOCX_GETRETRIEVED, reinterpret_cast<unsigned long>(&m)), 0);
    ASSERT_EQ(tarnel_emu_card_ioctl(a.card, TARNEL_IOCS_RETRIEVAL, retrieval_control(0xFF, 0, 0)), 0);
    std::vector<std::vector<std::uint8_t>> want;
    for (int i = 0; i < 5; i++) want.push_back(sim_msu(12 + i, i));
    want.push_back(sim_msu(30, 5));
    want.push_back(sim_msu(31, 6));
    for (std::size_t i = 0; i < want.size(); i++) {
        std::memset(m.data, 0xEE, sizeof(m.data));
        ASSERT_EQ(tarnel_emu_card_ioctl(a.card, TARNEL_IOCX_GETRETRIEVED, reinterpret_cast<unsigned long>(&m)), 1);
        EXPECT_EQ(msu_octets(m), want[i]) << i;
        EXPECT_EQ(m.length, static_cast<int>(want[i].size()) + 5);
        if (i < 5) EXPECT_EQ(m.data[1] & 0x7F, static_cast<int>(i)) << "FSN as sent";
        else EXPECT_EQ(m.data[1], 0) << "never sent";
    }
    EXPECT_EQ(tarnel_emu_card_ioctl(a.card, TARNEL_IOCX_GETRETRIEVED, reinterpret_cast<unsigned long>(&m)), 0);
    ASSERT_EQ(tarnel_emu_card_ioctl(a.card, TARNEL_IOCS_RETRIEVAL, retrieval_control(0x00, 0, 0)), 0);
    EXPECT_EQ(link_of(a)->count, 0u);
}

TEST_F(SimPair, RetrievalOffDiscardsWhatWasNotTakenAndRestartClearsBsnt) {
    open_pair();
    bring_up();
    b.silent = true;
    for (int i = 0; i < 4; i++) ASSERT_EQ(put_msu(a, sim_msu(10, i)), 0);
    ASSERT_TRUE(run_until([&] { return !msgs(a, OUT_OF_SERVICE).empty(); }, 2000));
    msu_bfr m;
    std::memset(&m, 0, sizeof(m));
    m.linkset = a.linkset, m.link = a.link;
    ASSERT_EQ(tarnel_emu_card_ioctl(a.card, TARNEL_IOCS_RETRIEVAL, retrieval_control(0xFF, 0, 0)), 0);
    ASSERT_EQ(tarnel_emu_card_ioctl(a.card, TARNEL_IOCX_GETRETRIEVED, reinterpret_cast<unsigned long>(&m)), 1);
    EXPECT_EQ(msu_octets(m), sim_msu(10, 0));
    ASSERT_EQ(tarnel_emu_card_ioctl(a.card, TARNEL_IOCS_RETRIEVAL, retrieval_control(0x00, 0, 0)), 0);
    ASSERT_EQ(tarnel_emu_card_ioctl(a.card, TARNEL_IOCS_RETRIEVAL, retrieval_control(0xFF, 0, 0)), 0);
    EXPECT_EQ(tarnel_emu_card_ioctl(a.card, TARNEL_IOCX_GETRETRIEVED, reinterpret_cast<unsigned long>(&m)), 0);
    // A restart forgets the BSNT of the old link.
    ASSERT_EQ(lsc(a, TARNEL_IOCS_START), 0);
    bsnt_request_rec q{static_cast<std::uint8_t>(a.linkset), static_cast<std::uint8_t>(a.link), 0, 0};
    ASSERT_EQ(tarnel_emu_card_ioctl(a.card, TARNEL_IOCX_GETBSNT, reinterpret_cast<unsigned long>(&q)), 0);
    EXPECT_NE(q.status, 2);
}

TEST_F(SimPair, TransmitCongestionOnsetAndCeaseAcrossThresholds) {
    sim_link_opts o;
    o.extra = "rate 64000 onset 6 cease 2";
    o.timers[6] = 2000000;   // T7 2 s: the queue drains slowly at 64 kbit/s
    open_pair(o, o);
    bring_up();
    a.got.clear();
    // 100-octet MSUs take about 13 ms each at 64 kbit/s: eight pile up.
    for (int i = 0; i < 8; i++) ASSERT_EQ(put_msu(a, sim_msu(100, i)), 0);
    ASSERT_EQ(a.got.size(), 0u);
    poll(a);
    ASSERT_EQ(msgs(a, TX_CONGEST_ONSET).size(), 1u);
    expect_status_msg(msgs(a, TX_CONGEST_ONSET)[0], TX_CONGEST_ONSET, a, 77);
    EXPECT_TRUE(msgs(a, TX_CONGEST_CEASE).empty());
    ASSERT_TRUE(run_until([&] { return !msgs(a, TX_CONGEST_CEASE).empty(); }, 2000));
    expect_status_msg(msgs(a, TX_CONGEST_CEASE)[0], TX_CONGEST_CEASE, a, 77);
    EXPECT_LE(link_of(a)->count, 2u);
    ASSERT_TRUE(run_until([&] { return msgs(b, MSG_TYPE_MSU).size() == 8; }, 2000));
    // Onset once, cease once, in that order.
    std::vector<int> types;
    for (const auto& m : a.got) types.push_back(m.msg_type);
    EXPECT_EQ(types, (std::vector<int>{TX_CONGEST_ONSET, TX_CONGEST_CEASE}));
}

TEST_F(SimPair, LinkLoadCountsMsuOctetsAgainstTheLineCapacity) {
    sim_link_opts o;
    o.extra = "rate 64000";
    open_pair(o, o);
    bring_up();
    link_load_entry t[LINK_LOAD_ENTRIES];
    std::memset(t, 0x55, sizeof(t));
    ASSERT_EQ(tarnel_emu_card_ioctl(a.card, TARNEL_IOCG_GETOPM, reinterpret_cast<unsigned long>(t)), 0);
    std::uint64_t t0 = sim_now_ms();
    for (int i = 0; i < 4; i++) ASSERT_EQ(put_msu(a, sim_msu(50, i)), 0);
    ASSERT_TRUE(run_until([&] { return msgs(b, MSG_TYPE_MSU).size() == 4; }, 2000));
    run_until([] { return false; }, 100);
    std::memset(t, 0x55, sizeof(t));
    ASSERT_EQ(tarnel_emu_card_ioctl(a.card, TARNEL_IOCG_GETOPM, reinterpret_cast<unsigned long>(t)), 0);
    std::uint64_t ms = sim_now_ms() - t0;
    EXPECT_EQ(t[0].linkset, a.linkset);
    EXPECT_EQ(t[0].link, a.link);
    EXPECT_EQ(t[0].msu_octets, 4u * (50 + 3));   // signal unit octets of the MSUs sent
    // 64 kbit/s is 8 octets per millisecond.
    EXPECT_GE(t[0].total_octets, (ms - 5) * 8);
    EXPECT_LE(t[0].total_octets, (ms + 5) * 8);
    EXPECT_EQ(t[1].linkset, -1);
    // The counters start again from the reading.
    ASSERT_EQ(tarnel_emu_card_ioctl(a.card, TARNEL_IOCG_GETOPM, reinterpret_cast<unsigned long>(t)), 0);
    EXPECT_EQ(t[0].msu_octets, 0u);
}

TEST_F(SimPair, OutOfServiceFarEndDoesNotStopAlignmentUntilT2) {
    sim_link_opts o;
    o.timers[1] = 300000;   // T2 300 ms
    open_pair(o, o);
    ASSERT_EQ(lsc(a, TARNEL_IOCS_POWER_ON), 0);
    ASSERT_EQ(lsc(b, TARNEL_IOCS_POWER_ON), 0);
    ASSERT_EQ(lsc(a, TARNEL_IOCS_START, 9), 0);   // B stays out of service, sending SIOS
    std::uint64_t t0 = sim_now_ms();
    ASSERT_TRUE(run_until([&] { return !msgs(a, OUT_OF_SERVICE).empty(); }, 2000));
    EXPECT_GE(sim_now_ms() - t0, 280u);
    expect_status_msg(msgs(a, OUT_OF_SERVICE)[0], OUT_OF_SERVICE, a, 9);
    EXPECT_TRUE(msgs(a, IN_SERVICE).empty());
}

TEST_F(SimPair, IdlePollCostsOneSystemCallWhateverTheNumberOfTimeslots) {
    // A card with five timeslots, powered on and quiet (slow keep-alive).
    std::string conf;
    for (int s = 0; s < 5; s++)
        conf += "link 0 " + std::to_string(s) + " 127.0.0.1:" + std::to_string(sim_free_udp_port()) +
                " 127.0.0.1:" + std::to_string(sim_free_udp_port()) + "\n";
    char why[256] = "";
    a.card = tarnel_emu_card_open(sim_write_file(dir, "five.conf", conf).c_str(), why, sizeof(why));
    ASSERT_NE(a.card, nullptr) << why;
    sim_timers slow = SIM_FAST_TIMERS;
    slow[6] = 20000000;   // T7 20 s: keep-alive every 10 s
    sim_fill_table(a.table, 0, 10, 0, slow);
    for (int s = 1; s < 5; s++) {
        a.table[0].slots[s] = a.table[0].slots[0];
        a.table[0].slots[s].link = s;
    }
    ASSERT_EQ(tarnel_emu_card_ioctl(a.card, TARNEL_IOCS_OPSPARMS, reinterpret_cast<unsigned long>(a.table)), 0);
    for (int s = 0; s < 5; s++) {
        lsc_request_rec r{10, s, -1};
        ASSERT_EQ(tarnel_emu_card_ioctl(a.card, TARNEL_IOCS_POWER_ON, reinterpret_cast<unsigned long>(&r)), 0);
    }
    msu_bfr m;
    // The far ends are not there: let the refusals of the first SIOS settle.
    for (int i = 0; i < 10; i++) tarnel_emu_card_ioctl(a.card, TARNEL_IOCG_GETMSU, reinterpret_cast<unsigned long>(&m));
    std::uint64_t before = tarnel_emu_card_rx_syscalls(a.card);
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(tarnel_emu_card_ioctl(a.card, TARNEL_IOCG_GETMSU, reinterpret_cast<unsigned long>(&m)), 0);
    EXPECT_EQ(tarnel_emu_card_rx_syscalls(a.card) - before, 1000u);
}

// A neighbour that sends faster than the node drains does not hold GETMSU
// for ever: each record taken is followed by another MSU from the far end,
// yet the drain answers "nothing" once it has taken its share, and the rest
// comes with the next drains, in order, none lost.
TEST_F(SimPair, ADrainEndsWhileTheFarEndKeepsSending) {
    sim_link_opts o;
    o.extra = "rate 0";
    open_pair(o, o);
    bring_up();
    int sent = 0;
    ASSERT_EQ(put_msu(b, sim_msu(20, sent++)), 0);
    int taken = 0;
    for (;;) {
        msu_bfr m;
        const int rc = tarnel_emu_card_ioctl(a.card, TARNEL_IOCG_GETMSU, reinterpret_cast<unsigned long>(&m));
        ASSERT_GE(rc, 0);
        if (rc == 0) break;
        a.got.push_back(m);
        taken++;
        ASSERT_LT(taken, 1000) << "the drain does not end";
        poll(b);   // B takes A's acknowledgements
        ASSERT_EQ(put_msu(b, sim_msu(20, sent++)), 0);
    }
    // Not cut short either: what arrived while it ran was taken, for well
    // more than a few polls.
    EXPECT_GE(taken, 100);
    ASSERT_TRUE(run_until([&] { return static_cast<int>(msgs(a, MSG_TYPE_MSU).size()) >= sent; }, 2000));
    const auto ra = msgs(a, MSG_TYPE_MSU);
    ASSERT_EQ(static_cast<int>(ra.size()), sent);
    for (int i = 0; i < sent; i++) ASSERT_EQ(msu_octets(ra[static_cast<std::size_t>(i)]), sim_msu(20, i)) << i;
}

// Traffic both ways: every acknowledgement rides on an MSU going back, none
// needs a FISU of its own (before, every received batch was answered by one).
TEST_F(SimPair, AcknowledgementsRideOnMsusGoingBack) {
    sim_link_opts o;
    o.extra = "rate 0";
    open_pair(o, o);
    bring_up();
    const std::size_t wa = a.wire.size(), wb = b.wire.size();
    constexpr int N = 40;
    for (int i = 0; i < N; i++) {
        ASSERT_EQ(put_msu(a, sim_msu(20, i)), 0);
        ASSERT_TRUE(run_until([&] { return static_cast<int>(msgs(b, MSG_TYPE_MSU).size()) > i; }, 1000));
        ASSERT_EQ(put_msu(b, sim_msu(20, 1000 + i)), 0);
        ASSERT_TRUE(run_until([&] { return static_cast<int>(msgs(a, MSG_TYPE_MSU).size()) > i; }, 1000));
    }
    ASSERT_TRUE(run_until([&] { return link_of(a)->unacked == 0 && link_of(b)->unacked == 0; }, 1000));
    const su_counts na = sent_since(a, wa), nb = sent_since(b, wb);
    EXPECT_EQ(na.msus, N);
    EXPECT_EQ(nb.msus, N);
    // The last MSU each way is acknowledged by a FISU after the delay; a
    // loaded machine may let a few more delays run out.
    EXPECT_LE(na.fisus + nb.fisus, N / 4) << "FISUs A " << na.fisus << " B " << nb.fisus;
    EXPECT_EQ(link_of(a)->retransmissions, 0u);
    EXPECT_EQ(link_of(b)->retransmissions, 0u);
}

// Traffic one way, more than the window and the buffer at once: the receiver
// acknowledges every quarter window without waiting, so the sender never
// stalls on its window, nothing is sent twice, and FISUs per MSU stay near
// one in a quarter window.
TEST_F(SimPair, OneWayBurstIsAcknowledgedEveryQuarterWindowWithoutStalling) {
    sim_link_opts o;
    o.extra = "rate 0";
    open_pair(o, o);
    bring_up();
    const std::size_t wb = b.wire.size();
    constexpr int N = 400;
    for (int i = 0; i < N; i++) {
        for (int tries = 0; put_msu(a, sim_msu(20, i)) != 0; tries++) {
            ASSERT_LT(tries, 20000) << "transmit buffer never drained at MSU " << i;
            poll(a);
            poll(b);
        }
    }
    ASSERT_TRUE(run_until([&] { return static_cast<int>(msgs(b, MSG_TYPE_MSU).size()) >= N &&
                                       link_of(a)->unacked == 0; }, 3000));
    auto rb = msgs(b, MSG_TYPE_MSU);
    ASSERT_EQ(static_cast<int>(rb.size()), N);
    for (int i = 0; i < N; i++) ASSERT_EQ(msu_octets(rb[static_cast<std::size_t>(i)]), sim_msu(20, i)) << i;
    EXPECT_EQ(link_of(a)->retransmissions, 0u);
    const su_counts nb = sent_since(b, wb);
    EXPECT_EQ(nb.msus, 0);
    EXPECT_LE(nb.fisus, N / MTP2_ACK_QUARTER + N / 16) << nb.fisus << " FISUs for " << N << " MSUs";
    EXPECT_GE(nb.fisus, 1);
}
