// Layer-4 side, not yet built: the senders keep their call sites and release
// the buffer they are given, so no buffer is ever lost.
#include "daemon/mtp3_l4_m3ua.hpp"

void init_L4() {}
void set_L4_fds() {}
void check_L4_sockets() {}
void send_isup_to_L4(msu_bfr* b) { mtp3_bfree(b, 60); }
void send_sccp_to_L4(msu_bfr* b) { mtp3_bfree(b, 60); }
void transfer_mtp3_to_m3ua(msu_bfr* b) { mtp3_bfree(b, 98); }
void control_to_L4(int, std::uint32_t, int) {}
void control_to_L4_queue(std::uint32_t, int) {}
void control_to_L4_tra(int) {}
void flush_L4_dpc_queue(int, int) {}
