// MTP3 timers: numbered timers with two parameters, kept in start order.
#pragma once

#include <cstdint>

struct timer_entry {
    std::int32_t expiry_sec;
    std::int32_t expiry_nsec;
    int number;
    int param1;
    int param2;
    timer_entry* next;
    timer_entry* prev;
};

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
