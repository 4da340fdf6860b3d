// l4_peer: stands in for the ISUP and SCCP daemons of one or more inbound
// routes of a node.  For each route it binds the route's remote endpoints
// (the normal queue and the high-priority queue one port above), prints every
// message it receives decoded on one line, sends on command DATA (an ISUP
// message by name, or raw SIF octets), BEAT and DAUD, and can play a small
// ISUP call party: answer IAM with ACM and ANM and REL with RLC, and place
// calls at a rate (IAM, wait for ACM and ANM, hold, REL, wait for RLC).
//
//   l4_peer --route PEER_ADDR:PEER_PORT@NODE_ADDR:NODE_PORT [--route ...]
//           [--transport udp|sctp] [--opc PC] [--dpc PC] [--ni N]
//           [--answer] [--calls N] [--rate R] [--hold MS] [--cic-start C]
//           [--called DIGITS] [--call-timeout MS] [--delay MS]
//           [--send NAME:CIC]... [--send-raw SI:HEX]... [--beat] [--daud PC]...
//           [--duration S] [--quiet] [--stdin] [--setup-times]
//
// With --setup-times every call placed prints "setup cic C ms X" when its
// ACM arrives (the set-up time from IAM sent to ACM received).
// With --stdin it also reads commands, one per line, and sends them on route
// 0 at once: "send NAME CIC", "raw SI HEX", "beat", "daud PC", "quit".
// The messages of --send, --send-raw, --beat and --daud go out on route 0
// after --delay; calls are placed on route 0 with OPC --opc and DPC --dpc.
// Received lines look like
//   rx 0 DATA opc 1 dpc 2 sls 5 si 5 cic 12 IAM
//   rx 0hp DUNA pc 3
// The last line is the summary:
//   l4_peer: placed N answered N released N failed N setup-ms avg X max Y rx data N duna N dava N beat-ack N
// Exit status 0 when every placed call was answered and released, 1 when
// one failed, 255 on a usage error.  Without --calls it runs --duration
// seconds (default 5) or until SIGINT/SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/isup_q763.hpp"
#include "common/m3ua_encode.hpp"

namespace {

// Set only by on_signal and read by the main loop; volatile sig_atomic_t lets the loop see the
// write made in the handler.
volatile sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

// An IPv4 dotted address and a port, as parsed from one side of --route.
struct endpoint {
    std::string addr;
    std::uint16_t port = 0;
};

// peer is the local address bound here and node is where messages are sent. fd is bound to
// peer.port for the normal queue and hp_fd to peer.port + 1 for the high-priority queue; both stay
// -1 until main opens them.
struct route_ends {
    endpoint peer, node;
    int fd = -1, hp_fd = -1;
};

// One --send-raw message: the service indicator and the SIF octets decoded from hex.
struct raw_send {
    int si;
    std::vector<std::uint8_t> octets;
};

// duration stays -1 when --duration is not given; main then runs 5 s without --calls and stops as
// soon as the calls are done with it.
struct options {
    std::vector<route_ends> routes;
    bool sctp = false;
    std::uint32_t opc = 1, dpc = 2, ni = 2;
    bool answer = false;
    int calls = 0;
    double rate = 10.0;
    int hold_ms = 100;
    std::uint32_t cic_start = 0;
    std::string called = "1234";
    int call_timeout_ms = 5000;
    int delay_ms = 0;
    std::vector<std::pair<std::uint8_t, std::uint32_t>> sends;
    std::vector<raw_send> raw;
    bool beat = false;
    std::vector<std::uint32_t> dauds;
    double duration = -1;
    bool quiet = false;
    bool setup_times = false;
    bool stdin_commands = false;
};

// A placed call moves IAM_SENT, ACM, ANSWERED, REL_SENT, DONE; run_calls marks it FAILED from any
// state between IAM_SENT and REL_SENT once it takes too long.
enum call_state { CALL_IDLE, CALL_IAM_SENT, CALL_ACM, CALL_ANSWERED, CALL_REL_SENT, CALL_DONE, CALL_FAILED };

struct call_rec {
    std::uint32_t cic = 0;
    int state = CALL_IDLE;
    // t_iam is in milliseconds since t0, as given by now_ms.
    double t_iam = 0;
    double t_rel = 0;  // when to send REL
};

struct counters {
    unsigned placed = 0, answered = 0, released = 0, failed = 0;
    unsigned rx_data = 0, duna = 0, dava = 0, beat_ack = 0;
    // setup_sum and setup_n give the average set-up time in the summary; setup_max is its largest
    // value.
    double setup_sum = 0, setup_max = 0;
    unsigned setup_n = 0;
};

// Shared by parse, receive, run_calls and main; calls holds one record per --calls and is sized in
// main before the loop starts.
options opt;
counters cnt;
std::vector<call_rec> calls;
// Reset in main once the sockets are open, so --delay and every call time count from there.
auto t0 = std::chrono::steady_clock::now();

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Prints the reason and the usage text, then exits with 255, the usage-error status.
[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "l4_peer: %s\n", why);
    std::fprintf(stderr,
                 "usage: l4_peer --route PEER_ADDR:PEER_PORT@NODE_ADDR:NODE_PORT [--route ...] [--transport udp|sctp]\n"
                 "       [--opc PC] [--dpc PC] [--ni N] [--answer] [--calls N] [--rate R] [--hold MS]\n"
                 "       [--cic-start C] [--called DIGITS] [--call-timeout MS] [--delay MS] [--send NAME:CIC]...\n"
                 "       [--send-raw SI:HEX]... [--beat] [--daud PC]... [--duration S] [--quiet] [--stdin]\n"
                 "       [--setup-times]\n");
    std::exit(255);
}

bool parse_endpoint(const std::string& s, endpoint& e) {
    const auto colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    e.addr = s.substr(0, colon);
    const long p = std::strtol(s.c_str() + colon + 1, nullptr, 10);
    if (p <= 0 || p > 65534) return false;
    e.port = static_cast<std::uint16_t>(p);
    in_addr a{};
    return inet_pton(AF_INET, e.addr.c_str(), &a) == 1;
}

// Base 0 accepts decimal, a 0x hex prefix and a leading-0 octal. Any text left after the digits,
// or no digits at all, is a usage error.
std::uint32_t number(const char* s) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(s, &end, 0);
    if (end == s || *end != '\0') usage("bad number");
    return static_cast<std::uint32_t>(v);
}

// next() advances i past the value it returns, so a missing value after an option ends in usage
// instead of reading past argv.
void parse(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) usage(("missing value after " + a).c_str());
            return argv[++i];
        };
        if (a == "--route") {
            const std::string v = next();
            const auto at = v.find('@');
            route_ends r;
            // The text before '@' is the local end to bind and the text after it is the node's end
            // to send to.
            if (at == std::string::npos || !parse_endpoint(v.substr(0, at), r.peer) ||
                !parse_endpoint(v.substr(at + 1), r.node))
                usage("bad --route");
            opt.routes.push_back(r);
        } else if (a == "--transport") {
            const std::string v = next();
            if (v != "udp" && v != "sctp") usage("transport is udp or sctp");
            opt.sctp = v == "sctp";
        } else if (a == "--opc") {
            opt.opc = number(next());
        } else if (a == "--dpc") {
            opt.dpc = number(next());
        } else if (a == "--ni") {
            opt.ni = number(next());
        } else if (a == "--answer") {
            opt.answer = true;
        } else if (a == "--calls") {
            opt.calls = static_cast<int>(number(next()));
        } else if (a == "--rate") {
            opt.rate = std::atof(next());
            if (opt.rate <= 0) usage("rate must be positive");
        } else if (a == "--hold") {
            opt.hold_ms = static_cast<int>(number(next()));
        } else if (a == "--cic-start") {
            opt.cic_start = number(next());
        } else if (a == "--called") {
            opt.called = next();
        } else if (a == "--call-timeout") {
            opt.call_timeout_ms = static_cast<int>(number(next()));
        } else if (a == "--delay") {
            opt.delay_ms = static_cast<int>(number(next()));
        } else if (a == "--send") {
            const std::string v = next();
            const auto colon = v.find(':');
            if (colon == std::string::npos) usage("--send NAME:CIC");
            // isup_type yields 0 for an unknown name. The trial isup_build into a scratch buffer
            // also refuses names the builder produces no octets for. The CIC is masked with
            // ISUP_MAX_CIC.
            const std::uint8_t t = isup_type(v.substr(0, colon).c_str());
            if (t == 0 || isup_build(std::vector<std::uint8_t>(ISUP_MAX_MSG).data(), t, 0) == 0)
                usage("unknown ISUP message name");
            opt.sends.push_back({t, number(v.c_str() + colon + 1) & ISUP_MAX_CIC});
        } else if (a == "--send-raw") {
            const std::string v = next();
            const auto colon = v.find(':');
            if (colon == std::string::npos) usage("--send-raw SI:HEX");
            raw_send r{static_cast<int>(number(v.substr(0, colon).c_str())), {}};
            const std::string hex = v.substr(colon + 1);
            // The hex string needs an even length and at most M3UA_MAX_USER_DATA octets, so it
            // fits in one DATA message.
            if (hex.size() % 2 != 0 || hex.size() / 2 > M3UA_MAX_USER_DATA) usage("bad hex octets");
            for (std::size_t k = 0; k < hex.size(); k += 2)
                r.octets.push_back(static_cast<std::uint8_t>(std::strtoul(hex.substr(k, 2).c_str(), nullptr, 16)));
            opt.raw.push_back(r);
        } else if (a == "--beat") {
            opt.beat = true;
        } else if (a == "--daud") {
            opt.dauds.push_back(number(next()));
        } else if (a == "--duration") {
            opt.duration = std::atof(next());
        } else if (a == "--setup-times") {
            opt.setup_times = true;
        } else if (a == "--quiet") {
            opt.quiet = true;
        } else if (a == "--stdin") {
            opt.stdin_commands = true;
        } else {
            usage(("unknown argument " + a).c_str());
        }
    }
    // At least one route is required, because commands and calls always go out on route 0.
    if (opt.routes.empty()) usage("at least one --route");
}

// Opens a UDP socket, or an SCTP one-to-many socket that listens so the node can open associations
// to it. A socket or bind failure ends the process with 255.
int open_end(const endpoint& e) {
    const int fd = opt.sctp ? socket(AF_INET, SOCK_SEQPACKET, IPPROTO_SCTP) : socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::fprintf(stderr, "l4_peer: socket: %s\n", std::strerror(errno));
        std::exit(255);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(e.port);
    inet_pton(AF_INET, e.addr.c_str(), &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        std::fprintf(stderr, "l4_peer: bind %s:%u: %s\n", e.addr.c_str(), e.port, std::strerror(errno));
        std::exit(255);
    }
    if (opt.sctp) (void)listen(fd, 10);
    return fd;
}

// port_offset 1 addresses the node's high-priority queue. The send is non-blocking; a failed or
// short send is reported on stdout and not retried.
void send_to(int fd, const endpoint& e, std::uint16_t port_offset, const std::uint8_t* m, int n) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(e.port + port_offset));
    inet_pton(AF_INET, e.addr.c_str(), &sa.sin_addr);
    if (sendto(fd, m, static_cast<std::size_t>(n), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != n)
        std::fprintf(stdout, "l4_peer: sendto failed: %s\n", std::strerror(errno));
}

// DATA on a route's normal queue.
void send_data(int route, std::uint32_t opc, std::uint32_t dpc, int sls, int si, const std::uint8_t* user, int n) {
    std::uint8_t m[M3UA_MAX_MSG];
    // The network indicator comes from --ni.
    const int len = m3ua_build_data(m, opc, dpc, sls, 0, static_cast<int>(opt.ni), si, user, n);
    send_to(opt.routes[route].fd, opt.routes[route].node, 0, m, len);
}

// The SLS is the low four bits of the CIC, so CIC 18 goes out with SLS 2. The --called digits are
// handed to isup_build for every message type.
void send_isup(int route, std::uint32_t opc, std::uint32_t dpc, std::uint8_t type, std::uint32_t cic) {
    std::uint8_t u[ISUP_MAX_MSG];
    const int n = isup_build(u, type, cic, opt.called.c_str());
    send_data(route, opc, dpc, static_cast<int>(cic & 0x0F), SI_ISUP, u, n);
}

// Matches only calls still in progress, so after a CIC wraps through ISUP_MAX_CIC a finished or
// failed record for it is not picked again. With two calls in progress on one CIC, the first is
// returned.
call_rec* find_call(std::uint32_t cic) {
    for (auto& c : calls)
        if (c.cic == cic && c.state != CALL_DONE && c.state != CALL_FAILED && c.state != CALL_IDLE) return &c;
    return nullptr;
}

// Replies swap OPC and DPC so they go back to the sender. The message type is read after the two
// CIC octets. IAM is answered only with --answer, while REL always gets an RLC. ACM, ANM and RLC
// move a call on only from the state just before, so duplicates or out-of-order messages are
// ignored.
void on_isup(int route, const std::uint8_t* m) {
    const std::uint32_t opc = m3ua_get32(&m[M3UA_OFF_OPC]);
    const std::uint32_t dpc = m3ua_get32(&m[M3UA_OFF_DPC]);
    const std::uint8_t* user = &m[M3UA_OFF_USER_DATA];
    const std::uint32_t cic = isup_cic(user);
    const std::uint8_t type = user[2];
    call_rec* c = find_call(cic);
    switch (type) {
    case ISUP_IAM:
        if (opt.answer) {
            send_isup(route, dpc, opc, ISUP_ACM, cic);
            send_isup(route, dpc, opc, ISUP_ANM, cic);
        }
        break;
    case ISUP_REL: send_isup(route, dpc, opc, ISUP_RLC, cic); break;
    case ISUP_ACM:
        if (c != nullptr && c->state == CALL_IAM_SENT) {
            // Set-up time runs from IAM sent to ACM received: IAM at 120.0 ms and ACM at 135.5 ms
            // give 15.5.
            const double setup = now_ms() - c->t_iam;
            cnt.setup_sum += setup;
            cnt.setup_n++;
            if (setup > cnt.setup_max) cnt.setup_max = setup;
            if (opt.setup_times) std::printf("setup cic %u ms %.1f\n", cic, setup);
            c->state = CALL_ACM;
        }
        break;
    case ISUP_ANM:
        if (c != nullptr && c->state == CALL_ACM) {
            cnt.answered++;
            c->state = CALL_ANSWERED;
            // The hold starts at ANM; run_calls sends REL once this time has passed.
            c->t_rel = now_ms() + opt.hold_ms;
        }
        break;
    case ISUP_RLC:
        if (c != nullptr && c->state == CALL_REL_SENT) {
            cnt.released++;
            c->state = CALL_DONE;
        }
        break;
    default: break;
    }
}

// Takes one message per call without blocking; a receive that returns 0 or fails is ignored. where
// reads "0" for route 0's normal queue and "0hp" for its high-priority queue.
void receive(int route, int fd, bool hp) {
    std::uint8_t m[2048];
    const ssize_t got = recv(fd, m, sizeof m, MSG_DONTWAIT);
    if (got <= 0) return;
    const int n = static_cast<int>(got);
    char where[16];
    std::snprintf(where, sizeof where, "%d%s", route, hp ? "hp" : "");
    if (n < M3UA_HDR_LEN) {
        std::printf("rx %s short len %d\n", where, n);
        return;
    }
    const int cls = m[M3UA_OFF_CLASS], type = m[M3UA_OFF_TYPE];
    if (cls == M3UA_CLASS_TRANSFER && type == M3UA_MT_DATA && m3ua_data_check(m, n) == M3UA_DATA_OK) {
        cnt.rx_data++;
        // The user-data length is the parameter length minus the fixed part of the protocol data.
        const int user_len = m3ua_get16(&m[M3UA_OFF_PARAM_LEN]) - M3UA_PROTOCOL_DATA_FIXED;
        const int si = m[M3UA_OFF_SI];
        if (!opt.quiet) {
            std::printf("rx %s DATA opc %u dpc %u sls %u si %d", where, m3ua_get32(&m[M3UA_OFF_OPC]),
                        m3ua_get32(&m[M3UA_OFF_DPC]), m[M3UA_OFF_SLS], si);
            // ISUP needs at least 3 octets: two of CIC, then the message type.
            if (si == SI_ISUP && user_len >= 3)
                std::printf(" cic %u %s\n", isup_cic(&m[M3UA_OFF_USER_DATA]), isup_name(m[M3UA_OFF_USER_DATA + 2]));
            else
                std::printf(" len %d\n", user_len);
        }
        if (si == SI_ISUP && user_len >= 3) on_isup(route, m);
    } else if (cls == M3UA_CLASS_SSNM && n >= M3UA_SSNM_LEN && (type == 1 || type == 2)) {
        (type == 1 ? cnt.duna : cnt.dava)++;
        std::printf("rx %s %s pc %u\n", where, type == 1 ? "DUNA" : "DAVA", m3ua_get32(&m[M3UA_OFF_AFFECTED_PC]));
    } else if (cls == M3UA_CLASS_SSNM && n >= M3UA_SSNM_LEN && type == M3UA_MT_SSNM_SCON) {
        std::printf("rx %s SCON pc %u\n", where, m3ua_get32(&m[M3UA_OFF_AFFECTED_PC]));
    } else if (cls == M3UA_CLASS_SSNM && n >= M3UA_SSNM_LEN && type == M3UA_MT_SSNM_DAUD) {
        std::printf("rx %s DAUD pc %u\n", where, m3ua_get32(&m[M3UA_OFF_AFFECTED_PC]));
    } else if (cls == M3UA_CLASS_ASPSM && type == M3UA_MT_ASPSM_BEAT) {
        std::printf("rx %s BEAT\n", where);
    } else if (cls == M3UA_CLASS_ASPSM && type == M3UA_MT_ASPSM_BEAT_ACK) {
        cnt.beat_ack++;
        std::printf("rx %s BEAT ACK\n", where);
    } else {
        std::printf("rx %s class %d type %d len %d\n", where, cls, type, n);
    }
}

// Run once, after --delay, always on route 0: ISUP messages by name, then the raw SIFs, then BEAT
// and each DAUD on the high-priority queue at the node's port + 1. The one buffer m is rebuilt for
// each message.
void send_commands() {
    route_ends& r = opt.routes[0];
    for (const auto& [type, cic] : opt.sends) send_isup(0, opt.opc, opt.dpc, type, cic);
    for (const auto& raw : opt.raw)
        send_data(0, opt.opc, opt.dpc, 0, raw.si, raw.octets.data(), static_cast<int>(raw.octets.size()));
    std::uint8_t m[M3UA_SSNM_LEN];
    if (opt.beat) send_to(r.hp_fd, r.node, 1, m, m3ua_build_beat(m));
    for (std::uint32_t pc : opt.dauds) send_to(r.hp_fd, r.node, 1, m, m3ua_build_ssnm(m, M3UA_MT_SSNM_DAUD, pc));
}

// One command line from standard input; false on "quit" or end of input.
bool stdin_command() {
    // sscanf takes up to three words, each within its buffer size.
    char line[700];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return false;
    char verb[16] = "", a1[40] = "", a2[600] = "";
    const int n = std::sscanf(line, "%15s %39s %599s", verb, a1, a2);
    route_ends& r = opt.routes[0];
    std::uint8_t m[M3UA_SSNM_LEN];
    // On a blank line sscanf returns -1, so v stays empty and nothing is sent or printed.
    const std::string v = n >= 1 ? verb : "";
    if (v == "quit") return false;
    // A known verb with wrong arguments falls through to the last branch and is reported as an
    // unknown command, as any other word is.
    if (v == "send" && n == 3 && isup_type(a1) != 0) {
        send_isup(0, opt.opc, opt.dpc, isup_type(a1), static_cast<std::uint32_t>(std::strtoul(a2, nullptr, 0)) & ISUP_MAX_CIC);
    } else if (v == "raw" && n == 3 && std::strlen(a2) % 2 == 0 && std::strlen(a2) / 2 <= M3UA_MAX_USER_DATA) {
        std::vector<std::uint8_t> octets;
        for (std::size_t k = 0; a2[k] != '\0'; k += 2) {
            const char pair[3] = {a2[k], a2[k + 1], '\0'};
            octets.push_back(static_cast<std::uint8_t>(std::strtoul(pair, nullptr, 16)));
        }
        send_data(0, opt.opc, opt.dpc, 0, static_cast<int>(std::strtoul(a1, nullptr, 0)), octets.data(),
                  static_cast<int>(octets.size()));
    } else if (v == "beat") {
        send_to(r.hp_fd, r.node, 1, m, m3ua_build_beat(m));
    } else if (v == "daud" && n >= 2) {
        send_to(r.hp_fd, r.node, 1, m,
                m3ua_build_ssnm(m, M3UA_MT_SSNM_DAUD, static_cast<std::uint32_t>(std::strtoul(a1, nullptr, 0))));
    } else if (!v.empty()) {
        // line keeps its own newline, so the format adds none.
        std::printf("l4_peer: unknown command: %s", line);
    }
    return true;
}

// Places the calls that are due, sends the REL of answered calls whose hold
// is over, and fails calls that took too long.
void run_calls() {
    // Call k is due at delay + k * 1000 / rate ms: with rate 10 and no delay, calls go out at 0,
    // 100, 200 ms. If the loop falls behind, every overdue call is placed in one pass.
    const double t = now_ms();
    const double start = opt.delay_ms;
    while (cnt.placed < static_cast<unsigned>(opt.calls) && t >= start + cnt.placed * 1000.0 / opt.rate) {
        call_rec& c = calls[cnt.placed];
        c.cic = (opt.cic_start + cnt.placed) & ISUP_MAX_CIC;
        c.state = CALL_IAM_SENT;
        c.t_iam = t;
        cnt.placed++;
        send_isup(0, opt.opc, opt.dpc, ISUP_IAM, c.cic);
    }
    for (auto& c : calls) {
        if (c.state == CALL_ANSWERED && t >= c.t_rel) {
            c.state = CALL_REL_SENT;
            send_isup(0, opt.opc, opt.dpc, ISUP_REL, c.cic);
        }
        const bool busy = c.state != CALL_IDLE && c.state != CALL_DONE && c.state != CALL_FAILED;
        // The limit runs from the IAM and includes the hold: with the defaults a call still busy
        // 5100 ms after its IAM fails, counted once because its state leaves the busy set.
        if (busy && t - c.t_iam > opt.call_timeout_ms + opt.hold_ms) {
            std::printf("l4_peer: call on cic %u failed in state %d\n", c.cic, c.state);
            c.state = CALL_FAILED;
            cnt.failed++;
        }
    }
}

// True at once when no calls were asked for.
bool calls_finished() {
    if (cnt.placed < static_cast<unsigned>(opt.calls)) return false;
    for (const auto& c : calls)
        if (c.state != CALL_DONE && c.state != CALL_FAILED) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering makes each printed line reach a pipe as soon as it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    parse(argc, argv);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    // Ignoring SIGPIPE keeps a send on a closed SCTP association from ending the process.
    signal(SIGPIPE, SIG_IGN);
    for (auto& r : opt.routes) {
        r.fd = open_end(r.peer);
        r.hp_fd = open_end(endpoint{r.peer.addr, static_cast<std::uint16_t>(r.peer.port + 1)});
    }
    calls.resize(static_cast<std::size_t>(opt.calls));
    // With no --duration: 5 s when no calls are asked for, and 0 with --calls, so the loop ends as
    // soon as every call is done.
    const double duration_ms = (opt.duration >= 0 ? opt.duration : (opt.calls > 0 ? 0 : 5)) * 1000.0;
    std::printf("l4_peer: ready on %zu route(s) over %s\n", opt.routes.size(), opt.sctp ? "sctp" : "udp");
    t0 = std::chrono::steady_clock::now();
    bool commands_sent = false;
    std::vector<pollfd> fds;
    for (const auto& r : opt.routes) {
        fds.push_back({r.fd, POLLIN, 0});
        fds.push_back({r.hp_fd, POLLIN, 0});
    }
    // fds holds the normal and high-priority sockets of each route in pairs, so i / 2 is the route
    // and an odd i is the high-priority queue. Standard input, when used, comes after them.
    const std::size_t route_fds = fds.size();
    if (opt.stdin_commands) fds.push_back({0, POLLIN, 0});
    while (stop_requested == 0) {
        if (!commands_sent && now_ms() >= opt.delay_ms) {
            send_commands();
            commands_sent = true;
        }
        run_calls();
        // Ending needs the commands sent, every call done or failed, and the duration passed.
        if (commands_sent && calls_finished() && now_ms() >= duration_ms) break;
        // poll waits at most 2 ms, so calls are placed and timed out even when nothing arrives. A
        // signal also ends the wait, and the loop then checks stop_requested.
        if (poll(fds.data(), fds.size(), 2) <= 0) continue;
        for (std::size_t i = 0; i < route_fds; ++i)
            if (fds[i].revents & POLLIN) receive(static_cast<int>(i / 2), fds[i].fd, (i & 1) != 0);
        // POLLHUP means input ended; fgets then returns null and stdin_command returns false,
        // which stops the loop as "quit" does.
        if (opt.stdin_commands && (fds[route_fds].revents & (POLLIN | POLLHUP)) != 0 && !stdin_command()) break;
    }
    std::printf("l4_peer: placed %u answered %u released %u failed %u setup-ms avg %.1f max %.1f rx data %u duna %u "
                "dava %u beat-ack %u\n",
                cnt.placed, cnt.answered, cnt.released, cnt.failed, cnt.setup_n ? cnt.setup_sum / cnt.setup_n : 0.0,
                cnt.setup_max, cnt.rx_data, cnt.duna, cnt.dava, cnt.beat_ack);
    // Status 0 needs no failed call and every requested call answered and released; with no
    // --calls this holds unless a call failed.
    const bool ok = cnt.failed == 0 && cnt.answered == static_cast<unsigned>(opt.calls) &&
                    cnt.released == static_cast<unsigned>(opt.calls);
    return ok ? 0 : 1;
}
