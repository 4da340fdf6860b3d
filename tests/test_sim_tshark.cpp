// Software card: the signal units on the wire, written to a capture file of
// link type MTP2 (140) and decoded by tshark, carry the BSN, FSN, LI, status
// field, SIO and routing label that the links put in them.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/mtp3_msg.hpp"
#include "tests/test_sim_pair.hpp"

namespace {

// Only these two fixed paths are checked, not PATH. A null result makes the test skip.
const char* find_tshark() {
    for (const char* p : {"/usr/bin/tshark", "/usr/local/bin/tshark"})
        if (access(p, X_OK) == 0) return p;
    return nullptr;
}

// Writes little-endian whatever the host byte order; for example, 140 becomes 8C 00 00 00.
void put_le32(std::ofstream& f, std::uint32_t v) {
    char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
    f.write(b, 4);
}

// Writes the classic pcap global header. The magic number is written with the same byte order as
// the fields, so readers infer the order from it. Each record follows with seconds, zero
// microseconds, and captured and original lengths that are equal because every frame is written
// whole. Timestamps start at 1000 s and rise by one second per frame.
void write_pcap(const std::string& path, const std::vector<std::vector<std::uint8_t>>& frames) {
    std::ofstream f(path, std::ios::binary);
    put_le32(f, 0xA1B2C3D4);
    put_le32(f, 2 | (4u << 16));   // version 2.4
    put_le32(f, 0);                // this zone
    put_le32(f, 0);                // sigfigs
    put_le32(f, 65535);            // snaplen
    put_le32(f, 140);              // link type MTP2
    std::uint32_t sec = 1000;
    for (const auto& fr : frames) {
        put_le32(f, sec++);
        put_le32(f, 0);
        put_le32(f, static_cast<std::uint32_t>(fr.size()));
        put_le32(f, static_cast<std::uint32_t>(fr.size()));
        f.write(reinterpret_cast<const char*>(fr.data()), static_cast<std::streamsize>(fr.size()));
    }
}

// SIO, ITU routing label, then the rest.
std::vector<std::uint8_t> labelled_msu(std::uint8_t sio, std::uint32_t dpc, std::uint32_t opc, std::uint32_t sls,
                                       const std::vector<std::uint8_t>& rest) {
    // Lays out octet 0 as the SIO, then LABEL_OCTETS of label from label_encode, then rest. The
    // test expects LI 11 for an SIO, a label and six octets.
    std::vector<std::uint8_t> m(1 + LABEL_OCTETS + rest.size());
    m[0] = sio;
    label_encode(&m[1], dpc, opc, static_cast<int>(sls));
    for (std::size_t i = 0; i < rest.size(); i++) m[1 + LABEL_OCTETS + i] = rest[i];
    return m;
}

// getline yields nothing after a trailing separator, so an extra empty field is appended in that
// case. For example, "5,," gives "5", "" and "". This keeps a tshark line with empty trailing
// fields at eleven entries.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) out.push_back(cur);
    if (!s.empty() && s.back() == sep) out.push_back("");
    return out;
}

}  // namespace

TEST_F(SimPair, TsharkDecodesTheWireAsMtp2AndMtp3) {
    const char* tshark = find_tshark();
    if (tshark == nullptr) GTEST_SKIP() << "tshark not installed";
    sim_link_opts o;
    o.extra = "rate 0";
    open_pair(o, o);
    bring_up();
    // Three MSUs from B first, so that A's BSN is not the initial 127.
    for (int i = 0; i < 3; i++) ASSERT_EQ(put_msu(b, sim_msu(8, i)), 0);
    // Waiting until B's unacked count is 0 ensures B has its acknowledgements before A sends, so
    // A's BSN on the wire is settled.
    ASSERT_TRUE(run_until([&] { return msgs(a, MSG_TYPE_MSU).size() == 3 && link_of(b)->unacked == 0; }, 2000));
    // An SLTM (SI 1, national) and a long ISUP message (SI 5, international, LI 63).
    std::vector<std::uint8_t> sltm = labelled_msu(0x81, 1234, 567, 5, {0x11, 0x40, 0xA1, 0xA2, 0xA3, 0xA4});
    // With its SIO and label this MSU is longer than 62 octets, so the test expects LI 63 rather
    // than the real length.
    std::vector<std::uint8_t> isup(95, 0x5A);
    isup[0] = 0x01;
    std::vector<std::uint8_t> longmsu = labelled_msu(0x05, 16383, 1, 15, isup);
    ASSERT_EQ(put_msu(a, sltm), 0);
    ASSERT_EQ(put_msu(a, longmsu), 0);
    ASSERT_TRUE(run_until([&] { return msgs(b, MSG_TYPE_MSU).size() == 2 && link_of(a)->unacked == 0; }, 2000));

    std::vector<std::vector<std::uint8_t>> frames;
    // Only A's outgoing signal units are kept, in the order A's tap saw them. frames[i] therefore
    // lines up with tshark's output line i.
    for (const auto& r : a.wire)
        if (r.outgoing != 0) frames.push_back(r.su);
    std::string pcap = dir + "/wire.pcap";
    write_pcap(pcap, frames);
    // HOME points at the test directory so tshark's personal configuration lookup stays inside it.
    // occurrence=f takes the first occurrence of each field, and stderr is discarded.
    std::string cmd = "HOME=" + dir + " " + tshark + " -r " + pcap +
                      " -T fields -E separator=, -E occurrence=f -e mtp2.bsn -e mtp2.bib -e mtp2.fsn -e mtp2.fib"
                      " -e mtp2.li -e mtp2.sf -e mtp3.service_indicator -e mtp3.network_indicator -e mtp3.dpc"
                      " -e mtp3.opc -e mtp3.sls 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (std::fgets(buf, sizeof(buf), p) != nullptr) out += buf;
    // pclose returns tshark's exit status; anything other than 0 fails the test.
    ASSERT_EQ(pclose(p), 0);
    auto lines = split(out, '\n');
    // tshark ends its output with a newline, which split turns into a final empty element.
    // Dropping it leaves exactly one line per frame.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    ASSERT_EQ(lines.size(), frames.size()) << out;

    // Field order is BSN, BIB, FSN, FIB, LI, SF, SI, NI, DPC, OPC, SLS, as requested with -e.
    int lssus = 0, fisus = 0, msus = 0;
    for (std::size_t i = 0; i < frames.size(); i++) {
        const auto& su = frames[i];
        auto f = split(lines[i], ',');
        ASSERT_EQ(f.size(), 11u) << lines[i];
        SCOPED_TRACE(lines[i]);
        // Octet 0 carries BSN in its low 7 bits and BIB in its top bit; octet 1 does the same for
        // FSN and FIB.
        EXPECT_EQ(f[0], std::to_string(su[0] & 0x7F));
        EXPECT_EQ(f[1], std::to_string(su[0] >> 7));
        EXPECT_EQ(f[2], std::to_string(su[1] & 0x7F));
        EXPECT_EQ(f[3], std::to_string(su[1] >> 7));
        EXPECT_EQ(f[4], std::to_string(su[2]));
        // The frame size picks the kind: 4 octets is an LSSU with a one-octet status field, 3 is a
        // FISU, and anything longer is an MSU.
        if (su.size() == 4) {
            lssus++;
            EXPECT_EQ(f[5], std::to_string(su[3]));
        } else if (su.size() == 3) {
            fisus++;
            EXPECT_EQ(f[5], "");
            EXPECT_EQ(f[6], "");
        } else {
            // The two MSUs of A, in order: FSN 0 and 1, acknowledging B's FSN 2.
            ASSERT_LT(msus, 2);
            // BSN 2 acknowledges B's three earlier MSUs, FSN 0 to 2. A's own FSNs count 0 and 1.
            EXPECT_EQ(f[0], "2");
            EXPECT_EQ(f[2], std::to_string(msus));
            if (msus == 0) {
                EXPECT_EQ(f[4], "11");
                // SIO 0x81 splits into SI 1 (low nibble) and NI 2 (top two bits, 10). SIO 0x05
                // splits into SI 5 and NI 0.
                EXPECT_EQ(f[6], "0x01");   // SI test and maintenance
                EXPECT_EQ(f[7], "0x02");   // national
                EXPECT_EQ(f[8], "1234");
                EXPECT_EQ(f[9], "567");
                EXPECT_EQ(f[10], "5");
            } else {
                EXPECT_EQ(f[4], "63");
                EXPECT_EQ(f[6], "0x05");   // ISUP
                EXPECT_EQ(f[7], "0x00");   // international
                EXPECT_EQ(f[8], "16383");
                EXPECT_EQ(f[9], "1");
                EXPECT_EQ(f[10], "15");
            }
            msus++;
        }
    }
    EXPECT_EQ(msus, 2);
    // Alignment must produce at least the three LSSUs named here.
    EXPECT_GE(lssus, 3);   // SIOS, SIO, SIN at least
    EXPECT_GE(fisus, 1);
}
