// velarn-net: a signalling network of velarnd nodes on this machine, from a
// topology file (format in netcfg/topology.hpp and etc/velarn-net.topo).
//
//   velarn-net [-d DIR] up FILE        write every node's configuration and
//                                      software-card file into its own root
//                                      under DIR, start relays, nodes and call
//                                      parties, wait for the links, print the
//                                      network
//   velarn-net [-d DIR] status         every node's status view
//   velarn-net [-d DIR] fail NODE LS LINK     cut one link on the wire
//   velarn-net [-d DIR] restore [NODE LS LINK] restore it (without arguments: all)
//   velarn-net [-d DIR] calls FROM TO [COUNT [RATE]]
//                                      FROM's call party places COUNT calls
//                                      (default 10) at RATE a second (default
//                                      10) to TO's; placed, answered, released,
//                                      failed and set-up time percentiles
//   velarn-net [-d DIR] down           stop everything; where logs and captures are
//   velarn-net check FILE              parse only: the routes, or the error
//
// DIR is where the network's state lives (default $VELARN_NET_DIR, else
// /tmp/velarn-net), so separate invocations find the network.  LS is a link
// set number of NODE (its link sets in file order) or the name of the node at
// the far end.  Every link runs through a relay process of its own (the
// hidden command "relay") that forwards the link's datagrams both ways and
// drops them all on SIGUSR1 (the link is cut: each end sees the far end fall
// silent) until SIGUSR2.
//
// Exit status: 0 done, 1 failure (topology error, links not in service, a
// process not found), 255 usage error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netcfg/node_config.hpp"
#include "netcfg/topology.hpp"

extern char** environ;

namespace {

// Milliseconds that cmd_up keeps polling the node logs for every link to come into service; after
// that it reports the network as up but not whole.
constexpr int UP_TIMEOUT_MS = 20000;
// Per process group in stop_all: the members still alive this many milliseconds after SIGTERM get
// SIGKILL, and again after each further period.
constexpr int STOP_TIMEOUT_MS = 3000;


// Prints the reason and the command summary to stderr, then exits with 255, the usage-error
// status; it never returns, so callers need no error path after a call.
[[noreturn]] void usage_error(const std::string& what) {
    std::fprintf(stderr,
                 "velarn-net: %s\n"
                 "usage: velarn-net [-d DIR] up FILE | status | fail NODE LS LINK | restore [NODE LS LINK]\n"
                 "                         | calls FROM TO [COUNT [RATE]] | down\n"
                 "       velarn-net check FILE\n",
                 what.c_str());
    std::exit(255);
}

// Reads the whole file into a string, and an unreadable file yields an empty string. Callers that
// must tell an empty file from an absent one pass ok, which is set from the stream state right
// after opening.
std::string read_file(const std::string& file, bool* ok = nullptr) {
    std::ifstream in(file);
    if (ok != nullptr) *ok = static_cast<bool>(in);
    std::ostringstream o;
    o << in.rdbuf();
    return o.str();
}

// ---------------------------------------------------------------- relay

volatile sig_atomic_t relay_cut = 0;
// Both flags, relay_cut above and this one, are written only by the signal handler in run_relay
// and read by its loop. relay_stop is set by SIGTERM or SIGINT.
volatile sig_atomic_t relay_stop = 0;

int bind_loopback(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One link: datagrams from node X arrive on x_port and leave from y_port to
// node Y's timeslot, and back.
int run_relay(std::uint16_t x_port, std::uint16_t y_port, std::uint16_t node_x, std::uint16_t node_y) {
    // One handler serves four signals: SIGUSR1 sets the cut, SIGUSR2 clears it, and SIGTERM or
    // SIGINT ends the loop. The lambda captures nothing, so it converts to the plain function
    // pointer that sa_handler needs.
    struct sigaction sa{};
    sa.sa_handler = [](int s) {
        if (s == SIGUSR1) relay_cut = 1;
        if (s == SIGUSR2) relay_cut = 0;
        if (s == SIGTERM || s == SIGINT) relay_stop = 1;
    };
    for (int s : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT}) sigaction(s, &sa, nullptr);
    // Both ends must bind before any forwarding. If either port is taken the relay exits 1, and
    // that link never gets its wire.
    const int fx = bind_loopback(x_port), fy = bind_loopback(y_port);
    if (fx < 0 || fy < 0) {
        std::fprintf(stderr, "velarn-net relay: cannot bind port %u or %u\n", x_port, y_port);
        return 1;
    }
    // Index i pairs each receiving socket with the socket and node port it forwards to. A datagram
    // arriving on fx (from node X) leaves from fy toward node Y's port, and the reverse. Because a
    // datagram leaves from the relay's other bound port, each node sees traffic coming from its
    // own relay end.
    pollfd pf[2] = {{fx, POLLIN, 0}, {fy, POLLIN, 0}};
    const int out_fd[2] = {fy, fx};
    const std::uint16_t out_port[2] = {node_y, node_x};
    // One datagram at a time, up to 2048 octets; recv on a datagram socket truncates anything
    // longer.
    std::uint8_t buf[2048];
    while (relay_stop == 0) {
        // The 200 ms timeout lets the loop notice relay_stop even when no traffic arrives. A
        // signal that interrupts poll also returns here with -1.
        if (poll(pf, 2, 200) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if ((pf[i].revents & POLLIN) == 0) continue;
            const ssize_t n = recv(pf[i].fd, buf, sizeof buf, 0);
            // While cut, datagrams are still read and then dropped rather than left queued. On
            // restore no stale backlog reaches the far end; during the cut each node just sees
            // silence.
            if (n <= 0 || relay_cut != 0) continue;
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(out_port[i]);
            sendto(out_fd[i], buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
    }
    close(fx);
    close(fy);
    return 0;
}

// ---------------------------------------------------------------- processes

// Starts a program in a session of its own, standard output and error
// appended to log; its pid.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env_extra, const std::string& log) {
    // Every VELARN_ variable of this process is left out, so a child sees only the VELARN_
    // settings passed in env_extra. It does not inherit, for example, VELARN_NET_DIR or the
    // caller's own VELARN_ROOT.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "VELARN_", 7) != 0) env_text.push_back(*e);
    env_text.insert(env_text.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> argv, envp;
    // Copied so that data() gives the writable char* that execve takes. argv and envp point into a
    // and env_text, which stay alive until after the fork.
    std::vector<std::string> a = args;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    // A failed fork returns -1. Callers store it as the pid, and alive treats any pid <= 0 as not
    // running.
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // A new session takes the child out of the terminal's process group, so a Ctrl-C typed at
        // the terminal does not reach the nodes, relays or call parties.
        setsid();
        // If the log cannot be opened, the child keeps the parent's stdout and stderr.
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        if (in >= 0) dup2(in, 0);
        // Descriptors 3 to 1023 are closed so that no socket or file of the parent leaks into the
        // child; the log and /dev/null are already duplicated onto 0 to 2.
        for (int f = 3; f < 1024; ++f) close(f);
        // execve does no PATH search, so args[0] must be a full path (callers build it from the
        // program directory). If exec fails the child exits 127 and later shows as not running.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// True while pid runs the program named prog (a zombie counts as ended).
bool alive(pid_t pid, const std::string& prog) {
    // Decides from /proc alone, so it also works in later invocations where pid is not our child.
    // A vanished /proc entry reads as an empty string and gives false.
    if (pid <= 0) return false;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name in stat sits in parentheses and may itself contain ')' or spaces, so the
    // state letter is taken two characters after the last ')'. For example, "123 (velarnd) S 1
    // ..." yields 'S'.
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return false;
    if (stat[close_paren + 2] == 'Z' || stat[close_paren + 2] == 'X') {
        waitpid(pid, nullptr, WNOHANG);   // ours when up and down run in one process
        return false;
    }
    // cmdline holds the NUL-separated arguments. Matching prog in it keeps a pid that was reused
    // by another program from counting as ours.
    const std::string cmd = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    return cmd.find(prog) != std::string::npos;
}

// ---------------------------------------------------------------- state

struct proc_entry {
    std::string kind;   // node, peer, relay
    std::string name;   // node name, or "A-B.1" for a relay
    pid_t pid = -1;
    std::string prog;
    int ls = -1, link = -1;   // relay: topology link set index and link
};

// Everything a command needs about a running network: dir, the topology parsed from dir/topology,
// and one process entry per line of dir/state. load_state fills it for every command except up and
// check.
struct net_state {
    std::string dir;
    topology topo;
    std::vector<proc_entry> procs;
};

// Later commands treat the presence of this file as "a network lives in DIR". cmd_down deletes it
// only when no process is left.
std::string state_file(const std::string& dir) { return dir + "/state"; }

// Fails when the state file is unreadable or the stored topology does not parse. Entries are
// appended to st.procs, so st is expected to start empty.
bool load_state(const std::string& dir, net_state& st) {
    bool ok = false;
    const std::string text = read_file(state_file(dir), &ok);
    if (!ok) return false;
    st.dir = dir;
    std::string err;
    if (!topology_parse(read_file(dir + "/topology"), st.topo, err)) return false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        proc_entry p;
        // Fields are read in save_state's order, and node and peer lines carry -1 for ls and link.
        // A blank line leaves kind empty and is skipped.
        w >> p.kind >> p.name >> p.pid >> p.prog >> p.ls >> p.link;
        if (!p.kind.empty()) st.procs.push_back(p);
    }
    return true;
}

// Writes to state.new and then renames it over state. Since rename replaces the target in one
// step, a reader sees either the old list or the new one, never a half-written file.
void save_state(const net_state& st) {
    std::ostringstream o;
    for (const auto& p : st.procs)
        o << p.kind << " " << p.name << " " << p.pid << " " << p.prog << " " << p.ls << " " << p.link << "\n";
    write_file(state_file(st.dir) + ".new", o.str());
    std::rename((state_file(st.dir) + ".new").c_str(), state_file(st.dir).c_str());
}

// Each node gets DIR/NAME/root as its VELARN_ROOT. The node log sits beside the root, at
// DIR/NAME/velarnd.log.
std::string node_root(const net_state& st, int n) { return st.dir + "/" + st.topo.nodes[n].name + "/root"; }
std::string node_log(const net_state& st, int n) { return st.dir + "/" + st.topo.nodes[n].name + "/velarnd.log"; }

// Returns the first entry with this kind and name, or nullptr when there is none, as for a node
// that has no call party.
const proc_entry* find_proc(const net_state& st, const std::string& kind, const std::string& name) {
    for (const auto& p : st.procs)
        if (p.kind == kind && p.name == name) return &p;
    return nullptr;
}

// The neighbour of node n over topology link set ls.
int far_end(const topology& t, int ls, int n) {
    // Expects n to be one of the link set's two ends; for any other node it returns end a.
    return t.linksets[ls].a == n ? t.linksets[ls].b : t.linksets[ls].a;
}

// Whether the log shows every link of node n in service ("hmrt_add_link"
// for each link set / link; the last such line of a link after its last
// removal).
std::vector<std::string> links_not_in_service(const net_state& st, int n) {
    // For each link of the node's link sets (k is the node-local index, the number velarnd
    // prints), finds the last add line and the last remove line. A link counts as in service only
    // when an add comes after any remove. Example: add at offset 500 and remove at 900 means
    // missing, and a later add at 1200 means in service again. Returns the missing links, empty
    // when all are in service.
    const std::string log = read_file(node_log(st, n));
    std::vector<std::string> missing;
    const auto sets = topology_node_linksets(st.topo, n);
    for (std::size_t k = 0; k < sets.size(); ++k)
        for (int l = 0; l < st.topo.linksets[sets[k]].links; ++l) {
            // The trailing newline anchors the match, so the tail for link 0:1 does not also match
            // a line for 0:10.
            const std::string tail = "lsi/li follow:" + std::to_string(k) + ":" + std::to_string(l) + "\n";
            const auto add = log.rfind("mtp3_hmrt_add_link:" + tail);
            const auto rem = log.rfind("mtp3_hmrt_remove_link:" + tail);
            if (add == std::string::npos || (rem != std::string::npos && rem > add))
                missing.push_back(st.topo.nodes[n].name + " ls " + std::to_string(k) + " link " + std::to_string(l));
        }
    return missing;
}

// For each node prints its pc, pid and root, then its link sets in node-local order (the LS
// numbers fail and restore accept), then each route with the local link set of its primary and
// alternate hop, and, for ISUP nodes, the call party's CIC range and log.
void print_network(const net_state& st) {
    const auto& t = st.topo;
    const auto routes = topology_all_routes(t);
    for (std::size_t n = 0; n < t.nodes.size(); ++n) {
        const auto* p = find_proc(st, "node", t.nodes[n].name);
        std::printf("node %s  pc %u  pid %d  root %s\n", t.nodes[n].name.c_str(), t.nodes[n].pc,
                    p != nullptr ? p->pid : -1, node_root(st, static_cast<int>(n)).c_str());
        const auto sets = topology_node_linksets(t, static_cast<int>(n));
        for (std::size_t k = 0; k < sets.size(); ++k) {
            const auto& s = t.linksets[sets[k]];
            const int fe = far_end(t, sets[k], static_cast<int>(n));
            std::printf("  ls %zu  to %s (pc %u)  %d link%s  %u bit/s\n", k, t.nodes[fe].name.c_str(), t.nodes[fe].pc,
                        s.links, s.links == 1 ? "" : "s", s.bitrate);
        }
        for (const auto& r : routes) {
            if (r.node != static_cast<int>(n)) continue;
            // Maps a neighbour node (a route hop) to this node's local link set index, or -1 when
            // the topology has no link set between them.
            auto ls_of = [&](int hop) {
                const int g = topology_linkset(t, r.node, hop);
                for (std::size_t k = 0; k < sets.size(); ++k)
                    if (sets[k] == g) return static_cast<int>(k);
                return -1;
            };
            std::printf("  route to %s (pc %u)  ls %d", t.nodes[r.dest].name.c_str(), t.nodes[r.dest].pc, ls_of(r.via));
            if (r.alt >= 0) std::printf("  alternate ls %d", ls_of(r.alt));
            std::printf("\n");
        }
        if (t.nodes[n].isup) {
            const auto* peer = find_proc(st, "peer", t.nodes[n].name);
            std::printf("  call party  CICs %u..%u  pid %d  log %s/%s/l4_peer.log\n", t.nodes[n].cic_first,
                        t.nodes[n].cic_last, peer != nullptr ? peer->pid : -1, st.dir.c_str(),
                        t.nodes[n].name.c_str());
        }
    }
}

// ---------------------------------------------------------------- call parties

std::string party_log(const net_state& st, int n) { return st.dir + "/" + st.topo.nodes[n].name + "/l4_peer.log"; }

// Starts node n's call party on its inbound routes (the route toward node
// 'first', when given, as route 0: calls are placed on route 0), answering
// every call; the extra arguments follow.
pid_t start_party(const net_state& st, int n, int first, const std::vector<std::string>& extra,
                  const std::string& log) {
    // Builds the party's routes from the l4_routes file that cmd_up wrote: one "FAR LOCAL@REMOTE"
    // line per other call party. Each route becomes a --route argument, in that order.
    const auto& t = st.topo;
    std::vector<std::pair<std::string, std::string>> routes;
    std::istringstream in(read_file(st.dir + "/" + t.nodes[n].name + "/l4_routes"));
    for (std::string far, arg; in >> far >> arg;) routes.emplace_back(far, arg);
    // A node with no routes file or an empty one gets no party; -1 is returned and stored as its
    // pid.
    if (routes.empty()) return -1;
    // stable_partition moves the route whose far node is 'first' to the front and keeps the others
    // in order. Calls go out on route 0, and --dpc is taken from route 0's far node, so both aim
    // at 'first'.
    if (first >= 0)
        std::stable_partition(routes.begin(), routes.end(), [&](const auto& r) { return r.first == t.nodes[first].name; });
    // With first = -1, this is the far node of the first line in file order.
    const int dpc_node = topology_node(t, routes[0].first);
    std::vector<std::string> args{exe_dir() + "/l4_peer"};
    for (const auto& r : routes) {
        args.push_back("--route");
        args.push_back(r.second);
    }
    // --answer is always passed, so a party that places calls still answers calls coming in.
    for (const std::string& a : {std::string("--transport"), std::string("udp"), std::string("--answer"),
                                 std::string("--opc"), std::to_string(t.nodes[n].pc), std::string("--dpc"),
                                 std::to_string(t.nodes[dpc_node].pc)})
        args.push_back(a);
    // Only the long-running answering party gets the fixed --duration; a placing party gets its
    // own arguments instead.
    if (extra.empty()) {
        args.push_back("--duration");
        args.push_back("864000");
    }
    args.insert(args.end(), extra.begin(), extra.end());
    // No extra environment is passed, so the party inherits this process's environment with every
    // VELARN_ variable removed.
    return spawn(args, {}, log);
}

// ---------------------------------------------------------------- commands

int stop_all(net_state& st, bool quiet);

// Runs in this order: parse the file, refuse if any process of an earlier network in dir still
// runs, reuse dir only when it is empty or holds a network, allocate ports, write each node's
// configuration, start the processes, save the state, then wait for the links. Returns 1 when the
// network is not whole, but leaves its processes running.
int cmd_up(const std::string& dir, const std::string& file) {
    bool ok = false;
    const std::string text = read_file(file, &ok);
    if (!ok) {
        std::fprintf(stderr, "velarn-net: cannot read %s\n", file.c_str());
        return 1;
    }
    net_state st;
    std::string err;
    if (!topology_parse(text, st.topo, err)) {
        std::fprintf(stderr, "velarn-net: %s: %s\n", file.c_str(), err.c_str());
        return 1;
    }
    {
        net_state old;
        // Without a state file there is nothing to guard. A stale state whose processes have all
        // ended lets up go ahead.
        if (load_state(dir, old)) {
            for (const auto& p : old.procs)
                if (alive(p.pid, p.prog)) {
                    std::fprintf(stderr, "velarn-net: a network is up in %s (velarn-net down first)\n", dir.c_str());
                    return 1;
                }
        }
    }
    std::error_code ec;
    // Only a directory of an earlier network (or an empty one) is reused.
    if (std::filesystem::exists(dir, ec) && !std::filesystem::is_empty(dir, ec)) {
        if (!std::filesystem::exists(dir + "/topology", ec)) {
            std::fprintf(stderr, "velarn-net: %s is not empty and holds no network; choose another with -d\n",
                         dir.c_str());
            return 1;
        }
        // This also deletes the earlier network's logs and captures.
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "velarn-net: cannot create %s\n", dir.c_str());
        return 1;
    }
    st.dir = dir;
    // The topology is copied into DIR so that later commands parse exactly what this network was
    // built from, even if FILE changes or moves.
    write_file(dir + "/topology", text);
    const auto& t = st.topo;
    const std::string bin = exe_dir();

    // Ports of every link: node X's timeslot, node Y's timeslot and the relay's two ends.
    struct link_ports {
        std::uint16_t node_x, node_y, relay_x, relay_y;
    };
    // Four ports per link. Node X is the link set's end a. Each node's card entry pairs its own
    // timeslot port with the relay end it talks to.
    std::vector<std::vector<link_ports>> ports(t.linksets.size());
    for (std::size_t g = 0; g < t.linksets.size(); ++g)
        for (int l = 0; l < t.linksets[g].links; ++l)
            ports[g].push_back({free_udp_port(), free_udp_port(), free_udp_port(), free_udp_port()});

    // Inbound ISUP routes: one entry per other call party, each with its own ports.
    struct isup_route {
        int node, far;
        std::uint16_t node_port, peer_port;
    };
    std::vector<isup_route> isup;
    // One entry per ordered pair of call-party nodes, each with two ports of its own. For example,
    // three call-party nodes give six entries.
    for (std::size_t n = 0; n < t.nodes.size(); ++n)
        for (std::size_t m = 0; m < t.nodes.size(); ++m)
            if (n != m && t.nodes[n].isup && t.nodes[m].isup) {
                std::uint16_t np = free_udp_port(), pp = free_udp_port();
                isup.push_back({static_cast<int>(n), static_cast<int>(m), np, pp});
            }

    const auto routes = topology_all_routes(t);
    for (std::size_t n = 0; n < t.nodes.size(); ++n) {
        const std::string root = node_root(st, static_cast<int>(n));
        for (const char* d : {"/etc/velarn", "/var/run", "/var/lock", "/usr/local/velarn"})
            std::filesystem::create_directories(root + d, ec);
        node_spec spec{t.nodes[n].pc, 2, {}, {}, {}};
        std::vector<std::pair<std::uint16_t, std::uint16_t>> card;
        std::vector<unsigned> rates;
        const auto sets = topology_node_linksets(t, static_cast<int>(n));
        for (const int g : sets) {
            // When this node is end a of link set g it uses the X ports, otherwise the Y ports.
            const bool is_x = t.linksets[g].a == static_cast<int>(n);
            spec.linksets.push_back({t.nodes[far_end(t, g, static_cast<int>(n))].pc, t.linksets[g].links});
            // Card entries and their rates go in node-local link set order, then link order. That
            // order matches the link set list in spec and the LS numbering used elsewhere.
            for (const auto& p : ports[g]) {
                card.push_back(is_x ? std::pair{p.node_x, p.relay_x} : std::pair{p.node_y, p.relay_y});
                rates.push_back(t.linksets[g].bitrate);
            }
        }
        auto ls_of = [&](int hop) {
            const int g = topology_linkset(t, static_cast<int>(n), hop);
            for (std::size_t k = 0; k < sets.size(); ++k)
                if (sets[k] == g) return static_cast<int>(k);
            return -1;
        };
        for (const auto& r : routes)
            if (r.node == static_cast<int>(n))
                spec.routes.push_back({t.nodes[r.dest].pc, ls_of(r.via), r.alt >= 0 ? ls_of(r.alt) : -1});
        // k numbers this node's inbound ISUP routes from 0. The CIC range is the span of both
        // parties' ranges: node n with 1..30 and the far node with 31..60 give 1..60.
        int k = 0;
        for (const auto& e : isup)
            if (e.node == static_cast<int>(n))
                // Calls either way between the two parties: each places calls on its own CICs.
                spec.inb_isup += std::to_string(k++) + " " + std::to_string(t.nodes[n].pc) + " " +
                                 std::to_string(t.nodes[e.far].pc) + " " +
                                 std::to_string(std::min(t.nodes[n].cic_first, t.nodes[e.far].cic_first)) + " " +
                                 std::to_string(std::max(t.nodes[n].cic_last, t.nodes[e.far].cic_last)) +
                                 " 127.0.0.1 " + std::to_string(e.node_port) + " 127.0.0.1 " +
                                 std::to_string(e.peer_port) + "\n";
        write_file(root + "/etc/velarn/velarn.conf", node_config(spec));
        write_file(root + "/etc/velarn/card.conf", card_config(card, rates));
    }

    // Relays first, so that the links find their wire; then the nodes, then the call parties.
    for (std::size_t g = 0; g < t.linksets.size(); ++g)
        for (int l = 0; l < t.linksets[g].links; ++l) {
            const auto& p = ports[g][l];
            // Relay names have the form "A-B.0": the names of the two ends of the link set, then
            // the link number.
            const std::string name = t.nodes[t.linksets[g].a].name + "-" + t.nodes[t.linksets[g].b].name + "." +
                                     std::to_string(l);
            // Each relay is this same program run with the hidden command relay. All relays append
            // to one shared relays.log.
            const pid_t pid = spawn({bin + "/velarn-net", "relay", std::to_string(p.relay_x), std::to_string(p.relay_y),
                                     std::to_string(p.node_x), std::to_string(p.node_y)},
                                    {}, dir + "/relays.log");
            // ls is the global topology link set index, which relay_of matches against.
            st.procs.push_back({"relay", name, pid, "velarn-net", static_cast<int>(g), l});
        }
    for (std::size_t n = 0; n < t.nodes.size(); ++n) {
        const std::string root = node_root(st, static_cast<int>(n));
        // spawn drops the inherited VELARN_ variables, so these three are the only ones the node
        // sees.
        const pid_t pid = spawn({bin + "/velarnd", "-i", "-v", "--showmsu"},
                                {"VELARN_ROOT=" + root, "VELARN_TARNEL_EMU=" + root + "/etc/velarn/card.conf",
                                 "VELARN_L4_TRANSPORT=udp"},
                                node_log(st, static_cast<int>(n)));
        // Node entries keep ls and link at -1.
        st.procs.push_back({"node", t.nodes[n].name, pid, "velarnd"});
    }
    for (std::size_t n = 0; n < t.nodes.size(); ++n) {
        // Each line gives the party's own port, then the node's port, from the same isup entry as
        // the node's inbound ISUP route, so the two ends meet.
        std::string routes;
        for (const auto& e : isup)
            if (e.node == static_cast<int>(n))
                routes += t.nodes[e.far].name + " 127.0.0.1:" + std::to_string(e.peer_port) + "@127.0.0.1:" +
                          std::to_string(e.node_port) + "\n";
        // A node that is not a call party, or has no other call party, gets neither an l4_routes
        // file nor a peer entry.
        if (routes.empty()) continue;
        write_file(dir + "/" + t.nodes[n].name + "/l4_routes", routes);
        const pid_t pid = start_party(st, static_cast<int>(n), -1, {}, party_log(st, static_cast<int>(n)));
        st.procs.push_back({"peer", t.nodes[n].name, pid, "l4_peer"});
    }
    // State is saved before the wait, so a network that never comes whole can still be stopped
    // with down.
    save_state(st);

    // Wait for every link of every node.
    std::vector<std::string> missing;
    // Polls every node log every 100 ms until no link is missing or the deadline passes. The last
    // missing list is the one reported.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(UP_TIMEOUT_MS);
    for (;;) {
        missing.clear();
        for (std::size_t n = 0; n < t.nodes.size(); ++n) {
            const auto m = links_not_in_service(st, static_cast<int>(n));
            missing.insert(missing.end(), m.begin(), m.end());
        }
        if (missing.empty() || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    print_network(st);
    int dead = 0;
    // Every process is checked, including ones that ended during start-up, and each is reported
    // with a pointer to its log.
    for (const auto& p : st.procs)
        if (!alive(p.pid, p.prog)) {
            std::printf("NOT RUNNING: %s %s (see its log)\n", p.kind.c_str(), p.name.c_str());
            dead++;
        }
    for (const auto& m : missing) std::printf("NOT IN SERVICE: %s\n", m.c_str());
    // Any missing link or dead process gives 1; the processes that did start keep running.
    if (!missing.empty() || dead > 0) {
        std::printf("velarn-net: the network is up in %s but not whole; velarn-net down stops it\n", dir.c_str());
        return 1;
    }
    std::printf("velarn-net: every link in service; state in %s\n", dir.c_str());
    return 0;
}

// Asks the node for a snapshot now (SIGUSR1) and waits a little for it, so
// that status shows the network as it is, not as it was up to a second ago.
void fresh_snapshot(const std::string& file, pid_t pid) {
    // Notes the file's inode and modification time before the signal. The snapshot counts as fresh
    // when the file appears, is replaced (new inode) or is rewritten (new time). After 1.5 s it
    // gives up silently and status shows whatever file is there.
    struct stat before{};
    const bool had = stat(file.c_str(), &before) == 0;
    kill(pid, SIGUSR1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < deadline) {
        struct stat now{};
        if (stat(file.c_str(), &now) == 0 &&
            (!had || now.st_ino != before.st_ino || now.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
             now.st_mtim.tv_sec != before.st_mtim.tv_sec))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Runs velarnctl status once per node, with VELARN_ROOT set to that node's root. Returns 1 if any
// node is not running or any velarnctl run fails.
int cmd_status(const net_state& st) {
    int rc = 0;
    for (std::size_t n = 0; n < st.topo.nodes.size(); ++n) {
        const auto* p = find_proc(st, "node", st.topo.nodes[n].name);
        const bool up = p != nullptr && alive(p->pid, p->prog);
        std::printf("=== node %s (pc %u) pid %d %s\n", st.topo.nodes[n].name.c_str(), st.topo.nodes[n].pc,
                    p != nullptr ? p->pid : -1, up ? "running" : "NOT RUNNING");
        // Flushing before the fork makes this header line come out before velarnctl's output.
        std::fflush(stdout);
        if (up) fresh_snapshot(node_root(st, static_cast<int>(n)) + "/var/run/velarnd.status", p->pid);
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("VELARN_ROOT", node_root(st, static_cast<int>(n)).c_str(), 1);
            const std::string ctl = exe_dir() + "/velarnctl";
            execl(ctl.c_str(), ctl.c_str(), "status", static_cast<char*>(nullptr));
            _exit(127);
        }
        int ws = 0;
        waitpid(pid, &ws, 0);
        if (!up || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) rc = 1;
    }
    return rc;
}

// NODE LS LINK to the relay of that link.
const proc_entry* relay_of(const net_state& st, const std::string& node, const std::string& ls_word,
                           const std::string& link_word, std::string& err) {
    // LS is tried first as a node name and only then as a number, so a node named with digits wins
    // over the index. A numeric LS indexes the node's link sets in file order. LINK must be one or
    // two digits; anything else leaves link at -1, which matches no relay. Example: "fail B A 0"
    // selects link 0 of the link set between B and A.
    const int n = topology_node(st.topo, node);
    if (n < 0) {
        err = "unknown node \"" + node + "\"";
        return nullptr;
    }
    const auto sets = topology_node_linksets(st.topo, n);
    int g = -1;
    if (const int far = topology_node(st.topo, ls_word); far >= 0)
        g = topology_linkset(st.topo, n, far);
    else if (!ls_word.empty() && ls_word.find_first_not_of("0123456789") == std::string::npos &&
             std::stoul(ls_word) < sets.size())
        g = sets[std::stoul(ls_word)];
    if (g < 0) {
        err = "node " + node + " has no link set \"" + ls_word + "\"";
        return nullptr;
    }
    int link = -1;
    if (!link_word.empty() && link_word.size() < 3 && link_word.find_first_not_of("0123456789") == std::string::npos)
        link = std::stoi(link_word);
    for (const auto& p : st.procs)
        if (p.kind == "relay" && p.ls == g && p.link == link) return &p;
    err = "link set " + ls_word + " of node " + node + " has no link \"" + link_word + "\"";
    return nullptr;
}

int cmd_cut(const net_state& st, bool cut, const std::vector<std::string>& w) {
    std::vector<const proc_entry*> targets;
    // Only restore may omit arguments, and it then signals every relay. fail always needs exactly
    // three words.
    if (w.empty() && !cut) {
        for (const auto& p : st.procs)
            if (p.kind == "relay") targets.push_back(&p);
    } else {
        if (w.size() != 3) usage_error(std::string(cut ? "fail" : "restore") + " takes NODE LS LINK");
        std::string err;
        const auto* p = relay_of(st, w[0], w[1], w[2], err);
        if (p == nullptr) {
            std::fprintf(stderr, "velarn-net: %s\n", err.c_str());
            return 1;
        }
        targets.push_back(p);
    }
    int rc = 0;
    for (const auto* p : targets) {
        // alive is checked first so that a reused pid now running another program is never
        // signalled.
        if (!alive(p->pid, p->prog) || kill(p->pid, cut ? SIGUSR1 : SIGUSR2) != 0) {
            std::printf("relay of link %s is not running\n", p->name.c_str());
            rc = 1;
            continue;
        }
        std::printf("%s link %s (link set %s-%s, link %d)\n", cut ? "cut" : "restored", p->name.c_str(),
                    st.topo.nodes[st.topo.linksets[p->ls].a].name.c_str(),
                    st.topo.nodes[st.topo.linksets[p->ls].b].name.c_str(), p->link);
    }
    return rc;
}

// Relays go last, so the links are still up while nodes and parties shut down. Returns the number
// of recorded processes of any kind still alive at the end.
int stop_all(net_state& st, bool quiet) {
    // Call parties first, then the nodes, then the wire.
    for (const char* kind : {"peer", "node", "relay"}) {
        std::vector<proc_entry*> group;
        for (auto& p : st.procs)
            if (p.kind == kind) group.push_back(&p);
        for (auto* p : group)
            if (alive(p->pid, p->prog))
                kill(p->pid, SIGTERM);
            else if (!quiet && p->kind == "node")
                std::printf("node %s had already stopped\n", p->name.c_str());
        // After each deadline the survivors get SIGKILL and the wait starts over; the loop leaves
        // only when the whole group has ended.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(STOP_TIMEOUT_MS);
        for (;;) {
            bool any = false;
            for (auto* p : group) any = any || alive(p->pid, p->prog);
            if (!any) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                for (auto* p : group)
                    if (alive(p->pid, p->prog)) kill(p->pid, SIGKILL);
                deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(STOP_TIMEOUT_MS);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    int left = 0;
    for (const auto& p : st.procs)
        if (alive(p.pid, p.prog)) left++;
    return left;
}

// Nearest rank on a sorted copy: index round(p/100 * (n-1)). Example: n = 10, p = 90 gives 8.6,
// index 8, the ninth smallest. p = 100 gives the maximum, and an empty vector gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// FROM's call party places calls to TO's: its answering party makes way for
// one that places the calls (and still answers), and comes back after.
int cmd_calls(net_state& st, const std::vector<std::string>& w) {
    if (w.size() < 2 || w.size() > 4) usage_error("calls takes FROM TO [COUNT [RATE]]");
    const auto& t = st.topo;
    const int from = topology_node(t, w[0]), to = topology_node(t, w[1]);
    for (std::size_t i = 0; i < 2; ++i) {
        const int n = i == 0 ? from : to;
        if (n < 0 || !t.nodes[n].isup) {
            std::fprintf(stderr, "velarn-net: node \"%s\" has no call party\n", w[i].c_str());
            return 1;
        }
    }
    if (from == to) usage_error("calls from a node to itself");
    // Accepts only a decimal number of at most six digits from 1 to max, and gives dflt when the
    // word is absent.
    auto count_arg = [&](std::size_t i, unsigned dflt, unsigned max) {
        if (w.size() <= i) return dflt;
        if (w[i].empty() || w[i].size() > 6 || w[i].find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(w[i]) == 0 || std::stoul(w[i]) > max)
            usage_error("\"" + w[i] + "\" is not a number 1.." + std::to_string(max));
        return static_cast<unsigned>(std::stoul(w[i]));
    };
    // COUNT may not exceed FROM's CIC count and defaults to at most 10, since calls are placed
    // starting at cic_first.
    const unsigned cics = t.nodes[from].cic_last - t.nodes[from].cic_first + 1;
    const unsigned count = count_arg(2, std::min(10u, cics), cics);
    const unsigned rate = count_arg(3, 10, 1000);
    proc_entry* party = nullptr;
    for (auto& p : st.procs)
        if (p.kind == "peer" && p.name == t.nodes[from].name) party = &p;
    if (party == nullptr) return 1;
    // The answering party is stopped first, with up to 2 s of waiting, so its ports are free for
    // the placing party that replaces it.
    if (alive(party->pid, party->prog)) kill(party->pid, SIGTERM);
    for (int i = 0; i < 200 && alive(party->pid, party->prog); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string out = st.dir + "/" + t.nodes[from].name + "/calls.log";
    // Removes the old calls.log so that a run which writes nothing cannot be read as an earlier
    // run's result.
    std::remove(out.c_str());
    const pid_t pid = start_party(st, from, to,
                                  {"--calls", std::to_string(count), "--rate", std::to_string(rate), "--cic-start",
                                   std::to_string(t.nodes[from].cic_first), "--hold", "100", "--quiet",
                                   "--setup-times"},
                                  out);
    int ws = 0;
    // Blocks until the placing party exits. The answering party is then restarted whether or not
    // the run ended, and its new pid is saved.
    const bool ended = pid > 0 && waitpid(pid, &ws, 0) == pid;
    party->pid = start_party(st, from, -1, {}, party_log(st, from));
    save_state(st);
    if (!ended) return 1;

    std::istringstream in(read_file(out));
    std::vector<double> setup;
    std::string summary;
    // Collects each "setup cic N ms X" time and keeps the last line starting with "l4_peer:
    // placed" as the summary.
    for (std::string line; std::getline(in, line);) {
        unsigned cic = 0;
        double ms = 0;
        if (std::sscanf(line.c_str(), "setup cic %u ms %lf", &cic, &ms) == 2) setup.push_back(ms);
        if (line.rfind("l4_peer: placed", 0) == 0) summary = line;
    }
    unsigned placed = 0, answered = 0, released = 0, failed = 0;
    if (std::sscanf(summary.c_str(), "l4_peer: placed %u answered %u released %u failed %u", &placed, &answered,
                    &released, &failed) != 4) {
        std::printf("calls %s to %s: no result (see %s)\n", w[0].c_str(), w[1].c_str(), out.c_str());
        return 1;
    }
    std::printf("calls %s to %s: placed %u answered %u released %u failed %u\n", w[0].c_str(), w[1].c_str(), placed,
                answered, released, failed);
    std::printf("set-up ms (IAM to ACM): p50 %.1f  p90 %.1f  p99 %.1f  max %.1f  (%zu calls)\n",
                percentile(setup, 50), percentile(setup, 90), percentile(setup, 99), percentile(setup, 100),
                setup.size());
    // Succeeds only when every placed call was answered and released and none failed.
    return failed == 0 && answered == placed && released == placed ? 0 : 1;
}

// Stops everything, then converts each node's MSU capture with msu2pcap and prints where the logs
// are. The state file is removed only when no process is left, so a later down can try again.
int cmd_down(net_state& st) {
    const int left = stop_all(st, false);
    const std::string pcap_tool = exe_dir() + "/msu2pcap";
    for (std::size_t n = 0; n < st.topo.nodes.size(); ++n) {
        const auto& name = st.topo.nodes[n].name;
        const std::string capture = node_root(st, static_cast<int>(n)) + "/usr/local/velarn/msu.log";
        const std::string pcap = st.dir + "/" + name + "/" + name + ".pcap";
        std::string pcap_text = "no capture";
        if (access(capture.c_str(), R_OK) == 0) {
            const pid_t pid = fork();
            if (pid == 0) {
                const int devnull = open("/dev/null", O_WRONLY);
                if (devnull >= 0) {
                    dup2(devnull, 1);
                    dup2(devnull, 2);
                }
                execl(pcap_tool.c_str(), pcap_tool.c_str(), capture.c_str(), pcap.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            int ws = 0;
            waitpid(pid, &ws, 0);
            // Conversion counts as done when the pcap file is readable; msu2pcap's exit status is
            // not consulted.
            pcap_text = access(pcap.c_str(), R_OK) == 0 ? "pcap " + pcap : "capture " + capture + " (not converted)";
        }
        std::printf("node %s: log %s, %s\n", name.c_str(), node_log(st, static_cast<int>(n)).c_str(),
                    pcap_text.c_str());
        if (st.topo.nodes[n].isup)
            std::printf("node %s: call party log %s/%s/l4_peer.log\n", name.c_str(), st.dir.c_str(), name.c_str());
    }
    if (left > 0) {
        std::printf("velarn-net: %d process%s would not stop\n", left, left == 1 ? "" : "es");
        return 1;
    }
    std::remove(state_file(st.dir).c_str());
    std::printf("velarn-net: network down, no process left\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> w(argv + 1, argv + argc);
    // The relay command is handled before -d and the directory, since a relay needs only its four
    // ports.
    if (!w.empty() && w[0] == "relay") {
        if (w.size() != 5) usage_error("relay takes X_PORT Y_PORT NODE_X_PORT NODE_Y_PORT");
        // Ports go through atoi and a cast to 16 bits.
        auto port = [](const std::string& s) { return static_cast<std::uint16_t>(std::atoi(s.c_str())); };
        return run_relay(port(w[1]), port(w[2]), port(w[3]), port(w[4]));
    }
    const char* env_dir = std::getenv("VELARN_NET_DIR");
    // Directory precedence: -d, then a non-empty VELARN_NET_DIR, then /tmp/velarn-net. -d is
    // recognised only as the first word.
    std::string dir = env_dir != nullptr && *env_dir != '\0' ? env_dir : "/tmp/velarn-net";
    if (w.size() >= 2 && w[0] == "-d") {
        dir = w[1];
        w.erase(w.begin(), w.begin() + 2);
    }
    if (w.empty()) usage_error("missing command");
    const std::string verb = w[0];
    const std::vector<std::string> rest(w.begin() + 1, w.end());
    // check parses FILE and prints the routes; it never touches DIR.
    if (verb == "check") {
        if (rest.size() != 1) usage_error("check takes FILE");
        topology t;
        std::string err;
        bool ok = false;
        const std::string text = read_file(rest[0], &ok);
        if (!ok) {
            std::fprintf(stderr, "velarn-net: cannot read %s\n", rest[0].c_str());
            return 1;
        }
        if (!topology_parse(text, t, err)) {
            std::fprintf(stderr, "velarn-net: %s: %s\n", rest[0].c_str(), err.c_str());
            return 1;
        }
        for (const auto& r : topology_all_routes(t))
            std::printf("%s to %s via %s%s\n", t.nodes[r.node].name.c_str(), t.nodes[r.dest].name.c_str(),
                        t.nodes[r.via].name.c_str(), r.alt >= 0 ? (" alternate " + t.nodes[r.alt].name).c_str() : "");
        return 0;
    }
    if (verb == "up") {
        if (rest.size() != 1) usage_error("up takes FILE");
        return cmd_up(dir, rest[0]);
    }
    net_state st;
    // An unknown verb is caught before the state is loaded, so a typo gives the usage status 255
    // rather than "no network".
    if (verb != "status" && verb != "down" && verb != "fail" && verb != "restore" && verb != "calls")
        usage_error("unknown command \"" + verb + "\"");
    if (!load_state(dir, st)) {
        std::fprintf(stderr, "velarn-net: no network in %s\n", dir.c_str());
        return 1;
    }
    if (verb == "status") {
        if (!rest.empty()) usage_error("status takes no argument");
        return cmd_status(st);
    }
    if (verb == "down") {
        if (!rest.empty()) usage_error("down takes no argument");
        return cmd_down(st);
    }
    if (verb == "calls") return cmd_calls(st, rest);
    // The only verbs left are fail and restore, and they differ only in the signal sent.
    return cmd_cut(st, verb == "fail", rest);
}
