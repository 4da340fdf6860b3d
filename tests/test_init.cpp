// Section readers of the configuration file and the network tables they
// fill; the card start-up steps against the recording card fake.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/conf.hpp"
#include "daemon/init.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "tests/fake_tarnel.hpp"
#include "tests/test_support.hpp"

namespace {
std::string timers_section() {
    std::string s = "[MTP3TIMERS]\n";
    for (int n = 1; n <= 37; ++n) s += std::to_string(n) + " " + std::to_string(n) + ".0" + std::to_string(n % 10) + "\n";
    return s;
}

// The head of a configuration: [GLOBAL] .. [CROSSLINK].
const std::string head =
    "# node A\n"
    "[GLOBAL]\n"
    "0.8 ITU 1001 0\n"
    "stray line skipped before the command channel\n"
    "[CLI]\n"
    "  127.0.0.1 9601\n"
    "\t127.0.0.2 9602\n"
    "[CROSSLINK]\n"
    "DUPLEX 10.0.0.1 7001 10.0.0.2 7002\n";

// Three MTP2 links: links 0 and 1 are on facility 0, slots 15 and 16, in link set 0, and link 2 is
// on facility 1, slot 0. Link set rows list MTP2 link indices in 16 fields after five leading
// fields, with na for an empty field. Paths name link sets A and B, and routes name a primary
// path, an alternate path and a crosslink flag.
const std::string good_tail =
    "[FACILITIES]\n"
    "0 1 4 no\n"
    "1 3 8 Yes\n"
    "end\n"
    "[MTP2LINKS]\n"
    "0 0 15 0 0 1 45.00 5.00 1.50 0.60 8.20 3.00 1.50 0.10\n"
    "1 0 16 0 1 0 1.01 2.02 3.03 4.04 5.05 6.06 7.07 8.08\n"
    "2 1 0 1 3 2 0.00 0.00 0.00 0.00 0.00 0.00 0.00 999.99\n"
    "end\n" +
    timers_section() +
    "[MTP3LINKSETS]\n"
    "0 2002 4 0 2 0 1 na na na na na na na na na na na na na na\n"
    "1 3003 8 1 3 na na na 2 na na na na na na na na na na na na\n"
    "2 4004 4 0 2 na na na na na na na na na na na na na na na na\n"
    "end\n"
    "[PATHS]\n"
    "0 0 na\n"
    "1 0 1\n"
    "2 2 2\n"
    "end\n"
    "[OUTB_ROUTES]\n"
    "0 2002 MTP3 0 na no\n"
    "1 3003 M3UA 1 0 yes\n"
    "end\n";

// Gives each test a fresh temporary file. Verbose mode and group are cleared before and after each
// test because conf_global reads the group only with verbose mode on.
class InitTest : public VelarnTest {
protected:
    std::string path;
    void SetUp() override {
        VelarnTest::SetUp();
        // mkstemp creates the file and replaces the XXXXXX in tmpl; the descriptor is closed
        // because open_text rewrites the file by name.
        char tmpl[] = "/tmp/velarn_init_XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path = tmpl;
        verbose_mode = 0;
        verbose_group = 0;
    }
    void TearDown() override {
        unlink(path.c_str());
        verbose_mode = 0;
        verbose_group = 0;
    }
    void open_text(const std::string& text) {
        // The temporary ofstream is flushed and closed at the end of this statement, before
        // open_conf_file reads the file.
        std::ofstream(path, std::ios::trunc) << text;
        open_conf_file(path.c_str());
    }
    // Calls the readers in file order. Each one looks for its own tag next, so a section met early
    // is reported as "section out of place" by the reader that was due.
    static void read_all() {
        conf_global();
        conf_cli();
        conf_crosslink();
        conf_card_facilities();
        conf_mtp2links();
        conf_mtp3timers();
        conf_mtp3linksets();
        conf_paths();
        conf_routes();
    }
    // Builds the expected fatal line of an init reader, with the run-time file name in the
    // ill-formed prefix.
    std::string fatal_init(const std::string& function, const std::string& rest) {
        return "F:init:" + function + ":Ill-formed configuration file:" + path + ":" + rest;
    }
};

// Reads 4 bytes at a byte offset into a record in host byte order, without needing alignment, to
// check the record layout the card module receives.
template <typename T>
std::uint32_t word_at(const T& rec, std::size_t offset) {
    std::uint32_t w;
    std::memcpy(&w, reinterpret_cast<const std::uint8_t*>(&rec) + offset, 4);
    return w;
}

TEST_F(InitTest, GoodFileFillsEveryTable) {
    open_text(head + good_tail);
    read_all();

    EXPECT_EQ(box_config.own_pc, 1001u);
    EXPECT_STREQ(box_config.cli_local_addr, "127.0.0.1");
    EXPECT_EQ(box_config.cli_local_port, 9601u);
    EXPECT_STREQ(box_config.cli_remote_addr, "127.0.0.2");
    EXPECT_EQ(box_config.cli_remote_port, 9602u);
    EXPECT_EQ(box_config.crosslink_duplex, -1);
    EXPECT_STREQ(box_config.xlink_local_addr, "10.0.0.1");
    EXPECT_EQ(box_config.xlink_local_port, 7001u);
    EXPECT_STREQ(box_config.xlink_remote_addr, "10.0.0.2");
    EXPECT_EQ(box_config.xlink_remote_port, 7002u);

    // Facility table bytes as the card module reads them.
    const facility_rec& f0 = facility_table[0];
    // Facility 0 record: the configured flag -1 as all ones at offset 0, 16 zero bytes, the values
    // 4, 0 and 1 at offsets 20, 24 and 28, and the card name at 32.
    EXPECT_EQ(word_at(f0, 0), 0xFFFFFFFFu);
    for (std::size_t o = 4; o < 20; ++o) EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&f0)[o], 0) << o;
    EXPECT_EQ(word_at(f0, 20), 4u);
    EXPECT_EQ(word_at(f0, 24), 0u);
    EXPECT_EQ(word_at(f0, 28), 1u);
    // The array is zero-padded to 32 bytes, so the compare also checks the padding after
    // "tdmcard1", which is built from card number 1.
    char name[32] = "tdmcard1";
    EXPECT_EQ(std::memcmp(reinterpret_cast<const std::uint8_t*>(&f0) + 32, name, 32), 0);
    EXPECT_EQ(word_at(f0, 2436), 0u);  // the later link on facility 0 says 0
    // Slots start at byte 64 and take 76 bytes each, so slot 15 starts at 64 + 76 * 15 = 1204.
    const std::size_t s15 = 64 + 76 * 15;
    EXPECT_EQ(word_at(f0, s15 + 0), 0xFFFFFFFFu);
    EXPECT_EQ(word_at(f0, s15 + 4), 0u);
    EXPECT_EQ(word_at(f0, s15 + 8), 0u);
    // The interface name is w, the card number, g and the slot plus one: card 1 slot 15 gives
    // w1g16, and card 3 slot 0 gives w3g1.
    char ifn[32] = "w1g16";
    EXPECT_EQ(std::memcmp(reinterpret_cast<const std::uint8_t*>(&f0) + s15 + 12, ifn, 32), 0);
    // Timer positions 1, 2, 3, 5, 4, 6, 7, 8 in microseconds.
    const std::uint32_t t15[8] = {45000000, 5000000, 1500000, 8200000, 600000, 3000000, 1500000, 100000};
    // The row gives T4 as 0.60 and T5 as 8.20, so 8200000 stands fourth and 600000 fifth. Each
    // value is seconds with two decimals, so 1.50 becomes 1500000.
    for (int t = 0; t < 8; ++t) EXPECT_EQ(word_at(f0, s15 + 44 + 4 * t), t15[t]) << t;
    const std::uint32_t t16[8] = {1010000, 2020000, 3030000, 5050000, 4040000, 6060000, 7070000, 8080000};
    for (int t = 0; t < 8; ++t) EXPECT_EQ(f0.slots[16].mtp2_timers[t], t16[t]) << t;
    EXPECT_EQ(f0.slots[16].link, 1);
    // Slot 14 stays unconfigured because only slots 15 and 16 are listed for facility 0.
    EXPECT_EQ(f0.slots[14].configured, 0);
    const facility_rec& f1 = facility_table[1];
    EXPECT_EQ(f1.configured, -1);
    EXPECT_EQ(f1.clear_channel, 1);
    EXPECT_EQ(f1.frames_in_packet, 8);
    EXPECT_STREQ(f1.card_name, "tdmcard3");
    EXPECT_STREQ(f1.slots[0].if_name, "w3g1");
    // 999.99 s is 999990000 microseconds, which still fits in 32 bits.
    EXPECT_EQ(f1.slots[0].mtp2_timers[7], 999990000u);
    EXPECT_EQ(f1.pcr_basic, 2);
    EXPECT_EQ(facility_table[2].configured, 0);

    // Each record holds the facility type the reader sets, followed by the row's next five fields.
    const mtp2link_rec want_links[3] = {{92, 0, 15, 0, 0, 1}, {92, 0, 16, 0, 1, 0}, {92, 1, 0, 1, 3, 2}};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(std::memcmp(&mtp2link_table[i], &want_links[i], sizeof(mtp2link_rec)), 0) << i;
    // Entry 3 is not listed and keeps facility type 0.
    EXPECT_EQ(mtp2link_table[3].facility_type, 0);

    // Line n gives n seconds and n mod 10 hundredths: "13 13.03" becomes 13 s and 30000000 ns.
    for (int n = 1; n <= 37; ++n) {
        EXPECT_EQ(box_config.mtp3_timers[n].sec, n);
        EXPECT_EQ(box_config.mtp3_timers[n].nsec, (n % 10) * 10000000);
    }

    const linkset_rec& ls0 = box_config.linksets[0];
    EXPECT_EQ(ls0.configured, 1);
    EXPECT_EQ(ls0.facility_type, 92);
    EXPECT_EQ(ls0.apc, 2002u);
    EXPECT_EQ(ls0.slt, 4u);
    EXPECT_EQ(ls0.prio, 0u);
    EXPECT_EQ(ls0.ni, 2u);
    EXPECT_EQ(ls0.emergency, -1);
    EXPECT_EQ(ls0.llsc_state, 0);
    EXPECT_EQ(ls0.l4_report_hold, 0);
    // MTP2 link 1 is the second entry in link set 0's list, so it becomes link 1 with SLC 1 on
    // facility 0, slot 16.
    EXPECT_EQ(ls0.links[1].configured, 1);
    EXPECT_EQ(ls0.links[1].facility, 0);
    EXPECT_EQ(ls0.links[1].slot, 16);
    EXPECT_EQ(ls0.links[1].slc, 1);
    EXPECT_EQ(ls0.links[1].tlac_state, 1);
    EXPECT_EQ(ls0.links[1].fail, -1);
    EXPECT_EQ(ls0.links[1].lsac_state, 0);
    EXPECT_EQ(ls0.links[2].configured, 0);
    const linkset_rec& ls1 = box_config.linksets[1];
    // MTP2 link 2 is the fourth entry in link set 1's list, so it becomes link 3 with SLC 3.
    EXPECT_EQ(ls1.links[3].configured, 1);
    EXPECT_EQ(ls1.links[3].facility, 1);
    EXPECT_EQ(ls1.links[3].slot, 0);
    EXPECT_EQ(ls1.links[3].slc, 3);
    EXPECT_EQ(ls1.prio, 1u);
    // A link set without links is configured all the same.
    EXPECT_EQ(box_config.linksets[2].configured, 1);
    EXPECT_EQ(box_config.linksets[2].facility_type, 0);
    EXPECT_EQ(box_config.linksets[3].configured, 0);

    // na for link set B reads as -1.
    EXPECT_EQ(box_config.paths[0].ls_b, -1);
    EXPECT_EQ(box_config.paths[1].ls_a, 0);
    EXPECT_EQ(box_config.paths[1].ls_b, 1);
    // Each link set records the paths it takes part in: link set 0 is side A of paths 0 and 1, and
    // link set 1 is side B of path 1.
    EXPECT_EQ(ls0.path_count, 2);
    EXPECT_EQ(ls0.paths[0], 0);
    EXPECT_EQ(ls0.paths[1], 1);
    EXPECT_EQ(ls1.path_count, 1);
    EXPECT_EQ(ls1.paths[0], 1);
    EXPECT_EQ(box_config.linksets[2].path_count, 2);  // same link set on both sides: entered twice

    const route_rec& r0 = route_table[0];
    EXPECT_EQ(r0.configured, -1);
    EXPECT_EQ(r0.dpc, 2002u);
    EXPECT_EQ(r0.protocol, 1);
    EXPECT_EQ(r0.crosslink, 0);
    // A route path holds the path index and its link sets A and B, followed by two fields that are
    // 5 in every case here; none is the form for an alternate given as na.
    const route_path p0 = {0, 0, -1, 5, 5};
    const route_path none = {-1, -1, -1, 5, 5};
    EXPECT_EQ(std::memcmp(&r0.primary, &p0, sizeof p0), 0);
    EXPECT_EQ(std::memcmp(&r0.alternate, &none, sizeof none), 0);
    const route_rec& r1 = route_table[1];
    EXPECT_EQ(r1.protocol, 2);
    EXPECT_EQ(r1.crosslink, 1);
    const route_path p1 = {1, 0, 1, 5, 5};
    EXPECT_EQ(std::memcmp(&r1.primary, &p1, sizeof p1), 0);
    // Route 1's alternate is path 0, so it matches route 0's primary.
    EXPECT_EQ(std::memcmp(&r1.alternate, &p0, sizeof p0), 0);
    EXPECT_EQ(route_table[2].configured, 0);

    // Looks up the link set by adjacent point code; an unknown code gives -1.
    EXPECT_EQ(find_ls_by_apc(3003), 1);
    EXPECT_EQ(find_ls_by_apc(9999), -1);
}

TEST_F(InitTest, ReadersLogTheirEntries) {
    velarn_test_reset(0);
    open_text(head + good_tail);
    read_all();
    // has_line requires each line only to appear somewhere in the log, not in order; dump_log
    // shows the whole log when one is missing.
    for (const char* l : {"I:init:conf_card_facilities:facility card name:tdmcard3",
                          "I:init:conf_mtp2links:Mark:0",
                          "I:init:conf_mtp2links:link interface name:w1g16",
                          "I:init:conf_mtp2links:fi/si/ls/link follow:1:0:1:3",
                          "I:init:get_mtp2link_ft_fi_si:get fi and si for LS/SLC:1:15",
                          "I:init:get_mtp2link_ft_fi_si:found link: FI/SI/LS/Link:1:0:1:3",
                          "I:init:conf_paths:ls-path association:A:ls/path assoc. cnt/path:0:2:1",
                          "I:init:conf_paths:ls-path association:B:ls/path assoc. cnt/path:1:1:1",
                          "I:init:conf_routes:Mark:0"})
        EXPECT_TRUE(has_line(l)) << l << "\n" << dump_log();
}

TEST_F(InitTest, VerboseGroupIsReadOnlyWithVerboseMode) {
    // With verbose mode off, the trailing 12 is not read, so verbose_group stays 0; the variant
    // ITUx is also accepted here.
    open_text("[GLOBAL]\n0.8 ITUx 77 12\n");
    conf_global();
    EXPECT_EQ(box_config.own_pc, 77u);
    EXPECT_EQ(verbose_group, 0);
    verbose_mode = -1;
    velarn_test_reset();
    open_text("[GLOBAL]\n0.8 ITU 77 12\n");
    conf_global();
    EXPECT_EQ(verbose_group, 12);
    // With verbose mode on, the group becomes required, and a line without it is fatal in
    // get_uint32_t.
    open_text("[GLOBAL]\n0.8 ITU 77\n");
    EXPECT_EQ(expect_fatal([] { conf_global(); }),
              "F:../common/conf:get_uint32_t:Ill-formed configuration file:" + path + ":verbose group:missing uint32_t");
}

TEST_F(InitTest, CrosslinkOtherThanDuplexNeedsNoAddresses) {
    // A first word other than DUPLEX sets crosslink_duplex to 0 without reading the rest of the
    // line, and conf_card_facilities then finds its tag on the next line.
    open_text("[CROSSLINK]\nSIMPLEX whatever\n[FACILITIES]\nend\n");
    conf_crosslink();
    EXPECT_EQ(box_config.crosslink_duplex, 0);
    conf_card_facilities();
}

// A full list is still closed by an "end" line.
TEST_F(InitTest, EightFacilitiesAndTheClosingLine) {
    std::string f = "[FACILITIES]\n";
    // Facility i uses card number i + 1, so index 7 gives tdmcard8.
    for (int i = 0; i < 8; ++i) f += std::to_string(i) + " " + std::to_string(i + 1) + " 4 no\n";
    open_text(f + "end\n");
    conf_card_facilities();
    EXPECT_EQ(facility_table[7].configured, -1);
    EXPECT_STREQ(facility_table[7].card_name, "tdmcard8");
    velarn_test_reset();
    // A ninth row with index 8, where the end line is due, is fatal.
    open_text(f + "8 9 4 no\n");
    EXPECT_EQ(expect_fatal([] { conf_card_facilities(); }), fatal_init("conf_card_facilities", "unexpected index value"));
}

TEST_F(InitTest, TenPathsPerLinkSetAndNoMore) {
    std::string s = "[PATHS]\n";
    for (int i = 0; i < 10; ++i) s += std::to_string(i) + " 5 na\n";
    // Paths may name only configured link sets, so 5 and 6 are marked configured again after each
    // reset.
    const auto five_and_six = [] { box_config.linksets[5].configured = box_config.linksets[6].configured = 1; };
    five_and_six();
    open_text(s + "end\n");
    // All 10 paths have link set 5 on side A, which fills its list of 10.
    conf_paths();
    EXPECT_EQ(box_config.linksets[5].path_count, 10);
    velarn_test_reset();
    five_and_six();
    // An eleventh path with link set 5 on side B fails naming side B and the count 10; one with 5
    // on side A fails naming side A.
    open_text(s + "10 6 5\n");
    EXPECT_EQ(expect_fatal([] { conf_paths(); }), "F:init:conf_paths:ls associated with too many paths:B:ls/count follow:5:10");
    velarn_test_reset();
    five_and_six();
    open_text(s + "10 5 na\n");
    EXPECT_EQ(expect_fatal([] { conf_paths(); }), "F:init:conf_paths:ls associated with too many paths:A:ls/count follow:5:10");
}

// Malformed sections: the exact fatal line.  Each case is the configuration
// after the head; the readers run in start-up order.
TEST_F(InitTest, MalformedSectionsAreFatal) {
    const std::string fac = "[FACILITIES]\n0 1 4 no\nend\n";
    const std::string links = "[MTP2LINKS]\n0 0 1 0 0 0 1.00 1.00 1.00 1.00 1.00 1.00 1.00 1.00\nend\n";
    const std::string t = timers_section();
    const std::string ls = "[MTP3LINKSETS]\n0 2002 4 0 2 0 na na na na na na na na na na na na na na na\nend\n";
    const std::string paths = "[PATHS]\n0 0 na\nend\n";
    struct fatal_case {
        std::string text;   // replaces everything after [CROSSLINK]'s line, or the whole file when starting with "!"
        std::string line;   // "@" stands for "F:init:" and "ILL" for the ill-formed prefix with the file name
    };
    // The revision is compared as written, so 0.80 is refused beside 0.8. 16384 (2 to the power
    // 14) is the first point code refused. The cases mark the index limits: facility 8, slot 31,
    // link set 248 and link 16 are out of range, while slot 30, link set 247 and link 15 pass on
    // to later checks.
    const fatal_case cases[] = {
        {"!# only a comment\nstray\n", "@conf_global:ILL:missing [GLOBAL] tag"},
        // A section out of order is named, not the one that was due.
        {"!# only a comment\n[CLI]\n", "@conf_global:ILL:section out of place:found/expected follow:[CLI]:[GLOBAL]"},
        {"![GLOBAL]\n", "@conf_global:ILL:missing [GLOBAL] data line"},
        {"![GLOBAL]\n0.80 ITU 1\n", "@conf_global:config file revision mismatch:revision-found/revision-required:0.80:0.8"},
        {"![GLOBAL]\n0.9 ITU 1\n", "@conf_global:config file revision mismatch:revision-found/revision-required:0.9:0.8"},
        {"![GLOBAL]\n0.8\n", "@conf_global:ILL:missing variant"},
        {"![GLOBAL]\n0.8 ANSI 1\n", "@conf_global:\"ITU\" not found:found this instead:ANSI"},
        {"![GLOBAL]\n0.8 ITU 1\n", "F:../common/conf:find_symbol:EOF found when looking for:[CLI]"},
        {"![GLOBAL]\n0.8 ITU 1\n[CLI]\n1.2.3.4 5\n1.2.3.4 6\n[CROSSLINK]\n", "@conf_crosslink:ILL:missing [CROSSLINK] data line"},
        {"![GLOBAL]\n0.8 ITU 1\n[CLI]\n1.2.3.4 5\n1.2.3.4 6\nx\n[CROSSLINK]\n", "@conf_crosslink:ILL:missing [CROSSLINK] tag"},
        {"x\n[FACILITIES]\n", "@conf_card_facilities:ILL:missing [FACILITIES] tag"},
        {"[FACILITIES]\n1 1 4 no\n", "@conf_card_facilities:ILL:unexpected index value"},
        {fac + "[MTP2LINKS]\n0 8 1 0 0 0", "@conf_mtp2links:ILL:facility index value out of range"},
        {fac + "[MTP2LINKS]\n0 1 1 0 0 0", "@conf_mtp2links:ILL:facility not configured"},
        {fac + "[MTP2LINKS]\n0 0 31 0 0 0", "@conf_mtp2links:ILL:slot index value out of range"},
        {fac + "[MTP2LINKS]\n0 0 30 248 0 0", "@conf_mtp2links:ILL:linkset index value out of range"},
        {fac + "[MTP2LINKS]\n0 0 30 247 16 0", "@conf_mtp2links:ILL:link index value out of range"},
        {fac + "[MTP2LINKS]\n0 0 30 247 15 0 1.00\n", "@get_mtp2_timer_value:ILL:missing timer value"},
        {fac + "[MTP2LINKS]\n0 0 30 247 15 0 1.00 1.0\n", "@get_mtp2_timer_value:ILL:badly formed timer value (sec.usec):1.0"},
        {fac + "[MTP2LINKS]\n1 0 1 0 0 0\n", "@conf_mtp2links:ILL:unexpected index value"},
        {fac + "[MTP3TIMERS]\n", "@conf_mtp2links:ILL:section out of place:found/expected follow:[MTP3TIMERS]:[MTP2LINKS]"},
        {fac + links + "[MTP3TIMERS]\n1 1.00\n3 1.00\n", "@conf_mtp3timers:ILL:unexpected index value"},
        {fac + links + "[MTP3LINKSETS]\n", "@conf_mtp3timers:ILL:section out of place:found/expected follow:[MTP3LINKSETS]:[MTP3TIMERS]"},
        {fac + links + "MTP3TIMERS\n", "@conf_mtp3timers:ILL:missing [MTP3TIMERS] tag"},
        {fac + links + t + "0 1.00\n", "@conf_mtp3linksets:ILL:missing [MTP3LINKSETS] tag"},
        {fac + links + t + "[MTP3LINKSETS]\n0 1 4 0 2 248\n", "@get_mtp2link_ft_fi_si:ILL:MTP2 link index value out of range"},
        // A link never listed in [MTP2LINKS], before or after a listed one.
        {fac + links + t + "[MTP3LINKSETS]\n0 2002 4 0 2 0 5\n",
         "@get_mtp2link_ft_fi_si:ILL:[MTP3LINKSETS]:entry 0:MTP2 link not configured:MTP2 link follows:5"},
        {fac + links + t + "[MTP3LINKSETS]\n0 2002 4 0 2 5 0\n",
         "@get_mtp2link_ft_fi_si:ILL:[MTP3LINKSETS]:entry 0:MTP2 link not configured:MTP2 link follows:5"},
        // One MTP2 link in two link sets, or twice in one.
        {fac + links + t + "[MTP3LINKSETS]\n0 2002 4 0 2 0 na na na na na na na na na na na na na na na\n1 3003 4 0 2 0\n",
         "@get_mtp2link_ft_fi_si:ILL:[MTP3LINKSETS]:entry 1:MTP2 link already in a link set:MTP2 link/link set follow:0:0"},
        {fac + links + t + "[MTP3LINKSETS]\n0 2002 4 0 2 0 0\n",
         "@get_mtp2link_ft_fi_si:ILL:[MTP3LINKSETS]:entry 0:MTP2 link already in a link set:MTP2 link/link set follow:0:0"},
        // Two MTP2 links on one timeslot.
        {fac + "[MTP2LINKS]\n0 0 1 0 0 0 1.00 1.00 1.00 1.00 1.00 1.00 1.00 1.00\n1 0 1 1 0 0 1.00",
         "@conf_mtp2links:ILL:[MTP2LINKS]:entry 1:timeslot already in use:facility/slot follow:0:1"},
        // Point codes: 14 bits, the adjacent one not the own one, one link set per adjacent node.
        {"![GLOBAL]\n0.8 ITU 16384\n", "@conf_global:ILL:[GLOBAL]:point code:point code over 14 bits:16384"},
        {fac + links + t + "[MTP3LINKSETS]\n0 16385 4 0 2\n",
         "@conf_mtp3linksets:ILL:[MTP3LINKSETS]:entry 0:adjacent point code over 14 bits:16385"},
        {fac + links + t + "[MTP3LINKSETS]\n0 1001 4 0 2\n",
         "@conf_mtp3linksets:ILL:[MTP3LINKSETS]:entry 0:adjacent point code is the own point code:1001"},
        {fac + links + t + "[MTP3LINKSETS]\n0 2002 4 0 2 na na na na na na na na na na na na na na na na\n1 2002 4 0 2\n",
         "@conf_mtp3linksets:ILL:[MTP3LINKSETS]:entry 1:adjacent point code already in use:apc/link set follow:2002:0"},
        {fac + links + t + ls + paths + "[OUTB_ROUTES]\n0 16384 MTP3 0 na no\n",
         "@conf_routes:ILL:[OUTB_ROUTES]:entry 0:destination point code over 14 bits:16384"},
        // A path through a link set that is not configured.
        {fac + links + t + ls + "[PATHS]\n0 1 na\n", "@conf_paths:ILL:[PATHS]:entry 0:link set not configured:LS A follows:1"},
        {fac + links + t + ls + "[PATHS]\n0 0 na\n1 0 7\n", "@conf_paths:ILL:[PATHS]:entry 1:link set not configured:LS B follows:7"},
        {fac + links + t + ls + "[PATHS]\n0 248 na\n", "@conf_paths:ILL:linkset index value out of range"},
        {fac + links + t + ls + "[PATHS]\n0 0 999999999999\n", "@conf_paths:ILL:linkset index value out of range"},
        {fac + links + t + ls + "[OUTB_ROUTES]\n", "@conf_paths:ILL:section out of place:found/expected follow:[OUTB_ROUTES]:[PATHS]"},
        {fac + links + t + ls + paths + "end\n", "@conf_routes:ILL:missing [OUTB_ROUTES] tag"},
        {fac + links + t + ls + paths + "[OUTB_ROUTES]\n0 1 MTP3 248 na no\n", "@conf_routes:ILL:path index value out of range"},
        {fac + links + t + ls + paths + "[OUTB_ROUTES]\n0 1 MTP3 0 1 no\n",
         "@conf_routes:ILL:[OUTB_ROUTES]:entry 0:path not configured:path follows:1"},
        {fac + links + t + ls + paths + "[OUTB_ROUTES]\n0 1 MTP3 0 na no\n2 1 MTP3 0 na no\n",
         "@conf_routes:ILL:unexpected index value"},
    };
    for (const auto& c : cases) {
        // Each case starts from reset tables, so tables filled by one case do not carry over into
        // the next.
        velarn_test_reset();
        // A leading "!" marks a whole file; every other case follows head, which ends after the
        // [CROSSLINK] line.
        std::string text = c.text[0] == '!' ? c.text.substr(1) : head + c.text;
        open_text(text);
        std::string want = c.line;
        if (want.rfind("@", 0) == 0) want.replace(0, 1, "F:init:");
        // The file name is known only at run time, so it is spliced in where the case says ILL.
        if (auto p = want.find("ILL"); p != std::string::npos)
            want.replace(p, 3, "Ill-formed configuration file:" + path);
        // The configuration text is printed on failure to tell the cases apart.
        EXPECT_EQ(expect_fatal([] { read_all(); }), want) << text;
    }
}

// A [MTP3TIMERS] section of 36 lines fails on the next tag.
TEST_F(InitTest, ThirtySixTimersFailOnTheNextTag) {
    std::string t = timers_section();
    t = t.substr(0, t.find("37 "));
    open_text(t + "[MTP3LINKSETS]\n");
    EXPECT_EQ(expect_fatal([] { conf_mtp3timers(); }),
              "F:../common/conf:get_index:Ill-formed configuration file:" + path + ":ill-formed number list:conf_mtp3timers");
}

// CRLF line ends read as line ends: the same file with either fills the
// same tables.
TEST_F(InitTest, CrlfLineEndsReadLikeLf) {
    open_text(head + good_tail);
    read_all();
    const box_config_rec lf = box_config;
    std::string crlf;
    // Every LF becomes CR LF.
    for (char c : head + good_tail) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    velarn_test_reset();
    open_text(crlf);
    read_all();
    // The whole box_config must match byte for byte, so a CR left in any value would show; route
    // 1's crosslink flag is the last field on its line.
    EXPECT_EQ(std::memcmp(&lf, &box_config, sizeof lf), 0);
    EXPECT_STREQ(box_config.cli_local_addr, "127.0.0.1");
    EXPECT_EQ(route_table[1].crosslink, 1);
}

TEST_F(InitTest, ExampleConfigurationReads) {
    // VELARN_SOURCE_DIR comes from the build; an unreadable file leaves ss empty, and the
    // assertion below stops the test.
    std::ifstream in(VELARN_SOURCE_DIR "/etc/velarn.conf.example");
    std::stringstream ss;
    ss << in.rdbuf();
    ASSERT_FALSE(ss.str().empty());
    open_text(ss.str());
    read_all();
    EXPECT_EQ(box_config.own_pc, 1001u);
    EXPECT_EQ(box_config.linksets[0].configured, 1);
    EXPECT_EQ(route_table[0].configured, -1);
    // After the readers, the example still holds an [INB_ROUTES_ISUP] section that find_symbol
    // reaches, and a nonzero return is taken as found.
    EXPECT_NE(find_symbol("[INB_ROUTES_ISUP]"), 0);
}

// ------------------------------------------------------------ card steps

TEST_F(InitTest, WithoutFacilityZeroTheCardModuleIsLeftAlone) {
    // Facility 0 is not configured after the reset, so neither step makes a card call and
    // tarnel_fd stays -1.
    fake_tarnel_install();
    open_tarnel();
    conf_tarnel();
    EXPECT_TRUE(fake_tarnel.calls.empty());
    EXPECT_EQ(tarnel_fd, -1);
}

// A software card named by VELARN_TARNEL_EMU is opened only through the card
// the program installed; without one, start-up ends naming the file.
namespace {
// The file the stub card was asked to open.
std::string opened_file;
// Refuses any file whose name contains "refused" and writes its reason into why.
int stub_card_open(const char* file, char* why, unsigned long why_size) {
    opened_file = file;
    std::snprintf(why, why_size, "stub refuses");
    return opened_file.find("refused") != std::string::npos ? -1 : 0;
}
// Answers 7 to TARNEL_IOCS_OPSPARMS and 0 to any other request, so the result shows which card
// received the call.
int stub_card_ioctl(int, unsigned long request, unsigned long) { return request == TARNEL_IOCS_OPSPARMS ? 7 : 0; }
}  // namespace

TEST_F(InitTest, SoftwareCardIsTheOneTheProgramInstalled) {
    // A configured facility 0 makes open_tarnel open a card.
    facility_table[0].configured = -1;
    setenv("VELARN_TARNEL_EMU", "/x/card.conf", 1);
    // With no software card installed, the environment variable alone is fatal, and the line names
    // the file.
    install_software_card(nullptr);
    EXPECT_EQ(expect_fatal([] { open_tarnel(); }),
              "F:init:open_tarnel:failed to open software card:file/reason follow:/x/card.conf:"
              "no software card in this program");

    // Static, so the record stays valid for as long as it is installed.
    static const tarnel_software_card stub{stub_card_open, stub_card_ioctl, nullptr, nullptr};
    install_software_card(&stub);
    setenv("VELARN_TARNEL_EMU", "/x/refused.conf", 1);
    EXPECT_EQ(expect_fatal([] { open_tarnel(); }),
              "F:init:open_tarnel:failed to open software card:file/reason follow:/x/refused.conf:stub refuses");
    setenv("VELARN_TARNEL_EMU", "/x/card.conf", 1);
    clear_log();
    open_tarnel();
    EXPECT_EQ(opened_file, "/x/card.conf");
    EXPECT_EQ(tarnel_ioctl(tarnel_fd, TARNEL_IOCS_OPSPARMS, 0), 7) << "commands go to the installed card";
    // Clears the environment variable and the installed card so that later tests open no software
    // card.
    unsetenv("VELARN_TARNEL_EMU");
    install_software_card(nullptr);
}

TEST_F(InitTest, CardModuleGetsTheFacilityTableAndLinksArePoweredOn) {
    velarn_test_reset(0);
    open_text(head + good_tail);
    read_all();
    fake_tarnel_install();
    conf_tarnel();
    auto ops = fake_tarnel_calls(TARNEL_IOCS_OPSPARMS);
    ASSERT_EQ(ops.size(), 1u);
    // The single OPSPARMS call carries the whole facility table as its record.
    ASSERT_EQ(ops[0].record.size(), sizeof facility_table);
    EXPECT_EQ(std::memcmp(ops[0].record.data(), facility_table, sizeof facility_table), 0);

    clear_log();
    power_on_links();
    auto on = fake_tarnel_calls(TARNEL_IOCS_POWER_ON);
    ASSERT_EQ(on.size(), 3u);
    // One request per listed MTP2 link, in facility then slot order, holding its link set, its
    // link and -1.
    const lsc_request_rec want[3] = {{0, 0, -1}, {0, 1, -1}, {1, 3, -1}};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(on[i].record.size(), sizeof(lsc_request_rec));
        EXPECT_EQ(std::memcmp(on[i].record.data(), &want[i], sizeof want[i]), 0) << i;
    }
    EXPECT_EQ(lines_starting("I:init:power_on_links:"),
              (std::vector<std::string>{
                  "I:init:power_on_links:MARK",
                  "I:init:power_on_links:facility configured:facility index follows:0",
                  "I:init:power_on_links:link being powered on:facility/channel/linkset/link follow:0:15:0:0",
                  "I:init:power_on_links:link being powered on:facility/channel/linkset/link follow:0:16:0:1",
                  "I:init:power_on_links:facility configured:facility index follows:1",
                  "I:init:power_on_links:link being powered on:facility/channel/linkset/link follow:1:0:1:3",
              }));
}

TEST_F(InitTest, FailedOpsparmsIsFatal) {
    facility_table[0].configured = -1;
    fake_tarnel_install();
    // The fake returns -1 for OPSPARMS, and the fatal line carries that return value.
    fake_tarnel.result[TARNEL_IOCS_OPSPARMS] = -1;
    EXPECT_EQ(expect_fatal([] { conf_tarnel(); }), "F:init:conf_tarnel:failed:ioctl TARNEL_IOCS_OPSPARMS:retval follows:-1");
}

// The card refuses an MTP2 timer beyond its limit: the line names the entry,
// the timer and the limit.
TEST_F(InitTest, RefusedMtp2TimerIsNamed) {
    open_text(head + good_tail);  // MTP2 link 2 has T8 999.99
    read_all();
    fake_tarnel_install();
    // With this result, conf_tarnel names the entry and the timer over the card's limit: entry 2's
    // T8 of 999.99 s against 600.00 s.
    fake_tarnel.result[TARNEL_IOCS_OPSPARMS] = -22;
    EXPECT_EQ(expect_fatal([] { conf_tarnel(); }),
              fatal_init("conf_tarnel", "[MTP2LINKS]:entry 2:timer T8 above the card's limit of 600.00 s:999.99"));
}
}  // namespace
