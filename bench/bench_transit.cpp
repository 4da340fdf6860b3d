// Transit path of a signalling transfer point: MSUs delivered by the card
// (GETMSU), discriminated as not for this node, routed by SLS over a path of
// two link sets and sent (PUTMSU); 248 routes configured, the destination's
// route first or last in the table.  Also route lookup plus link selection alone.
//
// Counters: items_per_second is MSUs per second; heap_allocs_per_msu counts
// every malloc/calloc/realloc made by the measured work (must stay 0).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/fwmsg.hpp"
#include "daemon/init.hpp"
#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "daemon/mtp3_smh.hpp"
#include "netcfg/netbuild.hpp"

// ---------------------------------------------------------------- heap counter

namespace {
std::atomic<std::uint64_t> heap_calls{0};
}
// Heap calls so far, for the other benchmarks of this binary.
std::uint64_t bench_heap_calls() { return heap_calls.load(std::memory_order_relaxed); }
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* malloc(std::size_t n) {
    heap_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t s) {
    heap_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, s);
}
void* realloc(void* p, std::size_t n) {
    heap_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
}

// The counter itself: one malloc per iteration must read as 1 (a counter
// that stopped counting would print 0 for every benchmark).
static void BM_HeapCounterCounts(benchmark::State& state) {
    std::uint64_t heap = 0;
    for (auto _ : state) {
        const std::uint64_t h = heap_calls.load(std::memory_order_relaxed);
        void* p = std::malloc(32);
        benchmark::DoNotOptimize(p);
        std::free(p);
        heap += heap_calls.load(std::memory_order_relaxed) - h;
    }
    state.counters["heap_allocs_per_msu"] =
        benchmark::Counter(static_cast<double>(heap) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_HeapCounterCounts);

// ---------------------------------------------------------------- card backend

namespace {
constexpr std::uint32_t OWN_PC = 100;
constexpr std::uint32_t FIRST_DPC = 2000;  // route i has DPC 2000 + i
constexpr int BATCH = 64;            // MSUs the card holds per poll

msu_bfr templates[16];  // one received MSU per SLS value
int pending;
std::uint64_t delivered;
std::uint64_t sent_count;

int bench_backend(int, unsigned long request, unsigned long arg) {
    if (request == TARNEL_IOCG_GETMSU) {
        if (pending == 0) return 0;
        --pending;
        // Like the module: the record from offset 12 on is written into the buffer.
        constexpr std::size_t pool_words = 12;
        std::memcpy(reinterpret_cast<std::uint8_t*>(arg) + pool_words,
                    reinterpret_cast<const std::uint8_t*>(&templates[delivered++ & 15]) + pool_words,
                    sizeof(msu_bfr) - pool_words);
        return 1;
    }
    if (request == TARNEL_IOCS_PUTMSU) ++sent_count;
    return 0;
}

// Two adjacent STPs (LS 0, LS 1) of 16 links each form path 0; 248 routes, all
// over path 0; every link in service, so the path's SLS table holds 32 links.
void transit_network(std::uint32_t dpc) {
    log_settings.verbose_mode = 0;
    log_settings.warning_level = 99;
    std::memset(facility_table, 0, sizeof facility_table);
    std::memset(&box_config, 0, sizeof box_config);
    std::memset(route_table, 0, sizeof route_table);
    mtp3_binit();
    mtp3_smh_init();
    show_msu = 0;
    facility_table[0].configured = -1;
    box_config.own_pc = OWN_PC;
    const std::initializer_list<int> all_links{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int ls = 0; ls < 2; ++ls) netbuild_linkset(ls, 1000 + ls, all_links, 0, 0);
    netbuild_path(0, 0, 1);
    for (int i = 0; i < MAX_ROUTES; ++i) netbuild_route(i, FIRST_DPC + i, 0);
    for (int ls = 0; ls < 2; ++ls) netbuild_in_service(ls, all_links);

    // ISUP MSU from OPC 3000 to dpc, 20 octets of user data.
    for (int sls = 0; sls < 16; ++sls) {
        msu_bfr& t = templates[sls];
        std::memset(&t, 0, sizeof t);
        t.msg_type = MSG_TYPE_MSU;
        t.facility = 2;
        t.slot = 5;
        t.linkset = 2;
        t.link = 0;
        t.data[MSU_SIO] = sio_encode(SI_ISUP, 0, 2);
        msu_set_label(&t, dpc, 3000, sls);
        for (int i = 0; i < 20; ++i) t.data[MSU_LABEL + LABEL_OCTETS + i] = static_cast<std::uint8_t>(i);
        t.length = 10 + 20;
    }
    pending = 0;
    delivered = 0;
    sent_count = 0;
    set_tarnel_backend(bench_backend);
}
}  // namespace

// Argument: index of the destination's route (0 first, 247 last of the table).
static void BM_TransitCardToCard(benchmark::State& state) {
    transit_network(FIRST_DPC + static_cast<std::uint32_t>(state.range(0)));
    std::uint64_t heap = 0;
    for (auto _ : state) {
        const std::uint64_t h = heap_calls.load(std::memory_order_relaxed);
        pending = BATCH;
        transfer_card_L2_to_L3();
        heap += heap_calls.load(std::memory_order_relaxed) - h;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * BATCH);
    state.counters["heap_allocs_per_msu"] =
        benchmark::Counter(static_cast<double>(heap) / static_cast<double>(delivered ? delivered : 1));
    if (sent_count != delivered || mtp3_bfree_count() != MSU_POOL_SIZE) state.SkipWithError("MSU lost or leaked");
    set_tarnel_backend(nullptr);
}
BENCHMARK(BM_TransitCardToCard)->Arg(0)->Arg(247);

static void BM_RouteLookupAndLinkSelection(benchmark::State& state) {
    const std::uint32_t dpc = FIRST_DPC + static_cast<std::uint32_t>(state.range(0));
    transit_network(dpc);
    std::uint64_t heap = 0;
    int sls = 0;
    for (auto _ : state) {
        const std::uint64_t h = heap_calls.load(std::memory_order_relaxed);
        route_rec* r = get_route(dpc);
        int path = -1, ls = -1, link = -1;
        get_path_ls(&path, &ls, r, PRIMARY_PATH, TFA_SIGNAL);
        sls_select(path, sls, &ls, &link);
        benchmark::DoNotOptimize(link);
        sls = (sls + 1) & 15;
        heap += heap_calls.load(std::memory_order_relaxed) - h;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["heap_allocs_per_msu"] =
        benchmark::Counter(static_cast<double>(heap) / static_cast<double>(state.iterations()));
    set_tarnel_backend(nullptr);
}
BENCHMARK(BM_RouteLookupAndLinkSelection)->Arg(0)->Arg(247);
