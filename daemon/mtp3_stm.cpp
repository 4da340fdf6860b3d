// Signalling traffic management: changeover (TCOC), changeback (TCBC), link
// availability and inhibiting (TLAC), traffic restart (TPRC), signalling
// route control (TSRC) and signalling traffic flow control (TSFC), plus the
// builders of the signalling network management messages they send.
//
// Every procedure is an explicit state machine per link (or per node), kept
// as a fixed state table (daemon/mtp3_fsm.hpp): dispatch finds the row of the
// state word and the cause.  A state word is written, by the procedure's
// enter helper, after the calls of its transition, since the procedures
// re-enter one another synchronously (link availability runs inside a link
// set activation transition, changeover completion runs inside link
// availability, ...).
#include "daemon/mtp3_stm.hpp"

#include <ctime>
#include <initializer_list>

#include "common/fwmsg.hpp"
#include "common/toolbox.hpp"
#include "daemon/cli.hpp"
#include "daemon/init.hpp"
#include "daemon/mtp3_fsm.hpp"
#include "daemon/mtp3_ids.hpp"
#include "daemon/mtp3_l4_m3ua.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "daemon/mtp3_slm.hpp"
#include "daemon/mtp3_smh.hpp"
#include "daemon/mtp3_srm.hpp"
#include "daemon/mtp3_timer.hpp"

int cbc_counter;

namespace {
constexpr const char* FILE_ID = "mtp3_stm";

// SNM message octets in msu_bfr::data: SIO, label, heading, one more octet.
constexpr int SNM_LENGTH_H0H1 = msu_length_for(0);
constexpr int SNM_LENGTH_HEADING_ONLY = msu_length_for(1);
constexpr int SNM_LENGTH_ONE_OCTET = msu_length_for(2);
static_assert(MSU_H0H1 + 1 < static_cast<int>(sizeof(msu_bfr::data)));

ls_link& link_rec(int linkset, int link) { return box_config.linksets[linkset].links[link]; }

// One cause reaching the procedure of one link: link set, link, cause, caller
// id and, for changeback, the changeback code.
struct link_event {
    int linkset;
    int link;
    int cause;
    int caller;
    int code;
};
using link_handler = void (*)(const link_event&);
using link_row = fsm_row<link_handler>;

// -1 when the adjacent point code of the link set can be reached over a link
// other than (linkset, link).
int apc_accessible_avoiding(int linkset, int link) {
    int l = linkset;
    int k = link;
    return dpc_accessible_without_link(&l, &k, box_config.linksets[linkset].apc);
}

// The link set and link named by a received changeover or changeback
// message: the link set whose adjacent point code is the label OPC and the
// link whose SLC is the label SLS.  -1 when both name a configured link, 0
// when the label names no link of this node.
int label_link(const msu_bfr* b, int* linkset, int* link) {
    *linkset = find_ls_by_apc(msu_opc(b));
    *link = msu_sls(b);
    if (*linkset < 0 || *linkset >= MAX_LINKSETS) return 0;
    if (box_config.linksets[*linkset].configured == 0) return 0;
    if (box_config.linksets[*linkset].links[*link].configured == 0) return 0;
    return -1;
}

void warn_unknown_label(const char* fn, const msu_bfr* b, int cause, int caller) {
    log_warning(FILE_ID, fn, 0, "no configured link for opc/sls of received msg, released:facility/slot/opc/sls/cause/caller follow",
                b->facility, b->slot, msu_opc(b), msu_sls(b), cause, caller);
}

void send_eco(int linkset, int link) { send_snm_h0h1(linkset, link, SNM_H0_ECM, SNM_H1_ECO, CALLER_TLAC); }
void send_eca(int linkset, int link) { send_snm_h0h1(linkset, link, SNM_H0_ECM, SNM_H1_ECA, CALLER_TLAC); }

int next_cbc_code() {
    // Wraps instead of overflowing; only the low 8 bits are ever sent.
    cbc_counter = static_cast<int>(static_cast<unsigned>(cbc_counter) + 1U);
    return cbc_counter;
}
}  // namespace

// ---------------------------------------------------------------- SNM builders

msu_bfr* build_snm_header(int sls, int linkset, std::uint8_t** h0h1) {
    const linkset_rec& ls = box_config.linksets[linkset];
    msu_bfr* b = mtp3_balloc();
    b->data[MSU_SIO] = sio_encode(SI_SNM, ls.prio, ls.ni);
    msu_set_label(b, ls.apc, box_config.own_pc, sls);
    *h0h1 = &b->data[MSU_H0H1];
    return b;
}

void set_snm_h0h1(int h0, int h1, msu_bfr* b, std::uint8_t* h0h1) {
    b->length = SNM_LENGTH_H0H1;
    *h0h1 = heading_octet(h0, h1);
}

void send_snm_h0h1(int linkset, int link, int h0, int h1, int caller) {
    std::uint8_t* h0h1 = nullptr;
    msu_bfr* b = build_snm_header(link, linkset, &h0h1);
    set_snm_h0h1(h0, h1, b, h0h1);
    b->length = SNM_LENGTH_HEADING_ONLY;
    mtp3_hmrt(b, MTP3_HMRT_DO_NOT_USE_LINK, caller);
}

void send_chm_octet(int linkset, int link, int h1, int octet, int caller) {
    std::uint8_t* h0h1 = nullptr;
    msu_bfr* b = build_snm_header(link, linkset, &h0h1);
    set_snm_h0h1(SNM_H0_CHM, h1, b, h0h1);
    b->length = SNM_LENGTH_ONE_OCTET;
    h0h1[1] = static_cast<std::uint8_t>(octet & 0xFF);
    mtp3_hmrt(b, MTP3_HMRT_DO_NOT_USE_LINK, caller);
}

msu_bfr* alloc_link_bfr(int linkset, int link, int facility, int slot) {
    msu_bfr* b = mtp3_balloc();
    b->linkset = linkset;
    b->link = link;
    b->facility = facility;
    b->slot = slot;
    return b;
}

// ---------------------------------------------------------------- changeover

void tcoc_retrieve_msgs(int linkset, int link) {
    const ls_link& lk = link_rec(linkset, link);
    const int facility = lk.facility;
    const int slot = lk.slot;
    tarnel_ioctl(tarnel_fd, TARNEL_IOCS_RETRIEVAL, retrieval_control(0xFF, facility, slot));
    for (;;) {
        msu_bfr* b = alloc_link_bfr(linkset, link, facility, slot);
        const int r = tarnel_ioctl(tarnel_fd, TARNEL_IOCX_GETRETRIEVED, reinterpret_cast<unsigned long>(b));
        if (r > 0) {
            mtp3_hmrt(b, MTP3_HMRT_NORMAL, CALLER_TCOC);
            continue;
        }
        if (r < 0) {
            // A failure of the module: the buffer holds no message.  Like every
            // module result, the value is printed unsigned.
            log_warning(FILE_ID, "tcoc_retrieve_msgs", 0, "retrieval failed:lsi/li/retval follow", linkset, link, r);
        }
        mtp3_bfree(b, RELEASE_TCOC_RETRIEVAL_END);
        break;
    }
    tarnel_ioctl(tarnel_fd, TARNEL_IOCS_RETRIEVAL, retrieval_control(0x00, facility, slot));
}

namespace {
constexpr const char* TCOC_FN = "mtp3_tcoc";

void tcoc_enter(int linkset, int link, int state) { link_rec(linkset, link).tcoc_state = state; }
}  // namespace

// Q.704 clause 5: the end of every changeover.  The link restarts, leaves the
// routing, its unacknowledged messages are retrieved and rerouted (buffer
// updating), and link availability control learns that changeover is done.
void tcoc_complete(int linkset, int link) {
    mtp3_lsac(LSAC_CAUSE_RESTART_LINK, nullptr, linkset, link, CALLER_TCOC);
    mtp3_hmrt_remove_link(linkset, link);
    tcoc_retrieve_msgs(linkset, link);
    mtp3_tlac(linkset, link, TLAC_CAUSE_CHANGEOVER_EXECUTED, CALLER_TCOC);
    tcoc_enter(linkset, link, TCOC_STATE_IDLE);
}

namespace {
// A COO or ECO received: answered with ECA, then the changeover completes.
// Changeover with a retrievable BSNT (COO/COA) is not implemented; when the
// BSNT could be retrieved the emergency procedure is used all the same, so
// that the changeover completes and the link's traffic is rerouted.
struct tcoc_eca_texts {
    const char* bsnt_warning;
    const char* sending_eca;
};
constexpr tcoc_eca_texts TCOC_IDLE_ECA{
    "idle;got COO/ECO;BSNT retrievable but COA not supported, sending ECA:LS/LINK/cause follow",
    "idle;got COO/ECO;send ECA:LS/LINK/cause follow"};
constexpr tcoc_eca_texts TCOC_WAIT7_ECA{
    "wait7;got COO/ECO;BSNT retrievable but COA not supported, sending ECA:LS/LINK/cause follow",
    "wait7;got COO/ECO;send ECA:LS/LINK/cause follow"};

void tcoc_answer_eca(const tcoc_eca_texts& texts, int linkset, int link, int cause, int bsnt_valid) {
    if (bsnt_valid != 0) log_warning(FILE_ID, TCOC_FN, 0, texts.bsnt_warning, linkset, link, cause);
    log_info(FILE_ID, TCOC_FN, 2, texts.sending_eca, linkset, link, cause);
    send_eca(linkset, link);
    tcoc_complete(linkset, link);
}

// --- TCOC_STATE_IDLE

// Q.704 clause 5: the link became unavailable.  When the
// adjacent node cannot be reached over another link, or the link was
// inhibited, time-controlled changeover under T1; else the emergency
// changeover order (ECO) under T2.
void tcoc_idle_unavailable(const link_event& e) {
    const int accessible = apc_accessible_avoiding(e.linkset, e.link);
    if (e.cause == TCOC_CAUSE_TIME_CONTROLLED || accessible == 0) {
        log_info(FILE_ID, TCOC_FN, 2, "idle, time controlled diversion:LS/LINK follow", e.linkset, e.link);
        mtp3_add_timer(MTP3_T1_CHANGEOVER_DELAY, e.linkset, e.link);
        tcoc_enter(e.linkset, e.link, TCOC_STATE_WAIT7);
        return;
    }
    log_info(FILE_ID, TCOC_FN, 2, "idle, changeover messages will be exchanged:LS/LINK follow", e.linkset, e.link);
    if (lsc_retrieve_bsnt(e.linkset, e.link, CALLER_TCOC) != 0) {
        log_warning(FILE_ID, TCOC_FN, 0, "idle, BSNT retrievable but COO not supported, sending ECO:LS/LINK follow",
                    e.linkset, e.link);
    }
    log_info(FILE_ID, TCOC_FN, 2, "idle, sending ECO:LS/LINK follow", e.linkset, e.link);
    link_rec(e.linkset, e.link).bsnt_valid = 0;
    send_eco(e.linkset, e.link);
    mtp3_add_timer(MTP3_T2_CHANGEOVER_ACK, e.linkset, e.link);
    tcoc_enter(e.linkset, e.link, TCOC_STATE_WAIT_ACK);
}

// Q.704 clause 5: a changeover order from the adjacent node first.
void tcoc_idle_order(const link_event& e) {
    const int bsnt = lsc_retrieve_bsnt(e.linkset, e.link, CALLER_TCOC);
    tcoc_answer_eca(TCOC_IDLE_ECA, e.linkset, e.link, e.cause, bsnt);
}

void tcoc_idle_coa(const link_event& e) {
    log_info(FILE_ID, TCOC_FN, 2, "idle, got COA, ignored:LS/LINK follow", e.linkset, e.link);
}

void tcoc_idle_eca(const link_event& e) {
    log_info(FILE_ID, TCOC_FN, 2, "idle, got ECA, ignored:LS/LINK follow", e.linkset, e.link);
}

void tcoc_idle_other(const link_event& e) {
    log_warning(FILE_ID, TCOC_FN, 0, "idle, cause undefined or not handled:lsi/li/cause/caller follow", e.linkset,
                e.link, e.cause, e.caller);
}

// --- TCOC_STATE_WAIT_ACK

// Q.704 clause 5: the link came back before changeover was done; the link stays in
// the routing.  T2 keeps running (its expiry then meets the idle state).
void tcoc_wait_ack_available(const link_event& e) {
    log_info(FILE_ID, TCOC_FN, 2, "wait_ack, signal link available:LS/LINK follow", e.linkset, e.link);
    mtp3_tlac(e.linkset, e.link, TLAC_CAUSE_CHANGEOVER_NOT_REQUIRED, CALLER_TCOC);
    tcoc_enter(e.linkset, e.link, TCOC_STATE_IDLE);
}

// Q.704 clause 5: the orders crossed; the adjacent node's order is acknowledged
// and changeover completes.
void tcoc_wait_ack_coo(const link_event& e) {
    mtp3_cancel_timer(MTP3_T2_CHANGEOVER_ACK, e.linkset, e.link);
    if (link_rec(e.linkset, e.link).bsnt_valid != 0)
        log_warning(FILE_ID, TCOC_FN, 0, "wait_ack, got COO, COA not supported, sending ECA:LS/LINK follow",
                    e.linkset, e.link);
    log_info(FILE_ID, TCOC_FN, 2, "wait_ack, got COO, sending ECA:LS/LINK follow", e.linkset, e.link);
    send_eca(e.linkset, e.link);
    tcoc_complete(e.linkset, e.link);
}

void tcoc_wait_ack_eco(const link_event& e) {
    mtp3_cancel_timer(MTP3_T2_CHANGEOVER_ACK, e.linkset, e.link);
    if (link_rec(e.linkset, e.link).bsnt_valid != 0)
        log_warning(FILE_ID, TCOC_FN, 0, "wait_ack, got ECO, COA not supported, sending ECA:LS/LINK follow",
                    e.linkset, e.link);
    log_info(FILE_ID, TCOC_FN, 2, "wait_ack, got ECO, sending ECA:LS/LINK follow", e.linkset, e.link);
    send_eca(e.linkset, e.link);
    tcoc_complete(e.linkset, e.link);
}

// Q.704 clause 5: the acknowledgement arrived; changeover completes.
void tcoc_wait_ack_coa(const link_event& e) {
    log_info(FILE_ID, TCOC_FN, 2, "wait_ack, got COA:LS/LINK follow", e.linkset, e.link);
    mtp3_cancel_timer(MTP3_T2_CHANGEOVER_ACK, e.linkset, e.link);
    tcoc_complete(e.linkset, e.link);
}

void tcoc_wait_ack_eca(const link_event& e) {
    log_info(FILE_ID, TCOC_FN, 2, "wait_ack, got ECA:LS/LINK follow", e.linkset, e.link);
    mtp3_cancel_timer(MTP3_T2_CHANGEOVER_ACK, e.linkset, e.link);
    tcoc_complete(e.linkset, e.link);
}

// Q.704 clause 5: no acknowledgement within T2; changeover completes anyway.
void tcoc_wait_ack_t2(const link_event& e) {
    log_info(FILE_ID, TCOC_FN, 2, "wait_ack, T2 expired:LS/LINK follow", e.linkset, e.link);
    tcoc_complete(e.linkset, e.link);
}

// Any other cause abandons the changeover; T2 keeps running.
void tcoc_wait_ack_other(const link_event& e) {
    log_warning(FILE_ID, TCOC_FN, 0, "wait_ack, cause undefined or not handled:lsi/li/cause/caller follow",
                e.linkset, e.link, e.cause, e.caller);
    tcoc_enter(e.linkset, e.link, TCOC_STATE_IDLE);
}

// --- TCOC_STATE_WAIT7

// Q.704 clause 5: the link came back during time-controlled changeover.
void tcoc_wait7_available(const link_event& e) {
    log_info(FILE_ID, TCOC_FN, 2, "wait7, signal link available:LS/LINK follow", e.linkset, e.link);
    mtp3_cancel_timer(MTP3_T1_CHANGEOVER_DELAY, e.linkset, e.link);
    mtp3_tlac(e.linkset, e.link, TLAC_CAUSE_CHANGEOVER_NOT_REQUIRED, CALLER_TCOC);
    tcoc_enter(e.linkset, e.link, TCOC_STATE_IDLE);
}

// Q.704 clause 5: a changeover order ends the time-controlled changeover early.
void tcoc_wait7_order(const link_event& e) {
    mtp3_cancel_timer(MTP3_T1_CHANGEOVER_DELAY, e.linkset, e.link);
    const int bsnt = lsc_retrieve_bsnt(e.linkset, e.link, CALLER_TCOC);
    tcoc_answer_eca(TCOC_WAIT7_ECA, e.linkset, e.link, e.cause, bsnt);
}

// Q.704 clause 5: T1 expired; the diverted traffic goes on the other links.
void tcoc_wait7_t1(const link_event& e) { tcoc_complete(e.linkset, e.link); }

// Any other cause abandons the diversion; T1 keeps running.
void tcoc_wait7_other(const link_event& e) {
    log_warning(FILE_ID, TCOC_FN, 0, "wait7, cause undefined or not handled:lsi/li/cause/caller follow", e.linkset,
                e.link, e.cause, e.caller);
    tcoc_enter(e.linkset, e.link, TCOC_STATE_IDLE);
}

void tcoc_state_not_used(const link_event& e) {
    log_fatal(FILE_ID, TCOC_FN, "state not used:lsi/li/state/caller follow", e.linkset, e.link,
              link_rec(e.linkset, e.link).tcoc_state, e.caller);
}

constexpr std::array TCOC_TABLE{
    // Q.704 clause 5: no changeover.
    link_row{TCOC_STATE_IDLE, TCOC_CAUSE_SIG_LINK_UNAVAILABLE, tcoc_idle_unavailable},
    link_row{TCOC_STATE_IDLE, TCOC_CAUSE_TIME_CONTROLLED, tcoc_idle_unavailable},
    link_row{TCOC_STATE_IDLE, TCOC_CAUSE_COO, tcoc_idle_order},
    link_row{TCOC_STATE_IDLE, TCOC_CAUSE_ECO, tcoc_idle_order},
    link_row{TCOC_STATE_IDLE, TCOC_CAUSE_COA, tcoc_idle_coa},
    link_row{TCOC_STATE_IDLE, TCOC_CAUSE_ECA, tcoc_idle_eca},
    link_row{TCOC_STATE_IDLE, FSM_ANY_CAUSE, tcoc_idle_other},
    link_row{TCOC_STATE_UNUSED_1, FSM_ANY_CAUSE, tcoc_state_not_used},
    link_row{TCOC_STATE_UNUSED_2, FSM_ANY_CAUSE, tcoc_state_not_used},
    // Q.704 clause 5: emergency changeover order sent, T2 running.
    link_row{TCOC_STATE_WAIT_ACK, TCOC_CAUSE_SIG_LINK_AVAILABLE, tcoc_wait_ack_available},
    link_row{TCOC_STATE_WAIT_ACK, TCOC_CAUSE_COO, tcoc_wait_ack_coo},
    link_row{TCOC_STATE_WAIT_ACK, TCOC_CAUSE_COA, tcoc_wait_ack_coa},
    link_row{TCOC_STATE_WAIT_ACK, TCOC_CAUSE_ECO, tcoc_wait_ack_eco},
    link_row{TCOC_STATE_WAIT_ACK, TCOC_CAUSE_ECA, tcoc_wait_ack_eca},
    link_row{TCOC_STATE_WAIT_ACK, TCOC_CAUSE_T2_EXPIRY, tcoc_wait_ack_t2},
    link_row{TCOC_STATE_WAIT_ACK, FSM_ANY_CAUSE, tcoc_wait_ack_other},
    link_row{TCOC_STATE_UNUSED_4, FSM_ANY_CAUSE, tcoc_state_not_used},
    link_row{TCOC_STATE_UNUSED_5, FSM_ANY_CAUSE, tcoc_state_not_used},
    link_row{TCOC_STATE_UNUSED_6, FSM_ANY_CAUSE, tcoc_state_not_used},
    // Q.704 clause 5: time-controlled changeover, T1 running.
    link_row{TCOC_STATE_WAIT7, TCOC_CAUSE_SIG_LINK_AVAILABLE, tcoc_wait7_available},
    link_row{TCOC_STATE_WAIT7, TCOC_CAUSE_COO, tcoc_wait7_order},
    link_row{TCOC_STATE_WAIT7, TCOC_CAUSE_ECO, tcoc_wait7_order},
    link_row{TCOC_STATE_WAIT7, TCOC_CAUSE_T1_EXPIRY, tcoc_wait7_t1},
    link_row{TCOC_STATE_WAIT7, FSM_ANY_CAUSE, tcoc_wait7_other},
    link_row{TCOC_STATE_UNUSED_8, FSM_ANY_CAUSE, tcoc_state_not_used},
};
static_assert(fsm_table_sound(TCOC_TABLE));
}  // namespace

void mtp3_tcoc(int linkset, int link, int cause, int caller) {
    const int state = link_rec(linkset, link).tcoc_state;
    const link_row* r = fsm_find(TCOC_TABLE, state, cause);
    if (r == nullptr)
        log_fatal(FILE_ID, TCOC_FN, "undefined state:lsi/li/state/caller follow", linkset, link, state, caller);
    r->handler(link_event{linkset, link, cause, caller, 0});
}

void mtp3_tcoc_with_snm(msu_bfr* b, std::uint8_t*, int cause, int caller) {
    constexpr const char* fn = "mtp3_tcoc_with_snm";
    log_info(FILE_ID, fn, 2, "facility/slot id follow", b->facility, b->slot);
    if (cause == TCOC_CAUSE_COA || cause == TCOC_CAUSE_ECA) {
        int linkset = -1;
        int link = -1;
        if (label_link(b, &linkset, &link) != 0)
            mtp3_tcoc(linkset, link, cause, caller);
        else
            warn_unknown_label(fn, b, cause, caller);
    } else {
        log_warning(FILE_ID, fn, 0, "cause undefined or not handled:facility/slot/cause/caller follow", b->facility,
                    b->slot, cause, caller);
    }
    mtp3_bfree(b, RELEASE_TCOC_SNM);
}

// ---------------------------------------------------------------- changeback

namespace {
constexpr const char* TCBC_FN = "mtp3_tcbc";

void tcbc_enter(int linkset, int link, int state) { link_rec(linkset, link).tcbc_state = state; }
}  // namespace

// Q.704 clause 6: the link rejoins the routing and link availability control
// learns that changeback has ended.
void tcbc_complete(int linkset, int link) {
    mtp3_hmrt_add_link(linkset, link);
    // Traffic of the destinations on the link set's paths may come back to it.
    const linkset_rec& ls = box_config.linksets[linkset];
    for (int i = 0; i < ls.path_count && i < PATHS_PER_LINKSET; ++i) {
        std::uint32_t dpc = 0;
        route_cursor routes;
        for (int more = next_route_on_path(&routes, ls.paths[i], &dpc); more != 0;
             more = next_route_on_path(&routes, -1, &dpc))
            mtp3_srm_route_changed(dpc);
    }
    mtp3_tlac(linkset, link, TLAC_CAUSE_CHANGEBACK_TERMINATED, CALLER_TCOC);
    tcbc_enter(linkset, link, TCBC_STATE_IDLE);
}

namespace {
void tcbc_send_cbd(int linkset, int link) { send_chm_octet(linkset, link, SNM_H1_CBD, next_cbc_code(), CALLER_TCBC); }
// The CBA goes, like every changeback message, on a link other than the one it
// concerns.  When no other link reaches the adjacent node (the link concerned
// is the only one of its link set in service, as at link set start), it goes
// on the link concerned itself: routed avoiding that link it would be lost,
// and the adjacent node would hold the link's traffic until its own timers.
void tcbc_send_cba(int linkset, int link, int code) {
    if (apc_accessible_avoiding(linkset, link) != 0 || link_is_fbi(linkset, link) != 0) {
        send_chm_octet(linkset, link, SNM_H1_CBA, code, CALLER_TCBC);
        return;
    }
    std::uint8_t* h0h1 = nullptr;
    msu_bfr* b = build_snm_header(link, linkset, &h0h1);
    set_snm_h0h1(SNM_H0_CHM, SNM_H1_CBA, b, h0h1);
    b->length = SNM_LENGTH_ONE_OCTET;
    h0h1[1] = static_cast<std::uint8_t>(code & 0xFF);
    log_info(FILE_ID, TCBC_FN, 2, "CBA sent on the link concerned, no other link available:lsi/li follow",
             linkset, link);
    mtp3_hmcg(linkset, link, b);
}

// --- TCBC_STATE_IDLE

// Q.704 clause 6: the link is available again.  With another way to
// the adjacent node, a changeback declaration under T4; without, time-
// controlled diversion under T3.
void tcbc_idle_available(const link_event& e) {
    log_info(FILE_ID, TCBC_FN, 2, "idle;signal link available:lsi/li/caller follow", e.linkset, e.link, e.caller);
    if (apc_accessible_avoiding(e.linkset, e.link) != 0) {
        log_info(FILE_ID, TCBC_FN, 2, "idle;send CBD:LS/LINK follow", e.linkset, e.link);
        tcbc_send_cbd(e.linkset, e.link);
        mtp3_add_timer(MTP3_T4_CHANGEBACK_ACK, e.linkset, e.link);
        tcbc_enter(e.linkset, e.link, TCBC_STATE_FIRST_ATTEMPT);
    } else {
        log_info(FILE_ID, TCBC_FN, 2, "idle;time controlled diversion:LS/LINK follow", e.linkset, e.link);
        mtp3_add_timer(MTP3_T3_CHANGEBACK_DIVERSION, e.linkset, e.link);
        tcbc_enter(e.linkset, e.link, TCBC_STATE_TCD);
    }
}

// Q.704 clause 6: a changeback declaration is answered in every state.
void tcbc_idle_cbd(const link_event& e) {
    log_info(FILE_ID, TCBC_FN, 2, "idle;got CBD, sending CBA:lsi/li/caller follow", e.linkset, e.link, e.caller);
    tcbc_send_cba(e.linkset, e.link, e.code);
}

void tcbc_idle_other(const link_event& e) {
    log_warning(FILE_ID, TCBC_FN, 0, "idle;cause undefined or not handled:lsi/li/cause/caller follow", e.linkset,
                e.link, e.cause, e.caller);
}

// --- TCBC_STATE_TCD

void tcbc_tcd_cbd(const link_event& e) {
    log_info(FILE_ID, TCBC_FN, 2, "tcd, got CBD:lsi/li/caller follow", e.linkset, e.link, e.caller);
    tcbc_send_cba(e.linkset, e.link, e.code);
}

// Q.704 clause 6: T3 expired, the diverted traffic comes back.
void tcbc_tcd_t3(const link_event& e) {
    log_info(FILE_ID, TCBC_FN, 2, "tcd, timer expiry 3:lsi/li/caller follow", e.linkset, e.link, e.caller);
    tcbc_complete(e.linkset, e.link);
}

void tcbc_tcd_other(const link_event& e) {
    log_warning(FILE_ID, TCBC_FN, 0, "tcd, cause undefined or not handled:lsi/li/cause/caller follow", e.linkset,
                e.link, e.cause, e.caller);
}

// --- TCBC_STATE_FIRST_ATTEMPT

// Q.704 clause 6: the acknowledgement (any code) completes the changeback.
void tcbc_first_cba(const link_event& e) {
    log_info(FILE_ID, TCBC_FN, 2, "1st attempt;got CBA:lsi/li/caller follow", e.linkset, e.link, e.caller);
    mtp3_cancel_timer(MTP3_T4_CHANGEBACK_ACK, e.linkset, e.link);
    tcbc_complete(e.linkset, e.link);
}

void tcbc_first_cbd(const link_event& e) {
    log_info(FILE_ID, TCBC_FN, 2, "1st attempt;got CBD, sending CBA:lsi/li/caller follow", e.linkset, e.link,
             e.caller);
    tcbc_send_cba(e.linkset, e.link, e.code);
}

// Q.704 clause 6: T4 expired, the declaration is repeated once under T5.
void tcbc_first_t4(const link_event& e) {
    log_info(FILE_ID, TCBC_FN, 2, "1st attempt;T4 expiry;try again:ls/li/caller follow", e.linkset, e.link,
             e.caller);
    tcbc_send_cbd(e.linkset, e.link);
    mtp3_add_timer(MTP3_T5_CHANGEBACK_ACK_REPEAT, e.linkset, e.link);
    tcbc_enter(e.linkset, e.link, TCBC_STATE_SECOND_ATTEMPT);
}

void tcbc_first_other(const link_event& e) {
    log_warning(FILE_ID, TCBC_FN, 0, "1st attempt;cause undefined or not handled:lsi/li/cause/caller follow",
                e.linkset, e.link, e.cause, e.caller);
}

// --- TCBC_STATE_SECOND_ATTEMPT

void tcbc_second_cba(const link_event& e) {
    log_info(FILE_ID, TCBC_FN, 2, "2nd attempt;got CBA:lsi/li/caller follow", e.linkset, e.link, e.caller);
    mtp3_cancel_timer(MTP3_T5_CHANGEBACK_ACK_REPEAT, e.linkset, e.link);
    tcbc_complete(e.linkset, e.link);
}

void tcbc_second_cbd(const link_event& e) {
    log_info(FILE_ID, TCBC_FN, 2, "2nd attempt;got CBD, sending CBA:lsi/li/caller follow", e.linkset, e.link,
             e.caller);
    tcbc_send_cba(e.linkset, e.link, e.code);
}

// Q.704 clause 6: T5 expired, the changeback completes without acknowledgement.
void tcbc_second_t5(const link_event& e) {
    log_info(FILE_ID, TCBC_FN, 2, "2nd attempt;T5 expiry:ls/li/caller follow", e.linkset, e.link, e.caller);
    tcbc_complete(e.linkset, e.link);
}

void tcbc_second_other(const link_event& e) {
    log_warning(FILE_ID, TCBC_FN, 0, "2nd attempt, cause undefined or not handled:lsi/li/cause/caller follow",
                e.linkset, e.link, e.cause, e.caller);
}

void tcbc_state_not_used(const link_event& e) {
    log_fatal(FILE_ID, TCBC_FN, "state not used:lsi/li/state/caller follow", e.linkset, e.link,
              link_rec(e.linkset, e.link).tcbc_state, e.caller);
}

constexpr std::array TCBC_TABLE{
    // Q.704 clause 6: no changeback.
    link_row{TCBC_STATE_IDLE, TCBC_CAUSE_SIG_LINK_AVAILABLE, tcbc_idle_available},
    link_row{TCBC_STATE_IDLE, TCBC_CAUSE_CBD, tcbc_idle_cbd},
    link_row{TCBC_STATE_IDLE, FSM_ANY_CAUSE, tcbc_idle_other},
    link_row{TCBC_STATE_UNUSED_1, FSM_ANY_CAUSE, tcbc_state_not_used},
    // Q.704 clause 6: first changeback declaration sent, T4 running.
    link_row{TCBC_STATE_FIRST_ATTEMPT, TCBC_CAUSE_CBA, tcbc_first_cba},
    link_row{TCBC_STATE_FIRST_ATTEMPT, TCBC_CAUSE_CBD, tcbc_first_cbd},
    link_row{TCBC_STATE_FIRST_ATTEMPT, TCBC_CAUSE_T4_EXPIRY, tcbc_first_t4},
    link_row{TCBC_STATE_FIRST_ATTEMPT, FSM_ANY_CAUSE, tcbc_first_other},
    // Q.704 clause 6: second changeback declaration sent, T5 running.
    link_row{TCBC_STATE_SECOND_ATTEMPT, TCBC_CAUSE_CBA, tcbc_second_cba},
    link_row{TCBC_STATE_SECOND_ATTEMPT, TCBC_CAUSE_CBD, tcbc_second_cbd},
    link_row{TCBC_STATE_SECOND_ATTEMPT, TCBC_CAUSE_T5_EXPIRY, tcbc_second_t5},
    link_row{TCBC_STATE_SECOND_ATTEMPT, FSM_ANY_CAUSE, tcbc_second_other},
    // Q.704 clause 6: time-controlled diversion, T3 running.
    link_row{TCBC_STATE_TCD, TCBC_CAUSE_CBD, tcbc_tcd_cbd},
    link_row{TCBC_STATE_TCD, TCBC_CAUSE_T3_EXPIRY, tcbc_tcd_t3},
    link_row{TCBC_STATE_TCD, FSM_ANY_CAUSE, tcbc_tcd_other},
};
static_assert(fsm_table_sound(TCBC_TABLE));
}  // namespace

void mtp3_tcbc(int linkset, int link, int code, int cause, int caller) {
    const int state = link_rec(linkset, link).tcbc_state;
    const link_row* r = fsm_find(TCBC_TABLE, state, cause);
    if (r == nullptr)
        log_fatal(FILE_ID, TCBC_FN, "undefined state:lsi/li/state/caller follow", linkset, link, state, caller);
    r->handler(link_event{linkset, link, cause, caller, code});
}

void mtp3_tcbc_with_snm(msu_bfr* b, std::uint8_t* h0h1, int cause, int caller) {
    constexpr const char* fn = "mtp3_tcbc_with_snm";
    log_info(FILE_ID, fn, 2, "facility/slot id follow", b->facility, b->slot);
    switch (cause) {
    case TCBC_CAUSE_CBD:
    case TCBC_CAUSE_CBA: {
        int linkset = -1;
        int link = -1;
        if (label_link(b, &linkset, &link) != 0)
            mtp3_tcbc(linkset, link, h0h1[1], cause, caller);
        else
            warn_unknown_label(fn, b, cause, caller);
        break;
    }
    case TCBC_CAUSE_SIG_LINK_AVAILABLE:
        log_warning(FILE_ID, fn, 0, "link available:facility/slot/cause/caller follow", b->facility, b->slot, cause,
                    caller);
        break;
    case TCBC_CAUSE_RESERVED_113:
    case TCBC_CAUSE_T3_EXPIRY:
    case TCBC_CAUSE_T4_EXPIRY:
    case TCBC_CAUSE_T5_EXPIRY:
        log_warning(FILE_ID, fn, 0, "cause not handled:facility/slot/cause/caller follow", b->facility, b->slot,
                    cause, caller);
        break;
    default:
        log_warning(FILE_ID, fn, 0, "cause undefined:facility/slot/cause/caller follow", b->facility, b->slot, cause,
                    caller);
        break;
    }
    mtp3_bfree(b, RELEASE_TCBC_SNM);
}

// ---------------------------------------------------------------- link availability and inhibiting

namespace {
constexpr const char* TLAC_FN = "mtp3_tlac";

void tlac_enter(int linkset, int link, int state) { link_rec(linkset, link).tlac_state = state; }

// Q.704 clause 5: changeover starts for a link that became unavailable, unless a
// changeback of the link still runs (it starts when that ends).
void tlac_start_changeover(int linkset, int link, int cause) {
    ls_link& lk = link_rec(linkset, link);
    if (lk.cbip == 0) {
        cli_count_changeover(linkset, link);
        mtp3_tcoc(linkset, link, cause, CALLER_TLAC);
        if (cause == TCOC_CAUSE_SIG_LINK_UNAVAILABLE || cause == TCOC_CAUSE_TIME_CONTROLLED) lk.coip = -1;
        mtp3_tsrc(linkset, link, TSRC_CAUSE_SIG_LINK_UNAVAILABLE, CALLER_TLAC);
    }
    tlac_enter(linkset, link, TLAC_STATE_UNAVAIL);
}

// Q.704 clause 6: changeback starts for a link that became available again.
void tlac_start_changeback(int linkset, int link) {
    ls_link& lk = link_rec(linkset, link);
    const int code = next_cbc_code();
    mtp3_tcbc(linkset, link, code, TCBC_CAUSE_SIG_LINK_AVAILABLE, CALLER_TLAC);
    lk.cbip = -1;
    mtp3_tsrc(linkset, link, TSRC_CAUSE_SIG_LINK_AVAILABLE, CALLER_TLAC);
    tlac_enter(linkset, link, TLAC_STATE_AVAIL);
}

void send_lia(int linkset, int link) { send_snm_h0h1(linkset, link, SNM_H0_MIM, SNM_H1_LIA, CALLER_TLAC); }
void send_lua(int linkset, int link) { send_snm_h0h1(linkset, link, SNM_H0_MIM, SNM_H1_LUA, CALLER_TLAC); }

// The line each state writes before it looks at the cause.
void tlac_avail_line(int linkset, int link) {
    const ls_link& lk = link_rec(linkset, link);
    log_info(FILE_ID, TLAC_FN, 2, "avail:ls/link/coip/cbip follow", linkset, link, lk.coip != 0 ? 1 : 0,
             lk.cbip != 0 ? 1 : 0);
}

void tlac_unavail_line(int linkset, int link) {
    const ls_link& lk = link_rec(linkset, link);
    log_info(FILE_ID, TLAC_FN, 2, "unavail:ls/link/coip/cbip follow", linkset, link, lk.coip, lk.cbip);
}

using tlac_line = void (*)(int linkset, int link);
constexpr std::array<tlac_line, TLAC_STATE_COUNT> TLAC_STATE_LINE{tlac_avail_line, tlac_unavail_line};

// --- TLAC_STATE_AVAIL

// Q.704 clause 5: the link failed; changeover.
void tlac_avail_failed(const link_event& e) {
    link_rec(e.linkset, e.link).fail = -1;
    tlac_start_changeover(e.linkset, e.link, TCOC_CAUSE_SIG_LINK_UNAVAILABLE);
}

void tlac_avail_rpo(const link_event& e) {
    log_fatal(FILE_ID, TLAC_FN, "avail:rpo not supported yet:caller/cause/ls/link follow", e.caller, e.cause,
              e.linkset, e.link);
}

// Q.704 clause 5: a changeover order (COO, ECO) for an available link: the link
// is taken out of service and changed over; while its changeback still runs,
// the order waits for it.
void tlac_avail_changeover_order(const link_event& e) {
    ls_link& lk = link_rec(e.linkset, e.link);
    lk.fail = -1;
    mtp3_lsac(LSAC_CAUSE_CHANGEOVER_ORDER, nullptr, e.linkset, e.link, CALLER_TLAC);
    if (lk.cbip != 0) {
        if (e.cause == TLAC_CAUSE_COO)
            lk.coo_pending = -1;
        else
            lk.eco_pending = -1;
        tlac_enter(e.linkset, e.link, TLAC_STATE_UNAVAIL);
    } else {
        tlac_start_changeover(e.linkset, e.link, e.cause == TLAC_CAUSE_COO ? TCOC_CAUSE_COO : TCOC_CAUSE_ECO);
    }
}

// Q.704 clause 6: changeback finished.
void tlac_avail_changeback_terminated(const link_event& e) { link_rec(e.linkset, e.link).cbip = 0; }

void tlac_avail_changeover_done(const link_event& e) {
    log_info(FILE_ID, TLAC_FN, 2, "avail:changeover executed or not required:lsi/li follow", e.linkset, e.link);
}

// Q.704 clause 10: the inhibit messages of the adjacent node.
void tlac_avail_local_inhibit_test(const link_event& e) {
    log_warning(FILE_ID, TLAC_FN, 0, "received local inhibit test:lset/link follow", e.linkset, e.link);
}

void tlac_avail_remote_uninhibit(const link_event& e) {
    send_lua(e.linkset, e.link);
    log_warning(FILE_ID, TLAC_FN, 0, "received remote uninhibit:lset/link follow", e.linkset, e.link);
}

// Q.704 clause 10: the link is inhibited by the adjacent node; its traffic goes
// by time-controlled changeover.
void tlac_avail_remote_inhibit(const link_event& e) {
    link_rec(e.linkset, e.link).rin = -1;
    send_lia(e.linkset, e.link);
    mtp3_tsrc(e.linkset, e.link, TSRC_CAUSE_REMOTE_INHIBIT, CALLER_TLAC);
    log_warning(FILE_ID, TLAC_FN, 0, "link remotely inhibited:lset/link follow", e.linkset, e.link);
    tlac_start_changeover(e.linkset, e.link, TCOC_CAUSE_TIME_CONTROLLED);
}

void tlac_avail_other(const link_event& e) {
    log_warning(FILE_ID, TLAC_FN, 0, "avail, cause undefined or not handled:lsi/li/cause/caller follow", e.linkset,
                e.link, e.cause, e.caller);
}

// --- TLAC_STATE_UNAVAIL

// Q.704 clauses 5 and 6: the link is in service again; changeback, or the end of a
// changeover still running, unless the link is inhibited.
void tlac_unavail_available(const link_event& e) {
    ls_link& lk = link_rec(e.linkset, e.link);
    lk.fail = 0;
    if (lk.lin != 0 || lk.rin != 0) return;
    if (lk.coip != 0)
        mtp3_tcoc(e.linkset, e.link, TCOC_CAUSE_SIG_LINK_AVAILABLE, CALLER_TLAC);
    else
        tlac_start_changeback(e.linkset, e.link);
}

void tlac_unavail_failed(const link_event& e) {
    ls_link& lk = link_rec(e.linkset, e.link);
    lk.fail = -1;
    lk.rblk = 0;
}

// Q.704 clause 5: a changeover order for an unavailable link goes to the
// changeover in progress, else it is answered with ECA.
void tlac_unavail_changeover_order(const link_event& e) {
    if (link_rec(e.linkset, e.link).coip != 0)
        mtp3_tcoc(e.linkset, e.link, e.cause == TLAC_CAUSE_COO ? TCOC_CAUSE_COO : TCOC_CAUSE_ECO, CALLER_TLAC);
    else
        send_eca(e.linkset, e.link);
}

// Q.704 clauses 5 and 6: changeback ended while the link had become unavailable:
// the changeover that waited for it starts now.
void tlac_unavail_changeback_terminated(const link_event& e) {
    ls_link& lk = link_rec(e.linkset, e.link);
    lk.cbip = 0;
    const int c = lk.coo_pending != 0   ? TCOC_CAUSE_COO
                  : lk.eco_pending != 0 ? TCOC_CAUSE_ECO
                                        : TCOC_CAUSE_SIG_LINK_UNAVAILABLE;
    mtp3_tcoc(e.linkset, e.link, c, CALLER_TLAC);
    if (c == TCOC_CAUSE_SIG_LINK_UNAVAILABLE) lk.coip = -1;
    lk.coo_pending = 0;
    lk.eco_pending = 0;
    mtp3_tsrc(e.linkset, e.link, TSRC_CAUSE_SIG_LINK_UNAVAILABLE, CALLER_TLAC);
    tlac_enter(e.linkset, e.link, TLAC_STATE_UNAVAIL);
}

void tlac_unavail_changeover_done(const link_event& e) { link_rec(e.linkset, e.link).coip = 0; }

void tlac_unavail_local_inhibit_test(const link_event& e) {
    log_warning(FILE_ID, TLAC_FN, 0, "unavail:received local inhibit test:lset/link follow", e.linkset, e.link);
}

// Q.704 clause 10: uninhibited by the adjacent node; the link comes back unless
// it is failed, blocked or still inhibited here.
void tlac_unavail_remote_uninhibit(const link_event& e) {
    ls_link& lk = link_rec(e.linkset, e.link);
    lk.rin = 0;
    send_lua(e.linkset, e.link);
    log_warning(FILE_ID, TLAC_FN, 0, "unavail:received remote uninhibit:lset/link follow", e.linkset, e.link);
    mtp3_tsrc(e.linkset, e.link, TSRC_CAUSE_REMOTE_UNINHIBIT, CALLER_TLAC);
    log_link_fbi_status(e.linkset, e.link);
    if (link_is_fbi(e.linkset, e.link) != 0) return;
    if (lk.coip != 0)
        mtp3_tcoc(e.linkset, e.link, TCOC_CAUSE_SIG_LINK_AVAILABLE, CALLER_TLAC);
    else
        tlac_start_changeback(e.linkset, e.link);
}

void tlac_unavail_remote_inhibit(const link_event& e) {
    link_rec(e.linkset, e.link).rin = -1;
    send_lia(e.linkset, e.link);
    mtp3_tsrc(e.linkset, e.link, TSRC_CAUSE_REMOTE_INHIBIT, CALLER_TLAC);
    log_warning(FILE_ID, TLAC_FN, 0, "unavail:link remotely inhibited:lset/link follow", e.linkset, e.link);
}

void tlac_unavail_other(const link_event& e) {
    log_warning(FILE_ID, TLAC_FN, 0, "unavail state, cause undefined or not handled:lsi/li/cause/caller follow",
                e.linkset, e.link, e.cause, e.caller);
}

constexpr std::array TLAC_TABLE{
    // Q.704 clauses 5, 6 and 10: link available.
    link_row{TLAC_STATE_AVAIL, TLAC_CAUSE_SIG_LINK_FAILED, tlac_avail_failed},
    link_row{TLAC_STATE_AVAIL, TLAC_CAUSE_RPO, tlac_avail_rpo},
    link_row{TLAC_STATE_AVAIL, TLAC_CAUSE_COO, tlac_avail_changeover_order},
    link_row{TLAC_STATE_AVAIL, TLAC_CAUSE_CHANGEBACK_TERMINATED, tlac_avail_changeback_terminated},
    link_row{TLAC_STATE_AVAIL, TLAC_CAUSE_CHANGEOVER_EXECUTED, tlac_avail_changeover_done},
    link_row{TLAC_STATE_AVAIL, TLAC_CAUSE_CHANGEOVER_NOT_REQUIRED, tlac_avail_changeover_done},
    link_row{TLAC_STATE_AVAIL, TLAC_CAUSE_ECO, tlac_avail_changeover_order},
    link_row{TLAC_STATE_AVAIL, TLAC_CAUSE_LOCAL_INHIBIT_TEST, tlac_avail_local_inhibit_test},
    link_row{TLAC_STATE_AVAIL, TLAC_CAUSE_REMOTE_UNINHIBIT, tlac_avail_remote_uninhibit},
    link_row{TLAC_STATE_AVAIL, TLAC_CAUSE_REMOTE_INHIBIT, tlac_avail_remote_inhibit},
    link_row{TLAC_STATE_AVAIL, FSM_ANY_CAUSE, tlac_avail_other},
    // Q.704 clauses 5, 6 and 10: link unavailable.
    link_row{TLAC_STATE_UNAVAIL, TLAC_CAUSE_SIG_LINK_AVAILABLE, tlac_unavail_available},
    link_row{TLAC_STATE_UNAVAIL, TLAC_CAUSE_SIG_LINK_FAILED, tlac_unavail_failed},
    link_row{TLAC_STATE_UNAVAIL, TLAC_CAUSE_COO, tlac_unavail_changeover_order},
    link_row{TLAC_STATE_UNAVAIL, TLAC_CAUSE_CHANGEBACK_TERMINATED, tlac_unavail_changeback_terminated},
    link_row{TLAC_STATE_UNAVAIL, TLAC_CAUSE_CHANGEOVER_EXECUTED, tlac_unavail_changeover_done},
    link_row{TLAC_STATE_UNAVAIL, TLAC_CAUSE_CHANGEOVER_NOT_REQUIRED, tlac_unavail_changeover_done},
    link_row{TLAC_STATE_UNAVAIL, TLAC_CAUSE_ECO, tlac_unavail_changeover_order},
    link_row{TLAC_STATE_UNAVAIL, TLAC_CAUSE_LOCAL_INHIBIT_TEST, tlac_unavail_local_inhibit_test},
    link_row{TLAC_STATE_UNAVAIL, TLAC_CAUSE_REMOTE_UNINHIBIT, tlac_unavail_remote_uninhibit},
    link_row{TLAC_STATE_UNAVAIL, TLAC_CAUSE_REMOTE_INHIBIT, tlac_unavail_remote_inhibit},
    link_row{TLAC_STATE_UNAVAIL, FSM_ANY_CAUSE, tlac_unavail_other},
};
static_assert(fsm_table_sound(TLAC_TABLE));
}  // namespace

void mtp3_tlac(int linkset, int link, int cause, int caller) {
    log_info(FILE_ID, TLAC_FN, 2, "caller/cause/ls/link follow", caller, cause, linkset, link);
    const int state = link_rec(linkset, link).tlac_state;
    const link_row* r = fsm_find(TLAC_TABLE, state, cause);
    if (r == nullptr)
        log_fatal(FILE_ID, TLAC_FN, "undefined state:lsi/li/cause/caller follow", linkset, link, cause, caller);
    TLAC_STATE_LINE[static_cast<std::size_t>(state)](linkset, link);
    r->handler(link_event{linkset, link, cause, caller, 0});
}

void mtp3_tlac_with_snm(msu_bfr* b, int cause, int caller) {
    constexpr const char* fn = "mtp3_tlac_with_snm";
    log_info(FILE_ID, fn, 2, "facility/slot id follow", b->facility, b->slot);
    switch (cause) {
    case TLAC_CAUSE_COO:
    case TLAC_CAUSE_ECO:
    case TLAC_CAUSE_LOCAL_INHIBIT_TEST:
    case TLAC_CAUSE_REMOTE_UNINHIBIT:
    case TLAC_CAUSE_REMOTE_INHIBIT: {
        int linkset = -1;
        int link = -1;
        if (label_link(b, &linkset, &link) != 0)
            mtp3_tlac(linkset, link, cause, caller);
        else
            warn_unknown_label(fn, b, cause, caller);
        break;
    }
    default:
        log_warning(FILE_ID, fn, 0, "cause undefined or not handled:facility/slot/cause/caller follow", b->facility,
                    b->slot, cause, caller);
        break;
    }
    mtp3_bfree(b, RELEASE_TLAC_SNM);
}

// A link inhibit (LIN) or uninhibit (LUN) request from the adjacent node.
// This node does not let the network inhibit its links, but it says so
// (Q.704 clause 10): LIN is answered with link inhibit denied (LID), LUN with
// link uninhibit acknowledgement (LUA), so the adjacent node stops repeating
// its request.  The answer goes on the link concerned when that link can
// carry it, otherwise on another link towards the adjacent node.  The
// link's own state is not changed.  Takes the buffer.
void mtp3_tlac_refuse_inhibit(msu_bfr* b, int h1) {
    constexpr const char* fn = "mtp3_tlac_refuse_inhibit";
    int linkset = -1;
    int link = -1;
    if (label_link(b, &linkset, &link) == 0) {
        warn_unknown_label(fn, b, h1, CALLER_HMDT);
        mtp3_bfree(b, RELEASE_TLAC_SNM);
        return;
    }
    mtp3_bfree(b, RELEASE_TLAC_SNM);
    const int answer = h1 == SNM_H1_LIN ? SNM_H1_LID : SNM_H1_LUA;
    log_info(FILE_ID, fn, 2,
             h1 == SNM_H1_LUN ? "link uninhibit answered, LUA sent:lsi/li follow" : "link inhibit refused, LID sent:lsi/li follow",
             linkset, link);
    if (link_is_fbi(linkset, link) != 0) {
        send_snm_h0h1(linkset, link, SNM_H0_MIM, answer, CALLER_TLAC);
        return;
    }
    std::uint8_t* h0h1 = nullptr;
    msu_bfr* a = build_snm_header(link, linkset, &h0h1);
    set_snm_h0h1(SNM_H0_MIM, answer, a, h0h1);
    a->length = SNM_LENGTH_HEADING_ONLY;
    mtp3_hmcg(linkset, link, a);
}

// ---------------------------------------------------------------- traffic restart

namespace {
// One cause reaching the node's traffic restart control.
struct tprc_event {
    int cause;
    int caller;
};
using tprc_handler = void (*)(const tprc_event&);

constexpr const char* TPRC_FN = "mtp3_tprc";
constexpr const char* TPRC_IDLE_FN = "mtp3_tprc_idle";

void tprc_enter(int state) { box_config.tprc_state = state; }

void tprc_idle_restart_allowed(const tprc_event& e) {
    log_info(FILE_ID, TPRC_IDLE_FN, 2, "TODO:TPRC_CAUSE_TRAF_RESTART_ALLOWED:caller/cause follow", e.caller, e.cause);
}

// Q.704 clause 9: the signalling point restarts; link set control activates
// every configured link set.
void tprc_idle_sp_restart(const tprc_event& e) {
    log_info(FILE_ID, TPRC_IDLE_FN, 2, "TODO:TPRC_CAUSE_SP_RESTART_IND:caller/cause follow", e.caller, e.cause);
    for (int ls = 0; ls < MAX_LINKSETS; ++ls) {
        log_info(FILE_ID, TPRC_IDLE_FN, 2, "linkset status:linkset index/config status follow", ls,
                 box_config.linksets[ls].configured);
        if (box_config.linksets[ls].configured != 0) mtp3_llsc(LLSC_CAUSE_RESTART, ls, CALLER_TPRC);
    }
    tprc_enter(TPRC_STATE_RESTARTED);
}

void tprc_idle_other(const tprc_event& e) {
    log_fatal(FILE_ID, TPRC_IDLE_FN, "invalid cause for this state:caller/cause follow", e.caller, e.cause);
}

void tprc_todo_state(const tprc_event&) {
    log_info(FILE_ID, TPRC_FN, 2, "TODO:state value follows", box_config.tprc_state);
}

using tprc_row = fsm_row<tprc_handler>;
constexpr std::array TPRC_TABLE{
    // Q.704 clause 9: idle, before the node's restart.
    tprc_row{TPRC_STATE_IDLE, TPRC_CAUSE_TRAF_RESTART_ALLOWED, tprc_idle_restart_allowed},
    tprc_row{TPRC_STATE_IDLE, TPRC_CAUSE_SP_RESTART_IND, tprc_idle_sp_restart},
    tprc_row{TPRC_STATE_IDLE, FSM_ANY_CAUSE, tprc_idle_other},
    // The node's restart has run; these states have no behaviour but their line.
    tprc_row{TPRC_STATE_RESTARTED, FSM_ANY_CAUSE, tprc_todo_state},
    tprc_row{TPRC_STATE_RESERVED_2, FSM_ANY_CAUSE, tprc_todo_state},
    tprc_row{TPRC_STATE_RESERVED_3, FSM_ANY_CAUSE, tprc_todo_state},
};
static_assert(fsm_table_sound(TPRC_TABLE));
}  // namespace

void mtp3_tprc(int cause, int caller) {
    const int state = box_config.tprc_state;
    const tprc_row* r = fsm_find(TPRC_TABLE, state, cause);
    if (r == nullptr) log_fatal(FILE_ID, TPRC_FN, "invalid state:state value follows", state);
    r->handler(tprc_event{cause, caller});
}

void mtp3_tprc_idle(int cause, int caller) {
    fsm_find(TPRC_TABLE, TPRC_STATE_IDLE, cause)->handler(tprc_event{cause, caller});
}

// ---------------------------------------------------------------- adjacent signalling point restart

namespace {
constexpr int T19 = 19;
constexpr int T28_RUNNING = 1;

// When each link set last answered an adjacent node's TRA (monotonic ms, -1
// never).  Timer 19 bounds the answers to one per period and link set.
std::int64_t tra_answered_ms[MAX_LINKSETS];
bool tra_answered_init = false;

std::int64_t stm_now_ms() {
    struct timespec ts{};
    read_monotonic_clock(&ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::int64_t timer_ms(int number) {
    const mtp3_timer_value& v = box_config.mtp3_timers[number];
    return static_cast<std::int64_t>(v.sec) * 1000 + v.nsec / 1000000;
}

// A link of the link set that can carry an answer: the given one when it is
// in service, else the first available link; -1 when none.
int answer_link(int linkset, int link) {
    const linkset_rec& ls = box_config.linksets[linkset];
    if (link >= 0 && link < LINKS_PER_LINKSET && ls.links[link].configured != 0 && link_is_fbi(linkset, link) == 0)
        return link;
    for (int k = 0; k < LINKS_PER_LINKSET; ++k)
        if (ls.links[k].configured != 0 && ls.links[k].sig_link_avail != 0 && link_is_fbi(linkset, k) == 0) return k;
    return -1;
}

}  // namespace

void mtp3_tprc_adjacent_tra(int linkset, int link) {
    constexpr const char* fn = "mtp3_tprc_adjacent_tra";
    if (!tra_answered_init) {
        for (auto& t : tra_answered_ms) t = -1;
        tra_answered_init = true;
    }
    if (linkset < 0 || linkset >= MAX_LINKSETS || box_config.linksets[linkset].configured == 0) return;
    // The TRA that ends this node's own restart towards the link set (timer
    // 28 running) needs no answer.
    if (mtp3_timer_running(MTP3_T28_L4_REPORT_HOLD, linkset, 0) == T28_RUNNING) return;
    const std::int64_t now = stm_now_ms();
    std::int64_t& last = tra_answered_ms[linkset];
    if (last >= 0 && now - last < timer_ms(T19)) {
        log_info(FILE_ID, fn, 2, "TRA from adjacent node within timer 19 of the last answer, not answered:lsi follow",
                 linkset);
        return;
    }
    const int k = answer_link(linkset, link);
    if (k < 0) {
        log_info(FILE_ID, fn, 2, "TRA from adjacent node, no link to answer on:lsi follow", linkset);
        return;
    }
    last = now;
    log_info(FILE_ID, fn, 2, "adjacent node restarted, answered with route status and TRA:lsi/li follow", linkset, k);
    // The adjacent node restarts its routing: it learns first which
    // destinations it cannot reach through this node (those this node cannot
    // reach, and those whose route from here goes through the adjacent node
    // itself), then that this node is up.
    const std::uint32_t apc = box_config.linksets[linkset].apc;
    for (int i = 0; i < MAX_ROUTES && route_table[i].configured != 0; ++i) {
        const route_rec& r = route_table[i];
        if (r.protocol != ROUTE_PROTOCOL_MTP3 || r.dpc == apc || r.dpc == box_config.own_pc) continue;
        int via = -1;
        if (dest_route_state(r.dpc, -1, &via) == TFP_SIGNAL || via == linkset) mtp3_srm_send_tfx_to_linkset(linkset, k, SNM_H1_TFP, r.dpc);
    }
    std::uint8_t* h0h1 = nullptr;
    msu_bfr* b = build_snm_header(0, linkset, &h0h1);
    set_snm_h0h1(SNM_H0_TRM, SNM_H1_TRA, b, h0h1);
    b->length = SNM_LENGTH_HEADING_ONLY;
    mtp3_hmcg(linkset, k, b);
}

void mtp3_tprc_reset_adjacent_tra() { tra_answered_init = false; }

// ---------------------------------------------------------------- signalling route control

namespace {
// Links of a link set that are available to traffic, by the availability word
// this procedure keeps.  "First link available" and "last link unavailable"
// are decided on it, not on the SLS tables: a link joins those only when its
// changeback completes (after timer 3) and leaves them only when its
// changeover completes (after timer 2), so two links coming up, or failing,
// within those timers of each other would otherwise both count as the first,
// or neither as the last.
int available_link_count(const linkset_rec& ls) {
    int n = 0;
    for (const ls_link& k : ls.links) n += (k.configured != 0 && k.sig_link_avail != 0) ? 1 : 0;
    return n;
}

// -1 when the destination can still be reached, in a route block that is not
// prohibited, over a link that is available to traffic other than (linkset,
// link).  Links still in an SLS table while their changeover runs do not count.
int reachable_over_available_link(int linkset, int link, std::uint32_t dpc) {
    const route_rec* r = get_route(dpc);
    if (r == nullptr) return 0;
    for (const route_path* block : {&r->primary, &r->alternate}) {
        if (block->path < 0) continue;
        const sls_table_rec& t = sls_table[block->path];
        for (int i = 0; i < t.link_count; ++i) {
            const sls_entry& e = t.entries[i];
            if (e.linkset == linkset && e.link == link) continue;
            const int arp = e.linkset == block->ls_a ? block->arp_a : (e.linkset == block->ls_b ? block->arp_b : TFP_SIGNAL);
            if (arp == TFP_SIGNAL) continue;
            if (box_config.linksets[e.linkset].links[e.link].sig_link_avail != 0) return -1;
        }
    }
    return 0;
}

void tsrc_link_unavailable(int linkset, int link) {
    constexpr const char* fn = "mtp3_tsrc";
    linkset_rec& ls = box_config.linksets[linkset];
    // The count logged is the link set's links available to traffic before
    // this one went (the same figure as the first path's SLS table holds when
    // the links change state further apart than the changeover timers).
    const int before = available_link_count(ls);
    ls.links[link].sig_link_avail = 0;
    const int first = ls.paths[0];
    log_info(FILE_ID, fn, 2, "TSRC_CAUSE_SIG_LINK_UNAVAILABLE:lsi/path-cnt/this-path/links-in-this-path follows",
             linkset, ls.path_count, first, before);
    if (available_link_count(ls) > 0) return;
    mtp3_llsc(LLSC_CAUSE_EMERGENCY, linkset, CALLER_TSRC);
    const int count = ls.path_count < PATHS_PER_LINKSET ? ls.path_count : PATHS_PER_LINKSET;
    bool removed = false;
    for (int i = 0; i < count; ++i) {
        const int path = ls.paths[i];
        std::uint32_t dpc = 0;
        route_cursor routes;
        for (int more = next_route_on_path(&routes, path, &dpc); more != 0;
             more = next_route_on_path(&routes, -1, &dpc)) {
            int l = linkset;
            int k = link;
            if (dpc_accessible_without_link(&l, &k, dpc) != 0 && reachable_over_available_link(linkset, link, dpc) != 0) {
                mtp3_srm_route_changed(dpc);  // traffic moves to another route
                continue;
            }
            log_info(FILE_ID, fn, 2, "destination unavailable:pc/path", log_pc{dpc}, path);
            mtp3_tsfc(TSFC_CAUSE_DEST_INACCESSIBLE, &dpc, -1, linkset, CALLER_TSRC);
            mtp3_hmrt_remove_link(linkset, link);
            removed = true;
        }
    }
    // Links of the link set whose changeover is still running carry no
    // traffic either: out of the routing with this one, so that nothing is
    // sent to a link set that has no link left.  Their changeover completion
    // finds them gone and retrieves their messages as usual.
    if (!removed) return;
    for (int k = 0; k < LINKS_PER_LINKSET; ++k) {
        if (k == link || ls.links[k].configured == 0) continue;
        for (int i = 0; i < count; ++i) {
            const sls_table_rec& t = sls_table[ls.paths[i]];
            bool present = false;
            for (int j = 0; j < t.link_count; ++j) present = present || (t.entries[j].linkset == linkset && t.entries[j].link == k);
            if (present) {
                mtp3_hmrt_remove_link(linkset, k);
                break;
            }
        }
    }
}

// The traffic restart allowed message of a link set's restart (H0 7, H1 1,
// SLS 0).  It is sent on the link that has just become available: at this
// moment that link is not yet in the SLS tables (it joins them when changeback
// completes), so routing would find no link towards the adjacent node and the
// message would be lost, leaving the adjacent node to wait for its own timer.
void send_tra_on_link(int linkset, int link) {
    std::uint8_t* h0h1 = nullptr;
    msu_bfr* b = build_snm_header(0, linkset, &h0h1);
    set_snm_h0h1(SNM_H0_TRM, SNM_H1_TRA, b, h0h1);
    b->length = SNM_LENGTH_HEADING_ONLY;
    log_info(FILE_ID, "mtp3_tsrc", 2, "TRA sent on the link that became available:lsi/li follow", linkset, link);
    mtp3_hmcg(linkset, link, b);
}

void tsrc_link_available(int linkset, int link) {
    constexpr const char* fn = "mtp3_tsrc";
    linkset_rec& ls = box_config.linksets[linkset];
    // The count logged is the link set's links available to traffic before
    // this one came; only the first of them runs the link set's restart.
    const int before = available_link_count(ls);
    ls.links[link].sig_link_avail = -1;
    const int first = ls.paths[0];
    log_info(FILE_ID, fn, 2, "TSRC_CAUSE_SIG_LINK_AVAILABLE:lsi/path-cnt/this-path/links-in-this-path follows",
             linkset, ls.path_count, first, before);
    if (before > 0) return;
    mtp3_llsc(LLSC_CAUSE_EMERGENCY_CEASES, linkset, CALLER_TSRC);
    ls.l4_report_hold = -1;
    mtp3_add_timer(MTP3_T28_L4_REPORT_HOLD, linkset, 0);
    send_tra_on_link(linkset, link);
    std::uint32_t apc = ls.apc;
    if (dpc_accessible(apc) == 0) mtp3_tsfc(TSFC_CAUSE_DEST_ACCESSIBLE, &apc, -1, linkset, CALLER_TSRC);
}
}  // namespace

namespace {
constexpr const char* TSRC_FN = "mtp3_tsrc";

// Q.704 clause 7: the link is unavailable; destinations that can no longer
// be reached without it are rerouted or reported inaccessible.
void tsrc_avail_link_unavailable(const link_event& e) { tsrc_link_unavailable(e.linkset, e.link); }

// Q.704 clause 9: the first available link of a link set restarts traffic
// towards the adjacent node (TRA, timer 28).
void tsrc_avail_link_available(const link_event& e) { tsrc_link_available(e.linkset, e.link); }

// Q.704 clause 10: inhibiting changes no route of this node (the link's traffic
// moves with changeover and changeback).
void tsrc_avail_inhibit(const link_event&) {}

void tsrc_avail_other(const link_event& e) {
    log_warning(FILE_ID, TSRC_FN, 0, "avail state, cause undefined or not handled:lsi/li/cause/caller follow",
                e.linkset, e.link, e.cause, e.caller);
}

void tsrc_reserved_state(const link_event& e) {
    log_info(FILE_ID, TSRC_FN, 2, "TODO:state value follows", link_rec(e.linkset, e.link).tsrc_state);
}

constexpr std::array TSRC_TABLE{
    // Q.704 clauses 7 and 9: the link's routes as they are.
    link_row{TSRC_STATE_AVAIL, TSRC_CAUSE_SIG_LINK_UNAVAILABLE, tsrc_avail_link_unavailable},
    link_row{TSRC_STATE_AVAIL, TSRC_CAUSE_SIG_LINK_AVAILABLE, tsrc_avail_link_available},
    link_row{TSRC_STATE_AVAIL, TSRC_CAUSE_REMOTE_INHIBIT, tsrc_avail_inhibit},
    link_row{TSRC_STATE_AVAIL, TSRC_CAUSE_REMOTE_UNINHIBIT, tsrc_avail_inhibit},
    link_row{TSRC_STATE_AVAIL, FSM_ANY_CAUSE, tsrc_avail_other},
    // States without behaviour: only their line.
    link_row{TSRC_STATE_RESERVED_1, FSM_ANY_CAUSE, tsrc_reserved_state},
    link_row{TSRC_STATE_RESERVED_2, FSM_ANY_CAUSE, tsrc_reserved_state},
    link_row{TSRC_STATE_RESERVED_3, FSM_ANY_CAUSE, tsrc_reserved_state},
    link_row{TSRC_STATE_RESERVED_4, FSM_ANY_CAUSE, tsrc_reserved_state},
    link_row{TSRC_STATE_RESERVED_5, FSM_ANY_CAUSE, tsrc_reserved_state},
};
static_assert(fsm_table_sound(TSRC_TABLE));
}  // namespace

void mtp3_tsrc(int linkset, int link, int cause, int caller) {
    const link_row* r = fsm_find(TSRC_TABLE, link_rec(linkset, link).tsrc_state, cause);
    if (r == nullptr)
        log_fatal(FILE_ID, TSRC_FN, "undefined state:lsi/li/cause/caller follow", linkset, link, cause, caller);
    r->handler(link_event{linkset, link, cause, caller, 0});
}

// ---------------------------------------------------------------- signalling traffic flow control

namespace {
// Transfer controlled message: H0 3 (flow control), H1 2; the concerned
// destination in two octets, its two top bits (congestion status) spare in
// the international network.
constexpr int TFC_LENGTH = msu_length_for(3);   // heading, 2 octets destination
constexpr std::uint32_t PC_SPACE = 1U << 14;
// Shortest time between two reports for one destination (TFC to the
// originators of transit traffic; congestion report to layer 4).
constexpr std::uint64_t CONGESTION_REPORT_INTERVAL_NS = 1000000000ULL;
std::uint64_t tfc_sent_ns[PC_SPACE];
std::uint64_t l4_congestion_ns[PC_SPACE];

std::uint64_t tsfc_clock_ns() {
    struct timespec ts;
    if (read_monotonic_clock(&ts) != 0) return 1;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

// True (and the time noted) when no report for this destination was made
// within the interval.
bool report_due(std::uint64_t* last, std::uint64_t now) {
    if (*last != 0 && now - *last < CONGESTION_REPORT_INTERVAL_NS) return false;
    *last = now;
    return true;
}

void send_tfc(std::uint32_t originator, std::uint32_t destination, int caller) {
    log_info(FILE_ID, "mtp3_tsfc_congestion", 2, "send TFC:originator/destination follow", originator, destination);
    std::uint8_t* h = nullptr;
    msu_bfr* b = build_snm_msu(originator, &h);
    b->length = TFC_LENGTH;
    h[0] = HEAD_TFC;
    pc_field_encode(&h[1], destination);
    mtp3_hmrt(b, MTP3_HMRT_SNM, caller);
}
}  // namespace

void mtp3_tsfc_congestion(const msu_bfr* b, int caller) {
    std::uint32_t dpc = msu_dpc(b);
    const std::uint32_t opc = msu_opc(b);
    const int si = sio_si(b->data[MSU_SIO]);
    const std::uint64_t now = tsfc_clock_ns();
    if (opc != box_config.own_pc) {
        // Transit: the originating signalling point is told (Q.704 13.2).
        if (report_due(&tfc_sent_ns[dpc % PC_SPACE], now)) send_tfc(opc, dpc, caller);
    } else if (si >= SI_SCCP) {
        // A local user part's MSU: the congestion status goes to layer 4.
        // Management and test messages of this node have no user to tell.
        if (report_due(&l4_congestion_ns[dpc % PC_SPACE], now)) {
            log_info(FILE_ID, "mtp3_tsfc_congestion", 2, "congestion report to layer 4:dpc follows", dpc);
            mtp3_tsfc(TSFC_CAUSE_DEST_CONGESTED, &dpc, -1, b->linkset, caller);
        }
    }
}

void mtp3_tsfc_congestion_reset() {
    for (auto& t : tfc_sent_ns) t = 0;
    for (auto& t : l4_congestion_ns) t = 0;
}

namespace {
// One cause reaching signalling traffic flow control.
struct tsfc_event {
    int cause;
    std::uint32_t* pc;
    int linkset;
    int caller;
};
using tsfc_handler = void (*)(const tsfc_event&);

constexpr const char* TSFC_FN = "mtp3_tsfc";

// Q.704 clause 11: a destination became accessible.  While the link
// set's traffic restart runs, the report waits in its queue (Q.704 clause 9).
void tsfc_idle_accessible(const tsfc_event& e) {
    if (box_config.linksets[e.linkset].l4_report_hold != 0)
        control_to_L4_queue(*e.pc, e.linkset);
    else
        control_to_L4(L4_REPORT_DAVA, *e.pc, e.caller);
}

// Q.704 clause 11: the user parts are told a destination is accessible,
// inaccessible or congested (MTP-RESUME, MTP-PAUSE, MTP-STATUS).
void tsfc_accessible(const tsfc_event& e) { control_to_L4(L4_REPORT_DAVA, *e.pc, e.caller); }
void tsfc_inaccessible(const tsfc_event& e) { control_to_L4(L4_REPORT_DUNA, *e.pc, e.caller); }
void tsfc_congested(const tsfc_event& e) { control_to_L4(L4_REPORT_SCON, *e.pc, e.caller); }
void tsfc_reserved_24(const tsfc_event& e) { control_to_L4(L4_REPORT_RESERVED_3, *e.pc, e.caller); }
void tsfc_reserved_25(const tsfc_event& e) { control_to_L4(L4_REPORT_RESERVED_4, *e.pc, e.caller); }
void tsfc_restart_reserved_26(const tsfc_event& e) { control_to_L4(L4_REPORT_RESERVED_5, 0, e.caller); }

void tsfc_idle_other(const tsfc_event& e) {
    log_warning(FILE_ID, TSFC_FN, 0, "idle state, cause undefined or not handled:cause/caller follow", e.cause,
                e.caller);
}

void tsfc_restart_other(const tsfc_event& e) {
    log_warning(FILE_ID, TSFC_FN, 0, "restart state, cause undefined or not handled:cause/caller follow", e.cause,
                e.caller);
}

using tsfc_row = fsm_row<tsfc_handler>;
constexpr std::array TSFC_TABLE{
    // Q.704 clause 11: idle.
    tsfc_row{TSFC_STATE_IDLE, TSFC_CAUSE_DEST_ACCESSIBLE, tsfc_idle_accessible},
    tsfc_row{TSFC_STATE_IDLE, TSFC_CAUSE_DEST_INACCESSIBLE, tsfc_inaccessible},
    tsfc_row{TSFC_STATE_IDLE, TSFC_CAUSE_DEST_CONGESTED, tsfc_congested},
    tsfc_row{TSFC_STATE_IDLE, TSFC_CAUSE_RESERVED_24, tsfc_reserved_24},
    tsfc_row{TSFC_STATE_IDLE, TSFC_CAUSE_RESERVED_25, tsfc_reserved_25},
    tsfc_row{TSFC_STATE_IDLE, FSM_ANY_CAUSE, tsfc_idle_other},
    // Q.704 clause 9: the node's own restart.
    tsfc_row{TSFC_STATE_RESTART, TSFC_CAUSE_DEST_ACCESSIBLE, tsfc_accessible},
    tsfc_row{TSFC_STATE_RESTART, TSFC_CAUSE_DEST_INACCESSIBLE, tsfc_inaccessible},
    tsfc_row{TSFC_STATE_RESTART, TSFC_CAUSE_RESERVED_26, tsfc_restart_reserved_26},
    tsfc_row{TSFC_STATE_RESTART, FSM_ANY_CAUSE, tsfc_restart_other},
};
static_assert(fsm_table_sound(TSFC_TABLE));
}  // namespace

void mtp3_tsfc(int cause, std::uint32_t* pc, int, int linkset, int caller) {
    // As a transfer point the node tells its neighbours (Q.704 clause 13).
    if (cause == TSFC_CAUSE_DEST_ACCESSIBLE || cause == TSFC_CAUSE_DEST_INACCESSIBLE) mtp3_srm_dest_changed(cause, *pc);
    const tsfc_row* r = fsm_find(TSFC_TABLE, box_config.tsfc_state, cause);
    if (r == nullptr) log_fatal(FILE_ID, TSFC_FN, "undefined state:cause/caller follow", cause, caller);
    r->handler(tsfc_event{cause, pc, linkset, caller});
}

// ---------------------------------------------------------------- timers

namespace {
// Changeover (Q.704 clause 5): T1, the time-controlled diversion is over; T2,
// the changeover order was not acknowledged.
void tcoc_t1_expired(int linkset, int link) { mtp3_tcoc(linkset, link, TCOC_CAUSE_T1_EXPIRY, CALLER_TIMER); }
void tcoc_t2_expired(int linkset, int link) { mtp3_tcoc(linkset, link, TCOC_CAUSE_T2_EXPIRY, CALLER_TIMER); }
// Changeback (Q.704 clause 6): T3, the time-controlled diversion is over; T4
// and T5, the changeback declaration was not acknowledged at the first and at
// the second attempt.
void tcbc_t3_expired(int linkset, int link) { mtp3_tcbc(linkset, link, 0, TCBC_CAUSE_T3_EXPIRY, CALLER_TIMER); }
void tcbc_t4_expired(int linkset, int link) { mtp3_tcbc(linkset, link, 0, TCBC_CAUSE_T4_EXPIRY, CALLER_TIMER); }
void tcbc_t5_expired(int linkset, int link) { mtp3_tcbc(linkset, link, 0, TCBC_CAUSE_T5_EXPIRY, CALLER_TIMER); }

constexpr mtp3_timer_action STM_TIMER_ACTIONS[] = {
    {MTP3_T1_CHANGEOVER_DELAY, "T1 changeover delay", tcoc_t1_expired},
    {MTP3_T2_CHANGEOVER_ACK, "T2 changeover acknowledgement", tcoc_t2_expired},
    {MTP3_T3_CHANGEBACK_DIVERSION, "T3 changeback diversion", tcbc_t3_expired},
    {MTP3_T4_CHANGEBACK_ACK, "T4 changeback acknowledgement", tcbc_t4_expired},
    {MTP3_T5_CHANGEBACK_ACK_REPEAT, "T5 changeback acknowledgement repeated", tcbc_t5_expired},
};
}  // namespace

const mtp3_timer_table stm_timers{STM_TIMER_ACTIONS};
