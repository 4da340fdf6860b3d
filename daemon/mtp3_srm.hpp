// Signalling route management: transfer and route set test messages, and the
// route set test list driven by timer 10.
#pragma once

#include <cstdint>

#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_timer.hpp"

struct srst_entry {
    std::int32_t in_use;       // -1 when the entry holds a test
    std::uint32_t tfx_cpc;
    std::uint32_t tfx_opc;
    std::int32_t tfx_H1;       // 1 TFP received, 3 TFR received
};
constexpr int SRST_LIST_SIZE = 248;
extern srst_entry srst_list[SRST_LIST_SIZE];
extern int srst_count;
extern int srst_running;  // the state of the route set test: SRST_STATE_...

// The signalling route set test (Q.704 13.5): idle, or a cycle running under
// timer 10.  Its causes: a new entry in the list, and the expiry of timer 10.
constexpr int SRST_STATE_IDLE = 0;
constexpr int SRST_STATE_RUNNING = -1;
constexpr int SRST_CAUSE_NEW_ENTRY = 1;
constexpr int SRST_CAUSE_T10_EXPIRY = 2;

void mtp3_srm_init();
msu_bfr* build_snm_msu(std::uint32_t dpc, std::uint8_t** h0h1);
void mtp3_srm_send_msg(std::uint32_t dpc, std::uint32_t cpc, int h0, int h1);
void mtp3_srm_inb_tfx(std::uint32_t opc, std::uint32_t cpc, int h1);
void add_srst(std::uint32_t opc, std::uint32_t cpc, int h1);
void delete_srst(std::uint32_t opc, std::uint32_t cpc);
void mtp3_srm_srst_init();
void mtp3_srm_srst();

// The node as a transfer point telling its neighbours (Q.704 clause 13).
// srm_broadcast: nonzero (the default) when TFP/TFA are broadcast.
extern int srm_broadcast;
// Sends TFP/TFR/TFA (H1 1/3/5) concerning cpc to the adjacent node of the link
// set, on the given link when it can carry it, else on an available one; -1
// when sent, 0 when the link set has no link to send it on.
int mtp3_srm_send_tfx_to_linkset(int linkset, int link, int h1, std::uint32_t cpc);
// A destination became accessible (22) or inaccessible (23) here: TFA or TFP
// to every adjacent node that can be reached (TFP to the one that traffic
// for it goes through).
void mtp3_srm_dest_changed(int cause, std::uint32_t dpc);
// A destination's route changed while it stayed accessible.
void mtp3_srm_route_changed(std::uint32_t dpc);
// Forgets which way each destination went (start-up, tests).
void mtp3_srm_forget_routes();
// A route set test (RST H1 1, RSR H1 2) from the adjacent node of the link set.
void mtp3_srm_answer_srst(int linkset, int link, int h1, std::uint32_t cpc);

// Timer of the route set test cycle, started with (0, 0): waiting to repeat
// the signalling route set test messages (Q.704 clause 13.5, timer T10).
constexpr int MTP3_T10_ROUTE_SET_TEST = 10;
extern const mtp3_timer_table srm_timers;
