// Signalling traffic management: changeover, changeback, link inhibiting,
// traffic restart, route control, flow control, and the SNM message builders.
#pragma once

#include <cstdint>

#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_timer.hpp"

// Changeover.
constexpr int TCOC_STATE_IDLE = 0;
// States 1, 2, 4, 5, 6 and 8 are not used: a link found in one is fatal.
constexpr int TCOC_STATE_UNUSED_1 = 1;
constexpr int TCOC_STATE_UNUSED_2 = 2;
constexpr int TCOC_STATE_WAIT_ACK = 3;
constexpr int TCOC_STATE_UNUSED_4 = 4;
constexpr int TCOC_STATE_UNUSED_5 = 5;
constexpr int TCOC_STATE_UNUSED_6 = 6;
constexpr int TCOC_STATE_WAIT7 = 7;
constexpr int TCOC_STATE_UNUSED_8 = 8;
constexpr int TCOC_CAUSE_SIG_LINK_AVAILABLE = 90;
constexpr int TCOC_CAUSE_SIG_LINK_UNAVAILABLE = 91;
constexpr int TCOC_CAUSE_COO = 92;
constexpr int TCOC_CAUSE_COA = 93;
constexpr int TCOC_CAUSE_ECO = 94;
constexpr int TCOC_CAUSE_ECA = 95;
constexpr int TCOC_CAUSE_T1_EXPIRY = 99;
constexpr int TCOC_CAUSE_T2_EXPIRY = 100;
constexpr int TCOC_CAUSE_TIME_CONTROLLED = 104;

// Changeback.
constexpr int TCBC_STATE_IDLE = 0;
constexpr int TCBC_STATE_UNUSED_1 = 1;  // not used: a link found in it is fatal
constexpr int TCBC_STATE_FIRST_ATTEMPT = 2;
constexpr int TCBC_STATE_SECOND_ATTEMPT = 3;
constexpr int TCBC_STATE_TCD = 4;
constexpr int TCBC_CAUSE_SIG_LINK_AVAILABLE = 110;
constexpr int TCBC_CAUSE_CBD = 111;
constexpr int TCBC_CAUSE_CBA = 112;
constexpr int TCBC_CAUSE_RESERVED_113 = 113;  // sent by no procedure of this node
constexpr int TCBC_CAUSE_T3_EXPIRY = 114;
constexpr int TCBC_CAUSE_T4_EXPIRY = 115;
constexpr int TCBC_CAUSE_T5_EXPIRY = 116;
extern int cbc_counter;

// Link inhibiting and availability.
constexpr int TLAC_STATE_AVAIL = 0;
constexpr int TLAC_STATE_UNAVAIL = 1;
constexpr int TLAC_STATE_COUNT = 2;  // states are 0 .. TLAC_STATE_COUNT - 1
constexpr int TLAC_CAUSE_SIG_LINK_AVAILABLE = 50;
constexpr int TLAC_CAUSE_SIG_LINK_FAILED = 51;
constexpr int TLAC_CAUSE_RPO = 52;
constexpr int TLAC_CAUSE_COO = 54;
constexpr int TLAC_CAUSE_CHANGEBACK_TERMINATED = 55;
constexpr int TLAC_CAUSE_CHANGEOVER_EXECUTED = 56;
constexpr int TLAC_CAUSE_CHANGEOVER_NOT_REQUIRED = 57;
constexpr int TLAC_CAUSE_ECO = 58;
constexpr int TLAC_CAUSE_LOCAL_INHIBIT_TEST = 64;
constexpr int TLAC_CAUSE_REMOTE_UNINHIBIT = 70;
constexpr int TLAC_CAUSE_REMOTE_INHIBIT = 161;

// Traffic restart, route control, flow control.
constexpr int TPRC_STATE_IDLE = 0;
constexpr int TPRC_STATE_RESTARTED = 1;  // the node's restart has run
// States 2 and 3 are taken (with a "TODO" line) but entered by nothing.
constexpr int TPRC_STATE_RESERVED_2 = 2;
constexpr int TPRC_STATE_RESERVED_3 = 3;
constexpr int TPRC_CAUSE_TRAF_RESTART_ALLOWED = 40;
constexpr int TPRC_CAUSE_SP_RESTART_IND = 41;
constexpr int TSRC_STATE_AVAIL = 0;
// States 1 to 5 are taken (with a "TODO" line) but entered by nothing.
constexpr int TSRC_STATE_RESERVED_1 = 1;
constexpr int TSRC_STATE_RESERVED_2 = 2;
constexpr int TSRC_STATE_RESERVED_3 = 3;
constexpr int TSRC_STATE_RESERVED_4 = 4;
constexpr int TSRC_STATE_RESERVED_5 = 5;
constexpr int TSRC_CAUSE_SIG_LINK_AVAILABLE = 30;
constexpr int TSRC_CAUSE_SIG_LINK_UNAVAILABLE = 31;
constexpr int TSRC_CAUSE_REMOTE_INHIBIT = 32;
constexpr int TSRC_CAUSE_REMOTE_UNINHIBIT = 33;
constexpr int TSFC_STATE_RESTART = 0;
constexpr int TSFC_STATE_IDLE = 1;
constexpr int TSFC_CAUSE_DEST_ACCESSIBLE = 22;
constexpr int TSFC_CAUSE_DEST_INACCESSIBLE = 23;
constexpr int TSFC_CAUSE_DEST_CONGESTED = 20;   // a local user's MSU met a congested link
// Causes 21, 24, 25 and 26 are taken by the state table (24 to 26 pass their
// report code to layer 4) but sent by no procedure of this node.
constexpr int TSFC_CAUSE_RESERVED_21 = 21;
constexpr int TSFC_CAUSE_RESERVED_24 = 24;
constexpr int TSFC_CAUSE_RESERVED_25 = 25;
constexpr int TSFC_CAUSE_RESERVED_26 = 26;

// SNM message builders.
msu_bfr* build_snm_header(int sls, int linkset, std::uint8_t** h0h1);
void set_snm_h0h1(int h0, int h1, msu_bfr* b, std::uint8_t* h0h1);
void send_snm_h0h1(int linkset, int link, int h0, int h1, int caller);
void send_chm_octet(int linkset, int link, int h1, int octet, int caller);
msu_bfr* alloc_link_bfr(int linkset, int link, int facility, int slot);

void mtp3_tcoc(int linkset, int link, int cause, int caller);
void mtp3_tcoc_with_snm(msu_bfr* b, std::uint8_t* h0h1, int cause, int caller);
void tcoc_complete(int linkset, int link);
void tcoc_retrieve_msgs(int linkset, int link);

void mtp3_tcbc(int linkset, int link, int code, int cause, int caller);
void mtp3_tcbc_with_snm(msu_bfr* b, std::uint8_t* h0h1, int cause, int caller);
void tcbc_complete(int linkset, int link);

void mtp3_tlac(int linkset, int link, int cause, int caller);
void mtp3_tlac_with_snm(msu_bfr* b, int cause, int caller);
void mtp3_tlac_refuse_inhibit(msu_bfr* b, int h1);

void mtp3_tprc(int cause, int caller);
void mtp3_tprc_idle(int cause, int caller);
// A TRA from the adjacent node of a link set (Q.704 clause 9): answered,
// outside this node's own restart towards that link set and at most once per
// timer 19, with TFPs for the destinations this node cannot reach and a TRA.
void mtp3_tprc_adjacent_tra(int linkset, int link);
void mtp3_tprc_reset_adjacent_tra();
void mtp3_tsrc(int linkset, int link, int cause, int caller);
void mtp3_tsfc(int cause, std::uint32_t* pc, int unused, int linkset, int caller);
// Signalling link congestion (Q.704 3.8, 13.2): the MSU in b met a congested
// link (sent while congested, or discarded because the buffer was full).  A
// transit MSU makes a transfer controlled message to its originating
// signalling point; an MSU of a local user part makes a congestion report to
// layer 4.  At most one of each per destination and interval.  The buffer
// stays the caller's.
void mtp3_tsfc_congestion(const msu_bfr* b, int caller);
void mtp3_tsfc_congestion_reset();   // start-up and tests: no report made yet

// Timers of changeover and changeback (Q.704 clause 16.8), each started with
// (link set, link); stm_timers names their expiry actions.
constexpr int MTP3_T1_CHANGEOVER_DELAY = 1;       // delay to avoid mis-sequencing on changeover
constexpr int MTP3_T2_CHANGEOVER_ACK = 2;         // waiting for the changeover acknowledgement
constexpr int MTP3_T3_CHANGEBACK_DIVERSION = 3;   // time-controlled diversion delay on changeback
constexpr int MTP3_T4_CHANGEBACK_ACK = 4;         // waiting for the changeback acknowledgement (first attempt)
constexpr int MTP3_T5_CHANGEBACK_ACK_REPEAT = 5;  // waiting for the changeback acknowledgement (second attempt)
extern const mtp3_timer_table stm_timers;
