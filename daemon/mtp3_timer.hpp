// MTP3 timers: numbered timers with two parameters, expired in start order.
//
// The module knows none of the procedures it serves.  Each module that owns
// timers exports a table of {number, name, expiry function}; start-up hands
// every table, and the table of durations read from [MTP3TIMERS], to the
// timer module before the first timer starts.
#pragma once

#include <cstdint>
#include <span>

constexpr int MTP3_TIMER_COUNT = 38;  // numbers 1..37, entry 0 unused

// Every expiry action passes CALLER_TIMER (daemon/mtp3_ids.hpp) on to the
// procedure it drives.

struct mtp3_timer_value {
    std::int32_t sec;
    std::int32_t nsec;
};

struct timer_entry {
    std::int32_t expiry_sec;
    std::int32_t expiry_nsec;
    int number;
    int param1;
    int param2;
    timer_entry* next;  // start order
    timer_entry* prev;
};

// The expiry of a timer number, called with the entry's two parameters.
using mtp3_timer_expiry = void (*)(int param1, int param2);
struct mtp3_timer_action {
    int number;
    const char* name;
    mtp3_timer_expiry expire;
};
using mtp3_timer_table = std::span<const mtp3_timer_action>;

// Start-up wiring, kept by mtp3_init_timers: the durations (entry n for timer
// number n) and each owner's expiry table.  A number registered twice with a
// different action, or outside 1..37, is a programming flaw and fatal.
void mtp3_set_timer_durations(const mtp3_timer_value (&durations)[MTP3_TIMER_COUNT]);
void mtp3_register_timers(mtp3_timer_table actions);
// The registered name of a timer number, nullptr when it has no action.
const char* mtp3_timer_name(int number);

void mtp3_init_timers();
void mtp3_add_timer(int number, int param1, int param2);
void mtp3_cancel_timer(int number, int param1, int param2);
void mtp3_run_timers();
void mtp3_expired_timer(timer_entry* entry);
// Earliest expiry of the running timers on the monotonic clock, in ns, or 0
// when none runs.  A timer is due once the clock has passed its expiry.
std::uint64_t mtp3_next_expiry_ns();

// Diagnostics for tests: number of running timers, and of running timers that
// match (number, param1, param2).
int mtp3_timer_count();
int mtp3_timer_running(int number, int param1, int param2);

// Diagnostics for tests: called with each entry just before its expiry action
// (nullptr removes it).
using timer_expiry_observer = void (*)(const timer_entry* entry);
void mtp3_set_expiry_observer(timer_expiry_observer fn);

// Room for eight timers on every link of every link set (248 x 16), plus the
// node's own; start-up checks that against the network tables.
constexpr int MTP3_TIMER_STORE_SIZE = 248 * 16 * 8 + 64;
