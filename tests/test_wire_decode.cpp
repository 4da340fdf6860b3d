// Every MSU the node builds (SLTM, SLTA, TFP, TFR, TFA, RST, RSR, and the LID,
// LUA and CBA that answer an adjacent node's LIN, LUN and CBD) decodes as
// that message in tshark's MTP3 dissector: the node sends them with capture
// on, the capture file goes through msu2pcap, and tshark reads the pcap.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/init.hpp"
#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_smh.hpp"
#include "daemon/mtp3_sltc.hpp"
#include "daemon/mtp3_srm.hpp"
#include "netcfg/netbuild.hpp"
#include "tests/fake_tarnel.hpp"
#include "tests/test_msu2pcap_support.hpp"
#include "tests/test_support.hpp"

using namespace msu2pcap_test;

namespace {

constexpr std::uint32_t OWN_PC = 0x2E6D;  // 11885
constexpr std::uint32_t APC = 100;

bool have_tshark() { return run("command -v tshark >/dev/null 2>&1") == 0; }

std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class WireDecodeTest : public VelarnTest {
protected:
    temp_dir dir;

    void SetUp() override {
        VelarnTest::SetUp();
        fake_tarnel_install();
        box_config.own_pc = OWN_PC;
        netbuild_linkset(0, APC, {3});
        netbuild_link_place(0, 3, 0, 1);
        box_config.linksets[0].slt = 4;
        netbuild_path(0, 0, -1);
        netbuild_route(0, APC, 0);
        mtp3_hmrt_add_link(0, 3);
    }

    // Captures what the node receives and sends, through the daemon's own
    // capture file under a private root.
    std::string capture_path() const { return dir.path + "/usr/local/velarn/msu.log"; }
    void capture_on() {
        ASSERT_TRUE(open_capture_under(dir.path));
        show_msu = -1;
    }
    void capture_off() {
        show_msu = 0;
        std::fclose(msu_file);
        msu_file = nullptr;
    }

    // An SLTM from the adjacent node on link set 0, link 3, with MTP2 header
    // octets BSN 5, FSN 6 and the length indicator.
    static void receive_sltm() {
        msu_bfr* b = mtp3_balloc();
        std::memset(b->data, 0, sizeof b->data);
        const std::uint8_t msu[] = {sio_encode(SI_SNTM, 0, 2), 0, 0, 0, 0, HEAD_SLTM, 0x40, 0x03, 0xA1, 0xA2, 0xA3};
        b->data[0] = 0x85;
        b->data[1] = 0x86;
        b->data[2] = sizeof msu;
        std::memcpy(b->data + MSU_SIO, msu, sizeof msu);
        msu_set_label(b, OWN_PC, APC, 3);
        b->length = msu_length_for(static_cast<int>(sizeof msu) - 1 - LABEL_OCTETS);
        b->facility = 0;
        b->slot = 1;
        b->linkset = 0;
        b->link = 3;
        b->msg_type = MSG_TYPE_MSU;
        mtp3_hmdc(b);
    }

    // An SNM message from the adjacent node about link 3, received on it.
    static void receive_snm(std::uint8_t head, int octet = -1) {
        msu_bfr* b = mtp3_balloc();
        std::memset(b->data, 0, sizeof b->data);
        b->data[MSU_SIO] = sio_encode(SI_SNM, 0, 2);
        msu_set_label(b, OWN_PC, APC, 3);
        b->data[MSU_H0H1] = head;
        b->length = msu_length_for(1);
        if (octet >= 0) {
            b->data[MSU_H0H1 + 1] = static_cast<std::uint8_t>(octet);
            b->length = msu_length_for(2);
        }
        b->facility = 0;
        b->slot = 1;
        b->linkset = 0;
        b->link = 3;
        b->msg_type = MSG_TYPE_MSU;
        mtp3_hmdc(b);
    }

    // The tshark fields of every packet, one line each, '|' between fields.
    std::vector<std::string> decode(const std::string& pcap, const std::string& fields) {
        const std::string out = dir.file("fields");
        std::string cmd = "tshark -r " + pcap + " -o mtp3.itu_priority:TRUE -T fields -E separator=\"|\"";
        std::istringstream f(fields);
        for (std::string name; f >> name;) cmd += " -e " + name;
        EXPECT_EQ(run(cmd + " > " + out + " 2>/dev/null"), 0);
        return split_lines(slurp(out));
    }
};

TEST_F(WireDecodeTest, NodeBuiltMessagesDecodeInTsharkMtp3Dissector) {
    if (!have_tshark()) GTEST_SKIP() << "tshark not installed";
    capture_on();
    mtp3_send_sltm(0, 3);                  // SLTM
    receive_sltm();                        // the received SLTM, then the SLTA
    mtp3_srm_send_msg(APC, 0x1234, SNM_H0_TFM, SNM_H1_TFP);
    mtp3_srm_send_msg(APC, PC_MASK, SNM_H0_TFM, SNM_H1_TFR);
    mtp3_srm_send_msg(APC, 7, SNM_H0_TFM, SNM_H1_TFA);
    mtp3_srm_send_msg(APC, 555, SNM_H0_RSM, SNM_H1_RST);
    mtp3_srm_send_msg(APC, 556, SNM_H0_RSM, SNM_H1_RSR);
    receive_snm(HEAD_LIN);                 // answered with LID
    receive_snm(HEAD_LUN);                 // answered with LUA
    receive_snm(HEAD_CBD, 0x44);           // answered with CBA on the link itself
    mtp3_srm_send_tfx_to_linkset(0, 3, SNM_H1_TFR, 0x1234);  // built for a link set (broadcasts, answers)
    capture_off();
    ASSERT_EQ(fake_tarnel_sent().size(), 11u) << dump_log();

    const std::string pcap = dir.file("node.pcap");
    ASSERT_EQ(run(tool_path() + " " + capture_path() + " " + pcap + " 2>/dev/null"), 0);
    const std::vector<std::string> got =
        decode(pcap, "_ws.col.Info mtp3.service_indicator mtp3.network_indicator mtp3.priority mtp3.dpc mtp3.opc "
                     "mtp3.sls mtp3mg.test.h0 mtp3mg.test.h1 mtp3mg.test.length mtp3mg.test_pattern mtp3mg.h0 "
                     "mtp3mg.h1 mtp3mg.apc _ws.malformed _ws.expert");
    // Info | SI | NI | priority | DPC | OPC | SLS | test H0 | test H1 | length | pattern | H0 | H1 | concerned PC
    const std::vector<std::string> want = {
        "SLTM |0x01|0x02|1|100|11885|3|0x01|0x01|4|03a1a2a3|||||",
        "SLTM |0x01|0x02|0|11885|100|3|0x01|0x01|4|03a1a2a3|||||",
        "SLTA |0x01|0x02|0|100|11885|3|0x01|0x02|4|03a1a2a3|||||",
        "TFP |0x00|0x02|1|100|11885|0|||||0x04|0x01|4660||",
        "TFR |0x00|0x02|1|100|11885|0|||||0x04|0x03|16383||",
        "TFA |0x00|0x02|1|100|11885|0|||||0x04|0x05|7||",
        "RST |0x00|0x02|1|100|11885|0|||||0x05|0x01|555||",
        "RSR |0x00|0x02|1|100|11885|0|||||0x05|0x02|556||",
        "LIN |0x00|0x02|0|11885|100|3|||||0x06|0x01|||",
        "LID |0x00|0x02|1|100|11885|3|||||0x06|0x05|||",
        "LUN |0x00|0x02|0|11885|100|3|||||0x06|0x02|||",
        "LUA |0x00|0x02|1|100|11885|3|||||0x06|0x04|||",
        "CBD |0x00|0x02|0|11885|100|3|||||0x01|0x05|||",
        "CBA |0x00|0x02|1|100|11885|3|||||0x01|0x06|||",
        "TFR |0x00|0x02|1|100|11885|0|||||0x04|0x03|4660||",
    };
    EXPECT_EQ(got, want);

    // The MTP2 link type keeps the header octets of the received message.
    const std::string pcap2 = dir.file("node2.pcap");
    ASSERT_EQ(run(tool_path() + " --mtp2 " + capture_path() + " " + pcap2 + " 2>/dev/null"), 0);
    const std::vector<std::string> got2 =
        decode(pcap2, "mtp2.bsn mtp2.fsn mtp2.li mtp3.dpc mtp3.opc mtp3mg.test.h1 _ws.malformed");
    ASSERT_EQ(got2.size(), 15u);
    EXPECT_EQ(got2[1], "5|6|11|11885|100|0x01|");
}

}  // namespace
