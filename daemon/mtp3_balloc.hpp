// Message buffer pool: one static array of msu_bfr with a LIFO free list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "card/tarnel.hpp"   // msu_bfr

constexpr std::size_t MSU_POOL_SIZE = 190464;

void mtp3_binit();
msu_bfr* mtp3_balloc();
void mtp3_bfree(msu_bfr* b, int release_id);
// Tests: fn is told of every buffer returned to the pool, with its release
// id, once it is back on the free list.  nullptr (the start) tells nobody.
using mtp3_release_observer_fn = void (*)(const msu_bfr* b, int release_id);
void mtp3_set_release_observer(mtp3_release_observer_fn fn);
int mtp3_baudit();

// Diagnostics for tests and benchmarks: number of buffers on the free list,
// and the pool's first buffer.
std::size_t mtp3_bfree_count();
msu_bfr* mtp3_bpool_base();
