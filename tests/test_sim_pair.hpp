// Two software cards back to back in one process: card A's timeslots talk to
// card B's over loopback UDP.  Both are driven from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "daemon/init.hpp"
#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "sim/mtp2_link.hpp"
#include "sim/tarnel_emu.hpp"

// MTP2 timers in microseconds by position: T1, T2, T3, T4 (Pn), T5, T6, T7, Pe.
using sim_timers = std::array<std::uint32_t, 8>;
// Short timers for tests: proving 150 ms normal, 30 ms emergency; T7 200 ms.
constexpr sim_timers SIM_FAST_TIMERS = {2000000, 2000000, 1000000, 150000, 100000, 1000000, 200000, 30000};

struct sim_link_opts {
    std::string extra;                 // appended to the card's link line ("rate 0", "onset 5 cease 2")
    std::string card_lines;            // lines before the link line ("bsnt off\n")
    sim_timers timers = SIM_FAST_TIMERS;
};

struct sim_tap_record {
    int outgoing;
    std::vector<std::uint8_t> su;
};

struct sim_side {
    tarnel_emu_card* card = nullptr;
    facility_rec table[MAX_FACILITIES] = {};
    std::vector<msu_bfr> got;          // everything GETMSU delivered, in order
    std::vector<sim_tap_record> wire;  // every signal unit seen by the tap
    bool silent = false;               // not polled: a far end that went quiet
    int linkset = 0;
    int link = 0;
};

std::uint16_t sim_free_udp_port();
std::string sim_temp_dir();
std::string sim_write_file(const std::string& dir, const std::string& name, const std::string& text);

// Facility table with facility 0 configured and one timeslot (slot) on it.
void sim_fill_table(facility_rec* table, int slot, int linkset, int link, const sim_timers& timers);

class SimPair : public ::testing::Test {
protected:
    sim_side a, b;
    std::string dir;

    void SetUp() override;
    void TearDown() override;

    // Opens both cards for facility 0 slot 0 (A: link set 1 link 0, B: link
    // set 3 link 2) and hands each its facility table.
    void open_pair(const sim_link_opts& ao = {}, const sim_link_opts& bo = {});
    int lsc(sim_side& s, unsigned long request, int caller = -1);
    // Powers on, starts both links and waits until both report 300.
    void bring_up(int caller = 77);
    // Polls both cards (unless silent) until pred holds or timeout_ms passes.
    template <typename P>
    bool run_until(P pred, int timeout_ms);
    void poll(sim_side& s);
    int put_msu(sim_side& s, const std::vector<std::uint8_t>& msu);
    std::vector<msu_bfr> msgs(const sim_side& s, int msg_type) const;
    const mtp2_link* link_of(const sim_side& s) const { return tarnel_emu_card_link(s.card, 0, 0); }
};

// A test MSU: SIO, routing label, then a counter pattern up to n octets.
std::vector<std::uint8_t> sim_msu(int n, int seq);
std::vector<std::uint8_t> msu_octets(const msu_bfr& b);   // data[3 .. length-2)
std::uint64_t sim_now_ms();

template <typename P>
bool SimPair::run_until(P pred, int timeout_ms) {
    std::uint64_t end = sim_now_ms() + static_cast<std::uint64_t>(timeout_ms);
    while (sim_now_ms() < end) {
        poll(a);
        poll(b);
        if (pred()) return true;
        ::usleep(200);
    }
    poll(a);
    poll(b);
    return pred();
}
