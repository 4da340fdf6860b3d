// Message buffer pool: every message the daemon moves lives in one msu_bfr
// from this static array.  Free buffers form a last-in-first-out stack linked
// through the 32-bit `next` word, which holds the array index + 1 of the next
// free buffer (0 = none): a pointer does not fit the pool words, whose layout
// is shared with the card module.  Taking and returning a buffer are a few word
// writes; nothing here touches the heap.
#include "daemon/mtp3_balloc.hpp"

#include <cstdint>

#include "common/fwmsg.hpp"

namespace {
constexpr const char* FILE_NAME = "mtp3_balloc";
constexpr std::uint32_t NO_BUFFER = 0;

msu_bfr pool[MSU_POOL_SIZE];
std::uint32_t free_head = NO_BUFFER;  // index + 1 of the first free buffer
std::size_t free_count = 0;
mtp3_release_observer_fn release_observer = nullptr;

[[noreturn]] void bfree_adios() { log_fatal(FILE_NAME, "mtp3_bfree", "adios", 4294967295u); }
}  // namespace

static_assert(MSU_POOL_SIZE < UINT32_MAX, "free-list links are index + 1 in 32 bits");

void mtp3_binit() {
    for (std::size_t i = 0; i < MSU_POOL_SIZE; ++i) {
        pool[i].next = (i + 1 < MSU_POOL_SIZE) ? static_cast<std::uint32_t>(i + 2) : NO_BUFFER;
        pool[i].in_use = 0;
    }
    free_head = 1;
    free_count = MSU_POOL_SIZE;
}

msu_bfr* mtp3_balloc() {
    if (free_head == NO_BUFFER) log_fatal(FILE_NAME, "mtp3_balloc", "buffer pool exhausted", "");
    msu_bfr* b = &pool[free_head - 1];
    if (b->in_use != 0)
        log_fatal(FILE_NAME, "mtp3_balloc", "alloc in use bfr flaw:p_available follow",
                  reinterpret_cast<std::uintptr_t>(b));
    free_head = b->next;
    --free_count;
    b->in_use = -1;
    b->xlink_block = 0;
    return b;
}

void mtp3_bfree(msu_bfr* b, int release_id) {
    // Compared as addresses: the pointer may not point into the pool at all.
    // A pointer inside the pool that is not the start of a buffer is refused
    // the same way, since marking it free would write into a buffer's middle.
    const auto addr = reinterpret_cast<std::uintptr_t>(b);
    const auto first = reinterpret_cast<std::uintptr_t>(&pool[0]);
    const auto last = reinterpret_cast<std::uintptr_t>(&pool[MSU_POOL_SIZE - 1]);
    const auto index = (addr - first) / sizeof(msu_bfr);
    if (addr < first || addr > last || index * sizeof(msu_bfr) != addr - first) {
        log_warning(FILE_NAME, "mtp3_bfree", 0, "buffer pointer out of range", "");
        bfree_adios();
    }
    if (b->in_use == 0) {
        log_warning(FILE_NAME, "mtp3_bfree", 0, "double free flaw:id/pb follow", release_id, addr);
        bfree_adios();
    }
    b->in_use = 0;
    b->next = free_head;
    free_head = static_cast<std::uint32_t>(index) + 1;
    ++free_count;
    if (release_observer != nullptr) release_observer(b, release_id);
}

void mtp3_set_release_observer(mtp3_release_observer_fn fn) { release_observer = fn; }

int mtp3_baudit() {
    bool in_run = false;
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < MSU_POOL_SIZE; ++i) {
        if (pool[i].in_use == -1) {
            if (!in_run) {
                in_run = true;
                run_start = i;
            }
        } else if (in_run) {
            in_run = false;
            log_warning(FILE_NAME, "mtp3_baudit", 0, "in use:start/end follow", run_start, i - 1);
        }
    }
    return in_run ? -1 : 0;
}

std::size_t mtp3_bfree_count() { return free_count; }
msu_bfr* mtp3_bpool_base() { return pool; }
