// Software card: the error rate monitors of Q.703 clause 10 (SUERM in
// service, AERM while proving), two cards back to back, card B's socket
// sending the errored signal units to card A.
#include <cstring>

#include "tests/test_sim_pair.hpp"

namespace {

// Signal units the link discards as errored, one of each kind.
const std::vector<std::vector<std::uint8_t>>& errored_sus() {
    static const std::vector<std::vector<std::uint8_t>> kinds = [] {
        std::vector<std::vector<std::uint8_t>> k;
        k.push_back({0xFF, 0xFF, 0x05});                // FISU with a length indicator of 5
        k.push_back({0xFF, 0xFF, 0x40});                // FISU with a spare bit of the LI set
        k.push_back({0xFF, 0xFF});                      // shorter than a header
        k.push_back({0xFF, 0xFF, 0x01, 0x06});          // LSSU with an undefined status
        std::vector<std::uint8_t> msu(3 + 10, 0x11);    // MSU of 10 octets with LI 9
        msu[0] = msu[1] = 0xFF;
        msu[2] = 9;
        k.push_back(msu);
        std::vector<std::uint8_t> big(3 + MTP2_MSU_MAX + 1, 0x22);   // one octet too long
        big[0] = big[1] = 0xFF;
        big[2] = MTP2_LI_MAX;
        k.push_back(big);
        return k;
    }();
    return kinds;
}

}  // namespace

class SimErm : public SimPair {
protected:
    // Sends n errored signal units from B to A, cycling through the kinds,
    // and waits until A has counted them all.
    void send_errored(int n) {
        const std::uint32_t want = link_of(a)->su_errored + static_cast<std::uint32_t>(n);
        for (int i = 0; i < n; i++) {
            const auto& su = errored_sus()[static_cast<std::size_t>(sent_++) % errored_sus().size()];
            tarnel_emu_card_send_raw(b.card, 0, 0, su.data(), static_cast<int>(su.size()));
            if (i % 16 == 15) poll(a);   // keep the socket buffer short
        }
        ASSERT_TRUE(run_until([&] { return link_of(a)->su_errored >= want; }, 2000));
        ASSERT_EQ(link_of(a)->su_errored, want);
    }
    int sent_ = 0;
};

TEST_F(SimErm, SuermFailsTheLinkAtTheSixtyFourthErroredSignalUnit) {
    sim_link_opts o;
    o.timers[6] = 2000000;   // T7 2 s: nothing but the monitor fails the link
    open_pair(o, o);
    bring_up(40);
    send_errored(MTP2_SUERM_T - 1);
    EXPECT_EQ(link_of(a)->state, MTP2_STATE_IN_SERVICE);
    EXPECT_TRUE(msgs(a, OUT_OF_SERVICE).empty());
    EXPECT_EQ(link_of(a)->suerm_count, MTP2_SUERM_T - 1);

    send_errored(1);
    ASSERT_TRUE(run_until([&] { return !msgs(a, OUT_OF_SERVICE).empty(); }, 1000));
    EXPECT_EQ(msgs(a, OUT_OF_SERVICE)[0].l2_caller, 40);
    EXPECT_EQ(link_of(a)->state, MTP2_STATE_OUT_OF_SERVICE);
    EXPECT_EQ(a.wire.back().su.size(), 4u);   // A sends SIOS
    EXPECT_EQ(a.wire.back().su[3], MTP2_SIOS);
}

TEST_F(SimErm, SuermLeaksOneForEveryTwoHundredFiftySixSignalUnits) {
    sim_link_opts o;
    o.timers[6] = 2000000;
    open_pair(o, o);
    bring_up();
    send_errored(MTP2_SUERM_T - 1);
    // B's current FISU, repeated: valid signal units that acknowledge nothing new.
    std::vector<std::uint8_t> fisu;
    for (auto it = b.wire.rbegin(); it != b.wire.rend() && fisu.empty(); ++it)
        if (it->outgoing != 0 && it->su.size() == 3) fisu = it->su;
    ASSERT_EQ(fisu.size(), 3u);
    const std::uint32_t before = link_of(a)->su_received;
    for (int i = 0; i < 2 * MTP2_SUERM_D; i++) {
        tarnel_emu_card_send_raw(b.card, 0, 0, fisu.data(), 3);
        if (i % 16 == 15) poll(a);
    }
    ASSERT_TRUE(run_until([&] { return link_of(a)->su_received >= before + 2 * MTP2_SUERM_D; }, 2000));
    EXPECT_LE(link_of(a)->suerm_count, MTP2_SUERM_T - 3);
    send_errored(2);   // 65 in all: the bucket has leaked below the threshold
    run_until([] { return false; }, 50);
    EXPECT_EQ(link_of(a)->state, MTP2_STATE_IN_SERVICE);
    EXPECT_TRUE(msgs(a, OUT_OF_SERVICE).empty());
}

TEST_F(SimErm, AermAbortsProvingAtTiAndTheFifthAbortMakesAlignmentNotPossible) {
    struct row {
        bool emergency;
        int ti;
    };
    for (const row& r : {row{false, MTP2_AERM_TIN}, row{true, MTP2_AERM_TIE}}) {
        SCOPED_TRACE(r.emergency ? "emergency" : "normal");
        sim_link_opts o;
        o.timers[3] = 5000000;   // Pn 5 s and Pe 5 s: proving outlasts the test
        o.timers[7] = 5000000;
        open_pair(o, o);
        ASSERT_EQ(lsc(a, TARNEL_IOCS_POWER_ON), 0);
        ASSERT_EQ(lsc(b, TARNEL_IOCS_POWER_ON), 0);
        if (r.emergency) {
            ASSERT_EQ(lsc(a, TARNEL_IOCS_EMERGENCY, 5), 0);
        }
        ASSERT_EQ(lsc(a, TARNEL_IOCS_START, 33), 0);
        ASSERT_EQ(lsc(b, TARNEL_IOCS_START, 34), 0);
        ASSERT_TRUE(run_until([&] { return link_of(a)->state == MTP2_STATE_PROVING; }, 2000));

        send_errored(r.ti - 1);
        EXPECT_EQ(link_of(a)->proving_aborts, 0);
        EXPECT_EQ(link_of(a)->aerm_count, r.ti - 1);
        send_errored(1);
        EXPECT_EQ(link_of(a)->proving_aborts, 1);
        EXPECT_EQ(link_of(a)->aerm_count, 0);
        EXPECT_EQ(link_of(a)->state, MTP2_STATE_PROVING);   // proving begins again

        send_errored(r.ti * (MTP2_PROVING_ATTEMPTS - 2));
        EXPECT_EQ(link_of(a)->proving_aborts, MTP2_PROVING_ATTEMPTS - 1);
        EXPECT_EQ(link_of(a)->state, MTP2_STATE_PROVING);
        EXPECT_TRUE(msgs(a, OUT_OF_SERVICE).empty());

        send_errored(r.ti);
        ASSERT_TRUE(run_until([&] { return !msgs(a, OUT_OF_SERVICE).empty(); }, 1000));
        EXPECT_EQ(msgs(a, OUT_OF_SERVICE)[0].l2_caller, 33);
        EXPECT_EQ(link_of(a)->state, MTP2_STATE_OUT_OF_SERVICE);
        EXPECT_TRUE(msgs(a, IN_SERVICE).empty());

        TearDown();
        a = sim_side{};
        b = sim_side{};
        sent_ = 0;
        SetUp();
    }
}
