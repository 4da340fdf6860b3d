// Link set control and link set activation control.
#pragma once

#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_timer.hpp"

constexpr int LLSC_STATE_INACTIVE = 0;
constexpr int LLSC_STATE_ACTIVE = 1;
constexpr int LLSC_STATE_COUNT = 2;  // states are 0 .. LLSC_STATE_COUNT - 1

constexpr int LSAC_STATE_INACTIVE = 0;
constexpr int LSAC_STATE_ARS = 1;
constexpr int LSAC_STATE_ACTIVE = 2;
constexpr int LSAC_STATE_FAILED = 3;
constexpr int LSAC_STATE_WAIT = 4;
constexpr int LSAC_STATE_COUNT = 5;  // states are 0 .. LSAC_STATE_COUNT - 1

constexpr int LSAC_CAUSE_ACTIVATE_LINK = 130;
constexpr int LSAC_CAUSE_DEACTIVATE_LINK = 131;
constexpr int LSAC_CAUSE_DATA_LINK = 132;
constexpr int LSAC_CAUSE_EMERGENCY = 133;
constexpr int LSAC_CAUSE_EMERGENCY_CEASES = 134;
// Causes 135 to 145 are taken by the state tables (as emergency, as "TODO or
// ignored", or as invalid) but sent by no procedure of this node.
constexpr int LSAC_CAUSE_RESERVED_135 = 135;
constexpr int LSAC_CAUSE_RESERVED_136 = 136;
constexpr int LSAC_CAUSE_RESERVED_137 = 137;
constexpr int LSAC_CAUSE_RESERVED_138 = 138;
constexpr int LSAC_CAUSE_RESERVED_139 = 139;
constexpr int LSAC_CAUSE_RESERVED_140 = 140;
constexpr int LSAC_CAUSE_RESERVED_141 = 141;
constexpr int LSAC_CAUSE_RESERVED_142 = 142;
constexpr int LSAC_CAUSE_RESERVED_143 = 143;
constexpr int LSAC_CAUSE_RESERVED_144 = 144;
constexpr int LSAC_CAUSE_RESERVED_145 = 145;
constexpr int LSAC_CAUSE_CHANGEOVER_ORDER = 146;
constexpr int LSAC_CAUSE_RESTART_LINK = 147;
constexpr int LSAC_CAUSE_T17_EXPIRY = 148;

constexpr int LLSC_CAUSE_ACTIVATE = 120;
// Causes 121, 123, 124 and 127 are taken by the state table ("TODO" in the
// active state) but sent by no procedure of this node.
constexpr int LLSC_CAUSE_RESERVED_121 = 121;
constexpr int LLSC_CAUSE_RESTART = 122;
constexpr int LLSC_CAUSE_RESERVED_123 = 123;
constexpr int LLSC_CAUSE_RESERVED_124 = 124;
constexpr int LLSC_CAUSE_LINK_DEACTIVATED = 125;
constexpr int LLSC_CAUSE_LINK_FAILED = 126;
constexpr int LLSC_CAUSE_RESERVED_127 = 127;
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
