#include "daemon/mtp3_balloc.hpp"

#include <new>

namespace {
msu_bfr pool[MSU_POOL_SIZE];
std::size_t taken;
}  // namespace

void mtp3_binit() { taken = 0; }
msu_bfr* mtp3_balloc() { return &pool[taken++ % MSU_POOL_SIZE]; }
void mtp3_bfree(msu_bfr*, int) {}
int mtp3_baudit() { return 0; }
std::size_t mtp3_bfree_count() { return MSU_POOL_SIZE; }
msu_bfr* mtp3_bpool_base() { return pool; }
