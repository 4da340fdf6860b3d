// Signalling link test control: SLTM bytes and link fields as handed to the
// card, the periodic test's choice of links, the SLTA answer, the SLTA check,
// and the handling of test messages shorter than they claim.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/fwmsg.hpp"
#include "daemon/init.hpp"
#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_smh.hpp"
#include "daemon/mtp3_sltc.hpp"
#include "tests/fake_tarnel.hpp"
#include "tests/test_support.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

// own_pc 0x2E6D has bits set in every part of the OPC field of the label.
constexpr std::uint32_t OWN_PC = 0x2E6D;
constexpr std::uint32_t APC = 2000;
constexpr int LS = 2;
constexpr int LK = 3;

// MSU octets from the SIO on, as they leave on the card: the image's data from
// offset 3 up to the two trailing octets.
bytes msu_of(const msu_bfr& b) { return bytes(b.data + 3, b.data + b.length - 2); }

class SltcTest : public ::testing::Test {
protected:
    void SetUp() override {
        velarn_test_reset(1);
        fake_tarnel_install();
        box_config.own_pc = OWN_PC;
        configure_link(LS, LK, 1, 5);
        linkset_rec& ls = box_config.linksets[LS];
        ls.apc = APC;
        ls.slt = 4;
        ls.prio = 2;
        ls.ni = 2;
    }
    void TearDown() override {
        EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
        clear_log();
        mtp3_baudit();
        EXPECT_TRUE(lines_starting("W:mtp3_balloc:mtp3_baudit:in use").empty()) << dump_log();
    }

    static void configure_link(int l, int k, int facility, int slot) {
        linkset_rec& ls = box_config.linksets[l];
        ls.configured = 1;
        ls_link& lk = ls.links[k];
        lk.configured = 1;
        lk.facility = facility;
        lk.slot = slot;
        lk.slc = k;
        lk.fail = 0;
    }

    // A received link test message on (LS, LK), facility 1 slot 5; the octets
    // of the data area past `length` are set to 0xEE so that a read beyond the
    // received MSU shows up.
    static msu_bfr* received(const bytes& msu, int length_override = -1) {
        msu_bfr* b = mtp3_balloc();
        std::memset(b->data, 0xEE, sizeof b->data);
        std::memcpy(b->data + 3, msu.data(), msu.size());
        b->length = length_override >= 0 ? length_override : static_cast<int>(msu.size()) + 5;
        b->facility = 1;
        b->slot = 5;
        b->linkset = LS;
        b->link = LK;
        b->msg_type = 305;
        return b;
    }

    // The next buffer the pool hands out is filled with stale octets.
    static void stale_next_buffer() {
        msu_bfr* x = mtp3_balloc();
        std::memset(x->data, 0x5A, sizeof x->data);
        mtp3_bfree(x, 999);
    }

    // Label of a message from the adjacent node (OPC = opc) to this node.
    static bytes label_in(std::uint32_t opc, int sls) {
        msu_bfr t{};
        msu_set_label(&t, OWN_PC, opc, sls);
        return bytes(t.data + 4, t.data + 8);
    }
    static bytes label_out(std::uint32_t dpc, int sls) {
        msu_bfr t{};
        msu_set_label(&t, dpc, OWN_PC, sls);
        return bytes(t.data + 4, t.data + 8);
    }
    static bytes cat(std::initializer_list<bytes> parts) {
        bytes out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
};

TEST_F(SltcTest, LabelLayoutOfTheFixture) {
    // DPC 2000 = 0x7D0, OPC 0x2E6D, SLS 3: the ITU label written out by hand.
    EXPECT_EQ(label_out(APC, 3), (bytes{0xD0, 0x47, 0x9B, 0x3B}));
}

TEST_F(SltcTest, SltmBytesAndLinkFields) {
    struct {
        std::uint32_t slt;
        bytes after_label;  // octets 8 on
    } cases[] = {
        {4, {HEAD_SLTM, 0x40, 0x03, 0xA1, 0xA2, 0xA3}},
        {0, {HEAD_SLTM, 0x00}},
        {1, {HEAD_SLTM, 0x10, 0x03}},
        {15, {HEAD_SLTM, 0xF0, 0x03, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE}},
        // The length indicator has four bits: a larger slt is cut to 15.
        {40, {HEAD_SLTM, 0xF0, 0x03, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slt);
        fake_tarnel_reset();
        clear_log();
        box_config.linksets[LS].slt = c.slt;
        mtp3_send_sltm(LS, LK);
        auto sent = fake_tarnel_sent();
        ASSERT_EQ(sent.size(), 1u);
        const msu_bfr& m = sent[0];
        EXPECT_EQ(msu_of(m), cat({{0xA1}, label_out(APC, 3), c.after_label}));
        EXPECT_EQ(m.length, static_cast<int>(c.after_label.size()) + 10);
        EXPECT_EQ(m.facility, 1);
        EXPECT_EQ(m.slot, 5);
        EXPECT_EQ(m.linkset, LS);
        EXPECT_EQ(m.link, LK);
        EXPECT_EQ(log_lines(), (std::vector<std::string>{"I:mtp3_sltc:mtp3_send_sltm:linkset/link follow:2:3"}))
            << dump_log();
    }
}

TEST_F(SltcTest, SltmPriorityAndNetworkIndicatorFromLinkSet) {
    linkset_rec& ls = box_config.linksets[LS];
    ls.prio = 7;  // only the low two bits are used
    ls.ni = 1;
    mtp3_send_sltm(LS, LK);
    ASSERT_EQ(fake_tarnel_sent().size(), 1u);
    EXPECT_EQ(fake_tarnel_sent()[0].data[3], 0x71);
}

TEST_F(SltcTest, SltmWithheldOnFailedBlockedOrInhibitedLink) {
    for (int ls_link::*word : {&ls_link::fail, &ls_link::lblk, &ls_link::lin, &ls_link::rblk, &ls_link::rin}) {
        fake_tarnel_reset();
        clear_log();
        ls_link& lk = box_config.linksets[LS].links[LK];
        lk.*word = -1;
        mtp3_send_sltm(LS, LK);
        EXPECT_TRUE(fake_tarnel_sent().empty());
        EXPECT_EQ(log_lines(),
                  (std::vector<std::string>{"I:mtp3_sltc:mtp3_send_sltm:withheld on fbi link:linkset/link follow:2:3"}));
        lk.*word = 0;
    }
}

TEST_F(SltcTest, PeriodicTestSendsOnConfiguredAvailableLinksOfTestedLinkSets) {
    box_config.linksets[LS].links[LK].sig_link_avail = -1;
    configure_link(LS, 4, 1, 6);  // not available to traffic: skipped
    configure_link(LS, 9, 1, 7);  // available but failed: withheld
    box_config.linksets[LS].links[9].sig_link_avail = -1;
    box_config.linksets[LS].links[9].fail = -1;
    configure_link(0, 0, 0, 1);   // slt 0: link set not tested
    box_config.linksets[0].links[0].sig_link_avail = -1;
    configure_link(7, 15, 2, 3);  // the last link of the last-but-one link set
    box_config.linksets[7].slt = 2;
    box_config.linksets[7].links[15].sig_link_avail = -1;
    box_config.linksets[9].slt = 3;  // not configured
    box_config.linksets[9].links[0].configured = 1;
    box_config.linksets[9].links[0].sig_link_avail = -1;
    box_config.linksets[247].slt = 1;
    configure_link(247, 0, 3, 0);
    box_config.linksets[247].links[0].sig_link_avail = -1;
    box_config.linksets[247].links[1].sig_link_avail = -1;  // not configured

    sltc_send_all();

    auto sent = fake_tarnel_sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].linkset, LS);
    EXPECT_EQ(sent[0].link, LK);
    EXPECT_EQ(sent[1].linkset, 7);
    EXPECT_EQ(sent[1].link, 15);
    EXPECT_EQ(sent[1].data[9], 0x20);
    EXPECT_EQ(sent[1].data[10], 15);
    EXPECT_EQ(sent[2].linkset, 247);
    EXPECT_EQ(sent[2].link, 0);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "I:mtp3_sltc:mtp3_send_sltm:linkset/link follow:2:3",
                               "I:mtp3_sltc:mtp3_send_sltm:withheld on fbi link:linkset/link follow:2:9",
                               "I:mtp3_sltc:mtp3_send_sltm:linkset/link follow:7:15",
                               "I:mtp3_sltc:mtp3_send_sltm:linkset/link follow:247:0",
                           }));
}

TEST_F(SltcTest, SltmAnsweredWithSltaThroughDiscrimination) {
    // NI 2 (the link set's), priority 1, SI 1; the SLS is not the link's SLC
    // (not checked): the SLTA goes to the apc and echoes the SLS, the SIO,
    // octet 9 (with its spare bits) and the pattern.
    const bytes pattern = {0x0B, 0x01, 0x02, 0xFF, 0x00};
    msu_bfr* b = received(cat({{0x91}, label_in(APC, 9), {HEAD_SLTM, 0x55}, pattern}));
    stale_next_buffer();
    mtp3_hmdc(b);
    auto sent = fake_tarnel_sent();
    ASSERT_EQ(sent.size(), 1u) << dump_log();
    const msu_bfr& a = sent[0];
    EXPECT_EQ(msu_of(a), cat({{0x91}, label_out(APC, 9), {HEAD_SLTA, 0x55}, pattern}));
    EXPECT_EQ(a.length, 17);
    EXPECT_EQ(a.facility, 1);
    EXPECT_EQ(a.slot, 5);
    EXPECT_EQ(a.linkset, LS);
    EXPECT_EQ(a.link, LK);
    EXPECT_TRUE(has_line("I:mtp3_sltc:mtp3_send_slta:facility/slot id follow:1:5")) << dump_log();
    EXPECT_TRUE(lines_starting("W:").empty()) << dump_log();
}

TEST_F(SltcTest, SltmWithEmptyPatternAnsweredWithEmptyPattern) {
    msu_bfr* b = received(cat({{0x81}, label_in(APC, 3), {HEAD_SLTM, 0x00}}));
    mtp3_sltc(b, &b->data[3]);
    auto sent = fake_tarnel_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(msu_of(sent[0]), cat({{0x81}, label_out(APC, 3), {HEAD_SLTA, 0x00}}));
    EXPECT_EQ(sent[0].length, 12);
    EXPECT_TRUE(lines_starting("W:").empty()) << dump_log();
}

TEST_F(SltcTest, SltmOnInhibitedLinkNotAnsweredAndReleased) {
    box_config.linksets[LS].links[LK].lin = -1;
    msu_bfr* b = received(cat({{0x81}, label_in(APC, 3), {HEAD_SLTM, 0x10, 0x03}}));
    mtp3_sltc(b, &b->data[3]);
    EXPECT_TRUE(fake_tarnel_sent().empty());
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{"I:mtp3_sltc:mtp3_send_slta:withheld on fbi link:linkset/link follow:2:3"}));
}

TEST_F(SltcTest, SltmShorterThanItsLengthIndicatorDiscardedWithoutAnswer) {
    // The length indicator announces more pattern than arrived (or octet 9
    // itself is missing): an answer could only be a malformed SLTA, so the
    // SLTM is discarded with its warning and nothing is sent.
    struct {
        bytes msu;
        int li, got;
    } cases[] = {
        {cat({{0x81}, label_in(APC, 3), {HEAD_SLTM, 0x80, 0x03, 0xA1}}), 8, 2},
        {cat({{0x81}, label_in(APC, 3), {HEAD_SLTM, 0xF0}}), 15, 0},
        {cat({{0x81}, label_in(APC, 3), {HEAD_SLTM}}), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.li);
        fake_tarnel_reset();
        clear_log();
        msu_bfr* b = received(c.msu);
        mtp3_sltc(b, &b->data[3]);
        EXPECT_TRUE(fake_tarnel_sent().empty());
        EXPECT_EQ(lines_starting("W:"),
                  (std::vector<std::string>{"W:mtp3_sltc:mtp3_send_slta:SLTM length indicator runs past received "
                                            "MSU:length-indicator/pattern-octets-received/lsi/li follow:" +
                                            std::to_string(c.li) + ":" + std::to_string(c.got) + ":2:3"}));
    }
}

TEST_F(SltcTest, SltmLongerThanItsLengthIndicatorEchoedWithoutStaleOctets) {
    // Length indicator 1 but three octets after it: the answer keeps the
    // received length and echoes all three, never the pool's stale octets.
    const bytes msu = cat({{0x81}, label_in(APC, 3), {HEAD_SLTM, 0x10, 0x03, 0x44, 0x45}});
    msu_bfr* b = received(msu);
    stale_next_buffer();
    mtp3_sltc(b, &b->data[3]);
    auto sent = fake_tarnel_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(msu_of(sent[0]), cat({{0x81}, label_out(APC, 3), {HEAD_SLTA, 0x10, 0x03, 0x44, 0x45}}));
    EXPECT_TRUE(lines_starting("W:").empty()) << dump_log();
}

TEST_F(SltcTest, SltaCheckedAgainstLinkSetPattern) {
    // slt 4 on the link set, SLC 3: the expected pattern is 03 A1 A2 A3.
    const std::string w0 = "W:mtp3_sltc:mtp3_validate_slta:SLTA pattern octet 0 mismatch:"
                           "pattern-octet-0/slc-of-link/lsi/li valuesfollow:";
    const std::string wi = "W:mtp3_sltc:mtp3_validate_slta:SLTA pattern match:expect:got:lsi/li valuesfollow:";
    const std::string wli = "W:mtp3_sltc:mtp3_validate_slta:SLTA length indicator runs past received MSU:"
                            "length-indicator/pattern-octets-received/lsi/li follow:";
    const std::string wshort = "W:mtp3_sltc:mtp3_validate_slta:SLTA shorter than test pattern:"
                               "slt/pattern-octets-received/lsi/li follow:";
    struct {
        const char* name;
        bytes after_heading;  // octet 9 on
        std::vector<std::string> warnings;
    } cases[] = {
        {"correct", {0x40, 0x03, 0xA1, 0xA2, 0xA3}, {}},
        {"octet 0 wrong", {0x40, 0x07, 0xA1, 0xA2, 0xA3}, {w0 + "7:3:2:3"}},
        {"octets 1 and 3 wrong", {0x40, 0x03, 0x00, 0xA2, 0xB3}, {wi + "161:0:2:3", wi + "163:179:2:3"}},
        // The length indicator is not used: a correct pattern with a smaller
        // indicator passes, and a wrong octet beyond it is still found.
        {"small indicator, correct", {0x10, 0x03, 0xA1, 0xA2, 0xA3}, {}},
        {"small indicator, octet 2 wrong", {0x20, 0x03, 0xA1, 0x99, 0xA3}, {wi + "162:153:2:3"}},
        // Octets past slt are not compared.
        {"longer than slt", {0x60, 0x03, 0xA1, 0xA2, 0xA3, 0x00, 0x00}, {}},
        // Only what arrived is compared; the shortfall is reported.
        {"two octets of four", {0x20, 0x03, 0xA1}, {wshort + "4:2:2:3"}},
        {"indicator past the MSU", {0x70, 0x03, 0xA1, 0xA2, 0xA3}, {wli + "7:4:2:3"}},
        {"two of four, octet 1 wrong", {0x40, 0x03, 0x00}, {wli + "4:2:2:3", wshort + "4:2:2:3", wi + "161:0:2:3"}},
        {"octet 9 missing", {}, {wli + "0:0:2:3", wshort + "4:0:2:3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_log();
        msu_bfr* b = received(cat({{0x81}, label_in(APC, 3), {HEAD_SLTA}, c.after_heading}));
        mtp3_sltc(b, &b->data[3]);
        EXPECT_EQ(lines_starting("W:"), c.warnings);
        EXPECT_TRUE(has_line("I:mtp3_sltc:mtp3_validate_slta:facility/slot id follow:1:5"));
    }
    EXPECT_TRUE(fake_tarnel_sent().empty());
}

TEST_F(SltcTest, SltaWithSltZero) {
    // The link in service sends an SLTM with an empty pattern when slt is 0;
    // its SLTA compares nothing and warns about nothing.
    box_config.linksets[LS].slt = 0;
    msu_bfr* b = received(cat({{0x81}, label_in(APC, 3), {HEAD_SLTA, 0x00}}));
    mtp3_sltc(b, &b->data[3]);
    EXPECT_TRUE(lines_starting("W:").empty()) << dump_log();
}

TEST_F(SltcTest, InvalidH1LoggedAndReleased) {
    for (std::uint8_t h0h1 : {0x31, 0x01, 0xF1}) {
        clear_log();
        msu_bfr* b = received(cat({{0x82}, label_in(APC, 3), {h0h1, 0x00}}));
        mtp3_sltc(b, &b->data[3]);
        EXPECT_EQ(log_lines(), (std::vector<std::string>{"I:mtp3_sltc:mtp3_sltc:RX invalid H1 value:facility/slot "
                                                         "id/H1 code follow:1:5:" +
                                                         std::to_string(h0h1 >> 4)}));
    }
    EXPECT_TRUE(fake_tarnel_sent().empty());
}

TEST_F(SltcTest, PrintSltListsMessageToSystemLog) {
    syslog_capture_start();
    msu_bfr* b = received(cat({{0x81}, label_in(APC, 3), {HEAD_SLTM, 0x20, 0x03, 0xA1}}));
    b->data[0] = 0x12;
    b->data[1] = 0x34;
    b->data[2] = 0x0C;
    b->data[14] = 0x00;
    b->data[15] = 0x01;
    b->length = 16;
    print_slt(b, "rx sltm");
    mtp3_bfree(b, 1);
    syslog_capture_stop();
    std::vector<std::string> listing;
    for (const auto& s : syslog_captured())
        if (s.rfind("S:mtp3_sltc", 0) == 0) listing.push_back(s);
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0],
              "S:mtp3_sltc:print_slt:rx sltm:\n\tSI 0x01 PRIO 0x0 NI 0x2\n"
              "\tdpc 11885 opc 2000 sls 3\n"
              "\t0x12 0x34 0x0c 0x81 0x6d 0x2e 0xf4 0x31\n"
              "\t0x11 0x20 0x03 0xa1 0xee 0xee 0x00 0x01\n");
    // A length that is not a multiple of eight ends with single octets.
    syslog_capture_start();
    b = received(cat({{0x81}, label_in(APC, 3), {HEAD_SLTM, 0x00}}));
    b->length = 11;
    print_slt(b, "");
    mtp3_bfree(b, 1);
    syslog_capture_stop();
    listing.clear();
    for (const auto& s : syslog_captured())
        if (s.rfind("S:mtp3_sltc", 0) == 0) listing.push_back(s);
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0].substr(listing[0].find("sls 3\n") + 6),
              "\t0xee 0xee 0xee 0x81 0x6d 0x2e 0xf4 0x31\n0x11 0x00 0xee ");
}

}  // namespace
