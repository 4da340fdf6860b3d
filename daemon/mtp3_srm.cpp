// Signalling route management (Q.704 clause 13): building and routing the
// transfer messages (TFP, TFR, TFA) and the route set test messages (RST,
// RSR), and the signalling route set test.  An adjacent node that announced a
// destination prohibited or restricted by TFP or TFR stays in the route set
// test list and is asked again at every expiry of timer 10 until its TFA for
// that destination arrives.
#include "daemon/mtp3_srm.hpp"

#include "common/fwmsg.hpp"
#include "daemon/mtp3_fsm.hpp"
#include "daemon/net_tables.hpp"
#include "daemon/mtp3_ids.hpp"
#include "daemon/mtp3_smh.hpp"
#include "daemon/mtp3_stm.hpp"
#include "daemon/mtp3_timer.hpp"

namespace {
constexpr const char* FILE_NAME = "mtp3_srm";

constexpr int SRM_MSG_LENGTH = msu_length_for(3);  // heading, 2 octets cpc

// Calls f(entry) for each entry in use, in index order, stopping after the
// last one in use; f returns nonzero to end the scan early.
template <typename F>
void srst_scan(F f) {
    int seen = 0;
    for (int i = 0; i < SRST_LIST_SIZE && seen < srst_count; ++i) {
        srst_entry& e = srst_list[i];
        if (e.in_use == 0) continue;
        ++seen;
        if (f(e)) return;
    }
}
}  // namespace

srst_entry srst_list[SRST_LIST_SIZE];
int srst_count;
int srst_running;

void mtp3_srm_init() {
    log_info(FILE_NAME, "mtp3_srm_init", 0, "Mark", 0);
    for (auto& e : srst_list) e = srst_entry{0, 0, 0, 0};
    srst_count = 0;
    srst_running = SRST_STATE_IDLE;
    mtp3_srm_forget_routes();
}

msu_bfr* build_snm_msu(std::uint32_t dpc, std::uint8_t** h0h1) {
    msu_bfr* b = mtp3_balloc();
    b->data[MSU_SIO] = 0;
    msu_set_label(b, dpc, box_config.own_pc, 0);
    *h0h1 = b->data + MSU_H0H1;
    return b;
}

void mtp3_srm_send_msg(std::uint32_t dpc, std::uint32_t cpc, int h0, int h1) {
    log_info(FILE_NAME, "mtp3_srm_send_msg", 2, "dpc/cpc/H0/H1 follow", dpc, cpc, h0, h1);

    int caller = 0;
    switch (h0) {
    case SNM_H0_TFM:
        switch (h1) {
        case SNM_H1_TFP: caller = CALLER_SRM_TFP; break;
        case SNM_H1_TFR: caller = CALLER_SRM_TFR; break;
        case SNM_H1_TFA: caller = CALLER_SRM_TFA; break;
        default:
            log_fatal(FILE_NAME, "mtp3_srm_send_msg", "illegal H1 for SRM TFx:dpc/cpc/H0/H1 follow", dpc, cpc,
                      SNM_H0_TFM, h1);
        }
        break;
    case SNM_H0_RSM:
        switch (h1) {
        case SNM_H1_RST:
        case SNM_H1_RSR: caller = CALLER_SRM_SRST; break;
        default:
            log_fatal(FILE_NAME, "mtp3_srm_send_msg", "illegal H1 for SRM SRST:dpc/cpc/H0/H1 follow", dpc, cpc,
                      SNM_H0_RSM, h1);
        }
        break;
    default: log_fatal(FILE_NAME, "mtp3_srm_send_msg", "illegal H0 for SRM:dpc/cpc/H0/H1 follow", dpc, cpc, h0, h1);
    }

    std::uint8_t* h = nullptr;
    msu_bfr* b = build_snm_msu(dpc, &h);
    b->length = SRM_MSG_LENGTH;
    h[0] = heading_octet(h0, h1);
    pc_field_encode(&h[1], cpc);
    mtp3_hmrt(b, MTP3_HMRT_SNM, caller);
}

void mtp3_srm_inb_tfx(std::uint32_t opc, std::uint32_t cpc, int h1) {
    switch (h1) {
    case SNM_H1_TFP:
    case SNM_H1_TFR: add_srst(opc, cpc, h1); break;
    case SNM_H1_TFA: delete_srst(opc, cpc); break;
    default:
        // Received messages with an undefined H1 are filtered before they get
        // here; reaching this is a programming flaw.
        log_fatal(FILE_NAME, "mtp3_srm_inb_tfx", "illegal H1; not TFP/TFR/TFA:tfx_opc/tfx_cpc/tfx_H1 follow", opc,
                  cpc, h1);
    }
}

void add_srst(std::uint32_t opc, std::uint32_t cpc, int h1) {
    int other = 0;
    switch (h1) {
    case SNM_H1_TFP: other = SNM_H1_TFR; break;
    case SNM_H1_TFR: other = SNM_H1_TFP; break;
    default: log_fatal(FILE_NAME, "add_srst", "illegal H1; not TFP or TFR", opc, cpc, h1);
    }

    int done = 0;
    srst_scan([&](srst_entry& e) {
        if (e.tfx_opc != opc || e.tfx_cpc != cpc) return 0;
        if (e.tfx_H1 == h1) {
            log_info(FILE_NAME, "add_srst", 2, "entry in srst list already exists:tfx_opc/tfx_cpc/tfx_H1 follow", opc,
                     cpc, h1);
            done = -1;
        } else if (e.tfx_H1 == other) {
            log_info(FILE_NAME, "add_srst", 2, "entry in srst list changing:tfx_opc/tfx_cpc/is-H1/was-H1 follow", opc,
                     cpc, h1, other);
            e.tfx_H1 = h1;
            done = -1;
        }
        return done;
    });
    if (done) return;

    log_info(FILE_NAME, "add_srst", 2, "new entry for srst list:tfx_opc/tfx_cpc/tfx_H1 follow", opc, cpc, h1);
    for (auto& e : srst_list) {
        if (e.in_use != 0) continue;
        e = srst_entry{-1, cpc, opc, h1};
        ++srst_count;
        mtp3_srm_srst_init();
        return;
    }
    log_warning(FILE_NAME, "add_srst", 0, "srst_list is full:ignoring TFP/TFR:tfx_opc/tfx_cpc/tfx_H1 follow", opc, cpc,
                h1);
}

void delete_srst(std::uint32_t opc, std::uint32_t cpc) {
    int found = 0;
    srst_scan([&](srst_entry& e) {
        if (e.tfx_opc != opc || e.tfx_cpc != cpc) return 0;
        log_info(FILE_NAME, "delete_srst", 2, "remove entry from srst list:tfx_opc/tfx_cpc/tfx_H1 follow", e.tfx_opc,
                 e.tfx_cpc, e.tfx_H1);
        e.in_use = 0;
        if (srst_count > 0) --srst_count;
        found = -1;
        return found;
    });
    if (!found)
        log_warning(FILE_NAME, "delete_srst", 0, "no matching entry found in srst_list:ignoring TFA:tfa_opc/tfa_cpc follow",
                    opc, cpc);
}

namespace {
using srst_handler = void (*)();

void srst_enter(int state) { srst_running = state; }

// Any nonzero word is a running cycle.
int srst_state() { return srst_running == SRST_STATE_IDLE ? SRST_STATE_IDLE : SRST_STATE_RUNNING; }

// Q.704 13.5: one test cycle, an RST or RSR to the adjacent node of every
// entry; timer 10 runs while there is an entry, and its expiry starts the
// next cycle.
void srst_cycle() {
    log_info(FILE_NAME, "mtp3_srm_srst", 2, "MARK", 0);
    srst_enter(SRST_STATE_IDLE);
    srst_scan([](srst_entry& e) {
        srst_enter(SRST_STATE_RUNNING);
        const int test_h1 = e.tfx_H1 == SNM_H1_TFP ? SNM_H1_RST : SNM_H1_RSR;
        log_info(FILE_NAME, "mtp3_srm_srst", 2, "sending SRST:dpc/cpc/H1 follow", e.tfx_opc, e.tfx_cpc, test_h1);
        mtp3_srm_send_msg(e.tfx_opc, e.tfx_cpc, SNM_H0_RSM, test_h1);
        return 0;
    });
    if (srst_running != SRST_STATE_IDLE) mtp3_add_timer(MTP3_T10_ROUTE_SET_TEST, 0, 0);
}

// Q.704 13.5: a new entry is tested at once when no cycle runs ...
void srst_idle_new_entry() { mtp3_srm_srst(); }

// ... and in the next cycle when one runs.
void srst_running_new_entry() {}

using srst_row = fsm_row<srst_handler>;
constexpr std::array SRST_TABLE{
    srst_row{SRST_STATE_IDLE, SRST_CAUSE_NEW_ENTRY, srst_idle_new_entry},
    srst_row{SRST_STATE_IDLE, SRST_CAUSE_T10_EXPIRY, srst_cycle},
    srst_row{SRST_STATE_RUNNING, SRST_CAUSE_NEW_ENTRY, srst_running_new_entry},
    srst_row{SRST_STATE_RUNNING, SRST_CAUSE_T10_EXPIRY, srst_cycle},
};
static_assert(fsm_rows_sound(SRST_TABLE));

// Every (state, cause) of the route set test has its row.
void srst_dispatch(int cause) { fsm_find(SRST_TABLE, srst_state(), cause)->handler(); }
}  // namespace

void mtp3_srm_srst_init() {
    log_info(FILE_NAME, "mtp3_srm_srst_init", 2, "MARK", 0);
    srst_dispatch(SRST_CAUSE_NEW_ENTRY);
}

void mtp3_srm_srst() { srst_dispatch(SRST_CAUSE_T10_EXPIRY); }

// ======================================================================
// The node as a transfer point tells its neighbours (Q.704 clauses 13.2,
// 13.4, 13.5): TFP and TFA broadcast when a destination becomes inaccessible
// or accessible here, TFP to the adjacent node that traffic for a
// destination now goes through (so that it does not route the destination
// back through this node), and answers to route set tests.
// ======================================================================

int srm_broadcast = -1;

namespace {
// The link set each destination's traffic took when last looked at, by route
// index: -1 none, -2 not looked at yet; and the state it had then
// (TFA_SIGNAL, TFR_SIGNAL or TFP_SIGNAL).
int srm_via[MAX_ROUTES];
int srm_state[MAX_ROUTES];
bool srm_via_init = false;

void srm_via_reset() {
    for (int& v : srm_via) v = -2;
    for (int& v : srm_state) v = TFP_SIGNAL;
    srm_via_init = true;
}

int route_index(std::uint32_t dpc) {
    for (int i = 0; i < MAX_ROUTES && route_table[i].configured != 0; ++i)
        if (route_table[i].dpc == dpc) return i;
    return -1;
}

static_assert(TFP_SIGNAL == SNM_H1_TFP && TFR_SIGNAL == SNM_H1_TFR && TFA_SIGNAL == SNM_H1_TFA);
// The name of the transfer message announcing a route state (TFP_SIGNAL,
// TFR_SIGNAL, TFA_SIGNAL: the H1 codes of those messages).
const char* tfx_name(int state) {
    return mtp3_msg_name(SI_SNM, SNM_H0_TFM, state == TFP_SIGNAL || state == TFR_SIGNAL ? state : SNM_H1_TFA);
}
}  // namespace

int mtp3_srm_send_tfx_to_linkset(int linkset, int link, int h1, std::uint32_t cpc) {
    const linkset_rec& ls = box_config.linksets[linkset];
    int k = -1;
    if (link >= 0 && link < LINKS_PER_LINKSET && ls.links[link].configured != 0 && link_is_fbi(linkset, link) == 0)
        k = link;
    for (int i = 0; k < 0 && i < LINKS_PER_LINKSET; ++i)
        if (ls.links[i].configured != 0 && ls.links[i].sig_link_avail != 0 && link_is_fbi(linkset, i) == 0) k = i;
    if (k < 0) return 0;
    msu_bfr* b = mtp3_balloc();
    b->data[MSU_SIO] = sio_encode(SI_SNM, ls.prio, ls.ni);
    msu_set_label(b, ls.apc, box_config.own_pc, 0);
    b->data[MSU_H0H1] = heading_octet(SNM_H0_TFM, h1);
    pc_field_encode(&b->data[MSU_H0H1 + 1], cpc);
    b->length = SRM_MSG_LENGTH;
    mtp3_hmcg(linkset, k, b);
    return -1;
}

namespace {
// Tells every adjacent node that can be reached (except the destination
// itself) the destination's state h1; the one its traffic goes through (via)
// hears TFP instead, so that it does not route the destination back here.
// skip: a further link set left out (-1 none).  The number told.
int srm_tell_all(std::uint32_t dpc, int h1, int via, int skip) {
    int told = 0;
    for (int l = 0; l < MAX_LINKSETS; ++l) {
        const linkset_rec& ls = box_config.linksets[l];
        if (ls.configured == 0 || ls.apc == dpc || l == skip) continue;
        told += mtp3_srm_send_tfx_to_linkset(l, -1, l == via ? SNM_H1_TFP : h1, dpc) != 0 ? 1 : 0;
    }
    return told;
}
}  // namespace

void mtp3_srm_dest_changed(int cause, std::uint32_t dpc) {
    constexpr const char* fn = "mtp3_srm_dest_changed";
    if (!srm_via_init) srm_via_reset();
    const int r = route_index(dpc);
    int via = -1;
    int state = dest_route_state(dpc, -1, &via);
    if (cause == TSFC_CAUSE_DEST_INACCESSIBLE) {
        state = TFP_SIGNAL;
        via = -1;
    } else if (state == TFP_SIGNAL) {
        state = TFA_SIGNAL;  // accessible by the caller's account (a layer-4 or not yet routed destination)
    }
    if (r >= 0) {
        // Accessible with no link of its route in the tables yet (the first
        // link of a link set is still in changeback): the way it takes is
        // learnt later, without telling anybody again.
        srm_via[r] = cause == TSFC_CAUSE_DEST_ACCESSIBLE && via < 0 ? -2 : via;
        srm_state[r] = state;
    }
    if (srm_broadcast == 0) return;
    const int told = srm_tell_all(dpc, state, via, -1);
    log_info(FILE_NAME, fn, 2,
             state == TFP_SIGNAL   ? "TFP broadcast:cpc/adjacent nodes told follow"
             : state == TFR_SIGNAL ? "TFR broadcast:cpc/adjacent nodes told follow"
                                   : "TFA broadcast:cpc/adjacent nodes told follow",
             dpc, told);
}

void mtp3_srm_route_changed(std::uint32_t dpc) {
    constexpr const char* fn = "mtp3_srm_route_changed";
    if (!srm_via_init) srm_via_reset();
    const int r = route_index(dpc);
    if (r < 0) return;
    int via = -1;
    const int state = dest_route_state(dpc, -1, &via);
    if (state == TFP_SIGNAL) {
        srm_via[r] = -1;  // inaccessible: told by the broadcast of that change
        srm_state[r] = TFP_SIGNAL;
        return;
    }
    const int was = srm_via[r];
    const int was_state = srm_state[r];
    if (was == -1) {
        // Accessible again (the links towards it are back in the routing).
        mtp3_srm_dest_changed(TSFC_CAUSE_DEST_ACCESSIBLE, dpc);
        return;
    }
    srm_via[r] = via;
    srm_state[r] = state;
    if (was == -2 || (was == via && was_state == state) || srm_broadcast == 0) return;
    if (was_state != state) {
        // Allowed here became restricted, or back (Q.704 clauses 13.3, 13.4).
        const int told = srm_tell_all(dpc, state, via, via == was ? via : -1);
        log_info(FILE_NAME, fn, 2,
                 state == TFR_SIGNAL ? "now restricted, TFR broadcast:cpc/adjacent nodes told follow"
                                     : "now allowed, TFA broadcast:cpc/adjacent nodes told follow",
                 dpc, told);
        return;
    }
    // Traffic for the destination now goes through another adjacent node:
    // that node hears TFP, the one it went through before the state here.
    if (via >= 0 && box_config.linksets[via].apc != dpc && mtp3_srm_send_tfx_to_linkset(via, -1, SNM_H1_TFP, dpc) != 0)
        log_info(FILE_NAME, fn, 2, "route now through adjacent node, TFP sent to it:cpc/lsi follow", dpc, via);
    if (was >= 0 && box_config.linksets[was].apc != dpc && mtp3_srm_send_tfx_to_linkset(was, -1, state, dpc) != 0)
        log_info(FILE_NAME, fn, 2, "route no longer through adjacent node, state sent to it:cpc/lsi/H1 follow", dpc, was,
                 state);
}

void mtp3_srm_forget_routes() { srm_via_init = false; }

void mtp3_srm_answer_srst(int linkset, int link, int h1, std::uint32_t cpc) {
    constexpr const char* fn = "mtp3_srm_answer_srst";
    if (h1 != SNM_H1_RST && h1 != SNM_H1_RSR) {
        log_warning(FILE_NAME, fn, 0, "route set test with undefined H1 ignored:H1/cpc/lsi follow", h1, cpc, linkset);
        return;
    }
    // The state the adjacent node asks about, and the state here for it: a
    // route back through the asking node is no route for it.
    const int asked = h1 == SNM_H1_RST ? TFP_SIGNAL : TFR_SIGNAL;
    int via = -1;
    const int now = cpc == box_config.own_pc ? TFA_SIGNAL : dest_route_state(cpc, linkset, &via);
    if (now == asked) return;
    if (mtp3_srm_send_tfx_to_linkset(linkset, link, now, cpc) != 0)
        log_info(FILE_NAME, fn, 2, "route set test answered:lsi/cpc/asked/answer follow", linkset, cpc,
                 mtp3_msg_name(SI_SNM, SNM_H0_RSM, h1), tfx_name(now));
}

// ---------------------------------------------------------------- timers

namespace {
// Q.704 clause 13.5: T10 expired, the route set tests are sent again.
void srst_t10_expired(int, int) { mtp3_srm_srst(); }

constexpr mtp3_timer_action SRM_TIMER_ACTIONS[] = {
    {MTP3_T10_ROUTE_SET_TEST, "T10 route set test", srst_t10_expired},
};
}  // namespace

const mtp3_timer_table srm_timers{SRM_TIMER_ACTIONS};
