// libFuzzer target: the input is one message from a layer-4 daemon, handed to
// the receive path of an ISUP route (first input byte even) or of an SCCP
// route (odd), as coming from the route's own peer.  Whatever it holds, the
// message is checked against its received length before anything is copied,
// and every buffer taken for it goes back to the pool.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/fwmsg.hpp"
#include "common/m3ua_encode.hpp"
#include "daemon/init.hpp"
#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_l4_m3ua.hpp"
#include "daemon/mtp3_smh.hpp"
#include "daemon/mtp3_srm.hpp"
#include "daemon/mtp3_timer.hpp"

namespace {
struct fuzz_fatal {};

[[noreturn]] void throwing_end(const char*, const char*, const char*) { throw fuzz_fatal{}; }
void discard_line(const char*) {}

void route(inb_route_rec& r, std::uint32_t opc) {
    std::memset(&r, 0, sizeof r);
    r.configured = 1;
    r.dpc = 100;
    r.opc = opc;
    r.cic_end = 4095;
    r.fd = -1;  // nothing is sent: answers end in the send warning
    r.hp_fd = -1;
    std::strcpy(r.local_addr, "127.0.0.1");
    std::strcpy(r.remote_addr, "127.0.0.1");
    std::strcpy(r.hp_local_addr, "127.0.0.1");
    std::strcpy(r.hp_remote_addr, "127.0.0.1");
    r.local_port = 30000;
    r.remote_port = 30002;
    r.hp_local_port = 30001;
    r.hp_remote_port = 30003;
    r.remote_ip = htonl(INADDR_LOOPBACK);
}

void setup_once() {
    static bool done = false;
    if (done) return;
    done = true;
    log_set_capture(discard_line);
    log_settings.repository = 0;
    log_settings.verbose_mode = 0;
    log_settings.warning_level = 99;
    log_settings.end_handler = throwing_end;
    std::memset(&box_config, 0, sizeof box_config);
    std::memset(route_table, 0, sizeof route_table);
    box_config.own_pc = 100;
    mtp3_binit();
    mtp3_init_timers();
    register_mtp3_timers();
    mtp3_smh_init();
    mtp3_srm_init();
    route(inb_isup_routes[0], 201);
    route(inb_sccp_routes[0], 0xFFFFFFFFu);
    inb_isup_route_count = 1;
    inb_sccp_route_count = 1;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setup_once();
    if (size < 1) return 0;
    // The receive buffer of the daemon is 1500 octets; the message is copied
    // into one of exactly its own length so that any read past it is seen.
    const std::size_t n = size - 1 > 1500 ? 1500 : size - 1;
    auto* msg = static_cast<std::uint8_t*>(std::malloc(n > 0 ? n : 1));
    if (n > 0) std::memcpy(msg, data + 1, n);
    try {
        if ((data[0] & 1) == 0)
            receive_L4_isup_msg(msg, static_cast<int>(n), 0, htonl(INADDR_LOOPBACK), 30002);
        else
            receive_L4_sccp_msg(msg, static_cast<int>(n), 0, htonl(INADDR_LOOPBACK), 30003);
    } catch (const fuzz_fatal&) {
    }
    std::free(msg);
    if (mtp3_bfree_count() != MSU_POOL_SIZE) std::abort();
    return 0;
}
