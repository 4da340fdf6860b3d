// Signalling message handling: discrimination and distribution of received
// MSUs, the per-path SLS distribution tables and route availability, message
// routing onto the links, and the MSU capture file.
#include "daemon/mtp3_smh.hpp"

#include <cstdio>
#include <ctime>
#include <initializer_list>

#include "common/fwmsg.hpp"
#include "common/toolbox.hpp"
#include "daemon/fac_udp.hpp"
#include "daemon/init.hpp"
#include "daemon/mtp3_ids.hpp"
#include "daemon/mtp3_l4_m3ua.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "daemon/mtp3_sltc.hpp"
#include "daemon/mtp3_srm.hpp"
#include "daemon/mtp3_stm.hpp"

namespace {
constexpr const char* SMH = "mtp3_smh";
constexpr const char* MSU_FILE_PATH = "/usr/local/velarn/msu.log";

constexpr int SLS_ENTRIES = 32;

smh_tsfc_observer_fn tsfc_observer = nullptr;

// Route index over the 14-bit point code space: the route that the scan of
// route_table (from index 0, while configured) finds first for a DPC, or -1.
// The table keeps its documented order for everything else (next_route_on_path,
// the status view); the index only spares routing the scan.  It is built when
// routing is initialised and every entry is checked against the table when
// used: an entry that no longer matches, or a DPC without one, falls back to
// the scan, whose hit is then taken into the index.
constexpr std::uint32_t PC_SPACE = 1U << 14;
std::int16_t route_by_dpc[PC_SPACE];

int route_scan(std::uint32_t dpc) {
    for (int i = 0; i < MAX_ROUTES && route_table[i].configured != 0; ++i)
        if (route_table[i].dpc == dpc) return i;
    return -1;
}

void route_index_build() {
    for (auto& e : route_by_dpc) e = -1;
    for (int i = 0; i < MAX_ROUTES && route_table[i].configured != 0; ++i) {
        const std::uint32_t dpc = route_table[i].dpc;
        if (dpc < PC_SPACE && route_by_dpc[dpc] < 0) route_by_dpc[dpc] = static_cast<std::int16_t>(i);
    }
}

int route_find(std::uint32_t dpc) {
    if (dpc >= PC_SPACE) return route_scan(dpc);
    const int i = route_by_dpc[dpc];
    if (i >= 0 && route_table[i].configured != 0 && route_table[i].dpc == dpc) return i;
    const int found = route_scan(dpc);
    if (found >= 0) route_by_dpc[dpc] = static_cast<std::int16_t>(found);
    return found;
}

constexpr bool arp_valid(int arp) { return arp == TFP_SIGNAL || arp == TFR_SIGNAL || arp == TFA_SIGNAL; }

// Octets of the data area an SNM message must hold for what is read of it:
// the heading octet always; the FSN / changeback code of group 1; the
// concerned point code of the transfer messages; destination and UPI/cause
// of user part flow control.
constexpr int snm_min_length(int h0) {
    switch (h0) {
    case SNM_H0_CHM: return msu_length_for(2);
    case SNM_H0_TFM: return msu_length_for(3);
    case SNM_H0_UFC: return msu_length_for(4);
    default: return msu_length_for(1);
    }
}

void refill_sls_table(sls_table_rec& t) {
    if (t.link_count <= 0) return;
    for (int j = t.link_count; j < SLS_ENTRIES; ++j) t.entries[j] = t.entries[j % t.link_count];
}

const route_path* select_block(const route_rec* route, int path_type, const char* function) {
    if (path_type == PRIMARY_PATH) return &route->primary;
    if (path_type == ALTERNATE_PATH) return &route->alternate;
    log_fatal(SMH, function, "programming flaw; undefined path_type", path_type);
}

const char* block_name(int path_type) { return path_type == PRIMARY_PATH ? "primary path" : "alternate path"; }

// ---------------------------------------------------------------- warning rate limit
// The warnings that a neighbour's messages cause here, each through a limiter
// of its own (a neighbour may send any number of such messages).
log_rate_limit limit_wrong_ni;
log_rate_limit limit_not_adjacent;
log_rate_limit limit_tfx_sender;

// The arrival link set of a received MSU, or nullptr when the buffer names none.
const linkset_rec* arrival_linkset(const msu_bfr* b) {
    if (b->linkset < 0 || b->linkset >= MAX_LINKSETS) return nullptr;
    const linkset_rec& ls = box_config.linksets[b->linkset];
    return ls.configured != 0 ? &ls : nullptr;
}

// Network management and link test messages that only the adjacent node
// sends to this node must carry its point code as OPC: anything else, on any
// link set, would let one neighbour act for another.  Changeover, changeback
// and inhibiting messages may reach this node over an alternative route
// through a transfer point (Q.704 clauses 5, 6 and 10 send them on any route
// to the adjacent node, and this node does the same): those are also taken
// from a link set that lies on this node's route to the OPC.  -1 when the
// message may be acted upon; otherwise it is released here with a
// (rate-limited) warning.
int from_adjacent_node(msu_bfr* b, int si, int head, bool via_route) {
    const linkset_rec* ls = arrival_linkset(b);
    const std::uint32_t opc = msu_opc(b);
    if (ls != nullptr && opc == ls->apc) return -1;
    if (ls != nullptr && via_route && find_ls_by_apc(opc) >= 0) {
        for (int i = 0; i < MAX_ROUTES && route_table[i].configured != 0; ++i) {
            const route_rec& r = route_table[i];
            if (r.dpc != opc) continue;
            for (const route_path* p : {&r.primary, &r.alternate})
                if (p->path >= 0 && (p->ls_a == b->linkset || p->ls_b == b->linkset)) return -1;
            break;
        }
    }
    log_warning_limited(limit_not_adjacent, SMH, "mtp3_hmdt", 0,
                        "RX management msg with OPC other than adjacent PC of arrival link set, discarded:si/H0H1/opc/apc/lsi/li follow",
                        si, head, opc, ls != nullptr ? ls->apc : 0U, b->linkset, b->link);
    mtp3_bfree(b, RELEASE_HMDT_NOT_FROM_ADJACENT);
    return 0;
}
}  // namespace

sls_table_rec sls_table[MAX_PATHS];
FILE* msu_file = nullptr;

void smh_set_tsfc_observer(smh_tsfc_observer_fn fn) { tsfc_observer = fn; }

// ======================================================================
// Discrimination and distribution
// ======================================================================

// Warnings about received messages: a neighbour can repeat them at line rate.
namespace {
log_rate_limit bad_length_limit, bad_si_limit, snm_short_limit, snm_bad_h1_limit, snm_unhandled_limit,
    snm_spare_limit, lost_msu_limit, all_unavailable_limit, tfx_limit, tfx_h1_limit, tfx_route_limit;
}  // namespace

void mtp3_hmdc(msu_bfr* b) {
    capture_msu(b);
    // The label is read below; a message that does not hold SIO and label
    // (or claims more than the data area) is not routed on stale octets.
    if (b->length < MSU_MIN_LENGTH || b->length > MSU_MAX_LENGTH) {
        log_warning_limited(bad_length_limit, SMH, "mtp3_hmdc", 0, "MSU length out of range:length/facility/slot id follow", b->length,
                    b->facility, b->slot);
        mtp3_bfree(b, RELEASE_HMDC_BAD_LENGTH);
        return;
    }
    // A network boundary: an MSU whose network indicator is not the one
    // configured for its arrival link set is not taken in, for this node or
    // in transit.
    if (const linkset_rec* ls = arrival_linkset(b); ls != nullptr && sio_ni(b->data[MSU_SIO]) != static_cast<int>(ls->ni & 0x03U)) {
        log_warning_limited(limit_wrong_ni, SMH, "mtp3_hmdc", 0,
                            "MSU network indicator differs from arrival link set, discarded:ni/ls-ni/lsi/li follow",
                            sio_ni(b->data[MSU_SIO]), ls->ni, b->linkset, b->link);
        mtp3_bfree(b, RELEASE_HMDC_WRONG_NI);
        return;
    }
    if (msu_dpc(b) == box_config.own_pc)
        mtp3_hmdt(b);
    else
        mtp3_hmrt(b, MTP3_HMRT_NORMAL, CALLER_HMDC);
}

void mtp3_hmdt(msu_bfr* b) {
    std::uint8_t* sio = &b->data[MSU_SIO];
    const int si = sio_si(*sio);
    switch (si) {
    case SI_SNM: break;
    case SI_SNTM:
    case SI_SNTM_SPECIAL:
        if (from_adjacent_node(b, si, b->data[MSU_H0H1], false) == 0) return;
        mtp3_sltc(b, sio);
        return;
    case SI_SCCP: send_sccp_to_L4(b); return;
    case SI_ISUP: send_isup_to_L4(b); return;
    default:
        log_warning_limited(bad_si_limit, SMH, "mtp3_hmdt", 0, "service indicator not handled at this node:si/facility/slot id follow", si,
                    b->facility, b->slot);
        mtp3_bfree(b, RELEASE_HMDT_BAD_SI);
        return;
    }

    // Signalling network management: dispatch on the heading code.
    std::uint8_t* h0h1 = &b->data[MSU_H0H1];
    const int h0 = heading_h0(h0h1[0]);
    const int h1 = heading_h1(h0h1[0]);
    if (b->length < snm_min_length(h0)) {
        // Only the octets the link delivered are read: H0 is shown only when
        // the heading octet itself was received.
        log_warning_limited(snm_short_limit, SMH, "mtp3_hmdt", 0, "RX SNM too short:H0/length/facility/slot id follow",
                    b->length >= snm_min_length(0) ? h0 : 0xFF, b->length, b->facility, b->slot);
        mtp3_bfree(b, RELEASE_HMDT_SNM_TOO_SHORT);
        return;
    }
    // Changeover, emergency changeover and changeback, transfer and route set
    // test messages (in the international network they pass only between
    // adjacent nodes), inhibiting and traffic restart come only from the
    // adjacent node; transfer controlled and user part unavailable may come
    // from afar.
    switch (h0) {
    case SNM_H0_CHM:
    case SNM_H0_ECM:
    case SNM_H0_MIM:
        if (from_adjacent_node(b, SI_SNM, h0h1[0], true) == 0) return;
        break;
    case SNM_H0_TFM:
    case SNM_H0_RSM:
    case SNM_H0_TRM:
        if (from_adjacent_node(b, SI_SNM, h0h1[0], false) == 0) return;
        break;
    default: break;
    }
    switch (h0) {
    case SNM_H0_CHM:  // changeover and changeback
        if (for_this_box(msu_opc(b), msu_sls(b))) {
            switch (h1) {
            case SNM_H1_COO: mtp3_tlac_with_snm(b, TLAC_CAUSE_COO, CALLER_HMDT); return;
            case SNM_H1_COA: mtp3_tcoc_with_snm(b, h0h1, TCOC_CAUSE_COA, CALLER_HMDT); return;
            case SNM_H1_CBD: mtp3_tcbc_with_snm(b, h0h1, TCBC_CAUSE_CBD, CALLER_HMDT); return;
            case SNM_H1_CBA: mtp3_tcbc_with_snm(b, h0h1, TCBC_CAUSE_CBA, CALLER_HMDT); return;
            default:
                log_warning_limited(snm_bad_h1_limit, SMH, "mtp3_hmdt", 0, "RX SNM with valid H0 and invalid H1:H0/H1/facility/slot id follow",
                            h0, h1, b->facility, b->slot);
                mtp3_bfree(b, RELEASE_HMDT_CHM_BAD_H1);
                return;
            }
        }
        log_info(SMH, "mtp3_hmdt", 2, "send COO/COA/CBD/CBA to other box:ls/link/H1/slc follow", b->linkset, b->link,
                 h1, msu_sls(b));
        if (send_on_crosslink(b) == 0) mtp3_bfree(b, RELEASE_HMDT_NOT_TO_MATE);
        return;
    case SNM_H0_ECM:  // emergency changeover
        if (for_this_box(msu_opc(b), msu_sls(b))) {
            switch (h1) {
            case SNM_H1_ECO: mtp3_tlac_with_snm(b, TLAC_CAUSE_ECO, CALLER_HMDT); return;
            case SNM_H1_ECA: mtp3_tcoc_with_snm(b, h0h1, TCOC_CAUSE_ECA, CALLER_HMDT); return;
            default:
                log_warning_limited(snm_bad_h1_limit, SMH, "mtp3_hmdt", 0, "RX SNM with valid H0 and invalid H1:H0/H1/facility/slot id follow",
                            h0, h1, b->facility, b->slot);
                mtp3_bfree(b, RELEASE_HMDT_ECM_BAD_H1);
                return;
            }
        }
        log_info(SMH, "mtp3_hmdt", 2, "send ECO/ECA to other box:ls/link/H1/slc follow", b->facility, b->slot, h1,
                 msu_sls(b));
        if (send_on_crosslink(b) == 0) mtp3_bfree(b, RELEASE_HMDT_NOT_TO_MATE);
        return;
    case SNM_H0_TRM:  // traffic restart allowed
        if (h1 == SNM_H1_TRA) mtp3_tprc_adjacent_tra(b->linkset, b->link);
        control_to_L4_tra(b->linkset);
        mtp3_bfree(b, RELEASE_HMDT_TRM);
        return;
    case SNM_H0_RSM:  // signalling route set test: answered when the state here differs
        mtp3_srm_answer_srst(b->linkset, b->link, h1, snm_cpc(h0h1));
        control_to_L4_tra(b->linkset);
        mtp3_bfree(b, RELEASE_HMDT_RSM);
        return;
    case SNM_H0_FCM:  // transfer controlled, route set congestion
        control_to_L4_tra(b->linkset);
        mtp3_bfree(b, RELEASE_HMDT_FCM);
        return;
    case SNM_H0_TFM:  // transfer prohibited / restricted / allowed
        log_warning_limited(tfx_limit, SMH, "mtp3_hmdt", 0, "RX SNM TFP/TFA/TFR:H0/H1/cpc/fac/slot id follow", h0, h1, snm_cpc(h0h1),
                    b->facility, b->slot);
        // A TFP or TFR that names its own sender as the destination would cut
        // this node off from its neighbour: not a valid message.
        if ((h1 == SNM_H1_TFP || h1 == SNM_H1_TFR) && snm_cpc(h0h1) == msu_opc(b)) {
            log_warning_limited(limit_tfx_sender, SMH, "mtp3_hmdt", 0,
                                "RX TFP/TFR naming the adjacent node that sent it, ignored:H1/cpc/lsi/li follow", h1,
                                snm_cpc(h0h1), b->linkset, b->link);
            mtp3_bfree(b, RELEASE_HMDT_TFX_NAMES_SENDER);
            return;
        }
        process_srm_msg(b, sio, h0h1);
        mtp3_bfree(b, RELEASE_HMDT_TFM);
        return;
    case SNM_H0_MIM:  // management inhibiting: not acted upon
        log_warning(SMH, "mtp3_hmdt", 2, "joy!:ITU inhibit handling disabled:ls/link/H1/slc follow", b->linkset,
                    b->link, h1, msu_sls(b));
        // Inhibiting is refused, but the request is answered.
        if (h1 == SNM_H1_LIN || h1 == SNM_H1_LUN) {
            mtp3_tlac_refuse_inhibit(b, h1);
            return;
        }
        mtp3_bfree(b, RELEASE_HMDT_MIM);
        return;
    case SNM_H0_DLM:  // signalling data link connection
        log_warning_limited(snm_unhandled_limit, SMH, "mtp3_hmdt", 0, "RX SNM not currently handled:H0/H1/facility/slot id follow", h0, h1,
                    b->facility, b->slot);
        mtp3_bfree(b, RELEASE_HMDT_DLM);
        return;
    case SNM_H0_UFC: {  // user part flow control
        const std::uint32_t dpc = snm_cpc(h0h1);
        log_warning(SMH, "mtp3_hmdt", 0, "RX SNM flow ctl:H0/H1/dpc/upid/unavcause/fac/slot id follow", h0, h1, dpc,
                    h0h1[3] & 0x0F, h0h1[3] >> 4, b->facility, b->slot);
        mtp3_bfree(b, RELEASE_HMDT_UFC);
        return;
    }
    default:
        log_warning_limited(snm_spare_limit, SMH, "mtp3_hmdt", 0, "RX SNM with spare H0 value, not handled:H0/H1/facility/slot id follow", h0,
                    h1, b->facility, b->slot);
        mtp3_bfree(b, RELEASE_HMDT_SPARE_H0);
        return;
    }
}

int for_this_box(std::uint32_t opc, int slc) {
    const int ls = find_ls_by_apc(opc);
    log_info(SMH, "for_this_box", 2, "apc follow", opc);
    log_info(SMH, "for_this_box", 2, "ls/slc follow", ls, slc);
    if (ls < 0 || slc < 0 || slc >= LINKS_PER_LINKSET) return 0;
    const linkset_rec& l = box_config.linksets[ls];
    return (l.configured != 0 && l.links[slc].configured != 0) ? -1 : 0;
}

// ======================================================================
// MSU capture
// ======================================================================

void open_msu_file() {
    // Standard output stays open for the life of the process: it is only
    // ever the fallback stream, never closed here.
    if (msu_file != nullptr && msu_file != stdout) std::fclose(msu_file);
    msu_file = nullptr;
    char path[4096];
    if (root_path(path, sizeof path, MSU_FILE_PATH) == 0) msu_file = std::fopen(path, "w");
    if (msu_file == nullptr) {
        log_warning(SMH, "open_msu_file", 0, "can't open", "/var/log/ss7");
        msu_file = stdout;
    }
}

void capture_msu(msu_bfr* b) {
    if (show_msu == 0) return;
    FILE* out = msu_file != nullptr ? msu_file : stdout;
    char stamp[40];
    const std::time_t now = std::time(nullptr);
    struct tm tm_now;
    localtime_r(&now, &tm_now);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &tm_now);
    const std::uint8_t sio = b->data[MSU_SIO];
    std::fprintf(out, "S:%s:\n\tSI 0x%02x PRIO 0x%1x NI 0x%1x on FAC %u SLOT %u\n", stamp, sio_si(sio),
                 sio_prio(sio), sio_ni(sio), static_cast<unsigned>(b->facility), static_cast<unsigned>(b->slot));
    std::fprintf(out, "\tdpc %u opc %u sls %u\n", msu_dpc(b), msu_opc(b), static_cast<unsigned>(msu_sls(b)));
    // The dump never reads outside the data area, whatever the length says.
    int n = b->length;
    if (n < 0) n = 0;
    if (n > MSU_MAX_LENGTH) n = MSU_MAX_LENGTH;
    hex_dump(out, b->data, n);
    std::fflush(out);
}

// ======================================================================
// Paths and SLS distribution
// ======================================================================

void mtp3_smh_init() {
    log_info(SMH, "mtp3_smh_init", 0, "Mark", 0);
    for (auto& t : sls_table) t = sls_table_rec{};
    mtp3_tprc_reset_adjacent_tra();
    mtp3_srm_forget_routes();
    route_index_build();
}

namespace {
int sls_link_rank(int path, int linkset, int link) {
    const path_rec& p = box_config.paths[path];
    const int side = linkset == p.ls_a ? 0 : (linkset == p.ls_b ? 1 : 2);
    return side * LINKS_PER_LINKSET + link;
}
}  // namespace

void add_link_to_path(int linkset, int link, int path) {
    sls_table_rec& t = sls_table[path];
    if (t.link_count >= SLS_ENTRIES)
        log_fatal(SMH, "add_link_to_path", "adding too many links:lsi/li follow", linkset, link);
    if (link_is_fbi(linkset, link)) {
        log_warning(SMH, "add_link_to_path", 0, "link state is fail, block, inhibited; link not added:lsi/li follow",
                    linkset, link);
        return;
    }
    // The links stand in a fixed order (LS A before LS B, then by SLC), not in
    // the order they came back: a link returning by changeback then takes back
    // the SLS values it carried before, and the SLS values of the links that
    // stayed in service keep their link, so their messages are not overtaken.
    const int rank = sls_link_rank(path, linkset, link);
    int at = t.link_count;
    while (at > 0 && sls_link_rank(path, t.entries[at - 1].linkset, t.entries[at - 1].link) > rank) {
        t.entries[at] = t.entries[at - 1];
        --at;
    }
    t.entries[at] = sls_entry{linkset, link};
    ++t.link_count;
    refill_sls_table(t);
}

void remove_link_from_path(int linkset, int link, int path) {
    sls_table_rec& t = sls_table[path];
    if (t.link_count == 0) {
        log_info(SMH, "remove_link_from_path", 2, "no links in sls dist table for path:lsi/li follow", linkset, link);
        return;
    }
    int matches = 0;
    for (int i = 0; i < t.link_count; ++i)
        matches += (t.entries[i].linkset == linkset && t.entries[i].link == link);
    if (matches == 0) return;
    if (matches > 1)
        log_fatal(SMH, "remove_link_from_path",
                  "ls/link more than once in top n entries of SLS dist table:ls/lsi/n/count follow", linkset, link,
                  t.link_count, matches);
    const int old_count = t.link_count;
    --t.link_count;
    int kept = 0;
    for (int i = 0; i < old_count; ++i) {
        const sls_entry e = t.entries[i];
        log_info(SMH, "remove_link_from_path", 2, "comparing:lsi/li/rt_ls/rt/link follow", linkset, link, e.linkset,
                 e.link);
        if (e.linkset == linkset && e.link == link) continue;
        t.entries[kept++] = e;
    }
    if (kept != t.link_count)
        log_fatal(SMH, "remove_link_from_path", "pattern establishment failed:lsi/li/j/link_count follow", linkset,
                  link, kept, t.link_count);
    refill_sls_table(t);
}

void mtp3_hmrt_add_link(int linkset, int link) {
    log_info(SMH, "mtp3_hmrt_add_link", 2, "lsi/li follow", linkset, link);
    const linkset_rec& l = box_config.linksets[linkset];
    for (int i = 0; i < l.path_count && i < PATHS_PER_LINKSET; ++i) add_link_to_path(linkset, link, l.paths[i]);
}

void mtp3_hmrt_remove_link(int linkset, int link) {
    log_info(SMH, "mtp3_hmrt_remove_link", 2, "lsi/li follow", linkset, link);
    const linkset_rec& l = box_config.linksets[linkset];
    for (int i = 0; i < l.path_count && i < PATHS_PER_LINKSET; ++i) remove_link_from_path(linkset, link, l.paths[i]);
}

int link_is_fbi(int linkset, int link) {
    if (linkset < 0 || linkset >= MAX_LINKSETS || link < 0 || link >= LINKS_PER_LINKSET ||
        box_config.linksets[linkset].configured == 0 || box_config.linksets[linkset].links[link].configured == 0)
        log_fatal(SMH, "link_is_fbi", "programming error", linkset, link);
    const ls_link& k = box_config.linksets[linkset].links[link];
    return (k.fail != 0 || k.lblk != 0 || k.lin != 0 || k.rblk != 0 || k.rin != 0) ? -1 : 0;
}

void log_link_fbi_status(int linkset, int link) {
    const ls_link& k = box_config.linksets[linkset].links[link];
    log_warning(SMH, "log_link_fbi_status", 0, "fail/lblk/lin/rblk/rin follow", k.fail, k.lblk, k.lin, k.rblk, k.rin);
}

int mtp3_get_ls(const route_path* block, int desired_arp) {
    if (desired_arp != TFA_SIGNAL && desired_arp != TFR_SIGNAL)
        log_fatal(SMH, "mtp3_get_ls", "desired arp value should be TFA_SIGNAL or TFR_SIGNAL:arp indicator follows",
                  desired_arp);
    if (!arp_valid(block->arp_a))
        log_fatal(SMH, "mtp3_get_ls", "arp_a has undefined value:path/arp_a follows", block->path, block->arp_a);
    const bool a_ok = block->arp_a == desired_arp;
    if (block->ls_b < 0) return a_ok ? block->ls_a : -2;
    if (!arp_valid(block->arp_b))
        log_fatal(SMH, "mtp3_get_ls", "arp_b has undefined value:path/arp_b follows", block->path, block->arp_b);
    const bool b_ok = block->arp_b == desired_arp;
    if (a_ok) return b_ok ? -1 : block->ls_a;
    return b_ok ? block->ls_b : -2;
}

int get_path_ls(int* path, int* linkset, const route_rec* route, int path_type, int desired_arp) {
    const route_path* block = select_block(route, path_type, "get_path_ls");
    if (block->path < 0) {
        log_info(SMH, "get_path_ls", 2, block_name(path_type), "not configured");
        return 0;
    }
    const int count = sls_table[block->path].link_count;
    if (count == 0) {
        log_info(SMH, "get_path_ls", 2, "no links in path:path/path-type/arp follow", block->path, path_type,
                 desired_arp);
        return 0;
    }
    const int ls = mtp3_get_ls(block, desired_arp);
    if (ls == -2) {
        log_info(SMH, "get_path_ls", 2, "path type is not in desired state:path/path-type/arp follow", block->path,
                 path_type, desired_arp);
        return 0;
    }
    log_info(SMH, "get_path_ls", 2, "found available links:path/path-type/arp/link-count follow", block->path,
             path_type, desired_arp, count);
    *path = block->path;
    *linkset = ls;
    return -1;
}

int sls_select(int path, int sls, int* linkset, int* link) {
    const sls_table_rec& t = sls_table[path];
    if (t.link_count == 0) return 0;
    if (*linkset == -1) {
        const sls_entry& e = t.entries[sls];
        *linkset = e.linkset;
        *link = e.link;
        return -1;
    }
    for (int i = 0, j = sls; i < t.link_count; ++i, ++j) {
        if (j >= SLS_ENTRIES) j -= SLS_ENTRIES;
        if (t.entries[j].linkset == *linkset) {
            *link = t.entries[j].link;
            return -1;
        }
    }
    return 0;
}

int sls_select_avoiding(int path, int sls, int* linkset, int* link, int avoided_linkset, int avoided_link) {
    const sls_table_rec& t = sls_table[path];
    if (t.link_count == 0) return 0;
    for (int i = 0, j = sls; i < t.link_count; ++i, ++j) {
        if (j >= SLS_ENTRIES) j -= SLS_ENTRIES;
        *linkset = t.entries[j].linkset;
        *link = t.entries[j].link;
        if (t.entries[j].linkset != avoided_linkset || t.entries[j].link != avoided_link) return -1;
    }
    return 0;
}

namespace {
// The order in which a destination's route blocks are examined for traffic.
struct block_choice {
    int path_type;
    int arp;
};
constexpr block_choice accessibility_order[] = {
    {PRIMARY_PATH, TFA_SIGNAL}, {ALTERNATE_PATH, TFA_SIGNAL}, {PRIMARY_PATH, TFR_SIGNAL}, {ALTERNATE_PATH, TFR_SIGNAL}};
}  // namespace

int dpc_accessible(std::uint32_t dpc) {
    const route_rec* r = get_route(dpc);
    if (r == nullptr) {
        log_warning(SMH, "dpc_accessible", 0, "route not found:DPC follows", log_pc{dpc});
        return 0;
    }
    for (const auto& c : accessibility_order) {
        int path = -1, ls = -1;
        if (get_path_ls(&path, &ls, r, c.path_type, c.arp)) return -1;
    }
    log_warning(SMH, "dpc_accessible", 0, "dpc is not accessible:DPC follows", log_pc{dpc});
    return 0;
}

int dpc_accessible_without_link(int* linkset, int* link, std::uint32_t dpc) {
    const int given_ls = *linkset;
    const int given_link = *link;
    const route_rec* r = get_route(dpc);
    if (r == nullptr) {
        log_warning(SMH, "dpc_accessible_without_link", 0, "route not found:DPC follows", log_pc{dpc});
        return 0;
    }
    for (const auto& c : accessibility_order) {
        int path = -1, ls = -1;
        if (!get_path_ls(&path, &ls, r, c.path_type, c.arp)) continue;
        const int avoid_ls = *linkset;
        const int avoid_link = *link;
        if (sls_select_avoiding(path, 0, linkset, link, avoid_ls, avoid_link)) return -1;
    }
    log_warning(SMH, "dpc_accessible_without_link", 0,
                "dpc is not accessible when avoiding specified lset/link:DPC/lset/link follow", log_pc{dpc}, given_ls,
                given_link);
    return 0;
}

int dest_route_state(std::uint32_t dpc, int excluded, int* via) {
    *via = -1;
    const route_rec* r = nullptr;
    for (int i = 0; i < MAX_ROUTES && route_table[i].configured != 0 && r == nullptr; ++i)
        if (route_table[i].dpc == dpc) r = &route_table[i];
    if (r == nullptr) return TFP_SIGNAL;
    if (r->protocol != ROUTE_PROTOCOL_MTP3) return r->protocol == ROUTE_PROTOCOL_M3UA ? TFA_SIGNAL : TFP_SIGNAL;
    // In the order routing tries them: allowed before restricted, primary
    // before alternate.
    for (int arp : {TFA_SIGNAL, TFR_SIGNAL}) {
        for (const route_path* block : {&r->primary, &r->alternate}) {
            if (block->path < 0) continue;
            const sls_table_rec& t = sls_table[block->path];
            for (int i = 0; i < t.link_count; ++i) {
                const sls_entry& e = t.entries[i];
                if (e.linkset == excluded) continue;
                const int a = e.linkset == block->ls_a ? block->arp_a : (e.linkset == block->ls_b ? block->arp_b : TFP_SIGNAL);
                if (a != arp || box_config.linksets[e.linkset].links[e.link].sig_link_avail == 0) continue;
                *via = e.linkset;
                return arp;
            }
        }
    }
    return TFP_SIGNAL;
}

void set_apc_in_path_lsets(route_path* block, int new_arp, int linkset) {
    log_info(SMH, "set_apc_in_path_lsets", 2, "concerned ls/new arp/LS-A/LS-A arp/LS-B/LS-B arp", linkset, new_arp,
             block->ls_a, block->arp_a, block->ls_b, block->arp_b);
    if (block->ls_a == linkset) {
        log_warning(SMH, "set_apc_in_path_lsets", 0, "LS A matches lset of inbound SRM msg:lset/arp-was/arp-is follow",
                    linkset, block->arp_a, new_arp);
        block->arp_a = new_arp;
    }
    if (block->ls_b == linkset) {
        log_warning(SMH, "set_apc_in_path_lsets", 0, "LS B matches lset of inbound SRM msg:lset/arp-was/arp-is follow",
                    linkset, block->arp_b, new_arp);
        block->arp_b = new_arp;
    }
}

void process_srm_msg(msu_bfr* b, std::uint8_t* /*sio*/, std::uint8_t* h0h1) {
    log_info(SMH, "process_srm_msg", 2, "MARK", 0);
    process_srm_info(snm_cpc(h0h1), msu_opc(b), heading_h1(h0h1[0]), b->linkset, CALLER_HMDT);
}

void process_srm_info(std::uint32_t cpc, std::uint32_t opc, int arp, int linkset, int caller) {
    log_info(SMH, "process_srm_info", 2, "MARK", 0);
    // Only TFP, TFR and TFA carry a route availability; any other H1 would
    // leave an undefined value in the route blocks.
    if (!arp_valid(arp)) {
        log_warning_limited(tfx_h1_limit, SMH, "process_srm_info", 0, "transfer message with undefined H1 ignored:cpc/opc/H1/ls follow", cpc,
                    opc, arp, linkset);
        return;
    }
    route_rec* r = get_route(cpc);
    if (r == nullptr) {
        log_warning_limited(tfx_route_limit, SMH, "process_srm_info", 0, "route not found:CPC follows", log_pc{cpc});
        return;
    }
    const int was = dpc_accessible(cpc);
    set_apc_in_path_lsets(&r->primary, arp, linkset);
    set_apc_in_path_lsets(&r->alternate, arp, linkset);
    const int now = dpc_accessible(cpc);
    std::uint32_t pc = cpc;
    int cause = 0;
    if (was != 0 && now == 0) cause = TSFC_CAUSE_DEST_INACCESSIBLE;
    if (was == 0 && now != 0) cause = TSFC_CAUSE_DEST_ACCESSIBLE;
    if (cause != 0) {
        if (tsfc_observer != nullptr) tsfc_observer(cause, pc, linkset, caller);
        mtp3_tsfc(cause, &pc, -1, linkset, caller);
    } else if (now != 0) {
        mtp3_srm_route_changed(cpc);
    }
    mtp3_srm_inb_tfx(opc, cpc, arp);
}

int next_route_on_path(route_cursor* cursor, int path, std::uint32_t* dpc) {
    if (path >= 0) {
        cursor->path = path;
        cursor->index = 0;
    }
    while (cursor->index < MAX_ROUTES && route_table[cursor->index].configured != 0) {
        const route_rec& r = route_table[cursor->index++];
        if (r.primary.path == cursor->path || r.alternate.path == cursor->path) {
            *dpc = r.dpc;
            return -1;
        }
    }
    return 0;
}

int sls_table_link_count(int path) { return sls_table[path].link_count; }

void prt_rpsd(const char* text1, const char* text2, int path) {
    const sls_table_rec& t = sls_table[path];
    for (int sls = 0; sls < SLS_ENTRIES; ++sls) {
        char line[512];
        std::snprintf(line, sizeof line, "%s:%s:path %d link avail %u sls %d ls %d link %d\n", text1, text2, path,
                      static_cast<unsigned>(t.link_count), sls, t.entries[sls].linkset, t.entries[sls].link);
        log_info(SMH, "prt_rpsd", 2, "MTP3_DEBUG", line);
    }
}

// ======================================================================
// Routing
// ======================================================================

route_rec* get_route(std::uint32_t dpc) {
    const int i = route_find(dpc);
    if (i < 0) return nullptr;
    log_info(SMH, "get_route", 2, "route found:DPC/path-index follow", log_pc{dpc}, i);
    return &route_table[i];
}

// Flattened: the lookup, path choice, link selection and hand-over of the
// common transit case run without a call between them.
[[gnu::flatten]] void mtp3_hmrt(msu_bfr* b, int cause, int caller) {
    if (cause != MTP3_HMRT_NORMAL) switch (cause) {
    case MTP3_HMRT_UPDATE_ROUTING_TABLE:
        log_fatal(SMH, "mtp3_hmrt", "programming flaw; should be using mtp3_hmrt_update_routing_table:caller id follows",
                  caller);
    case MTP3_HMRT_SLT:
        log_fatal(SMH, "mtp3_hmrt", "programming flaw; SLT routing not handled here:caller id follows", caller);
    case MTP3_HMRT_NORMAL:
    case MTP3_HMRT_FROM_L4:
    case MTP3_HMRT_SNM:
    case MTP3_HMRT_DO_NOT_USE_LINK:
    case MTP3_HMRT_USE_LINK: break;
    default: log_fatal(SMH, "mtp3_hmrt", "programming flaw; undefined HMRT cause:caller id follows", caller);
    }

    const std::uint32_t dpc = msu_dpc(b);
    std::uint8_t* sio = &b->data[MSU_SIO];

    if (cause == MTP3_HMRT_DO_NOT_USE_LINK) {
        const int h0 = heading_h0(b->data[MSU_H0H1]);
        const int h1 = heading_h1(b->data[MSU_H0H1]);
        if (h0 == SNM_H0_MIM && (h1 == SNM_H1_LLT || h1 == SNM_H1_LRT)) {
            // Link local / remote inhibit test: must go on the link it tests.
            cause = MTP3_HMRT_USE_LINK;
        } else if (h0 == SNM_H0_MIM || h0 == SNM_H0_TRM) {
            cause = MTP3_HMRT_NORMAL;
        } else {
            const int avoided_ls = find_ls_by_apc(dpc);
            const int avoided_link = msu_sls(b);
            route_rec* r = get_route(dpc);
            if (r == nullptr) {
                log_warning(SMH, "mtp3_hmrt", 0, "ITU MTP3_HMRT_DO_NOT_USE_LINK route not found:lost MSU:DPC follows",
                            dpc);
                mtp3_bfree(b, RELEASE_HMRT_AVOID_NO_ROUTE);
                return;
            }
            if (r->protocol == ROUTE_PROTOCOL_MTP3) {
                if (mtp3_try_path_avoid_link(r, b, sio, PRIMARY_PATH, TFA_SIGNAL, avoided_ls, avoided_link)) return;
                if (mtp3_try_path_avoid_link(r, b, sio, ALTERNATE_PATH, TFA_SIGNAL, avoided_ls, avoided_link)) return;
                if (mtp3_try_path_avoid_link(r, b, sio, PRIMARY_PATH, TFR_SIGNAL, avoided_ls, avoided_link)) return;
                if (mtp3_try_path_avoid_link(r, b, sio, ALTERNATE_PATH, TFR_SIGNAL, avoided_ls, avoided_link)) return;
                if (try_crosslink(r, b)) return;
                log_warning(SMH, "mtp3_hmrt", 0,
                            "ITU MTP3_HMRT_DO_NOT_USE_LINK all links restricted or unavailable:lost MSU:DPC/protocol "
                            "follows",
                            dpc, r->protocol);
                mtp3_bfree(b, RELEASE_HMRT_AVOID_ALL_UNAVAILABLE);
            } else if (r->protocol == ROUTE_PROTOCOL_M3UA) {
                log_warning(SMH, "mtp3_hmrt", 0,
                            "ITU MTP3_HMRT_DO_NOT_USE_LINK M3UA protocol should not use this function:lost MSU:DPC/"
                            "protocol follows",
                            dpc, ROUTE_PROTOCOL_M3UA);
                mtp3_bfree(b, RELEASE_HMRT_AVOID_M3UA);
            } else {
                log_warning(SMH, "mtp3_hmrt", 0,
                            "ITU MTP3_HMRT_DO_NOT_USE_LINK protocol not handled:lost MSU:DPC/protocol follows", dpc,
                            r->protocol);
                mtp3_bfree(b, RELEASE_HMRT_AVOID_PROTOCOL);
            }
            return;
        }
    }

    if (cause == MTP3_HMRT_USE_LINK) {
        route_rec* r = get_route(dpc);
        if (r == nullptr) {
            log_warning(SMH, "mtp3_hmrt", 0, "ITU MTP3_HMRT_USE_LINK route not found:lost MSU:DPC follows", dpc);
            mtp3_bfree(b, RELEASE_HMRT_USE_LINK_NO_ROUTE);
            return;
        }
        if (r->protocol == ROUTE_PROTOCOL_MTP3) {
            // The link is the one named by the label: the link set towards
            // the DPC and the SLS as SLC.  Without such a link set, or with
            // an SLC that is not configured there, the MSU cannot be sent.
            const int ls = find_ls_by_apc(dpc);
            const int link = msu_sls(b);
            if (ls < 0) {
                log_warning(SMH, "mtp3_hmrt", 0, "ITU MTP3_HMRT_USE_LINK no linkset to DPC:lost MSU:DPC follows", dpc);
                mtp3_bfree(b, RELEASE_HMRT_USE_LINK_NO_LS);
                return;
            }
            if (box_config.linksets[ls].links[link].configured == 0) {
                log_warning(SMH, "mtp3_hmrt", 0,
                            "ITU MTP3_HMRT_USE_LINK link not configured:lost MSU:DPC/ls/link follow", dpc, ls, link);
                mtp3_bfree(b, RELEASE_HMRT_USE_LINK_NO_LINK);
                return;
            }
            mtp3_hmcg(ls, link, b);
        } else if (r->protocol == ROUTE_PROTOCOL_M3UA) {
            log_warning(SMH, "mtp3_hmrt", 0,
                        "ITU MTP3_HMRT_USE_LINK M3UA protocol should not use this function:lost MSU:DPC/protocol "
                        "follows",
                        dpc, ROUTE_PROTOCOL_M3UA);
            mtp3_bfree(b, RELEASE_HMRT_USE_LINK_M3UA);
        } else {
            log_warning(SMH, "mtp3_hmrt", 0, "ITU MTP3_HMRT_USE_LINK protocol not handled:lost MSU:DPC/protocol follows",
                        dpc, r->protocol);
            mtp3_bfree(b, RELEASE_HMRT_USE_LINK_PROTOCOL);
        }
        return;
    }

    // Normal routing: causes 11, 12, 13 (and the inhibit-group messages of cause 15).
    route_rec* r = get_route(dpc);
    if (r == nullptr) {
        log_warning_limited(lost_msu_limit, SMH, "mtp3_hmrt", 0, "ITU MTP3_HMRT_NORMAL route not found:lost MSU:DPC follows", dpc);
        mtp3_bfree(b, RELEASE_HMRT_NO_ROUTE);
        return;
    }
    if (r->protocol == ROUTE_PROTOCOL_MTP3) {
        if (mtp3_try_path(r, b, sio, PRIMARY_PATH, TFA_SIGNAL, cause)) return;
        if (mtp3_try_path(r, b, sio, ALTERNATE_PATH, TFA_SIGNAL, cause)) return;
        if (try_crosslink(r, b)) return;
        if (mtp3_try_path(r, b, sio, PRIMARY_PATH, TFR_SIGNAL, cause)) return;
        if (mtp3_try_path(r, b, sio, ALTERNATE_PATH, TFR_SIGNAL, cause)) return;
        log_warning_limited(all_unavailable_limit, SMH, "mtp3_hmrt", 0,
                    "ITU MTP3_HMRT_NORMAL all links restricted or unavailable:lost MSU:DPC/protocol follows", dpc,
                    r->protocol);
        mtp3_bfree(b, RELEASE_HMRT_ALL_UNAVAILABLE);
    } else if (r->protocol == ROUTE_PROTOCOL_M3UA) {
        transfer_mtp3_to_m3ua(b);
    } else {
        log_warning(SMH, "mtp3_hmrt", 0, "ITU MTP3_HMRT_NORMAL route not found:lost MSU:DPC follows", dpc, r->protocol);
        mtp3_bfree(b, RELEASE_HMRT_PROTOCOL);
    }
}

int mtp3_try_path(route_rec* route, msu_bfr* b, std::uint8_t* sio, int path_type, int desired_arp, int cause) {
    const route_path* block = select_block(route, path_type, "mtp3_try_path");
    if (block->path < 0) {
        log_info(SMH, "mtp3_try_path", 2, block_name(path_type), "not configured");
        return 0;
    }
    const int path = block->path;
    const int count = sls_table[path].link_count;
    if (count == 0) {
        log_info(SMH, "mtp3_try_path", 2, "no links in path:path type/arp/path index follow", path_type, desired_arp,
                 path);
        return 0;
    }
    log_info(SMH, "mtp3_try_path", 2, "found available links:path type/arp/path index/link count follow", path_type,
             desired_arp, path, count);
    int ls = mtp3_get_ls(block, desired_arp);
    if (ls == -2) {
        log_info(SMH, "mtp3_try_path", 2, "path type is not in desired state:path/path-type/arp follow", path,
                 path_type, desired_arp);
        return 0;
    }
    int link = -1;
    if (!sls_select(path, msu_sls(b), &ls, &link)) {
        log_info(SMH, "mtp3_try_path", 2, "no link available to carry MSU:ls follows", ls);
        return 0;
    }
    log_info(SMH, "mtp3_try_path", 2, "route found:path/ls/link follow", path, ls, link);
    if (cause == MTP3_HMRT_SNM) {
        const linkset_rec& l = box_config.linksets[ls];
        *sio = sio_encode(sio_si(*sio), l.prio, l.ni);
    }
    mtp3_hmcg(ls, link, b);
    return -1;
}

int mtp3_try_path_avoid_link(route_rec* route, msu_bfr* b, std::uint8_t* /*sio*/, int path_type, int desired_arp,
                             int avoided_linkset, int avoided_link) {
    const route_path* block = select_block(route, path_type, "mtp3_try_path_avoid_link");
    if (block->path < 0) {
        log_info(SMH, "mtp3_try_path_avoid_link", 2, block_name(path_type), "not configured");
        return 0;
    }
    const int path = block->path;
    if (sls_table[path].link_count == 0) return 0;
    if (mtp3_get_ls(block, desired_arp) == -2) return 0;
    int ls = -1, link = -1;
    if (!sls_select_avoiding(path, msu_sls(b), &ls, &link, avoided_linkset, avoided_link)) return 0;
    log_info(SMH, "mtp3_try_path_avoid_link", 2, "route found:path/ls/link follow", path, ls, link);
    mtp3_hmcg(ls, link, b);
    return -1;
}

int try_crosslink(route_rec* /*route*/, msu_bfr* b) {
    if (b->xlink_block != 0) return 0;
    if (send_on_crosslink(b) != 0) return -1;
    log_info(SMH, "try_crosslink", 2, "unable to send on crosslink", "");
    return 0;
}

void mtp3_hmcg(int linkset, int link, msu_bfr* b) {
    const ls_link& k = box_config.linksets[linkset].links[link];
    b->facility = k.facility;
    b->slot = k.slot;
    b->linkset = linkset;
    b->link = link;
    if (k.tx_congested != 0)
        log_info(SMH, "mtp3_hmcg", 2, "link congested, MSU may be lost:linkset and link index follow", linkset, link);
    txc_send_msu(b);
}
