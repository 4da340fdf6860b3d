// Signalling link test control: SLTM sent, SLTM answered with SLTA, SLTA checked.
#pragma once

#include <cstdint>

#include "common/mtp3_msg.hpp"
#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_timer.hpp"

// Link test control keeps no state of its own (no SLTA supervision): one
// state, and the causes are the H1 codes of the received test messages.
constexpr int SLTC_STATE_IDLE = 0;
constexpr int SLTC_CAUSE_SLTM = SLT_H1_SLTM;  // H1 of a signalling link test message
constexpr int SLTC_CAUSE_SLTA = SLT_H1_SLTA;  // H1 of a signalling link test acknowledgement

void mtp3_sltc(msu_bfr* b, std::uint8_t* sio);
void mtp3_send_sltm(int linkset, int link);
void sltc_send_all();
void mtp3_send_slta(msu_bfr* b, std::uint8_t* sio, std::uint8_t* h0h1);
void mtp3_validate_slta(msu_bfr* b, std::uint8_t* sio, std::uint8_t* h0h1);
void print_slt(msu_bfr* b, const char* text);

// The periodic link test, started at start-up with (0, 0): on expiry it starts
// itself again and sends a test message on every available link of the link
// sets that test their links.
constexpr int MTP3_T36_LINK_TEST_CYCLE = 36;
extern const mtp3_timer_table sltc_timers;
