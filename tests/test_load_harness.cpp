// The load harness at a low load for a second: every numbered MSU sent
// through the node and through the relay must be counted once on the far
// side, and the table and its summary must say so; the latency pooled over
// one more alternation is that alternation's own.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "netcfg/node_config.hpp"

#ifdef VELARN_LOAD_HARNESS_BIN
namespace {

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream in(line);
    for (std::string f; std::getline(in, f, ',');) out.push_back(f);
    return out;
}

}  // namespace

TEST(LoadHarness, CountsEveryMsuThroughTheNodeAndTheRelay) {
    char dir[] = "/tmp/velarn_harness_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string csv = std::string(dir) + "/run.csv";
    const std::string cmd = std::string(VELARN_LOAD_HARNESS_BIN) + " --velarnd " + VELARND_BIN +
                            " --loads 2000 --phase 1 --latency 1 --csv " + csv + " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ASSERT_EQ(pclose(p), 0) << out;

    // Header, then one row per target and attempt, then the pooled
    // alternation's; the last row of each counts.
    std::stringstream rows(slurp(csv));
    std::string line;
    ASSERT_TRUE(std::getline(rows, line));
    const std::vector<std::string> head = split(line);
    std::map<std::string, std::map<std::string, std::string>> last;
    while (std::getline(rows, line)) {
        const std::vector<std::string> f = split(line);
        ASSERT_EQ(f.size(), head.size()) << line;
        for (std::size_t i = 0; i < f.size(); i++) last[f[1]][head[i]] = f[i];
    }
    for (const char* target : {"node", "relay"}) {
        auto& r = last[target];
        SCOPED_TRACE(target);
        EXPECT_EQ(r["offered"], "2000");
        EXPECT_EQ(r["sent"], "2000");   // every MSU of the second was taken by the far end's links
        EXPECT_EQ(r["refused"], "0");
        EXPECT_EQ(r["carried"], "2000");
        EXPECT_EQ(r["lost"], "0");
        EXPECT_EQ(r["dup"], "0");
        EXPECT_EQ(r["discarded"], "0");
        // Every MSU was acknowledged: by FISUs from both ends at this load.
        EXPECT_GT(std::stod(r["fisu_per_msu_far"]), 0.0);
        EXPECT_GT(std::stod(r["fisu_per_msu_target"]), 0.0);
        const std::string pooled = std::string(target) + (target[0] == 'n' ? "  " : " ") + "pooled: p50 " + r["p50_us"] +
                                   " us, p90 " + r["p90_us"] + " us, p99 " + r["p99_us"] + " us (2000 MSUs)";
        EXPECT_NE(out.find(pooled), std::string::npos) << pooled << "\n" << out;
    }
    EXPECT_NE(out.find("latency at 2000 MSU/s, 1 alternation:"), std::string::npos) << out;
    EXPECT_NE(out.find("highest loss-free rate of the node: 2000 MSU/s"), std::string::npos) << out;
    std::remove(csv.c_str());
    rmdir(dir);
}
#endif
