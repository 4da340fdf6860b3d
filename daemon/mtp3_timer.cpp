// MTP3 timers.  A running timer is named by its number and two parameters
// (normally link set and link).  The main loop scans them every 250th pass,
// and each due entry is turned into a call of the expiry function that its
// owning module registered; the owners pass caller id 126 on.
//
// Entries come from a fixed static store threaded into a free list, so starting
// a timer never touches the heap.  Each entry is on two lists:
//  - the start-order list between a head and a tail sentinel, which the expiry
//    scan walks, so timers due together fire in the order they were started;
//  - the chain of its key's bucket in a hash index over (number, param1,
//    param2), so starting and stopping a timer costs the same with 10 or with
//    thousands running.
// The scan is skipped while the earliest expiry of any running entry (a lower
// bound, kept on start and refreshed by each scan) is not due.
#include "daemon/mtp3_timer.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "common/fwmsg.hpp"
#include "common/toolbox.hpp"

namespace {
constexpr const char* FILE_NAME = "mtp3_timer";
constexpr int NSEC_PER_SEC = 1000000000;
constexpr int KEY_BUCKETS = 8192;  // a power of two
static_assert((KEY_BUCKETS & (KEY_BUCKETS - 1)) == 0);

struct timer_slot {
    timer_entry entry;     // first: an entry's address is its slot's
    timer_slot* key_next;  // bucket chain; the free list when not running
    timer_slot* key_prev;
    bool firing;           // its expiry action is running: it goes when the action returns
};

timer_slot store[MTP3_TIMER_STORE_SIZE];
timer_slot* free_slots = nullptr;
timer_slot* key_index[KEY_BUCKETS];
int running = 0;

timer_entry list_head;  // sentinels of the start-order list
timer_entry list_tail;
mtp3_timespec timers_now;
mtp3_timespec earliest;  // no running entry expires before it
timer_expiry_observer expiry_observer = nullptr;

const mtp3_timer_value* durations = nullptr;
mtp3_timer_action actions[MTP3_TIMER_COUNT];  // by number; expire nullptr when none

constexpr mtp3_timespec NEVER{0x7fffffff, NSEC_PER_SEC - 1};

timer_slot* slot_of(timer_entry* e) {
    static_assert(offsetof(timer_slot, entry) == 0);
    return reinterpret_cast<timer_slot*>(e);
}

timer_slot*& bucket_of(int number, int param1, int param2) {
    std::uint32_t h = static_cast<std::uint32_t>(number) * 0x9E3779B1U;
    h ^= static_cast<std::uint32_t>(param1) * 0x85EBCA77U;
    h ^= static_cast<std::uint32_t>(param2) * 0xC2B2AE3DU;
    h ^= h >> 15;
    h *= 0x2C1B3C6DU;
    h ^= h >> 13;
    return key_index[h & (KEY_BUCKETS - 1)];
}

bool same_key(const timer_entry& e, int number, int param1, int param2) {
    return e.number == number && e.param1 == param1 && e.param2 == param2;
}

timer_slot* slot_alloc() {
    timer_slot* s = free_slots;
    if (s == nullptr)
        log_fatal(FILE_NAME, "mtp3_add_timer", "calloc memory pool exhausted", "possible memory leak in program");
    free_slots = s->key_next;
    std::memset(&s->entry, 0, sizeof s->entry);
    s->key_next = nullptr;
    s->key_prev = nullptr;
    s->firing = false;
    return s;
}

// Takes a running entry off both lists and back to the store.
void slot_remove(timer_slot* s) {
    timer_entry& e = s->entry;
    e.prev->next = e.next;
    e.next->prev = e.prev;
    e.next = nullptr;
    e.prev = nullptr;

    if (s->key_prev != nullptr)
        s->key_prev->key_next = s->key_next;
    else
        bucket_of(e.number, e.param1, e.param2) = s->key_next;
    if (s->key_next != nullptr) s->key_next->key_prev = s->key_prev;

    s->key_prev = nullptr;
    s->key_next = free_slots;
    free_slots = s;
    --running;
}

// A clock reading through the guarded clock, kept as the module's last reading.
mtp3_timespec timers_read_clock() {
    mtp3_timespec current{0, 0};
    recursive_clock_gettime(&timers_now, &current, 0);
    timers_now = current;
    return current;
}

bool earlier(const mtp3_timespec& a, const mtp3_timespec& b) {
    return a.sec < b.sec || (a.sec == b.sec && a.nsec < b.nsec);
}

mtp3_timespec expiry_of(const timer_entry* e) { return {e->expiry_sec, e->expiry_nsec}; }
}  // namespace

void mtp3_set_timer_durations(const mtp3_timer_value (&table)[MTP3_TIMER_COUNT]) { durations = table; }

void mtp3_register_timers(mtp3_timer_table table) {
    for (const mtp3_timer_action& a : table) {
        if (a.number < 1 || a.number >= MTP3_TIMER_COUNT || a.expire == nullptr)
            log_fatal(FILE_NAME, "mtp3_register_timers", "invalid timer id", a.number);
        mtp3_timer_action& slot = actions[a.number];
        if (slot.expire != nullptr && slot.expire != a.expire)
            log_fatal(FILE_NAME, "mtp3_register_timers", "timer registered twice", a.number);
        slot = a;
    }
}

const char* mtp3_timer_name(int number) {
    if (number < 0 || number >= MTP3_TIMER_COUNT || actions[number].expire == nullptr) return nullptr;
    return actions[number].name;
}

void mtp3_init_timers() {
    log_info(FILE_NAME, "mtp3_init_timers", 0, "Mark", 0);

    free_slots = nullptr;
    for (int i = MTP3_TIMER_STORE_SIZE - 1; i >= 0; --i) {
        store[i].key_next = free_slots;
        store[i].key_prev = nullptr;
        store[i].firing = false;
        free_slots = &store[i];
    }
    for (timer_slot*& b : key_index) b = nullptr;
    running = 0;
    earliest = NEVER;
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
    if (durations == nullptr) log_fatal(FILE_NAME, "mtp3_add_timer", "no timer durations", "programming flaw");

    const mtp3_timespec now = timers_read_clock();
    timer_slot* s = slot_alloc();
    timer_entry* e = &s->entry;
    e->number = number;
    e->param1 = param1;
    e->param2 = param2;

    const mtp3_timer_value& d = durations[number];
    std::int64_t sec = static_cast<std::int64_t>(now.sec) + d.sec;
    std::int64_t nsec = static_cast<std::int64_t>(now.nsec) + d.nsec;
    if (nsec > NSEC_PER_SEC - 1) {
        nsec -= NSEC_PER_SEC;
        sec += 1;
    }
    e->expiry_sec = static_cast<std::int32_t>(sec);
    e->expiry_nsec = static_cast<std::int32_t>(nsec);
    if (earlier(expiry_of(e), earliest)) earliest = expiry_of(e);

    e->prev = list_tail.prev;
    e->next = &list_tail;
    list_tail.prev->next = e;
    list_tail.prev = e;

    timer_slot*& bucket = bucket_of(number, param1, param2);
    s->key_next = bucket;
    if (bucket != nullptr) bucket->key_prev = s;
    bucket = s;
    ++running;
}

void mtp3_cancel_timer(int number, int param1, int param2) {
    timer_slot* s = bucket_of(number, param1, param2);
    while (s != nullptr) {
        timer_slot* next = s->key_next;
        // The entry whose expiry action is running is removed by the scan
        // itself once the action returns.
        if (same_key(s->entry, number, param1, param2) && !s->firing) slot_remove(s);
        s = next;
    }
}

void mtp3_run_timers() {
    const mtp3_timespec instant = timers_read_clock();
    if (!earlier(earliest, instant)) return;

    // Every entry still running after the scan is visited by it (one started
    // by an expiry action is appended at the tail), so the scan can rebuild
    // the bound from what it passes.
    mtp3_timespec next_earliest = NEVER;
    timer_entry* e = list_head.next;
    while (e != &list_tail) {
        if (!earlier(expiry_of(e), instant)) {
            if (earlier(expiry_of(e), next_earliest)) next_earliest = expiry_of(e);
            e = e->next;
            continue;
        }
        timer_slot* s = slot_of(e);
        s->firing = true;
        if (expiry_observer != nullptr) expiry_observer(e);
        mtp3_expired_timer(e);
        // The action may have started or stopped other timers: go on from the
        // list as it stands now.
        timer_entry* next = e->next;
        slot_remove(s);
        e = next;
    }
    earliest = next_earliest;
}

std::uint64_t mtp3_next_expiry_ns() {
    // The lower bound kept for the scan: a cancelled entry may leave it early,
    // which costs one scan (that rebuilds it), never a late expiry.
    if (running == 0 || !earlier(earliest, NEVER)) return 0;
    if (earliest.sec < 0) return 1;  // before the clock's start: due now
    const std::uint64_t t =
        static_cast<std::uint64_t>(earliest.sec) * NSEC_PER_SEC + static_cast<std::uint64_t>(earliest.nsec);
    return t == 0 ? 1 : t;
}

void mtp3_expired_timer(timer_entry* entry) {
    const int number = entry->number;
    if (number < 0 || number >= MTP3_TIMER_COUNT || actions[number].expire == nullptr)
        log_fatal(FILE_NAME, "mtp3_expired_timer", "invalid timer id", number);
    actions[number].expire(entry->param1, entry->param2);
}

int mtp3_timer_count() { return running; }

int mtp3_timer_running(int number, int param1, int param2) {
    int n = 0;
    for (const timer_slot* s = bucket_of(number, param1, param2); s != nullptr; s = s->key_next)
        n += same_key(s->entry, number, param1, param2);
    return n;
}

void mtp3_set_expiry_observer(timer_expiry_observer fn) { expiry_observer = fn; }
