#include "daemon/fac_udp.hpp"

int send_on_crosslink(msu_bfr*) { return 0; }
void crosslink_keepalive(int) {}
void disable_crosslink() {}
