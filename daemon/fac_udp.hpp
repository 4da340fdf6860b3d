// Crosslink to the mate node: configured, but it carries no traffic.
#pragma once

#include "daemon/mtp3_balloc.hpp"

int send_on_crosslink(msu_bfr* b);
void crosslink_keepalive(int value);
void disable_crosslink();

// State of the crosslink: 12 available, 6 not available (the only state this
// node ever has, since the crosslink is never enabled).
constexpr int XLINK_STATE_NOT_AVAILABLE = 6;
constexpr int XLINK_STATE_AVAILABLE = 12;
extern int crosslink_state;
