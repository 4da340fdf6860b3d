/*
 * Writes link sets, paths, routes and card slots straight into the global box_config, route_table
 * and a given facility table, with no configuration text in between. Order matters: a path must
 * come after its link sets, because it appends itself to their path lists, and a route must come
 * after its paths, because route_block copies each path's link sets. Only netbuild_in_service
 * calls into the daemon, to make links available for traffic.
 */
#include "netcfg/netbuild.hpp"

#include <cstdio>
#include <cstring>

#include "daemon/mtp3_smh.hpp"

void netbuild_linkset(int ls, std::uint32_t apc, std::initializer_list<int> links, std::uint32_t ni,
                      std::uint32_t prio) {
    linkset_rec& l = box_config.linksets[ls];
    l.configured = 1;
    l.facility_type = FACILITY_TYPE_CARD;
    l.apc = apc;
    l.ni = ni;
    l.prio = prio;
    for (int k : links) {
        ls_link& x = l.links[k];
        x.configured = 1;
        // Link k gets slot k + 1 and SLC k on facility ls % MAX_FACILITIES. So links 0 and 1 of
        // one link set sit in slots 1 and 2.
        x.facility = ls % MAX_FACILITIES;
        x.slot = k + 1;
        x.slc = k;
        x.fail = 0;
    }
}

void netbuild_link_place(int ls, int link, int facility, int slot) {
    ls_link& x = box_config.linksets[ls].links[link];
    x.facility = facility;
    x.slot = slot;
}

void netbuild_path(int p, int ls_a, int ls_b) {
    path_rec& r = box_config.paths[p];
    r.configured = 1;
    r.ls_a = ls_a;
    r.ls_b = ls_b;
    for (int ls : {ls_a, ls_b}) {
        if (ls < 0) continue;
        linkset_rec& l = box_config.linksets[ls];
        // p is appended once to each real link set; a -1 side is skipped, so a one-sided path
        // registers once.
        l.paths[l.path_count++] = p;
    }
}

namespace {
void route_block(route_path& b, int p) {
    b.path = p;
    // A -1 path gives a block whose link sets are both -1.
    b.ls_a = p >= 0 ? box_config.paths[p].ls_a : -1;
    b.ls_b = p >= 0 ? box_config.paths[p].ls_b : -1;
    b.arp_a = TFA_SIGNAL;
    b.arp_b = TFA_SIGNAL;
}
}  // namespace

route_rec& netbuild_route(int i, std::uint32_t dpc, int primary, int alternate, int protocol) {
    route_rec& r = route_table[i];
    r.configured = -1;
    r.dpc = dpc;
    r.protocol = protocol;
    route_block(r.primary, primary);
    route_block(r.alternate, alternate);
    return r;
}

void netbuild_in_service(int ls, std::initializer_list<int> links) {
    for (int k : links) {
        // The link is marked available before mtp3_hmrt_add_link enters it.
        box_config.linksets[ls].links[k].sig_link_avail = -1;
        mtp3_hmrt_add_link(ls, k);
    }
}

void netbuild_card_slot(facility_rec* table, int facility, int slot, int ls, int link,
                        const std::uint32_t mtp2_timers_us[8]) {
    facility_rec& f = table[facility];
    f.configured = -1;
    f.card_number = 1;
    std::snprintf(f.card_name, sizeof f.card_name, "tdmcard1");
    facility_slot& s = f.slots[slot];
    s.configured = -1;
    s.linkset = ls;
    s.link = link;
    std::snprintf(s.if_name, sizeof s.if_name, "w1g%d", slot + 1);
    // Copies all eight timers, in microseconds as given.
    std::memcpy(s.mtp2_timers, mtp2_timers_us, sizeof s.mtp2_timers);
}
