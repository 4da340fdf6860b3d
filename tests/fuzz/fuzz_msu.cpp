// libFuzzer target: an MSU received from a link, into message discrimination
// (mtp3_hmdc) of a node with two link sets in service, routes through them and
// a card that takes every message sent.  The first input octet picks the link
// it arrived on; the rest is the MSU (SIO, routing label, ...).  Each input
// starts from the same tables; afterwards the buffer pool must be whole and
// no fatal line may have been written (nothing from outside ends the node).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/conf.hpp"
#include "common/fwmsg.hpp"
#include "daemon/init.hpp"
#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "daemon/mtp3_smh.hpp"
#include "daemon/mtp3_srm.hpp"
#include "daemon/mtp3_stm.hpp"
#include "daemon/mtp3_timer.hpp"

namespace {
const char* const NODE =
    "[GLOBAL]\n0.8 ITU 1001\n"
    "[CLI]\n127.0.0.1 0\n127.0.0.1 0\n"
    "[CROSSLINK]\nNONE\n"
    "[FACILITIES]\n0 1 4 no\nend\n"
    "[MTP2LINKS]\n"
    "0 0 1 0 0 0 45.00 5.00 1.50 0.60 8.20 3.00 1.50 0.10\n"
    "1 0 2 0 1 0 45.00 5.00 1.50 0.60 8.20 3.00 1.50 0.10\n"
    "2 0 3 1 0 0 45.00 5.00 1.50 0.60 8.20 3.00 1.50 0.10\n"
    "3 0 4 1 1 0 45.00 5.00 1.50 0.60 8.20 3.00 1.50 0.10\n"
    "end\n";
const char* const NODE_TAIL =
    "[MTP3LINKSETS]\n"
    "0 2002 4 0 2 0 1 na na na na na na na na na na na na na na\n"
    "1 3003 4 0 2 2 3 na na na na na na na na na na na na na na\n"
    "end\n"
    "[PATHS]\n0 0 na\n1 1 na\n2 0 1\nend\n"
    "[OUTB_ROUTES]\n0 2002 MTP3 0 na no\n1 3003 MTP3 1 na no\n2 4004 MTP3 2 1 no\n3 5005 M3UA 0 na no\nend\n";

[[noreturn]] void fatal_is_a_finding(const char* file, const char* function, const char* text) {
    std::fprintf(stderr, "fatal line from outside input: %s:%s:%s\n", file, function, text);
    std::abort();
}
void discard_line(const char*) {}
int card_takes_everything(int, unsigned long, unsigned long) { return 0; }

facility_rec saved_facilities[MAX_FACILITIES];
mtp2link_rec saved_mtp2links[MAX_MTP2LINKS];
box_config_rec saved_box;
route_rec saved_routes[MAX_ROUTES];

void read_node() {
    const std::string path = "/tmp/velarn_fuzz_msu_" + std::to_string(getpid());
    std::string text = NODE;
    text += "[MTP3TIMERS]\n";
    for (int n = 1; n < MTP3_TIMER_COUNT; ++n) text += std::to_string(n) + " 1.00\n";
    text += NODE_TAIL;
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) std::abort();
    std::fputs(text.c_str(), f);
    std::fclose(f);
    open_conf_file(path.c_str());
    conf_global();
    conf_cli();
    conf_crosslink();
    conf_card_facilities();
    conf_mtp2links();
    conf_mtp3timers();
    conf_mtp3linksets();
    conf_paths();
    conf_routes();
    unlink(path.c_str());
    // Every link in service and available to traffic.
    for (int ls = 0; ls < 2; ++ls) {
        linkset_rec& set = box_config.linksets[ls];
        set.llsc_state = 1;
        for (auto& l : set.links) {
            if (l.configured == 0) continue;
            l.fail = 0;
            l.tlac_state = 0;
            l.sig_link_avail = -1;
        }
    }
    std::memcpy(saved_facilities, facility_table, sizeof facility_table);
    std::memcpy(saved_mtp2links, mtp2link_table, sizeof mtp2link_table);
    saved_box = box_config;
    std::memcpy(saved_routes, route_table, sizeof route_table);
}

void restore_node() {
    std::memcpy(facility_table, saved_facilities, sizeof facility_table);
    std::memcpy(mtp2link_table, saved_mtp2links, sizeof mtp2link_table);
    box_config = saved_box;
    std::memcpy(route_table, saved_routes, sizeof route_table);
    cbc_counter = 0;
    log_rate_limit_reset();
    mtp3_init_timers();
    register_mtp3_timers();
    mtp3_smh_init();
    mtp3_srm_init();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = false;
    if (!ready) {
        log_set_capture(discard_line);
        log_settings.repository = 0;
        log_settings.verbose_mode = 0;
        log_settings.warning_level = 99;
        log_settings.end_handler = fatal_is_a_finding;
        verbose_mode = 0;
        set_tarnel_backend(card_takes_everything);
        read_node();
        mtp3_binit();  // built once: every input must leave it whole
        ready = true;
    }
    if (size < 1) return 0;
    restore_node();
    msu_bfr* b = mtp3_balloc();
    if (b == nullptr) std::abort();
    const int ls = data[0] & 1;
    const int link = (data[0] >> 1) & 1;
    const ls_link& l = box_config.linksets[ls].links[link];
    b->facility = l.facility;
    b->slot = l.slot;
    b->linkset = ls;
    b->link = link;
    b->msg_type = MSG_TYPE_MSU;
    // The header octets, the MSU, two trailing octets: length = MSU + 5.
    constexpr std::size_t room = sizeof b->data - 5;
    const std::size_t n = size - 1 < room ? size - 1 : room;
    std::memset(b->data, 0, sizeof b->data);
    std::memcpy(b->data + 3, data + 1, n);
    b->length = static_cast<std::int32_t>(n + 5);
    mtp3_hmdc(b);
    // Whatever the MSU started (a test answer, a changeover, a route set
    // test) runs its timers out.
    mtp3_run_timers();
    if (mtp3_bfree_count() != MSU_POOL_SIZE) {
        std::fprintf(stderr, "buffer pool not whole: %zu free of %zu\n", mtp3_bfree_count(), MSU_POOL_SIZE);
        std::abort();
    }
    return 0;
}
