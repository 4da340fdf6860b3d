/*
 * Decodes signal units, runs a UDP relay between two node processes, sets up and drives a two-node
 * network, and wraps the peer tool as a child process. The relay has one background thread. It
 * polls an A-facing and a B-facing socket per link, forwards each datagram to the other node's
 * port, and stores decoded non-FISU records under a mutex; the test thread reads them by index.
 * two_node_net sets the relay ends and writes every card file in its constructor, before start().
 * Its waits keep reading both nodes' output between checks.
 */
#include "netcfg/network_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// Steady clock, so record times never jump with wall-clock changes.
std::uint64_t mono_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Relay and nodes all talk on 127.0.0.1.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A UDP socket bound to 127.0.0.1 on any port; the port through *port.
int open_bound(std::uint16_t* port) {
    // Non-blocking, so the relay's repeated recv ends with an error once the socket is empty,
    // instead of hanging.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("relay: socket failed");
    sockaddr_in a = loopback(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        throw std::runtime_error("relay: bind failed");
    }
    socklen_t len = sizeof a;
    // Port 0 let the kernel choose; getsockname reads the chosen port back.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

// ---------------------------------------------------------------- signal units

su_record su_decode(const std::uint8_t* su, int length) {
    su_record r{};
    // The octets are kept even for a bad unit; a negative length keeps none.
    r.octets.assign(su, su + (length > 0 ? length : 0));
    if (length < 3) {
        r.kind = SU_BAD;
        return r;
    }
    // Octet 0 holds BSN in its low seven bits with BIB on top, octet 1 does the same for FSN and
    // FIB, and octet 2 carries LI in its low six bits. For example, 0x85 0x03 0x00 gives bsn 5,
    // bib 1, fsn 3, fib 0, li 0: a FISU.
    r.bsn = su[0] & 0x7f;
    r.bib = su[0] >> 7;
    r.fsn = su[1] & 0x7f;
    r.fib = su[1] >> 7;
    r.li = su[2] & 0x3f;
    // LI picks the kind. LI 0 is a FISU of exactly three octets, LI 1 or 2 is an LSSU that needs
    // the status octet, and LI 3 and up is an MSU that needs at least eight octets. Anything
    // shorter is SU_BAD.
    if (r.li == 0) {
        r.kind = length == 3 ? SU_FISU : SU_BAD;
    } else if (r.li <= 2) {
        r.kind = length >= 4 ? SU_LSSU : SU_BAD;
        if (length >= 4) r.status = su[3] & 0x07;
    } else {
        r.kind = length >= 8 ? SU_MSU : SU_BAD;
        // Fields are filled as far as the octets reach, even when the kind is SU_BAD, so a short
        // MSU still shows its SIO.
        if (length >= 4) {
            r.sio = su[MSU_SIO];
            r.si = static_cast<std::uint8_t>(sio_si(su[MSU_SIO]));
        }
        if (length >= MSU_LABEL + LABEL_OCTETS) {
            r.dpc = label_dpc(su + MSU_LABEL);
            r.opc = label_opc(su + MSU_LABEL);
            r.sls = static_cast<std::uint8_t>(label_sls(su + MSU_LABEL));
        }
        if (length > MSU_H0H1) r.head = su[MSU_H0H1];
    }
    return r;
}

const char* lssu_name(std::uint8_t status) {
    static const char* const names[8] = {"SIO", "SIN", "SIE", "SIOS", "SIPO", "SIB", "LSSU6", "LSSU7"};
    // Masking with 7 keeps any status inside the eight names.
    return names[status & 7];
}

std::string su_text(const su_record& r) {
    // snprintf truncates at 160 characters; the buffer is then copied into the returned string.
    char buf[160];
    const char* dir = r.dir == DIR_A_TO_B ? "A>B" : "B>A";
    switch (r.kind) {
    case SU_FISU:
        std::snprintf(buf, sizeof buf, "%6llu %s l%d FISU bsn %u/%u fsn %u/%u", static_cast<unsigned long long>(r.t_ms),
                      dir, r.link, r.bsn, r.bib, r.fsn, r.fib);
        break;
    case SU_LSSU:
        std::snprintf(buf, sizeof buf, "%6llu %s l%d %s", static_cast<unsigned long long>(r.t_ms), dir, r.link,
                      lssu_name(r.status));
        break;
    case SU_MSU:
        std::snprintf(buf, sizeof buf, "%6llu %s l%d MSU bsn %u/%u fsn %u/%u si %u dpc %u opc %u sls %u h 0x%02x",
                      static_cast<unsigned long long>(r.t_ms), dir, r.link, r.bsn, r.bib, r.fsn, r.fib, r.si, r.dpc,
                      r.opc, r.sls, r.head);
        break;
    // Covers SU_BAD and any other kind value.
    default:
        std::snprintf(buf, sizeof buf, "%6llu %s l%d bad signal unit of %zu octets",
                      static_cast<unsigned long long>(r.t_ms), dir, r.link, r.octets.size());
    }
    return buf;
}

// A port that is free now, taken from below the kernel's ephemeral range
// (32768 and up here): a port the kernel handed out for a bind to port 0 and
// that was released again could be handed to another test's socket before the
// node binds it.  The start is random per process, so tests running side by
// side pick different ports.
// ---------------------------------------------------------------- relay

su_relay::su_relay(int links) {
    // Two sockets per link on kernel-chosen ports; an exception from open_bound ends construction.
    for (int i = 0; i < links; ++i) {
        auto s = std::make_unique<side>();
        s->fd_a = open_bound(&s->port_a);
        s->fd_b = open_bound(&s->port_b);
        links_.push_back(std::move(s));
    }
    // Time zero for every record's t_ms.
    t0_ns_ = mono_ns();
}

su_relay::~su_relay() {
    // Joins the loop thread before the sockets close, so it never polls a closed descriptor.
    stop();
    for (auto& s : links_) {
        close(s->fd_a);
        close(s->fd_b);
    }
}

std::uint16_t su_relay::port_a(int link) const { return links_.at(static_cast<std::size_t>(link))->port_a; }
std::uint16_t su_relay::port_b(int link) const { return links_.at(static_cast<std::size_t>(link))->port_b; }

void su_relay::set_ends(int link, std::uint16_t node_a_port, std::uint16_t node_b_port) {
    links_.at(static_cast<std::size_t>(link))->node_a = node_a_port;
    links_.at(static_cast<std::size_t>(link))->node_b = node_b_port;
}

void su_relay::start() {
    // exchange turns a second start into a no-op, so only one loop thread ever runs.
    if (run_.exchange(true)) return;
    thread_ = std::thread([this] { loop(); });
}

void su_relay::stop() {
    // Does nothing if the relay is not running, so the destructor can call it after an explicit
    // stop.
    if (!run_.exchange(false)) return;
    if (thread_.joinable()) thread_.join();
}

// Any nonzero value silences the link. The loop reads the flag per datagram, so the change applies
// from the next datagram on.
void su_relay::silence(int link, int on) { links_.at(static_cast<std::size_t>(link))->silent.store(on); }

std::vector<su_record> su_relay::records(std::size_t from) const {
    std::lock_guard<std::mutex> g(mu_);
    if (from >= recs_.size()) return {};
    // Copied under the lock because the loop thread may append meanwhile; a from at or past the
    // end gives an empty vector.
    return std::vector<su_record>(recs_.begin() + static_cast<long>(from), recs_.end());
}

std::size_t su_relay::record_count() const {
    std::lock_guard<std::mutex> g(mu_);
    return recs_.size();
}

std::uint64_t su_relay::now_ms() const { return (mono_ns() - t0_ns_) / 1000000; }

void su_relay::loop() {
    // Bounded memory: past this many kept records only FISU-like counting goes on.
    constexpr std::size_t MAX_RECORDS = 2000000;
    // Two entries per link: the A side at even index 2l and the B side at 2l + 1. The loop maps
    // back with i / 2 and i % 2, so index 3 is link 1, B to A.
    std::vector<pollfd> fds;
    for (auto& s : links_) {
        fds.push_back({s->fd_a, POLLIN, 0});
        fds.push_back({s->fd_b, POLLIN, 0});
    }
    std::uint8_t buf[512];
    while (run_.load()) {
        // The 20 ms timeout lets the loop notice stop() within about that time, even with no
        // traffic.
        int n = poll(fds.data(), fds.size(), 20);
        if (n <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0) continue;
            side& s = *links_[i / 2];
            int dir = (i % 2 == 0) ? DIR_A_TO_B : DIR_B_TO_A;
            // At most 64 datagrams per socket per round, so a busy link cannot starve the others.
            // recv fails once nothing is left, which ends the inner loop.
            for (int k = 0; k < 64; ++k) {
                ssize_t len = recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (len < 0) break;
                // A silenced link still drains its sockets, so no backlog is forwarded once the
                // silence ends.
                if (s.silent.load() != 0) {
                    dropped_++;
                    continue;
                }
                su_record r = su_decode(buf, static_cast<int>(len));
                r.t_ms = now_ms();
                r.link = static_cast<int>(i / 2);
                r.dir = dir;
                // Traffic from A leaves through the B-facing socket toward node B's port, and the
                // reverse for B; each node therefore sees only its own relay port as the far end.
                int out_fd = dir == DIR_A_TO_B ? s.fd_b : s.fd_a;
                sockaddr_in to = loopback(dir == DIR_A_TO_B ? s.node_b : s.node_a);
                (void)sendto(out_fd, buf, static_cast<std::size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<sockaddr*>(&to), sizeof to);
                // Forwarding has already happened, so FISUs reach the far node but only raise the
                // counter.
                if (r.kind == SU_FISU) {
                    fisus_++;
                    continue;
                }
                std::lock_guard<std::mutex> g(mu_);
                // Past MAX_RECORDS, units are still forwarded but no longer kept.
                if (recs_.size() < MAX_RECORDS) recs_.push_back(std::move(r));
            }
        }
    }
}

// ---------------------------------------------------------------- two nodes

two_node_net::two_node_net(const network_options& opt) : relay(opt.ab_links), opt_(opt) {
    // Order: own point code, verbose group, link sets as {adjacent pc, link count}, routes as
    // {dpc, link set}, timers. A's link set 0 goes to pc 2 with ab_links links and route 0 sends
    // DPC 2 over it; B mirrors this toward pc 1.
    node_spec sa{1, opt.verbose_group, {{2, opt.ab_links}}, {{2, 0}}, opt.timers};
    node_spec sb{2, opt.verbose_group, {{1, opt.ab_links}}, {{1, 0}}, opt.timers};
    sa.inb_isup = opt.inb_isup_a;
    sa.inb_sccp = opt.inb_sccp_a;
    sb.inb_isup = opt.inb_isup_b;
    sb.inb_sccp = opt.inb_sccp_b;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> ca, cb;
    for (int l = 0; l < opt.ab_links; ++l) {
        // Each node's timeslot gets its own free port and the relay learns both. Each card line
        // pairs the node's port with the relay port facing that node.
        std::uint16_t pa = free_udp_port(), pb = free_udp_port();
        relay.set_ends(l, pa, pb);
        ca.push_back({pa, relay.port_a(l)});
        cb.push_back({pb, relay.port_b(l)});
    }
    if (opt.with_peer) {
        // Each node gets link set 1 with one link toward the peer, a route to its own peer's pc
        // over it, and a route to the other node's peer pc over link set 0.
        sa.linksets.push_back({3, 1});
        sa.routes.push_back({3, 1});
        sa.routes.push_back({4, 0});
        sb.linksets.push_back({4, 1});
        sb.routes.push_back({4, 1});
        sb.routes.push_back({3, 0});
        std::uint16_t na = free_udp_port(), nb = free_udp_port();
        std::uint16_t p0 = free_udp_port(), p1 = free_udp_port();
        // The peer link becomes the last card line, after the ab_links relay links, matching the
        // node's link numbering where link set 1 follows link set 0.
        ca.push_back({na, p0});
        cb.push_back({nb, p1});
        char tmpl[] = "/tmp/velarn_peer.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        peer_dir_ = tmpl;
        peer_card_file_ = peer_dir_ + "/peer_card.conf";
        // The peer's card swaps each pair: its slot 0 listens on p0 and sends to A's na, and slot
        // 1 listens on p1 toward B's nb.
        write_file(peer_card_file_, card_config({{p0, na}, {p1, nb}}));
    }
    a = std::make_unique<daemon_proc>(node_config(sa));
    b = std::make_unique<daemon_proc>(node_config(sb));
    // Written after each daemon_proc exists, since its path() gives the location; the nodes only
    // start in start().
    write_file(a->path("/etc/velarn/card.conf"), card_config(ca));
    write_file(b->path("/etc/velarn/card.conf"), card_config(cb));
}

two_node_net::~two_node_net() {
    // The relay stops first, then the nodes go. The peer directory is removed last through the
    // error_code overload, so a failure does not throw from the destructor.
    relay.stop();
    a.reset();
    b.reset();
    if (!peer_dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(peer_dir_, ec);
    }
}

void two_node_net::start() {
    // The relay starts first, so the nodes' first signal units are already forwarded.
    relay.start();
    std::vector<std::string> args_a{"-i", "-v"};
    // Only node A can get --showmsu, through capture_a.
    if (opt_.capture_a) args_a.push_back("--showmsu");
    // The environment points each node at its own card file and selects UDP for layer 4.
    a->start(args_a, {{"VELARN_TARNEL_EMU", a->path("/etc/velarn/card.conf")}, {"VELARN_L4_TRANSPORT", "udp"}});
    b->start({"-i", "-v"}, {{"VELARN_TARNEL_EMU", b->path("/etc/velarn/card.conf")}, {"VELARN_L4_TRANSPORT", "udp"}});
}

void two_node_net::poll() {
    a->poll_output(0);
    b->poll_output(0);
}

// Substring match against each stored line from index from on; -1 if none matches.
long two_node_net::find_line(const daemon_proc& node, const std::string& text, std::size_t from) const {
    const auto& ls = node.lines();
    for (std::size_t i = from; i < ls.size(); ++i)
        if (ls[i].text.find(text) != std::string::npos) return static_cast<long>(i);
    return -1;
}

// Same match as find_line, counting every hit.
std::size_t two_node_net::count_lines(const daemon_proc& node, const std::string& text, std::size_t from) const {
    std::size_t n = 0;
    const auto& ls = node.lines();
    for (std::size_t i = from; i < ls.size(); ++i)
        if (ls[i].text.find(text) != std::string::npos) n++;
    return n;
}

long two_node_net::wait_line(daemon_proc& node, const std::string& text, std::size_t from, int timeout_ms) {
    // Checks once even with timeout 0. Between rounds, a->poll_output(10) takes the place of a
    // sleep, so output keeps being read.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        poll();
        long i = find_line(node, text, from);
        if (i >= 0) return i;
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        a->poll_output(10);
    }
}

long two_node_net::wait_su(const std::function<bool(const su_record&)>& pred, std::size_t from, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Only untested records are fetched: from moves past each batch, and the returned index
        // counts from the start of the relay's list.
        auto recs = relay.records(from);
        for (std::size_t i = 0; i < recs.size(); ++i)
            if (pred(recs[i])) return static_cast<long>(from + i);
        from += recs.size();
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        poll();
        a->poll_output(10);
    }
}

void two_node_net::sleep_ms(int ms) {
    // Instead of sleeping, keeps reading both nodes until the deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        poll();
        a->poll_output(10);
    }
}

int two_node_net::wait_peer(peer_proc& peer, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // wait_exit(0) makes a single check; sleep_ms keeps both nodes drained between checks.
        int st = peer.wait_exit(0);
        if (st >= 0) return st;
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        sleep_ms(20);
    }
}

// ---------------------------------------------------------------- peer process

peer_proc::peer_proc(const std::string& binary, const std::vector<std::string>& args) {
    // Output goes to a temporary file rather than a pipe, so the child never waits on a reader.
    char tmpl[] = "/tmp/velarn_peer_out.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    out_file_ = tmpl;
    std::vector<std::string> argv_text{binary};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv is built before fork and points into argv_text, which outlives the fork, so the child
    // only redirects and execs.
    for (auto& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Both stdout and stderr go to the file.
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
        execv(argv[0], argv.data());
        // Reached only if execv failed; _exit skips the parent's atexit handlers and stdio
        // buffers.
        _exit(127);
    }
    // The parent drops its descriptor, since output() reads the file by name.
    close(fd);
}

peer_proc::~peer_proc() {
    // A child still running is killed and reaped; the output file is removed either way.
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    unlink(out_file_.c_str());
}

int peer_proc::wait_exit(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Once reaped, the status is cached and later calls return it at once. Otherwise the child is
    // checked every 10 ms until the deadline.
    while (!exited_) {
        if (child_reaped(pid_, &status_)) {
            exited_ = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        usleep(10000);
    }
    return status_;
}

std::string peer_proc::output() const { return slurp(out_file_); }

std::string peer_proc::summary() const {
    std::istringstream in(output());
    std::string line, last;
    while (std::getline(in, line))
        if (line.rfind("mtp3_peer: total", 0) == 0) last = line;
    return last;
}
