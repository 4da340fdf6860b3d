// Daemon frame: start-up, command line, main loop, end handler; the
// configuration section readers; and the signalling network tables.
#pragma once

#include <sys/select.h>

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- tables

constexpr int MAX_FACILITIES = 8;
constexpr int SLOTS_PER_FACILITY = 31;
constexpr int MAX_MTP2LINKS = 248;
constexpr int MAX_LINKSETS = 248;
constexpr int LINKS_PER_LINKSET = 16;
constexpr int PATHS_PER_LINKSET = 10;
constexpr int MAX_PATHS = 248;
constexpr int MAX_ROUTES = 248;
constexpr int MTP3_TIMER_COUNT = 38;  // numbers 1..37, entry 0 unused
constexpr int FACILITY_TYPE_CARD = 92;
// ITU point codes are 14 bits wide (Q.704 clause 2.2.2).
constexpr std::uint32_t MAX_POINT_CODE = 16383;
// Longest MTP2 timer the card takes in the facility table, microseconds.
constexpr std::uint32_t MTP2_TIMER_LIMIT_US = 600000000U;

// Route availability (H1 of the transfer messages) and path types.
constexpr int TFP_SIGNAL = 1;
constexpr int TFR_SIGNAL = 3;
constexpr int TFA_SIGNAL = 5;
constexpr int PRIMARY_PATH = 10;
constexpr int ALTERNATE_PATH = 11;

// Route protocols.
constexpr int ROUTE_PROTOCOL_MTP3 = 1;
constexpr int ROUTE_PROTOCOL_M3UA = 2;

// Facility table: handed whole to the card module, so its layout is fixed.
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

struct mtp2link_rec {
    std::int32_t facility_type;       // 92 for a configured link, 0 otherwise
    std::int32_t facility;
    std::int32_t slot;
    std::int32_t linkset;
    std::int32_t link;
    std::int32_t pcr_basic;
};
static_assert(sizeof(mtp2link_rec) == 24);

// One signalling link of a link set (index = SLC).  Every Part keeps its
// per-link words here.
struct ls_link {
    std::int32_t configured;          // 1 when the link exists
    std::int32_t facility;
    std::int32_t slot;
    std::int32_t slc;
    std::int32_t lsac_state;          // link set activation control, 0..4
    std::int32_t tlac_state;          // link availability: 0 avail, 1 unavail
    std::int32_t tsrc_state;          // signalling route control
    std::int32_t tcoc_state;          // changeover
    std::int32_t tcbc_state;          // changeback
    std::int32_t fail;                // -1 failed
    std::int32_t lblk;                // locally blocked
    std::int32_t lin;                 // locally inhibited
    std::int32_t rblk;                // remotely blocked
    std::int32_t rin;                 // remotely inhibited
    std::int32_t coip;                // changeover in progress
    std::int32_t cbip;                // changeback in progress
    std::int32_t coo_pending;
    std::int32_t eco_pending;
    std::int32_t sig_link_avail;      // -1 available to traffic (route control)
    std::int32_t tx_congested;        // -1 while MTP2 reports transmit congestion
    std::int32_t bsnt_valid;          // -1 when the last BSNT retrieval succeeded
};

struct linkset_rec {
    std::int32_t configured;          // 1 when [MTP3LINKSETS] filled it
    std::int32_t facility_type;
    std::uint32_t slt;                // SLTM test pattern length
    std::uint32_t prio;
    std::uint32_t ni;
    std::int32_t path_count;
    std::int32_t paths[PATHS_PER_LINKSET];
    std::int32_t emergency;           // -1 in emergency
    std::int32_t l4_report_hold;      // -1 while layer-4 reports are held
    std::uint32_t apc;                // adjacent point code
    ls_link links[LINKS_PER_LINKSET];
    std::int32_t llsc_state;          // 0 inactive, 1 active
};

struct path_rec {
    std::int32_t configured;          // 1 when [PATHS] filled it
    std::int32_t ls_a;
    std::int32_t ls_b;                // -1 for "na"
};

struct mtp3_timer_value {
    std::int32_t sec;
    std::int32_t nsec;
};

struct box_config_rec {
    std::uint32_t own_pc;
    linkset_rec linksets[MAX_LINKSETS];
    path_rec paths[MAX_PATHS];
    std::int32_t crosslink_duplex;    // -1 "DUPLEX", 0 otherwise
    char xlink_local_addr[16];
    char xlink_remote_addr[16];
    std::uint32_t xlink_local_port;
    std::uint32_t xlink_remote_port;
    char cli_local_addr[16];
    char cli_remote_addr[16];
    std::uint32_t cli_local_port;
    std::uint32_t cli_remote_port;
    mtp3_timer_value mtp3_timers[MTP3_TIMER_COUNT];
    std::int32_t tprc_state;
    std::int32_t tsfc_state;
};

struct route_path {
    std::int32_t path;                // -1 for an alternate given as "na"
    std::int32_t ls_a;
    std::int32_t ls_b;
    std::int32_t arp_a;               // 1 TFP, 3 TFR, 5 TFA
    std::int32_t arp_b;
};

struct route_rec {
    std::int32_t configured;          // -1 when filled; 0 ends the route list
    std::uint32_t dpc;
    std::int32_t protocol;            // 1 MTP3, 2 M3UA, 3 SPEC, 4 TCAP-ITU, 5 TCAP-ANSI
    std::int32_t crosslink;           // 1 yes, 0 no (not consulted by routing)
    route_path primary;
    route_path alternate;
};

extern facility_rec facility_table[MAX_FACILITIES];
extern mtp2link_rec mtp2link_table[MAX_MTP2LINKS];
extern box_config_rec box_config;
extern route_rec route_table[MAX_ROUTES];

// Link set whose adjacent point code is pc: first configured match in index
// order, or -1.
int find_ls_by_apc(std::uint32_t pc);

// ---------------------------------------------------------------- process state

extern int daemon_mode;       // 1 daemon, 0 after "-i"
extern int verbose_mode;      // -1 after "-v"
extern int verbose_group;
extern int show_msu;          // -1: capture every MSU
extern const char* program_name;
extern fd_set read_fds;
extern int max_fd;
extern int cli_fd;
extern int tarnel_fd;
extern std::uint32_t loop_count;

// ---------------------------------------------------------------- start-up and loop

void init(int argc, char** argv);
void main_loop_pass();        // one pass of the main loop
[[noreturn]] void main_loop();
void parse_command_line(int argc, char** argv);
void print_version();
void print_usage();
[[noreturn]] void daemon_prg_end(const char* file, const char* function, const char* text);
void signal_handler(int signo);
// Ends the process as the SIGINT handler asks ("Got Signal %i", then the end
// handler) once a signal has been noted; returns at once otherwise.  Called
// by the main loop on every pass and by start-up waits that retry.
void check_pending_signal();
int wait_for_input();
// The software card's wait: layer-4, command and card sockets together, until
// input, a signal, the card's next deadline, the MTP3 timer expiry given (ns
// on the monotonic clock, 0 none) has passed, or at most 50 ms.  Returns
// select's result; read_fds holds the ready descriptors.
int wait_for_card_or_input(std::uint64_t now, std::uint64_t timer_due);

// Configuration section readers.
void conf_global();
void conf_cli();
void conf_crosslink();
void conf_card_facilities();
void conf_mtp2links();
void conf_mtp3timers();
void conf_mtp3linksets();
void conf_paths();
void conf_routes();

// Card facility and card module start-up steps.
void create_cardctl_lock();
void stop_card_facilities();
void open_tarnel();
void conf_tarnel();
void power_on_links();
void start_card_facilities();
void remove_cardctl_lock();
