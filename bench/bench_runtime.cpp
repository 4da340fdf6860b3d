// Runtime services on the message path: one buffer taken from and returned to
// the pool, and one timer started and stopped while 1,000 others run.
#include <benchmark/benchmark.h>

#include "daemon/init.hpp"
#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_timer.hpp"

static void BM_PoolAllocFree(benchmark::State& state) {
    mtp3_binit();
    for (auto _ : state) {
        msu_bfr* b = mtp3_balloc();
        benchmark::DoNotOptimize(b);
        mtp3_bfree(b, 1);
    }
}
BENCHMARK(BM_PoolAllocFree);

static void BM_TimerStartCancelWith1000Running(benchmark::State& state) {
    for (int n = 1; n < MTP3_TIMER_COUNT; ++n) box_config.mtp3_timers[n] = {3600, 0};
    mtp3_init_timers();
    for (int i = 0; i < 1000; ++i) mtp3_add_timer(28, i, 0);
    for (auto _ : state) {
        mtp3_add_timer(4, 1, 2);
        mtp3_cancel_timer(4, 1, 2);
    }
    state.counters["running"] = mtp3_timer_count();
    mtp3_init_timers();
}
BENCHMARK(BM_TimerStartCancelWith1000Running);
