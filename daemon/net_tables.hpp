// The signalling network tables: link sets with their links, paths, routes
// and the global settings record, plus the card's facility and MTP2 link
// tables (their records are the card interface's, card/tarnel.hpp).  Static,
// filled once at start-up by the configuration readers, then read and updated
// in place by the MTP3 procedures on the main thread.
#pragma once

#include <cstdint>

#include "card/tarnel.hpp"
#include "daemon/mtp3_timer.hpp"  // mtp3_timer_value, MTP3_TIMER_COUNT

constexpr int PATHS_PER_LINKSET = 10;
constexpr int MAX_PATHS = 248;
constexpr int MAX_ROUTES = 248;
// ITU point codes are 14 bits wide (Q.704 clause 2.2.2).
constexpr std::uint32_t MAX_POINT_CODE = 16383;

// Route availability (H1 of the transfer messages) and path types.
constexpr int TFP_SIGNAL = 1;
constexpr int TFR_SIGNAL = 3;
constexpr int TFA_SIGNAL = 5;
constexpr int PRIMARY_PATH = 10;
constexpr int ALTERNATE_PATH = 11;

// Route protocols.
constexpr int ROUTE_PROTOCOL_MTP3 = 1;
constexpr int ROUTE_PROTOCOL_M3UA = 2;

// One signalling link of a link set (index = SLC).  Every procedure keeps its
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
