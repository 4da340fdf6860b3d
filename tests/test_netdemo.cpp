// The main demo (tools/velarn_netdemo, behind ./run-demo) run as the operator
// runs it: every step must be seen and said, and the exit status 0.  The
// steps assert the calls both ways through B, the changeover under calls with
// no call lost, and DUNA/DAVA for B at A's call party when the link set A-B
// fails and returns.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "netcfg/network_fixture.hpp"

namespace {

TEST(NetDemo, EveryStepSeen) {
    peer_proc demo(VELARN_BINARY_DIR "/velarn_netdemo", {"-q"});
    const int status = demo.wait_exit(120000);
    const std::string out = demo.output();
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("NOT SEEN"), std::string::npos) << out;
    for (const char* step :
         {"] every link in service: A-B 2 links, B-C 2 links, A-C 1 link\n",
          "] calls A -> C: placed 20, answered 20, released 20, failed 0; set-up ms (IAM to ACM): p50 ",
          "] calls C -> A: placed 20, answered 20, released 20, failed 0; set-up ms (IAM to ACM): p50 ",
          "] changeover: A took link 1 of A-B out of the routing tables, traffic on link 0\n",
          "] changeback: link 1 of A-B back in A's routing tables\n",
          "] no call lost: placed 60, answered 60, released 60, failed 0; ",
          "] DUNA for B (pc 2) at A's call party: B is reachable from A only over A-B\n",
          "] A's route to C moved to the direct link set (accessible alternate)\n",
          "] B's route to A moved to its alternate through C (accessible alternate)\n",
          "] calls A -> C over the direct link set: placed 20, answered 20, released 20, failed 0; ",
          "] recovery: A-B in service again, DAVA for B at A's call party\n",
          "] A's route to C back on A-B (accessible primary)\n",
          "] network healed: every link of A, B and C in service\n",
          "] calls in all: placed 120, answered 120, failed 0\n",
          "] demo complete: every step seen\n"})
        EXPECT_NE(out.find(step), std::string::npos) << step << "\n" << out;
    // The demo keeps its logs and pcaps and says where; the test removes them.
    const std::string under = "logs and pcaps under ";
    if (const auto at = out.find(under); at != std::string::npos) {
        const std::string net_dir = out.substr(at + under.size(), out.find('\n', at) - at - under.size());
        std::error_code ec;
        if (net_dir.rfind("/tmp/velarn_demo.", 0) == 0)
            std::filesystem::remove_all(net_dir.substr(0, net_dir.rfind('/')), ec);
    }
    // -q: the timeline only.
    EXPECT_EQ(out.find("NODE   LS"), std::string::npos) << out;
    EXPECT_EQ(out.find("          node A"), std::string::npos) << out;
}

}  // namespace
