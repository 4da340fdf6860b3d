// Crosslink to the mate node.  The duplex pair can be configured, but this
// node sends nothing over the crosslink: every offer is refused and the
// caller keeps its buffer.
#include "daemon/fac_udp.hpp"

#include "common/fwmsg.hpp"

namespace {
constexpr const char* FAC_UDP = "fac_udp";
}

int crosslink_state = XLINK_STATE_NOT_AVAILABLE;

int send_on_crosslink(msu_bfr* /*b*/) {
    // Offered for every transit MSU that finds no available path first:
    // limited like the other per-message warnings.
    static log_rate_limit disabled_limit;
    log_warning_limited(disabled_limit, FAC_UDP, "send_on_crosslink", 0, "function", "disabled");
    return 0;
}

// Timer 35 keep-alive: the crosslink is never enabled, so nothing is sent.
void crosslink_keepalive(int /*value*/) {}

void disable_crosslink() {
    log_warning(FAC_UDP, "disable_crosslink", 0, "crosslink", "NOT AVAILABLE");
    crosslink_state = XLINK_STATE_NOT_AVAILABLE;
}

namespace {
void crosslink_supervision_expired(int, int) { disable_crosslink(); }

constexpr mtp3_timer_action FAC_UDP_TIMER_ACTIONS[] = {
    {MTP3_T37_CROSSLINK_SUPERVISION, "crosslink supervision", crosslink_supervision_expired},
};
}  // namespace

const mtp3_timer_table fac_udp_timers{FAC_UDP_TIMER_ACTIONS};
