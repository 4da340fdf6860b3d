// Two velarnd processes joined by a link set of software-card links through
// the relay of network_fixture: start-up activation, link test, emergency
// changeover, changeback, time-controlled diversion and the traffic restart
// of a link set, asserted on the decoded signal units and the nodes' lines.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "netcfg/network_fixture.hpp"

namespace {

constexpr int UP_MS = 15000;     // bound for a start-up or a realignment
constexpr int STEP_MS = 8000;    // bound for one management step

std::string in_service(int ls, int link) {
    return "W:mtp3_slm:mtp3_lsac_ars:Link In Service:LS/LINK id follow::" + std::to_string(ls) + ":" +
           std::to_string(link);
}
std::string out_of_service(int ls, int link) {
    return "W:mtp3_slm:mtp3_lsac_active:Link Out of Service:LS/LINK id follow::" + std::to_string(ls) + ":" +
           std::to_string(link);
}
std::string added_to_routing(int ls, int link) {
    return "I:mtp3_smh:mtp3_hmrt_add_link:lsi/li follow:" + std::to_string(ls) + ":" + std::to_string(link);
}

auto snm(std::uint8_t head, int link, int dir, int sls) {
    return [=](const su_record& r) {
        return r.kind == SU_MSU && r.si == SI_SNM && r.head == head && r.link == link && r.dir == dir &&
               (sls < 0 || r.sls == sls);
    };
}

// Scheduling policy of a process's main thread (field 41 of its stat), -1
// when it cannot be read.
int main_thread_policy(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) return -1;
    char buf[1024] = "";
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char* p = std::strrchr(buf, ')');   // the command name may hold spaces
    if (p == nullptr) return -1;
    int field = 2;
    for (; *p != '\0' && field < 41; ++p)
        if (*p == ' ') ++field;
    return *p != '\0' ? std::atoi(p) : -1;
}

// Both nodes: every A-B link in service and back in the SLS tables.
void bring_up(two_node_net& net, int links) {
    net.start();
    for (int l = 0; l < links; ++l) {
        ASSERT_GE(net.wait_line(*net.a, added_to_routing(0, l), 0, UP_MS), 0) << net.a->dump();
        ASSERT_GE(net.wait_line(*net.b, added_to_routing(0, l), 0, UP_MS), 0) << net.b->dump();
    }
}

std::string wire(const su_relay& relay, std::size_t from = 0) {
    std::string s;
    for (const auto& r : relay.records(from)) s += su_text(r) + "\n";
    return s;
}

// Start-up: timer 17, emergency alignment (SIE both ways on each link), in
// service, the first SLTM on each link answered with its pattern, time-
// controlled diversion and the link in the SLS tables; then periodic SLTMs.
TEST(Network, StartUpBringsTheLinkSetIntoServiceWithLinkTest) {
    two_node_net net;
    bring_up(net, 2);
    for (daemon_proc* n : {net.a.get(), net.b.get()}) {
        for (int l = 0; l < 2; ++l) {
            std::string sl = std::to_string(l);
            long t17 = net.find_line(*n, "I:mtp3_slm:mtp3_lsac:wait, timer expiry 17:lsi/li/caller follow:0:" + sl + ":126");
            long ins = net.find_line(*n, in_service(0, l));
            long tcd = net.find_line(*n, "I:mtp3_stm:mtp3_tcbc:tcd, timer expiry 3:lsi/li/caller follow:0:" + sl + ":126");
            long add = net.find_line(*n, added_to_routing(0, l));
            ASSERT_GE(t17, 0) << n->dump();
            EXPECT_LT(t17, ins);
            EXPECT_LT(ins, tcd);
            EXPECT_LT(tcd, add);
        }
        EXPECT_EQ(net.count_lines(*n, "F:"), 0u) << n->dump();
    }
    auto recs = net.relay.records();
    for (int l = 0; l < 2; ++l) {
        for (int dir : {DIR_A_TO_B, DIR_B_TO_A}) {
            // Emergency alignment: SIE before the first MSU, no SIN.
            long first_sie = -1, first_msu = -1, sin = -1;
            for (std::size_t i = 0; i < recs.size(); ++i) {
                const auto& r = recs[i];
                if (r.link != l || r.dir != dir) continue;
                if (r.kind == SU_LSSU && r.status == 2 && first_sie < 0) first_sie = static_cast<long>(i);
                if (r.kind == SU_LSSU && r.status == 1) sin = static_cast<long>(i);
                if (r.kind == SU_MSU && first_msu < 0) first_msu = static_cast<long>(i);
            }
            EXPECT_GE(first_sie, 0) << wire(net.relay);
            EXPECT_LT(first_sie, first_msu);
            EXPECT_EQ(sin, -1);
            // The first SLTM: SI 1, NI 2, label to the adjacent node with the
            // link's SLC, n = 4, pattern SLC, A1, A2, A3.
            const std::uint32_t opc = dir == DIR_A_TO_B ? 1 : 2, dpc = dir == DIR_A_TO_B ? 2 : 1;
            long m = net.wait_su(
                [&](const su_record& r) {
                    return r.kind == SU_MSU && r.link == l && r.dir == dir && r.si == SI_SNTM && r.head == HEAD_SLTM;
                },
                0, 1);
            ASSERT_GE(m, 0) << wire(net.relay);
            const su_record sltm = net.relay.records(static_cast<std::size_t>(m)).front();
            EXPECT_EQ(sltm.sio, 0x81);
            EXPECT_EQ(sltm.dpc, dpc);
            EXPECT_EQ(sltm.opc, opc);
            EXPECT_EQ(sltm.sls, l);
            ASSERT_EQ(sltm.octets.size(), 14u);
            EXPECT_EQ(std::vector<std::uint8_t>(sltm.octets.begin() + 9, sltm.octets.end()),
                      (std::vector<std::uint8_t>{0x40, static_cast<std::uint8_t>(l), 0xA1, 0xA2, 0xA3}));
            // Answered the other way with the same pattern.
            long a = net.wait_su(
                [&](const su_record& r) {
                    return r.kind == SU_MSU && r.link == l && r.dir != dir && r.si == SI_SNTM && r.head == HEAD_SLTA &&
                           r.dpc == opc;
                },
                static_cast<std::size_t>(m), 1);
            ASSERT_GE(a, 0) << wire(net.relay);
            const su_record slta = net.relay.records(static_cast<std::size_t>(a)).front();
            EXPECT_EQ(std::vector<std::uint8_t>(slta.octets.begin() + 9, slta.octets.end()),
                      std::vector<std::uint8_t>(sltm.octets.begin() + 9, sltm.octets.end()));
        }
    }
    // Periodic test (timer 36 at 2 s): further SLTMs on every link.
    std::size_t mark = net.relay.record_count();
    for (int l = 0; l < 2; ++l)
        EXPECT_GE(net.wait_su(
                      [&](const su_record& r) {
                          return r.kind == SU_MSU && r.link == l && r.si == SI_SNTM && r.head == HEAD_SLTM;
                      },
                      mark, 5000),
                  0);
    for (daemon_proc* n : {net.a.get(), net.b.get()}) EXPECT_EQ(net.count_lines(*n, "SLTA pattern"), 0u);
}

// The link set's first link becoming available runs its traffic restart:
// report hold, timer 28 and a TRA to the adjacent node.  The TRA must reach
// the wire.
TEST(Network, TrafficRestartAllowedReachesTheAdjacentNode) {
    two_node_net net;
    bring_up(net, 2);
    EXPECT_GE(net.wait_su([](const su_record& r) { return r.kind == SU_MSU && r.si == SI_SNM && r.head == HEAD_TRA; },
                          0, 3000),
              0)
        << "no TRA on the wire\n"
        << wire(net.relay) << net.a->dump();
    EXPECT_EQ(net.count_lines(*net.a, "lost MSU"), 0u) << net.a->dump();
}

// One link falls silent under traffic: both nodes fail it, exchange ECO/ECA
// over the other link, retrieve the unacknowledged MSUs (none lost); when it
// returns, changeback (CBD/CBA) and traffic uses the link again.
TEST(Network, ChangeoverAndChangebackUnderTraffic) {
    network_options opt;
    opt.with_peer = true;
    two_node_net net(opt);
    bring_up(net, 2);
    // The peer brings up its links to both nodes, waits until the nodes can
    // route over them, and sends both ways.
    peer_proc peer(VELARN_BINARY_DIR "/mtp3_peer",
                   {"--card", net.peer_card_file(), "--rate", "200", "--duration", "8", "--drain", "2", "--both",
                    "--settle", "1000"});
    ASSERT_GE(net.wait_line(*net.a, added_to_routing(1, 0), 0, UP_MS), 0) << net.a->dump() << peer.output();
    ASSERT_GE(net.wait_line(*net.b, added_to_routing(1, 0), 0, UP_MS), 0) << net.b->dump();
    // Traffic crosses both A-B links (SLS spread).
    std::size_t t0 = net.relay.record_count();
    for (int l = 0; l < 2; ++l)
        ASSERT_GE(net.wait_su([&](const su_record& r) { return r.kind == SU_MSU && r.si == 5 && r.link == l; }, t0,
                              STEP_MS),
                  0)
            << wire(net.relay, t0);
    net.sleep_ms(500);

    std::size_t la = net.a->lines().size(), lb = net.b->lines().size();
    std::size_t fail = net.relay.record_count();
    net.relay.silence(0, -1);
    // Each node takes link 0 out of the SLS tables: the one that saw the far
    // end fall silent first by its own changeover, the other on the ECO.
    ASSERT_GE(net.wait_line(*net.a, "I:mtp3_smh:mtp3_hmrt_remove_link:lsi/li follow:0:0", la, STEP_MS), 0)
        << net.a->dump();
    ASSERT_GE(net.wait_line(*net.b, "I:mtp3_smh:mtp3_hmrt_remove_link:lsi/li follow:0:0", lb, STEP_MS), 0)
        << net.b->dump();
    EXPECT_TRUE(net.find_line(*net.a, out_of_service(0, 0), la) >= 0 ||
                net.find_line(*net.b, out_of_service(0, 0), lb) >= 0);
    // ECO (H0 2, H1 1, SLS 0) on link 1, and ECA back.
    long eco = net.wait_su(
        [](const su_record& r) { return r.kind == SU_MSU && r.si == SI_SNM && r.head == HEAD_ECO && r.link == 1 && r.sls == 0; },
        fail, STEP_MS);
    ASSERT_GE(eco, 0) << wire(net.relay, fail);
    const int eco_dir = net.relay.records(static_cast<std::size_t>(eco)).front().dir;
    EXPECT_GE(net.wait_su(snm(HEAD_ECA, 1, 1 - eco_dir, 0), fail, STEP_MS), 0) << wire(net.relay, fail);
    for (daemon_proc* n : {net.a.get(), net.b.get()}) {
        std::size_t from = n == net.a.get() ? la : lb;
        EXPECT_GE(net.find_line(*n, "I:mtp3_stm:mtp3_tcoc:", from), 0) << n->dump();
        EXPECT_EQ(net.count_lines(*n, "F:"), 0u) << n->dump();
    }
    net.sleep_ms(1500);

    // Back: realignment, changeback with CBD/CBA on link 1 naming link 0.
    std::size_t back = net.relay.record_count();
    la = net.a->lines().size();
    lb = net.b->lines().size();
    net.relay.silence(0, 0);
    ASSERT_GE(net.wait_line(*net.a, in_service(0, 0), la, UP_MS), 0) << net.a->dump();
    ASSERT_GE(net.wait_line(*net.b, in_service(0, 0), lb, UP_MS), 0) << net.b->dump();
    long cbd = net.wait_su(
        [](const su_record& r) { return r.kind == SU_MSU && r.si == SI_SNM && r.head == HEAD_CBD && r.link == 1 && r.sls == 0; },
        back, STEP_MS);
    ASSERT_GE(cbd, 0) << wire(net.relay, back);
    const su_record cbd_rec = net.relay.records(static_cast<std::size_t>(cbd)).front();
    long cba = net.wait_su(snm(HEAD_CBA, 1, 1 - cbd_rec.dir, 0), back, STEP_MS);
    ASSERT_GE(cba, 0) << wire(net.relay, back);
    // The CBA carries the CBD's changeback code.
    ASSERT_GE(cbd_rec.octets.size(), 10u);
    EXPECT_EQ(net.relay.records(static_cast<std::size_t>(cba)).front().octets.at(9), cbd_rec.octets[9]);
    EXPECT_GE(net.wait_line(*net.a, added_to_routing(0, 0), la, STEP_MS), 0) << net.a->dump();
    EXPECT_GE(net.wait_line(*net.b, added_to_routing(0, 0), lb, STEP_MS), 0) << net.b->dump();
    // Traffic on link 0 again.
    EXPECT_GE(net.wait_su([](const su_record& r) { return r.kind == SU_MSU && r.si == 5 && r.link == 0; },
                          static_cast<std::size_t>(cba), STEP_MS),
              0);

    const int peer_status = net.wait_peer(peer, 20000);
    ASSERT_TRUE(peer_status == 0 || peer_status == 1) << "peer exit status " << peer_status << "\n" << peer.output();
    const std::string sum = peer.summary();
    // Emergency changeover retrieves every MSU not acknowledged: none is
    // lost, and per SLS none overtakes another.  An MSU that reached the far
    // end but whose acknowledgement was cut off by the failure comes again:
    // duplicates are what emergency changeover allows.
    unsigned sent = 0, received = 0, lost = 1, dup = 0, reord = 1;
    ASSERT_EQ(std::sscanf(sum.c_str(), "mtp3_peer: total sent %u received %u lost %u duplicated %u reordered %u", &sent,
                          &received, &lost, &dup, &reord),
              5)
        << peer.output();
    EXPECT_EQ(lost, 0u) << peer.output();
    EXPECT_EQ(reord, 0u) << peer.output();
    EXPECT_GT(sent, 2000u);
    EXPECT_LE(dup, 64u);
    EXPECT_EQ(peer_status, dup == 0 ? 0 : 1) << peer.output();   // 1 only for the duplicates
    EXPECT_EQ(sum.find("received 0 "), std::string::npos) << peer.output();
    for (daemon_proc* n : {net.a.get(), net.b.get()}) EXPECT_TRUE(n->running());
}

// A link set of one link: its failure means no changeover message can be
// exchanged (time-controlled diversion), the link set goes into emergency and
// the adjacent node becomes unavailable; when the link returns (emergency
// alignment), the link set's traffic restart runs again (report hold, timer
// 28) and the link is back in the tables after time-controlled diversion.
TEST(Network, OnlyLinkFailsAndReturns) {
    network_options opt;
    opt.ab_links = 1;
    two_node_net net(opt);
    bring_up(net, 1);
    std::size_t la = net.a->lines().size();
    std::size_t fail = net.relay.record_count();
    net.relay.silence(0, -1);
    ASSERT_GE(net.wait_line(*net.a, out_of_service(0, 0), la, STEP_MS), 0) << net.a->dump();
    EXPECT_GE(net.wait_line(*net.a, "I:mtp3_stm:mtp3_tcoc:idle, time controlled diversion:LS/LINK follow:0:0", la, STEP_MS), 0)
        << net.a->dump();
    EXPECT_GE(net.wait_line(*net.a, "W:mtp3_slm:mtp3_llsc:LLSC_STATE_ACTIVE/LLSC_CAUSE_EMERGENCY:lsi/caller follows:0:111", la,
                            STEP_MS),
              0);
    EXPECT_GE(net.wait_line(*net.a, "destination unavailable:pc/path:pc 2:0", la, STEP_MS), 0) << net.a->dump();
    EXPECT_GE(net.wait_line(*net.a, "I:mtp3_smh:mtp3_hmrt_remove_link", la, STEP_MS), 0) << net.a->dump();
    net.sleep_ms(1000);
    // Nothing but dropped datagrams while silent: no ECO could go anywhere.
    for (const auto& r : net.relay.records(fail)) EXPECT_NE(r.head, HEAD_ECO) << su_text(r);

    std::size_t back = net.relay.record_count();
    la = net.a->lines().size();
    net.relay.silence(0, 0);
    ASSERT_GE(net.wait_line(*net.a, in_service(0, 0), la, UP_MS), 0) << net.a->dump();
    // Emergency alignment again (the link set is in emergency).
    EXPECT_GE(net.wait_su([](const su_record& r) { return r.kind == SU_LSSU && r.status == 2; }, back, 1), 0)
        << wire(net.relay, back);
    EXPECT_GE(net.wait_line(*net.a, "I:mtp3_stm:mtp3_tcbc:idle;time controlled diversion:LS/LINK follow:0:0", la, STEP_MS), 0);
    EXPECT_GE(net.wait_line(*net.a,
                            "I:mtp3_stm:mtp3_tsrc:TSRC_CAUSE_SIG_LINK_AVAILABLE:lsi/path-cnt/this-path/links-in-this-path "
                            "follows:0:1:0:0",
                            la, STEP_MS),
              0);
    EXPECT_GE(net.wait_line(*net.a, "W:mtp3_slm:mtp3_llsc:LLSC_STATE_ACTIVE/LLSC_CAUSE_EMERGENCY_CEASES:lsi/caller follows:0:111",
                            la, STEP_MS),
              0);
    EXPECT_GE(net.wait_line(*net.a, added_to_routing(0, 0), la, STEP_MS), 0) << net.a->dump();
    for (daemon_proc* n : {net.a.get(), net.b.get()}) {
        EXPECT_EQ(net.count_lines(*n, "F:"), 0u) << n->dump();
        EXPECT_TRUE(n->running());
    }
}

}  // namespace

namespace {
// Steady transit traffic in both directions over the A-B link set with no
// failure: everything arrives, in order per SLS, over both links.
TEST(Network, TransitTrafficCrossesTheLinkSet) {
    network_options opt;
    opt.with_peer = true;
    two_node_net net(opt);
    bring_up(net, 2);
    peer_proc peer(VELARN_BINARY_DIR "/mtp3_peer",
                   {"--card", net.peer_card_file(), "--rate", "200", "--duration", "5", "--drain", "1", "--both",
                    "--settle", "1000"});
    ASSERT_GE(net.wait_line(*net.a, added_to_routing(1, 0), 0, UP_MS), 0) << net.a->dump() << peer.output();
    ASSERT_EQ(net.wait_peer(peer, 12000), 0) << peer.output();
    EXPECT_NE(peer.summary().find(" lost 0 duplicated 0 reordered 0"), std::string::npos) << peer.output();
    for (int l = 0; l < 2; ++l)
        EXPECT_GE(net.wait_su([&](const su_record& r) { return r.kind == SU_MSU && r.si == 5 && r.link == l; }, 0, 1), 0);
    // The loop stays under SCHED_FIFO only while the card keeps delivering:
    // once the traffic is over, each node's main thread is back to ordinary
    // scheduling between its drains.
    for (const daemon_proc* node : {net.a.get(), net.b.get()}) {
        bool ordinary = false;
        for (int i = 0; i < 200 && !ordinary; ++i) {
            ordinary = main_thread_policy(node->pid()) == SCHED_OTHER;
            if (!ordinary) usleep(1000);
        }
        EXPECT_TRUE(ordinary) << "policy " << main_thread_policy(node->pid());
    }
}
}  // namespace

namespace {
std::string shell_output(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        pclose(p);
    }
    return out;
}

// A node started with --showmsu: its capture file, converted by msu2pcap,
// decodes in tshark with the link test messages it sent and received.
TEST(Network, CaptureOfARunningNodeConvertsAndDecodes) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark not installed";
    network_options opt;
    opt.capture_a = true;
    two_node_net net(opt);
    bring_up(net, 2);
    auto slta_to_a = [](const su_record& r) {
        return r.kind == SU_MSU && r.si == SI_SNTM && r.head == HEAD_SLTA && r.dir == DIR_B_TO_A;
    };
    ASSERT_GE(net.wait_su(slta_to_a, 0, STEP_MS), 0) << wire(net.relay);
    net.sleep_ms(200);
    const std::string capture = net.a->path("/usr/local/velarn/msu.log");
    const std::string pcap = net.a->path("/usr/local/velarn/msu.pcap");
    const std::string tool = std::string(VELARN_BINARY_DIR) + "/msu2pcap";
    ASSERT_EQ(std::system((tool + " " + capture + " " + pcap + " 2>/dev/null").c_str()), 0);
    const std::string fields = shell_output("tshark -r " + pcap +
                                            " -T fields -E separator='|' -e mtp3.service_indicator -e mtp3.dpc "
                                            "-e mtp3.opc -e mtp3mg.test.h1 -e _ws.malformed 2>/dev/null");
    // SLTM sent by node 1 to node 2 and its SLTA received, both decoded whole.
    EXPECT_NE(fields.find("0x01|2|1|0x01|\n"), std::string::npos) << fields;
    EXPECT_NE(fields.find("0x01|1|2|0x02|\n"), std::string::npos) << fields;
    // The last field is tshark's malformed-packet mark: empty on every packet.
    std::size_t packets = 0;
    for (std::size_t at = 0, nl; (nl = fields.find('\n', at)) != std::string::npos; at = nl + 1, ++packets)
        EXPECT_EQ(fields[nl - 1], '|') << fields.substr(at, nl - at);
    EXPECT_GE(packets, 4u) << fields;
}
}  // namespace
