// Whole courses of link management over the real card interface, routing,
// link test and timers: start-up activation to traffic, failure with
// emergency changeover, time-controlled diversion, changeback with its
// repetition under T4 and T5.  Link events and peer messages come up through
// the card module as they would in the daemon.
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

// A status message or received MSU from the card for one link.
void card_event(int type, int ls, int link) {
    msu_bfr m = fake_msg(type, lk(ls, link).facility, lk(ls, link).slot, ls, link);
    m.l2_caller = 33;
    fake_tarnel.getmsu.push_back(m);
    transfer_card_L2_to_L3();
}

// An SNM message from the adjacent node pc about its link sls, received on (ls, link).
void card_snm(int ls, int link, std::uint32_t opc, int sls, int h0, int h1, int octet = 0) {
    msu_bfr m = fake_msu(lk(ls, link).facility, lk(ls, link).slot, ls, link,
                         {sio_encode(SI_SNM, 0, 2), 0, 0, 0, 0, heading_octet(h0, h1), static_cast<std::uint8_t>(octet)});
    msu_set_label(&m, OWN_PC, opc, sls);
    fake_tarnel.getmsu.push_back(m);
    transfer_card_L2_to_L3();
}

std::vector<sent_msg> sent_since(std::size_t from) {
    auto all = sent();
    return std::vector<sent_msg>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
}

std::vector<sent_msg> snm_only(const std::vector<sent_msg>& v) {
    std::vector<sent_msg> out;
    for (const auto& m : v)
        if (m.si == 0) out.push_back(m);
    return out;
}

int sltm_count(const std::vector<sent_msg>& v, int ls, int link) {
    int n = 0;
    for (const auto& m : v) n += (m.si == 1 && m.ls == ls && m.link == link);
    return n;
}

class StmCycle : public ::testing::Test {
protected:
    void SetUp() override { build(); }
    void TearDown() override {
        EXPECT_EQ(lines_starting("F:").size(), 0U);
        EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
    }
};

TEST_F(StmCycle, StartUpActivationToTraffic) {
    box_config.tprc_state = TPRC_STATE_IDLE;
    mtp3_tprc(TPRC_CAUSE_SP_RESTART_IND, -1);
    EXPECT_EQ(box_config.tprc_state, TPRC_STATE_RESTARTED);
    for (auto [ls, link] : {std::pair{0, 0}, std::pair{0, 1}, std::pair{1, 0}}) {
        EXPECT_EQ(lk(ls, link).lsac_state, LSAC_STATE_WAIT);
        EXPECT_TRUE(has_line("I:mtp3_slm:mtp3_lsac:caller/cause/ls/link follow:113:130:" + std::to_string(ls) + ":" +
                             std::to_string(link)));
    }
    EXPECT_EQ(box_config.linksets[0].llsc_state, LLSC_STATE_ACTIVE);
    EXPECT_EQ(box_config.linksets[1].llsc_state, LLSC_STATE_ACTIVE);

    // T17 expiry: emergency alignment (configured emergency) and start, caller 114.
    for (auto [ls, link] : {std::pair{0, 0}, std::pair{0, 1}, std::pair{1, 0}}) fire(17, ls, link);
    EXPECT_EQ(lsc_calls(), (std::vector<lsc_call>{{TARNEL_IOCS_EMERGENCY, 0, 0, 114}, {TARNEL_IOCS_START, 0, 0, 114},
                                                  {TARNEL_IOCS_EMERGENCY, 0, 1, 114}, {TARNEL_IOCS_START, 0, 1, 114},
                                                  {TARNEL_IOCS_EMERGENCY, 1, 0, 114}, {TARNEL_IOCS_START, 1, 0, 114}}));

    // Link set 1's only link comes into service: no other way to 300, so the
    // changeback is time-controlled; the link set's traffic restart begins.
    card_event(IN_SERVICE, 1, 0);
    EXPECT_TRUE(has_line("W:mtp3_slm:mtp3_lsac_ars:Link In Service:LS/LINK id follow::1:0")) << dump_log();
    EXPECT_EQ(lk(1, 0).lsac_state, LSAC_STATE_ACTIVE);
    EXPECT_EQ(lk(1, 0).tcbc_state, TCBC_STATE_TCD);
    EXPECT_EQ(mtp3_timer_running(MTP3_T3_CHANGEBACK_DIVERSION, 1, 0), 1);
    EXPECT_EQ(mtp3_timer_running(MTP3_T28_L4_REPORT_HOLD, 1, 0), 1);
    EXPECT_EQ(box_config.linksets[1].l4_report_hold, -1);
    EXPECT_EQ(box_config.linksets[1].emergency, 0);
    EXPECT_EQ(sltm_count(sent(), 1, 0), 1);
    fire(3, 1, 0);
    EXPECT_EQ(sls_table[1].link_count, 1);
    EXPECT_EQ(lk(1, 0).cbip, 0);

    // Link 0 of link set 0: 200 is reachable over link set 1, so a CBD goes
    // out avoiding the link, then the link set's TRA on the link itself.  Link availability
    // takes one changeback code and the CBD the next.
    const std::size_t before = sent().size();
    const int code = cbc_counter + 2;
    card_event(IN_SERVICE, 0, 0);
    auto now = sent_since(before);
    EXPECT_EQ(snm_only(now), (std::vector<sent_msg>{snm(1, 0, APC0, 0, SNM_H0_CHM, SNM_H1_CBD, code), snm(0, 0, APC0, 0, SNM_H0_TRM, SNM_H1_TRA)}));
    EXPECT_EQ(sltm_count(now, 0, 0), 1);
    EXPECT_TRUE(has_line("I:mtp3_stm:mtp3_tsrc:TSRC_CAUSE_SIG_LINK_AVAILABLE:lsi/path-cnt/this-path/links-in-this-path follows:0:1:0:0"));
    EXPECT_EQ(mtp3_timer_running(MTP3_T4_CHANGEBACK_ACK, 0, 0), 1);
    EXPECT_EQ(mtp3_timer_running(MTP3_T28_L4_REPORT_HOLD, 0, 0), 1);
    EXPECT_EQ(lk(0, 0).tlac_state, TLAC_STATE_AVAIL);
    EXPECT_EQ(lk(0, 0).sig_link_avail, -1);

    // The adjacent node acknowledges: the link joins routing.
    card_snm(1, 0, APC0, 0, SNM_H0_CHM, SNM_H1_CBA, code);
    EXPECT_EQ(mtp3_timer_running(MTP3_T4_CHANGEBACK_ACK, 0, 0), 0);
    EXPECT_EQ(lk(0, 0).tcbc_state, TCBC_STATE_IDLE);
    EXPECT_EQ(lk(0, 0).cbip, 0);
    EXPECT_EQ(sls_table[0].link_count, 1);
}

// Links (0, 0), (0, 1) and (1, 0) in service and carrying traffic.
void all_in_service() {
    for (auto [ls, link] : {std::pair{0, 0}, std::pair{0, 1}, std::pair{1, 0}}) link_up(ls, link);
    for (int ls : {0, 1}) box_config.linksets[ls].llsc_state = LLSC_STATE_ACTIVE;
    clear_log();
}

msu_bfr unacked(std::uint8_t tag) {
    msu_bfr b = fake_msu(0, 2, 0, 1, {0x85, 0, 0, 0, 0, tag});
    msu_set_label(&b, REMOTE_PC, OWN_PC, tag & 0x0F);
    return b;
}

TEST_F(StmCycle, FailureWithEmergencyChangeover) {
    all_in_service();
    card_event(OUT_OF_SERVICE, 0, 1);
    EXPECT_EQ(lk(0, 1).lsac_state, LSAC_STATE_FAILED);
    EXPECT_EQ(lk(0, 1).tlac_state, TLAC_STATE_UNAVAIL);
    EXPECT_EQ(lk(0, 1).tcoc_state, TCOC_STATE_WAIT_ACK);
    EXPECT_EQ(fake_tarnel_calls(TARNEL_IOCS_STOP).size(), 0U) << "MTP2 took the link out itself";
    EXPECT_EQ(sent(), (std::vector<sent_msg>{snm(0, 0, APC0, 1, SNM_H0_ECM, SNM_H1_ECO)}));  // ECO via the other link
    EXPECT_EQ(mtp3_timer_running(MTP3_T2_CHANGEOVER_ACK, 0, 1), 1);
    EXPECT_EQ(sls_table[0].link_count, 2) << "still in routing until the changeover is done";

    for (std::uint8_t tag : {0x41, 0x52, 0x63}) fake_tarnel.retrieved.push_back(unacked(tag));
    card_snm(0, 0, APC0, 1, SNM_H0_ECM, SNM_H1_ECA);
    EXPECT_TRUE(has_line("I:mtp3_stm:mtp3_tcoc:wait_ack, got ECA:LS/LINK follow:0:1")) << dump_log();
    EXPECT_EQ(mtp3_timer_running(MTP3_T2_CHANGEOVER_ACK, 0, 1), 0);
    EXPECT_EQ(mtp3_timer_running(MTP3_T17_LINK_RESTART_DELAY, 0, 1), 1);
    EXPECT_EQ(lk(0, 1).lsac_state, LSAC_STATE_WAIT);
    EXPECT_EQ(lk(0, 1).tcoc_state, TCOC_STATE_IDLE);
    EXPECT_EQ(lk(0, 1).coip, 0);
    EXPECT_EQ(sls_table[0].link_count, 1);
    auto after = sent_since(1);
    ASSERT_EQ(after.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(after[i].ls, 0);
        EXPECT_EQ(after[i].link, 0);
        EXPECT_EQ(after[i].dpc, REMOTE_PC);
        EXPECT_EQ(heading_octet(after[i].h0, after[i].h1), std::vector<int>({0x41, 0x52, 0x63})[i]);
    }
    EXPECT_EQ(fake_tarnel_calls(TARNEL_IOCX_GETRETRIEVED).size(), 4U);

    // The restart delay runs out and the link aligns again, normal alignment
    // only if emergency has ceased (it has not: the configured -1 stays).
    fire(17, 0, 1);
    EXPECT_EQ(lk(0, 1).lsac_state, LSAC_STATE_ARS);
}

TEST_F(StmCycle, PeerCooWithRetrievableBsntIsHandledByEmergencyChangeover) {
    all_in_service();
    fake_tarnel.bsnt_status = 2;
    card_snm(0, 0, APC0, 1, SNM_H0_CHM, SNM_H1_COO);  // COO for link 1
    EXPECT_TRUE(has_line("W:mtp3_stm:mtp3_tcoc:idle;got COO/ECO;BSNT retrievable but COA not supported, sending ECA:LS/LINK/cause follow:0:1:92"))
        << dump_log();
    EXPECT_EQ(snm_only(sent()), (std::vector<sent_msg>{snm(0, 0, APC0, 1, SNM_H0_ECM, SNM_H1_ECA)}));
    EXPECT_EQ(fake_tarnel_calls(TARNEL_IOCS_STOP).size(), 1U);
    EXPECT_EQ(lk(0, 1).lsac_state, LSAC_STATE_WAIT);
    EXPECT_EQ(lk(0, 1).tlac_state, TLAC_STATE_UNAVAIL);
    EXPECT_EQ(sls_table[0].link_count, 1);
}

TEST_F(StmCycle, LinkFailureWithBsntRetrievableSendsEco) {
    all_in_service();
    fake_tarnel.bsnt_status = 2;
    card_event(OUT_OF_SERVICE, 0, 1);
    EXPECT_TRUE(has_line("W:mtp3_stm:mtp3_tcoc:idle, BSNT retrievable but COO not supported, sending ECO:LS/LINK follow:0:1"));
    EXPECT_EQ(sent(), (std::vector<sent_msg>{snm(0, 0, APC0, 1, SNM_H0_ECM, SNM_H1_ECO)}));
    EXPECT_EQ(lk(0, 1).bsnt_valid, 0);
    // The peer's ECO crossing ours is answered with ECA and completes.
    card_snm(0, 0, APC0, 1, SNM_H0_ECM, SNM_H1_ECO);
    EXPECT_EQ(snm_only(sent_since(1)), (std::vector<sent_msg>{snm(0, 0, APC0, 1, SNM_H0_ECM, SNM_H1_ECA)}));
    EXPECT_EQ(lk(0, 1).tcoc_state, TCOC_STATE_IDLE);
    EXPECT_EQ(mtp3_timer_running(MTP3_T2_CHANGEOVER_ACK, 0, 1), 0);
}

TEST_F(StmCycle, TimeControlledDiversion) {
    all_in_service();
    card_event(OUT_OF_SERVICE, 1, 0);  // the only link to 300
    EXPECT_TRUE(has_line("I:mtp3_stm:mtp3_tcoc:idle, time controlled diversion:LS/LINK follow:1:0"));
    EXPECT_EQ(mtp3_timer_running(MTP3_T1_CHANGEOVER_DELAY, 1, 0), 1);
    // No changeover message; the adjacent node 200 hears that 300 is
    // prohibited through this node (TFP, SLS 0, on link set 0's first link).
    EXPECT_EQ(sent(), (std::vector<sent_msg>{sent_msg{0, 0, 0, 1, 2, APC0, OWN_PC, 0, 4, 1, 300 & 0xFF, 13}}));
    EXPECT_TRUE(has_line("I:mtp3_srm:mtp3_srm_dest_changed:TFP broadcast:cpc/adjacent nodes told follow:300:1"));
    // Last link of link set 1: emergency, and 300 (only over it) is unavailable.
    EXPECT_EQ(box_config.linksets[1].emergency, -1);
    EXPECT_EQ(lines_starting("I:mtp3_stm:mtp3_tsrc:destination unavailable:pc/path:"),
              (std::vector<std::string>{"I:mtp3_stm:mtp3_tsrc:destination unavailable:pc/path:pc 300:1"}));
    EXPECT_EQ(sls_table[1].link_count, 0);

    fire(1, 1, 0);
    EXPECT_EQ(lk(1, 0).tcoc_state, TCOC_STATE_IDLE);
    EXPECT_EQ(lk(1, 0).lsac_state, LSAC_STATE_WAIT);
    EXPECT_EQ(lk(1, 0).coip, 0);
    EXPECT_EQ(fake_tarnel_calls(TARNEL_IOCS_RETRIEVAL).size(), 2U);
}

TEST_F(StmCycle, ChangebackRepeatsUnderT4AndCompletesAfterT5) {
    all_in_service();
    // Link (0, 1) fails, is changed over by time-out, and comes back.
    card_event(OUT_OF_SERVICE, 0, 1);
    fire(2, 0, 1);
    fire(17, 0, 1);
    card_event(IN_SERVICE, 0, 1);
    const int first = cbc_counter;
    EXPECT_EQ(lk(0, 1).tcbc_state, TCBC_STATE_FIRST_ATTEMPT);
    EXPECT_EQ(snm_only(sent()).back(), snm(0, 0, APC0, 1, SNM_H0_CHM, SNM_H1_CBD, first & 0xFF));

    // A CBD of the peer meanwhile is answered with its own code.
    card_snm(0, 0, APC0, 1, SNM_H0_CHM, SNM_H1_CBD, 0x99);
    EXPECT_EQ(snm_only(sent()).back(), snm(0, 0, APC0, 1, SNM_H0_CHM, SNM_H1_CBA, 0x99));

    fire(4, 0, 1);
    EXPECT_EQ(lk(0, 1).tcbc_state, TCBC_STATE_SECOND_ATTEMPT);
    EXPECT_EQ(snm_only(sent()).back(), snm(0, 0, APC0, 1, SNM_H0_CHM, SNM_H1_CBD, (first + 1) & 0xFF));
    EXPECT_EQ(mtp3_timer_running(MTP3_T5_CHANGEBACK_ACK_REPEAT, 0, 1), 1);
    EXPECT_EQ(sls_table[0].link_count, 1);

    fire(5, 0, 1);
    EXPECT_EQ(lk(0, 1).tcbc_state, TCBC_STATE_IDLE);
    EXPECT_EQ(lk(0, 1).cbip, 0);
    EXPECT_EQ(lk(0, 1).tlac_state, TLAC_STATE_AVAIL);
    EXPECT_EQ(sls_table[0].link_count, 2);
}

TEST_F(StmCycle, FailureDuringChangebackDefersTheChangeover) {
    all_in_service();
    lk(0, 1).tlac_state = TLAC_STATE_UNAVAIL;
    lk(0, 1).fail = -1;
    mtp3_hmrt_remove_link(0, 1);
    lk(0, 1).lsac_state = LSAC_STATE_ARS;
    card_event(IN_SERVICE, 0, 1);
    ASSERT_EQ(lk(0, 1).tcbc_state, TCBC_STATE_FIRST_ATTEMPT);

    card_event(OUT_OF_SERVICE, 0, 1);
    EXPECT_EQ(lk(0, 1).tlac_state, TLAC_STATE_UNAVAIL);
    EXPECT_EQ(lk(0, 1).tcoc_state, TCOC_STATE_IDLE) << "no changeover while the changeback runs";
    EXPECT_EQ(lines_starting("I:mtp3_stm:mtp3_tsrc:TSRC_CAUSE_SIG_LINK_UNAVAILABLE").size(), 0U);

    card_snm(0, 0, APC0, 1, SNM_H0_CHM, SNM_H1_CBA, 0);  // CBA: changeback done, the deferred changeover starts
    EXPECT_EQ(lk(0, 1).cbip, 0);
    EXPECT_EQ(lk(0, 1).coip, -1);
    EXPECT_EQ(lk(0, 1).tcoc_state, TCOC_STATE_WAIT_ACK);
    EXPECT_EQ(lines_starting("I:mtp3_stm:mtp3_tsrc:TSRC_CAUSE_SIG_LINK_UNAVAILABLE").size(), 1U);
    fire(2, 0, 1);
    EXPECT_EQ(lk(0, 1).coip, 0);
}

}  // namespace
