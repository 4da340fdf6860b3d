// Configuration text of a velarnd node on the software card: the node's
// velarn.conf (link sets, routes, inbound layer-4 routes, short timers) and
// the card file of its timeslots.  Used by the network tests, the demo and
// velarn-net, so that all of them run nodes configured the same way.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct node_linkset {
    std::uint32_t apc;
    int links;          // MTP2 links (timeslots) of the set, SLC 0..links-1
    int slt = 4;        // link test pattern length
};

struct node_route {
    std::uint32_t dpc;
    int linkset;
    int alternate = -1;   // link set of the alternate path, -1 none
};

struct node_spec {
    std::uint32_t own_pc;
    int verbose_group = 2;
    std::vector<node_linkset> linksets;
    std::vector<node_route> routes;
    std::vector<std::pair<int, std::string>> timers;   // MTP3 timer overrides (n, "s.hh")
    std::string global_options = "";                    // appended to the [GLOBAL] line
    std::string inb_isup{}, inb_sccp{};   // entry lines of [INB_ROUTES_ISUP] and [INB_ROUTES_SCCP]
};

// The MTP3 timers used by the network scenarios: short, so that each
// scenario runs in seconds.
std::string short_mtp3_timer(int n);
// The MTP2 timer tokens (t1 t2 t3 t5 t4 t6 t7 pe) of the scenarios.
const char* short_mtp2_timers();

// velarn.conf text for a node whose timeslots are facility 0, slots 0.. in
// link set order.
std::string node_config(const node_spec& spec);
// Software-card file: one "link 0 slot local remote" line per timeslot,
// with "rate N" (bit/s) where rates gives one for the slot, then the
// link_options (such as "onset 0") on every line.
std::string card_config(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& local_remote,
                        const std::vector<unsigned>& rates = {}, const std::string& link_options = "");


// A free UDP port on 127.0.0.1 below the ephemeral range (bound and released
// at once; pseudo-random per process, so parallel runs seldom collide).
std::uint16_t free_udp_port();

// The whole text of a file ("" when it cannot be read).
std::string slurp(const std::string& file);
// Replaces a file's contents with text; false when it cannot be written.
bool write_file(const std::string& file, const std::string& text);
// Waits until the file holds text after offset `from`; its position, or
// npos when timeout_ms passed first.
std::size_t wait_text(const std::string& file, const std::string& text, std::size_t from, int timeout_ms);

// The directory of the running program (where its sibling tools are built).
std::string exe_dir();
