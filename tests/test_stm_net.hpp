// A small signalling network for the link management tests, and helpers to
// read what went down to the card and what the procedures logged.
//
//   own pc 100
//   link set 0: apc 200, links 0 (fac 0 slot 1) and 1 (fac 0 slot 2), path 0
//   link set 1: apc 300, link 0 (fac 1 slot 5), path 1
//   routes: 200 primary path 0, alternate path 1
//           300 primary path 1
//           400 primary path 0 (a destination behind the adjacent node 200)
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/init.hpp"
#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_ids.hpp"
#include "daemon/mtp3_l4_m3ua.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "daemon/mtp3_slm.hpp"
#include "daemon/mtp3_smh.hpp"
#include "daemon/mtp3_stm.hpp"
#include "daemon/mtp3_timer.hpp"
#include "netcfg/netbuild.hpp"
#include "tests/fake_tarnel.hpp"
#include "tests/test_support.hpp"

namespace stm_net {

constexpr std::uint32_t OWN_PC = 100;
constexpr std::uint32_t APC0 = 200;
constexpr std::uint32_t APC1 = 300;
constexpr std::uint32_t REMOTE_PC = 400;

inline void set_link(int ls, int link, int facility, int slot) {
    ls_link& l = box_config.linksets[ls].links[link];
    l.configured = 1;
    l.facility = facility;
    l.slot = slot;
    l.slc = link;
    l.tlac_state = TLAC_STATE_UNAVAIL;
    l.fail = -1;
    facility_table[facility].configured = -1;
    facility_table[facility].slots[slot].configured = -1;
    facility_table[facility].slots[slot].linkset = ls;
    facility_table[facility].slots[slot].link = link;
}

// A link set with no links yet on one path of its own, emergency
// changeover allowed.
inline void set_linkset(int ls, std::uint32_t apc, int path) {
    netbuild_linkset(ls, apc, {});
    linkset_rec& r = box_config.linksets[ls];
    r.slt = 4;
    r.emergency = -1;
    r.path_count = 1;
    r.paths[0] = path;
}

// Resets everything (I lines of group 2 on), installs the recording card and
// builds the network above.  Every link starts as configuration leaves it:
// unavailable, failed, all procedures idle.
inline void build() {
    velarn_test_reset(2);
    fake_tarnel_install();
    box_config.own_pc = OWN_PC;
    box_config.tsfc_state = TSFC_STATE_IDLE;
    for (int t = 1; t < MTP3_TIMER_COUNT; ++t) box_config.mtp3_timers[t] = mtp3_timer_value{60, 0};
    box_config.paths[0] = path_rec{1, 0, -1};
    box_config.paths[1] = path_rec{1, 1, -1};
    set_linkset(0, APC0, 0);
    set_linkset(1, APC1, 1);
    set_link(0, 0, 0, 1);
    set_link(0, 1, 0, 2);
    set_link(1, 0, 1, 5);
    netbuild_route(0, APC0, 0, 1);
    netbuild_route(1, APC1, 1);
    netbuild_route(2, REMOTE_PC, 0);
    clear_log();
}

// Puts a link into service for traffic as a finished changeback leaves it.
inline void link_up(int ls, int link) {
    ls_link& l = box_config.linksets[ls].links[link];
    l.fail = 0;
    l.tlac_state = TLAC_STATE_AVAIL;
    l.lsac_state = LSAC_STATE_ACTIVE;
    l.sig_link_avail = -1;
    mtp3_hmrt_add_link(ls, link);
}

inline ls_link& lk(int ls, int link) { return box_config.linksets[ls].links[link]; }

// One message handed down to the card, decoded.
struct sent_msg {
    int ls, link;          // where routing sent it
    int si, prio, ni;
    std::uint32_t dpc, opc;
    int sls;
    int h0, h1;
    int octet;             // octet after the heading
    int length;
    bool operator==(const sent_msg&) const = default;
};

inline sent_msg decode(const msu_bfr& b) {
    return sent_msg{b.linkset,
                    b.link,
                    sio_si(b.data[MSU_SIO]),
                    sio_prio(b.data[MSU_SIO]),
                    sio_ni(b.data[MSU_SIO]),
                    msu_dpc(&b),
                    msu_opc(&b),
                    msu_sls(&b),
                    heading_h0(b.data[MSU_H0H1]),
                    heading_h1(b.data[MSU_H0H1]),
                    b.length >= msu_length_for(2) ? b.data[MSU_H0H1 + 1] : -1,
                    b.length};
}

inline std::vector<sent_msg> sent() {
    std::vector<sent_msg> out;
    for (const auto& b : fake_tarnel_sent()) out.push_back(decode(b));
    return out;
}

// An SNM message about a link of this node as the adjacent node sends it:
// DPC own pc, OPC the adjacent pc, SLS the link.
inline sent_msg snm(int out_ls, int out_link, std::uint32_t dpc, int sls, int h0, int h1, int octet = -1) {
    return sent_msg{out_ls, out_link, SI_SNM, 1, 2, dpc, OWN_PC, sls, h0, h1, octet, msu_length_for(octet >= 0 ? 2 : 1)};
}

inline std::string show(const sent_msg& m) {
    return "ls " + std::to_string(m.ls) + " link " + std::to_string(m.link) + " si " + std::to_string(m.si) +
           " dpc " + std::to_string(m.dpc) + " opc " + std::to_string(m.opc) + " sls " + std::to_string(m.sls) +
           " h0 " + std::to_string(m.h0) + " h1 " + std::to_string(m.h1) + " octet " + std::to_string(m.octet) +
           " len " + std::to_string(m.length);
}

// A received MSU carrying an SNM message: OPC = the adjacent pc, SLS = slc.
inline msu_bfr* received_snm(std::uint32_t opc, int sls, int h0, int h1, int octet = 0) {
    msu_bfr* b = mtp3_balloc();
    std::memset(reinterpret_cast<std::uint8_t*>(b) + 12, 0, sizeof(msu_bfr) - 12);
    b->facility = 0;
    b->slot = 2;
    b->linkset = 0;
    b->link = 1;
    b->msg_type = MSG_TYPE_MSU;
    b->data[MSU_SIO] = sio_encode(SI_SNM, 0, 2);
    msu_set_label(b, OWN_PC, opc, sls);
    b->data[MSU_H0H1] = heading_octet(h0, h1);
    b->data[MSU_H0H1 + 1] = static_cast<std::uint8_t>(octet);
    b->length = msu_length_for(2);
    return b;
}

// Lines written by the link management modules (and every F line), in order.
inline std::vector<std::string> mgmt_lines() {
    std::vector<std::string> out;
    for (const auto& l : log_lines()) {
        if (l.rfind("F:", 0) == 0 || l.find(":mtp3_slm:") == 1 || l.find(":mtp3_stm:") == 1) out.push_back(l);
    }
    return out;
}

// Link state control commands seen by the card, as (request, ls, link, caller).
struct lsc_call {
    unsigned long request;
    int ls, link, caller;
    bool operator==(const lsc_call&) const = default;
};

inline std::vector<lsc_call> lsc_calls() {
    std::vector<lsc_call> out;
    for (const auto& c : fake_tarnel.calls) {
        if (c.request != TARNEL_IOCS_START && c.request != TARNEL_IOCS_STOP && c.request != TARNEL_IOCS_EMERGENCY &&
            c.request != TARNEL_IOCS_EMERGENCY_CEASES && c.request != TARNEL_IOCS_POWER_ON)
            continue;
        lsc_request_rec r{};
        std::memcpy(&r, c.record.data(), sizeof r);
        out.push_back(lsc_call{c.request, r.linkset, r.link, r.caller});
    }
    return out;
}

// Runs the expiry of a running timer as the timer module does when it is due,
// after checking that it runs.
inline void fire(int number, int p1, int p2) {
    ASSERT_EQ(mtp3_timer_running(number, p1, p2), 1) << "timer " << number << " (" << p1 << "," << p2 << ")";
    mtp3_cancel_timer(number, p1, p2);
    timer_entry e{};
    e.number = number;
    e.param1 = p1;
    e.param2 = p2;
    mtp3_expired_timer(&e);
}

}  // namespace stm_net
