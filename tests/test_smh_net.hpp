// Small signalling network for the message handling and routing tests: link
// sets, paths and routes written straight into the tables, MSUs built in pool
// buffers, and the release id of a buffer's final release.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "daemon/init.hpp"
#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "daemon/mtp3_smh.hpp"
#include "tests/test_support.hpp"

namespace smh_net {

constexpr std::uint32_t OWN_PC = 100;

// Link (ls, k) lives on facility ls % 8, slot k + 1: distinct per link, so a
// stamped buffer tells which link it left on.
inline int link_facility(int ls) { return ls % 8; }
inline int link_slot(int k) { return k + 1; }

// A configured link set with the given links, all in service (not failed).
inline void linkset(int ls, std::uint32_t apc, std::initializer_list<int> links, std::uint32_t ni = 2,
                    std::uint32_t prio = 1) {
    linkset_rec& l = box_config.linksets[ls];
    l.configured = 1;
    l.facility_type = FACILITY_TYPE_CARD;
    l.apc = apc;
    l.ni = ni;
    l.prio = prio;
    for (int k : links) {
        ls_link& x = l.links[k];
        x.configured = 1;
        x.facility = link_facility(ls);
        x.slot = link_slot(k);
        x.slc = k;
        x.fail = 0;
    }
}

inline void path(int p, int ls_a, int ls_b) {
    path_rec& r = box_config.paths[p];
    r.configured = 1;
    r.ls_a = ls_a;
    r.ls_b = ls_b;
    for (int ls : {ls_a, ls_b}) {
        if (ls < 0) continue;
        linkset_rec& l = box_config.linksets[ls];
        l.paths[l.path_count++] = p;
    }
}

inline void route_block(route_path& b, int p) {
    b.path = p;
    b.ls_a = p >= 0 ? box_config.paths[p].ls_a : -1;
    b.ls_b = p >= 0 ? box_config.paths[p].ls_b : -1;
    b.arp_a = TFA_SIGNAL;
    b.arp_b = TFA_SIGNAL;
}

inline route_rec& route(int i, std::uint32_t dpc, int primary, int alternate = -1, int protocol = 1) {
    route_rec& r = route_table[i];
    r.configured = -1;
    r.dpc = dpc;
    r.protocol = protocol;
    route_block(r.primary, primary);
    route_block(r.alternate, alternate);
    return r;
}

// Every configured link of the link set joins the SLS tables of its paths.
inline void links_in_service(int ls, std::initializer_list<int> links) {
    for (int k : links) {
        box_config.linksets[ls].links[k].sig_link_avail = -1;  // as route control leaves a link in service
        mtp3_hmrt_add_link(ls, k);
    }
}

// An MSU in a pool buffer: SIO, label, then the octets after the label;
// arrived on (ls, k).
inline msu_bfr* msu(std::uint8_t sio, std::uint32_t dpc, std::uint32_t opc, int sls,
                    const std::vector<std::uint8_t>& rest = {}, int ls = 0, int k = 0) {
    msu_bfr* b = mtp3_balloc();
    std::memset(b->data, 0, sizeof b->data);
    b->facility = link_facility(ls);
    b->slot = link_slot(k);
    b->linkset = ls;
    b->link = k;
    b->msg_type = MSG_TYPE_MSU;
    b->data[MSU_SIO] = sio;
    msu_set_label(b, dpc, opc, sls);
    if (!rest.empty()) std::memcpy(b->data + MSU_LABEL + LABEL_OCTETS, rest.data(), rest.size());
    b->length = msu_length_for(static_cast<int>(rest.size()));
    return b;
}

// Transfer message (TFP/TFR/TFA) octets after the label.
inline std::vector<std::uint8_t> tfx(int h1, std::uint32_t cpc) {
    std::vector<std::uint8_t> m{heading_octet(SNM_H0_TFM, h1), 0, 0};
    pc_field_encode(&m[1], cpc);
    return m;
}

// Runs f, which must end by releasing b: the buffer is handed in already free,
// so its release is the pool's double-free report, which names the release
// id.  Returns that id, or -1 when b was not released.
template <typename F>
int release_id(msu_bfr* b, F f) {
    mtp3_bfree(b, 0);
    const std::string prefix = "W:mtp3_balloc:mtp3_bfree:double free flaw:id/pb follow:";
    const std::size_t first = log_lines().size();
    try {
        f();
    } catch (const fatal_end&) {
        for (std::size_t i = first; i < log_lines().size(); ++i)
            if (log_lines()[i].rfind(prefix, 0) == 0) return std::atoi(log_lines()[i].c_str() + prefix.size());
    }
    return -1;
}

}  // namespace smh_net
