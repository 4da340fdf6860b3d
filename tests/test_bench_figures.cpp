// The figures the benchmarks print as results must be able to be wrong in a
// test: the heap counter behind "0 heap allocations per MSU" is run against
// one allocation per iteration, and the message paths' figures must read 0.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#ifdef VELARN_BENCH_BIN
namespace {
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}
}  // namespace

TEST(BenchFigures, HeapCounterCountsAndTheMessagePathsAllocateNothing) {
    const std::string out =
        run(std::string(VELARN_BENCH_BIN) +
            " --benchmark_filter='HeapCounterCounts|TransitCardToCard|RouteLookupAndLinkSelection|L4MsuToData|"
            "L4DataToMsu' --benchmark_min_time=0.01 --benchmark_format=json 2>/dev/null");
    // Each benchmark's JSON record: its name, then its fields.
    std::map<std::string, double> heap;
    std::size_t at = 0;
    while ((at = out.find("\"name\": \"", at)) != std::string::npos) {
        at += 9;
        const std::string name = out.substr(at, out.find('"', at) - at);
        const std::size_t next = out.find("\"name\": \"", at);
        const std::string rec = out.substr(at, next == std::string::npos ? std::string::npos : next - at);
        EXPECT_EQ(rec.find("\"error_occurred\": true"), std::string::npos) << name << rec;
        const std::size_t h = rec.find("\"heap_allocs_per_msu\": ");
        if (h != std::string::npos) heap[name] = std::stod(rec.substr(h + 23));
    }
    const std::map<std::string, double> want = {
        {"BM_HeapCounterCounts", 1.0},          {"BM_TransitCardToCard/0", 0.0},
        {"BM_TransitCardToCard/247", 0.0},      {"BM_RouteLookupAndLinkSelection/0", 0.0},
        {"BM_RouteLookupAndLinkSelection/247", 0.0}, {"BM_L4MsuToData", 0.0},
        {"BM_L4DataToMsu", 0.0}};
    EXPECT_EQ(heap, want) << out;
}
#endif
