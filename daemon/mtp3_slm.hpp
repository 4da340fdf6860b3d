// Link set control and link set activation control.
#pragma once

#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_timer.hpp"

constexpr int LLSC_STATE_INACTIVE = 0;
constexpr int LLSC_STATE_ACTIVE = 1;

constexpr int LSAC_STATE_INACTIVE = 0;
constexpr int LSAC_STATE_ARS = 1;
constexpr int LSAC_STATE_ACTIVE = 2;
constexpr int LSAC_STATE_FAILED = 3;
constexpr int LSAC_STATE_WAIT = 4;

constexpr int LSAC_CAUSE_ACTIVATE_LINK = 130;
constexpr int LSAC_CAUSE_DEACTIVATE_LINK = 131;
constexpr int LSAC_CAUSE_DATA_LINK = 132;
constexpr int LSAC_CAUSE_EMERGENCY = 133;
constexpr int LSAC_CAUSE_EMERGENCY_CEASES = 134;
constexpr int LSAC_CAUSE_CHANGEOVER_ORDER = 146;
constexpr int LSAC_CAUSE_RESTART_LINK = 147;
constexpr int LSAC_CAUSE_T17_EXPIRY = 148;

constexpr int LLSC_CAUSE_ACTIVATE = 120;
constexpr int LLSC_CAUSE_RESTART = 122;
constexpr int LLSC_CAUSE_LINK_DEACTIVATED = 125;
constexpr int LLSC_CAUSE_LINK_FAILED = 126;
constexpr int LLSC_CAUSE_EMERGENCY = 128;
constexpr int LLSC_CAUSE_EMERGENCY_CEASES = 129;

void mtp3_llsc(int cause, int linkset, int caller);
void mtp3_lsac(int cause, msu_bfr* b, int linkset, int link, int caller);
void mtp3_lsac_inactive(int cause, msu_bfr* b, int linkset, int link, int caller);
void mtp3_lsac_ars(int cause, msu_bfr* b, int linkset, int link, int caller);
void mtp3_lsac_active(int cause, msu_bfr* b, int linkset, int link, int caller);
void lsac_wait_t17(int linkset, int link);
void llsc_activate_linkset(int linkset);

// Timer of link set activation, started with (link set, link): delay to avoid
// oscillation of initial alignment failure and link restart (Q.704 clause 16.8).
constexpr int MTP3_T17_LINK_RESTART_DELAY = 17;
extern const mtp3_timer_table slm_timers;
