// A small signalling network written straight into the daemon's tables, for
// the in-process tests and the benchmarks (a node run as a process gets the
// same network through its configuration text: node_config.hpp).  Link k of
// link set ls sits on facility ls % 8, slot k + 1 unless moved with
// netbuild_link_place: distinct per link, so a stamped buffer tells which
// link it left on.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "daemon/net_tables.hpp"

// A configured link set on the card with the given links, each configured
// and not failed (in service as far as the link status goes).
void netbuild_linkset(int ls, std::uint32_t apc, std::initializer_list<int> links, std::uint32_t ni = 2,
                      std::uint32_t prio = 1);
// Moves a link to another card place (facility, slot).
void netbuild_link_place(int ls, int link, int facility, int slot);
// Path p over ls_a and ls_b (-1: none), entered in the path lists of both.
void netbuild_path(int p, int ls_a, int ls_b);
// Route i to dpc over the primary and alternate path (-1: none), both
// blocks allowed (TFA).
route_rec& netbuild_route(int i, std::uint32_t dpc, int primary, int alternate = -1,
                          int protocol = ROUTE_PROTOCOL_MTP3);
// The links join the SLS tables of their link set's paths, as route control
// leaves a link that is available to traffic.
void netbuild_in_service(int ls, std::initializer_list<int> links);
// Fills the timeslot of a card's facility table for the link: card 1
// ("tdmcard1", interface "w1g<slot + 1>"), with the eight MTP2 timers in
// microseconds.
void netbuild_card_slot(facility_rec* table, int facility, int slot, int ls, int link,
                        const std::uint32_t mtp2_timers_us[8]);
