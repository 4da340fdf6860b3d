// Runtime services on the message path: one buffer taken from and returned to
// the pool; one timer started and stopped while others run, and the expiry
// scan.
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

// One timer started and stopped while `running` others run (timer 28 of as
// many link sets), and one pass of the expiry scan with none of them due.
static void timers_with_running(int running) {
    for (int n = 1; n < MTP3_TIMER_COUNT; ++n) box_config.mtp3_timers[n] = {3600, 0};
    mtp3_init_timers();
    register_mtp3_timers();
    for (int i = 0; i < running; ++i) mtp3_add_timer(28, i, 0);
}

static void BM_TimerStartCancel(benchmark::State& state) {
    timers_with_running(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        mtp3_add_timer(4, 1, 2);
        mtp3_cancel_timer(4, 1, 2);
    }
    state.counters["running"] = mtp3_timer_count();
    mtp3_init_timers();
}
BENCHMARK(BM_TimerStartCancel)->Arg(10)->Arg(1000);

static void BM_TimerScanNoneDue(benchmark::State& state) {
    timers_with_running(static_cast<int>(state.range(0)));
    for (auto _ : state) mtp3_run_timers();
    state.counters["running"] = mtp3_timer_count();
    mtp3_init_timers();
}
BENCHMARK(BM_TimerScanNoneDue)->Arg(10)->Arg(1000);
