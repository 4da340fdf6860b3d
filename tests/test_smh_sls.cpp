// SLS distribution tables, link set choice of a route block, accessibility of
// destinations, and the handling of received transfer messages.
#include <string>
#include <utility>
#include <vector>

#include "common/fwmsg.hpp"
#include "daemon/mtp3_ids.hpp"
#include "daemon/mtp3_smh.hpp"
#include "tests/fake_tarnel.hpp"
#include "tests/test_smh_net.hpp"
#include "tests/test_support.hpp"

using namespace smh_net;

namespace {

// Link set and path numbers show up unchanged in the expected log text: lsi 3 is LS_A, 7 is LS_B,
// and "path 5" in the dump.
constexpr int LS_A = 3;
constexpr int LS_B = 7;
constexpr int PATH = 5;

// Each test starts from an empty SLS table for path 5, whose link set A is LS_A and link set B is
// LS_B, each configured with links 0 to 15.
class SlsTable : public ::testing::Test {
protected:
    void SetUp() override {
        velarn_test_reset(2);
        linkset(LS_A, 200, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
        linkset(LS_B, 300, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
        path(PATH, LS_A, LS_B);
    }
    // Reads all 32 entries of the path's table as (link set, link) pairs, in entry order.
    static std::vector<std::pair<int, int>> entries() {
        std::vector<std::pair<int, int>> v;
        for (const auto& e : sls_table[PATH].entries) v.emplace_back(e.linkset, e.link);
        return v;
    }
    // Builds the expected 32-entry layout: entry j holds top[j % n]; e.g. for three links entry 31
    // holds top[31 % 3] = top[1].
    static std::vector<std::pair<int, int>> cyclic(const std::vector<std::pair<int, int>>& top) {
        std::vector<std::pair<int, int>> v;
        for (int j = 0; j < 32; ++j) v.push_back(top[j % top.size()]);
        return v;
    }
};

// sls_select returns -1 when it finds a link and writes it to both outputs; an input link set of
// -1 accepts either link set.
TEST_F(SlsTable, AddingFillsCyclicallyAndSelectsBySls) {
    add_link_to_path(LS_A, 0, PATH);
    add_link_to_path(LS_A, 1, PATH);
    add_link_to_path(LS_B, 0, PATH);
    EXPECT_EQ(sls_table_link_count(PATH), 3);
    EXPECT_EQ(entries(), cyclic({{LS_A, 0}, {LS_A, 1}, {LS_B, 0}}));

    // Each case gives the SLS, the link set asked for (-1 for either) and the expected outputs.
    // E.g. SLS 0 asking for LS_B starts at entry 0 (LS_A 0) and scans on to entry 2 (LS_B 0); SLS
    // 15 lands on entry 15 = top[0].
    struct {
        int sls, want_ls_in, got_ls, got_link;
    } cases[] = {
        {4, -1, LS_A, 1}, {4, LS_A, LS_A, 1}, {0, LS_B, LS_B, 0}, {2, -1, LS_B, 0}, {15, -1, LS_A, 0},
        {15, LS_A, LS_A, 0}, {3, LS_B, LS_B, 0},
    };
    for (const auto& c : cases) {
        int ls = c.want_ls_in, link = -1;
        EXPECT_EQ(sls_select(PATH, c.sls, &ls, &link), -1) << c.sls;
        EXPECT_EQ(ls, c.got_ls) << "sls " << c.sls << " L " << c.want_ls_in;
        EXPECT_EQ(link, c.got_link) << "sls " << c.sls << " L " << c.want_ls_in;
    }
    // Link set 9 is in neither half of the path: the result is 0 and the link output keeps its old
    // value.
    int ls = 9, link = -7;
    EXPECT_EQ(sls_select(PATH, 0, &ls, &link), 0) << "a link set not in the path";
    EXPECT_EQ(link, -7);
}

// Removing a link compacts the top entries in their old order and rebuilds the cyclic repetition
// from the new count.
TEST_F(SlsTable, RemovingKeepsOrderAndRefills) {
    add_link_to_path(LS_A, 0, PATH);
    add_link_to_path(LS_A, 1, PATH);
    add_link_to_path(LS_B, 0, PATH);
    clear_log();
    remove_link_from_path(LS_A, 1, PATH);
    EXPECT_EQ(sls_table_link_count(PATH), 2);
    EXPECT_EQ(entries(), cyclic({{LS_A, 0}, {LS_B, 0}}));
    // The removal logs a compare against each of the top 3 entries, including the third, after the
    // match at entry 1; the fatal check for a doubled link rests on this full scan.
    EXPECT_EQ(lines_starting("I:mtp3_smh:remove_link_from_path:comparing:lsi/li/rt_ls/rt/link follow:"),
              (std::vector<std::string>{
                  "I:mtp3_smh:remove_link_from_path:comparing:lsi/li/rt_ls/rt/link follow:3:1:3:0",
                  "I:mtp3_smh:remove_link_from_path:comparing:lsi/li/rt_ls/rt/link follow:3:1:3:1",
                  "I:mtp3_smh:remove_link_from_path:comparing:lsi/li/rt_ls/rt/link follow:3:1:7:0",
              }));
    // With two links left, every even SLS lands on top[0] = LS_A 0.
    for (int sls = 0; sls < 16; sls += 2) {
        int ls = -1, link = -1;
        ASSERT_EQ(sls_select(PATH, sls, &ls, &link), -1);
        EXPECT_EQ(std::make_pair(ls, link), std::make_pair(LS_A, 0)) << sls;
    }

    // A link that is not in the table: nothing changes, nothing is logged.
    clear_log();
    remove_link_from_path(LS_B, 5, PATH);
    EXPECT_EQ(entries(), cyclic({{LS_A, 0}, {LS_B, 0}}));
    EXPECT_TRUE(log_lines().empty()) << dump_log();

    // Once the table is empty both selection calls return 0.
    remove_link_from_path(LS_A, 0, PATH);
    remove_link_from_path(LS_B, 0, PATH);
    EXPECT_EQ(sls_table_link_count(PATH), 0);
    int ls = -1, link = -1;
    EXPECT_EQ(sls_select(PATH, 0, &ls, &link), 0);
    EXPECT_EQ(sls_select_avoiding(PATH, 0, &ls, &link, 0, 0), 0);

    // Removing from an empty table logs a notice and does nothing more.
    clear_log();
    remove_link_from_path(LS_A, 0, PATH);
    EXPECT_TRUE(has_line("I:mtp3_smh:remove_link_from_path:no links in sls dist table for path:lsi/li follow:3:0"))
        << dump_log();
}

// A link coming back takes its old place (LS A before LS B, then by SLC), so
// the SLS values of the links that stayed in service keep their link.
TEST_F(SlsTable, ReturningLinkTakesItsPlaceBackWhateverTheOrderOfAdding) {
    // Links are added in the order B0, A1, A0 but stored sorted: LS A before LS B, then by link.
    add_link_to_path(LS_B, 0, PATH);
    add_link_to_path(LS_A, 1, PATH);
    add_link_to_path(LS_A, 0, PATH);
    EXPECT_EQ(entries(), cyclic({{LS_A, 0}, {LS_A, 1}, {LS_B, 0}}));

    // Records the link that each of the 16 SLS values selects before a changeover.
    std::vector<std::pair<int, int>> before;
    for (int sls = 0; sls < 16; ++sls) {
        int ls = -1, link = -1;
        ASSERT_EQ(sls_select(PATH, sls, &ls, &link), -1);
        before.emplace_back(ls, link);
    }
    remove_link_from_path(LS_A, 0, PATH);  // changeover
    add_link_to_path(LS_A, 0, PATH);       // changeback
    EXPECT_EQ(entries(), cyclic({{LS_A, 0}, {LS_A, 1}, {LS_B, 0}}));
    // After changeback every SLS selects the same link as before the changeover.
    for (int sls = 0; sls < 16; ++sls) {
        int ls = -1, link = -1;
        ASSERT_EQ(sls_select(PATH, sls, &ls, &link), -1);
        EXPECT_EQ(std::make_pair(ls, link), before[sls]) << sls;
    }
}

// 16 links from each link set use all 32 entries, so no entry is a repeat.
TEST_F(SlsTable, TwoFullLinkSetsFillTheTableAndOneMoreIsFatal) {
    for (int k = 0; k < 16; ++k) add_link_to_path(LS_A, k, PATH);
    for (int k = 0; k < 16; ++k) add_link_to_path(LS_B, k, PATH);
    EXPECT_EQ(sls_table_link_count(PATH), 32);
    // Either link set: the SLS picks from the first 16 entries (LS A); LS B
    // alone is found by scanning on to its first entry, 16.
    int ls = -1, link = -1;
    ASSERT_EQ(sls_select(PATH, 5, &ls, &link), -1);
    EXPECT_EQ(std::make_pair(ls, link), std::make_pair(LS_A, 5));
    ls = LS_B;
    ASSERT_EQ(sls_select(PATH, 5, &ls, &link), -1);
    EXPECT_EQ(link, 0);
    // With all 32 entries in use any further add is fatal, even for a link that is already in the
    // table.
    EXPECT_EQ(expect_fatal([] { add_link_to_path(LS_A, 0, PATH); }),
              "F:mtp3_smh:add_link_to_path:adding too many links:lsi/li follow:3:0");
}

// The scan starts at the SLS entry and visits count entries, wrapping from 31 to 0. With 20 links
// and SLS 15 it visits entries 15 to 31 (17 entries) and then 0, 1, 2.
TEST_F(SlsTable, ScanWrapsFromEntry31ToEntry0AndStopsAfterCountEntries) {
    // Twenty links; the entries are then overwritten with markers so that only
    // the wrap to entry 2 can find link set 9, and a scan that ran past count
    // entries would find link set 8 at entry 3.
    for (int k = 0; k < 16; ++k) add_link_to_path(LS_A, k, PATH);
    for (int k = 0; k < 4; ++k) add_link_to_path(LS_B, k, PATH);
    ASSERT_EQ(sls_table_link_count(PATH), 20);
    // Overwriting the entries leaves the count at 20, which is what bounds the scan.
    for (auto& e : sls_table[PATH].entries) e = {LS_A, 0};
    sls_table[PATH].entries[2] = {9, 4};
    sls_table[PATH].entries[3] = {8, 6};
    int ls = 9, link = -1;
    // Link set 9 sits only at entry 2, the 20th entry visited.
    EXPECT_EQ(sls_select(PATH, 15, &ls, &link), -1);
    EXPECT_EQ(link, 4);
    ls = 8;
    // Entry 3 would be the 21st visit, so link set 8 is not found.
    EXPECT_EQ(sls_select(PATH, 15, &ls, &link), 0);
    // The avoiding scan visits the same entries: everything avoided except the marker at 2.
    ls = -1;
    for (auto& e : sls_table[PATH].entries) e = {LS_A, 0};
    sls_table[PATH].entries[2] = {LS_B, 3};
    // sls_select_avoiding skips entries equal to the avoided (link set, link) pair, here LS_A 0,
    // and takes the first other entry it visits.
    EXPECT_EQ(sls_select_avoiding(PATH, 15, &ls, &link, LS_A, 0), -1);
    EXPECT_EQ(std::make_pair(ls, link), std::make_pair(LS_B, 3));
    sls_table[PATH].entries[2] = {LS_A, 0};
    sls_table[PATH].entries[3] = {LS_B, 2};
    // The only other link is at entry 3, beyond the 20 visits, so nothing is found.
    EXPECT_EQ(sls_select_avoiding(PATH, 15, &ls, &link, LS_A, 0), 0);
    EXPECT_EQ(std::make_pair(ls, link), std::make_pair(LS_A, 0)) << "outputs hold the avoided link";
}

// Three links give entries A0, A1, B0, repeated cyclically.
TEST_F(SlsTable, AvoidingScanTakesTheNextLinkOfEitherLinkSet) {
    add_link_to_path(LS_A, 0, PATH);
    add_link_to_path(LS_A, 1, PATH);
    add_link_to_path(LS_B, 0, PATH);
    int ls = -1, link = -1;
    // SLS 1 lands on the avoided LS_A 1, so the scan moves on to entry 2, LS_B 0, even though that
    // is a different link set.
    ASSERT_EQ(sls_select_avoiding(PATH, 1, &ls, &link, LS_A, 1), -1);
    EXPECT_EQ(std::make_pair(ls, link), std::make_pair(LS_B, 0));
    // SLS 0 lands on LS_A 0, which is not avoided, so it is taken at once.
    ASSERT_EQ(sls_select_avoiding(PATH, 0, &ls, &link, LS_A, 1), -1);
    EXPECT_EQ(std::make_pair(ls, link), std::make_pair(LS_A, 0));
}

// Each of the five state words (fail, local and remote blocking, local and remote inhibition)
// makes a nonzero value refuse the add with a warning; it is reset to 0 before the next word is
// tried.
TEST_F(SlsTable, FailedBlockedOrInhibitedLinksAreNotAdded) {
    std::int32_t ls_link::*words[] = {&ls_link::fail, &ls_link::lblk, &ls_link::lin, &ls_link::rblk, &ls_link::rin};
    for (auto w : words) {
        box_config.linksets[LS_A].links[4].*w = -1;
        clear_log();
        add_link_to_path(LS_A, 4, PATH);
        EXPECT_EQ(sls_table_link_count(PATH), 0);
        EXPECT_EQ(log_lines(), (std::vector<std::string>{"W:mtp3_smh:add_link_to_path:link state is fail, block, "
                                                         "inhibited; link not added:lsi/li follow:3:4"}));
        box_config.linksets[LS_A].links[4].*w = 0;
    }
    // The status line prints the five words as unsigned 32-bit values, so fail = -1 appears as
    // 4294967295.
    box_config.linksets[LS_A].links[4].rin = 1;
    box_config.linksets[LS_A].links[4].fail = -1;
    box_config.linksets[LS_A].links[4].lin = 2;
    clear_log();
    log_link_fbi_status(LS_A, 4);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "W:mtp3_smh:log_link_fbi_status:fail/lblk/lin/rblk/rin follow:4294967295:0:2:0:1"}));
    // link_is_fbi is fatal for link set 4, which the fixture does not configure, for link 16,
    // outside 0 to 15, and for a link marked unconfigured.
    EXPECT_EQ(expect_fatal([] { link_is_fbi(LS_A + 1, 0); }), "F:mtp3_smh:link_is_fbi:programming error:4:0");
    EXPECT_EQ(expect_fatal([] { link_is_fbi(LS_A, 16); }), "F:mtp3_smh:link_is_fbi:programming error:3:16");
    box_config.linksets[LS_B].links[9].configured = 0;
    EXPECT_EQ(expect_fatal([] { link_is_fbi(LS_B, 9); }), "F:mtp3_smh:link_is_fbi:programming error:7:9");
}

// Adding LS_A 2 a second time is accepted and gives three entries; only the removal notices the
// doubled link, and it is fatal.
TEST_F(SlsTable, LinkTwiceInTheTableIsFatalOnRemoval) {
    add_link_to_path(LS_A, 2, PATH);
    add_link_to_path(LS_B, 2, PATH);
    add_link_to_path(LS_A, 2, PATH);
    EXPECT_EQ(expect_fatal([] { remove_link_from_path(LS_A, 2, PATH); }),
              "F:mtp3_smh:remove_link_from_path:ls/link more than once in top n entries of SLS dist table:ls/lsi/n/"
              "count follow:3:2:3:2");
}

// Path 6 holds only LS_B and path 9 only LS_A, so a link joins and leaves exactly the paths that
// contain its link set: LS_A 3 goes to paths 5 and 9, LS_B 1 to paths 5 and 6.
TEST_F(SlsTable, LinkJoinsAndLeavesEveryPathOfItsLinkSet) {
    path(6, LS_B, -1);
    path(9, LS_A, -1);
    mtp3_hmrt_add_link(LS_A, 3);
    EXPECT_EQ(sls_table_link_count(PATH), 1);
    EXPECT_EQ(sls_table_link_count(9), 1);
    EXPECT_EQ(sls_table_link_count(6), 0);
    EXPECT_TRUE(has_line("I:mtp3_smh:mtp3_hmrt_add_link:lsi/li follow:3:3"));
    mtp3_hmrt_add_link(LS_B, 1);
    EXPECT_EQ(sls_table_link_count(PATH), 2);
    EXPECT_EQ(sls_table_link_count(6), 1);
    mtp3_hmrt_remove_link(LS_A, 3);
    EXPECT_TRUE(has_line("I:mtp3_smh:mtp3_hmrt_remove_link:lsi/li follow:3:3"));
    EXPECT_EQ(sls_table_link_count(PATH), 1);
    EXPECT_EQ(sls_table_link_count(9), 0);
    EXPECT_EQ(sls_table_link_count(6), 1);
}

// prt_rpsd logs one line per entry with the two tags, the path, the link count and the entry's
// link; entry 31 holds top[31 % 2] = LS_B 1.
TEST_F(SlsTable, DiagnosticDumpWritesAllThirtyTwoEntries) {
    add_link_to_path(LS_A, 0, PATH);
    add_link_to_path(LS_B, 1, PATH);
    clear_log();
    prt_rpsd("t1", "t2", PATH);
    const auto lines = lines_starting("I:mtp3_smh:prt_rpsd:MTP3_DEBUG:");
    ASSERT_EQ(lines.size(), 32u) << dump_log();
    EXPECT_EQ(lines[0], "I:mtp3_smh:prt_rpsd:MTP3_DEBUG:t1:t2:path 5 link avail 2 sls 0 ls 3 link 0\n");
    EXPECT_EQ(lines[31], "I:mtp3_smh:prt_rpsd:MTP3_DEBUG:t1:t2:path 5 link avail 2 sls 31 ls 7 link 1\n");
}

// ---------------------------------------------------------------- mtp3_get_ls

struct get_ls_case {
    // Availability of link set A, link set B (-1 for none), availability of B, the availability
    // wanted, and the expected result.
    int arp_a, ls_b, arp_b, desired, result;
};

// The logs show TFA as 5, TFR as 3 and TFP as 1. Every case fits one rule: a link set is returned
// when its availability equals the wanted value exactly, -1 when both match, -2 when neither does.
// arp_b is not examined without a link set B, so 77 passes.
TEST(MtpGetLs, TableOfAvailabilities) {
    velarn_test_reset();
    constexpr int A = 4, B = 6, NONE = -1;
    const get_ls_case cases[] = {
        {5, NONE, 1, 5, A}, {5, NONE, 77, 5, A}, {3, NONE, 5, 5, -2}, {1, NONE, 5, 3, -2}, {3, NONE, 5, 3, A},
        {5, B, 5, 5, -1},   {5, B, 1, 5, A},     {5, B, 3, 5, A},     {3, B, 5, 5, B},     {1, B, 5, 5, B},
        {3, B, 1, 5, -2},   {1, B, 1, 5, -2},    {3, B, 3, 3, -1},    {3, B, 5, 3, A},     {5, B, 3, 3, B},
        {1, B, 5, 3, -2},
    };
    for (const auto& c : cases) {
        // The block is path 2 with LS A = 4; the path number appears in the fatal messages.
        route_path blk{2, A, c.ls_b, c.arp_a, c.arp_b};
        EXPECT_EQ(mtp3_get_ls(&blk, c.desired), c.result)
            << "arp_a " << c.arp_a << " ls_b " << c.ls_b << " arp_b " << c.arp_b << " d " << c.desired;
    }
}

// The wanted value must be TFA or TFR, and each present availability must be TFA, TFR or TFP; any
// other value is fatal.
TEST(MtpGetLs, UndefinedValuesAreFatal) {
    velarn_test_reset();
    route_path blk{2, 4, 6, 5, 5};
    EXPECT_EQ(expect_fatal([&] { mtp3_get_ls(&blk, 1); }),
              "F:mtp3_smh:mtp3_get_ls:desired arp value should be TFA_SIGNAL or TFR_SIGNAL:arp indicator follows:1");
    for (int bad : {0, 2, 4, 6}) {
        blk = {2, 4, 6, bad, 5};
        EXPECT_EQ(expect_fatal([&] { mtp3_get_ls(&blk, 5); }),
                  "F:mtp3_smh:mtp3_get_ls:arp_a has undefined value:path/arp_a follows:2:" + std::to_string(bad));
        blk = {2, 4, 6, 5, bad};
        EXPECT_EQ(expect_fatal([&] { mtp3_get_ls(&blk, 3); }),
                  "F:mtp3_smh:mtp3_get_ls:arp_b has undefined value:path/arp_b follows:2:" + std::to_string(bad));
    }
}

// ---------------------------------------------------------------- accessibility

class Accessibility : public ::testing::Test {
protected:
    // dpc 900: primary path 0 = (LS 1, LS 2), alternate path 1 = (LS 3).
    void SetUp() override {
        // Route 0 (dpc 800) uses path 1, route 1 (dpc 900) paths 0 and 1, route 2 (dpc 950) paths
        // 1 then 0. No link is in service yet, and every availability starts at TFA.
        velarn_test_reset(2);
        linkset(1, 201, {0, 1});
        linkset(2, 202, {0});
        linkset(3, 203, {0});
        path(0, 1, 2);
        path(1, 3, -1);
        route(0, 800, 1);
        route(1, 900, 0, 1);
        route(2, 950, 1, 0);
    }
    static route_rec& r900() { return route_table[1]; }
};

// get_path_ls returns 0 when the block is not configured, its SLS table is empty, or neither link
// set has the wanted availability; on 0 the outputs are not written. 10 is the path type logged
// for PRIMARY_PATH.
TEST_F(Accessibility, GetPathLsLinesAndResults) {
    int p = -9, ls = -9;
    route_table[0].alternate.path = -1;
    EXPECT_EQ(get_path_ls(&p, &ls, &route_table[0], ALTERNATE_PATH, TFA_SIGNAL), 0);
    EXPECT_TRUE(has_line("I:mtp3_smh:get_path_ls:alternate path:not configured"));
    EXPECT_EQ(get_path_ls(&p, &ls, &r900(), PRIMARY_PATH, TFA_SIGNAL), 0);
    EXPECT_TRUE(has_line("I:mtp3_smh:get_path_ls:no links in path:path/path-type/arp follow:0:10:5"));
    links_in_service(1, {0, 1});
    EXPECT_EQ(get_path_ls(&p, &ls, &r900(), PRIMARY_PATH, TFR_SIGNAL), 0);
    EXPECT_TRUE(has_line("I:mtp3_smh:get_path_ls:path type is not in desired state:path/path-type/arp follow:0:10:3"));
    EXPECT_EQ(p, -9);
    // Only LS 1 has links, yet ls is -1: the choice follows the availabilities of the two link
    // sets and not which one has links in service.
    EXPECT_EQ(get_path_ls(&p, &ls, &r900(), PRIMARY_PATH, TFA_SIGNAL), -1);
    EXPECT_TRUE(has_line("I:mtp3_smh:get_path_ls:found available links:path/path-type/arp/link-count follow:0:10:5:2"));
    EXPECT_EQ(p, 0);
    EXPECT_EQ(ls, -1);
    r900().primary.arp_b = TFP_SIGNAL;
    EXPECT_EQ(get_path_ls(&p, &ls, &r900(), PRIMARY_PATH, TFA_SIGNAL), -1);
    EXPECT_EQ(ls, 1);
    EXPECT_EQ(expect_fatal([&] { get_path_ls(&p, &ls, &r900(), 12, TFA_SIGNAL); }),
              "F:mtp3_smh:get_path_ls:programming flaw; undefined path_type:12");
}

// A destination counts as accessible when some block of its route has links and a link set that is
// available or restricted.
TEST_F(Accessibility, DestinationAccessibleOverAnyBlockInEitherState) {
    EXPECT_EQ(dpc_accessible(901), 0);
    EXPECT_TRUE(has_line("W:mtp3_smh:dpc_accessible:route not found:DPC follows:pc 901"));
    EXPECT_EQ(dpc_accessible(900), 0);
    EXPECT_TRUE(has_line("W:mtp3_smh:dpc_accessible:dpc is not accessible:DPC follows:pc 900"));
    links_in_service(3, {0});
    EXPECT_EQ(dpc_accessible(900), -1);
    r900().alternate.arp_a = TFR_SIGNAL;
    EXPECT_EQ(dpc_accessible(900), -1);
    r900().alternate.arp_a = TFP_SIGNAL;
    EXPECT_EQ(dpc_accessible(900), 0);
}

// Both links of LS 1 are in path 0, so avoiding LS 1 link 0 yields link 1.
TEST_F(Accessibility, AnotherLinkAvoidingTheGivenOne) {
    links_in_service(1, {0, 1});
    int ls = 1, link = 0;
    EXPECT_EQ(dpc_accessible_without_link(&ls, &link, 900), -1);
    EXPECT_EQ(std::make_pair(ls, link), std::make_pair(1, 1));
    // With only the avoided link left in the primary path and no links in the alternate, the
    // result is 0 and the outputs keep the avoided link.
    remove_link_from_path(1, 1, 0);
    ls = 1;
    link = 0;
    clear_log();
    EXPECT_EQ(dpc_accessible_without_link(&ls, &link, 900), 0);
    EXPECT_EQ(std::make_pair(ls, link), std::make_pair(1, 0));
    EXPECT_TRUE(has_line("W:mtp3_smh:dpc_accessible_without_link:dpc is not accessible when avoiding specified "
                         "lset/link:DPC/lset/link follow:pc 900:1:0"))
        << dump_log();
    // The alternate path offers LS 3 when the primary holds only the avoided link.
    links_in_service(3, {0});
    EXPECT_EQ(dpc_accessible_without_link(&ls, &link, 900), -1);
    EXPECT_EQ(std::make_pair(ls, link), std::make_pair(3, 0));
    EXPECT_EQ(dpc_accessible_without_link(&ls, &link, 333), 0);
    EXPECT_TRUE(has_line("W:mtp3_smh:dpc_accessible_without_link:route not found:DPC follows:pc 333"));
}

// next_route_on_path starts a walk when given a path and continues it when given -1, returning -1
// with each dpc whose route uses the path as primary or alternate and 0 at the end. All of its
// state lives in the cursor.
TEST_F(Accessibility, NextRouteOnPathIteratesRoutesUsingThePath) {
    std::uint32_t dpc = 0;
    route_cursor c;
    EXPECT_EQ(next_route_on_path(&c, -1, &dpc), 0) << "nothing to continue before a path is named";
    auto walk = [](int path) {
        std::vector<std::uint32_t> got;
        route_cursor w;
        std::uint32_t d = 0;
        // Each walk uses its own cursor, so walks can nest.
        for (int r = next_route_on_path(&w, path, &d); r != 0; r = next_route_on_path(&w, -1, &d)) got.push_back(d);
        return got;
    };
    EXPECT_EQ(walk(0), (std::vector<std::uint32_t>{900, 950}));
    EXPECT_EQ(walk(1), (std::vector<std::uint32_t>{800, 900, 950}));
    // A loop body that walks another path (as the procedures called from
    // inside such loops may) leaves the outer walk where it was.
    std::vector<std::uint32_t> outer, inner;
    for (int r = next_route_on_path(&c, 0, &dpc); r != 0; r = next_route_on_path(&c, -1, &dpc)) {
        outer.push_back(dpc);
        const auto in = walk(1);
        inner.insert(inner.end(), in.begin(), in.end());
    }
    EXPECT_EQ(outer, (std::vector<std::uint32_t>{900, 950}));
    EXPECT_EQ(inner, (std::vector<std::uint32_t>{800, 900, 950, 800, 900, 950}));
    EXPECT_EQ(next_route_on_path(&c, -1, &dpc), 0);
    // The list ends at the first unconfigured route.
    route_table[1].configured = 0;
    EXPECT_TRUE(walk(0).empty());
    // A full table of 248 routes is walked to its end.
    for (int i = 0; i < MAX_ROUTES; ++i) route(i, 1000 + i, 2);
    route_table[247].primary.path = 0;
    EXPECT_EQ(next_route_on_path(&c, 0, &dpc), -1);
    EXPECT_EQ(dpc, 1247u);
    EXPECT_EQ(next_route_on_path(&c, -1, &dpc), 0);
}

// ---------------------------------------------------------------- transfer messages

struct tsfc_call {
    // One call of the observer: the cause code, the point code, the link set and the caller code.
    // The tests see cause 23 when a destination becomes inaccessible and 22 when it becomes
    // reachable while restricted.
    int cause;
    std::uint32_t pc;
    int linkset, caller;
    bool operator==(const tsfc_call&) const = default;
};
// Filled by record_tsfc and cleared in each SetUp.
std::vector<tsfc_call> tsfc_calls;
void record_tsfc(int cause, std::uint32_t pc, int linkset, int caller) {
    tsfc_calls.push_back({cause, pc, linkset, caller});
}

class TransferMessages : public Accessibility {
protected:
    // LS 1 and LS 2 are in service, so dpc 900 is reachable only over its primary path 0; path 1
    // (LS 3) has no links.
    void SetUp() override {
        Accessibility::SetUp();
        box_config.own_pc = OWN_PC;
        tsfc_calls.clear();
        fake_tarnel_install();  // a change of accessibility is broadcast to the adjacent nodes
        smh_set_tsfc_observer(record_tsfc);
        links_in_service(1, {0, 1});
        links_in_service(2, {0});
    }
    // Every buffer built in a test must be back in the pool when it ends, so the code under test
    // must release each MSU it handles.
    void TearDown() override {
        smh_set_tsfc_observer(nullptr);
        set_tarnel_backend(nullptr);
        EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
    }
    // A transfer message for cpc, from the adjacent node of link set ls, through distribution.
    static void receive(int h1, std::uint32_t cpc, int ls) {
        // SIO 0x80, addressed to the own point code from the adjacent node's point code, arriving
        // on link 0 of ls.
        msu_bfr* b = msu(0x80, OWN_PC, box_config.linksets[ls].apc, 0, tfx(h1, cpc), ls, 0);
        mtp3_hmdt(b);
    }
};

TEST_F(TransferMessages, TransferMessageIsReleasedAfterItsHandling) {
    // Arrives on LS 1, the LS A of dpc 900's primary path.
    msu_bfr* b = msu(0x80, OWN_PC, 201, 0, tfx(TFR_SIGNAL, 900), 1, 0);
    EXPECT_EQ(release_id(b, [b] { mtp3_hmdt(b); }), RELEASE_HMDT_TFM);
    EXPECT_EQ(r900().primary.arp_a, TFR_SIGNAL) << "handled before the release";
}

// The receive log reads H0 4, H1 1 (TFP), cpc 900, facility 2 % 8 = 2, slot 0 + 1 = 1. Only the
// availability of the concerned link set (LS B, now TFP) changes.
TEST_F(TransferMessages, TfpOnLsBOfThePrimaryChangesOnlyThatAvailability) {
    receive(TFP_SIGNAL, 900, 2);
    EXPECT_TRUE(has_line("W:mtp3_smh:mtp3_hmdt:RX SNM TFP/TFA/TFR:H0/H1/cpc/fac/slot id follow:4:1:900:2:1"))
        << dump_log();
    EXPECT_TRUE(has_line("I:mtp3_smh:process_srm_msg:MARK:0"));
    EXPECT_TRUE(has_line("I:mtp3_smh:set_apc_in_path_lsets:concerned ls/new arp/LS-A/LS-A arp/LS-B/LS-B arp:2:1:1:5:2:5"));
    EXPECT_TRUE(has_line("W:mtp3_smh:set_apc_in_path_lsets:LS B matches lset of inbound SRM msg:lset/arp-was/arp-is "
                         "follow:2:5:1"));
    EXPECT_EQ(r900().primary.arp_a, 5);
    EXPECT_EQ(r900().primary.arp_b, 1);
    EXPECT_EQ(r900().alternate.arp_a, 5);
    EXPECT_EQ(route_table[2].primary.arp_a, 5) << "other destinations are untouched";
    EXPECT_TRUE(tsfc_calls.empty()) << "still reachable over LS 1";

    // Both link sets of path 0 are now prohibited and path 1 has no links, so dpc 900 becomes
    // inaccessible and the observer is called once, naming LS 1, where the message arrived.
    receive(TFP_SIGNAL, 900, 1);
    EXPECT_EQ(r900().primary.arp_a, 1);
    EXPECT_EQ(tsfc_calls, (std::vector<tsfc_call>{{23, 900, 1, 101}}));

    tsfc_calls.clear();
    // Moving from inaccessible to restricted is a change of accessibility, so the observer is
    // called with cause 22.
    receive(TFR_SIGNAL, 900, 1);
    EXPECT_EQ(r900().primary.arp_a, 3);
    EXPECT_EQ(tsfc_calls, (std::vector<tsfc_call>{{22, 900, 1, 101}})) << "restricted is accessible";
    tsfc_calls.clear();
    // Restricted to available keeps the destination accessible, so no call is made.
    receive(TFA_SIGNAL, 900, 1);
    EXPECT_TRUE(tsfc_calls.empty()) << "no change of accessibility";
    EXPECT_EQ(r900().primary.arp_a, 5);
}

TEST_F(TransferMessages, TfpOnTheLinkSetOfBothBlocksChangesBoth) {
    // dpc 950: primary path 1 (LS 3), alternate path 0 (LS 1, LS 2).
    links_in_service(3, {0});
    // Route 2's primary path 1 is LS 3 alone; its TFP leaves dpc 950 reachable over the alternate
    // path 0.
    receive(TFP_SIGNAL, 950, 3);
    EXPECT_EQ(route_table[2].primary.arp_a, 1);
    EXPECT_TRUE(tsfc_calls.empty());
    receive(TFP_SIGNAL, 950, 1);
    receive(TFP_SIGNAL, 950, 2);
    // Only the last TFP, on LS 2, makes dpc 950 inaccessible, so exactly one call is recorded,
    // naming LS 2.
    EXPECT_EQ(route_table[2].alternate.arp_a, 1);
    EXPECT_EQ(route_table[2].alternate.arp_b, 1);
    EXPECT_EQ(tsfc_calls, (std::vector<tsfc_call>{{23, 950, 2, 101}}));
}

TEST_F(TransferMessages, UnknownDestinationOnlyWarns) {
    // No route exists for cpc 4321, so nothing is stored and nothing is reported.
    receive(TFP_SIGNAL, 4321, 1);
    EXPECT_TRUE(has_line("W:mtp3_smh:process_srm_info:route not found:CPC follows:pc 4321")) << dump_log();
    EXPECT_TRUE(tsfc_calls.empty());
}

TEST_F(TransferMessages, UndefinedH1IsIgnoredBeforeAnythingIsStored) {
    // H1 values other than TFP, TFR and TFA are warned about and leave both availabilities and the
    // observer untouched.
    for (int h1 : {0, 2, 4, 6, 15}) {
        clear_log();
        receive(h1, 900, 1);
        EXPECT_TRUE(has_line("W:mtp3_smh:process_srm_info:transfer message with undefined H1 ignored:cpc/opc/H1/ls "
                             "follow:900:201:" +
                             std::to_string(h1) + ":1"))
            << dump_log();
        EXPECT_EQ(r900().primary.arp_a, 5);
        EXPECT_EQ(r900().primary.arp_b, 5);
        EXPECT_TRUE(lines_starting("W:mtp3_smh:set_apc_in_path_lsets").empty());
    }
    // The next examination of the route still works.
    EXPECT_EQ(dpc_accessible(900), -1);
    EXPECT_TRUE(tsfc_calls.empty());
}

TEST_F(TransferMessages, MessageShorterThanItsConcernedPointCodeIsNotRead) {
    std::vector<std::string> short_lines;
    for (int octets : {0, 1, 2}) {
        clear_log();
        // An MSU with SIO 0x00; each run trims its length to stop short of a complete cpc.
        msu_bfr* b = msu(0x00, OWN_PC, 201, 0, tfx(TFP_SIGNAL, 900), 1, 0);
        b->length = 10 + octets;  // heading octet and cpc cut short
        mtp3_hmdt(b);
        EXPECT_EQ(lines_starting("W:mtp3_smh:mtp3_hmdt:RX SNM too short:H0/length/facility/slot id follow:").size(), 1u)
            << dump_log();
        EXPECT_TRUE(lines_starting("W:mtp3_smh:mtp3_hmdt:RX SNM TFP").empty());
        EXPECT_EQ(r900().primary.arp_a, 5);
        for (const auto& l : lines_starting("W:mtp3_smh:mtp3_hmdt:RX SNM too short")) short_lines.push_back(l);
    }
    // The logged H0 is 255 at length 10 and the real H0, 4, at lengths 11 and 12; in every case
    // the cpc is not read and the MSU is still released, as TearDown checks.
    EXPECT_EQ(short_lines, (std::vector<std::string>{
                               "W:mtp3_smh:mtp3_hmdt:RX SNM too short:H0/length/facility/slot id follow:255:10:1:1",
                               "W:mtp3_smh:mtp3_hmdt:RX SNM too short:H0/length/facility/slot id follow:4:11:1:1",
                               "W:mtp3_smh:mtp3_hmdt:RX SNM too short:H0/length/facility/slot id follow:4:12:1:1",
                           }));
}

}  // namespace
