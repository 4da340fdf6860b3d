// Process-level load harness: a transfer point measured as a user choosing
// one would measure it.  One velarnd node runs in a private root on the
// software card (rate 0: no bit-rate emulation) with four links in on link
// set 0 (adjacent SP 200) and four out on link set 1 (adjacent SP 300).  This
// program is the far end of every link: it runs ITU-T Q.703 basic error
// correction on each (sim/mtp2_link, the software card's own link logic:
// alignment, FSN/BSN, acknowledgements riding on MSUs with a FISU only when
// one has been owed for a while or a quarter of the window waits, negative
// acknowledgement and retransmission), answers the node's link tests, sends
// numbered 20-octet ISUP MSUs (SI 5, DPC 300) carrying their send time on the
// four in-links and counts what the node routes out of the four out-links.
//
// Beside the node, a plain UDP relay process (receive and resend the same
// datagrams, in batches) joins a second set of eight far-end links in pairs:
// the floor of this work on this machine.  At each offered load the node and
// then the relay carry the same traffic, one after the other; the ramp goes
// up until the node is no longer loss-free (nothing lost, duplicated or
// retransmitted).  Each target's CPU per message comes from
// /proc/<pid>/stat (utime + stime) over its own interval.
//
// The node sets itself to nice -15 (and drains its card under SCHED_FIFO);
// the far end and the relay run at nice -15 too.  With --rt the far end runs
// under SCHED_FIFO at a low priority (below the node's drain) and the relay
// under SCHED_FIFO at the node's priority, so that other work on a busy
// machine starves neither; a relay that wakes at once for every datagram
// batches less and so costs more per datagram than one under ordinary
// scheduling.
//
//   velarn_load_harness [--quick] [--phase S] [--drain S] [--loads N,N,...]
//                       [--step N] [--max N] [--retries N] [--velarnd PATH]
//                       [--csv FILE] [--keep] [--rt] [--shared] [--latency N]
//
// --latency N measures N more times, alternately, at the load nearest half the
// highest loss-free rate and pools each target's latencies over them: one
// phase's p99 on a shared or virtual machine moves by hundreds of us from run
// to run for both targets, the pooled one much less.
//
// On a machine with two or more CPUs the far end runs on the first and the
// node and the relay on the last, as one would put a load generator beside
// the system under test rather than on it; --shared lets them share.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "netcfg/node_config.hpp"
#include "sim/mtp2_link.hpp"

namespace {

// ---------------------------------------------------------------- layout

constexpr int SIDE_LINKS = 4;                      // links in, and links out
constexpr int TARGET_NODE = 0;
constexpr int TARGET_RELAY = 1;
constexpr int TARGETS = 2;
constexpr int SIDE_IN = 0;
constexpr int SIDE_OUT = 1;
constexpr int TARGET_LINKS = 2 * SIDE_LINKS;
constexpr int FAR_LINKS = TARGETS * TARGET_LINKS;

constexpr std::uint32_t OWN_PC = 100;
constexpr std::uint32_t PC_IN = 200;               // adjacent SP of the in-links: the traffic's origin
constexpr std::uint32_t PC_OUT = 300;              // adjacent SP of the out-links: its destination
constexpr std::uint8_t NI = 2;
constexpr std::uint8_t SI_SLT = 1;
constexpr std::uint8_t SI_ISUP = 5;
constexpr std::uint8_t HEAD_SLTM = 0x11;
constexpr std::uint8_t HEAD_SLTA = 0x21;

// The counted MSU: SIO, routing label, CIC, ISUP message type, then the
// sequence number (4 octets) and the send time (8 octets, ns on the
// harness's monotonic clock), little-endian.  20 octets in all.
constexpr int MSU_OCTETS = 20;
constexpr int OFF_CIC = 5;
constexpr int OFF_TYPE = 7;
constexpr int OFF_SEQ = 8;
constexpr int OFF_TIME = 12;
static_assert(OFF_TIME + 8 == MSU_OCTETS);
constexpr std::uint8_t TYPE_COUNTED = 0x01;        // IAM
constexpr std::uint8_t TYPE_PROBE = 0x10;          // RLC: readiness probes, not counted

// Far end: MTP2 timers as the node's (T1 T2 T3 T4 T5 T6 T7 Pe, in us).
constexpr std::uint32_t FAR_TIMERS_US[8] = {3000000, 3000000, 1000000, 500000, 100000, 2000000, 500000, 200000};
constexpr std::uint32_t FAR_RING = 2048;           // MSUs a far-end link queues before it refuses one
constexpr int TX_BATCH = 64;                       // signal units sent in one sendmmsg
constexpr int RX_BATCH = 32;
constexpr int RX_ROUNDS = 4;
constexpr int SLTA_QUEUE = 4;
constexpr int FAR_RCVBUF = 4 << 20;                // the far end must not be where datagrams are lost
constexpr std::uint64_t MIN_TICK_NS = 20000;       // the generator wakes at most every 20 us
constexpr std::uint64_t RESTART_NS = 200000000;    // a failed far-end link starts again after 200 ms

constexpr int FAR_RT_PRIORITY = 10;

constexpr int HIST_US = 200000;                    // latency histogram: 1 us bins up to 200 ms

constexpr std::uint64_t NS = 1000000000ULL;

std::uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * NS + static_cast<std::uint64_t>(ts.tv_nsec);
}

void put_le(std::uint8_t* p, std::uint64_t v, int n) {
    for (int i = 0; i < n; i++) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get_le(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; i++) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

// ITU routing label at p[0..3].
void set_label(std::uint8_t* p, std::uint32_t dpc, std::uint32_t opc, std::uint32_t sls) {
    put_le(p, (dpc & 0x3FFF) | (opc & 0x3FFF) << 14 | (sls & 0xF) << 28, 4);
}

// ---------------------------------------------------------------- options

struct options {
    bool quick = false;
    double phase_s = 5.0;              // sending time of one target at one load
    double drain_s = 2.0;              // longest wait for the last MSUs after sending
    double gap_s = 0.3;                // quiet time before each phase
    std::vector<double> loads;         // explicit list, else the ramp
    double step = 20000;
    double max = 400000;
    int retries = 1;                   // a step the node fails is measured again this many times
    std::string velarnd;
    std::string csv;
    bool keep = false;
    bool rt = false;                   // far end and relay under SCHED_FIFO
    bool pin = true;                   // far end on the first CPU, the targets on the last
    int latency_runs = 0;              // alternations pooled for the latency at half the loss-free rate
};
options opt;

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "velarn_load_harness: %s\n", why);
    std::fprintf(stderr,
                 "usage: velarn_load_harness [--quick] [--phase S] [--drain S] [--loads N,N,...] [--step N]\n"
                 "                           [--max N] [--retries N] [--velarnd PATH] [--csv FILE] [--keep] [--rt]\n"
                 "                           [--shared] [--latency N]\n");
    std::exit(255);
}

double number(const char* name, const char* v, double lo, double hi) {
    if (v == nullptr) usage((std::string("missing value for ") + name).c_str());
    char* end = nullptr;
    double d = std::strtod(v, &end);
    if (end == v || *end != '\0' || !(d >= lo && d <= hi)) usage((std::string("bad value for ") + name).c_str());
    return d;
}

void parse_args(int argc, char** argv) {
    bool phase_given = false, drain_given = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--quick") {
            opt.quick = true;
        } else if (a == "--keep") {
            opt.keep = true;
        } else if (a == "--rt") {
            opt.rt = true;
        } else if (a == "--shared") {
            opt.pin = false;
        } else if (a == "--phase") {
            opt.phase_s = number("--phase", v, 0.2, 600), i++, phase_given = true;
        } else if (a == "--drain") {
            opt.drain_s = number("--drain", v, 0.1, 60), i++, drain_given = true;
        } else if (a == "--step") {
            opt.step = number("--step", v, 100, 1e7), i++;
        } else if (a == "--max") {
            opt.max = number("--max", v, 100, 1e7), i++;
        } else if (a == "--latency") {
            opt.latency_runs = static_cast<int>(number("--latency", v, 1, 100)), i++;
        } else if (a == "--retries") {
            opt.retries = static_cast<int>(number("--retries", v, 0, 10)), i++;
        } else if (a == "--velarnd" && v != nullptr) {
            opt.velarnd = v, i++;
        } else if (a == "--csv" && v != nullptr) {
            opt.csv = v, i++;
        } else if (a == "--loads" && v != nullptr) {
            std::string s = v;
            i++;
            std::size_t at = 0;
            while (at <= s.size()) {
                std::size_t comma = s.find(',', at);
                std::string tok = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                opt.loads.push_back(number("--loads", tok.c_str(), 1, 1e7));
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
        } else {
            usage(("unknown or incomplete argument " + a).c_str());
        }
    }
    if (opt.quick) {
        if (!phase_given) opt.phase_s = 1.5;
        if (!drain_given) opt.drain_s = 1.0;
        opt.gap_s = 0.2;
        opt.max = std::min(opt.max, 12 * opt.step);
    }
    if (opt.velarnd.empty()) opt.velarnd = exe_dir() + "/velarnd";
}

// ---------------------------------------------------------------- the far end

struct far_link {
    mtp2_link link;
    int fd = -1;
    int target = 0, side = 0, k = 0;
    bool up = false;
    std::uint64_t restart_at = 0;
    std::uint8_t tx[TX_BATCH][MTP2_SU_MAX];
    int tx_len[TX_BATCH];
    int tx_n = 0;
    std::uint8_t slta[SLTA_QUEUE][MTP2_MSU_MAX];
    int slta_len[SLTA_QUEUE];
    int slta_n = 0;
    // Counters since start.
    std::uint64_t fisu_tx = 0, fisu_rx = 0, failures = 0, sltm = 0;
};

// One target at one offered load.
struct phase {
    int target = 0;
    double rate = 0;
    bool generating = false;
    std::uint64_t gen_start = 0;
    std::uint32_t base = 0;                // sequence number of the phase's first MSU
    std::uint32_t planned = 0;
    std::uint32_t sent = 0, refused = 0;
    std::vector<std::uint8_t> seen;
    std::uint64_t unique = 0, dup = 0, stray = 0;
    std::vector<std::uint32_t> hist;
};

struct result {
    int target;
    double offered;
    double carried;
    std::uint64_t sent, refused, lost, dup, retx, failures;
    std::uint64_t discarded;           // of the lost: what the node's log reports discarded
    double p50_us, p90_us, p99_us, p999_us, max_us;
    double cpu_us_per_msu, cpu_share, far_share;
    double fisu_tgt, fisu_far;
    bool clean() const { return sent > 0 && lost == 0 && dup == 0 && retx == 0 && refused == 0 && failures == 0; }
};

far_link* far = nullptr;                   // FAR_LINKS of them: index target * 8 + side * 4 + k
std::vector<mtp2_msu_slot> far_rings;
phase cur;
std::uint32_t next_seq = 0;
std::uint64_t probes_back[TARGETS];
pid_t target_pid[TARGETS] = {-1, -1};
std::string root;

volatile sig_atomic_t interrupted = 0;
void on_interrupt(int) { interrupted = 1; }
[[noreturn]] void cleanup_and_exit(int status);

far_link* far_of(int target, int side, int k) { return &far[target * TARGET_LINKS + side * SIDE_LINKS + k]; }

void flush_tx(far_link* f) {
    if (f->tx_n == 0) return;
    mmsghdr msgs[TX_BATCH];
    iovec iov[TX_BATCH];
    for (int i = 0; i < f->tx_n; i++) {
        iov[i].iov_base = f->tx[i];
        iov[i].iov_len = static_cast<std::size_t>(f->tx_len[i]);
        std::memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int done = 0;
    while (done < f->tx_n) {
        int n = sendmmsg(f->fd, msgs + done, static_cast<unsigned>(f->tx_n - done), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == ECONNREFUSED) continue;   // the far socket not open yet: that one is lost
            break;                                          // a full buffer is a lost datagram, as on a wire
        }
        done += n;
    }
    f->tx_n = 0;
}

void far_send(void* ctx, mtp2_link*, const std::uint8_t* su, int length) {
    auto* f = static_cast<far_link*>(ctx);
    if (f->tx_n == TX_BATCH) flush_tx(f);
    std::memcpy(f->tx[f->tx_n], su, static_cast<std::size_t>(length));
    f->tx_len[f->tx_n++] = length;
    if (length == MTP2_HEADER_OCTETS) f->fisu_tx++;
}

// An MSU out of an out-link of the target.
void count_msu(int target, const std::uint8_t* msu, int n, std::uint64_t now) {
    if (n != MSU_OCTETS || (msu[0] & 0x0F) != SI_ISUP) {
        cur.stray++;
        return;
    }
    if (msu[OFF_TYPE] == TYPE_PROBE) {
        probes_back[target]++;
        return;
    }
    const std::uint32_t seq = static_cast<std::uint32_t>(get_le(msu + OFF_SEQ, 4));
    if (msu[OFF_TYPE] != TYPE_COUNTED || target != cur.target || seq - cur.base >= cur.sent) {
        cur.stray++;   // not of this phase
        return;
    }
    std::uint8_t& s = cur.seen[seq - cur.base];
    if (s != 0) {
        cur.dup++;
        return;
    }
    s = 1;
    cur.unique++;
    const std::uint64_t t = get_le(msu + OFF_TIME, 8);
    std::uint64_t us = now > t ? (now - t) / 1000 : 0;
    if (us > static_cast<std::uint64_t>(HIST_US)) us = HIST_US;
    cur.hist[us]++;
}

int far_report(void* ctx, mtp2_link*, int msg_type, const std::uint8_t* su, int length) {
    auto* f = static_cast<far_link*>(ctx);
    switch (msg_type) {
    case 300:
        f->up = true;
        break;
    case 301:
        if (f->up) f->failures++;
        f->up = false;
        f->restart_at = now_ns() + RESTART_NS;
        break;
    case 305: {
        const std::uint8_t* msu = su + MTP2_HEADER_OCTETS;
        const int n = length - MTP2_HEADER_OCTETS;
        if (n >= 6 && (msu[0] & 0x0F) == SI_SLT && msu[5] == HEAD_SLTM) {
            // Link test: SLTA with the label turned round and the pattern echoed.
            if (f->slta_n < SLTA_QUEUE) {
                std::uint8_t* a = f->slta[f->slta_n];
                std::memcpy(a, msu, static_cast<std::size_t>(n));
                const std::uint32_t l = static_cast<std::uint32_t>(get_le(msu + 1, 4));
                set_label(a + 1, (l >> 14) & 0x3FFF, l & 0x3FFF, l >> 28);
                a[5] = HEAD_SLTA;
                f->slta_len[f->slta_n++] = n;
                f->sltm++;
            }
        } else if (f->side == SIDE_OUT) {
            count_msu(f->target, msu, n, now_ns());
        }
        break;
    }
    default:
        break;
    }
    return 0;
}

void answer_link_tests(far_link* f, std::uint64_t now) {
    for (int i = 0; i < f->slta_n; i++) (void)mtp2_link_put_msu(&f->link, f->slta[i], f->slta_len[i], now);
    f->slta_n = 0;
}

void receive(far_link* f) {
    static std::uint8_t bufs[RX_BATCH][MTP2_SU_MAX + 1];
    mmsghdr msgs[RX_BATCH];
    iovec iov[RX_BATCH];
    std::uint64_t now = 0;
    for (int round = 0; round < RX_ROUNDS; round++) {
        for (int i = 0; i < RX_BATCH; i++) {
            iov[i].iov_base = bufs[i];
            iov[i].iov_len = sizeof bufs[i];
            std::memset(&msgs[i], 0, sizeof msgs[i]);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(f->fd, msgs, RX_BATCH, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == ECONNREFUSED || errno == EINTR) continue;
            break;
        }
        now = now_ns();
        for (int i = 0; i < n; i++) {
            int len = static_cast<int>(msgs[i].msg_len);
            if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) len = MTP2_SU_MAX + 1;
            if (len == MTP2_HEADER_OCTETS) f->fisu_rx++;
            mtp2_link_receive(&f->link, bufs[i], len, now);
        }
        if (n < RX_BATCH) break;
    }
    if (now == 0) return;
    answer_link_tests(f, now);
    mtp2_link_run(&f->link, now);
}

// One counted (or probe) MSU on an in-link of the target; the sequence
// number chooses the in-link and the SLS (so the out-link).
void send_msu(int target, std::uint8_t type, std::uint32_t seq, std::uint64_t now) {
    far_link* f = far_of(target, SIDE_IN, static_cast<int>(seq % SIDE_LINKS));
    std::uint8_t m[MSU_OCTETS];
    m[0] = static_cast<std::uint8_t>(NI << 6 | SI_ISUP);
    set_label(m + 1, PC_OUT, PC_IN, seq & 0xF);
    put_le(m + OFF_CIC, seq & 0xFFF, 2);
    m[OFF_TYPE] = type;
    put_le(m + OFF_SEQ, seq, 4);
    put_le(m + OFF_TIME, now, 8);
    const bool ok = f->up && mtp2_link_put_msu(&f->link, m, MSU_OCTETS, now) == 0;
    if (type != TYPE_COUNTED) return;
    if (ok)
        cur.sent++;
    else
        cur.refused++;
}

// Runs the far end until the clock reaches 'until' or done() holds.
template <typename Done>
void far_run(std::uint64_t until, Done done) {
    pollfd pfd[FAR_LINKS];
    for (int i = 0; i < FAR_LINKS; i++) pfd[i] = pollfd{far[i].fd, POLLIN, 0};
    for (;;) {
        if (interrupted != 0) cleanup_and_exit(130);
        std::uint64_t now = now_ns();
        if (cur.generating) {
            const double elapsed = static_cast<double>(now - cur.gen_start) / 1e9;
            std::uint64_t due = static_cast<std::uint64_t>(elapsed * cur.rate);
            if (due >= cur.planned) {
                due = cur.planned;
                cur.generating = false;
            }
            while (cur.sent + cur.refused < due) send_msu(cur.target, TYPE_COUNTED, cur.base + cur.sent + cur.refused, now);
        }
        std::uint64_t next = until;
        for (int i = 0; i < FAR_LINKS; i++) {
            far_link* f = &far[i];
            if (!f->up && f->restart_at != 0 && f->restart_at <= now) {
                f->restart_at = 0;
                (void)mtp2_link_start(&f->link, now);
            }
            if (f->restart_at != 0) next = std::min(next, f->restart_at);
            std::uint64_t d = mtp2_link_deadline(&f->link);
            if (d != 0 && d <= now) {
                mtp2_link_run(&f->link, now);
                d = mtp2_link_deadline(&f->link);
            }
            if (d != 0) next = std::min(next, d);
            flush_tx(f);
        }
        if (now >= until || done()) return;
        if (cur.generating) {
            const double at = static_cast<double>(cur.sent + cur.refused + 1) / cur.rate;
            next = std::min(next, std::max(cur.gen_start + static_cast<std::uint64_t>(at * 1e9), now + MIN_TICK_NS));
        }
        const std::uint64_t wait = next > now ? next - now : 0;
        timespec ts{static_cast<time_t>(wait / NS), static_cast<long>(wait % NS)};
        int r = ppoll(pfd, FAR_LINKS, &ts, nullptr);
        if (r <= 0) continue;
        for (int i = 0; i < FAR_LINKS; i++)
            if ((pfd[i].revents & (POLLIN | POLLERR)) != 0) receive(&far[i]);
    }
}

int far_socket(std::uint16_t* port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        std::perror("velarn_load_harness: socket");
        std::exit(1);
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

void connect_to(int fd, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        std::perror("velarn_load_harness: connect");
        std::exit(1);
    }
}

void far_init() {
    far = new far_link[FAR_LINKS];
    far_rings.resize(static_cast<std::size_t>(FAR_LINKS) * FAR_RING);
    for (int i = 0; i < FAR_LINKS; i++) {
        far_link* f = &far[i];
        mtp2_link_init(&f->link, &far_rings[static_cast<std::size_t>(i) * FAR_RING], FAR_RING);
        mtp2_link_set_timers(&f->link, FAR_TIMERS_US);
        f->link.facility = 0;
        f->link.slot = i;
        f->link.linkset = i / SIDE_LINKS;
        f->link.link = i % SIDE_LINKS;
        f->link.bit_rate = 0;
        f->link.onset = 0;
        f->link.env = mtp2_env{f, far_send, far_report};
        f->target = i / TARGET_LINKS;
        f->side = (i / SIDE_LINKS) % 2;
        f->k = i % SIDE_LINKS;
    }
}

// The far end keeps the first CPU and the targets share the last (the one
// not carrying is idle), so that a target and its load do not take turns on
// one core; --shared leaves the placement to the scheduler.
void pin_to(bool target) {
    if (!opt.pin) return;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
    int first = -1, last = -1;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &allowed)) {
            if (first < 0) first = c;
            last = c;
        }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(target ? last : first, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0)
        std::fprintf(stderr, "velarn_load_harness: not pinned: %s\n", std::strerror(errno));
}

// ---------------------------------------------------------------- the relay

// Receives on each socket and resends the same datagrams on its pair's.
[[noreturn]] void relay_main(const int* fds, int n) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    (void)setpriority(PRIO_PROCESS, 0, -15);   // as the node
    pin_to(true);
    if (opt.rt) {
        sched_param sp{};
        sp.sched_priority = sched_get_priority_max(SCHED_FIFO);
        (void)sched_setscheduler(0, SCHED_FIFO, &sp);
    }
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < n; i++) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<std::uint32_t>(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
    }
    static std::uint8_t bufs[RX_BATCH][MTP2_SU_MAX + 1];
    mmsghdr msgs[RX_BATCH];
    iovec iov[RX_BATCH];
    for (;;) {
        epoll_event ev[TARGET_LINKS];
        int m = epoll_wait(ep, ev, TARGET_LINKS, -1);
        for (int e = 0; e < m; e++) {
            const int i = static_cast<int>(ev[e].data.u32);
            const int to = fds[(i + SIDE_LINKS) % n];
            for (int round = 0; round < RX_ROUNDS; round++) {
                for (int j = 0; j < RX_BATCH; j++) {
                    iov[j].iov_base = bufs[j];
                    iov[j].iov_len = sizeof bufs[j];
                    std::memset(&msgs[j], 0, sizeof msgs[j]);
                    msgs[j].msg_hdr.msg_iov = &iov[j];
                    msgs[j].msg_hdr.msg_iovlen = 1;
                }
                int r = recvmmsg(fds[i], msgs, RX_BATCH, MSG_DONTWAIT, nullptr);
                if (r <= 0) {
                    if (r < 0 && (errno == ECONNREFUSED || errno == EINTR)) continue;
                    break;
                }
                for (int j = 0; j < r; j++) iov[j].iov_len = msgs[j].msg_len;
                int done = 0;
                while (done < r) {
                    int s = sendmmsg(to, msgs + done, static_cast<unsigned>(r - done), MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (s <= 0) break;
                    done += s;
                }
                if (r < RX_BATCH) break;
            }
        }
    }
}

// ---------------------------------------------------------------- processes

// utime + stime of a process, in seconds.
double proc_cpu(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const std::string s = slurp(path);
    const std::size_t paren = s.rfind(')');
    if (paren == std::string::npos) return 0;
    // Fields after the command: state is field 3; utime 14, stime 15.
    unsigned long long utime = 0, stime = 0;
    const char* p = s.c_str() + paren + 2;
    for (int field = 3; field <= 15 && *p != '\0'; field++) {
        char* end = nullptr;
        unsigned long long v = std::strtoull(p, &end, 10);
        if (field == 14) utime = v;
        if (field == 15) stime = v;
        p = std::strchr(p, ' ');
        if (p == nullptr) break;
        p++;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// MSUs the node reports discarded at a full transmit buffer in the lines
// its log got since the last call ("link congested, MSUs discarded:
// ls/link/discarded/total follow:ls:link:N:total").
std::uint64_t node_discards() {
    static std::size_t offset = 0;
    static const std::string key = "link congested, MSUs discarded:ls/link/discarded/total follow:";
    const std::string log = slurp(root + "/node.log");
    const std::size_t end = log.rfind('\n');
    if (end == std::string::npos || end < offset) return 0;
    std::uint64_t n = 0;
    for (std::size_t at = log.find(key, offset); at != std::string::npos && at < end; at = log.find(key, at + 1)) {
        unsigned ls = 0, link = 0;
        unsigned long long discarded = 0;
        if (std::sscanf(log.c_str() + at + key.size(), "%u:%u:%llu", &ls, &link, &discarded) == 3) n += discarded;
    }
    offset = end + 1;
    return n;
}

bool alive(int target) {
    int status = 0;
    return waitpid(target_pid[target], &status, WNOHANG) == 0;
}
bool node_alive() { return alive(TARGET_NODE); }

void stop_children() {
    for (int t = 0; t < TARGETS; t++) {
        if (target_pid[t] <= 0) continue;
        kill(target_pid[t], t == TARGET_NODE ? SIGTERM : SIGKILL);
        for (int i = 0; i < 300; i++) {
            if (waitpid(target_pid[t], nullptr, WNOHANG) != 0) break;
            usleep(10000);
            if (i == 299) {
                kill(target_pid[t], SIGKILL);
                waitpid(target_pid[t], nullptr, 0);
            }
        }
        target_pid[t] = -1;
    }
}

void remove_root() {
    if (root.empty() || opt.keep) return;
    const std::string cmd = "rm -rf '" + root + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", root.c_str());
}

[[noreturn]] void cleanup_and_exit(int status) {
    stop_children();
    remove_root();
    std::exit(status);
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "velarn_load_harness: %s\n", why.c_str());
    const std::string log = slurp(root + "/node.log");
    if (!log.empty())
        std::fprintf(stderr, "node log (last lines):\n%s\n", log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
    stop_children();
    std::fprintf(stderr, "private root kept: %s\n", root.c_str());
    std::exit(1);
}

void write_or_fail(const std::string& path, const std::string& text) {
    if (!write_file(path, text)) fail("cannot write " + path);
}

pid_t start_node(const std::vector<std::uint16_t>& node_ports, const std::vector<std::uint16_t>& far_ports) {
    char tmpl[] = "/tmp/velarn_load_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) fail("mkdtemp");
    root = tmpl;
    for (const char* d : {"/etc", "/etc/velarn", "/var", "/var/run", "/var/lock", "/usr", "/usr/local", "/usr/local/velarn"})
        mkdir((root + d).c_str(), 0755);
    node_spec cfg;
    cfg.own_pc = OWN_PC;
    cfg.linksets = {{PC_IN, SIDE_LINKS}, {PC_OUT, SIDE_LINKS}};
    cfg.routes = {{PC_IN, 0}, {PC_OUT, 1}};
    write_or_fail(root + "/etc/velarn/velarn.conf", node_config(cfg));
    std::vector<std::pair<std::uint16_t, std::uint16_t>> lr;
    for (int i = 0; i < TARGET_LINKS; i++) lr.emplace_back(node_ports[i], far_ports[i]);
    write_or_fail(root + "/card.conf", card_config(lr, std::vector<unsigned>(TARGET_LINKS, 0)));
    const pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        pin_to(true);
        int fd = open((root + "/node.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        setenv("VELARN_ROOT", root.c_str(), 1);
        setenv("VELARN_TARNEL_EMU", (root + "/card.conf").c_str(), 1);
        execl(opt.velarnd.c_str(), "velarnd", "-i", static_cast<char*>(nullptr));
        std::perror("exec velarnd");
        _exit(127);
    }
    return pid;
}

// ---------------------------------------------------------------- measuring

// Sends 16 probes (every SLS) through the target until all of them come back.
bool target_ready(int target, double timeout_s) {
    const std::uint64_t end = now_ns() + static_cast<std::uint64_t>(timeout_s * 1e9);
    while (now_ns() < end) {
        const std::uint64_t before = probes_back[target];
        for (std::uint32_t s = 0; s < 16; s++) send_msu(target, TYPE_PROBE, s, now_ns());
        far_run(now_ns() + 300000000ULL, [&] { return probes_back[target] - before >= 16; });
        if (probes_back[target] - before >= 16) return true;
        if (target == TARGET_NODE && !node_alive()) fail("the node ended during start-up");
    }
    return false;
}

struct link_sums {
    std::uint64_t fisu_tx = 0, fisu_rx = 0, retx = 0, discarded = 0, failures = 0;
};

link_sums sums(int target) {
    link_sums s;
    for (int i = 0; i < TARGET_LINKS; i++) {
        const far_link* f = &far[target * TARGET_LINKS + i];
        s.fisu_tx += f->fisu_tx;
        s.fisu_rx += f->fisu_rx;
        s.retx += f->link.retransmissions;
        s.discarded += f->link.su_discarded;
        s.failures += f->failures;
    }
    return s;
}

template <typename Count>
double percentile(const std::vector<Count>& hist, std::uint64_t total, double q) {
    if (total == 0) return 0;
    const std::uint64_t want = static_cast<std::uint64_t>(q * static_cast<double>(total - 1)) + 1;
    std::uint64_t acc = 0;
    for (std::size_t i = 0; i < hist.size(); i++) {
        acc += hist[i];
        if (acc >= want) return static_cast<double>(i);
    }
    return static_cast<double>(hist.size() - 1);
}

result run_phase(int target, double rate) {
    far_run(now_ns() + static_cast<std::uint64_t>(opt.gap_s * 1e9), [] { return false; });
    if (!node_alive()) fail("the node ended");
    if (!alive(TARGET_RELAY)) fail("the relay ended");
    cur = phase{};
    cur.target = target;
    cur.rate = rate;
    cur.base = next_seq;
    cur.planned = static_cast<std::uint32_t>(rate * opt.phase_s);
    next_seq += cur.planned;
    cur.seen.assign(cur.planned, 0);
    cur.hist.assign(HIST_US + 1, 0);
    const link_sums s0 = sums(target);
    const pid_t pid = target_pid[target];
    const double cpu0 = proc_cpu(pid), far0 = proc_cpu(getpid());
    const std::uint64_t t0 = now_ns();
    cur.gen_start = t0;
    cur.generating = true;
    far_run(t0 + static_cast<std::uint64_t>(opt.phase_s * 1e9) + 1000000, [] { return !cur.generating; });
    cur.generating = false;
    // Drain: until every MSU sent has arrived and every in-link is acknowledged.
    auto drained = [target] {
        if (cur.unique < cur.sent) return false;
        for (int k = 0; k < SIDE_LINKS; k++)
            if (far_of(target, SIDE_IN, k)->link.unacked != 0) return false;
        return true;
    };
    far_run(now_ns() + static_cast<std::uint64_t>(opt.drain_s * 1e9), drained);
    const std::uint64_t t1 = now_ns();
    const double cpu1 = proc_cpu(pid), far1 = proc_cpu(getpid());
    const link_sums s1 = sums(target);

    result r{};
    r.target = target;
    r.offered = rate;
    r.sent = cur.sent;
    r.refused = cur.refused;
    r.lost = cur.sent - cur.unique;
    r.dup = cur.dup;
    // Retransmitted: by the far end's in-links (timed or on a negative
    // acknowledgement), and by the target (MSUs the out-links discarded as
    // repeated or out of sequence).
    r.retx = (s1.retx - s0.retx) + (s1.discarded - s0.discarded);
    r.failures = s1.failures - s0.failures;
    r.discarded = target == TARGET_NODE ? node_discards() : 0;
    r.carried = static_cast<double>(cur.unique) / opt.phase_s;
    r.p50_us = percentile(cur.hist, cur.unique, 0.50);
    r.p90_us = percentile(cur.hist, cur.unique, 0.90);
    r.p99_us = percentile(cur.hist, cur.unique, 0.99);
    r.p999_us = percentile(cur.hist, cur.unique, 0.999);
    r.max_us = percentile(cur.hist, cur.unique, 1.0);
    const double wall = static_cast<double>(t1 - t0) / 1e9;
    r.cpu_us_per_msu = cur.unique != 0 ? (cpu1 - cpu0) * 1e6 / static_cast<double>(cur.unique) : 0;
    r.cpu_share = (cpu1 - cpu0) / wall;
    r.far_share = (far1 - far0) / wall;
    const double msus = cur.unique != 0 ? static_cast<double>(cur.unique) : 1;
    r.fisu_tgt = static_cast<double>(s1.fisu_rx - s0.fisu_rx) / msus;
    r.fisu_far = static_cast<double>(s1.fisu_tx - s0.fisu_tx) / msus;
    return r;
}

const char* target_name(int t) { return t == TARGET_NODE ? "node" : "relay"; }

void print_header() {
    std::printf("%8s %-6s %9s %7s %7s %5s %5s %8s %8s %9s %7s %6s %6s %6s\n", "offered", "target", "carried", "lost",
                "discard", "dup", "retx", "p50 us", "p99 us", "cpu us/m", "cpu %", "far %", "FISU/m", "FISU/m");
    std::printf("%8s %-6s %9s %7s %7s %5s %5s %8s %8s %9s %7s %6s %6s %6s\n", "MSU/s", "", "MSU/s", "", "", "", "", "",
                "", "", "target", "", "target", "far");
}

void print_row(const result& r) {
    std::printf("%8.0f %-6s %9.0f %7llu %7llu %5llu %5llu %8.0f %8.0f %9.2f %7.1f %6.1f %6.2f %6.2f%s\n", r.offered,
                target_name(r.target), r.carried, static_cast<unsigned long long>(r.lost + r.refused),
                static_cast<unsigned long long>(r.discarded), static_cast<unsigned long long>(r.dup), static_cast<unsigned long long>(r.retx), r.p50_us, r.p99_us,
                r.cpu_us_per_msu, r.cpu_share * 100, r.far_share * 100, r.fisu_tgt, r.fisu_far,
                r.failures != 0 ? "  link failed" : "");
    std::fflush(stdout);
}

void print_ratio(const result& node, const result& relay) {
    std::printf("%8s node/relay: cpu per MSU x%.2f, p50 %+.0f us, p99 %+.0f us%s\n", "",
                relay.cpu_us_per_msu > 0 ? node.cpu_us_per_msu / relay.cpu_us_per_msu : 0.0,
                node.p50_us - relay.p50_us, node.p99_us - relay.p99_us, node.clean() ? "" : "   <- node not loss-free");
    std::fflush(stdout);
}

void csv_row(FILE* f, const result& r) {
    if (f == nullptr) return;
    std::fprintf(f, "%.0f,%s,%llu,%llu,%.0f,%llu,%llu,%llu,%llu,%llu,%.0f,%.0f,%.0f,%.0f,%.0f,%.3f,%.4f,%.4f,%.3f,%.3f\n", r.offered,
                 target_name(r.target), static_cast<unsigned long long>(r.sent),
                 static_cast<unsigned long long>(r.refused), r.carried, static_cast<unsigned long long>(r.lost),
                 static_cast<unsigned long long>(r.discarded), static_cast<unsigned long long>(r.dup), static_cast<unsigned long long>(r.retx),
                 static_cast<unsigned long long>(r.failures), r.p50_us, r.p90_us, r.p99_us, r.p999_us, r.max_us,
                 r.cpu_us_per_msu,
                 r.cpu_share, r.far_share, r.fisu_tgt, r.fisu_far);
    std::fflush(f);
}

// The latency at one load over opt.latency_runs alternations of the two
// targets (the one that goes first changes each time), every MSU of a target
// in one histogram: a phase's p99 alone carries whatever else the machine
// did in those seconds.
void pooled_latency(double load, FILE* csv) {
    std::vector<std::uint64_t> pool[TARGETS];
    std::uint64_t total[TARGETS] = {};
    for (auto& h : pool) h.assign(HIST_US + 1, 0);
    std::vector<double> added_p99;
    int unclean = 0;
    std::printf("\nlatency at %.0f MSU/s, %d alternation%s:\n", load, opt.latency_runs, opt.latency_runs == 1 ? "" : "s");
    for (int run = 0; run < opt.latency_runs; run++) {
        result r[TARGETS];
        for (int i = 0; i < TARGETS; i++) {
            const int target = (run % 2 == 0) == (i == 0) ? TARGET_NODE : TARGET_RELAY;
            r[target] = run_phase(target, load);
            print_row(r[target]);
            csv_row(csv, r[target]);
            for (std::size_t us = 0; us < cur.hist.size(); us++) pool[target][us] += cur.hist[us];
            total[target] += cur.unique;
        }
        added_p99.push_back(r[TARGET_NODE].p99_us - r[TARGET_RELAY].p99_us);
        if (!r[TARGET_NODE].clean()) unclean++;
    }
    double p[TARGETS][3];
    for (int t = 0; t < TARGETS; t++) {
        p[t][0] = percentile(pool[t], total[t], 0.50);
        p[t][1] = percentile(pool[t], total[t], 0.90);
        p[t][2] = percentile(pool[t], total[t], 0.99);
        std::printf("  %-5s pooled: p50 %.0f us, p90 %.0f us, p99 %.0f us (%llu MSUs)\n", target_name(t), p[t][0],
                    p[t][1], p[t][2], static_cast<unsigned long long>(total[t]));
    }
    std::sort(added_p99.begin(), added_p99.end());
    const std::size_t n = added_p99.size();
    const double median = n % 2 == 1 ? added_p99[n / 2] : (added_p99[n / 2 - 1] + added_p99[n / 2]) / 2;
    std::printf("  added (pooled): p50 %+.0f us, p90 %+.0f us, p99 %+.0f us over the relay; one alternation's p99: median "
                "%+.0f us, %+.0f to %+.0f us%s\n",
                p[TARGET_NODE][0] - p[TARGET_RELAY][0], p[TARGET_NODE][1] - p[TARGET_RELAY][1],
                p[TARGET_NODE][2] - p[TARGET_RELAY][2], median, added_p99.front(), added_p99.back(),
                unclean != 0 ? ("   <- node not loss-free in " + std::to_string(unclean)).c_str() : "");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    parse_args(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, on_interrupt);
    signal(SIGTERM, on_interrupt);
    (void)setpriority(PRIO_PROCESS, 0, -15);
    far_init();

    // Far-end sockets first (their ports name the remote ends), then the
    // relay's eight, each connected to its far-end link.
    std::vector<std::uint16_t> far_ports(FAR_LINKS);
    for (int i = 0; i < FAR_LINKS; i++) {
        far[i].fd = far_socket(&far_ports[i]);
        if (setsockopt(far[i].fd, SOL_SOCKET, SO_RCVBUFFORCE, &FAR_RCVBUF, sizeof FAR_RCVBUF) != 0)
            (void)setsockopt(far[i].fd, SOL_SOCKET, SO_RCVBUF, &FAR_RCVBUF, sizeof FAR_RCVBUF);   // not root: what rmem_max allows
    }
    int relay_fds[TARGET_LINKS];
    for (int i = 0; i < TARGET_LINKS; i++) {
        std::uint16_t port = 0;
        relay_fds[i] = far_socket(&port);
        connect_to(relay_fds[i], far_ports[TARGET_RELAY * TARGET_LINKS + i]);
        connect_to(far[TARGET_RELAY * TARGET_LINKS + i].fd, port);
    }
    const pid_t relay = fork();
    if (relay < 0) fail("fork");
    if (relay == 0) relay_main(relay_fds, TARGET_LINKS);
    target_pid[TARGET_RELAY] = relay;
    for (int fd : relay_fds) close(fd);

    std::vector<std::uint16_t> node_ports;
    while (node_ports.size() < TARGET_LINKS) {
        const std::uint16_t p = free_udp_port();
        if (p != 0 && std::find(node_ports.begin(), node_ports.end(), p) == node_ports.end()) node_ports.push_back(p);
    }
    for (int i = 0; i < TARGET_LINKS; i++) connect_to(far[i].fd, node_ports[i]);
    target_pid[TARGET_NODE] =
        start_node(node_ports, std::vector<std::uint16_t>(far_ports.begin(), far_ports.begin() + TARGET_LINKS));
    pin_to(false);
    if (opt.rt) {
        sched_param sp{};
        sp.sched_priority = FAR_RT_PRIORITY;
        if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0)
            std::fprintf(stderr, "velarn_load_harness: far end under ordinary scheduling: %s\n", std::strerror(errno));
    }

    // Every far-end link aligns; the node's link sets come up, its link tests
    // are answered, and probes must pass both targets.
    const std::uint64_t t_start = now_ns();
    for (int i = 0; i < FAR_LINKS; i++) {
        (void)mtp2_link_power_on(&far[i].link, t_start);
        (void)mtp2_link_start(&far[i].link, t_start);
    }
    far_run(t_start + 30 * NS, [] {
        for (int i = 0; i < FAR_LINKS; i++)
            if (!far[i].up) return false;
        return true;
    });
    for (int i = 0; i < FAR_LINKS; i++)
        if (!far[i].up) fail("far-end link " + std::to_string(i) + " not in service after 30 s");
    if (!target_ready(TARGET_NODE, 30) || !target_ready(TARGET_RELAY, 10)) fail("probes did not pass the targets");

    std::printf("velarnd load harness: transit through one node (4 links in on one link set, 4 out on another,\n"
                "software card at rate 0) and through a plain UDP relay, %d-octet ISUP MSUs, %.1f s per target and\n"
                "load; ready after %.1f s.  lost: not arrived (or not taken by the far end's full buffer), discard:\n"
                "of them, what the node's log reports discarded at a full transmit buffer; retx: retransmitted.\n\n",
                MSU_OCTETS, opt.phase_s, static_cast<double>(now_ns() - t_start) / 1e9);
    print_header();
    FILE* csv = opt.csv.empty() ? nullptr : std::fopen(opt.csv.c_str(), "w");
    if (csv != nullptr)
        std::fprintf(csv, "offered,target,sent,refused,carried,lost,discarded,dup,retx,link_failures,p50_us,p90_us,p99_us,p999_us,max_us,"
                          "cpu_us_per_msu,cpu_share,far_share,fisu_per_msu_target,fisu_per_msu_far\n");

    std::vector<double> loads = opt.loads;
    const bool ramp = loads.empty();
    if (ramp)
        for (double l = opt.step; l <= opt.max + 0.5; l += opt.step) loads.push_back(l);
    std::vector<std::pair<result, result>> done;
    result first_fail{};
    bool failed = false;
    for (double load : loads) {
        result node{}, rel{};
        for (int attempt = 0; attempt <= opt.retries; attempt++) {
            node = run_phase(TARGET_NODE, load);
            print_row(node);
            csv_row(csv, node);
            rel = run_phase(TARGET_RELAY, load);
            print_row(rel);
            csv_row(csv, rel);
            print_ratio(node, rel);
            if (node.clean()) break;
        }
        done.emplace_back(node, rel);
        if (!node.clean() && ramp) {
            first_fail = node;
            failed = true;
            break;
        }
    }

    // Summary: the highest loss-free rate, who ran short of CPU there, and
    // the added latency at half of it.
    const result* best = nullptr;
    const result* best_relay = nullptr;
    for (const auto& [n, r] : done) {
        if (n.clean()) best = &n, best_relay = &r;
    }
    std::printf("\n");
    if (best == nullptr) {
        std::printf("highest loss-free rate of the node: none of the loads tried\n");
    } else {
        std::printf("highest loss-free rate of the node: %.0f MSU/s%s\n", best->offered,
                    failed ? "" : " (the highest load tried)");
        if (failed)
            std::printf("  next load %.0f MSU/s: lost %llu, duplicated %llu, retransmitted %llu\n", first_fail.offered,
                        static_cast<unsigned long long>(first_fail.lost + first_fail.refused),
                        static_cast<unsigned long long>(first_fail.dup), static_cast<unsigned long long>(first_fail.retx));
        std::printf("  there: node %.0f %% of a core, its far end %.0f %%; relay %.0f %%, its far end %.0f %%\n",
                    best->cpu_share * 100, best->far_share * 100, best_relay->cpu_share * 100,
                    best_relay->far_share * 100);
        const result* half = nullptr;
        const result* half_relay = nullptr;
        for (const auto& [n, r] : done)
            if (n.clean() && (half == nullptr || std::abs(n.offered - best->offered / 2) < std::abs(half->offered - best->offered / 2)))
                half = &n, half_relay = &r;
        std::printf("  added latency at %.0f MSU/s (about half): p50 %+.0f us, p99 %+.0f us over the relay\n",
                    half->offered, half->p50_us - half_relay->p50_us, half->p99_us - half_relay->p99_us);
        if (opt.latency_runs > 0) pooled_latency(half->offered, csv);
    }
    if (csv != nullptr) std::fclose(csv);
    if (opt.keep) std::printf("private root kept: %s\n", root.c_str());
    cleanup_and_exit(0);
}
