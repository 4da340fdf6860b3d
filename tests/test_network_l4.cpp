// Layer-4 users across a network of two velarnd processes over the software
// card: l4_peer plays the ISUP and SCCP daemons on each node's inbound routes
// (over UDP), places and answers ISUP calls end to end, and sees the
// destination status reports, heartbeat and audit answers; strangers and
// malformed messages are dropped while the nodes keep carrying calls.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/m3ua_encode.hpp"
#include "common/udp_sockets.hpp"
#include "daemon/mtp3_balloc.hpp"
#include "tests/l4_support.hpp"
#include "netcfg/network_fixture.hpp"

namespace {

constexpr int UP_MS = 15000;
constexpr int STEP_MS = 10000;

std::string peer_bin() { return std::string(VELARN_BINARY_DIR) + "/l4_peer"; }

std::string isup_entry(int i, const std::string& numbers, std::uint16_t local, std::uint16_t remote) {
    return std::to_string(i) + " " + numbers + " 127.0.0.1 " + std::to_string(local) + " 127.0.0.1 " +
           std::to_string(remote) + "\n";
}
std::string route_arg(std::uint16_t peer, std::uint16_t node) {
    return "127.0.0.1:" + std::to_string(peer) + "@127.0.0.1:" + std::to_string(node);
}

std::vector<std::string> lines_of(const std::string& text, const std::string& part) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
}
std::string summary(const peer_proc& p) {
    auto s = lines_of(p.output(), "l4_peer: placed");
    return s.empty() ? "" : s.back();
}

// CIC of every line "rx ... cic N IAM".
std::vector<unsigned> iam_cics(const std::string& text) {
    std::vector<unsigned> out;
    for (const auto& l : lines_of(text, " IAM")) {
        const auto at = l.find("cic ");
        if (at != std::string::npos) out.push_back(static_cast<unsigned>(std::stoul(l.substr(at + 4))));
    }
    return out;
}

// Node A (pc 1): ISUP route 0 takes every CIC from B.  Node B (pc 2): ISUP
// route 0 CIC 0..49 and route 1 CIC 50..99 from A, SCCP route 0 any OPC.
struct l4_net {
    std::uint16_t la = free_udp_port_pair(), pa = free_udp_port_pair();
    std::uint16_t lb0 = free_udp_port_pair(), pb0 = free_udp_port_pair();
    std::uint16_t lb1 = free_udp_port_pair(), pb1 = free_udp_port_pair();
    std::uint16_t lb2 = free_udp_port_pair(), pb2 = free_udp_port_pair();
    std::unique_ptr<two_node_net> net;

    l4_net() {
        network_options o;
        o.ab_links = 2;
        o.inb_isup_a = isup_entry(0, "1 2 0 4095", la, pa);
        o.inb_isup_b = isup_entry(0, "2 1 0 49", lb0, pb0) + isup_entry(1, "2 1 50 99", lb1, pb1);
        o.inb_sccp_b = isup_entry(0, "2 16384", lb2, pb2);
        net = std::make_unique<two_node_net>(o);
    }
    void bring_up() {
        net->start();
        for (int l = 0; l < 2; ++l)
            for (daemon_proc* n : {net->a.get(), net->b.get()})
                ASSERT_GE(net->wait_line(*n, "I:mtp3_smh:mtp3_hmrt_add_link:lsi/li follow:0:" + std::to_string(l), 0,
                                         UP_MS),
                          0)
                    << n->dump();
    }
    std::unique_ptr<peer_proc> peer(std::uint16_t p, std::uint16_t node, std::uint32_t opc, std::uint32_t dpc,
                                    const std::vector<std::string>& more) {
        std::vector<std::string> args{"--route", route_arg(p, node), "--opc", std::to_string(opc), "--dpc",
                                      std::to_string(dpc)};
        args.insert(args.end(), more.begin(), more.end());
        return std::make_unique<peer_proc>(peer_bin(), args);
    }
    // Ends a peer that runs until told and returns its output.
    std::string stop(peer_proc& p) {
        kill(p.pid(), SIGTERM);
        EXPECT_EQ(net->wait_peer(p, 5000), 0) << p.output();
        return p.output();
    }
    void expect_pools_whole() {
        for (daemon_proc* n : {net->a.get(), net->b.get()}) {
            const std::size_t from = n->lines().size();
            n->send_signal(SIGUSR1);
            ASSERT_GE(net->wait_line(*n, "audit:free buffers/running timers follow", from, STEP_MS), 0);
            EXPECT_GE(net->wait_line(*n, "audit:free buffers/running timers follow:" + std::to_string(MSU_POOL_SIZE),
                                     from, 2000),
                      0)
                << n->dump();
            EXPECT_EQ(net->count_lines(*n, "F:"), 0u) << n->dump();
        }
    }
};

// Calls from the peer on A to the two peers on B, each of which sees only
// its own circuit range, and calls from B back to A; all answered and
// released, the node logs free of route misses.
TEST(NetworkL4, IsupCallsBothWaysWithSplitCircuitRanges) {
    l4_net n;
    ASSERT_NO_FATAL_FAILURE(n.bring_up());
    auto b1 = n.peer(n.pb1, n.lb1, 2, 1, {"--answer", "--duration", "60"});
    auto b0 = n.peer(n.pb0, n.lb0, 2, 1, {"--answer", "--calls", "5", "--cic-start", "10", "--rate", "20", "--hold",
                                          "50", "--delay", "500", "--duration", "2"});
    auto a = n.peer(n.pa, n.la, 1, 2, {"--answer", "--calls", "20", "--cic-start", "40", "--rate", "40", "--hold",
                                       "50", "--delay", "500", "--duration", "2"});
    EXPECT_EQ(n.net->wait_peer(*a, 30000), 0) << a->output() << n.net->a->dump();
    EXPECT_EQ(n.net->wait_peer(*b0, 30000), 0) << b0->output();
    const std::string out_b1 = n.stop(*b1);
    EXPECT_NE(summary(*a).find("placed 20 answered 20 released 20 failed 0"), std::string::npos) << a->output();
    EXPECT_NE(summary(*b0).find("placed 5 answered 5 released 5 failed 0"), std::string::npos) << b0->output();

    std::vector<unsigned> want_b0, want_b1, want_a;
    for (unsigned c = 40; c < 50; ++c) want_b0.push_back(c);
    for (unsigned c = 50; c < 60; ++c) want_b1.push_back(c);
    for (unsigned c = 10; c < 15; ++c) want_a.push_back(c);
    EXPECT_EQ(iam_cics(b0->output()), want_b0) << b0->output();
    EXPECT_EQ(iam_cics(out_b1), want_b1) << out_b1;
    EXPECT_EQ(iam_cics(a->output()), want_a) << a->output();
    // The decoded line of a delivered IAM: label as sent by A's peer, SLS = CIC low bits.
    EXPECT_EQ(lines_of(out_b1, "cic 53 IAM"), std::vector<std::string>{"rx 0 DATA opc 1 dpc 2 sls 5 si 5 cic 53 IAM"});
    for (daemon_proc* node : {n.net->a.get(), n.net->b.get()})
        EXPECT_EQ(n.net->count_lines(*node, "route for msu not found"), 0u) << node->dump();
    n.expect_pools_whole();
}

// BEAT answered on the asking peer's high-priority queue; a DAUD answered
// only to the route it came on; SCCP of any OPC delivered; a stranger and
// malformed DATA dropped with warnings, and calls still go through.
TEST(NetworkL4, HeartbeatAuditSccpAndDroppedMessages) {
    l4_net n;
    ASSERT_NO_FATAL_FAILURE(n.bring_up());
    daemon_proc& b = *n.net->b;
    {
        // Before the peer binds it: a lying DATA from B route 0's own remote
        // endpoint, and the same message from a stranger.
        udp_end own(n.pb0), stranger(free_udp_port());
        std::vector<std::uint8_t> m(M3UA_MAX_MSG);
        m.resize(static_cast<std::size_t>(m3ua_build_data(m.data(), 2, 1, 0, 0, 2, 5, m.data(), 0)));
        m3ua_put16(&m[M3UA_OFF_PARAM_LEN], 200);
        own.send_to(n.lb0, m);
        stranger.send_to(n.lb0, m);
        EXPECT_GE(n.net->wait_line(b,
                                   "W:mtp3_l4_m3ua:transfer_m3ua_to_mtp3:malformed DATA dropped:fault/received-length/"
                                   "parameter-length/route follow:parameter length past the received length:24:200:0",
                                   0, STEP_MS),
                  0)
            << b.dump();
        EXPECT_GE(n.net->wait_line(b,
                                   "W:mtp3_l4_m3ua:receive_L4_isup_msg:message from unknown sender dropped:route/"
                                   "sender-addr/sender-port follow:0:127.0.0.1:" +
                                       std::to_string(stranger.port()),
                                   0, STEP_MS),
                  0);
    }
    auto sccp = n.peer(n.pb2, n.lb2, 2, 1, {"--duration", "60"});
    auto b0 = n.peer(n.pb0, n.lb0, 2, 1, {"--answer", "--duration", "60"});
    auto b1 = n.peer(n.pb1, n.lb1, 2, 1, {"--answer", "--beat", "--daud", "1", "--daud", "77", "--delay", "300",
                                          "--duration", "60"});
    auto a = n.peer(n.pa, n.la, 1, 2, {"--calls", "4", "--cic-start", "48", "--rate", "20", "--hold", "20",
                                       "--delay", "500", "--send-raw", "3:09810301", "--duration", "2"});
    EXPECT_EQ(n.net->wait_peer(*a, 30000), 0) << a->output();
    EXPECT_NE(summary(*a).find("placed 4 answered 4 released 4 failed 0"), std::string::npos) << a->output();
    const std::string out_b0 = n.stop(*b0), out_b1 = n.stop(*b1), out_sccp = n.stop(*sccp);
    EXPECT_EQ(lines_of(out_b1, "rx 0hp"), (std::vector<std::string>{"rx 0hp BEAT ACK", "rx 0hp DAVA pc 1",
                                                                     "rx 0hp DUNA pc 77"}))
        << out_b1;
    EXPECT_TRUE(lines_of(out_b0, "rx 0hp").empty()) << out_b0;
    EXPECT_EQ(lines_of(out_sccp, "rx 0"), std::vector<std::string>{"rx 0 DATA opc 1 dpc 2 sls 0 si 3 len 4"});
    EXPECT_GE(n.net->find_line(b, "W:mtp3_l4_m3ua:handle_snm_msg:DAUD response:DAVA:affected-pc follows:pc 1"), 0);
    EXPECT_GE(n.net->find_line(b, "W:mtp3_l4_m3ua:handle_snm_msg:DAUD response:DUNA:affected-pc follows:pc 77"), 0);
    n.expect_pools_whole();
}

// The last link between A and B failing gives every ISUP route of each node a
// DUNA for the other node; when the link set comes back the DAVA follows,
// held while the link set restarts and sent when the adjacent node's traffic
// restart allowed arrives.
TEST(NetworkL4, LastLinkFailingGivesDunaAndItsReturnDava) {
    l4_net n;
    ASSERT_NO_FATAL_FAILURE(n.bring_up());
    auto a = n.peer(n.pa, n.la, 1, 2, {"--duration", "120"});
    auto b0 = n.peer(n.pb0, n.lb0, 2, 1, {"--duration", "120"});
    auto b1 = n.peer(n.pb1, n.lb1, 2, 1, {"--duration", "120"});
    n.net->sleep_ms(300);
    const std::size_t from_a = n.net->a->lines().size(), from_b = n.net->b->lines().size();
    auto from = [&](daemon_proc* node) { return node == n.net->a.get() ? from_a : from_b; };
    // Link 1 first, and once changeover has taken it out of routing, the last one.
    n.net->relay.silence(1, -1);
    for (daemon_proc* node : {n.net->a.get(), n.net->b.get()})
        ASSERT_GE(n.net->wait_line(*node, "I:mtp3_smh:mtp3_hmrt_remove_link:lsi/li follow:0:1", from(node), 20000), 0)
            << node->dump();
    EXPECT_EQ(n.net->count_lines(*n.net->a, "send DUNA", from_a), 0u);
    n.net->relay.silence(0, -1);
    ASSERT_GE(n.net->wait_line(*n.net->a, "I:mtp3_l4_m3ua:control_to_L4:send DUNA to A/S:affected-pc/caller follows:pc 2",
                               from_a, 20000),
              0)
        << n.net->a->dump();
    ASSERT_GE(n.net->wait_line(*n.net->b, "I:mtp3_l4_m3ua:control_to_L4:send DUNA to A/S:affected-pc/caller follows:pc 1",
                               from_b, 20000),
              0)
        << n.net->b->dump();
    n.net->relay.silence(0, 0);
    n.net->relay.silence(1, 0);
    ASSERT_GE(n.net->wait_line(*n.net->a, "I:mtp3_l4_m3ua:control_to_L4:send DAVA to A/S:affected-pc/caller follows:pc 2",
                               from_a, 30000),
              0)
        << n.net->a->dump();
    ASSERT_GE(n.net->wait_line(*n.net->b, "I:mtp3_l4_m3ua:control_to_L4:send DAVA to A/S:affected-pc/caller follows:pc 1",
                               from_b, 30000),
              0)
        << n.net->b->dump();
    for (daemon_proc* node : {n.net->a.get(), n.net->b.get()}) {
        const long queued = n.net->find_line(*node, "W:mtp3_l4_m3ua:control_to_L4_queue:dpc queued:dpc/lsi/queue-size follow:",
                                           from(node));
        const long tra = n.net->find_line(*node, "I:mtp3_l4_m3ua:control_to_L4_tra:lsi follows:0", from(node));
        const long dava = n.net->find_line(*node, "send DAVA to A/S", from(node));
        EXPECT_GE(queued, 0) << node->dump();
        EXPECT_LT(queued, tra);
        EXPECT_LT(tra, dava);
    }
    n.net->sleep_ms(300);
    EXPECT_EQ(lines_of(n.stop(*a), "rx 0hp"), (std::vector<std::string>{"rx 0hp DUNA pc 2", "rx 0hp DAVA pc 2"}));
    for (auto* p : {b0.get(), b1.get()})
        EXPECT_EQ(lines_of(n.stop(*p), "rx 0hp"), (std::vector<std::string>{"rx 0hp DUNA pc 1", "rx 0hp DAVA pc 1"}));
    n.expect_pools_whole();
}

// A node started without VELARN_L4_TRANSPORT on a kernel without SCTP: one
// warning names the fallback, and the queues then work over UDP.
TEST(NetworkL4, WithoutKernelSctpStartUpFallsBackToUdpWithOneWarning) {
    if (sctp_kernel_support() != 0) GTEST_SKIP() << "the kernel has SCTP";
    const std::uint16_t l0 = free_udp_port_pair(), r0 = free_udp_port_pair();
    const std::uint16_t l1 = free_udp_port_pair(), r1 = free_udp_port_pair();
    node_spec spec{7, 0, {{8, 1}}, {{8, 0}}, {}};
    spec.inb_isup = isup_entry(0, "7 8 0 99", l0, r0) + isup_entry(1, "7 8 100 199", l1, r1);
    daemon_proc node(node_config(spec));
    write_file(node.path("/etc/velarn/card.conf"), card_config({{free_udp_port(), free_udp_port()}}));
    node.start({"-i", "-v"}, {{"VELARN_TARNEL_EMU", node.path("/etc/velarn/card.conf")}});
    ASSERT_TRUE(node.wait_for_line("ZAR_LOGGER_THREAD in use:startup succeeded", UP_MS)) << node.dump();
    std::size_t warnings = 0;
    for (const auto& l : node.lines())
        warnings += l.text.rfind("W:mtp3_l4_m3ua:choose_L4_transport:no SCTP in the kernel:layer-4 queues fall back "
                                 "to UDP datagrams:kernel-err-str follows:",
                                 0) == 0;
    EXPECT_EQ(warnings, 1u) << node.dump();
    udp_end peer(r1), peer_hp(static_cast<std::uint16_t>(r1 + 1));
    std::vector<std::uint8_t> beat(8);
    m3ua_build_beat(beat.data());
    peer.send_to(static_cast<std::uint16_t>(l1 + 1), beat);
    EXPECT_EQ(peer_hp.recv_one(STEP_MS), (std::vector<std::uint8_t>{6, 3, 0, 1, 8, 0, 0, 0})) << node.dump();
}

}  // namespace
