// The topology file of velarn-net: accepted and refused files, and the routes
// computed along shortest paths.
#include <gtest/gtest.h>

#include <string>

#include "netcfg/topology.hpp"

namespace {

// One refused topology text paired with the exact error text topology_parse must leave in err.
struct refused_case {
    const char* text;
    const char* message;
};

TEST(Topology, RefusedFilesNameTheLineAndTheReason) {
    const refused_case cases[] = {
        {"node A 1\nlinkset A X 2\n", "line 2: unknown node \"X\""},
        {"node A 1\nisup Q 0-9\n", "line 2: unknown node \"Q\""},
        {"node A 1\nnode B 2\nroute A Z B\n", "line 3: unknown node \"Z\""},
        {"node A 1\n# comment\nnode B 1\n", "line 3: duplicate point code 1 (node A, line 1)"},
        {"node A 1\nlinkset A A 2\n", "line 2: link set from A to itself"},
        {"node A 1\nnode B 2\nlinkset A B 17\n", "line 3: link set A-B has 17 links (at most 16)"},
        {"node A 16384\n", "line 1: point code 16384 is over 14 bits (at most 16383)"},
        {"node A 1\nnode A 2\n", "line 2: node A already declared on line 1"},
        {"node A x1\n", "line 1: point code \"x1\" is not a number"},
        {"node A\n", "line 1: node takes NAME POINTCODE"},
        {"node A 1\nnode B 2\nlinkset A B 0\n", "line 3: number of links \"0\" is not a number 1..16"},
        {"node A 1\nnode B 2\nlinkset A B 2 100\n", "line 3: bit rate \"100\" is not a number 4800..2048000"},
        {"node A 1\nnode B 2\nlinkset A B 2\nlinkset B A 1\n", "line 4: second link set between B and A (first on line 3)"},
        {"node A 1\nisup A 10-5\n", "line 2: CIC range \"10-5\" is not FIRST-LAST within 0..4095"},
        {"node A 1\nisup A 0-4096\n", "line 2: CIC range \"0-4096\" is not FIRST-LAST within 0..4095"},
        {"node A 1\nnode B 2\nnode C 3\nlinkset A B 1\nroute A C C\n", "line 5: route of A via C: no link set between them"},
        {"node A 1\nnode B 2\nroute A A B\n", "line 3: route from A to itself"},
        {"node A 1\nlinks A\n", "line 2: unknown statement \"links\""},
        {"node A 1\nnode B 2\nnode C 3\nlinkset A B 16\nlinkset A C 16\n", "line 5: node A would have 32 links (at most 31)"},
        {"# nothing\n\n", "no node"},
    };
    for (const auto& c : cases) {
        // A fresh topology and error string for each case, so nothing from an earlier case can
        // leak into the next one.
        topology t;
        std::string err;
        // Streaming the text into the failure output shows which case failed.
        EXPECT_FALSE(topology_parse(c.text, t, err)) << c.text;
        EXPECT_EQ(err, c.message) << c.text;
    }
}

TEST(Topology, AcceptedFileAndComputedRoutes) {
    // A and C joined through B and directly; D hangs off C only.
    const char* text =
        "# network\n"
        "node A 1   # signalling point\n"
        "node B 16383\n"
        "node C 3\n"
        "node D 4\n"
        "linkset A B 2 64000\n"
        "linkset B C 16\n"
        "linkset A C 1 48000\n"
        "linkset C D 1\n"
        "isup A 0-99\n"
        "isup D 100-4095\n"
        "route D A C\n";
    topology t;
    std::string err;
    ASSERT_TRUE(topology_parse(text, t, err)) << err;
    // Nodes and link sets are indexed in declaration order, so index 1 is B, whose point code
    // 16383 is the largest 14-bit value and still accepted.
    ASSERT_EQ(t.nodes.size(), 4u);
    EXPECT_EQ(t.nodes[1].pc, 16383u);
    EXPECT_TRUE(t.nodes[0].isup);
    EXPECT_EQ(t.nodes[3].cic_first, 100u);
    EXPECT_EQ(t.nodes[3].cic_last, 4095u);
    // B has no isup statement.
    EXPECT_FALSE(t.nodes[1].isup);
    ASSERT_EQ(t.linksets.size(), 4u);
    // Index 1 is B-C with 16 links; index 2 is A-C with its rate of 48000; index 3 is C-D, which
    // gives no rate and reads back as 64000.
    EXPECT_EQ(t.linksets[1].links, 16);
    EXPECT_EQ(t.linksets[2].bitrate, 48000u);
    EXPECT_EQ(t.linksets[3].bitrate, 64000u);
    // C (index 2) is an end of B-C, A-C and C-D, so those three link set indices come back.
    EXPECT_EQ(topology_node_linksets(t, 2), (std::vector<int>{1, 2, 3}));

    std::string table;
    // A negative alt means the route has no alternate, and the line then ends after via.
    for (const auto& r : topology_all_routes(t))
        table += t.nodes[r.node].name + ">" + t.nodes[r.dest].name + " via " + t.nodes[r.via].name +
                 (r.alt >= 0 ? " alt " + t.nodes[r.alt].name : "") + "\n";
    EXPECT_EQ(table,
              "A>B via B alt C\n"
              "A>C via C alt B\n"
              "A>D via C alt B\n"
              "B>A via A alt C\n"
              "B>C via C alt A\n"
              "B>D via C alt A\n"
              "C>A via A alt B\n"
              "C>B via B alt A\n"
              "C>D via D\n"
              "D>A via C\n"      // explicit, no alternate
              "D>B via C\n"
              "D>C via C\n");
}

TEST(Topology, ShippedExampleIsAccepted) {
    topology t;
    std::string err;
    // Reads the whole file in 4096-byte chunks until fread returns 0; if the file cannot be opened
    // the text stays empty and topology_parse reports on that.
    const std::string text = [] {
        std::string s;
        FILE* f = std::fopen(VELARN_SOURCE_DIR "/etc/velarn-net.topo", "r");
        if (f == nullptr) return s;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
        std::fclose(f);
        return s;
    }();
    ASSERT_TRUE(topology_parse(text, t, err)) << err;
    // The shipped example must declare three nodes and three link sets.
    EXPECT_EQ(t.nodes.size(), 3u);
    EXPECT_EQ(t.linksets.size(), 3u);
}

}  // namespace
