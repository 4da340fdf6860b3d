// Crosslink to the mate node: configured, but it carries no traffic.
#pragma once

#include "daemon/mtp3_balloc.hpp"

int send_on_crosslink(msu_bfr* b);
void crosslink_keepalive(int value);
void disable_crosslink();
