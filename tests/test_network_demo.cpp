// The demo (tools/velarn_demo) as the operator runs it: it must see every
// step, say so step by step, and end with status 0.  A step it did not see,
// a traffic peer that lost MSUs or did not end, or a node that did not end
// on SIGINT with its status makes it end with 1 and the test fail.
#include <gtest/gtest.h>

#include <string>

#include "netcfg/network_fixture.hpp"

namespace {

TEST(NetworkDemo, RunsEveryStepAndSaysWhatItSaw) {
    peer_proc demo(VELARN_BINARY_DIR "/velarn_demo", {"-q"});
    const int status = demo.wait_exit(120000);
    const std::string out = demo.output();
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("NOT SEEN"), std::string::npos) << out;
    for (const char* step :
         {"] transit traffic (SI 5, SP 3 <-> SP 4) crosses both links of the link set\n",
          "] changeover done: link 0 out of the routing tables, ECO/ECA exchanged and traffic carried on link 1\n",
          "] changeback done: link 0 is back in the SLS tables and carries traffic again\n",
          " lost 0 duplicated ", "] every MSU delivered: none lost to the cut of link 0\n",
          "] node 1 exit status 255, node 2 exit status 255\n",
          "] demo complete: start-up, link test, transit traffic, changeover and changeback all seen\n"})
        EXPECT_NE(out.find(step), std::string::npos) << step << "\n" << out;
}

}  // namespace
