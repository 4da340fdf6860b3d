// Software card round trip: a peer card sends a transit MSU over loopback
// UDP to the node's card; transfer_card_L2_to_L3 takes it up, routing sends
// it out through txc_send_msu on another link, and the peer receives it back.
// Both cards and the node run in this one thread, so the CPU time per MSU
// covers both MTP2 ends, the node's MTP3 and the kernel's UDP work.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/fwmsg.hpp"
#include "daemon/init.hpp"
#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "daemon/mtp3_smh.hpp"
#include "netcfg/netbuild.hpp"
#include "netcfg/node_config.hpp"
#include "sim/mtp2_link.hpp"
#include "sim/tarnel_emu.hpp"

namespace {

constexpr std::uint32_t OWN_PC = 100;
constexpr std::uint32_t TRANSIT_DPC = 900;

void quiet(const char*) {}

std::uint16_t port_base() { return static_cast<std::uint16_t>(20000 + (getpid() % 20000)); }

struct bench_rig {
    tarnel_emu_card* peer = nullptr;
    facility_rec peer_table[MAX_FACILITIES] = {};
    std::string dir;
    bool up = false;
};
bench_rig rig;

// Short proving so that set-up is quick; T7 1 s.
constexpr std::uint32_t MTP2_TIMERS_US[8] = {2000000, 2000000, 1000000, 20000, 100000, 1000000, 1000000, 10000};

int peer_ioctl(unsigned long request, const void* arg) {
    return tarnel_emu_card_ioctl(rig.peer, request, reinterpret_cast<unsigned long>(arg));
}

// Node: link set 0 (arrival, apc 200) and link set 1 (departure, apc 300),
// one link each on slots 0 and 1; route to 900 over link set 1.
// Signal units sent by all four MTP2 ends once the links are in service.
std::uint64_t sent_fisus = 0, sent_msus = 0;
void count_sent(void*, int, int, int outgoing, const std::uint8_t*, int length) {
    if (outgoing == 0) return;
    if (length == MTP2_HEADER_OCTETS) sent_fisus++;
    if (length > MTP2_HEADER_OCTETS + 2) sent_msus++;
}

bool rig_up() {
    if (rig.up) return true;
    log_set_capture(quiet);
    log_settings.verbose_mode = 0;
    log_settings.warning_level = -1;
    mtp3_binit();
    std::memset(facility_table, 0, sizeof facility_table);
    std::memset(&box_config, 0, sizeof box_config);
    std::memset(route_table, 0, sizeof route_table);

    char tmpl[] = "/tmp/velarn_bench_sim_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    rig.dir = tmpl;
    const std::uint16_t p = port_base();
    const auto P = [p](int i) { return static_cast<std::uint16_t>(p + i); };
    std::string node_conf = rig.dir + "/node.conf", peer_conf = rig.dir + "/peer.conf";
    write_file(node_conf, card_config({{P(0), P(2)}, {P(1), P(3)}}, {0, 0}, "onset 0"));
    write_file(peer_conf, card_config({{P(2), P(0)}, {P(3), P(1)}}, {0, 0}, "onset 0"));
    char why[256] = "";
    if (tarnel_emu_open(node_conf.c_str(), why, sizeof(why)) != 0) {
        std::fprintf(stderr, "node card: %s\n", why);
        return false;
    }
    rig.peer = tarnel_emu_card_open(peer_conf.c_str(), why, sizeof(why));
    if (rig.peer == nullptr) {
        std::fprintf(stderr, "peer card: %s\n", why);
        return false;
    }
    set_tarnel_backend(tarnel_emu_ioctl);
    tarnel_fd = 0;

    for (int ls = 0; ls < 2; ls++) {
        netbuild_card_slot(facility_table, 0, ls, ls, 0, MTP2_TIMERS_US);
        netbuild_card_slot(rig.peer_table, 0, ls, ls, 0, MTP2_TIMERS_US);
    }
    if (tarnel_ioctl(tarnel_fd, TARNEL_IOCS_OPSPARMS, reinterpret_cast<unsigned long>(facility_table)) != 0 ||
        peer_ioctl(TARNEL_IOCS_OPSPARMS, rig.peer_table) != 0)
        return false;

    box_config.own_pc = OWN_PC;
    for (int ls = 0; ls < 2; ls++) {
        netbuild_linkset(ls, ls == 0 ? 200 : 300, {0}, 2, 0);
        netbuild_link_place(ls, 0, 0, ls);
    }
    netbuild_path(0, 1, -1);
    netbuild_route(0, TRANSIT_DPC, 0);
    mtp3_smh_init();
    netbuild_in_service(1, {0});

    // Both ends of both links: power on, start, wait for in service.  The
    // node's status messages are taken here, not given to MTP3.
    for (int ls = 0; ls < 2; ls++) {
        lsc_request_rec q{ls, 0, -1};
        tarnel_ioctl(tarnel_fd, TARNEL_IOCS_POWER_ON, reinterpret_cast<unsigned long>(&q));
        peer_ioctl(TARNEL_IOCS_POWER_ON, &q);
        tarnel_ioctl(tarnel_fd, TARNEL_IOCS_START, reinterpret_cast<unsigned long>(&q));
        peer_ioctl(TARNEL_IOCS_START, &q);
    }
    for (int i = 0; i < 20000; i++) {
        tarnel_emu_card_poll(tarnel_emu_default_card());
        tarnel_emu_card_poll(rig.peer);
        bool all = true;
        for (int s = 0; s < 2; s++) {
            all = all && tarnel_emu_card_link(tarnel_emu_default_card(), 0, s)->state == MTP2_STATE_IN_SERVICE &&
                  tarnel_emu_card_link(rig.peer, 0, s)->state == MTP2_STATE_IN_SERVICE;
        }
        if (all) break;
        usleep(100);
    }
    msu_bfr m;
    while (tarnel_ioctl(tarnel_fd, TARNEL_IOCG_GETMSU, reinterpret_cast<unsigned long>(&m)) > 0) {}
    while (peer_ioctl(TARNEL_IOCG_GETMSU, &m) > 0) {}
    for (int s = 0; s < 2; s++)
        if (tarnel_emu_card_link(tarnel_emu_default_card(), 0, s)->state != MTP2_STATE_IN_SERVICE) return false;
    tarnel_emu_card_set_tap(tarnel_emu_default_card(), count_sent, nullptr);
    tarnel_emu_card_set_tap(rig.peer, count_sent, nullptr);
    rig.up = true;
    return true;
}

// An ISUP MSU for 900 from 321, 20 octets, sent by the peer on slot 0.
void peer_send(msu_bfr* m, int sls) {
    std::memset(m, 0, sizeof(*m));
    m->facility = 0;
    m->slot = 0;
    m->linkset = 0;
    m->link = 0;
    m->data[MSU_SIO] = sio_encode(SI_ISUP, 0, 2);
    msu_set_label(m, TRANSIT_DPC, 321, sls);
    for (int i = MSU_LABEL + LABEL_OCTETS; i < 23; i++) m->data[i] = static_cast<std::uint8_t>(i);
    m->length = msu_length_for(23 - MSU_SIO - 1 - LABEL_OCTETS);
    peer_ioctl(TARNEL_IOCS_PUTMSU, m);
}

// Runs the node and the peer until the peer has n MSUs back on slot 1.
bool run_until_back(int n) {
    msu_bfr m;
    int back = 0;
    for (long spins = 0; spins < 10000000; spins++) {
        transfer_card_L2_to_L3();
        while (peer_ioctl(TARNEL_IOCG_GETMSU, &m) > 0)
            if (m.msg_type == MSG_TYPE_MSU && m.slot == 1) back++;
        if (back >= n) return true;
    }
    return false;
}

void BM_SimRoundTrip(benchmark::State& state) {
    if (!rig_up()) {
        state.SkipWithError("software cards not in service");
        return;
    }
    const int batch = static_cast<int>(state.range(0));
    msu_bfr m;
    std::size_t free_before = mtp3_bfree_count();
    const std::uint64_t fisus_before = sent_fisus, msus_before = sent_msus;
    struct timespec c0, c1;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    for (auto _ : state) {
        for (int i = 0; i < batch; i++) peer_send(&m, i & 15);
        if (!run_until_back(batch)) {
            state.SkipWithError("MSUs lost");
            break;
        }
    }
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    double cpu_us = static_cast<double>(c1.tv_sec - c0.tv_sec) * 1e6 + static_cast<double>(c1.tv_nsec - c0.tv_nsec) / 1e3;
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["cpu_us/MSU"] = cpu_us / static_cast<double>(state.iterations() * batch);
    state.counters["MSU/s"] = benchmark::Counter(static_cast<double>(state.iterations() * batch),
                                                 benchmark::Counter::kIsRate);
    state.counters["retx"] = tarnel_emu_card_link(rig.peer, 0, 0)->retransmissions +
                             tarnel_emu_card_link(tarnel_emu_default_card(), 0, 1)->retransmissions;
    // FISUs per MSU on the wire, both links, both directions.
    state.counters["FISU/MSU"] = static_cast<double>(sent_fisus - fisus_before) /
                                 static_cast<double>(sent_msus > msus_before ? sent_msus - msus_before : 1);
    if (mtp3_bfree_count() != free_before) state.SkipWithError("buffers leaked");
}
// One MSU in flight (latency bound), and batches of 16 and 48 within the window.
BENCHMARK(BM_SimRoundTrip)->Arg(1)->Arg(16)->Arg(48)->UseRealTime();

}  // namespace
