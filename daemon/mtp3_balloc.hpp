// Message buffer pool: one static array of msu_bfr with a LIFO free list.
#pragma once

#include <cstddef>
#include <cstdint>

// One message buffer.  From offset 12 on, the layout is the record exchanged
// with the card module; from offset 95 on (data + 3) it is the MSU.
struct msu_bfr {
    std::uint32_t next;         // free-list link: index + 1 of the next free buffer, 0 for none
    std::int32_t in_use;        // 0 free, -1 allocated
    std::int32_t xlink_block;   // 0 after every allocation; nonzero refuses the crosslink
    std::uint8_t unused_12[48];
    std::int32_t facility;      // 60
    std::int32_t slot;          // 64
    std::int32_t linkset;       // 68
    std::int32_t link;          // 72
    std::int32_t unused_76;     // 76
    std::int32_t l2_caller;     // 80
    std::int32_t msg_type;      // 84
    std::int32_t length;        // 88: 3 header octets + MSU octets + 2
    std::uint8_t data[300];     // 92: header octets, then SIO at data[3]
};
static_assert(sizeof(msu_bfr) == 392);
static_assert(offsetof(msu_bfr, facility) == 60);
static_assert(offsetof(msu_bfr, slot) == 64);
static_assert(offsetof(msu_bfr, linkset) == 68);
static_assert(offsetof(msu_bfr, link) == 72);
static_assert(offsetof(msu_bfr, l2_caller) == 80);
static_assert(offsetof(msu_bfr, msg_type) == 84);
static_assert(offsetof(msu_bfr, length) == 88);
static_assert(offsetof(msu_bfr, data) == 92);

constexpr std::size_t MSU_POOL_SIZE = 190464;

void mtp3_binit();
msu_bfr* mtp3_balloc();
void mtp3_bfree(msu_bfr* b, int release_id);
int mtp3_baudit();

// Diagnostics for tests and benchmarks: number of buffers on the free list,
// and the pool's first buffer.
std::size_t mtp3_bfree_count();
msu_bfr* mtp3_bpool_base();
