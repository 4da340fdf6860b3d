// Signalling link congestion (Q.704 3.8, 13.2) against the recording card:
// an MSU the card refuses is discarded and counted with one warning per link
// and interval; an MSU that meets a congested link makes one transfer
// controlled message per destination and interval to the originator of
// transit traffic, or a congestion report to layer 4 for a local user's MSU.
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "common/toolbox.hpp"
#include "daemon/mtp3_ids.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "daemon/mtp3_stm.hpp"
#include "tests/fake_tarnel.hpp"
#include "tests/test_msu2pcap_support.hpp"
#include "tests/test_smh_net.hpp"

using namespace smh_net;

namespace {

const std::string IF = "mtp3_mtp2_if:";
std::int64_t clock_ms = 10000;
int fake_clock(struct timespec* ts) {
    ts->tv_sec = clock_ms / 1000;
    ts->tv_nsec = (clock_ms % 1000) * 1000000;
    return 0;
}

// Own SP 100.  Link set 1 (apc 200) and link set 2 (apc 300), one link each;
// 400 lies behind 300.
class Congestion : public VelarnTest {
protected:
    void SetUp() override {
        velarn_test_reset(2);
        fake_tarnel_install();
        tarnel_fd = 9;
        facility_table[0].configured = -1;
        clock_ms = 10000;
        set_clock_source(fake_clock);
        box_config.own_pc = OWN_PC;
        box_config.tsfc_state = TSFC_STATE_IDLE;
        linkset(1, 200, {0});
        linkset(2, 300, {0});
        path(0, 1, -1);
        path(1, 2, -1);
        route(0, 200, 0);
        route(1, 300, 1);
        route(2, 400, 1);
        links_in_service(1, {0});
        links_in_service(2, {0});
        clear_log();
    }
    void TearDown() override {
        set_clock_source(nullptr);
        set_tarnel_backend(nullptr);
    }
    // The card reports transmit congestion onset or cease for link set 2.
    void card_reports(int type) {
        fake_tarnel.getmsu.push_back(fake_msg(type, link_facility(2), link_slot(0), 2, 0));
        transfer_card_L2_to_L3();
    }
    // Routes one MSU from opc to dpc as discrimination does with transit.
    void route_msu(std::uint8_t sio, std::uint32_t dpc, std::uint32_t opc) {
        mtp3_hmrt(msu(sio, dpc, opc, 5, {0x01, 0x02}, 1, 0), MTP3_HMRT_NORMAL, CALLER_HMDC);
    }
    // TFCs handed to the card so far: (DPC, concerned destination).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tfcs() const {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
        for (const msu_bfr& m : fake_tarnel_sent())
            if (sio_si(m.data[MSU_SIO]) == SI_SNM && m.data[MSU_H0H1] == HEAD_TFC)
                out.emplace_back(msu_dpc(&m), pc_field_decode(&m.data[MSU_H0H1 + 1]));
        return out;
    }
};

}  // namespace

TEST_F(Congestion, RefusedMsuIsDiscardedCountedAndWarnedOncePerLinkAndInterval) {
    fake_tarnel.result[TARNEL_IOCS_PUTMSU] = -ENOBUFS;
    const std::string line = "W:" + IF + "txc_send_msu:link congested, MSUs discarded:ls/link/discarded/total follow:";
    // The node's own management message: no one to tell, only the discard.
    auto own_snm = [] { return msu(0x80, 300, OWN_PC, 0, {0x17}, 2, 0); };
    for (int i = 0; i < 3; i++) {
        txc_send_msu(own_snm());
    }
    EXPECT_EQ(lines_starting("W:"), (std::vector<std::string>{line + "2:0:1:1"}));
    EXPECT_EQ(txc_discarded(2, 0), 3u);
    EXPECT_EQ(txc_discarded(1, 0), 0u);
    EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);

    clock_ms += 999;
    txc_send_msu(own_snm());
    EXPECT_EQ(lines_starting("W:").size(), 1u);
    clock_ms += 1;
    txc_send_msu(own_snm());
    EXPECT_EQ(lines_starting("W:").back(), line + "2:0:4:5");

    // Cease reports what is still unreported; a cease with nothing to report
    // writes only the card's line.
    txc_send_msu(own_snm());
    clear_log();
    card_reports(TX_CONGEST_CEASE);
    EXPECT_EQ(lines_starting("W:"),
              (std::vector<std::string>{"W:" + IF + "inject_L2_to_L3:link tx congest CEASE:facility/slot/ls/link:2:1:2:0",
                                        "W:" + IF + "inject_L2_to_L3:link congested, MSUs discarded:ls/link/discarded/total follow:2:0:1:6"}));
    clear_log();
    card_reports(TX_CONGEST_CEASE);
    EXPECT_EQ(lines_starting("W:").size(), 1u);

    EXPECT_TRUE(lines_starting("F:").empty()) << dump_log();
    // The buffer goes back to the pool under its own release id.
    msu_bfr* c = own_snm();
    EXPECT_EQ(release_id(c, [c] { txc_send_msu(c); }), RELEASE_TXC_DISCARD);
}

TEST_F(Congestion, TransitOnCongestedLinkSendsOneTfcPerDestinationAndInterval) {
    route_msu(0x85, 400, 200);
    EXPECT_TRUE(tfcs().empty());   // not congested: nothing but the MSU itself

    card_reports(TX_CONGEST_ONSET);
    route_msu(0x85, 400, 200);
    route_msu(0x85, 400, 200);     // same destination within the interval
    route_msu(0x83, 300, 200);     // another destination
    ASSERT_EQ(tfcs(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{200, 400}, {200, 300}}));
    // The TFC as it leaves on link set 1: SIO with that link set's NI and
    // priority, label to 200 from 100 SLS 0, H0/H1, destination, spare status.
    const msu_bfr* tfc = nullptr;
    const auto sent = fake_tarnel_sent();
    for (const auto& m : sent)
        if (m.data[MSU_H0H1] == HEAD_TFC) tfc = &m;
    ASSERT_NE(tfc, nullptr);
    EXPECT_EQ(tfc->linkset, 1);
    EXPECT_EQ(tfc->link, 0);
    EXPECT_EQ(tfc->length, msu_length_for(3));
    std::uint8_t label[LABEL_OCTETS];
    label_encode(label, 200, OWN_PC, 0);
    EXPECT_EQ(std::vector<std::uint8_t>(tfc->data + MSU_SIO, tfc->data + MSU_H0H1 + 3),
              (std::vector<std::uint8_t>{0x90, label[0], label[1], label[2], label[3], HEAD_TFC, 300 & 0xFF, 300 >> 8}));

    clock_ms += 1000;
    route_msu(0x85, 400, 200);
    EXPECT_EQ(tfcs().size(), 3u);
    EXPECT_EQ(tfcs().back(), (std::pair<std::uint32_t, std::uint32_t>{200, 400}));

    card_reports(TX_CONGEST_CEASE);
    clock_ms += 5000;
    route_msu(0x85, 400, 200);
    EXPECT_EQ(tfcs().size(), 3u);
    EXPECT_EQ(txc_discarded(2, 0), 0u);   // congested, yet every MSU was taken
    EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
}

TEST_F(Congestion, RefusedTransitIsDiscardedAndItsOriginatorTold) {
    fake_tarnel.result[TARNEL_IOCS_PUTMSU] = -ENOBUFS;   // every buffer full, the TFC's link as well
    route_msu(0x85, 400, 200);
    EXPECT_EQ(tfcs(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{200, 400}}));
    EXPECT_EQ(txc_discarded(2, 0), 1u);
    EXPECT_EQ(txc_discarded(1, 0), 1u);   // the TFC itself, and no TFC about it
    EXPECT_EQ(fake_tarnel_sent().size(), 2u);
    EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
    EXPECT_TRUE(lines_starting("F:").empty());
}

TEST_F(Congestion, LocalUserMsuOnCongestedLinkIsReportedToLayerFourNotWithTfc) {
    card_reports(TX_CONGEST_ONSET);
    const std::string report = "I:mtp3_stm:mtp3_tsfc_congestion:congestion report to layer 4:dpc follows:400";
    mtp3_hmrt(msu(0x85, 400, OWN_PC, 3, {0x01}), MTP3_HMRT_FROM_L4, CALLER_L4);
    mtp3_hmrt(msu(0x85, 400, OWN_PC, 4, {0x01}), MTP3_HMRT_FROM_L4, CALLER_L4);
    EXPECT_EQ(count_lines(report), 1);
    clock_ms += 1000;
    mtp3_hmrt(msu(0x83, 400, OWN_PC, 4, {0x01}), MTP3_HMRT_FROM_L4, CALLER_L4);
    EXPECT_EQ(count_lines(report), 2);
    // The node's own management and test messages report nothing.
    clock_ms += 1000;
    mtp3_hmrt(msu(0x80, 400, OWN_PC, 0, {0x14, 0, 0}), MTP3_HMRT_SNM, CALLER_SRM_TFP);
    EXPECT_EQ(count_lines(report), 2);
    EXPECT_TRUE(tfcs().empty());
}

// The TFC decodes in tshark's MTP3 management dissector as what it is.
TEST_F(Congestion, TfcDecodesInTshark) {
    using namespace msu2pcap_test;
    if (run("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark not installed";
    temp_dir dir;
    ASSERT_TRUE(open_capture_under(dir.path));
    show_msu = -1;
    card_reports(TX_CONGEST_ONSET);
    route_msu(0x85, 400, 200);
    show_msu = 0;
    std::fclose(msu_file);
    msu_file = nullptr;
    ASSERT_EQ(tfcs().size(), 1u);
    const std::string pcap = dir.file("tfc.pcap");
    ASSERT_EQ(run(tool_path() + " " + dir.path + "/usr/local/velarn/msu.log " + pcap + " 2>/dev/null"), 0);
    const std::string out = dir.file("fields");
    ASSERT_EQ(run("tshark -r " + pcap + " -Y mtp3.service_indicator==0 -T fields -E separator=\"|\" -e _ws.col.Info "
                  "-e mtp3.dpc -e mtp3.opc -e mtp3mg.h0 -e mtp3mg.h1 -e mtp3mg.apc -e mtp3mg.status -e _ws.malformed > " +
                  out + " 2>/dev/null"),
              0);
    EXPECT_EQ(slurp(out), "TFC |200|100|0x03|0x02|400|0|\n");
}
