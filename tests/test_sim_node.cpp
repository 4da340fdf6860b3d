// The node's MTP2 interface on the software card: a peer card sends a transit
// MSU, transfer_card_L2_to_L3 takes it into MTP3, routing sends it out with
// txc_send_msu on another link, and the peer receives it unchanged; the link
// load report and BSNT retrieval read the card's answers.
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "common/fwmsg.hpp"
#include "daemon/mtp3_smh.hpp"
#include "netcfg/netbuild.hpp"
#include "tests/test_sim_pair.hpp"
#include "tests/test_support.hpp"

namespace {

class SimNode : public VelarnTest {
protected:
    std::string dir;
    tarnel_emu_card* peer = nullptr;
    facility_rec peer_table[MAX_FACILITIES] = {};
    std::vector<msu_bfr> peer_got;

    void SetUp() override {
        VelarnTest::SetUp();
        dir = sim_temp_dir();
    }
    void TearDown() override {
        tarnel_emu_close();
        tarnel_emu_card_close(peer);
        set_tarnel_backend(nullptr);
        std::filesystem::remove_all(dir);
    }

    int peer_ioctl(unsigned long request, const void* arg) {
        return tarnel_emu_card_ioctl(peer, request, reinterpret_cast<unsigned long>(arg));
    }
    void peer_poll() {
        msu_bfr m;
        while (peer_ioctl(TARNEL_IOCG_GETMSU, &m) > 0) peer_got.push_back(m);
    }
    template <typename P>
    bool run_node_until(P pred, int timeout_ms) {
        std::uint64_t end = sim_now_ms() + static_cast<std::uint64_t>(timeout_ms);
        while (sim_now_ms() < end) {
            transfer_card_L2_to_L3();
            peer_poll();
            if (pred()) return true;
            usleep(200);
        }
        return pred();
    }

    // Node: link set 0 (apc 200) on slot 0 and link set 1 (apc 300) on
    // slot 1, one link each, both in service; route to 900 over link set 1.
    void bring_up() {
        std::string node, far;
        for (int s = 0; s < 2; s++) {
            std::uint16_t p = sim_free_udp_port(), q = sim_free_udp_port();
            node += "link 0 " + std::to_string(s) + " 127.0.0.1:" + std::to_string(p) + " 127.0.0.1:" +
                    std::to_string(q) + " rate 0\n";
            far += "link 0 " + std::to_string(s) + " 127.0.0.1:" + std::to_string(q) + " 127.0.0.1:" +
                   std::to_string(p) + " rate 0\n";
        }
        char why[256] = "";
        ASSERT_EQ(tarnel_emu_open(sim_write_file(dir, "node.conf", node).c_str(), why, sizeof(why)), 0) << why;
        peer = tarnel_emu_card_open(sim_write_file(dir, "peer.conf", far).c_str(), why, sizeof(why));
        ASSERT_NE(peer, nullptr) << why;
        set_tarnel_backend(tarnel_emu_ioctl);
        ASSERT_EQ(tarnel_ioctl(tarnel_fd, TARNEL_IOCS_OPSPARMS, reinterpret_cast<unsigned long>(facility_table)), 0);
        ASSERT_EQ(peer_ioctl(TARNEL_IOCS_OPSPARMS, peer_table), 0);

        box_config.own_pc = 100;
        for (int ls = 0; ls < 2; ls++) {
            netbuild_linkset(ls, ls == 0 ? 200 : 300, {0});
            netbuild_link_place(ls, 0, 0, ls);
        }
        netbuild_path(0, 1, -1);
        netbuild_route(0, 900, 0);
        mtp3_hmrt_add_link(1, 0);

        for (int ls = 0; ls < 2; ls++) {
            lsc(ls, 0, LSC_POWER_ON, -1);
            lsc(ls, 0, LSC_START, 130);
            lsc_request_rec q{ls, 0, -1};
            ASSERT_EQ(peer_ioctl(TARNEL_IOCS_POWER_ON, &q), 0);
            ASSERT_EQ(peer_ioctl(TARNEL_IOCS_START, &q), 0);
        }
        // The in-service reports of the node's card are taken here, so that
        // only the MSUs go through the node.
        int in_service = 0;
        std::uint64_t end = sim_now_ms() + 3000;
        while (in_service < 2 && sim_now_ms() < end) {
            msu_bfr m;
            while (tarnel_ioctl(tarnel_fd, TARNEL_IOCG_GETMSU, reinterpret_cast<unsigned long>(&m)) > 0) {
                ASSERT_EQ(m.msg_type, IN_SERVICE);
                EXPECT_EQ(m.l2_caller, 130);
                in_service++;
            }
            peer_poll();
            usleep(200);
        }
        ASSERT_EQ(in_service, 2);
        peer_got.clear();
        clear_log();
    }

    void fill_peer_table() {
        sim_fill_table(peer_table, 0, 0, 0, SIM_FAST_TIMERS);
        peer_table[0].slots[1] = peer_table[0].slots[0];
        peer_table[0].slots[1].linkset = 1;
    }
};

}  // namespace

TEST_F(SimNode, TransitMsuCrossesTheNodeBetweenTwoSoftwareCardLinks) {
    fill_peer_table();
    sim_fill_table(facility_table, 0, 0, 0, SIM_FAST_TIMERS);
    facility_table[0].slots[1] = facility_table[0].slots[0];
    facility_table[0].slots[1].linkset = 1;
    bring_up();
    if (HasFatalFailure()) return;
    // ISUP for 900 from 321, SLS 9, 12 octets after the label.
    msu_bfr m{};
    m.facility = 0, m.slot = 0, m.linkset = 0, m.link = 0;
    m.data[3] = 0x85;
    msu_set_label(&m, 900, 321, 9);
    for (int i = 8; i < 20; i++) m.data[i] = static_cast<std::uint8_t>(0xA0 + i);
    m.length = 3 + 17 + 2;
    ASSERT_EQ(peer_ioctl(TARNEL_IOCS_PUTMSU, &m), 0);
    ASSERT_TRUE(run_node_until([&] { return !peer_got.empty(); }, 2000)) << dump_log();
    ASSERT_EQ(peer_got.size(), 1u);
    const msu_bfr& back = peer_got[0];
    EXPECT_EQ(back.msg_type, MSG_TYPE_MSU);
    EXPECT_EQ(back.slot, 1);
    EXPECT_EQ(back.linkset, 1);
    EXPECT_EQ(back.length, m.length);
    EXPECT_EQ(std::vector<std::uint8_t>(back.data + 3, back.data + 20), std::vector<std::uint8_t>(m.data + 3, m.data + 20));
    EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
    EXPECT_EQ(mtp3_baudit(), 0);

    // The link load report: the 17-octet MSU left on link set 1 as a 20-octet signal unit.
    report_card_link_load();
    auto r = lines_starting("R:link util:");
    ASSERT_EQ(r.size(), 2u) << dump_log();
    EXPECT_EQ(r[0], "R:link util:ls 0:link 0:msu oc 0:tot oc 0:util -1");
    EXPECT_EQ(r[1], "R:link util:ls 1:link 0:msu oc 20:tot oc 20:util 100");
}

TEST_F(SimNode, BsntOfAFailedLinkIsRetrievedByTheNode) {
    fill_peer_table();
    sim_fill_table(facility_table, 0, 0, 0, SIM_FAST_TIMERS);
    facility_table[0].slots[1] = facility_table[0].slots[0];
    facility_table[0].slots[1].linkset = 1;
    bring_up();
    if (HasFatalFailure()) return;
    EXPECT_EQ(lsc_retrieve_bsnt(0, 0, 109), 0);   // in service: none
    EXPECT_EQ(box_config.linksets[0].links[0].bsnt_valid, 0);
    lsc_request_rec q{0, 0, -1};
    ASSERT_EQ(peer_ioctl(TARNEL_IOCS_STOP, &q), 0);
    // The node's card reports the failure (SIOS); the node takes it up.
    msu_bfr m;
    std::uint64_t end = sim_now_ms() + 1000;
    int rc = 0;
    while ((rc = tarnel_ioctl(tarnel_fd, TARNEL_IOCG_GETMSU, reinterpret_cast<unsigned long>(&m))) == 0 &&
           sim_now_ms() < end)
        usleep(200);
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(m.msg_type, OUT_OF_SERVICE);
    EXPECT_EQ(m.linkset, 0);
    EXPECT_EQ(lsc_retrieve_bsnt(0, 0, 109), -1);
    EXPECT_EQ(box_config.linksets[0].links[0].bsnt_valid, -1);
}
