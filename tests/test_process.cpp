// The daemon binary as a process: command line, unique instance, start-up to
// the main loop, SIGINT, and the end of the process on a configuration error.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "daemon/mtp3_balloc.hpp"
#include "netcfg/daemon_proc.hpp"
#include "tests/test_sim_pair.hpp"
#include "tests/test_support.hpp"

namespace {
const char* const STARTED = "W:init:init:ZAR_LOGGER_THREAD in use:startup succeeded";
const char* const TERMINATION = "velarnd internally forced program termination";
const char* const PID_FILE = "/var/run/velarnd.pid";

std::string example_config() {
    std::ifstream in(VELARN_SOURCE_DIR "/etc/velarn.conf.example");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    // Any free port for the command channel, so tests may run side by side.
    auto p = s.find("127.0.0.1 9601");
    if (p != std::string::npos) s.replace(p, 14, "127.0.0.1 0");
    return s;
}

bool exists(const std::string& file) {
    struct stat st;
    return stat(file.c_str(), &st) == 0;
}

// A pid that no process has: a child that has already been reaped.
pid_t dead_pid() {
    pid_t p = fork();
    if (p == 0) _exit(0);
    waitpid(p, nullptr, 0);
    return p;
}

TEST(Process, VersionPrintsTheBannerOnceAndExits) {
    daemon_proc d(example_config());
    d.start({"--ver", "-i"});
    EXPECT_EQ(d.wait_exit(), 255) << d.dump();
    EXPECT_EQ(d.stream_lines(2), (std::vector<std::string>{"velarnd Version: 2.6.0  Release: 1",
                                                            "Protcol: ITU        Application: M3UA "}));
    EXPECT_TRUE(d.stream_lines(1).empty());
    EXPECT_FALSE(exists(d.path(PID_FILE)));
}

TEST(Process, UnknownArgumentPrintsOnlyTheUsage) {
    for (const char* arg : {"-x", "-h", "--showmsux"}) {
        daemon_proc d(example_config());
        d.start({"-i", arg, "--ver"});
        EXPECT_EQ(d.wait_exit(), 255) << arg;
        EXPECT_TRUE(d.stream_lines(2).empty()) << d.dump();
        EXPECT_EQ(d.stream_lines(1),
                  (std::vector<std::string>{"\tUsage: <path>/velarnd [-i | -v | -h | --showmsu | --ver]", "",
                                            "\t\t-i\tinteractive mode; if omitted then daemon mode",
                                            "\t\t-v\tverbose mode (see verbose group in velarn.conf)", "\t\t-h\thelp",
                                            "\t\t--showmsu\t capture msu in /velarn/msu.log", "\t\t--ver\tversion", ""}))
            << arg;
    }
}

// Start-up on the example configuration reaches the main loop; SIGINT ends
// it through the end handler.
TEST(Process, ExampleStartsAndSigintEndsIt) {
    daemon_proc d(example_config());
    d.start({"-i", "-v", "-d", "--showmsu"});
    ASSERT_TRUE(d.wait_for_line(STARTED, 10000)) << d.dump();
    EXPECT_TRUE(d.has_line("I:init:init:private root in use:root follows:" + d.root()));
    EXPECT_TRUE(d.has_line("I:init:open_tarnel:card facilities not configured"));
    EXPECT_EQ(slurp(d.path(PID_FILE)), std::to_string(d.pid()) + "\n");
    EXPECT_FALSE(exists(d.path("/var/lock/velarn_cardctl_lock")));
    usleep(100000);
    ASSERT_TRUE(d.running());
    d.send_signal(SIGINT);
    EXPECT_EQ(d.wait_exit(), 255) << d.dump();
    auto out = d.stream_lines(1);
    EXPECT_NE(std::find(out.begin(), out.end(), "Got Signal 2"), out.end()) << d.dump();
    auto err = d.stream_lines(2);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), TERMINATION);
    EXPECT_FALSE(exists(d.path(PID_FILE)));
}

// SIGUSR1 asks a running node for its pool and timer audit: one line with
// the free buffers (the whole pool on an idle node) and the running timers,
// written from the main loop; the node runs on, and answers again.
TEST(Process, Sigusr1WritesTheAuditLineAndTheNodeRunsOn) {
    const std::string audit = "W:init:main_loop_pass:audit:free buffers/running timers follow:";
    daemon_proc d(example_config());
    d.start({"-i", "-v"});
    ASSERT_TRUE(d.wait_for_line(STARTED, 10000)) << d.dump();
    std::vector<std::string> answers;
    for (int round = 0; round < 2; ++round) {
        std::size_t from = d.lines().size();
        d.send_signal(SIGUSR1);
        for (int waited = 0; waited < 5000 && d.running(); waited += 20) {
            d.poll_output(20);
            bool seen = false;
            for (std::size_t i = from; i < d.lines().size(); ++i)
                if (d.lines()[i].text.rfind(audit, 0) == 0) seen = true;
            if (seen) break;
        }
        ASSERT_TRUE(d.running()) << "SIGUSR1 ended the node\n" << d.dump();
        for (std::size_t i = from; i < d.lines().size(); ++i)
            if (d.lines()[i].text.rfind(audit, 0) == 0) answers.push_back(d.lines()[i].text);
        ASSERT_EQ(answers.size(), static_cast<std::size_t>(round + 1)) << d.dump();
    }
    EXPECT_EQ(answers[0].substr(0, audit.size() + std::to_string(MSU_POOL_SIZE).size() + 1),
              audit + std::to_string(MSU_POOL_SIZE) + ":")
        << answers[0];
    EXPECT_EQ(answers[1], answers[0]);
    EXPECT_FALSE(d.has_line("mtp3_baudit:in use")) << d.dump();
    d.send_signal(SIGINT);
    EXPECT_EQ(d.wait_exit(), 255) << d.dump();
}

// The threads of a running node other than the main one, with the signals
// each has blocked (SigBlk of /proc/PID/task/TID/status).
std::vector<std::pair<pid_t, unsigned long long>> other_threads(pid_t pid) {
    std::vector<std::pair<pid_t, unsigned long long>> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const pid_t tid = static_cast<pid_t>(std::stol(e.path().filename().string()));
        if (tid == pid) continue;
        std::ifstream in(e.path() / "status");
        unsigned long long blocked = 0;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
        out.emplace_back(tid, blocked);
    }
    return out;
}

// The signals that end the node or ask for an audit reach the main thread
// only: the logger and the status writer have them blocked, so a handler
// never notes a signal on another thread while the main loop reads the note.
TEST(Process, OnlyTheMainThreadTakesTheLoopSignals) {
    daemon_proc d(example_config());
    d.start({"-i", "-v"});
    ASSERT_TRUE(d.wait_for_line(STARTED, 10000)) << d.dump();
    // The status writer starts just after that line; its first snapshot
    // shows it running.
    for (int waited = 0; waited < 5000 && !exists(d.path("/var/run/velarnd.status")); waited += 20) usleep(20000);
    ASSERT_TRUE(exists(d.path("/var/run/velarnd.status"))) << d.dump();
    const auto threads = other_threads(d.pid());
    ASSERT_GE(threads.size(), 2u) << "logger and status writer (and a sanitizer's own)";
    for (const auto& [tid, blocked] : threads)
        for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGUSR1})
            EXPECT_NE(blocked & (1ULL << (signo - 1)), 0u) << "thread " << tid << " takes signal " << signo;
    d.send_signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 255) << d.dump();
}

TEST(Process, StalePidFileIsOverwritten) {
    daemon_proc d(example_config());
    pid_t stale = dead_pid();
    write_file(d.path(PID_FILE), std::to_string(stale) + "\n");
    d.start();
    ASSERT_TRUE(d.wait_for_line(STARTED, 10000)) << d.dump();
    EXPECT_EQ(slurp(d.path(PID_FILE)), std::to_string(d.pid()) + "\n");
    d.send_signal(SIGINT);
    EXPECT_EQ(d.wait_exit(), 255) << d.dump();
}

// A second start in the same root, run through the shell; returns its exit
// status and everything it wrote.
std::pair<int, std::string> run_second_instance(const std::string& root) {
    const std::string cmd = "VELARN_ROOT='" + root + "' " VELARND_BIN " -i 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[1024];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A second instance is refused by the lock the first holds on its pid file:
// it neither removes that file nor touches the card, and the first runs on
// until SIGTERM ends it through the end handler.
TEST(Process, SecondInstanceIsRefusedAndLeavesTheFirstAlone) {
    std::string config = example_config();
    config.replace(config.find("[FACILITIES]\nend"), 16, "[FACILITIES]\n0 1 4 no\nend");
    daemon_proc d(config);
    const std::string card = d.path("/etc/velarn/card.conf");
    write_file(card, "link 0 30 127.0.0.1:" + std::to_string(sim_free_udp_port()) + " 127.0.0.1:" +
                                      std::to_string(sim_free_udp_port()) + "\n");  // a timeslot no link uses
    d.start({"-i", "-v"}, {{"VELARN_TARNEL_EMU", card}});
    ASSERT_TRUE(d.wait_for_line(STARTED, 10000)) << d.dump();
    const std::string first_pid = std::to_string(d.pid()) + "\n";

    auto [status, out] = run_second_instance(d.root());
    EXPECT_EQ(status, 255);
    EXPECT_NE(out.find("F:../common/toolbox:check_for_unique_instance:program already running:\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("cardctl"), std::string::npos) << out;  // it would stop tdmcard1 otherwise
    EXPECT_EQ(out.find("internally forced program termination"), std::string::npos) << out;
    EXPECT_EQ(slurp(d.path(PID_FILE)), first_pid);

    usleep(100000);
    ASSERT_TRUE(d.running());
    d.send_signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 255) << d.dump();
    EXPECT_TRUE(d.has_line("Got Signal 15")) << d.dump();
    EXPECT_EQ(d.stream_lines(2).back(), TERMINATION);
    EXPECT_FALSE(exists(d.path(PID_FILE)));
}

// Whatever a pid file holds, no instance holds its lock: the start goes on
// (without a "ps" on the path) and the file then names the new node.  SIGHUP
// ends it like SIGINT; SIGPIPE does not.
TEST(Process, PidFileContentsDoNotStopAStart) {
    for (const char* contents : {"garbage\n", "", "1\n"}) {
        daemon_proc d(example_config());
        write_file(d.path(PID_FILE), contents);
        d.start({"-i", "-v"}, {{"PATH", d.path("/usr/local/velarn")}});
        ASSERT_TRUE(d.wait_for_line(STARTED, 10000)) << contents << d.dump();
        EXPECT_EQ(slurp(d.path(PID_FILE)), std::to_string(d.pid()) + "\n") << contents;
        d.send_signal(SIGPIPE);
        usleep(100000);
        ASSERT_TRUE(d.running()) << contents;
        d.send_signal(SIGHUP);
        EXPECT_EQ(d.wait_exit(), 255) << contents;
        EXPECT_TRUE(d.has_line("Got Signal 1")) << d.dump();
        EXPECT_FALSE(exists(d.path(PID_FILE))) << contents;
    }
}

// In daemon mode the node detaches: the starting process exits 0, the node's
// standard input, output and error are /dev/null, a closed reader or SIGPIPE
// does not end it, and SIGINT (or SIGTERM) ends it through the end handler,
// which removes the pid file.
TEST(Process, DaemonModeDetachesAndEndsCleanlyOnSignals) {
    for (int signo : {SIGINT, SIGTERM}) {
        daemon_proc d(example_config());
        d.start({});
        EXPECT_EQ(d.wait_exit(10000), 0) << d.dump();
        pid_t node = 0;
        for (int i = 0; i < 200 && node == 0; ++i) {
            const std::string text = slurp(d.path(PID_FILE));
            if (!text.empty() && text.back() == '\n') node = static_cast<pid_t>(std::stol(text));
            if (node == 0) usleep(50000);
        }
        ASSERT_GT(node, 0) << d.dump();
        for (int fd = 0; fd < 3; ++fd) {
            char target[256] = {0};
            const std::string link = "/proc/" + std::to_string(node) + "/fd/" + std::to_string(fd);
            ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << link;
            EXPECT_STREQ(target, "/dev/null") << link;
        }
        kill(node, SIGPIPE);
        usleep(200000);
        EXPECT_EQ(kill(node, 0), 0);
        kill(node, signo);
        bool gone = false;
        for (int i = 0; i < 200 && !gone; ++i) {
            gone = !exists(d.path(PID_FILE));
            if (!gone) usleep(25000);
        }
        EXPECT_TRUE(gone) << "signal " << signo;
        // The node ends right after removing its pid file.
        bool ended = false;
        for (int i = 0; i < 200 && !ended; ++i) {
            std::ifstream stat("/proc/" + std::to_string(node) + "/stat");
            std::string pid_text, comm, state;
            ended = !(stat >> pid_text >> comm >> state) || state == "Z";
            if (!ended) usleep(25000);
        }
        EXPECT_TRUE(ended) << "signal " << signo;
        if (!ended) kill(node, SIGKILL);
    }
}

TEST(Process, ConfigurationErrorEndsWithItsFatalLine) {
    std::string config = example_config();
    config.replace(config.find("0.8 ITU"), 7, "0.9 ITU");
    daemon_proc d(config);
    d.start();
    EXPECT_EQ(d.wait_exit(), 255) << d.dump();
    auto err = d.stream_lines(2);
    ASSERT_GE(err.size(), 2u) << d.dump();
    EXPECT_EQ(err[err.size() - 2], "F:init:conf_global:config file revision mismatch:revision-found/revision-required:0.9:0.8");
    EXPECT_EQ(err.back(), TERMINATION);
    EXPECT_FALSE(exists(d.path(PID_FILE)));
}

// A table the node cannot run is refused at start-up, naming section, entry
// and value; the same file with CRLF line ends starts.
TEST(Process, RefusedTableEndsTheStartAndCrlfFileStarts) {
    std::string config = example_config();
    config.replace(config.find("0.8 ITU 1001"), 12, "0.8 ITU 16385");
    daemon_proc bad(config);
    bad.start();
    EXPECT_EQ(bad.wait_exit(), 255) << bad.dump();
    EXPECT_TRUE(bad.has_line("F:init:conf_global:Ill-formed configuration file:" + bad.path("/etc/velarn/velarn.conf") +
                             ":[GLOBAL]:point code:point code over 14 bits:16385"))
        << bad.dump();
    EXPECT_FALSE(exists(bad.path(PID_FILE)));

    std::string crlf;
    for (char c : example_config()) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    daemon_proc d(crlf);
    d.start();
    ASSERT_TRUE(d.wait_for_line(STARTED, 10000)) << d.dump();
    d.send_signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 255) << d.dump();
}

TEST(Process, MissingConfigurationFileIsFatal) {
    daemon_proc d(example_config());
    unlink(d.path("/etc/velarn/velarn.conf").c_str());
    d.start();
    EXPECT_EQ(d.wait_exit(), 255) << d.dump();
    EXPECT_TRUE(d.has_line("F:../common/conf:open_conf_file:fopen failed:" + d.path("/etc/velarn/velarn.conf") +
                           ":No such file or directory"))
        << d.dump();
    EXPECT_FALSE(exists(d.path(PID_FILE)));
}

// With facility 0 and the software card named, no loader runs and no device
// is opened; a card file the software card refuses is fatal with its reason.
TEST(Process, SoftwareCardThatFailsToOpenIsFatal) {
    std::string config = example_config();
    config.replace(config.find("[FACILITIES]\nend"), 16, "[FACILITIES]\n0 1 4 no\nend");
    daemon_proc d(config);
    const std::string card = d.path("/etc/velarn/nonexistent_card.conf");
    d.start({"-i", "-v"}, {{"VELARN_TARNEL_EMU", card}});
    EXPECT_EQ(d.wait_exit(), 255) << d.dump();
    EXPECT_TRUE(d.has_line("I:init:card_stop:software card in use:cardctl command skipped:cardctl stop tdmcard1"))
        << d.dump();
    EXPECT_FALSE(d.has_line("starting tarnel"));
    EXPECT_TRUE(d.has_line("F:init:open_tarnel:failed to open software card:file/reason follow:" + card + ":"))
        << d.dump();
    EXPECT_TRUE(exists(d.path("/var/lock/velarn_cardctl_lock")));  // start-up ended between create and remove
}

// Without the software card the loader runs and the device under the root is
// opened; there is none here.
TEST(Process, MissingCardDeviceIsFatal) {
    std::string config = example_config();
    config.replace(config.find("[FACILITIES]\nend"), 16, "[FACILITIES]\n0 1 4 no\nend");
    daemon_proc d(config);
    d.start({"-i", "-v"}, {{"PATH", d.path("/usr/local/velarn")}});  // no cardctl to run
    EXPECT_EQ(d.wait_exit(), 255) << d.dump();
    EXPECT_TRUE(d.has_line("I:init:card_stop:stopping facility:cardctl stop tdmcard1")) << d.dump();
    EXPECT_TRUE(d.has_line("I:init:open_tarnel:starting tarnel:return value follows:"));
    EXPECT_TRUE(d.has_line("F:init:open_tarnel:failed:open /dev/tarnel:tarnel_fd follows:-1")) << d.dump();
}
}  // namespace

namespace {
// A node with facility 0 and two links on the software card: the card
// commands are skipped, the facility table goes to the software card and
// start-up reaches the main loop.
TEST(Process, SoftwareCardStartsANodeWithTwoLinks) {
    std::string config = example_config();
    config.replace(config.find("[FACILITIES]\nend"), 16, "[FACILITIES]\n0 1 4 no\nend");
    config.replace(config.find("[MTP2LINKS]\nend"), 15,
                   "[MTP2LINKS]\n"
                   "0 0 15 0 0 0 45.00 5.00 1.50 0.60 8.20 3.00 1.50 0.10\n"
                   "1 0 16 0 1 0 45.00 5.00 1.50 0.60 8.20 3.00 1.50 0.10\nend");
    config.replace(config.find("0 2002 4 0 2 na na"), 18, "0 2002 4 0 2 0 1");
    daemon_proc d(config);
    const std::string card = d.path("/etc/velarn/card.conf");
    write_file(card, "link 0 15 127.0.0.1:" + std::to_string(sim_free_udp_port()) + " 127.0.0.1:" +
                                      std::to_string(sim_free_udp_port()) + "\n" + "link 0 16 127.0.0.1:" +
                                      std::to_string(sim_free_udp_port()) + " 127.0.0.1:" +
                                      std::to_string(sim_free_udp_port()) + "\n");
    d.start({"-i", "-v"}, {{"VELARN_TARNEL_EMU", card}});
    ASSERT_TRUE(d.wait_for_line(STARTED, 10000)) << d.dump();
    for (const std::string& l : std::vector<std::string>{
             "I:init:card_stop:stopping facility:cardctl stop tdmcard1",
          "I:init:card_stop:software card in use:cardctl command skipped:cardctl stop tdmcard1",
          "I:init:open_tarnel:software card in use:conf file follows:" + card,
          "I:init:power_on_links:link being powered on:facility/channel/linkset/link follow:0:15:0:0",
          "I:init:power_on_links:link being powered on:facility/channel/linkset/link follow:0:16:0:1",
          "I:init:card_start:software card in use:cardctl command skipped:cardctl start tdmcard1"})
        EXPECT_TRUE(d.has_line(l)) << l << "\n" << d.dump();
    EXPECT_FALSE(d.has_line("starting tarnel"));
    EXPECT_FALSE(d.has_line("F:"));
    EXPECT_FALSE(exists(d.path("/var/lock/velarn_cardctl_lock")));
    d.send_signal(SIGINT);
    EXPECT_EQ(d.wait_exit(), 255) << d.dump();
}
}  // namespace

#include "netcfg/network_fixture.hpp"

namespace {
// SIGTERM on a node in service: it stops its links first (SIOS on each, seen
// by the far end at once), then ends through the end handler.
TEST(Process, SignalStopsTheLinksBeforeTheEnd) {
    two_node_net net;
    net.start();
    for (int l = 0; l < 2; ++l)
        ASSERT_GE(net.wait_line(*net.a, "I:mtp3_smh:mtp3_hmrt_add_link:lsi/li follow:0:" + std::to_string(l), 0, 15000),
                  0)
            << net.a->dump();
    const std::size_t from = net.relay.record_count();
    net.a->send_signal(SIGTERM);
    for (int l = 0; l < 2; ++l)
        EXPECT_GE(net.wait_su(
                      [l](const su_record& r) {
                          return r.kind == SU_LSSU && r.status == 3 && r.dir == DIR_A_TO_B && r.link == l;  // SIOS
                      },
                      from, 3000),
                  0)
            << "link " << l;
    EXPECT_EQ(net.a->wait_exit(), 255);
    EXPECT_TRUE(net.a->has_line("Got Signal 15"));
    EXPECT_EQ(net.a->stream_lines(2).back(), TERMINATION);
}
}  // namespace
