// velarn_netdemo: the main demo.  Stands up the network of a topology file
// (default etc/demo.topo: signalling points A and C joined through transfer
// point B, plus a direct A-C link set) with velarn-net, and shows as a
// timeline: the links coming into service; ISUP calls from A to C and from C
// to A through B; one link of A-B failing under calls (changeover, no call
// lost) and returning (changeback); the whole link set A-B failing (A's
// calls to C moving to the direct link set, DUNA for B at A's call party)
// and returning (DAVA); a final table of calls, MSUs per link, changeovers
// and the pcap files written.  Every step is checked; the exit status is 1
// when one was not seen.  -q prints only the timeline (no node output, no
// table).
//
//   velarn_netdemo [-q] [TOPOLOGY-FILE]
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netcfg/node_config.hpp"

namespace {

// Start of the run; secs() measures every timeline stamp from here, so main sets it before its
// first say.
std::chrono::steady_clock::time_point t_start;
bool quiet = false;
// Count of steps not seen; main exits with 1 whenever it is non-zero at the end.
int failures = 0;
// bin_dir is where velarn-net and velarnctl are run from; net_dir is the network directory under
// the fresh temporary directory, given to velarn-net as -d and read for logs, pid files and pcaps.
std::string bin_dir, net_dir;


double secs() { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t_start).count(); }

// Each line is flushed so the timeline keeps its order with output of the commands run meanwhile,
// even when stdout is a pipe or file.
void say(const std::string& text) {
    std::printf("[%5.1f s] %s\n", secs(), text.c_str());
    std::fflush(stdout);
}

// Indents every line of a multi-line text, such as velarn-net's output, under the timeline; with
// -q nothing is printed.
void detail(const std::string& text) {
    if (quiet) return;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) std::printf("          %s\n", line.c_str());
    std::fflush(stdout);
}

// A step not seen is counted in failures and printed with what was expected instead of the done
// text.
void step(bool seen, const std::string& done, const std::string& what) {
    if (seen) {
        say(done);
    } else {
        failures++;
        say("NOT SEEN: " + what);
    }
}


struct result {
    // Stays -1 when the command could not be started or did not exit normally.
    int rc = -1;
    std::string out;
};

// Single quotes keep spaces and shell characters in paths literal for the shell that popen and
// net_background use.
std::string shell_quote(const std::string& s) { return "'" + s + "'"; }

// Runs velarn-net on the network directory and waits for it, collecting stdout and stderr
// together; args go to the shell unquoted, so callers quote file names themselves, as main does
// with the topology file.
result net(const std::string& args) {
    result r;
    FILE* p = popen((shell_quote(bin_dir + "/velarn-net") + " -d " + shell_quote(net_dir) + " " + args + " 2>&1").c_str(),
                    "r");
    if (p == nullptr) return r;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int st = pclose(p);
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// velarn-net calls in the background; its output goes to a file.
pid_t net_background(const std::string& args, const std::string& out) {
    // The child runs velarn-net through sh with its output in the file out; the parent gets the
    // pid at once and must reap it with wait_child. Status 127 from the child means exec itself
    // failed.
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string cmd =
            shell_quote(bin_dir + "/velarn-net") + " -d " + shell_quote(net_dir) + " " + args + " >" + shell_quote(out) + " 2>&1";
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

int wait_child(pid_t pid) {
    int st = 0;
    // -1 when waitpid fails or the child was ended by a signal.
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}


struct call_figures {
    unsigned placed = 0, answered = 0, released = 0, failed = 0;
    std::string setup;   // the percentile line
    // A run passes only when at least one call was placed and all were answered and released with
    // none failed: placed 20, answered 20, released 20, failed 0 passes; placed 0 does not.
    bool ok() const { return placed > 0 && answered == placed && released == placed && failed == 0; }
};

call_figures parse_calls(const std::string& out) {
    call_figures c;
    // Figures stay 0 when "placed " is missing or sscanf matches only some of them.
    const auto at = out.find("placed ");
    if (at != std::string::npos)
        std::sscanf(out.c_str() + at, "placed %u answered %u released %u failed %u", &c.placed, &c.answered,
                    &c.released, &c.failed);
    const auto s = out.find("set-up ms");
    // The rest of the line from "set-up ms"; with no newline after it, find gives npos and substr
    // takes the text to its end.
    if (s != std::string::npos) c.setup = out.substr(s, out.find('\n', s) - s);
    return c;
}

std::string calls_text(const call_figures& c) {
    return "placed " + std::to_string(c.placed) + ", answered " + std::to_string(c.answered) + ", released " +
           std::to_string(c.released) + ", failed " + std::to_string(c.failed) + "; " + c.setup;
}

// One node's status view: its links and routes.
struct link_row {
    int ls, link;
    std::string state;
    // Filled from columns 3, 4, 6 and 8 of a link row; the two columns between are read and
    // dropped.
    unsigned long msu_rx, msu_tx, changeovers;
};
struct route_row {
    unsigned dpc;
    std::string state, via;
};
struct node_status {
    std::vector<link_row> links;
    std::vector<route_row> routes;
};

// Sends SIGUSR1 to the node's daemon, whose pid comes from its pid file, gives it 150 ms, then
// runs velarnctl status with VELARN_ROOT set to the node's root and parses its link and route
// tables; an empty status when popen fails.
node_status status_of(const std::string& node) {
    node_status s;
    const std::string root = net_dir + "/" + node + "/root";
    const std::string pidtext = slurp(root + "/var/run/velarnd.pid");
    // An empty or unreadable pid file gives 0 from atol, so no signal is sent.
    if (const long pid = std::atol(pidtext.c_str()); pid > 0) kill(static_cast<pid_t>(pid), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const std::string cmd = "VELARN_ROOT=" + shell_quote(root) + " " + shell_quote(bin_dir + "/velarnctl") + " status 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return s;
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    std::istringstream in(out);
    // 0 outside a table, 1 after the link table header, 2 after the route table header.
    int table = 0;
    for (std::string line; std::getline(in, line);) {
        // Tested first because the link header also starts with "LINKSET"; the third branch ends a
        // table at a blank line or at any other LINKSET line.
        if (line.rfind("LINKSET  LINK", 0) == 0) table = 1;
        else if (line.rfind("ROUTE", 0) == 0) table = 2;
        else if (line.empty() || line.rfind("LINKSET", 0) == 0) table = 0;
        else if (table == 1) {
            link_row r{};
            char state[32] = {};
            unsigned long orx = 0, otx = 0;
            // Rows that do not give all eight fields, such as separators, are skipped.
            if (std::sscanf(line.c_str(), "%d %d %31s %lu %lu %lu %lu %lu", &r.ls, &r.link, state, &r.msu_rx, &orx,
                            &r.msu_tx, &otx, &r.changeovers) == 8) {
                r.state = state;
                s.links.push_back(r);
            }
        } else if (table == 2) {
            route_row r{};
            int idx = 0;
            char state[32] = {}, via[32] = {};
            // The first column is read into idx and dropped; a row needs all four fields.
            if (std::sscanf(line.c_str(), "%d %u %31s %31s", &idx, &r.dpc, state, via) == 4) {
                r.state = state;
                r.via = via;
                s.routes.push_back(r);
            }
        }
    }
    return s;
}

// State and via joined by one space, e.g. "accessible alternate", the form wait_route compares
// against; "none" when the node has no route to dpc.
std::string route_via(const node_status& s, unsigned dpc) {
    for (const auto& r : s.routes)
        if (r.dpc == dpc) return r.state + " " + r.via;
    return "none";
}

// Polls the node's status until its route to dpc reads want (5 s at most);
// what it read last.
std::string wait_route(const std::string& node, unsigned dpc, const std::string& want) {
    std::string got;
    // 20 tries of about 250 ms each (150 ms inside status_of plus the 100 ms pause) make the 5 s.
    for (int i = 0; i < 20; ++i) {
        got = route_via(status_of(node), dpc);
        if (got == want) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return got;
}

// Main compares B's total before and after the calls to show that they crossed B.
unsigned long msu_tx_total(const node_status& s) {
    unsigned long n = 0;
    for (const auto& l : s.links) n += l.msu_tx;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    std::string topo;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-q") == 0)
            quiet = true;
        else if (argv[i][0] != '-' && topo.empty())
            topo = argv[i];
        else {
            std::fprintf(stderr, "usage: velarn_netdemo [-q] [TOPOLOGY-FILE]\n");
            return 255;
        }
    }
    bin_dir = exe_dir();
    // Without an argument the topology named by VELARN_NETDEMO_TOPO is used.
    if (topo.empty()) topo = std::string(VELARN_NETDEMO_TOPO);
    // mkdtemp replaces XXXXXX in place, so tmpl then names the created directory; the background
    // calls' output file is also put there.
    char tmpl[] = "/tmp/velarn_demo.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    net_dir = std::string(tmpl) + "/net";
    t_start = std::chrono::steady_clock::now();
    // A write to a pipe whose reader has gone then fails with an error instead of ending the demo.
    signal(SIGPIPE, SIG_IGN);

    say("network from " + topo + ": A (pc 1) and C (pc 3) through transfer point B (pc 2), direct A-C as alternate");
    // 1. Links into service.
    const auto up = net("up " + shell_quote(topo));
    detail(up.out);
    // Needs both exit status 0 and velarn-net's own "every link in service"; the failure text
    // carries its output.
    step(up.rc == 0 && up.out.find("every link in service") != std::string::npos,
         "every link in service: A-B 2 links, B-C 2 links, A-C 1 link", "links in service\n" + up.out);
    // Only a non-zero exit stops the demo, after taking the network down; exit 0 without the
    // phrase is a failed step and the demo goes on.
    if (up.rc != 0) {
        net("down");
        return 1;
    }

    // 2. Calls both ways through B.
    const unsigned long b_before = msu_tx_total(status_of("B"));
    const auto ac = parse_calls(net("calls A C 20 20").out);
    const auto ca = parse_calls(net("calls C A 20 20").out);
    // With 20 calls each way B must have sent at least 5 × 40 = 200 more MSUs between the two
    // readings.
    const unsigned long b_after = msu_tx_total(status_of("B"));
    step(ac.ok(), "calls A -> C: " + calls_text(ac), "calls A -> C all answered and released: " + calls_text(ac));
    step(ca.ok(), "calls C -> A: " + calls_text(ca), "calls C -> A all answered and released: " + calls_text(ca));
    // Each call is IAM, ACM, ANM, REL and RLC, all through B.
    step(b_after - b_before >= 5ul * (ac.placed + ca.placed),
         "through B: B sent " + std::to_string(b_after - b_before) + " MSUs for the " +
             std::to_string(ac.placed + ca.placed) + " calls (5 ISUP messages each)",
         "calls crossing B (B sent " + std::to_string(b_after - b_before) + " MSUs)");

    // 3. One link of A-B fails under calls and returns.
    const std::string log_a = net_dir + "/A/velarnd.log", party_a = net_dir + "/A/l4_peer.log";
    const std::string bg_out = std::string(tmpl) + "/calls_changeover.out";
    // Log offset before the cut, so only lines written after it are searched.
    std::size_t mark = slurp(log_a).size();
    // Calls run in the background so the cut falls while they are in progress; the 500 ms pause
    // lets the first ones start.
    const pid_t bg = net_background("calls A C 60 30", bg_out);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    say("cutting link 1 of A-B on the wire while A places 60 calls to C");
    net("fail A B 1");
    const auto removed = wait_text(log_a, "I:mtp3_smh:mtp3_hmrt_remove_link:lsi/li follow:0:1\n", mark, 10000);
    // Changeover is seen only when an mtp3_tcoc line lies between mark and the line removing link
    // 1.
    const bool co = removed != std::string::npos &&
                    slurp(log_a).substr(mark, removed - mark).find("I:mtp3_stm:mtp3_tcoc") != std::string::npos;
    step(co, "changeover: A took link 1 of A-B out of the routing tables, traffic on link 0",
         "changeover of A from link 1 of A-B");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    say("restoring link 1 of A-B");
    net("restore A B 1");
    // Searched from the removal line so an earlier add line does not count; not looked for when
    // removal was never seen.
    const auto added = removed == std::string::npos
                           ? std::string::npos
                           : wait_text(log_a, "I:mtp3_smh:mtp3_hmrt_add_link:lsi/li follow:0:1\n", removed, 15000);
    step(added != std::string::npos, "changeback: link 1 of A-B back in A's routing tables",
         "changeback of A to link 1 of A-B");
    // Reaped first so the output file holds the complete figures before it is parsed.
    wait_child(bg);
    const auto under = parse_calls(slurp(bg_out));
    step(under.ok(), "no call lost: " + calls_text(under), "every call during changeover answered: " + calls_text(under));

    // 4. The whole link set A-B fails and returns.
    mark = slurp(log_a).size();
    // Offset in A's call party log, so only indications after the cut count.
    std::size_t party_mark = slurp(party_a).size();
    say("cutting both links of A-B");
    net("fail A B 0");
    net("fail A B 1");
    const bool duna = wait_text(party_a, "rx 0hp DUNA pc 2\n", party_mark, 10000) != std::string::npos;
    step(duna, "DUNA for B (pc 2) at A's call party: B is reachable from A only over A-B",
         "DUNA pc 2 at A's call party");
    const std::string ra = wait_route("A", 3, "accessible alternate");
    const std::string rb = wait_route("B", 1, "accessible alternate");
    step(ra == "accessible alternate", "A's route to C moved to the direct link set (" + ra + ")",
         "A's route to C on the alternate (" + ra + ")");
    step(rb == "accessible alternate", "B's route to A moved to its alternate through C (" + rb + ")",
         "B's route to A on the alternate (" + rb + ")");
    const auto direct = parse_calls(net("calls A C 20 20").out);
    step(direct.ok(), "calls A -> C over the direct link set: " + calls_text(direct),
         "calls A -> C over the direct link set: " + calls_text(direct));
    // Taken anew so only a DAVA after the restore counts.
    party_mark = slurp(party_a).size();
    say("restoring both links of A-B");
    net("restore A B 0");
    net("restore A B 1");
    // Both add lines are searched from mark, the log size taken before both links were cut.
    const bool back0 = wait_text(log_a, "I:mtp3_smh:mtp3_hmrt_add_link:lsi/li follow:0:0\n", mark, 15000) != std::string::npos;
    const bool back1 = wait_text(log_a, "I:mtp3_smh:mtp3_hmrt_add_link:lsi/li follow:0:1\n", mark, 15000) != std::string::npos;
    const bool dava = wait_text(party_a, "rx 0hp DAVA pc 2\n", party_mark, 10000) != std::string::npos;
    step(back0 && back1 && dava, "recovery: A-B in service again, DAVA for B at A's call party",
         "recovery of A-B and DAVA pc 2 at A's call party");
    const std::string ra2 = wait_route("A", 3, "accessible primary");
    step(ra2 == "accessible primary", "A's route to C back on A-B (" + ra2 + ")",
         "A's route to C back on the primary (" + ra2 + ")");

    // Both ends done with changeback: every link of every node in service.
    bool healed = false;
    // Up to 50 rounds, each reading all three nodes, with a 100 ms pause between rounds.
    for (int i = 0; i < 50 && !healed; ++i) {
        healed = true;
        for (const char* n : {"A", "B", "C"}) {
            const auto s = status_of(n);
            // B ends two link sets of two links each (4); A and C each have two links towards B's
            // side plus one direct A-C link (3); every link must read in-service.
            healed = healed && s.links.size() == (std::string(n) == "B" ? 4u : 3u);
            for (const auto& l : s.links) healed = healed && l.state == "in-service";
        }
        if (!healed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    step(healed, "network healed: every link of A, B and C in service", "every link in service again");

    // 5. Final table.
    const unsigned placed = ac.placed + ca.placed + under.placed + direct.placed;
    const unsigned answered = ac.answered + ca.answered + under.answered + direct.answered;
    const unsigned failed = ac.failed + ca.failed + under.failed + direct.failed;
    // The table reads each node's status afresh, so its counters include all traffic of the run.
    if (!quiet) {
        std::printf("\n%-6s %-4s %-5s %-12s %9s %9s %12s\n", "NODE", "LS", "LINK", "STATE", "MSU RX", "MSU TX",
                    "CHANGEOVERS");
        for (const char* n : {"A", "B", "C"})
            for (const auto& l : status_of(n).links)
                std::printf("%-6s %-4d %-5d %-12s %9lu %9lu %12lu\n", n, l.ls, l.link, l.state.c_str(), l.msu_rx,
                            l.msu_tx, l.changeovers);
        std::printf("calls: placed %u answered %u failed %u\n\n", placed, answered, failed);
    }
    // Totals over the four call runs: both directions before the cut, the run under changeover and
    // the run over the direct link set.
    step(placed == answered && failed == 0,
         "calls in all: placed " + std::to_string(placed) + ", answered " + std::to_string(answered) + ", failed " +
             std::to_string(failed),
         "every call answered");
    const auto down = net("down");
    detail(down.out);
    std::size_t pcaps = 0;
    // Each node's capture is expected at net_dir/N/N.pcap, e.g. net_dir/A/A.pcap.
    for (const char* n : {"A", "B", "C"}) {
        const std::string f = net_dir + "/" + n + "/" + n + ".pcap";
        if (std::filesystem::exists(f)) {
            pcaps++;
            say(std::string("pcap of node ") + n + ": " + f);
        }
    }
    // Down must exit 0 and all three pcaps must exist; the failure text carries down's output.
    step(down.rc == 0 && pcaps == 3, "network down, no process left; logs and pcaps under " + net_dir,
         "network down with every pcap written\n" + down.out);
    say(failures == 0 ? "demo complete: every step seen" : std::to_string(failures) + " step(s) NOT SEEN");
    return failures == 0 ? 0 : 1;
}
