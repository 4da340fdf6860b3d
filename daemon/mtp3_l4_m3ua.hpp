// Layer-4 user interface (ISUP and SCCP daemons) and destination status reports.
#pragma once

#include <cstdint>

#include "daemon/mtp3_balloc.hpp"

void init_L4();
void set_L4_fds();
void check_L4_sockets();
void send_isup_to_L4(msu_bfr* b);
void send_sccp_to_L4(msu_bfr* b);
void transfer_mtp3_to_m3ua(msu_bfr* b);

void control_to_L4(int cause, std::uint32_t pc, int caller);
void control_to_L4_queue(std::uint32_t pc, int linkset);
void control_to_L4_tra(int linkset);
void flush_L4_dpc_queue(int linkset, int caller);
