/*
 * Provides the helpers behind the SimPair fixture. SetUp makes a fresh temporary directory.
 * open_pair writes one config file per card with the two loopback UDP ports crossed, opens both
 * emulated cards, loads a facility table into each and installs a tap that copies every signal
 * unit into that side's wire log. lsc sends link state control requests for a side's link set and
 * link, poll drains GETMSU into the side's got list, and msgs filters that list by message type.
 * open_pair must run after SetUp and before any lsc, poll or put_msu call; TearDown closes both
 * cards and deletes the directory.
 */
#include "tests/test_sim_pair.hpp"

#include "netcfg/netbuild.hpp"
#include "netcfg/network_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

// Free loopback port, chosen as the network tests choose theirs.
std::uint16_t sim_free_udp_port() { return free_udp_port(); }

// mkdtemp rewrites the XXXXXX suffix in place, so the template must be a writable array. If
// creation fails, the function returns "/tmp" itself.
std::string sim_temp_dir() {
    char tmpl[] = "/tmp/velarn_sim_XXXXXX";
    char* d = mkdtemp(tmpl);
    return d != nullptr ? std::string(d) : std::string("/tmp");
}

// Returns the full path so the caller can hand it straight to the card open call.
std::string sim_write_file(const std::string& dir, const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    write_file(path, text);
    return path;
}

// Every one of the MAX_FACILITIES records is zeroed first, so only record 0, filled by
// netbuild_card_slot, is configured. timers.data() passes the eight microsecond values in the
// order sim_timers defines. frames_in_packet is set after the build call, so it overrides whatever
// that call wrote.
void sim_fill_table(facility_rec* table, int slot, int linkset, int link, const sim_timers& timers) {
    std::memset(table, 0, sizeof(facility_rec) * MAX_FACILITIES);
    netbuild_card_slot(table, 0, slot, linkset, link, timers.data());
    table[0].frames_in_packet = 1;
}

namespace {
// ctx is the sim_side registered in open_pair. The unnamed ints are ignored. length octets are
// copied into a new vector, so the record owns its bytes rather than pointing into the card's
// buffer.
void tap(void* ctx, int, int, int outgoing, const std::uint8_t* su, int length) {
    static_cast<sim_side*>(ctx)->wire.push_back({outgoing, std::vector<std::uint8_t>(su, su + length)});
}
}  // namespace

void SimPair::SetUp() { dir = sim_temp_dir(); }

// The cards are closed before their config files are removed. Nulling the pointers makes poll
// return early for a side that is already closed.
void SimPair::TearDown() {
    tarnel_emu_card_close(a.card);
    tarnel_emu_card_close(b.card);
    a.card = b.card = nullptr;
    std::filesystem::remove_all(dir);
}

void SimPair::open_pair(const sim_link_opts& ao, const sim_link_opts& bo) {
    // Two separate free-port lookups can return the same port, so pb is drawn again until it
    // differs from pa.
    std::uint16_t pa = sim_free_udp_port(), pb = sim_free_udp_port();
    while (pb == pa) pb = sim_free_udp_port();
    std::string ca = "# card A\n" + ao.card_lines + "link 0 0 127.0.0.1:" + std::to_string(pa) + " 127.0.0.1:" + std::to_string(pb) + " " +
                     ao.extra + "\n";
    std::string cb = "# card B\n" + bo.card_lines + "link 0 0 127.0.0.1:" + std::to_string(pb) + " 127.0.0.1:" + std::to_string(pa) + " " +
                     bo.extra + "\n";
    // why receives the open error text, which the ASSERT prints if the open fails; an ASSERT
    // failure returns from open_pair at once.
    char why[256] = "";
    a.card = tarnel_emu_card_open(sim_write_file(dir, "a.conf", ca).c_str(), why, sizeof(why));
    ASSERT_NE(a.card, nullptr) << why;
    b.card = tarnel_emu_card_open(sim_write_file(dir, "b.conf", cb).c_str(), why, sizeof(why));
    ASSERT_NE(b.card, nullptr) << why;
    // The two sides use different link set and link numbers, but sim_fill_table maps both onto
    // slot 0 of facility 0.
    a.linkset = 1, a.link = 0;
    b.linkset = 3, b.link = 2;
    sim_fill_table(a.table, 0, a.linkset, a.link, ao.timers);
    sim_fill_table(b.table, 0, b.linkset, b.link, bo.timers);
    // The table's address is passed through the ioctl's unsigned long argument.
    ASSERT_EQ(tarnel_emu_card_ioctl(a.card, TARNEL_IOCS_OPSPARMS, reinterpret_cast<unsigned long>(a.table)), 0);
    ASSERT_EQ(tarnel_emu_card_ioctl(b.card, TARNEL_IOCS_OPSPARMS, reinterpret_cast<unsigned long>(b.table)), 0);
    tarnel_emu_card_set_tap(a.card, tap, &a);
    tarnel_emu_card_set_tap(b.card, tap, &b);
}

// caller defaults to -1, as the header declares.
int SimPair::lsc(sim_side& s, unsigned long request, int caller) {
    lsc_request_rec r{s.linkset, s.link, caller};
    return tarnel_emu_card_ioctl(s.card, request, reinterpret_cast<unsigned long>(&r));
}

// Both cards are powered on before either link is started. The wait lasts up to 3000 ms and needs
// an IN_SERVICE message from each side.
void SimPair::bring_up(int caller) {
    ASSERT_EQ(lsc(a, TARNEL_IOCS_POWER_ON), 0);
    ASSERT_EQ(lsc(b, TARNEL_IOCS_POWER_ON), 0);
    ASSERT_EQ(lsc(a, TARNEL_IOCS_START, caller), 0);
    ASSERT_EQ(lsc(b, TARNEL_IOCS_START, caller), 0);
    ASSERT_TRUE(run_until([&] { return !msgs(a, IN_SERVICE).empty() && !msgs(b, IN_SERVICE).empty(); }, 3000));
}

// A silent side is never drained, which lets it act as a far end that stopped reading. Each call
// fetches at most 10000 buffers. A return of 0 means the card has nothing left; a negative return
// fails the test.
void SimPair::poll(sim_side& s) {
    if (s.silent || s.card == nullptr) return;
    for (int i = 0; i < 10000; i++) {
        msu_bfr m;
        // The 0xEE fill makes any field GETMSU leaves unwritten show a fixed pattern rather than
        // stack leftovers.
        std::memset(&m, 0xEE, sizeof(m));
        int rc = tarnel_emu_card_ioctl(s.card, TARNEL_IOCG_GETMSU, reinterpret_cast<unsigned long>(&m));
        ASSERT_GE(rc, 0);
        if (rc == 0) return;
        s.got.push_back(m);
    }
}

// The MSU goes in at data[3], and length counts three octets before it and two after. An 8-octet
// MSU therefore gives length 13, which msu_octets turns back into data[3..11). All other fields
// stay zero from the memset.
int SimPair::put_msu(sim_side& s, const std::vector<std::uint8_t>& msu) {
    msu_bfr m;
    std::memset(&m, 0, sizeof(m));
    m.facility = 0;
    m.slot = 0;
    m.linkset = s.linkset;
    m.link = s.link;
    m.length = static_cast<std::int32_t>(msu.size()) + 5;
    std::memcpy(m.data + 3, msu.data(), msu.size());
    return tarnel_emu_card_ioctl(s.card, TARNEL_IOCS_PUTMSU, reinterpret_cast<unsigned long>(&m));
}

// Returns copies, in delivery order.
std::vector<msu_bfr> SimPair::msgs(const sim_side& s, int msg_type) const {
    std::vector<msu_bfr> out;
    for (const auto& m : s.got)
        if (m.msg_type == msg_type) out.push_back(m);
    return out;
}

// Each octet after the first is seq*7+i truncated to 8 bits, and then octet 1 is overwritten with
// seq. For example, n=4 and seq=2 gives {0x85, 2, 16, 17}.
std::vector<std::uint8_t> sim_msu(int n, int seq) {
    std::vector<std::uint8_t> v(static_cast<std::size_t>(n));
    v[0] = 0x85;   // SIO: ISUP, national
    for (int i = 1; i < n; i++) v[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seq * 7 + i);
    if (n > 1) v[1] = static_cast<std::uint8_t>(seq);
    return v;
}

// A length below 5 cannot hold the three leading and two trailing octets, so the result is empty.
std::vector<std::uint8_t> msu_octets(const msu_bfr& b) {
    if (b.length < 5) return {};
    return std::vector<std::uint8_t>(b.data + 3, b.data + b.length - 2);
}

// The monotonic clock keeps run_until's deadline unaffected by wall-clock changes. The value is
// truncated to whole milliseconds.
std::uint64_t sim_now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}
