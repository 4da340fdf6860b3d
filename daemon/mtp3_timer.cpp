// MTP3 timers.  A running timer is named by its number and two parameters
// (normally link set and link); entries are kept in start order between a head
// and a tail sentinel.  The main loop scans them every 250th pass, and each due
// entry is turned into a call of its owning procedure with caller id 126.
//
// Entries come from a fixed static store threaded into a free list, so starting
// a timer never touches the heap; the store is sized far beyond what every link
// of every link set could have running at once.
#include "daemon/mtp3_timer.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "common/fwmsg.hpp"
#include "common/toolbox.hpp"
#include "daemon/fac_udp.hpp"
#include "daemon/init.hpp"
#include "daemon/mtp3_l4_m3ua.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "daemon/mtp3_slm.hpp"
#include "daemon/mtp3_sltc.hpp"
#include "daemon/mtp3_srm.hpp"
#include "daemon/mtp3_stm.hpp"

namespace {
constexpr const char* FILE_NAME = "mtp3_timer";
constexpr int TIMER_CALLER = 126;
constexpr int NSEC_PER_SEC = 1000000000;

// Room for eight timers on every link of every link set, plus the node's own.
constexpr int TIMER_STORE_SIZE = MAX_LINKSETS * LINKS_PER_LINKSET * 8 + 64;

struct timer_slot {
    timer_entry entry;
    timer_slot* next_free;
    bool firing;  // its expiry action is running: it goes when the action returns
};

timer_slot store[TIMER_STORE_SIZE];
timer_slot* free_slots = nullptr;

timer_entry list_head;  // sentinels of timer_list
timer_entry list_tail;
mtp3_timespec timers_now;
timer_expiry_observer expiry_observer = nullptr;

timer_slot* slot_of(timer_entry* e) {
    static_assert(offsetof(timer_slot, entry) == 0);
    return reinterpret_cast<timer_slot*>(e);
}

timer_entry* entry_alloc() {
    timer_slot* s = free_slots;
    if (s == nullptr)
        log_fatal(FILE_NAME, "mtp3_add_timer", "calloc memory pool exhausted", "possible memory leak in program");
    free_slots = s->next_free;
    std::memset(&s->entry, 0, sizeof s->entry);
    s->next_free = nullptr;
    s->firing = false;
    return &s->entry;
}

void entry_free(timer_entry* e) {
    timer_slot* s = slot_of(e);
    s->next_free = free_slots;
    free_slots = s;
}

void unlink_entry(timer_entry* e) {
    e->prev->next = e->next;
    e->next->prev = e->prev;
    e->next = nullptr;
    e->prev = nullptr;
}

// A clock reading through the guarded clock, kept as the module's last reading.
mtp3_timespec timers_read_clock() {
    mtp3_timespec current{0, 0};
    recursive_clock_gettime(&timers_now, &current, 0);
    timers_now = current;
    return current;
}

bool is_due(const timer_entry* e, const mtp3_timespec& instant) {
    return e->expiry_sec < instant.sec || (e->expiry_sec == instant.sec && e->expiry_nsec < instant.nsec);
}
}  // namespace

void mtp3_init_timers() {
    log_info(FILE_NAME, "mtp3_init_timers", 0, "Mark", 0);

    free_slots = nullptr;
    for (int i = TIMER_STORE_SIZE - 1; i >= 0; --i) {
        store[i].next_free = free_slots;
        store[i].firing = false;
        free_slots = &store[i];
    }
    list_head = timer_entry{};
    list_tail = timer_entry{};
    list_head.next = &list_tail;
    list_tail.prev = &list_head;

    struct timespec ts;
    if (read_monotonic_clock(&ts) != 0)
        log_fatal(FILE_NAME, "mtp3_init_timers", "clock_gettime failed", std::strerror(errno));
    timers_now.sec = static_cast<std::int32_t>(ts.tv_sec);
    timers_now.nsec = static_cast<std::int32_t>(ts.tv_nsec);
}

void mtp3_add_timer(int number, int param1, int param2) {
    // The duration table has entries 0..37 only; a number outside it is a
    // programming flaw and would read past the table.
    if (number < 0 || number >= MTP3_TIMER_COUNT) log_fatal(FILE_NAME, "mtp3_add_timer", "invalid timer id", number);

    const mtp3_timespec now = timers_read_clock();
    timer_entry* e = entry_alloc();
    e->number = number;
    e->param1 = param1;
    e->param2 = param2;

    const mtp3_timer_value& d = box_config.mtp3_timers[number];
    std::int64_t sec = static_cast<std::int64_t>(now.sec) + d.sec;
    std::int64_t nsec = static_cast<std::int64_t>(now.nsec) + d.nsec;
    if (nsec > NSEC_PER_SEC - 1) {
        nsec -= NSEC_PER_SEC;
        sec += 1;
    }
    e->expiry_sec = static_cast<std::int32_t>(sec);
    e->expiry_nsec = static_cast<std::int32_t>(nsec);

    e->prev = list_tail.prev;
    e->next = &list_tail;
    list_tail.prev->next = e;
    list_tail.prev = e;
}

void mtp3_cancel_timer(int number, int param1, int param2) {
    timer_entry* e = list_head.next;
    while (e != &list_tail) {
        timer_entry* next = e->next;
        // The entry whose expiry action is running is removed by the scan
        // itself once the action returns.
        if (e->number == number && e->param1 == param1 && e->param2 == param2 && !slot_of(e)->firing) {
            unlink_entry(e);
            entry_free(e);
        }
        e = next;
    }
}

void mtp3_run_timers() {
    const mtp3_timespec instant = timers_read_clock();
    timer_entry* e = list_head.next;
    while (e != &list_tail) {
        if (!is_due(e, instant)) {
            e = e->next;
            continue;
        }
        slot_of(e)->firing = true;
        if (expiry_observer != nullptr) expiry_observer(e);
        mtp3_expired_timer(e);
        // The action may have started or stopped other timers: go on from the
        // list as it stands now.
        timer_entry* next = e->next;
        unlink_entry(e);
        entry_free(e);
        e = next;
    }
}

std::uint64_t mtp3_next_expiry_ns() {
    std::uint64_t best = 0;
    for (const timer_entry* e = list_head.next; e != &list_tail; e = e->next) {
        if (e->expiry_sec < 0) return 1;  // before the clock's start: due now
        const std::uint64_t t = static_cast<std::uint64_t>(e->expiry_sec) * NSEC_PER_SEC +
                                static_cast<std::uint64_t>(e->expiry_nsec);
        if (t == 0) return 1;
        if (best == 0 || t < best) best = t;
    }
    return best;
}

void mtp3_expired_timer(timer_entry* entry) {
    const int ls = entry->param1;
    const int link = entry->param2;
    switch (entry->number) {
    case 1: mtp3_tcoc(ls, link, 99, TIMER_CALLER); break;
    case 2: mtp3_tcoc(ls, link, 100, TIMER_CALLER); break;
    case 3: mtp3_tcbc(ls, link, 0, 114, TIMER_CALLER); break;
    case 4: mtp3_tcbc(ls, link, 0, 115, TIMER_CALLER); break;
    case 5: mtp3_tcbc(ls, link, 0, 116, TIMER_CALLER); break;
    case 10: mtp3_srm_srst(); break;
    case 17: mtp3_lsac(148, nullptr, ls, link, TIMER_CALLER); break;
    case 25:
    case 28: flush_L4_dpc_queue(ls, TIMER_CALLER); break;
    case 35:
        report_card_link_load();
        crosslink_keepalive(200);
        mtp3_add_timer(35, 0, 0);
        break;
    case 36:
        mtp3_add_timer(36, 0, 0);
        sltc_send_all();
        break;
    case 37: disable_crosslink(); break;
    default: log_fatal(FILE_NAME, "mtp3_expired_timer", "invalid timer id", entry->number);
    }
}

int mtp3_timer_count() {
    int n = 0;
    for (const timer_entry* e = list_head.next; e != &list_tail; e = e->next) ++n;
    return n;
}

int mtp3_timer_running(int number, int param1, int param2) {
    int n = 0;
    for (const timer_entry* e = list_head.next; e != &list_tail; e = e->next)
        n += (e->number == number && e->param1 == param1 && e->param2 == param2);
    return n;
}

void mtp3_set_expiry_observer(timer_expiry_observer fn) { expiry_observer = fn; }
