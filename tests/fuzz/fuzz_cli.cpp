// libFuzzer target: the input is one command datagram handed to the command
// channel's dispatcher, on a node with one link set of two links toward SP 2
// and a route to it.  Card commands go to a backend that accepts everything.
// No datagram may end the process: a fatal line traps, and so does a buffer
// that did not go back to the pool.
#include <cstdint>
#include <cstring>

#include "common/fwmsg.hpp"
#include "daemon/cli.hpp"
#include "daemon/init.hpp"
#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "daemon/mtp3_smh.hpp"
#include "daemon/mtp3_srm.hpp"
#include "daemon/mtp3_timer.hpp"

namespace {
[[noreturn]] void trapping_end(const char*, const char*, const char*) { __builtin_trap(); }
void discard_line(const char*) {}
int accepting_card(int, unsigned long, unsigned long) { return 0; }

void build_node() {
    std::memset(facility_table, 0, sizeof facility_table);
    std::memset(mtp2link_table, 0, sizeof mtp2link_table);
    std::memset(&box_config, 0, sizeof box_config);
    std::memset(route_table, 0, sizeof route_table);
    box_config.own_pc = 1;
    std::strcpy(box_config.cli_remote_addr, "127.0.0.1");
    box_config.cli_remote_port = 9;
    linkset_rec& ls = box_config.linksets[0];
    ls.configured = 1;
    ls.facility_type = FACILITY_TYPE_CARD;
    ls.apc = 2;
    ls.path_count = 1;
    ls.paths[0] = 0;
    for (int l = 0; l < 2; ++l) {
        ls.links[l].configured = 1;
        ls.links[l].slc = l;
        ls.links[l].slot = l;
    }
    box_config.paths[0] = path_rec{1, 0, -1};
    route_table[0].configured = -1;
    route_table[0].dpc = 2;
    route_table[0].protocol = ROUTE_PROTOCOL_MTP3;
    route_table[0].primary = route_path{0, 0, -1, TFA_SIGNAL, TFA_SIGNAL};
    route_table[0].alternate = route_path{-1, -1, -1, TFA_SIGNAL, TFA_SIGNAL};
    mtp3_init_timers();
    register_mtp3_timers();
    mtp3_smh_init();
    mtp3_srm_init();
    show_msu = 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool pool_ready = false;
    if (!pool_ready) {
        mtp3_binit();
        pool_ready = true;
    }
    log_set_capture(discard_line);
    log_settings.repository = 0;
    log_settings.verbose_mode = -1;
    log_settings.verbose_group = (size & 1) != 0 ? 20 : 2;
    log_settings.warning_level = 99;
    log_settings.end_handler = trapping_end;
    set_tarnel_backend(accepting_card);
    cli_fd = -1;  // replies fail with a warning
    build_node();

    std::uint8_t buffer[CLI_BUFFER_SIZE];
    const std::size_t n = size < sizeof buffer ? size : sizeof buffer;
    std::memcpy(buffer, data, n);
    discrim_cli_msg(buffer, static_cast<int>(n));
    // Whatever the command started, what it sent went back to the pool.
    if (mtp3_bfree_count() != MSU_POOL_SIZE) __builtin_trap();
    return 0;
}
