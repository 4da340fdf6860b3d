// Layer-4 path.  The conversions alone (MSU to DATA; DATA checked and turned
// into a pool buffer), and the whole path over real sockets: a layer-4 peer
// sends DATA over loopback UDP to the node's ISUP queue; check_L4_sockets
// takes it, routing sends the MSU on a software-card link; the card at the
// far end plays the adjacent node and sends it straight back addressed to
// this node; distribution hands it to send_isup_to_L4, which sends the DATA
// to the peer.  Everything runs in this one thread, so the CPU time per MSU
// covers the layer-4 side of both nodes of a call path, both MTP2 ends and
// the kernel's UDP work.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/conf.hpp"
#include "common/fwmsg.hpp"
#include "common/m3ua_encode.hpp"
#include "daemon/init.hpp"
#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_l4_m3ua.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "daemon/mtp3_smh.hpp"
#include "netcfg/netbuild.hpp"
#include "netcfg/node_config.hpp"
#include "sim/mtp2_link.hpp"
#include "sim/tarnel_emu.hpp"

std::uint64_t bench_heap_calls();

namespace {

constexpr std::uint32_t OWN_PC = 100;
constexpr std::uint32_t ADJ_PC = 200;
constexpr int USER_OCTETS = 20;

void quiet(const char*) {}

// ---------------------------------------------------------------- conversions

msu_bfr isup_msu() {
    msu_bfr m;
    std::memset(&m, 0, sizeof m);
    m.data[MSU_SIO] = sio_encode(SI_ISUP, 0, 2);
    msu_set_label(&m, OWN_PC, ADJ_PC, 5);
    for (int i = 0; i < USER_OCTETS; ++i) m.data[MSU_LABEL + LABEL_OCTETS + i] = static_cast<std::uint8_t>(i);
    m.length = 10 + USER_OCTETS;
    return m;
}

void BM_L4MsuToData(benchmark::State& state) {
    log_set_capture(quiet);
    log_settings.verbose_mode = 0;
    const msu_bfr m = isup_msu();
    std::uint8_t out[M3UA_MAX_MSG];
    std::uint64_t heap = 0;
    for (auto _ : state) {
        const std::uint64_t h0 = bench_heap_calls();
        benchmark::DoNotOptimize(mtp2_to_m3ua(&m, out));
        benchmark::ClobberMemory();
        heap += bench_heap_calls() - h0;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["heap_allocs_per_msu"] = benchmark::Counter(
        static_cast<double>(heap) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_L4MsuToData);

void BM_L4DataToMsu(benchmark::State& state) {
    log_set_capture(quiet);
    log_settings.verbose_mode = 0;
    mtp3_binit();
    std::uint8_t user[USER_OCTETS] = {};
    std::uint8_t msg[M3UA_MAX_MSG];
    const int n = m3ua_build_data(msg, OWN_PC, ADJ_PC, 5, 0, 2, 5, user, USER_OCTETS);
    std::uint64_t heap = 0;
    for (auto _ : state) {
        if (m3ua_data_check(msg, n) != M3UA_DATA_OK) state.SkipWithError("check failed");
        const std::uint64_t h0 = bench_heap_calls();
        msu_bfr* b = m3ua_data_to_msu(msg);
        benchmark::DoNotOptimize(b);
        mtp3_bfree(b, 0);
        heap += bench_heap_calls() - h0;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["heap_allocs_per_msu"] = benchmark::Counter(
        static_cast<double>(heap) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_L4DataToMsu);

// ---------------------------------------------------------------- whole path

struct l4_rig {
    tarnel_emu_card* far = nullptr;
    facility_rec far_table[MAX_FACILITIES] = {};
    int peer_fd = -1;
    std::uint16_t node_port = 0;
    bool up = false;
};
l4_rig rig;

std::uint16_t port_base() { return static_cast<std::uint16_t>(22000 + (getpid() % 18000)); }

constexpr std::uint32_t MTP2_TIMERS_US[8] = {2000000, 2000000, 1000000, 20000, 100000, 1000000, 1000000, 10000};

int far_ioctl(unsigned long request, const void* arg) {
    return tarnel_emu_card_ioctl(rig.far, request, reinterpret_cast<unsigned long>(arg));
}

// Node: link set 0 (apc 200) of one link on slot 0, route to 200; ISUP route
// 0 takes CIC 0..4095 from 200; the layer-4 queues over UDP.
bool rig_up() {
    if (rig.up) return true;
    log_set_capture(quiet);
    log_settings.verbose_mode = 0;
    log_settings.warning_level = -1;
    mtp3_binit();
    std::memset(facility_table, 0, sizeof facility_table);
    std::memset(&box_config, 0, sizeof box_config);
    std::memset(route_table, 0, sizeof route_table);
    char tmpl[] = "/tmp/velarn_bench_l4_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    const std::string dir = tmpl;
    const std::uint16_t p = port_base();
    const auto P = [p](int i) { return static_cast<std::uint16_t>(p + i); };
    write_file(dir + "/node.conf", card_config({{P(0), P(1)}}, {0}, "onset 0"));
    write_file(dir + "/far.conf", card_config({{P(1), P(0)}}, {0}, "onset 0"));
    rig.node_port = static_cast<std::uint16_t>(p + 2);  // node's normal and high-priority queues: p+2, p+3
    const std::uint16_t peer_port = static_cast<std::uint16_t>(p + 4);
    write_file(dir + "/velarn.conf", "[INB_ROUTES_ISUP]\n0 100 200 0 4095 127.0.0.1 " + std::to_string(rig.node_port) +
                                         " 127.0.0.1 " + std::to_string(peer_port) + "\nend\n[INB_ROUTES_SCCP]\nend\n");
    char why[256] = "";
    if (tarnel_emu_open((dir + "/node.conf").c_str(), why, sizeof(why)) != 0) return false;
    rig.far = tarnel_emu_card_open((dir + "/far.conf").c_str(), why, sizeof(why));
    if (rig.far == nullptr) return false;
    set_tarnel_backend(tarnel_emu_ioctl);
    tarnel_fd = 0;
    netbuild_card_slot(facility_table, 0, 0, 0, 0, MTP2_TIMERS_US);
    netbuild_card_slot(rig.far_table, 0, 0, 0, 0, MTP2_TIMERS_US);
    if (tarnel_ioctl(tarnel_fd, TARNEL_IOCS_OPSPARMS, reinterpret_cast<unsigned long>(facility_table)) != 0 ||
        far_ioctl(TARNEL_IOCS_OPSPARMS, rig.far_table) != 0)
        return false;

    box_config.own_pc = OWN_PC;
    netbuild_linkset(0, ADJ_PC, {0}, 2, 0);
    netbuild_link_place(0, 0, 0, 0);
    netbuild_path(0, 0, -1);
    netbuild_route(0, ADJ_PC, 0);
    mtp3_smh_init();
    netbuild_in_service(0, {0});

    setenv("VELARN_L4_TRANSPORT", "udp", 1);
    open_conf_file((dir + "/velarn.conf").c_str());
    init_L4();
    rig.peer_fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(peer_port);
    if (bind(rig.peer_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;

    lsc_request_rec q{0, 0, -1};
    tarnel_ioctl(tarnel_fd, TARNEL_IOCS_POWER_ON, reinterpret_cast<unsigned long>(&q));
    far_ioctl(TARNEL_IOCS_POWER_ON, &q);
    tarnel_ioctl(tarnel_fd, TARNEL_IOCS_START, reinterpret_cast<unsigned long>(&q));
    far_ioctl(TARNEL_IOCS_START, &q);
    for (int i = 0; i < 20000; i++) {
        tarnel_emu_card_poll(tarnel_emu_default_card());
        tarnel_emu_card_poll(rig.far);
        if (tarnel_emu_card_link(tarnel_emu_default_card(), 0, 0)->state == MTP2_STATE_IN_SERVICE &&
            tarnel_emu_card_link(rig.far, 0, 0)->state == MTP2_STATE_IN_SERVICE)
            break;
        usleep(100);
    }
    msu_bfr m;
    while (tarnel_ioctl(tarnel_fd, TARNEL_IOCG_GETMSU, reinterpret_cast<unsigned long>(&m)) > 0) {}
    while (far_ioctl(TARNEL_IOCG_GETMSU, &m) > 0) {}
    rig.up = tarnel_emu_card_link(tarnel_emu_default_card(), 0, 0)->state == MTP2_STATE_IN_SERVICE;
    return rig.up;
}

// One pass of the node's main loop without the scheduler switches; the far
// card sends every MSU it receives back, addressed to this node.
void node_pass() {
    transfer_card_L2_to_L3();
    FD_ZERO(&read_fds);
    set_L4_fds();
    timeval tv{0, 0};
    if (select(max_fd + 1, &read_fds, nullptr, nullptr, &tv) > 0) check_L4_sockets();
    msu_bfr m;
    while (far_ioctl(TARNEL_IOCG_GETMSU, &m) > 0) {
        if (m.msg_type != MSG_TYPE_MSU) continue;
        msu_set_label(&m, OWN_PC, ADJ_PC, msu_sls(&m));
        far_ioctl(TARNEL_IOCS_PUTMSU, &m);
    }
}

void BM_L4PathAcrossCardLink(benchmark::State& state) {
    if (!rig_up()) {
        state.SkipWithError("software cards not in service");
        return;
    }
    const int batch = static_cast<int>(state.range(0));
    std::uint8_t user[USER_OCTETS];
    std::uint8_t msg[M3UA_MAX_MSG];
    sockaddr_in node{};
    node.sin_family = AF_INET;
    node.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    node.sin_port = htons(rig.node_port);
    const std::size_t free_before = mtp3_bfree_count();
    std::uint64_t back_total = 0;
    const std::uint64_t h = bench_heap_calls();
    struct timespec c0, c1;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            // ISUP, CIC i, from the adjacent node's user to it: routed out on the link.
            user[0] = static_cast<std::uint8_t>(i);
            user[1] = 0;
            user[2] = 0x01;
            const int n = m3ua_build_data(msg, OWN_PC, ADJ_PC, i & 15, 0, 2, 5, user, USER_OCTETS);
            sendto(rig.peer_fd, msg, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&node), sizeof node);
        }
        int back = 0;
        for (long spins = 0; back < batch && spins < 2000000; ++spins) {
            node_pass();
            while (recv(rig.peer_fd, msg, sizeof msg, MSG_DONTWAIT) > 0) ++back;
        }
        back_total += static_cast<std::uint64_t>(back);
        if (back < batch) {
            state.SkipWithError("DATA lost");
            break;
        }
    }
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    const double cpu_us =
        static_cast<double>(c1.tv_sec - c0.tv_sec) * 1e6 + static_cast<double>(c1.tv_nsec - c0.tv_nsec) / 1e3;
    state.SetItemsProcessed(static_cast<std::int64_t>(back_total));
    state.counters["cpu_us/MSU"] = cpu_us / static_cast<double>(back_total ? back_total : 1);
    state.counters["MSU/s"] = benchmark::Counter(static_cast<double>(back_total), benchmark::Counter::kIsRate);
    state.counters["heap_allocs_per_msu"] = benchmark::Counter(static_cast<double>(bench_heap_calls() - h) /
                                                               static_cast<double>(back_total ? back_total : 1));
    if (mtp3_bfree_count() != free_before) state.SkipWithError("buffers leaked");
}
// One message in flight, and batches of 16 and 48.
BENCHMARK(BM_L4PathAcrossCardLink)->Arg(1)->Arg(16)->Arg(48)->UseRealTime();

}  // namespace
