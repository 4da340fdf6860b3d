// The ISUP messages of the layer-4 peer tool are well formed for a peer ISUP
// stack: their octets, and tshark's ISUP dissector reading them from a pcap
// of MTP3 packets (link type 141) without complaint.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/isup_q763.hpp"
#include "common/mtp3_msg.hpp"

namespace {

using bytes_t = std::vector<std::uint8_t>;

bytes_t build(std::uint8_t type, std::uint32_t cic, const char* called = "1234") {
    bytes_t u(ISUP_MAX_MSG);
    u.resize(static_cast<std::size_t>(isup_build(u.data(), type, cic, called)));
    return u;
}

TEST(IsupQ763, MessageOctets) {
    EXPECT_EQ(build(ISUP_IAM, 0x123, "12345"),
              (bytes_t{0x23, 0x01, 0x01, 0x00, 0x60, 0x01, 0x0A, 0x00, 0x02, 0x00, 5, 0x83, 0x10, 0x21, 0x43, 0x05}));
    EXPECT_EQ(build(ISUP_ACM, 4095), (bytes_t{0xFF, 0x0F, 0x06, 0x16, 0x14, 0x00}));
    EXPECT_EQ(build(ISUP_ANM, 7), (bytes_t{0x07, 0x00, 0x09, 0x00}));
    EXPECT_EQ(build(ISUP_REL, 7), (bytes_t{0x07, 0x00, 0x0C, 0x02, 0x00, 0x02, 0x80, 0x90}));
    EXPECT_EQ(build(ISUP_RLC, 7), (bytes_t{0x07, 0x00, 0x10, 0x00}));
    EXPECT_TRUE(build(0x2C, 7).empty());  // a name it prints but does not build
    EXPECT_EQ(isup_type("REL"), ISUP_REL);
    EXPECT_STREQ(isup_name(ISUP_RLC), "RLC");
}

void put32(std::FILE* f, std::uint32_t v) { std::fwrite(&v, 4, 1, f); }

TEST(IsupQ763, TsharkDecodesEveryMessage) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark not installed";
    const std::string pcap = "/tmp/velarn_isup_" + std::to_string(getpid()) + ".pcap";
    std::FILE* f = std::fopen(pcap.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::uint32_t header[] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 141};  // MTP3 packets
    std::fwrite(header, sizeof header, 1, f);
    const std::uint8_t types[] = {ISUP_IAM, ISUP_ACM, ISUP_ANM, ISUP_REL, ISUP_RLC};
    for (std::uint8_t t : types) {
        // SIO 0x85 (ISUP, national), label DPC 2 OPC 1 SLS 3, then the message on CIC 1234.
        bytes_t p(1 + LABEL_OCTETS);
        p[0] = sio_encode(SI_ISUP, 0, 2);
        label_encode(&p[1], 2, 1, 3);
        const bytes_t u = build(t, 1234, "5551234");
        p.insert(p.end(), u.begin(), u.end());
        put32(f, 0);
        put32(f, 0);
        put32(f, static_cast<std::uint32_t>(p.size()));
        put32(f, static_cast<std::uint32_t>(p.size()));
        std::fwrite(p.data(), 1, p.size(), f);
    }
    std::fclose(f);
    const std::string cmd = "tshark -r " + pcap +
                            " -o mtp3.standard:ITU -T fields -E separator='|' -e isup.message_type -e isup.cic "
                            "-e isup.called -e isup.cause_indicator -e _ws.malformed -e _ws.expert.severity 2>/dev/null";
    std::string out;
    if (std::FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        pclose(p);
    }
    std::remove(pcap.c_str());
    EXPECT_EQ(out, "1|1234|5551234|||\n6|1234||||\n9|1234||||\n12|1234||16||\n16|1234||||\n");
}

}  // namespace
