// A neighbour's flood of bad MSUs through discrimination: the warnings are
// limited per call site, the node keeps no more than the burst and one
// summary per interval, and every buffer is released.
#include <ctime>
#include <string>
#include <vector>

#include "common/fwmsg.hpp"
#include "common/toolbox.hpp"
#include "tests/fake_tarnel.hpp"
#include "tests/test_smh_net.hpp"

namespace {
using namespace smh_net;
constexpr std::uint32_t ADJ = 201;

std::int64_t flood_now_ns;
int flood_clock(struct timespec* ts) {
    ts->tv_sec = static_cast<time_t>(flood_now_ns / 1000000000);
    ts->tv_nsec = static_cast<long>(flood_now_ns % 1000000000);
    return 0;
}

TEST(LogFlood, BadMsusFromANeighbourGiveTheBurstAndOneSummaryPerInterval) {
    velarn_test_reset(2);
    flood_now_ns = 5000LL * 1000000000;
    set_clock_source(flood_clock);
    fake_tarnel_install();
    box_config.own_pc = OWN_PC;
    linkset(1, ADJ, {0, 1});
    path(0, 1, -1);
    route(0, ADJ, 0);
    linkset(2, 202, {0});  // configured, never in service
    path(1, 2, -1);
    route(1, 900, 1);
    links_in_service(1, {0, 1});
    clear_log();

    const std::string si4 = "W:mtp3_smh:mtp3_hmdt:service indicator not handled at this node:si/facility/slot id follow:4:1:2";
    const std::string lost = "W:mtp3_smh:mtp3_hmrt:ITU MTP3_HMRT_NORMAL route not found:lost MSU:DPC follows:";
    for (int i = 0; i < 1000; ++i) {
        mtp3_hmdc(msu(0x84, OWN_PC, ADJ, i % 16, {1, 2, 3}, 1, 1));           // SI 4 to this node
        mtp3_hmdc(msu(0x85, 700 + i % 3, ADJ, i % 16, {1, 2, 3}, 1, 1));     // transit to nowhere
        mtp3_hmdc(msu(0x85, 900, ADJ, i % 16, {1, 2, 3}, 1, 1));             // transit, no link available
        flood_now_ns += 1000000;                                             // 1000 per second
        log_rate_limit_tick();
    }
    // The first 10 of each, then (after 10 s: the flood took 1 s) nothing more.
    EXPECT_EQ(count_lines(si4), 10);
    EXPECT_EQ(lines_starting(lost).size(), 10u);
    flood_now_ns += 9LL * 1000000000;
    log_rate_limit_tick();
    EXPECT_EQ(lines_starting("W:mtp3_smh:mtp3_hmdt:repeated warning suppressed:"),
              (std::vector<std::string>{"W:mtp3_smh:mtp3_hmdt:repeated warning suppressed:text/count/interval-sec "
                                        "follow:service indicator not handled at this node:si/facility/slot id "
                                        "follow:990:10"}));
    EXPECT_EQ(lines_starting("W:mtp3_smh:mtp3_hmrt:repeated warning suppressed:"),
              (std::vector<std::string>{"W:mtp3_smh:mtp3_hmrt:repeated warning suppressed:text/count/interval-sec "
                                        "follow:ITU MTP3_HMRT_NORMAL all links restricted or unavailable:lost "
                                        "MSU:DPC/protocol follows:990:10",
                                        "W:mtp3_smh:mtp3_hmrt:repeated warning suppressed:text/count/interval-sec "
                                        "follow:ITU MTP3_HMRT_NORMAL route not found:lost MSU:DPC follows:990:10"}));
    // The crosslink is offered every such MSU first; its refusal is limited too.
    EXPECT_EQ(count_lines("W:fac_udp:send_on_crosslink:function:disabled"), 10);
    EXPECT_EQ(lines_starting("W:fac_udp:send_on_crosslink:repeated warning suppressed:"),
              (std::vector<std::string>{"W:fac_udp:send_on_crosslink:repeated warning suppressed:text/count/"
                                        "interval-sec follow:function:990:10"}));
    EXPECT_EQ(lines_starting("W:").size(), 44u) << dump_log();
    EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
    set_clock_source(nullptr);
    set_tarnel_backend(nullptr);
}
}  // namespace
