// The daemon's side of the MTP2 card module: ioctl commands and records.
#pragma once

#include <cstdint>

#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_timer.hpp"

constexpr unsigned long TARNEL_IOCS_OPSPARMS = 0x40043702UL;
constexpr unsigned long TARNEL_IOCS_POWER_ON = 0x40043703UL;
constexpr unsigned long TARNEL_IOCS_EMERGENCY = 0x40043704UL;
constexpr unsigned long TARNEL_IOCS_EMERGENCY_CEASES = 0x40043705UL;
constexpr unsigned long TARNEL_IOCS_START = 0x40043706UL;
constexpr unsigned long TARNEL_IOCG_GETMSU = 0x80043707UL;
constexpr unsigned long TARNEL_IOCS_PUTMSU = 0x40043708UL;
constexpr unsigned long TARNEL_IOCX_GETRETRIEVED = 0xC0043709UL;
constexpr unsigned long TARNEL_IOCS_RETRIEVAL = 0x4004370AUL;
constexpr unsigned long TARNEL_IOCX_GETBSNT = 0xC004370BUL;
constexpr unsigned long TARNEL_IOCS_STOP = 0x4004370CUL;
constexpr unsigned long TARNEL_IOCG_GETOPM = 0x8004370DUL;

// Link state control commands.
constexpr int LSC_POWER_ON = 0;
constexpr int LSC_START = 1;
constexpr int LSC_STOP = 2;
constexpr int LSC_EMERGENCY = 5;
constexpr int LSC_EMERGENCY_CEASES = 6;

// Message types coming up from the module.
constexpr int IN_SERVICE = 300;
constexpr int OUT_OF_SERVICE = 301;
constexpr int STATUS_302 = 302;
constexpr int STATUS_303 = 303;
constexpr int RTB_CLEARED = 304;
constexpr int MSG_TYPE_MSU = 305;
constexpr int RX_BUF_CLEARED = 306;
constexpr int MSG_TYPE_BSNT = 307;
constexpr int RETRIEVED_MESSAGES = 308;
constexpr int RETRIEVAL_COMPLETE = 309;
constexpr int TX_CONGEST_ONSET = 310;
constexpr int RX_CONGEST_ONSET = 311;
constexpr int TX_CONGEST_CEASE = 312;
constexpr int RX_CONGEST_CEASE = 313;
constexpr int FACILITY_CONNECTED = 314;
constexpr int FACILITY_NOT_CONNECTED = 315;

struct lsc_request_rec {
    std::int32_t linkset;
    std::int32_t link;
    std::int32_t caller;
};
static_assert(sizeof(lsc_request_rec) == 12);

struct bsnt_request_rec {
    std::uint8_t linkset;
    std::uint8_t link;
    std::uint8_t bsnt;     // written by the module
    std::uint8_t status;   // written by the module: 2 = BSNT retrieved
};
static_assert(sizeof(bsnt_request_rec) == 4);

struct link_load_entry {
    std::int32_t linkset;  // negative ends the table
    std::int32_t link;
    std::uint32_t total_octets;
    std::uint32_t msu_octets;
};
static_assert(sizeof(link_load_entry) == 16);
constexpr int LINK_LOAD_ENTRIES = 248;

// retrieval_control value: octet 0 mode, 1 facility, 2 slot, 3 zero.
constexpr std::uint32_t retrieval_control(std::uint8_t mode, int facility, int slot) {
    return static_cast<std::uint32_t>(mode) | (static_cast<std::uint32_t>(facility & 0xFF) << 8) |
           (static_cast<std::uint32_t>(slot & 0xFF) << 16);
}

// The one backend through which every command to the card module goes: the
// real device's ioctl, the in-process software card, or a test's recorder.
// arg is the address of the record, or the value itself for
// TARNEL_IOCS_RETRIEVAL.
using tarnel_backend_fn = int (*)(int fd, unsigned long request, unsigned long arg);
void set_tarnel_backend(tarnel_backend_fn fn);  // nullptr restores ioctl(2)
int tarnel_ioctl(int fd, unsigned long request, unsigned long arg);

void transfer_card_L2_to_L3();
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
