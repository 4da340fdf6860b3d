// libFuzzer target: signal units received on a live link of the software
// card.  Two cards run back to back over loopback UDP through a relay of the
// target's own (card B is the far end that aligned the link; each card's
// socket only takes datagrams from its remote address, which is the relay's);
// the input is cut into datagrams (one length octet, then that many octets)
// that reach card A's timeslot from the relay, as if card B had sent them.
// The cards run on a driven clock, so a link that the input takes out of
// service is aligned again within a few hundred simulated milliseconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/fwmsg.hpp"
#include "common/toolbox.hpp"
#include "daemon/init.hpp"
#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "sim/mtp2_link.hpp"
#include "sim/tarnel_emu.hpp"

namespace {
std::uint64_t now_ns = 1000000000ULL;
int driven_clock(struct timespec* ts) {
    ts->tv_sec = static_cast<time_t>(now_ns / 1000000000ULL);
    ts->tv_nsec = static_cast<long>(now_ns % 1000000000ULL);
    return 0;
}

struct side {
    tarnel_emu_card* card = nullptr;
    facility_rec table[MAX_FACILITIES] = {};
    int linkset = 0;
};
side a, b;
// Relay sockets: toward_a is card A's remote, toward_b card B's.
int toward_a = -1, toward_b = -1;
sockaddr_in a_addr{}, b_addr{};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
}

// A socket on a free loopback port, kept open.
int relay_socket(std::uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa = loopback(0);
    socklen_t len = sizeof sa;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        std::perror("relay_socket");
        std::abort();
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

// Everything waiting on one relay socket goes on through the other.
void forward(int from, int to, const sockaddr_in& dest) {
    std::uint8_t buf[MTP2_SU_MAX + 64];
    for (;;) {
        const ssize_t n = recv(from, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) return;
        (void)sendto(to, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
    }
}

std::uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        std::perror("free_port");
        std::abort();
    }
    close(fd);
    return ntohs(sa.sin_port);
}

void open_side(side& s, const char* name, std::uint16_t local, std::uint16_t remote, int linkset) {
    const std::string path = "/tmp/velarn_fuzz_su_" + std::string(name) + "_" + std::to_string(getpid());
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) std::abort();
    std::fprintf(f, "link 0 0 127.0.0.1:%u 127.0.0.1:%u\n", local, remote);
    std::fclose(f);
    char why[256] = "";
    s.card = tarnel_emu_card_open(path.c_str(), why, sizeof why);
    unlink(path.c_str());
    if (s.card == nullptr) {
        std::fprintf(stderr, "card %s: %s\n", name, why);
        std::abort();
    }
    s.linkset = linkset;
    facility_rec& fac = s.table[0];
    fac.configured = -1;
    fac.frames_in_packet = 1;
    fac.card_number = 1;
    std::snprintf(fac.card_name, sizeof fac.card_name, "tdmcard1");
    facility_slot& slot = fac.slots[0];
    slot.configured = -1;
    slot.linkset = linkset;
    slot.link = 0;
    std::snprintf(slot.if_name, sizeof slot.if_name, "w1g1");
    // T1, T2, T3, T4 (Pn), T5, T6, T7, Pe: short proving, as in the tests.
    static constexpr std::uint32_t timers[8] = {2000000, 2000000, 1000000, 150000, 100000, 1000000, 200000, 30000};
    std::memcpy(slot.mtp2_timers, timers, sizeof timers);
    if (tarnel_emu_card_ioctl(s.card, TARNEL_IOCS_OPSPARMS, reinterpret_cast<unsigned long>(s.table)) != 0)
        std::abort();
}

void lsc(side& s, unsigned long request) {
    lsc_request_rec r{s.linkset, 0, -1};
    (void)tarnel_emu_card_ioctl(s.card, request, reinterpret_cast<unsigned long>(&r));
}

// Everything the card has for MTP3 is taken and dropped.
void drain(side& s) {
    for (int i = 0; i < 100000; ++i) {
        msu_bfr m;
        if (tarnel_emu_card_ioctl(s.card, TARNEL_IOCG_GETMSU, reinterpret_cast<unsigned long>(&m)) <= 0) return;
    }
}

void step(std::uint64_t ns) {
    now_ns += ns;
    tarnel_emu_card_poll(a.card);
    drain(a);
    tarnel_emu_card_poll(b.card);
    drain(b);
    forward(toward_a, toward_b, b_addr);
    forward(toward_b, toward_a, a_addr);
}

bool in_service(const side& s) {
    const mtp2_link* l = tarnel_emu_card_link(s.card, 0, 0);
    return l != nullptr && l->state == MTP2_STATE_IN_SERVICE;
}

void align() {
    if (in_service(a) && in_service(b)) return;
    for (side* s : {&a, &b}) {
        lsc(*s, TARNEL_IOCS_STOP);
        lsc(*s, TARNEL_IOCS_POWER_ON);
        lsc(*s, TARNEL_IOCS_START);
    }
    for (int i = 0; i < 4000 && !(in_service(a) && in_service(b)); ++i) step(5000000ULL);
    if (!(in_service(a) && in_service(b))) {
        std::fprintf(stderr, "the link does not align again\n");
        std::abort();
    }
}

void discard_line(const char*) {}

void setup() {
    log_set_capture(discard_line);
    log_settings.verbose_mode = 0;
    set_clock_source(driven_clock);
    std::uint16_t ra = 0, rb = 0;
    toward_a = relay_socket(&ra);
    toward_b = relay_socket(&rb);
    const std::uint16_t pa = free_port();
    std::uint16_t pb = free_port();
    while (pb == pa) pb = free_port();
    open_side(a, "a", pa, ra, 1);
    open_side(b, "b", pb, rb, 3);
    a_addr = loopback(pa);
    b_addr = loopback(pb);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = false;
    if (!ready) {
        setup();
        ready = true;
    }
    align();
    std::size_t at = 0;
    while (at < size) {
        const std::size_t n = data[at] % (MTP2_SU_MAX + 8);  // a few beyond the longest unit
        ++at;
        const std::size_t take = n < size - at ? n : size - at;
        (void)sendto(toward_a, data + at, take, 0, reinterpret_cast<const sockaddr*>(&a_addr), sizeof a_addr);
        at += take;
    }
    for (int i = 0; i < 4; ++i) step(1000000ULL);
    return 0;
}
