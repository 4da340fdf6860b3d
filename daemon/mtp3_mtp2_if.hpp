// The daemon's side of the MTP2 card module (requests and records in
// card/tarnel.hpp).
#pragma once

#include <cstdint>

#include "card/tarnel.hpp"
#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_timer.hpp"

// The one backend through which every command to the card module goes: the
// real device's ioctl, the in-process software card, or a test's recorder.
void set_tarnel_backend(tarnel_backend_fn fn);  // nullptr restores ioctl(2)
int tarnel_ioctl(int fd, unsigned long request, unsigned long arg);

// Moves everything the card has queued into MTP3; the number of records moved.
int transfer_card_L2_to_L3();
void inject_L2_to_L3(msu_bfr* b);
void lsc(int linkset, int link, int command, int caller);
void card_lsc(int linkset, int link, int command, int caller);
int lsc_retrieve_bsnt(int linkset, int link, int caller);
void txc_send_msu(msu_bfr* b);
// MSUs of a link that the card refused (transmit buffer full) and that were
// discarded, since start-up.
std::uint32_t txc_discarded(int linkset, int link);
void txc_discard_reset();   // start-up and tests: every count back to zero
void report_card_link_load();

// The periodic link load report, started at start-up with (0, 0): on expiry it
// reports the card's link load, keeps the crosslink alive and starts itself
// again.
constexpr int MTP3_T35_LINK_LOAD_REPORT = 35;
extern const mtp3_timer_table mtp2_if_timers;
