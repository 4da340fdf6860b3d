// mtp3_peer: a traffic peer that plays two adjacent signalling points on its
// own software card.  Timeslot 0 of facility 0 is signalling point "A side"
// (default SP 3, adjacent to node 1), timeslot 1 is "B side" (default SP 4,
// adjacent to node 2).  It brings both links into service, answers link
// test messages, and sends a steady stream of numbered MSUs (SI 5) from the
// A side to the B side's point code, which must transit the nodes; it counts
// what comes out on the B side (lost, duplicated, reordered).  With --both a
// second stream runs the other way.
//
//   mtp3_peer --card FILE [--rate N] [--duration S] [--drain S] [--both]
//             [--opc-a PC] [--opc-b PC] [--ni N] [--up-timeout S]
//             [--settle MS] [--mtp2-timers "t1 t2 t3 t5 t4 t6 t7 pe"]
//
// The last line is the summary:
//   mtp3_peer: total sent N received N lost N duplicated N reordered N
// It is not printed when the links did not come into service.
// Exit status 0 when nothing was lost or duplicated, 1 otherwise, 2 when the
// links did not come into service, 255 on a usage error.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "card/tarnel.hpp"
#include "common/mtp3_msg.hpp"
#include "sim/tarnel_emu.hpp"

namespace {

volatile sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

constexpr int SIDES = 2;
constexpr int PAYLOAD_OCTETS = 16;   // stream id, sequence number, filler
constexpr int PAYLOAD = MSU_LABEL + LABEL_OCTETS;   // data-area offset of the payload

struct options {
    const char* card = nullptr;
    double rate = 100.0;             // MSUs per second and stream
    double duration = 10.0;          // seconds of sending
    double drain = 2.0;              // seconds of listening after the last one
    double up_timeout = 30.0;
    int settle_ms = 500;
    bool both = false;
    std::uint32_t pc[SIDES] = {3, 4};
    std::uint32_t ni = 2;
    std::string mtp2_timers = "3.00 3.00 1.00 0.10 0.50 2.00 0.50 0.20";
};

struct stream_stats {
    int from;                        // side that sends
    std::uint32_t sent = 0;
    std::uint32_t refused = 0;       // not taken by the card
    std::uint32_t received = 0;
    std::uint32_t duplicated = 0;
    std::uint32_t reordered = 0;
    std::uint32_t highest[16] = {};  // per SLS: highest sequence number received + 1
    std::vector<std::uint8_t> seen;
    std::vector<std::uint32_t> sent_ms;
};

struct side_state {
    int up = 0;                      // -1 in service
    std::uint64_t restart_at_ms = 0; // restart of a failed link, 0 none
    std::uint32_t in_service_count = 0;
    std::uint32_t out_of_service_count = 0;
    std::uint32_t sltm_answered = 0;
    std::uint32_t snm_received = 0;
};

options opt;
side_state sides[SIDES];
stream_stats streams[SIDES];
facility_rec card_table[MAX_FACILITIES];
std::chrono::steady_clock::time_point t0;

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "mtp3_peer: %s\n", why);
    std::fprintf(stderr,
                 "usage: mtp3_peer --card FILE [--rate N] [--duration S] [--drain S] [--both] [--opc-a PC]\n"
                 "                 [--opc-b PC] [--ni N] [--up-timeout S] [--settle MS] [--mtp2-timers LIST]\n");
    std::exit(255);
}

double number_arg(const char* name, const char* v, double lo, double hi) {
    if (v == nullptr) usage((std::string("missing value for ") + name).c_str());
    char* end = nullptr;
    double d = std::strtod(v, &end);
    if (end == v || *end != '\0' || !(d >= lo && d <= hi)) usage((std::string("bad value for ") + name).c_str());
    return d;
}

void parse_args(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--card") {
            if (v == nullptr) usage("missing value for --card");
            opt.card = v;
            ++i;
        } else if (a == "--rate") {
            opt.rate = number_arg("--rate", v, 0.1, 20000);
            ++i;
        } else if (a == "--duration") {
            opt.duration = number_arg("--duration", v, 0, 86400);
            ++i;
        } else if (a == "--drain") {
            opt.drain = number_arg("--drain", v, 0, 600);
            ++i;
        } else if (a == "--up-timeout") {
            opt.up_timeout = number_arg("--up-timeout", v, 0, 600);
            ++i;
        } else if (a == "--settle") {
            opt.settle_ms = static_cast<int>(number_arg("--settle", v, 0, 600000));
            ++i;
        } else if (a == "--opc-a") {
            opt.pc[0] = static_cast<std::uint32_t>(number_arg("--opc-a", v, 0, 16383));
            ++i;
        } else if (a == "--opc-b") {
            opt.pc[1] = static_cast<std::uint32_t>(number_arg("--opc-b", v, 0, 16383));
            ++i;
        } else if (a == "--ni") {
            opt.ni = static_cast<std::uint32_t>(number_arg("--ni", v, 0, 3));
            ++i;
        } else if (a == "--mtp2-timers") {
            if (v == nullptr) usage("missing value for --mtp2-timers");
            opt.mtp2_timers = v;
            ++i;
        } else if (a == "--both") {
            opt.both = true;
        } else {
            usage(("unknown argument " + a).c_str());
        }
    }
    if (opt.card == nullptr) usage("--card is required");
}

// "s.hh" tokens in the order t1 t2 t3 t5 t4 t6 t7 pe, into positions 1..8.
void set_mtp2_timers(std::uint32_t timers[8]) {
    static const int position[8] = {1, 2, 3, 5, 4, 6, 7, 8};
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s", opt.mtp2_timers.c_str());
    char* save = nullptr;
    int k = 0;
    for (char* tok = strtok_r(buf, " ", &save); tok != nullptr && k < 8; tok = strtok_r(nullptr, " ", &save), ++k) {
        unsigned s = 0, h = 0;
        if (std::sscanf(tok, "%u.%2u", &s, &h) != 2) usage("bad --mtp2-timers value");
        timers[position[k] - 1] = s * 1000000U + h * 10000U;
    }
    if (k != 8) usage("--mtp2-timers needs eight values");
}

int card_lsc(unsigned long request, int side) {
    lsc_request_rec r{};
    r.linkset = side;
    r.link = 0;
    r.caller = -1;
    return tarnel_emu_ioctl(0, request, reinterpret_cast<unsigned long>(&r));
}

void start_link(int side) {
    (void)card_lsc(TARNEL_IOCS_EMERGENCY, side);
    if (card_lsc(TARNEL_IOCS_START, side) != 0) std::fprintf(stderr, "mtp3_peer: START refused on side %d\n", side);
}

std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Answers an SLTM on the side it came from: SLTA with the pattern echoed.
void answer_sltm(msu_bfr* b, int side) {
    std::uint8_t* l = b->data + MSU_LABEL;
    label_encode(l, label_opc(l), opt.pc[side], label_sls(l));
    b->data[MSU_H0H1] = heading_octet(SLT_H0_TEST, SLT_H1_SLTA);
    if (tarnel_emu_ioctl(0, TARNEL_IOCS_PUTMSU, reinterpret_cast<unsigned long>(b)) >= 0) sides[side].sltm_answered++;
}

void count_received(const msu_bfr* b, int side) {
    if (b->length < msu_length_for(5)) return;   // stream id and sequence number at least
    int stream = b->data[PAYLOAD];
    if (stream < 0 || stream >= SIDES || streams[stream].from == side) return;
    stream_stats& s = streams[stream];
    std::uint32_t seq = get32(b->data + PAYLOAD + 1);
    if (seq >= s.sent) return;   // never sent: not ours
    s.received++;
    if (s.seen[seq] != 0) {
        s.duplicated++;
        return;
    }
    s.seen[seq] = 1;
    // Order is kept per SLS only: messages of one SLS take one link.
    std::uint32_t& high = s.highest[seq & 0xf];
    if (seq + 1 < high) {
        if (s.reordered < 20)
            std::printf("mtp3_peer: stream %d seq %u (sls %u, sent at %u ms) arrived after seq %u at %llu ms\n",
                        stream, seq, seq & 0xf, s.sent_ms[seq], high - 1, static_cast<unsigned long long>(now_ms()));
        s.reordered++;
    }
    if (seq + 1 > high) high = seq + 1;
}

void take_messages() {
    msu_bfr b;
    for (int k = 0; k < 10000; ++k) {
        std::memset(&b, 0, sizeof b);
        int rc = tarnel_emu_ioctl(0, TARNEL_IOCG_GETMSU, reinterpret_cast<unsigned long>(&b));
        if (rc <= 0) return;
        int side = b.linkset;
        if (side < 0 || side >= SIDES) continue;
        switch (b.msg_type) {
        case IN_SERVICE:
            sides[side].up = -1;
            sides[side].in_service_count++;
            std::printf("mtp3_peer: %6llu ms: side %d (pc %u) link in service\n",
                        static_cast<unsigned long long>(now_ms()), side, opt.pc[side]);
            break;
        case OUT_OF_SERVICE:
            sides[side].up = 0;
            sides[side].out_of_service_count++;
            sides[side].restart_at_ms = now_ms() + 500;
            std::printf("mtp3_peer: %6llu ms: side %d (pc %u) link out of service\n",
                        static_cast<unsigned long long>(now_ms()), side, opt.pc[side]);
            break;
        case MSG_TYPE_MSU: {
            const int si = sio_si(b.data[MSU_SIO]);
            if (si == SI_SNTM && b.data[MSU_H0H1] == heading_octet(SLT_H0_TEST, SLT_H1_SLTM))
                answer_sltm(&b, side);
            else if (si == SI_ISUP)
                count_received(&b, side);
            else if (si == SI_SNM)
                sides[side].snm_received++;
            break;
        }
        default:
            break;
        }
    }
}

bool send_one(int stream) {
    stream_stats& s = streams[stream];
    int side = s.from;
    if (sides[side].up == 0) {
        s.refused++;
        return false;
    }
    msu_bfr b;
    std::memset(&b, 0, sizeof b);
    b.facility = 0;
    b.slot = side;
    b.linkset = side;
    b.link = 0;
    b.data[MSU_SIO] = sio_encode(SI_ISUP, 0, opt.ni);
    std::uint32_t seq = s.sent;
    label_encode(b.data + MSU_LABEL, opt.pc[1 - side], opt.pc[side], static_cast<int>(seq & 0xf));
    b.data[PAYLOAD] = static_cast<std::uint8_t>(stream);
    for (int i = 0; i < 4; ++i) b.data[PAYLOAD + 1 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
    for (int i = 5; i < PAYLOAD_OCTETS; ++i) b.data[PAYLOAD + i] = static_cast<std::uint8_t>(0xA0 + i);
    b.length = msu_length_for(PAYLOAD_OCTETS);
    if (tarnel_emu_ioctl(0, TARNEL_IOCS_PUTMSU, reinterpret_cast<unsigned long>(&b)) < 0) {
        s.refused++;
        return false;
    }
    s.sent++;
    s.seen.push_back(0);
    s.sent_ms.push_back(static_cast<std::uint32_t>(now_ms()));
    return true;
}

void restart_failed_links() {
    for (int side = 0; side < SIDES; ++side) {
        if (sides[side].restart_at_ms != 0 && now_ms() >= sides[side].restart_at_ms) {
            sides[side].restart_at_ms = 0;
            start_link(side);
        }
    }
}

void report_lost(int stream) {
    const stream_stats& s = streams[stream];
    std::uint32_t shown = 0;
    for (std::uint32_t i = 0; i < s.sent && shown < 50; ++i) {
        if (s.seen[i] != 0) continue;
        std::uint32_t j = i;
        while (j + 1 < s.sent && s.seen[j + 1] == 0) ++j;
        std::printf("mtp3_peer: stream %d lost seq %u-%u sent at %u-%u ms\n", stream, i, j, s.sent_ms[i],
                    s.sent_ms[j]);
        shown++;
        i = j;
    }
}

}  // namespace

int main(int argc, char** argv) {
    parse_args(argc, argv);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    t0 = std::chrono::steady_clock::now();

    char why[256] = "";
    if (tarnel_emu_open(opt.card, why, sizeof why) != 0) {
        std::fprintf(stderr, "mtp3_peer: software card: %s\n", why);
        return 255;
    }
    // Facility 0, timeslots 0 and 1: link set 0 (A side) and 1 (B side), link 0 each.
    std::uint32_t timers[8] = {};
    set_mtp2_timers(timers);
    card_table[0].configured = -1;
    card_table[0].card_number = 1;
    std::snprintf(card_table[0].card_name, sizeof card_table[0].card_name, "tdmcard1");
    for (int side = 0; side < SIDES; ++side) {
        facility_slot& fs = card_table[0].slots[side];
        fs.configured = -1;
        fs.linkset = side;
        fs.link = 0;
        std::snprintf(fs.if_name, sizeof fs.if_name, "w1g%d", side + 1);
        std::memcpy(fs.mtp2_timers, timers, sizeof timers);
    }
    int rc = tarnel_emu_ioctl(0, TARNEL_IOCS_OPSPARMS, reinterpret_cast<unsigned long>(card_table));
    if (rc != 0) {
        std::fprintf(stderr, "mtp3_peer: TARNEL_IOCS_OPSPARMS refused: %d\n", rc);
        return 255;
    }
    for (int side = 0; side < SIDES; ++side) {
        if (card_lsc(TARNEL_IOCS_POWER_ON, side) != 0) std::fprintf(stderr, "mtp3_peer: POWER_ON refused\n");
        start_link(side);
    }
    streams[0].from = 0;
    streams[1].from = 1;

    // Wait for both links.
    std::uint64_t up_deadline = static_cast<std::uint64_t>(opt.up_timeout * 1000);
    while (!(sides[0].up != 0 && sides[1].up != 0)) {
        take_messages();
        restart_failed_links();
        if (now_ms() > up_deadline || stop_requested != 0) {
            // No summary: zeros here would read as a clean run.
            std::printf("mtp3_peer: links not in service after %.1f s\n", opt.up_timeout);
            tarnel_emu_close();
            return 2;
        }
        usleep(1000);
    }
    std::uint64_t settle_end = now_ms() + static_cast<std::uint64_t>(opt.settle_ms);
    while (now_ms() < settle_end && stop_requested == 0) {
        take_messages();
        usleep(1000);
    }

    // Send at the rate for the duration, then listen for the drain time.
    std::uint64_t start = now_ms();
    std::uint64_t send_end = start + static_cast<std::uint64_t>(opt.duration * 1000);
    std::uint64_t ticks = 0;
    std::printf("mtp3_peer: %6llu ms: sending %.1f MSU/s for %.1f s\n", static_cast<unsigned long long>(start),
                opt.rate, opt.duration);
    while (stop_requested == 0 && now_ms() < send_end) {
        std::uint64_t due = static_cast<std::uint64_t>(static_cast<double>(now_ms() - start) * opt.rate / 1000.0);
        for (; ticks < due; ++ticks) {
            send_one(0);
            if (opt.both) send_one(1);
        }
        take_messages();
        restart_failed_links();
        usleep(500);
    }
    std::uint64_t drain_end = now_ms() + static_cast<std::uint64_t>(opt.drain * 1000);
    while (now_ms() < drain_end) {
        take_messages();
        restart_failed_links();
        usleep(1000);
    }

    std::uint32_t sent = 0, received = 0, lost = 0, dup = 0, reord = 0;
    for (int k = 0; k < (opt.both ? 2 : 1); ++k) {
        const stream_stats& s = streams[k];
        std::uint32_t unique = 0;
        for (std::uint8_t v : s.seen) unique += v;
        std::printf("mtp3_peer: stream %d pc %u->%u sent %u refused %u received %u lost %u duplicated %u "
                    "reordered %u\n",
                    k, opt.pc[s.from], opt.pc[1 - s.from], s.sent, s.refused, s.received, s.sent - unique,
                    s.duplicated, s.reordered);
        report_lost(k);
        sent += s.sent;
        received += s.received;
        lost += s.sent - unique;
        dup += s.duplicated;
        reord += s.reordered;
    }
    for (int side = 0; side < SIDES; ++side)
        std::printf("mtp3_peer: side %d pc %u in service %u out of service %u SLTA sent %u SNM received %u\n", side,
                    opt.pc[side], sides[side].in_service_count, sides[side].out_of_service_count,
                    sides[side].sltm_answered, sides[side].snm_received);
    std::printf("mtp3_peer: total sent %u received %u lost %u duplicated %u reordered %u\n", sent, received, lost,
                dup, reord);
    tarnel_emu_close();
    return (lost == 0 && dup == 0) ? 0 : 1;
}
