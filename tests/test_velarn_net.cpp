// velarn-net at process level: a network from the shipped topology file is
// brought up, shown, has one link cut and restored (changeover and
// changeback), and is stopped with one node already dead; nothing is left
// running and every port is free again.  A topology error starts nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netcfg/node_config.hpp"

namespace {

const std::string tool = std::string(VELARN_BINARY_DIR) + "/velarn-net";

struct run_result {
    int rc;
    std::string out;
};

run_result run(const std::string& args) {
    run_result r{-1, {}};
    FILE* p = popen((tool + " " + args + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int st = pclose(p);
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}


bool running(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

bool udp_port_free(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}


class VelarnNet : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velarn_net_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        dir_ = base_ + "/net";
    }
    void TearDown() override {
        run("-d " + dir_ + " down");   // whatever a failed assertion left running
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    std::string base_, dir_;
};

TEST_F(VelarnNet, TopologyErrorStartsNothing) {
    const std::string file = base_ + "/bad.topo";
    std::ofstream(file) << "node A 1\nnode B 2\nlinkset A X 2\n";
    const auto r = run("-d " + dir_ + " up " + file);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "velarn-net: " + file + ": line 3: unknown node \"X\"\n");
    EXPECT_FALSE(std::filesystem::exists(dir_));
    // A directory that is not a network's is never cleared.
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ + "/keep") << "x";
    const auto r2 = run("-d " + dir_ + " up " VELARN_SOURCE_DIR "/etc/velarn-net.topo");
    EXPECT_EQ(r2.rc, 1);
    EXPECT_EQ(r2.out, "velarn-net: " + dir_ + " is not empty and holds no network; choose another with -d\n");
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/keep"));
}

TEST_F(VelarnNet, UpStatusFailRestoreDownWithANodeDead) {
    const std::string d = "-d " + dir_ + " ";
    auto up = run(d + "up " VELARN_SOURCE_DIR "/etc/velarn-net.topo");
    ASSERT_EQ(up.rc, 0) << up.out;
    EXPECT_NE(up.out.find("node B  pc 2"), std::string::npos) << up.out;
    EXPECT_NE(up.out.find("  route to C (pc 3)  ls 0  alternate ls 1\n"), std::string::npos) << up.out;
    EXPECT_NE(up.out.find("every link in service"), std::string::npos) << up.out;

    // Every process of the network, from the state file.
    std::vector<pid_t> pids;
    pid_t node_b = -1;
    {
        std::istringstream in(slurp(dir_ + "/state"));
        std::string kind, name;
        pid_t pid;
        std::string rest;
        while (in >> kind >> name >> pid && std::getline(in, rest)) {
            pids.push_back(pid);
            if (kind == "node" && name == "B") node_b = pid;
        }
    }
    ASSERT_EQ(pids.size(), 5u + 3u + 2u);   // relays, nodes, call parties
    for (pid_t p : pids) EXPECT_TRUE(running(p)) << p;
    // Every UDP port of the network: the nodes' timeslots and the relays' ends.
    std::vector<int> ports;
    for (const char* n : {"A", "B", "C"}) {
        const std::string card = slurp(dir_ + "/" + n + "/root/etc/velarn/card.conf");
        const std::string addr = "127.0.0.1:";
        for (auto at = card.find(addr); at != std::string::npos; at = card.find(addr, at + 1))
            ports.push_back(std::stoi(card.substr(at + addr.size())));
    }
    ASSERT_EQ(ports.size(), 2u * 10u);
    // Each link's bit rate in both ends' card files.
    const std::string card_a = slurp(dir_ + "/A/root/etc/velarn/card.conf");
    std::size_t rated = 0;
    for (auto at = card_a.find(" rate 64000\n"); at != std::string::npos; at = card_a.find(" rate 64000\n", at + 1))
        rated++;
    EXPECT_EQ(rated, 3u) << card_a;
    for (int p : ports) EXPECT_FALSE(udp_port_free(p)) << p;

    // Status: each node with its link sets and every link in service.
    const auto st = run(d + "status");
    EXPECT_EQ(st.rc, 0) << st.out;
    for (const char* head : {"=== node A (pc 1) pid ", "=== node B (pc 2) pid ", "=== node C (pc 3) pid "})
        EXPECT_NE(st.out.find(head), std::string::npos) << st.out;
    std::size_t in_service = 0;
    for (auto at = st.out.find(" in-service "); at != std::string::npos; at = st.out.find(" in-service ", at + 1))
        in_service++;
    EXPECT_EQ(in_service, 10u) << st.out;

    // Calls both ways between the call parties on A and C, through B.
    auto calls = run(d + "calls A C 10 50");
    EXPECT_EQ(calls.rc, 0) << calls.out;
    EXPECT_EQ(calls.out.rfind("calls A to C: placed 10 answered 10 released 10 failed 0\nset-up ms (IAM to ACM): p50 ", 0),
              0u)
        << calls.out;
    EXPECT_NE(calls.out.find("(10 calls)\n"), std::string::npos) << calls.out;
    calls = run(d + "calls C A 5");
    EXPECT_EQ(calls.rc, 0) << calls.out;
    EXPECT_EQ(calls.out.rfind("calls C to A: placed 5 answered 5 released 5 failed 0\n", 0), 0u) << calls.out;
    // The parties answer again afterwards (new pids in the state file).
    std::size_t parties = 0;
    {
        std::istringstream in(slurp(dir_ + "/state"));
        std::string kind, name, rest;
        pid_t pid;
        while (in >> kind >> name >> pid && std::getline(in, rest))
            if (kind == "peer" && running(pid)) {
                parties++;
                pids.push_back(pid);
            }
    }
    EXPECT_EQ(parties, 2u);

    // Link 1 of A-B cut on the wire: A changes over from it and takes it out of
    // the routing tables; restored, it comes back (changeback).
    const std::string log_a = dir_ + "/A/velarnd.log";
    const std::size_t mark = slurp(log_a).size();
    const auto cut = run(d + "fail A B 1");
    EXPECT_EQ(cut.rc, 0) << cut.out;
    EXPECT_EQ(cut.out, "cut link A-B.1 (link set A-B, link 1)\n");
    // Calls placed while A changes over from the link: none is lost.
    calls = run(d + "calls A C 20 40");
    EXPECT_EQ(calls.out.rfind("calls A to C: placed 20 answered 20 released 20 failed 0\n", 0), 0u) << calls.out;
    const auto removed = wait_text(log_a, "I:mtp3_smh:mtp3_hmrt_remove_link:lsi/li follow:0:1\n", mark, 10000);
    ASSERT_NE(removed, std::string::npos) << slurp(log_a).substr(mark);
    EXPECT_NE(slurp(log_a).substr(mark, removed - mark).find("I:mtp3_stm:mtp3_tcoc"), std::string::npos)
        << slurp(log_a).substr(mark);
    const auto res = run(d + "restore A 0 1");
    EXPECT_EQ(res.out, "restored link A-B.1 (link set A-B, link 1)\n");
    EXPECT_NE(wait_text(log_a, "I:mtp3_smh:mtp3_hmrt_add_link:lsi/li follow:0:1\n", removed, 15000), std::string::npos)
        << slurp(log_a).substr(removed);
    EXPECT_EQ(run(d + "fail A D 0").out, "velarn-net: node A has no link set \"D\"\n");

    // B dies; down still stops the rest, says where logs and captures are, and
    // leaves no process and no port.
    ASSERT_EQ(kill(node_b, SIGKILL), 0);
    const auto down = run(d + "down");
    EXPECT_EQ(down.rc, 0) << down.out;
    EXPECT_NE(down.out.find("node B had already stopped\n"), std::string::npos) << down.out;
    for (const char* n : {"A", "B", "C"}) {
        const std::string where = "node " + std::string(n) + ": log " + dir_ + "/" + n + "/velarnd.log, pcap " + dir_ +
                                  "/" + n + "/" + n + ".pcap\n";
        EXPECT_NE(down.out.find(where), std::string::npos) << down.out;
        EXPECT_TRUE(std::filesystem::file_size(dir_ + "/" + n + "/" + n + ".pcap") > 24) << n;
    }
    EXPECT_NE(down.out.find("no process left"), std::string::npos) << down.out;
    for (pid_t p : pids) EXPECT_FALSE(running(p)) << p;
    for (int p : ports) EXPECT_TRUE(udp_port_free(p)) << p;
    EXPECT_EQ(run(d + "status").out, "velarn-net: no network in " + dir_ + "\n");
}

}  // namespace
