// The MTP2 card module's interface: the ioctl requests, the records they
// carry (facility table, message buffer, link state control, BSNT,
// retrieval, load table), the message types coming up from the links and the
// link state control codes.  Records only: both the daemon's side of the card
// (daemon/mtp3_mtp2_if) and the software card (sim/) build on this header,
// and it includes nothing of either.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- bounds

constexpr int MAX_FACILITIES = 8;
constexpr int SLOTS_PER_FACILITY = 31;
constexpr int MAX_MTP2LINKS = 248;
constexpr int MAX_LINKSETS = 248;
constexpr int LINKS_PER_LINKSET = 16;
constexpr int FACILITY_TYPE_CARD = 92;
// Longest MTP2 timer the card takes in the facility table, microseconds.
constexpr std::uint32_t MTP2_TIMER_LIMIT_US = 600000000U;

// ---------------------------------------------------------------- facility table

// Handed whole to the card module, so its layout is fixed.
struct facility_slot {
    std::int32_t configured;          // -1 when an MTP2 link uses the timeslot
    std::int32_t linkset;
    std::int32_t link;
    char if_name[32];                 // "w%ug%u"
    std::uint32_t mtp2_timers[8];     // positions 1..8 at indices 0..7, microseconds
};
static_assert(sizeof(facility_slot) == 76);
static_assert(offsetof(facility_slot, if_name) == 12);
static_assert(offsetof(facility_slot, mtp2_timers) == 44);

struct facility_rec {
    std::int32_t configured;          // -1 when [FACILITIES] filled the entry
    std::uint8_t reserved_4[16];
    std::int32_t frames_in_packet;
    std::int32_t clear_channel;       // 1 yes, 0 no
    std::uint32_t card_number;
    char card_name[32];               // "tdmcard%u"
    facility_slot slots[SLOTS_PER_FACILITY];
    std::uint8_t reserved_2420[16];
    std::int32_t pcr_basic;
};
static_assert(sizeof(facility_rec) == 2440);
static_assert(offsetof(facility_rec, frames_in_packet) == 20);
static_assert(offsetof(facility_rec, clear_channel) == 24);
static_assert(offsetof(facility_rec, card_number) == 28);
static_assert(offsetof(facility_rec, card_name) == 32);
static_assert(offsetof(facility_rec, slots) == 64);
static_assert(offsetof(facility_rec, reserved_2420) == 2420);
static_assert(offsetof(facility_rec, pcr_basic) == 2436);

// One MTP2 link as [MTP2LINKS] names it.
struct mtp2link_rec {
    std::int32_t facility_type;       // 92 for a configured link, 0 otherwise
    std::int32_t facility;
    std::int32_t slot;
    std::int32_t linkset;
    std::int32_t link;
    std::int32_t pcr_basic;
};
static_assert(sizeof(mtp2link_rec) == 24);

// ---------------------------------------------------------------- message buffer

// One message buffer.  The first three words belong to the daemon's buffer
// pool (the card leaves them alone); from offset 12 on, the layout is the
// record exchanged with the card module; from offset 95 on (data + 3) it is
// the MSU.
struct msu_bfr {
    std::uint32_t next;         // free-list link: index + 1 of the next free buffer, 0 for none
    std::int32_t in_use;        // 0 free, -1 allocated
    std::int32_t xlink_block;   // 0 after every allocation; nonzero refuses the crosslink
    std::uint8_t unused_12[48];
    std::int32_t facility;      // 60
    std::int32_t slot;          // 64
    std::int32_t linkset;       // 68
    std::int32_t link;          // 72
    std::int32_t unused_76;     // 76
    std::int32_t l2_caller;     // 80
    std::int32_t msg_type;      // 84
    std::int32_t length;        // 88: 3 header octets + MSU octets + 2
    std::uint8_t data[300];     // 92: header octets, then SIO at data[3]
};
static_assert(sizeof(msu_bfr) == 392);
static_assert(offsetof(msu_bfr, facility) == 60);
static_assert(offsetof(msu_bfr, slot) == 64);
static_assert(offsetof(msu_bfr, linkset) == 68);
static_assert(offsetof(msu_bfr, link) == 72);
static_assert(offsetof(msu_bfr, l2_caller) == 80);
static_assert(offsetof(msu_bfr, msg_type) == 84);
static_assert(offsetof(msu_bfr, length) == 88);
static_assert(offsetof(msu_bfr, data) == 92);

// ---------------------------------------------------------------- requests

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

// ---------------------------------------------------------------- backends

// A card's command entry, shaped like ioctl(2): arg is the address of the
// record, or the value itself for TARNEL_IOCS_RETRIEVAL.
using tarnel_backend_fn = int (*)(int fd, unsigned long request, unsigned long arg);

// A card in software, which start-up opens in place of the device.  The
// program that has one installs it (the daemon knows only this record).
struct tarnel_software_card {
    // Reads the card's configuration file: 0, or -1 with a reason in why.
    int (*open)(const char* conf_file, char* why, unsigned long why_size);
    tarnel_backend_fn ioctl;
    // The descriptor that becomes readable when the card has input, or -1
    // while no card is open; the main loop waits on it with its sockets.
    int (*wait_fd)();
    // The card's next deadline on the monotonic clock in nanoseconds (0 when
    // none): the main loop wakes for it.
    std::uint64_t (*next_due)();
};
