// The operator command channel against a running node (node A of the
// two-node network): each command's reply datagram and its effect in the
// node's log or on the wire, the refusals, and who may command the node; the
// operator tool velarnctl (argument parsing, exit statuses); and the status
// view fed by the node's snapshot file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/cli.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "tests/fake_tarnel.hpp"
#include "netcfg/network_fixture.hpp"
#include "tests/test_smh_net.hpp"
#include "tests/test_support.hpp"

namespace {

constexpr int UP_MS = 15000;
constexpr int STEP_MS = 8000;

std::string added_to_routing(int ls, int link) {
    return "I:mtp3_smh:mtp3_hmrt_add_link:lsi/li follow:" + std::to_string(ls) + ":" + std::to_string(link);
}

int udp_bound(const char* addr, std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t port_of(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

std::vector<std::uint8_t> words(const std::vector<std::uint32_t>& w) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t v : w)
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
    return out;
}

// The reply datagram the node must send for a text.
std::vector<std::uint8_t> reply_bytes(const std::string& text) {
    auto out = words({213, static_cast<std::uint32_t>(8 + text.size())});
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// Node A of a two-node network, with its command address and the operator's
// reply address on ports of its own.
class CliNet : public ::testing::Test {
protected:
    std::unique_ptr<two_node_net> net;
    std::uint16_t cmd_port = 0, reply_port = 0;
    int op_fd = -1;         // bound to the operator address: sends commands, gets replies
    std::string conf_file;  // node A's configuration

    // bind_operator: hold the reply address from the start, so that no
    // other test's socket can take the port before the operator opens it
    // (off where velarnctl binds it itself).
    void start_net(int ab_links = 2, bool bind_operator = true) {
        network_options o;
        o.ab_links = ab_links;
        net = std::make_unique<two_node_net>(o);
        cmd_port = free_udp_port();
        reply_port = free_udp_port();
        for (int tries = 0; bind_operator && op_fd < 0 && tries < 20; ++tries) {
            op_fd = udp_bound("127.0.0.1", reply_port);
            if (op_fd < 0) reply_port = free_udp_port();
        }
        if (bind_operator) {
            ASSERT_GE(op_fd, 0);
        }
        conf_file = net->a->path("/etc/velarn/velarn.conf");
        std::string conf = slurp(conf_file);
        const std::string cli = "[CLI]\n127.0.0.1 0\n127.0.0.1 9602\n";
        const auto at = conf.find(cli);
        ASSERT_NE(at, std::string::npos);
        conf.replace(at, cli.size(),
                     "[CLI]\n127.0.0.1 " + std::to_string(cmd_port) + "\n127.0.0.1 " + std::to_string(reply_port) + "\n");
        write_file(conf_file, conf);
        net->start();
        for (int l = 0; l < ab_links; ++l) {
            ASSERT_GE(net->wait_line(*net->a, added_to_routing(0, l), 0, UP_MS), 0) << net->a->dump();
            ASSERT_GE(net->wait_line(*net->b, added_to_routing(0, l), 0, UP_MS), 0) << net->b->dump();
        }
    }
    void open_operator() { ASSERT_GE(op_fd, 0); }
    void TearDown() override {
        if (op_fd >= 0) close(op_fd);
        if (!net) return;
        EXPECT_EQ(net->count_lines(*net->a, "F:"), 0u) << net->a->dump();
        // Every buffer the commands took went back: the audit between two
        // main-loop passes finds the whole pool free.
        const std::size_t from = net->a->lines().size();
        net->a->send_signal(SIGUSR1);
        EXPECT_GE(net->wait_line(*net->a, "W:init:main_loop_pass:audit:free buffers/running timers follow:190464:", from,
                                 STEP_MS),
                  0)
            << net->a->dump();
    }

    void send_from(int fd, const std::vector<std::uint8_t>& d) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(cmd_port);
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
                  static_cast<ssize_t>(d.size()));
    }
    // One datagram on fd within timeout_ms (draining the nodes meanwhile), or empty.
    std::vector<std::uint8_t> receive(int fd, int timeout_ms) {
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 0) > 0) {
                std::uint8_t buf[256];
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n > 0) return {buf, buf + n};
            }
            net->sleep_ms(10);
        }
        return {};
    }
    std::vector<std::uint8_t> command(const std::vector<std::uint8_t>& d) {
        send_from(op_fd, d);
        return receive(op_fd, 3000);
    }
};

std::string wire_text(const su_relay& relay) {
    std::string s;
    for (const auto& r : relay.records())
        if (r.kind == SU_MSU) s += su_text(r) + "\n";
    return s;
}

auto snm_from_a(std::uint8_t head) {
    return [=](const su_record& r) {
        return r.kind == SU_MSU && r.si == SI_SNM && r.head == head && r.dir == DIR_A_TO_B;
    };
}

// Every command of the table: the exact reply datagram, then its effect.
TEST_F(CliNet, EachCommandRepliesAndActs) {
    start_net();
    open_operator();
    daemon_proc& a = *net->a;

    struct row {
        const char* what;
        std::vector<std::uint32_t> cmd;
        const char* reply;
        const char* line;           // a line of node A that shows the effect ("" none)
        int head;                   // heading octet A sends to B as the effect (-1 none)
    };
    const std::vector<row> table = {
        {"verbose on, group 20", {0x6D, 24, 1, 20, 0, 0}, "success", "C:verbose mode on:verbose group follows:20", -1},
        // Group 20 is shown now: the command channel's own lines appear.
        {"showmsu on", {0x72, 24, 1, 0, 0, 0}, "success", "I:cli:cli_recv_cmd_showmsu:received command:1", -1},
        {"link inhibit", {0x79, 24, 0, 0, 1, 0}, "success", "I:cli:cli_recv_cmd_lset_link:msg-type/lset/link follow:121:0:1", 0x16},
        {"link uninhibit", {0x7B, 24, 0, 0, 1, 0}, "success", "", 0x26},
        {"link local inhibit test", {0x7A, 24, 0, 0, 1, 0}, "success", "", 0x76},
        {"traffic restart allowed", {0x7D, 24, 0, 0, 0, 0}, "success", "", 0x17},
        {"inject TFP", {0x77, 24, 2, 5, 4, 1}, "success", "I:cli:cli_recv_cmd_inject_srm:dpc/cpc/H0/H1 follow:2:5:4:1", 0x14},
        {"inject RST", {0x77, 24, 2, 5, 5, 1}, "success", "", 0x15},
        {"showmsu off", {0x72, 24, 0, 0, 0, 0}, "success", "C:showmsu:off", -1},
        {"link set not configured", {0x73, 24, 0, 7, 0, 0}, "fail,linkset not configured", "", -1},
        {"link set index out of range", {0x73, 24, 0, 248, 0, 0}, "fail,linkset not configured",
         "W:cli:cli_recv_cmd_lset_link:link set index out of range:lset/link follow:248:0", -1},
        {"link set index negative", {0x74, 24, 0, 0xFFFFFFFF, 0, 0}, "fail,linkset not configured", "", -1},
        {"link not configured", {0x74, 24, 0, 0, 5, 0}, "fail,link not configured", "", -1},
        {"link index out of range", {0x74, 24, 0, 0, 16, 0}, "fail,link not configured",
         "W:cli:cli_recv_cmd_lset_link:link index out of range:lset/link follow:0:16", -1},
        {"illegal H1 for a transfer message", {0x77, 24, 2, 5, 4, 2}, "fail,illegal heading code",
         "W:cli:cli_recv_cmd_inject_srm:illegal heading code refused:dpc/cpc/H0/H1 follow:2:5:4:2", -1},
        {"illegal H0", {0x77, 24, 2, 5, 6, 1}, "fail,illegal heading code", "", -1},
        {"point code beyond 14 bits", {0x77, 24, 2, 16384, 4, 1}, "fail,point code beyond 14 bits",
         "W:cli:cli_recv_cmd_inject_srm:point code beyond 14 bits refused:dpc/cpc/H0/H1 follow:2:16384:4:1", -1},
        {"unknown code x", {0x78, 24, 0, 0, 0, 0}, "fail; unknown command", "C:unknown cli command; command follows:120", -1},
        {"verbose off", {0x6D, 24, 0, 0, 0, 0}, "success", "C:verbose mode:off", -1},
    };
    for (const row& r : table) {
        SCOPED_TRACE(r.what);
        const std::size_t lines_before = a.lines().size();
        const std::size_t su_before = net->relay.record_count();
        EXPECT_EQ(command(words(r.cmd)), reply_bytes(r.reply));
        if (r.line[0] != '\0') {
            EXPECT_GE(net->wait_line(a, r.line, lines_before, STEP_MS), 0) << a.dump();
        }
        if (r.head >= 0) {
            EXPECT_GE(net->wait_su(snm_from_a(static_cast<std::uint8_t>(r.head)), su_before, STEP_MS), 0);
        } else {
            // Refusals and switches send nothing of their own (SLTMs aside).
            net->sleep_ms(50);
            for (const auto& s : net->relay.records(su_before))
                EXPECT_FALSE(s.kind == SU_MSU && s.si == SI_SNM && s.dir == DIR_A_TO_B) << su_text(s);
        }
    }
    // The transfer message went to B about 5.
    bool tfp = false;
    for (const auto& s : net->relay.records())
        if (s.kind == SU_MSU && s.si == SI_SNM && s.head == HEAD_TFP && s.dir == DIR_A_TO_B && s.dpc == 2 &&
            s.octets.size() >= static_cast<std::size_t>(MSU_H0H1 + 3) && pc_field_decode(&s.octets[MSU_H0H1 + 1]) == 5)
            tfp = true;
    EXPECT_TRUE(tfp) << wire_text(net->relay);
    // The capture file saw the MSUs sent while capture was on.
    const std::string capture = slurp(a.path("/usr/local/velarn/msu.log"));
    EXPECT_NE(capture.find("\tdpc 2 opc 1 sls"), std::string::npos) << capture;
    // After "verbose off" no more command-channel lines.
    const std::size_t from = a.lines().size();
    EXPECT_EQ(command(words({0x72, 24, 0, 0, 0, 0})), reply_bytes("success"));
    net->sleep_ms(100);
    EXPECT_EQ(net->count_lines(a, "I:cli:", from), 0u);
    EXPECT_TRUE(a.running());
}

// Stop and start a link: the deactivation is seen at once, and the link comes
// back into service through timer 17 and alignment.
TEST_F(CliNet, LinkStopAndStart) {
    start_net();
    open_operator();
    daemon_proc& a = *net->a;
    std::size_t from = a.lines().size();
    EXPECT_EQ(command(words({0x74, 24, 0, 0, 1, 0})), reply_bytes("success"));
    EXPECT_GE(net->wait_line(a, "W:mtp3_slm:mtp3_lsac_active:deactivating link;ls/link/caller/cause follow:0:1:4294967295:131",
                             from, STEP_MS),
              0)
        << a.dump();
    from = a.lines().size();
    EXPECT_EQ(command(words({0x73, 24, 0, 0, 1, 0})), reply_bytes("success"));
    EXPECT_GE(net->wait_line(a, added_to_routing(0, 1), from, UP_MS), 0) << a.dump();
}

// A datagram shorter than its command reads the missing words as zero, never
// as the words an earlier datagram left in the receive buffer: a short
// injection after a legal one has H0 0 and is refused.
TEST_F(CliNet, ShortDatagramReadsMissingWordsAsZero) {
    start_net(1);
    open_operator();
    EXPECT_EQ(command(words({0x77, 24, 2, 5, 4, 1})), reply_bytes("success"));
    // The injected TFP is on the wire before the refused commands are counted.
    const long tfp = net->wait_su(
        [](const su_record& s) { return s.kind == SU_MSU && s.dir == DIR_A_TO_B && s.head == HEAD_TFP; }, 0, STEP_MS);
    ASSERT_GE(tfp, 0);
    const std::size_t su_before = static_cast<std::size_t>(tfp) + 1;
    EXPECT_EQ(command(words({0x77, 12, 2})), reply_bytes("fail,illegal heading code"));
    EXPECT_GE(net->wait_line(*net->a, "W:cli:cli_recv_cmd_inject_srm:illegal heading code refused:dpc/cpc/H0/H1 follow:2:0:0:0",
                             0, STEP_MS),
              0)
        << net->a->dump();
    net->sleep_ms(50);
    for (const auto& s : net->relay.records(su_before))
        EXPECT_FALSE(s.kind == SU_MSU && s.si == SI_SNM && s.dir == DIR_A_TO_B) << su_text(s);
    // Two bytes: not even a whole code word.
    EXPECT_EQ(command({0x78, 0}), reply_bytes("fail; unknown command"));
}

// Only the configured operator address may command the node; the reply goes
// to the configured address and port, not to the sender's port.
TEST_F(CliNet, OnlyTheOperatorAddressCommandsAndRepliesGoToIt) {
    start_net(2);  // the TRA goes on the other link
    open_operator();
    daemon_proc& a = *net->a;
    // Another host (127.0.0.2): refused with a warning, no effect, no reply.
    int stranger = udp_bound("127.0.0.2", 0);
    ASSERT_GE(stranger, 0);
    const std::size_t su_before = net->relay.record_count();
    send_from(stranger, words({0x7D, 24, 0, 0, 0, 0}));
    const std::string warn = "W:cli:check_cli_socket:command from unknown sender refused:address/port follow:127.0.0.2:" +
                             std::to_string(port_of(stranger));
    EXPECT_GE(net->wait_line(a, warn, 0, STEP_MS), 0) << a.dump();
    EXPECT_TRUE(receive(stranger, 300).empty());
    EXPECT_TRUE(receive(op_fd, 10).empty());
    for (const auto& s : net->relay.records(su_before)) EXPECT_NE(s.head, HEAD_TRA) << su_text(s);
    close(stranger);
    // The operator's host on another port: accepted; the reply goes to the
    // configured port.
    int other_port = udp_bound("127.0.0.1", 0);
    ASSERT_GE(other_port, 0);
    send_from(other_port, words({0x7D, 24, 0, 0, 0, 0}));
    EXPECT_EQ(receive(op_fd, 3000), reply_bytes("success"));
    EXPECT_TRUE(receive(other_port, 100).empty());
    close(other_port);
    EXPECT_GE(net->wait_su(snm_from_a(HEAD_TRA), su_before, STEP_MS), 0);
}

// ---------------------------------------------------------------- velarnctl

struct tool_result {
    int status = -1;
    std::string out, err;
};

tool_result run_tool(const std::vector<std::string>& args, const std::string& root = "") {
    char out_tmpl[] = "/tmp/velarnctl_out.XXXXXX";
    char err_tmpl[] = "/tmp/velarnctl_err.XXXXXX";
    int out_fd = mkstemp(out_tmpl), err_fd = mkstemp(err_tmpl);
    pid_t p = fork();
    if (p == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        if (root.empty())
            unsetenv("VELARN_ROOT");
        else
            setenv("VELARN_ROOT", root.c_str(), 1);
        std::vector<char*> argv;
        std::string bin = std::string(VELARN_BINARY_DIR) + "/velarnctl";
        argv.push_back(bin.data());
        std::vector<std::string> copy = args;
        for (auto& s : copy) argv.push_back(s.data());
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    tool_result r;
    int st = 0;
    waitpid(p, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    close(out_fd);
    close(err_fd);
    r.out = slurp(out_tmpl);
    r.err = slurp(err_tmpl);
    unlink(out_tmpl);
    unlink(err_tmpl);
    return r;
}

// Accepted forms print their datagram words with -n (nothing sent); refused
// forms exit 255 with a message and send nothing.
TEST(Velarnctl, ArgumentParsing) {
    struct accepted {
        std::vector<std::string> args;
        const char* words;
    };
    const std::vector<accepted> ok = {
        {{"verbose", "on", "2"}, "109 24 1 2 0 0"},
        {{"verbose", "off"}, "109 24 0 0 0 0"},
        {{"showmsu", "on"}, "114 24 1 0 0 0"},
        {{"showmsu", "off"}, "114 24 0 0 0 0"},
        {{"link", "start", "3", "15"}, "115 24 0 3 15 0"},
        {{"link", "stop", "247", "0"}, "116 24 0 247 0 0"},
        {{"link", "inhibit", "0", "1"}, "121 24 0 0 1 0"},
        {{"link", "inhibit-test", "0", "1"}, "122 24 0 0 1 0"},
        {{"link", "uninhibit", "0", "1"}, "123 24 0 0 1 0"},
        {{"tra", "1", "2"}, "125 24 0 1 2 0"},
        {{"srm", "tfp", "2", "16383"}, "119 24 2 16383 4 1"},
        {{"srm", "tfr", "2", "5"}, "119 24 2 5 4 3"},
        {{"srm", "tfa", "2", "5"}, "119 24 2 5 4 5"},
        {{"srm", "rst", "2", "5"}, "119 24 2 5 5 1"},
        {{"srm", "rsr", "2", "5"}, "119 24 2 5 5 2"},
        {{"srm", "raw", "2", "5", "4", "1"}, "119 24 2 5 4 1"},
    };
    for (const auto& c : ok) {
        std::vector<std::string> args{"-n"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        tool_result r = run_tool(args);
        EXPECT_EQ(r.status, 0) << c.words << r.err;
        EXPECT_EQ(r.out, std::string(c.words) + "\n");
    }
    struct refused {
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<refused> bad = {
        {{}, "velarnctl: missing command"},
        {{"reboot"}, "velarnctl: unknown command \"reboot\""},
        {{"verbose", "maybe"}, "velarnctl: verbose takes on GROUP or off"},
        {{"verbose", "on"}, "velarnctl: missing verbose group"},
        {{"verbose", "on", "256"}, "velarnctl: bad verbose group \"256\": a number 0..255"},
        {{"showmsu"}, "velarnctl: showmsu takes on or off"},
        {{"link", "reset", "0", "0"}, "velarnctl: unknown link action \"reset\""},
        {{"link", "start", "248", "0"}, "velarnctl: bad link set \"248\": a number 0..247"},
        {{"link", "start", "0", "16"}, "velarnctl: bad link \"16\": a number 0..15"},
        {{"link", "start", "-1", "0"}, "velarnctl: bad link set \"-1\""},
        {{"link", "start", "0"}, "velarnctl: missing link"},
        {{"tra", "0", "0", "0"}, "velarnctl: unexpected word \"0\""},
        {{"srm", "tfx", "2", "5"}, "velarnctl: unknown srm message \"tfx\""},
        {{"srm", "tfp", "16384", "5"}, "velarnctl: bad DPC \"16384\": a number 0..16383"},
        {{"srm", "tfp", "2", "0x10"}, "velarnctl: bad CPC \"0x10\""},
        {{"srm", "raw", "2", "5", "16", "1"}, "velarnctl: bad H0 \"16\": a number 0..15"},
        {{"-x", "tra", "0", "0"}, "velarnctl: unknown option \"-x\""},
        {{"status", "--xml"}, "velarnctl: unexpected word \"--xml\""},
    };
    for (const auto& c : bad) {
        // Without -n: a refused form must not get as far as sending.
        std::vector<std::string> args{"-c", "/nonexistent/velarn.conf"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        tool_result r = run_tool(args);
        EXPECT_EQ(r.status, 255) << c.message << r.err;
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
    tool_result help = run_tool({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* w : {"verbose on GROUP", "verbose off", "showmsu on|off", "link start", "link stop", "link inhibit",
                          "link uninhibit", "link inhibit-test", "tra LS LINK", "srm tfp|tfr|tfa|rst|rsr", "srm raw",
                          "status [--json]", "-c FILE"})
        EXPECT_NE(help.out.find(w), std::string::npos) << w;
}

// Exit statuses against a running node (addresses from the node's own
// configuration, found under VELARN_ROOT or given with -c) and with no node.
TEST_F(CliNet, VelarnctlExitStatuses) {
    start_net(1, false);
    const std::string root = net->a->root();
    tool_result r = run_tool({"tra", "0", "0"}, root);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "success\n");
    r = run_tool({"-c", conf_file, "link", "start", "5", "0"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "fail,linkset not configured\n");
    r = run_tool({"srm", "raw", "2", "5", "4", "2"}, root);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "fail,illegal heading code\n");
    // No node behind the command address.
    const std::string dead = "/tmp/velarnctl_dead_" + std::to_string(getpid()) + ".conf";
    write_file(dead, "[GLOBAL]\n0.8 ITU 1 2\n[CLI]\n127.0.0.1 " + std::to_string(free_udp_port()) +
                                      "\n127.0.0.1 " + std::to_string(free_udp_port()) + "\n");
    r = run_tool({"-c", dead, "-t", "300", "tra", "0", "0"});
    unlink(dead.c_str());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no reply"), std::string::npos) << r.err;
    r = run_tool({"-c", "/nonexistent/velarn.conf", "tra", "0", "0"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot open /nonexistent/velarn.conf"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------- status view

struct status_view {
    std::string link0, route0, linkset0, json;   // the table's rows, words joined by one space
    unsigned long long tx0 = 0, rx0 = 0;
};

std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> w;
    std::istringstream in(line);
    for (std::string x; in >> x;) w.push_back(x);
    return w;
}

std::string join_words(const std::vector<std::string>& w) {
    std::string s;
    for (const auto& x : w) s += (s.empty() ? "" : " ") + x;
    return s;
}

// One SIGUSR1, then the tool's table and JSON: the rows of link set 0, link
// 0/0 and route 0, found under their headings.
status_view read_status(two_node_net& net) {
    net.a->send_signal(SIGUSR1);
    net.sleep_ms(200);
    status_view v;
    tool_result t = run_tool({"status"}, net.a->root());
    EXPECT_EQ(t.status, 0) << t.err;
    std::istringstream in(t.out);
    std::string section;
    for (std::string line; std::getline(in, line);) {
        const auto w = split_words(line);
        if (w.empty()) continue;
        if (w[0] == "LINKSET" || w[0] == "ROUTE") {
            section = join_words({w[0], w[1]});
            continue;
        }
        if (section == "LINKSET APC" && w[0] == "0") v.linkset0 = join_words(w);
        if (section == "ROUTE DPC" && w[0] == "0") v.route0 = join_words(w);
        if (section == "LINKSET LINK" && w.size() == 8 && w[0] == "0" && w[1] == "0") {
            v.link0 = w[2];
            v.rx0 = std::stoull(w[3]);
            v.tx0 = std::stoull(w[5]);
        }
    }
    tool_result j = run_tool({"status", "--json"}, net.a->root());
    EXPECT_EQ(j.status, 0);
    v.json = j.out;
    return v;
}

TEST(StatusView, ShowsLinksRoutesAndCounters) {
    network_options o;
    o.ab_links = 1;
    two_node_net net(o);
    net.start();
    ASSERT_GE(net.wait_line(*net.a, added_to_routing(0, 0), 0, UP_MS), 0) << net.a->dump();
    ASSERT_GE(net.wait_line(*net.b, added_to_routing(0, 0), 0, UP_MS), 0) << net.b->dump();

    status_view up = read_status(net);
    EXPECT_EQ(up.link0, "in-service");
    EXPECT_EQ(up.linkset0, "0 2 active 1 1");
    EXPECT_EQ(up.route0, "0 2 accessible primary");
    EXPECT_NE(up.json.find("{\"linkset\":0,\"link\":0,\"state\":\"in-service\""), std::string::npos) << up.json;
    EXPECT_NE(up.json.find("{\"route\":0,\"dpc\":2,\"state\":\"accessible\",\"via\":\"primary\"}"), std::string::npos);
    EXPECT_NE(up.json.find("\"pool\":{\"free\":190464,\"total\":190464}"), std::string::npos) << up.json;
    EXPECT_GT(up.tx0, 0u);  // the link test's SLTM at least
    EXPECT_GT(up.rx0, 0u);

    // Counters grow with traffic (the periodic link tests at least).
    const std::size_t from = net.a->lines().size();
    status_view later;
    for (int i = 0; i < 40; ++i) {
        later = read_status(net);
        if (later.tx0 > up.tx0 && later.rx0 > up.rx0) break;
    }
    EXPECT_GT(later.tx0, up.tx0);
    EXPECT_GT(later.rx0, up.rx0);

    // The link fails at the relay: out of service, and its destination is no
    // longer accessible.
    net.relay.silence(0, -1);
    ASSERT_GE(net.wait_line(*net.a, "Link Out of Service:LS/LINK id follow::0:0", from, UP_MS), 0) << net.a->dump();
    status_view down;
    for (int i = 0; i < 20; ++i) {
        down = read_status(net);
        if (down.link0 == "out-of-service") break;
    }
    EXPECT_NE(down.link0, "in-service");
    EXPECT_EQ(down.linkset0, "0 2 active 1 0");
    EXPECT_EQ(down.route0, "0 2 inaccessible -");
    EXPECT_NE(down.json.find("\"changeovers\":1}"), std::string::npos) << down.json;
    EXPECT_NE(down.json.find("\"pool\":{\"free\":190464,"), std::string::npos) << down.json;
    EXPECT_EQ(net.count_lines(*net.a, "F:"), 0u);
}

TEST(StatusView, NoSnapshotIsNoReply) {
    char tmpl[] = "/tmp/velarnctl_root.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tool_result r = run_tool({"status"}, tmpl);
    rmdir(tmpl);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no status snapshot"), std::string::npos) << r.err;
}

}  // namespace

// ---------------------------------------------------------------- counters and snapshot (unit level)

namespace unit {
using namespace smh_net;

class CliSnapshot : public VelarnTest {
protected:
    std::string root;
    void SetUp() override {
        VelarnTest::SetUp();
        fake_tarnel_install();
        std::memset(cli_counters, 0, sizeof cli_counters);
        char tmpl[] = "/tmp/velarn_cli_unit.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        std::filesystem::create_directories(root + "/var/run");
        setenv("VELARN_ROOT", root.c_str(), 1);
    }
    void TearDown() override {
        cli_status_stop();
        unsetenv("VELARN_ROOT");
        std::filesystem::remove_all(root);
        EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
    }
};

// A transit MSU counts on the link it arrived on and on the link it left on
// (octets from the SIO on); the snapshot names every configured link set,
// link and route, and whether and how each destination is reached.
TEST_F(CliSnapshot, TransitCountsAndSnapshotLines) {
    box_config.own_pc = OWN_PC;
    linkset(0, 200, {0});
    linkset(1, 300, {0, 3});
    path(0, 0, -1);
    path(1, 1, -1);
    route(0, 200, 0);
    route(1, 300, 1, 0);
    route(2, 400, 0, 1).primary.arp_a = TFR_SIGNAL;
    links_in_service(0, {0});
    links_in_service(1, {0});
    box_config.linksets[0].links[0].lsac_state = 2;
    box_config.linksets[1].links[0].lsac_state = 2;
    box_config.linksets[1].links[3].lsac_state = 1;
    box_config.linksets[1].llsc_state = 1;
    fake_tarnel.calls.clear();
    inject_L2_to_L3(msu(0x85, 300, 200, 0, {1, 2, 3, 4, 5}));  // 10 octets from the SIO on
    ASSERT_EQ(fake_tarnel_sent().size(), 1u) << dump_log();
    EXPECT_EQ(cli_counters[0][0].msu_rx, 1u);
    EXPECT_EQ(cli_counters[0][0].octets_rx, 10u);
    EXPECT_EQ(cli_counters[1][0].msu_tx, 1u);
    EXPECT_EQ(cli_counters[1][0].octets_tx, 10u);
    cli_counters[1][3].changeovers = 2;

    ASSERT_EQ(cli_status_write(), 0);
    std::string text = slurp(root + CLI_STATUS_FILE);
    EXPECT_FALSE(std::filesystem::exists(root + CLI_STATUS_FILE + std::string(".tmp")));
    // time and pid vary; the rest is fixed.
    const auto time_at = text.find("time "), pid_end = text.find('\n', text.find("pid "));
    ASSERT_NE(time_at, std::string::npos);
    text.erase(time_at, pid_end + 1 - time_at);
    EXPECT_EQ(text, "velarn-status 1\n"
                    "own_pc 100\n"
                    "pool 190464 190464\n"
                    "timers 0\n"
                    "linkset 0 200 inactive 1 1\n"
                    "linkset 1 300 active 2 1\n"
                    "link 0 0 in-service 1 10 0 0 0\n"
                    "link 1 0 in-service 0 0 1 10 0\n"
                    "link 1 3 aligning 0 0 0 0 2\n"
                    "route 0 200 accessible primary\n"
                    "route 1 300 accessible primary\n"
                    "route 2 400 accessible alternate\n"
                    "end\n");
    // Without links in the SLS tables nothing is reached.
    mtp3_hmrt_remove_link(0, 0);
    mtp3_hmrt_remove_link(1, 0);
    ASSERT_EQ(cli_status_write(), 0);
    text = slurp(root + CLI_STATUS_FILE);
    EXPECT_NE(text.find("route 0 200 inaccessible -\nroute 1 300 inaccessible -\nroute 2 400 inaccessible -\n"),
              std::string::npos)
        << text;
}

// The largest node, with the widest values in every line, fits the
// snapshot's fixed buffer whole.
TEST_F(CliSnapshot, LargestNodeFitsWhole) {
    box_config.own_pc = 16383;
    for (int ls = 0; ls < MAX_LINKSETS; ++ls) {
        linkset(ls, 16383, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
        for (auto& c : cli_counters[ls]) c = {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX};
    }
    path(0, 0, -1);
    links_in_service(0, {0});
    for (int i = 0; i < MAX_ROUTES; ++i) route(i, 16383, -1, 0).alternate.arp_a = TFR_SIGNAL;
    ASSERT_EQ(cli_status_write(), 0);
    const std::string text = slurp(root + CLI_STATUS_FILE);
    const std::string link = "link 247 15 out-of-service 18446744073709551615 18446744073709551615 "
                             "18446744073709551615 18446744073709551615 18446744073709551615\n";
    const std::string tail = "route 247 16383 accessible alternate-restricted\nend\n";
    EXPECT_NE(text.find(link), std::string::npos);
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    mtp3_hmrt_remove_link(0, 0);
}

// Reads a FIFO from its first writer to the end of the data.
std::string drain_fifo(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

// The snapshot's temporary file is a FIFO, so opening it waits until someone
// reads, as a write held up by a busy disk does.  The main loop's ticks still
// return: the writer is stuck, not the loop; a snapshot due meanwhile is
// skipped, counted and warned about once, and a forced one is handed over as
// soon as the writer is free again.
TEST_F(CliSnapshot, StuckWriterNeitherHoldsTheLoopNorLosesForcedSnapshot) {
    box_config.own_pc = OWN_PC;
    linkset(0, 200, {0});
    const std::string file = root + CLI_STATUS_FILE, tmp = file + ".tmp";
    ASSERT_EQ(mkfifo(tmp.c_str(), 0644), 0);
    // Should a tick wait on the file, this frees it after a while, and the
    // test fails on that instead of hanging.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> rescued{false};
    std::thread rescue([&] {
        std::unique_lock<std::mutex> lock(m);
        if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) return;
        rescued = true;
        (void)drain_fifo(tmp);
    });
    auto release_rescue = [&] {
        {
            std::lock_guard<std::mutex> lock(m);
            done = true;
        }
        cv.notify_one();
        rescue.join();
    };

    cli_status_start();
    clear_log();
    // Forced ticks until one finds the writer busy inside the open.
    for (int i = 0; i < 20000 && cli_status_skipped() == 0 && !rescued; ++i) {
        cli_status_tick(1);
        usleep(1000);
    }
    const bool skipped = cli_status_skipped() == 1;
    cli_status_tick(1);  // still busy: the forced snapshot waits, not counted again
    cli_status_tick(0);
    release_rescue();
    ASSERT_FALSE(rescued) << "a status tick waited on the file system";
    ASSERT_TRUE(skipped);
    EXPECT_EQ(cli_status_skipped(), 1u);
    EXPECT_EQ(lines_starting("W:cli:cli_status_tick:"),
              std::vector<std::string>{"W:cli:cli_status_tick:status snapshot skipped, writer busy:skipped follows:1"});
    EXPECT_FALSE(std::filesystem::exists(file));

    // The reader frees the writer, which then renames the FIFO into place.
    const std::string first = drain_fifo(tmp);
    EXPECT_EQ(first.rfind("velarn-status 1\n", 0), 0u) << first;
    EXPECT_NE(first.find("\nlinkset 0 200 inactive 1 0\nlink 0 0 out-of-service 0 0 0 0 0\nend\n"), std::string::npos)
        << first;
    // The waiting forced snapshot goes out once the writer is free.
    for (int i = 0; i < 20000 && !std::filesystem::is_regular_file(file); ++i) {
        cli_status_tick(0);
        usleep(1000);
    }
    cli_status_stop();
    ASSERT_TRUE(std::filesystem::is_regular_file(file));
    const std::string second = slurp(file);
    EXPECT_EQ(second.substr(second.find("own_pc")), first.substr(first.find("own_pc")));
    EXPECT_EQ(cli_status_skipped(), 1u);
    EXPECT_FALSE(std::filesystem::exists(tmp));
}

// Replies are cut to 32 characters; the length word counts what is sent.
TEST_F(CliSnapshot, ReplyTextIsCutTo32Characters) {
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    cli_fd = socket(AF_INET, SOCK_DGRAM, 0);
    std::strcpy(box_config.cli_remote_addr, "127.0.0.1");
    box_config.cli_remote_port = port_of(rx);
    cli_reply("0123456789012345678901234567890123456789");
    std::uint8_t buf[64];
    const ssize_t n = recv(rx, buf, sizeof buf, 0);
    close(rx);
    close(cli_fd);
    cli_fd = -1;
    ASSERT_EQ(n, 40);
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + n), reply_bytes("01234567890123456789012345678901"));
}
}  // namespace unit
