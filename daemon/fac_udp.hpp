// Crosslink to the mate node: configured, but it carries no traffic.
#pragma once

#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_timer.hpp"

int send_on_crosslink(msu_bfr* b);
void crosslink_keepalive(int value);
void disable_crosslink();

// State of the crosslink: 12 available, 6 not available (the only state this
// node ever has, since the crosslink is never enabled).
constexpr int XLINK_STATE_NOT_AVAILABLE = 6;
constexpr int XLINK_STATE_AVAILABLE = 12;
extern int crosslink_state;

// Supervision of the mate's answer to a keep-alive, started with (-1, -1):
// on expiry the crosslink is not available.
constexpr int MTP3_T37_CROSSLINK_SUPERVISION = 37;
extern const mtp3_timer_table fac_udp_timers;
