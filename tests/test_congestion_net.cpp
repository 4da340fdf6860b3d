// Signalling link congestion at process level: the real node (SP 1) on its
// software card, with three adjacent signalling points played here on two
// software cards of the test: X (SP 3) sends transit traffic, Y (SP 4) gets
// it over a 64 kbit/s link, Z (SP 5) gets a second stream over a link of its
// own.  Transit to Y above the link's bit rate for 10 s, then Y stopping to
// acknowledge under load: the node lives, Z loses nothing, every MSU lost
// towards Y is counted by the node, X is told with TFCs, and traffic to Y
// flows again afterwards.  Y's 1,000 SLTMs whose answers it never takes
// change nothing of that.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "daemon/init.hpp"
#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "daemon/mtp3_smh.hpp"
#include "sim/mtp2_link.hpp"
#include "sim/tarnel_emu.hpp"
#include "netcfg/network_fixture.hpp"
#include "tests/test_sim_pair.hpp"

namespace {

constexpr std::uint32_t NODE = 1, SP_X = 3, SP_Y = 4, SP_Z = 5;
// The far ends' MTP2 timers (microseconds: T1 T2 T3 T4 T5 T6 T7 Pe), as the
// node's own (short_mtp2_timers).
constexpr sim_timers FAR_TIMERS = {3000000, 3000000, 1000000, 500000, 100000, 2000000, 500000, 200000};
constexpr int PAYLOAD = 16;   // stream, sequence number, filler

// One far card: its timeslots in order, each a link set of the far SP.
struct far_card {
    tarnel_emu_card* card = nullptr;
    facility_rec table[MAX_FACILITIES] = {};
    int slots = 0;
    ~far_card() { tarnel_emu_card_close(card); }
    int ioctl(unsigned long request, const void* arg) {
        return tarnel_emu_card_ioctl(card, request, reinterpret_cast<unsigned long>(arg));
    }
    int lsc(int slot, unsigned long request) {
        lsc_request_rec r{table[0].slots[slot].linkset, 0, -1};
        return ioctl(request, &r);
    }
};

struct stream {
    explicit stream(std::uint32_t d) : dpc(d) {}
    std::uint32_t dpc;
    std::uint32_t sent = 0;
    std::set<std::uint32_t> got;
    std::uint32_t duplicated = 0;
};

class CongestionNet : public ::testing::Test {
protected:
    std::string dir;
    far_card xz, y;                 // xz: slot 0 X, slot 1 Z; y: slot 0 Y
    std::unique_ptr<daemon_proc> node;
    stream to_y{SP_Y}, to_z{SP_Z};
    std::vector<std::uint32_t> tfc_dest;   // destinations of the TFCs X received
    int y_failures = 0;

    void SetUp() override { dir = sim_temp_dir(); }
    void TearDown() override {
        if (node) node.reset();
        std::string cmd = "rm -rf " + dir;
        (void)std::system(cmd.c_str());
    }

    void open_far(far_card& f, const std::vector<std::pair<std::uint16_t, std::uint16_t>>& local_remote,
                  const std::vector<int>& linksets, const char* name) {
        std::string text = "bsnt off\n";
        for (std::size_t i = 0; i < local_remote.size(); ++i)
            text += "link 0 " + std::to_string(i) + " 127.0.0.1:" + std::to_string(local_remote[i].first) +
                    " 127.0.0.1:" + std::to_string(local_remote[i].second) + " rate 0\n";
        char why[256] = "";
        f.card = tarnel_emu_card_open(sim_write_file(dir, name, text).c_str(), why, sizeof why);
        ASSERT_NE(f.card, nullptr) << why;
        sim_fill_table(f.table, 0, linksets[0], 0, FAR_TIMERS);
        for (std::size_t i = 1; i < linksets.size(); ++i) {
            f.table[0].slots[i] = f.table[0].slots[0];
            f.table[0].slots[i].linkset = linksets[i];
        }
        f.slots = static_cast<int>(linksets.size());
        ASSERT_EQ(f.ioctl(TARNEL_IOCS_OPSPARMS, f.table), 0);
        for (int s = 0; s < f.slots; ++s) {
            ASSERT_EQ(f.lsc(s, TARNEL_IOCS_POWER_ON), 0);
            ASSERT_EQ(f.lsc(s, TARNEL_IOCS_START), 0);
        }
    }

    // Node: link set 0 to X, 1 to Y (64 kbit/s, buffer 128, onset 96, cease
    // 64: the card's defaults), 2 to Z; a route to each.
    void start_node() {
        std::uint16_t n[3], f[3];
        for (int i = 0; i < 3; ++i) n[i] = free_udp_port(), f[i] = free_udp_port();
        node_spec spec{NODE, 7, {{SP_X, 1}, {SP_Y, 1}, {SP_Z, 1}}, {{SP_X, 0}, {SP_Y, 1}, {SP_Z, 2}}, {}};
        node = std::make_unique<daemon_proc>(node_config(spec));
        std::string card = "bsnt off\n";
        for (int i = 0; i < 3; ++i)
            card += "link 0 " + std::to_string(i) + " 127.0.0.1:" + std::to_string(n[i]) + " 127.0.0.1:" +
                    std::to_string(f[i]) + (i == 1 ? "\n" : " rate 0\n");
        write_file(node->path("/etc/velarn/card.conf"), card);
        open_far(xz, {{f[0], n[0]}, {f[2], n[2]}}, {0, 2}, "xz.conf");
        if (HasFatalFailure()) return;
        open_far(y, {{f[1], n[1]}}, {1}, "y.conf");
        if (HasFatalFailure()) return;
        node->start({"-i", "-v"}, {{"VELARN_TARNEL_EMU", node->path("/etc/velarn/card.conf")}});
    }

    void take(far_card& f) {
        msu_bfr m;
        while (f.ioctl(TARNEL_IOCG_GETMSU, &m) > 0) {
            if (m.msg_type == OUT_OF_SERVICE) {
                // The far end's MTP3 restarts a link that failed.
                if (&f == &y) y_failures++;
                lsc_request_rec r{m.linkset, m.link, -1};
                f.ioctl(TARNEL_IOCS_START, &r);
                continue;
            }
            if (m.msg_type != MSG_TYPE_MSU) continue;
            const int si = sio_si(m.data[MSU_SIO]);
            if (si == SI_SNM && m.data[MSU_H0H1] == HEAD_TFC && msu_dpc(&m) == SP_X && msu_opc(&m) == NODE) {
                tfc_dest.push_back(pc_field_decode(&m.data[MSU_H0H1 + 1]));
            } else if (si == SI_ISUP && msu_opc(&m) == SP_X) {
                stream& s = msu_dpc(&m) == SP_Y ? to_y : to_z;
                std::uint32_t seq;
                std::memcpy(&seq, m.data + 9, 4);
                if (!s.got.insert(seq).second) s.duplicated++;
            }
        }
    }
    void pump() {
        take(xz);
        take(y);
        node->poll_output(0);
    }
    void run_ms(int ms) {
        std::uint64_t end = sim_now_ms() + static_cast<std::uint64_t>(ms);
        while (sim_now_ms() < end) {
            pump();
            usleep(200);
        }
    }

    // One numbered ISUP MSU from X; false when X's own card had no room.
    bool send(stream& s) {
        msu_bfr m{};
        m.facility = 0, m.slot = 0, m.linkset = 0, m.link = 0;
        m.data[MSU_SIO] = 0x85;
        msu_set_label(&m, s.dpc, SP_X, static_cast<int>(s.sent % 16));
        m.data[8] = static_cast<std::uint8_t>(s.dpc);
        std::memcpy(m.data + 9, &s.sent, 4);
        for (int i = 13; i < 8 + PAYLOAD; ++i) m.data[i] = 0x5A;
        m.length = 3 + 5 + PAYLOAD + 2;
        if (xz.ioctl(TARNEL_IOCS_PUTMSU, &m) != 0) return false;
        s.sent++;
        return true;
    }
    // Sends at the given rates (MSUs per second) for ms milliseconds.
    void traffic(int rate_y, int rate_z, int ms) {
        const std::uint64_t t0 = sim_now_ms();
        const std::uint32_t y0 = to_y.sent, z0 = to_z.sent;
        for (std::uint64_t now = t0; now < t0 + static_cast<std::uint64_t>(ms); now = sim_now_ms()) {
            const std::uint64_t el = now - t0;
            while (to_y.sent - y0 < el * static_cast<std::uint64_t>(rate_y) / 1000 && send(to_y)) {
            }
            while (to_z.sent - z0 < el * static_cast<std::uint64_t>(rate_z) / 1000 && send(to_z)) {
            }
            pump();
            usleep(200);
        }
    }
    // Waits until an MSU sent now to s arrives (routes and links ready).
    bool flows(stream& s, int timeout_ms) {
        std::uint64_t end = sim_now_ms() + static_cast<std::uint64_t>(timeout_ms);
        while (sim_now_ms() < end) {
            std::uint32_t seq = s.sent;
            if (!send(s)) return false;
            std::uint64_t probe_end = sim_now_ms() + 300;
            while (sim_now_ms() < probe_end) {
                pump();
                if (s.got.count(seq) != 0) return true;
                usleep(500);
            }
        }
        return false;
    }
    std::vector<std::string> node_lines(const std::string& text) const {
        std::vector<std::string> out;
        for (const auto& l : node->lines())
            if (l.text.find(text) != std::string::npos) out.push_back(l.text);
        return out;
    }
    // Totals from the node's discard lines for link set 1: (sum of the
    // "discarded" values, last "total").
    std::pair<std::uint64_t, std::uint64_t> discards() const {
        const std::string key = "link congested, MSUs discarded:ls/link/discarded/total follow:1:0:";
        std::uint64_t sum = 0, total = 0;
        for (const auto& l : node_lines(key)) {
            const char* v = l.c_str() + l.find(key) + key.size();
            char* end = nullptr;
            sum += std::strtoull(v, &end, 10);
            total = std::strtoull(end + 1, nullptr, 10);
        }
        return {sum, total};
    }
    // Free buffers from the node's audit line, or -1.
    long audit_free() {
        const std::string key = "W:init:main_loop_pass:audit:free buffers/running timers follow:";
        std::size_t before = node_lines(key).size();
        node->send_signal(SIGUSR1);
        for (int i = 0; i < 200 && node_lines(key).size() == before; ++i) run_ms(10);
        auto l = node_lines(key);
        if (l.size() == before) return -1;
        return std::atol(l.back().c_str() + key.size());
    }
};

}  // namespace

TEST_F(CongestionNet, TransitAboveTheBitRateAndAFarEndThatStopsAcknowledging) {
    start_node();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(flows(to_y, 15000)) << node->dump();
    ASSERT_TRUE(flows(to_z, 5000)) << node->dump();

    // 1. Transit to Y at about three times what its 64 kbit/s link carries
    //    (27 octets a signal unit on the line: some 296 a second), for 10 s,
    //    beside a stream to Z.
    // (The probes above that found no route yet are not part of the count.)
    const std::uint32_t sent_base = to_y.sent;
    const std::size_t got_base = to_y.got.size();
    const std::uint32_t z_sent_base = to_z.sent;
    const std::size_t z_got_base = to_z.got.size();
    traffic(900, 200, 10000);
    run_ms(3000);   // the node's buffer towards Y drains
    ASSERT_TRUE(node->running()) << node->dump();
    EXPECT_TRUE(node_lines("F:").empty()) << node->dump();
    EXPECT_EQ(to_z.got.size() - z_got_base, to_z.sent - z_sent_base) << "Z lost MSUs";
    EXPECT_EQ(to_z.duplicated + to_y.duplicated, 0u);
    EXPECT_EQ(y_failures, 0);   // congestion alone never takes the link out of service
    EXPECT_FALSE(node_lines("link tx congest ONSET:facility/slot/ls/link:0:1:1:0").empty());
    EXPECT_FALSE(node_lines("link tx congest CEASE:facility/slot/ls/link:0:1:1:0").empty());
    // Every MSU that did not reach Y is one the node counted as discarded;
    // so were some of the node's own link tests on that link (timer 36 is
    // 2 s here: at most 6 in the 10 s and the drain).
    auto [sum, total] = discards();
    const std::uint64_t lost = (to_y.sent - sent_base) - (to_y.got.size() - got_base);
    EXPECT_GE(total, lost);
    EXPECT_LE(total, lost + 7);
    EXPECT_EQ(sum, total);
    EXPECT_GT(lost, (to_y.sent - sent_base) / 3) << "the link was not overloaded";
    // One discard line a second at most (plus the one at cease).
    const std::size_t discard_lines = node_lines("MSUs discarded:ls/link/discarded/total follow:1:0:").size();
    EXPECT_LE(discard_lines, 13u);
    // X heard of the congestion towards Y: TFCs about SP 4, one a second at most.
    EXPECT_GE(tfc_dest.size(), 5u);
    EXPECT_LE(tfc_dest.size(), 12u);
    for (std::uint32_t d : tfc_dest) EXPECT_EQ(d, SP_Y);
    std::printf("[ figures  ] 10 s at 900/s to Y: sent %u received %zu discarded %llu, %zu discard lines, %zu TFCs; Z %u/%zu\n",
                to_y.sent - sent_base, to_y.got.size() - got_base, static_cast<unsigned long long>(total),
                discard_lines, tfc_dest.size(), to_z.sent - z_sent_base, to_z.got.size() - z_got_base);

    // 2. Flow resumes: a steady stream below the bit rate arrives whole.
    std::uint32_t y0 = to_y.sent;
    std::size_t got0 = to_y.got.size();
    traffic(100, 0, 2000);
    run_ms(1000);
    EXPECT_EQ(to_y.got.size() - got0, to_y.sent - y0);

    // 3. Y stops acknowledging under load (its FISUs keep coming): MTP2's T7
    //    takes the link out of service at the node; Z keeps its traffic.
    const std::size_t mark = node->lines().size();
    const std::uint32_t z0 = to_z.sent;
    const std::size_t zgot0 = to_z.got.size();
    tarnel_emu_card_hold(y.card, 0, 0, -1);
    // Y also sends 1,000 SLTMs, none of whose SLTAs it will take.
    int sltms = 0;
    for (int tries = 0; sltms < 1000 && tries < 20000; ++tries) {
        msu_bfr m{};
        m.facility = 0, m.slot = 0, m.linkset = 1, m.link = 0;
        m.data[MSU_SIO] = 0x81;
        msu_set_label(&m, NODE, SP_Y, 0);
        m.data[MSU_H0H1] = 0x11;
        m.data[9] = 4 << 4;
        for (int i = 10; i < 14; ++i) m.data[i] = static_cast<std::uint8_t>(i);
        m.length = 3 + 11 + 2;
        if (y.ioctl(TARNEL_IOCS_PUTMSU, &m) == 0)
            sltms++;
        else
            pump();
    }
    EXPECT_EQ(sltms, 1000);
    traffic(500, 200, 4000);
    bool failed = false;
    for (std::size_t i = mark; i < node->lines().size(); ++i)
        if (node->lines()[i].text.find("Link Out of Service:LS/LINK id follow::1:0") != std::string::npos) failed = true;
    EXPECT_TRUE(failed) << node->dump();
    tarnel_emu_card_hold(y.card, 0, 0, 0);
    run_ms(1000);
    EXPECT_EQ(to_z.got.size() - zgot0, to_z.sent - z0) << "Z lost MSUs while Y was stuck";
    ASSERT_TRUE(node->running()) << node->dump();

    // 4. Y recovered: traffic to it flows again, whole.
    ASSERT_TRUE(flows(to_y, 15000)) << node->dump();
    y0 = to_y.sent;
    got0 = to_y.got.size();
    traffic(100, 50, 2000);
    run_ms(1000);
    EXPECT_EQ(to_y.got.size() - got0, to_y.sent - y0);
    EXPECT_TRUE(node_lines("F:").empty()) << node->dump();
    EXPECT_EQ(audit_free(), static_cast<long>(MSU_POOL_SIZE));
    ASSERT_TRUE(node->running());
}
