// Soak: two nodes, link 0 of their link set flapping every few seconds under
// steady transit traffic from mtp3_peer.  The nodes must stay up, every flap
// must run a changeover and a changeback, no MSU may be lost outside the
// changeover windows, and the buffer pool and the timer list must be where
// they were before (read with the SIGUSR1 audit line).
//
// The duration comes from VELARN_SOAK_SECONDS (default 30: the short run of
// the normal test command); tests/soak/run-soak runs the long one.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "netcfg/network_fixture.hpp"

namespace {

const char* const AUDIT = "W:init:main_loop_pass:audit:free buffers/running timers follow:";

int soak_seconds() {
    const char* v = std::getenv("VELARN_SOAK_SECONDS");
    int s = v != nullptr ? std::atoi(v) : 30;
    return s < 15 ? 15 : (s > 3600 ? 3600 : s);
}

// True when the process catches SIGUSR1 (the audit handler is installed);
// sending it otherwise would end the node, so this is asked first.
bool catches_sigusr1(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("SigCgt:", 0) == 0) {
            unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
            return ((mask >> (SIGUSR1 - 1)) & 1ULL) != 0;
        }
    }
    return false;
}

// Asks the node for its audit line; (free buffers, running timers) or (-1, -1).
std::pair<long, long> audit(two_node_net& net, daemon_proc& node) {
    std::size_t from = node.lines().size();
    node.send_signal(SIGUSR1);
    long i = net.wait_line(node, AUDIT, from, 3000);
    if (i < 0) return {-1, -1};
    long f = -1, t = -1;
    std::sscanf(node.lines()[static_cast<std::size_t>(i)].text.c_str() + std::strlen(AUDIT), "%ld:%ld", &f, &t);
    return {f, t};
}

struct window {
    long from_ms, to_ms;   // peer clock
};

TEST(NetworkSoak, LinkFlappingUnderTraffic) {
    const int seconds = soak_seconds();
    network_options opt;
    opt.with_peer = true;
    two_node_net net(opt);
    net.start();
    for (int l = 0; l < 2; ++l)
        for (daemon_proc* n : {net.a.get(), net.b.get()})
            ASSERT_GE(net.wait_line(*n, "I:mtp3_smh:mtp3_hmrt_add_link:lsi/li follow:0:" + std::to_string(l), 0, 15000),
                      0)
                << n->dump();

    auto peer_t0 = std::chrono::steady_clock::now();
    peer_proc peer(VELARN_BINARY_DIR "/mtp3_peer",
                   {"--card", net.peer_card_file(), "--rate", "200", "--duration", std::to_string(seconds), "--drain",
                    "3", "--both", "--settle", "1000"});
    auto peer_ms = [&] {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - peer_t0).count());
    };
    for (daemon_proc* n : {net.a.get(), net.b.get()})
        ASSERT_GE(net.wait_line(*n, "I:mtp3_smh:mtp3_hmrt_add_link:lsi/li follow:1:0", 0, 15000), 0) << n->dump();
    net.sleep_ms(1500);

    // The audit is part of the check: a node that does not catch SIGUSR1
    // (it would end on it) or does not answer fails the soak.
    ASSERT_TRUE(catches_sigusr1(net.a->pid())) << "node 1 has no SIGUSR1 audit handler";
    ASSERT_TRUE(catches_sigusr1(net.b->pid())) << "node 2 has no SIGUSR1 audit handler";
    const std::pair<long, long> start_a = audit(net, *net.a), start_b = audit(net, *net.b);
    ASSERT_GE(start_a.first, 0) << "node 1 wrote no audit line\n" << net.a->dump();
    ASSERT_GE(start_b.first, 0) << "node 2 wrote no audit line\n" << net.b->dump();

    // Flap link 0 until the traffic is nearly over: down 2 s, up 3 s.
    std::vector<window> windows;
    int flaps = 0;
    const long stop_at = 1000 + static_cast<long>(seconds) * 1000 - 6000;
    while (peer_ms() < stop_at) {
        std::size_t la = net.a->lines().size(), lb = net.b->lines().size();
        window w{peer_ms(), 0};
        net.relay.silence(0, -1);
        EXPECT_GE(net.wait_line(*net.a, "I:mtp3_smh:mtp3_hmrt_remove_link:lsi/li follow:0:0", la, 8000), 0);
        EXPECT_GE(net.wait_line(*net.b, "I:mtp3_smh:mtp3_hmrt_remove_link:lsi/li follow:0:0", lb, 8000), 0);
        w.to_ms = peer_ms() + 500;
        windows.push_back(w);
        net.sleep_ms(800);
        la = net.a->lines().size();
        lb = net.b->lines().size();
        w = {peer_ms(), 0};
        net.relay.silence(0, 0);
        EXPECT_GE(net.wait_line(*net.a, "I:mtp3_smh:mtp3_hmrt_add_link:lsi/li follow:0:0", la, 10000), 0);
        EXPECT_GE(net.wait_line(*net.b, "I:mtp3_smh:mtp3_hmrt_add_link:lsi/li follow:0:0", lb, 10000), 0);
        w.to_ms = peer_ms() + 500;
        windows.push_back(w);
        flaps++;
        net.sleep_ms(2500);
        ASSERT_TRUE(net.a->running() && net.b->running()) << net.a->dump() << net.b->dump();
    }
    const int peer_status = net.wait_peer(peer, static_cast<int>(seconds) * 1000 + 30000);
    // 0 clean, 1 something lost or duplicated (judged below by where); 2
    // (links never up), 255 (usage) or no end at all is a failed soak.
    ASSERT_TRUE(peer_status == 0 || peer_status == 1) << "peer exit status " << peer_status << "\n" << peer.output();

    // Losses only inside the windows.
    const std::string out = peer.output();
    std::istringstream in(out);
    std::string line;
    unsigned lost_outside = 0;
    while (std::getline(in, line)) {
        unsigned s1 = 0, s2 = 0, t1 = 0, t2 = 0;
        int stream = 0;
        if (std::sscanf(line.c_str(), "mtp3_peer: stream %d lost seq %u-%u sent at %u-%u ms", &stream, &s1, &s2, &t1,
                        &t2) != 5)
            continue;
        bool inside = false;
        for (const auto& w : windows)
            if (static_cast<long>(t1) >= w.from_ms - 200 && static_cast<long>(t2) <= w.to_ms) inside = true;
        if (!inside) lost_outside += s2 - s1 + 1;
    }
    unsigned sent = 0, received = 0, lost = 0, dup = 0, reord = 0;
    ASSERT_EQ(std::sscanf(peer.summary().c_str(), "mtp3_peer: total sent %u received %u lost %u duplicated %u reordered %u",
                          &sent, &received, &lost, &dup, &reord),
              5)
        << out;
    std::printf("soak: %d s, %d flaps of link 0, peer: sent %u received %u lost %u (outside changeover windows %u) "
                "duplicated %u reordered %u\n",
                seconds, flaps, sent, received, lost, lost_outside, dup, reord);
    {
        // Where order per SLS was broken, for the record (not a failure:
        // the flaps' changebacks are where it happens).
        std::istringstream again(out);
        int shown = 0;
        while (std::getline(again, line) && shown < 10)
            if (line.find("arrived after") != std::string::npos) {
                std::printf("soak: %s\n", line.c_str());
                shown++;
            }
        for (const auto& w : windows)
            if (shown > 0) std::printf("soak: window %ld-%ld ms\n", w.from_ms, w.to_ms);
    }
    EXPECT_EQ(lost_outside, 0u) << out;
    EXPECT_EQ(peer_status, lost == 0 && dup == 0 ? 0 : 1) << out;
    EXPECT_GT(flaps, 1);
    EXPECT_GT(sent, static_cast<unsigned>(seconds) * 200u);

    for (daemon_proc* n : {net.a.get(), net.b.get()}) {
        EXPECT_TRUE(n->running());
        EXPECT_EQ(net.count_lines(*n, "F:"), 0u);
    }

    // The pool and the timer list after the traffic, against before.
    net.sleep_ms(1000);
    auto end_a = audit(net, *net.a), end_b = audit(net, *net.b);
    std::printf("soak: audit node 1 free buffers %ld -> %ld, timers %ld -> %ld; node 2 free buffers %ld -> %ld, "
                "timers %ld -> %ld\n",
                start_a.first, end_a.first, start_a.second, end_a.second, start_b.first, end_b.first, start_b.second,
                end_b.second);
    for (const auto& [s, e] : {std::pair{start_a, end_a}, std::pair{start_b, end_b}}) {
        ASSERT_GE(s.first, 0);
        ASSERT_GE(e.first, 0);
        EXPECT_EQ(e.first, s.first);                // no buffer kept
        EXPECT_LE(e.second, s.second + 2);          // timers do not pile up
    }
    for (daemon_proc* n : {net.a.get(), net.b.get()}) EXPECT_EQ(net.count_lines(*n, "W:mtp3_balloc:mtp3_baudit:in use"), 0u);
}

}  // namespace
