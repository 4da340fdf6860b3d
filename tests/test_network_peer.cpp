// The traffic peer (tools/mtp3_peer) against a far end played by the test:
// a software card whose two timeslots face the peer's two and pass its
// numbered MSUs across, with losses, duplicates and reorderings planted.
// The peer's figures (the summary line, the lost ranges, the exit status)
// are what the demo, the soak and the network tests take as their result.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "netcfg/network_fixture.hpp"
#include "tests/test_sim_pair.hpp"

namespace {

// The peer's MTP2 timers (t1 t2 t3 t5 t4 t6 t7 pe) with T7 2 s.
const char* const PEER_TIMERS = "3.00 3.00 1.00 0.10 0.50 2.00 2.00 0.20";

unsigned long addr(const void* p) { return reinterpret_cast<unsigned long>(p); }

// What the far end does to one stream, by sequence number.
struct stream_plan {
    std::set<std::uint32_t> drop;
    std::uint32_t drop_from = 0xFFFFFFFFu;           // and every one from this on
    std::set<std::uint32_t> repeat;                  // passed on twice
    std::map<std::uint32_t, std::uint32_t> hold;     // held back until the other one has passed
};

std::uint32_t seq_of(const msu_bfr& m) {
    return static_cast<std::uint32_t>(m.data[9]) | static_cast<std::uint32_t>(m.data[10]) << 8 |
           static_cast<std::uint32_t>(m.data[11]) << 16 | static_cast<std::uint32_t>(m.data[12]) << 24;
}

class PeerFarEnd : public ::testing::Test {
protected:
    std::string dir;
    tarnel_emu_card* card = nullptr;
    facility_rec table[MAX_FACILITIES] = {};
    std::string peer_card;

    void SetUp() override {
        dir = sim_temp_dir();
        std::uint16_t mine[2], peers[2];
        for (int s = 0; s < 2; ++s) mine[s] = sim_free_udp_port(), peers[s] = sim_free_udp_port();
        std::string ours, theirs;
        for (int s = 0; s < 2; ++s) {
            const std::string m = "127.0.0.1:" + std::to_string(mine[s]), p = "127.0.0.1:" + std::to_string(peers[s]);
            ours += "link 0 " + std::to_string(s) + " " + m + " " + p + " rate 0\n";
            theirs += "link 0 " + std::to_string(s) + " " + p + " " + m + " rate 0\n";
        }
        peer_card = sim_write_file(dir, "peer.conf", theirs);
        char why[256] = "";
        card = tarnel_emu_card_open(sim_write_file(dir, "far.conf", ours).c_str(), why, sizeof why);
        ASSERT_NE(card, nullptr) << why;
        // Timeslot s is link set s, link 0, as on the peer's card.
        // T7 2 s at both ends: a test thread held up by a loaded machine
        // must not fail the links and plant losses of its own.
        sim_timers timers = SIM_FAST_TIMERS;
        timers[6] = 2000000;
        sim_fill_table(table, 0, 0, 0, timers);
        table[0].slots[1] = table[0].slots[0];
        table[0].slots[1].linkset = 1;
        ASSERT_EQ(tarnel_emu_card_ioctl(card, TARNEL_IOCS_OPSPARMS, addr(table)), 0);
        for (int s = 0; s < 2; ++s) {
            lsc_request_rec r{s, 0, -1};
            ASSERT_EQ(tarnel_emu_card_ioctl(card, TARNEL_IOCS_POWER_ON, addr(&r)), 0);
            ASSERT_EQ(tarnel_emu_card_ioctl(card, TARNEL_IOCS_START, addr(&r)), 0);
        }
    }

    void TearDown() override {
        tarnel_emu_card_close(card);
        std::filesystem::remove_all(dir);
    }

    void pass_on(msu_bfr m, int to) {
        m.facility = 0, m.slot = to, m.linkset = to, m.link = 0;
        ASSERT_EQ(tarnel_emu_card_ioctl(card, TARNEL_IOCS_PUTMSU, addr(&m)), 0);
    }

    // Runs the peer to its end while passing MSUs across by the plans (one
    // per stream: stream k comes in on timeslot k); its exit status.
    int run_peer(peer_proc& peer, const stream_plan plan[2], std::uint32_t passed[2]) {
        std::map<std::uint32_t, msu_bfr> held[2];
        passed[0] = passed[1] = 0;
        for (int waited = 0; waited < 30000; ++waited) {
            msu_bfr m;
            int rc;
            while ((rc = tarnel_emu_card_ioctl(card, TARNEL_IOCG_GETMSU, addr(&m))) > 0) {
                if (m.msg_type != MSG_TYPE_MSU || (m.data[3] & 0x0F) != 5) continue;
                const int from = m.linkset, to = 1 - from;
                const std::uint32_t seq = seq_of(m);
                const stream_plan& p = plan[from];
                passed[from]++;
                if (p.drop.count(seq) != 0 || seq >= p.drop_from) continue;
                if (p.hold.count(seq) != 0) {
                    held[from][p.hold.at(seq)] = m;
                    continue;
                }
                pass_on(m, to);
                if (p.repeat.count(seq) != 0) pass_on(m, to);
                auto h = held[from].find(seq);
                if (h != held[from].end()) {
                    pass_on(h->second, to);
                    held[from].erase(h);
                }
            }
            EXPECT_GE(rc, 0);
            int st = peer.wait_exit(0);
            if (st >= 0) return st;
            ::usleep(1000);
        }
        return -1;
    }
};

struct peer_figures {
    unsigned sent = 0, received = 0, lost = 0, dup = 0, reord = 0;
};

bool parse_summary(const std::string& sum, peer_figures* f) {
    return std::sscanf(sum.c_str(), "mtp3_peer: total sent %u received %u lost %u duplicated %u reordered %u", &f->sent,
                       &f->received, &f->lost, &f->dup, &f->reord) == 5;
}

// Stream 0 loses a run of three and a single MSU, has two passed on twice
// and two overtaken within their SLS; stream 1 loses its first MSU and has
// one passed on twice.  Each figure and each lost range must come out as
// planted, and the exit status must say that something went wrong.
TEST_F(PeerFarEnd, PlantedLossesDuplicatesAndReorderingsAreCountedAsPlanted) {
    stream_plan plan[2];
    plan[0].drop = {10, 11, 12, 50};
    plan[0].repeat = {20, 30};
    plan[0].hold = {{40, 56}, {70, 102}};   // same SLS (low four bits) each
    plan[1].drop = {0};
    plan[1].repeat = {5};
    peer_proc peer(VELARN_BINARY_DIR "/mtp3_peer", {"--card", peer_card, "--rate", "200", "--duration", "1", "--drain",
                                                    "1", "--both", "--settle", "200", "--up-timeout", "10",
                                                    "--mtp2-timers", PEER_TIMERS});
    std::uint32_t passed[2];
    const int status = run_peer(peer, plan, passed);
    const std::string out = peer.output();
    ASSERT_EQ(status, 1) << out;
    ASSERT_GT(passed[0], 150u) << out;   // enough sent for every plant
    ASSERT_GT(passed[1], 150u) << out;

    peer_figures f;
    ASSERT_TRUE(parse_summary(peer.summary(), &f)) << out;
    EXPECT_EQ(f.sent, passed[0] + passed[1]) << out;
    EXPECT_EQ(f.lost, 5u) << out;
    EXPECT_EQ(f.dup, 3u) << out;
    EXPECT_EQ(f.reord, 2u) << out;
    EXPECT_EQ(f.received, f.sent - 5 + 3) << out;
    char line[160];
    std::snprintf(line, sizeof line, "mtp3_peer: stream 0 pc 3->4 sent %u refused 0 received %u lost 4 duplicated 2 reordered 2\n",
                  passed[0], passed[0] - 4 + 2);
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
    std::snprintf(line, sizeof line, "mtp3_peer: stream 1 pc 4->3 sent %u refused 0 received %u lost 1 duplicated 1 reordered 0\n",
                  passed[1], passed[1]);
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
    for (const char* range : {"mtp3_peer: stream 0 lost seq 10-12 sent at ", "mtp3_peer: stream 0 lost seq 50-50 sent at ",
                              "mtp3_peer: stream 1 lost seq 0-0 sent at "})
        EXPECT_NE(out.find(range), std::string::npos) << range << out;
    EXPECT_EQ(out.find("lost seq 13"), std::string::npos) << out;
    for (const char* late : {"mtp3_peer: stream 0 seq 40 (sls 8, sent at ", "mtp3_peer: stream 0 seq 70 (sls 6, sent at "})
        EXPECT_NE(out.find(late), std::string::npos) << late << out;
}

// Losses alone, the last MSUs of a stream among them: counted, the tail
// reported as one range up to the last MSU sent, exit status 1.
TEST_F(PeerFarEnd, LossesAloneAndALostTailGiveExitStatusOne) {
    stream_plan plan[2];
    plan[0].drop = {7};
    plan[1].drop_from = 100;
    peer_proc peer(VELARN_BINARY_DIR "/mtp3_peer", {"--card", peer_card, "--rate", "200", "--duration", "1", "--drain",
                                                    "1", "--both", "--settle", "200", "--up-timeout", "10",
                                                    "--mtp2-timers", PEER_TIMERS});
    std::uint32_t passed[2];
    const int status = run_peer(peer, plan, passed);
    const std::string out = peer.output();
    EXPECT_EQ(status, 1) << out;
    ASSERT_GT(passed[1], 150u) << out;
    peer_figures f;
    ASSERT_TRUE(parse_summary(peer.summary(), &f)) << out;
    EXPECT_EQ(f.lost, 1 + passed[1] - 100) << out;
    EXPECT_EQ(f.dup + f.reord, 0u) << out;
    EXPECT_EQ(f.received, f.sent - f.lost) << out;
    const std::string tail = "mtp3_peer: stream 1 lost seq 100-" + std::to_string(passed[1] - 1) + " sent at ";
    EXPECT_NE(out.find(tail), std::string::npos) << tail << out;
    EXPECT_NE(out.find("mtp3_peer: stream 0 lost seq 7-7 sent at "), std::string::npos) << out;
}

// Passed on untouched: every figure clean and exit status 0.
TEST_F(PeerFarEnd, CleanStreamsGiveZerosAndExitStatusZero) {
    stream_plan plan[2];
    peer_proc peer(VELARN_BINARY_DIR "/mtp3_peer", {"--card", peer_card, "--rate", "200", "--duration", "1", "--drain",
                                                    "1", "--both", "--settle", "200", "--up-timeout", "10",
                                                    "--mtp2-timers", PEER_TIMERS});
    std::uint32_t passed[2];
    const int status = run_peer(peer, plan, passed);
    const std::string out = peer.output();
    EXPECT_EQ(status, 0) << out;
    peer_figures f;
    ASSERT_TRUE(parse_summary(peer.summary(), &f)) << out;
    EXPECT_GT(passed[0], 150u);
    EXPECT_EQ(f.sent, passed[0] + passed[1]);
    EXPECT_EQ(f.received, f.sent);
    EXPECT_EQ(f.lost + f.dup + f.reord, 0u) << out;
}

// Nobody at the far end: the links never come up.  The peer says so, sends
// nothing, prints no summary (no figures that could pass for "lost 0") and
// ends with status 2.
TEST_F(PeerFarEnd, LinksThatNeverComeUpGiveNoSummaryAndStatusTwo) {
    tarnel_emu_card_close(card);
    card = nullptr;
    peer_proc peer(VELARN_BINARY_DIR "/mtp3_peer", {"--card", peer_card, "--up-timeout", "1"});
    EXPECT_EQ(peer.wait_exit(10000), 2) << peer.output();
    EXPECT_EQ(peer.summary(), "") << peer.output();
    EXPECT_NE(peer.output().find("mtp3_peer: links not in service after 1.0 s\n"), std::string::npos) << peer.output();
}

}  // namespace
