// Small signalling network for the message handling and routing tests: link
// sets, paths and routes written straight into the tables, MSUs built in pool
// buffers, and the release id of a buffer's release.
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
#include "netcfg/netbuild.hpp"
#include "tests/test_support.hpp"

namespace smh_net {

constexpr std::uint32_t OWN_PC = 100;

// The network builder shared with the benchmarks (netcfg/netbuild): link
// (ls, k) lives on facility ls % 8, slot k + 1.
inline int link_facility(int ls) { return ls % 8; }
inline int link_slot(int k) { return k + 1; }

// A configured link set with the given links, all in service (not failed).
inline void linkset(int ls, std::uint32_t apc, std::initializer_list<int> links, std::uint32_t ni = 2,
                    std::uint32_t prio = 1) {
    netbuild_linkset(ls, apc, links, ni, prio);
}
inline void path(int p, int ls_a, int ls_b) { netbuild_path(p, ls_a, ls_b); }
inline route_rec& route(int i, std::uint32_t dpc, int primary, int alternate = -1, int protocol = 1) {
    return netbuild_route(i, dpc, primary, alternate, protocol);
}
// Every configured link of the link set joins the SLS tables of its paths.
inline void links_in_service(int ls, std::initializer_list<int> links) { netbuild_in_service(ls, links); }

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

// Runs f, which must end by releasing b; returns the release id of b's
// (first) return to the pool, or -1 when b was not released.
template <typename F>
int release_id(msu_bfr* b, F f) {
    release_watch w(b);
    f();
    return w.id();
}

}  // namespace smh_net
