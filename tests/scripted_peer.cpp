// The scripted adjacent node of scripted_peer.hpp.
#include "tests/scripted_peer.hpp"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "daemon/mtp3_mtp2_if.hpp"
#include "sim/tarnel_emu.hpp"

namespace {
// The MTP2 timers of node_config's timeslots, in the facility table's order
// (T1, T2, T3, T4 normal proving, T5, T6, T7, Pe), in microseconds.
constexpr std::uint32_t PEER_TIMERS[8] = {3000000, 3000000, 1000000, 500000, 100000, 2000000, 500000, 200000};
// Prefix of the node's audit line; free_buffers reads the decimal number that follows it directly
// after these characters.
constexpr const char* AUDIT = "W:init:main_loop_pass:audit:free buffers/running timers follow:";
}  // namespace

// The result holds the SIO at index 0, the label from index 1, then rest, so its size is 1 +
// LABEL_OCTETS + rest.size(); an empty rest yields just the SIO and label.
std::vector<std::uint8_t> peer_build_msu(std::uint8_t sio, std::uint32_t dpc, std::uint32_t opc, int sls,
                                         const std::vector<std::uint8_t>& rest) {
    std::vector<std::uint8_t> m(1 + LABEL_OCTETS + rest.size());
    m[0] = sio;
    label_encode(&m[1], dpc, opc, sls);
    for (std::size_t i = 0; i < rest.size(); ++i) m[1 + LABEL_OCTETS + i] = rest[i];
    return m;
}

// One timeslot per link, counted across all link sets. Each slot gets two free ports, and the
// peer's pair is the node's pair swapped, so each end addresses the other. The node's card file is
// written before the node runs. The peer's facility table numbers slots in link set order,
// matching the node's, and is handed to the card, which must accept it or construction throws.
scripted_peer::scripted_peer(const node_spec& spec) {
    for (const auto& ls : spec.linksets) slots_ += ls.links;
    char tmpl[] = "/tmp/velarn_scripted.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> node_ports, peer_ports;
    for (int s = 0; s < slots_; ++s) {
        std::uint16_t n = free_udp_port(), p = free_udp_port();
        node_ports.push_back({n, p});
        peer_ports.push_back({p, n});
    }
    node = std::make_unique<daemon_proc>(node_config(spec));
    write_file(node->path("/etc/velarn/card.conf"), card_config(node_ports));
    const std::string peer_file = dir_ + "/peer_card.conf";
    write_file(peer_file, card_config(peer_ports));
    char why[256] = "";
    card_ = tarnel_emu_card_open(peer_file.c_str(), why, sizeof why);
    if (card_ == nullptr) throw std::runtime_error(std::string("peer card: ") + why);
    facility_rec& f = table_[0];
    f.configured = -1;
    f.frames_in_packet = 1;
    f.card_number = 1;
    std::snprintf(f.card_name, sizeof f.card_name, "tdmcard1");
    int slot = 0;
    for (std::size_t ls = 0; ls < spec.linksets.size(); ++ls) {
        for (int l = 0; l < spec.linksets[ls].links; ++l, ++slot) {
            facility_slot& s = f.slots[slot];
            s.configured = -1;
            s.linkset = static_cast<std::int32_t>(ls);
            s.link = l;
            std::snprintf(s.if_name, sizeof s.if_name, "w1g%d", slot + 1);
            for (int i = 0; i < 8; ++i) s.mtp2_timers[i] = PEER_TIMERS[i];
        }
    }
    if (tarnel_emu_card_ioctl(card_, TARNEL_IOCS_OPSPARMS, reinterpret_cast<unsigned long>(table_)) != 0)
        throw std::runtime_error("peer card refused its facility table");
    in_service_.assign(static_cast<std::size_t>(slots_), 0);
}

// The node is released first, then the peer card is closed and the scratch directory holding the
// peer's card file is removed; errors from the removal are ignored.
scripted_peer::~scripted_peer() {
    node.reset();
    if (card_ != nullptr) tarnel_emu_card_close(card_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// Powers on and starts the peer's end; in_service_ is set only later, when pump sees IN_SERVICE
// for this slot.
void scripted_peer::start_link(int slot) {
    const facility_slot& s = table_[0].slots[slot];
    lsc_request_rec q{s.linkset, s.link, -1};
    tarnel_emu_card_ioctl(card_, TARNEL_IOCS_POWER_ON, reinterpret_cast<unsigned long>(&q));
    tarnel_emu_card_ioctl(card_, TARNEL_IOCS_START, reinterpret_cast<unsigned long>(&q));
}

// in_service_ is cleared at once rather than waiting for the card's OUT_OF_SERVICE report.
void scripted_peer::stop_link(int slot) {
    const facility_slot& s = table_[0].slots[slot];
    lsc_request_rec q{s.linkset, s.link, -1};
    tarnel_emu_card_ioctl(card_, TARNEL_IOCS_STOP, reinterpret_cast<unsigned long>(&q));
    in_service_[static_cast<std::size_t>(slot)] = 0;
}

// The environment variable points the node at its card file. The loop polls every 500
// microseconds; with no slots the in-service check passes and only the startup line is awaited.
bool scripted_peer::start(int timeout_ms) {
    node->start({"-i", "-v"}, {{"VELARN_TARNEL_EMU", node->path("/etc/velarn/card.conf")}});
    for (int s = 0; s < slots_; ++s) start_link(s);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        pump();
        bool all = true;
        for (int v : in_service_) all = all && v != 0;
        if (all && find_line("startup succeeded") >= 0) return true;
        usleep(500);
    }
    return false;
}

// Reads at most 10000 messages per call; a result of zero or less means the card has nothing
// waiting.
void scripted_peer::pump() {
    for (int i = 0; i < 10000; ++i) {
        msu_bfr m;
        std::memset(&m, 0, sizeof m);
        if (tarnel_emu_card_ioctl(card_, TARNEL_IOCG_GETMSU, reinterpret_cast<unsigned long>(&m)) <= 0) break;
        const int slot = m.slot;
        if (m.msg_type == IN_SERVICE && slot >= 0 && slot < slots_) in_service_[static_cast<std::size_t>(slot)] = -1;
        if (m.msg_type == OUT_OF_SERVICE && slot >= 0 && slot < slots_) in_service_[static_cast<std::size_t>(slot)] = 0;
        // data holds 3 header octets, the MSU, then 2 trailing octets, so the MSU is length - 5
        // octets; for example, length 10 gives 5 octets. The upper bound keeps the copy inside
        // data.
        if (m.msg_type == MSG_TYPE_MSU && m.length >= 10 && m.length <= static_cast<int>(sizeof m.data))
            got.push_back(peer_msu{slot, std::vector<std::uint8_t>(m.data + 3, m.data + m.length - 2)});
    }
    // Also collects the node's output lines, which find_line and wait_line search.
    node->poll_output(0);
}

void scripted_peer::sleep_ms(int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        pump();
        usleep(500);
    }
}

// Already-collected MSUs are tested before the deadline, so a timeout of 0 still finds a match
// already in got. Each later pass tests only entries added since the previous pass.
long scripted_peer::wait_msu(const std::function<bool(const peer_msu&)>& pred, std::size_t from, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        for (std::size_t i = from; i < got.size(); ++i)
            if (pred(got[i])) return static_cast<long>(i);
        from = got.size();
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        pump();
        usleep(500);
    }
}

// Substring match; the result indexes node->lines(), or is -1.
long scripted_peer::find_line(const std::string& text, std::size_t from) const {
    const auto& ls = node->lines();
    for (std::size_t i = from; i < ls.size(); ++i)
        if (ls[i].text.find(text) != std::string::npos) return static_cast<long>(i);
    return -1;
}

std::size_t scripted_peer::count_lines(const std::string& text, std::size_t from) const {
    std::size_t n = 0;
    const auto& ls = node->lines();
    for (std::size_t i = from; i < ls.size(); ++i) n += ls[i].text.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// Pumps before each search so that lines written since the last call are seen.
long scripted_peer::wait_line(const std::string& text, std::size_t from, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pump();
        long i = find_line(text, from);
        if (i >= 0) return i;
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        usleep(500);
    }
}

// Mirrors pump's layout: the MSU at data + 3 and length = size + 5, so an 8-octet MSU gives length
// 13.
int scripted_peer::put(int slot, const std::vector<std::uint8_t>& msu) {
    msu_bfr m;
    std::memset(&m, 0, sizeof m);
    const facility_slot& s = table_[0].slots[slot];
    m.facility = 0;
    m.slot = slot;
    m.linkset = s.linkset;
    m.link = s.link;
    m.length = static_cast<std::int32_t>(msu.size()) + 5;
    std::memcpy(m.data + 3, msu.data(), msu.size());
    return tarnel_emu_card_ioctl(card_, TARNEL_IOCS_PUTMSU, reinterpret_cast<unsigned long>(&m));
}

long scripted_peer::free_buffers() {
    // Lines already present are skipped, so an audit line from an earlier signal is not taken as
    // the answer.
    const std::size_t from = node->lines().size();
    node->send_signal(SIGUSR1);
    long i = wait_line(AUDIT, from, 3000);
    if (i < 0) return -1;
    // Parses the number directly after the prefix as decimal.
    return std::strtol(node->lines()[static_cast<std::size_t>(i)].text.c_str() + std::strlen(AUDIT), nullptr, 10);
}

// One line per MSU, such as "slot 1: 83 0a", in arrival order from index from on.
std::string scripted_peer::wire(std::size_t from) const {
    std::string out;
    for (std::size_t i = from; i < got.size(); ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "slot %d:", got[i].slot);
        out += line;
        for (std::uint8_t o : got[i].msu) {
            std::snprintf(line, sizeof line, " %02x", o);
            out += line;
        }
        out += "\n";
    }
    return out;
}
