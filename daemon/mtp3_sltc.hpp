// Signalling link test control: SLTM sent, SLTM answered with SLTA, SLTA checked.
#pragma once

#include <cstdint>

#include "daemon/mtp3_balloc.hpp"

// Link test control keeps no state of its own (no SLTA supervision): one
// state, and the causes are the H1 codes of the received test messages.
constexpr int SLTC_STATE_IDLE = 0;
constexpr int SLTC_CAUSE_SLTM = 1;  // H1 of a signalling link test message
constexpr int SLTC_CAUSE_SLTA = 2;  // H1 of a signalling link test acknowledgement

void mtp3_sltc(msu_bfr* b, std::uint8_t* sio);
void mtp3_send_sltm(int linkset, int link);
void sltc_send_all();
void mtp3_send_slta(msu_bfr* b, std::uint8_t* sio, std::uint8_t* h0h1);
void mtp3_validate_slta(msu_bfr* b, std::uint8_t* sio, std::uint8_t* h0h1);
void print_slt(msu_bfr* b, const char* text);
