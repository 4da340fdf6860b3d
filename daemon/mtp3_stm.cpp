// Signalling traffic management: changeover (TCOC), changeback (TCBC), link
// availability and inhibiting (TLAC), traffic restart (TPRC), signalling
// route control (TSRC) and signalling traffic flow control (TSFC), plus the
// builders of the signalling network management messages they send.
//
// Every procedure is an explicit state machine per link (or per node),
// dispatching on the state word first and the cause second; a state word is
// written after the calls of its transition, since the procedures re-enter one
// another synchronously (link availability runs inside a link set activation
// transition, changeover completion runs inside link availability, ...).
#include "daemon/mtp3_stm.hpp"

#include <ctime>
#include <initializer_list>

#include "common/fwmsg.hpp"
#include "common/toolbox.hpp"
#include "daemon/cli.hpp"
#include "daemon/init.hpp"
#include "daemon/mtp3_l4_m3ua.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "daemon/mtp3_slm.hpp"
#include "daemon/mtp3_smh.hpp"
#include "daemon/mtp3_srm.hpp"
#include "daemon/mtp3_timer.hpp"

int cbc_counter;

namespace {
constexpr const char* FILE_ID = "mtp3_stm";

// Caller ids passed on by this module.
constexpr int CALLER_TCBC = 108;
constexpr int CALLER_TCOC = 109;
constexpr int CALLER_TPRC = 110;
constexpr int CALLER_TSRC = 111;
constexpr int CALLER_TLAC = 112;

// Release ids.
constexpr int RELEASE_RETRIEVAL_END = 51;
constexpr int RELEASE_TLAC_SNM = 52;
constexpr int RELEASE_TCBC_SNM = 53;
constexpr int RELEASE_TCOC_SNM = 56;

// Timer numbers.
constexpr int T1 = 1;
constexpr int T2 = 2;
constexpr int T3 = 3;
constexpr int T4 = 4;
constexpr int T5 = 5;
constexpr int T28 = 28;

// Heading codes (Q.704) of the messages sent here.
constexpr int H0_CHM = 1;
constexpr int H1_CBD = 5;
constexpr int H1_CBA = 6;
constexpr int H0_ECM = 2;
constexpr int H1_ECO = 1;
constexpr int H1_ECA = 2;
constexpr int H0_MIM = 6;
constexpr int H1_LIN = 1;
constexpr int H1_LUN = 2;
constexpr int H1_LIA = 3;
constexpr int H1_LUA = 4;
constexpr int H1_LID = 5;
constexpr int H0_TRM = 7;
constexpr int H1_TRA = 1;

// SNM message octets in msu_bfr::data: SIO, label, heading, one more octet.
constexpr int SNM_LENGTH_H0H1 = 10;
constexpr int SNM_LENGTH_HEADING_ONLY = 11;
constexpr int SNM_LENGTH_ONE_OCTET = 12;
static_assert(MSU_H0H1 + 1 < static_cast<int>(sizeof(msu_bfr::data)));

ls_link& link_rec(int linkset, int link) { return box_config.linksets[linkset].links[link]; }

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

void send_eco(int linkset, int link) { send_snm_h0h1(linkset, link, H0_ECM, H1_ECO, CALLER_TLAC); }
void send_eca(int linkset, int link) { send_snm_h0h1(linkset, link, H0_ECM, H1_ECA, CALLER_TLAC); }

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
    b->data[MSU_SIO] = static_cast<std::uint8_t>(((ls.prio & 0x03U) << 4) | ((ls.ni & 0x03U) << 6));
    msu_set_label(b, ls.apc, box_config.own_pc, sls);
    *h0h1 = &b->data[MSU_H0H1];
    return b;
}

void set_snm_h0h1(int h0, int h1, msu_bfr* b, std::uint8_t* h0h1) {
    b->length = SNM_LENGTH_H0H1;
    *h0h1 = static_cast<std::uint8_t>((h0 & 0x0F) | ((h1 & 0x0F) << 4));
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
    set_snm_h0h1(H0_CHM, h1, b, h0h1);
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
        mtp3_bfree(b, RELEASE_RETRIEVAL_END);
        break;
    }
    tarnel_ioctl(tarnel_fd, TARNEL_IOCS_RETRIEVAL, retrieval_control(0x00, facility, slot));
}

void tcoc_complete(int linkset, int link) {
    mtp3_lsac(LSAC_CAUSE_RESTART_LINK, nullptr, linkset, link, CALLER_TCOC);
    mtp3_hmrt_remove_link(linkset, link);
    tcoc_retrieve_msgs(linkset, link);
    mtp3_tlac(linkset, link, TLAC_CAUSE_CHANGEOVER_EXECUTED, CALLER_TCOC);
    link_rec(linkset, link).tcoc_state = TCOC_STATE_IDLE;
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
    if (bsnt_valid != 0) log_warning(FILE_ID, "mtp3_tcoc", 0, texts.bsnt_warning, linkset, link, cause);
    log_info(FILE_ID, "mtp3_tcoc", 2, texts.sending_eca, linkset, link, cause);
    send_eca(linkset, link);
    tcoc_complete(linkset, link);
}

void tcoc_idle(int linkset, int link, int cause, int caller) {
    constexpr const char* fn = "mtp3_tcoc";
    ls_link& lk = link_rec(linkset, link);
    switch (cause) {
    case TCOC_CAUSE_SIG_LINK_UNAVAILABLE:
    case TCOC_CAUSE_TIME_CONTROLLED: {
        const int accessible = apc_accessible_avoiding(linkset, link);
        if (cause == TCOC_CAUSE_TIME_CONTROLLED || accessible == 0) {
            log_info(FILE_ID, fn, 2, "idle, time controlled diversion:LS/LINK follow", linkset, link);
            mtp3_add_timer(T1, linkset, link);
            lk.tcoc_state = TCOC_STATE_WAIT7;
            break;
        }
        log_info(FILE_ID, fn, 2, "idle, changeover messages will be exchanged:LS/LINK follow", linkset, link);
        if (lsc_retrieve_bsnt(linkset, link, CALLER_TCOC) != 0) {
            log_warning(FILE_ID, fn, 0, "idle, BSNT retrievable but COO not supported, sending ECO:LS/LINK follow",
                        linkset, link);
        }
        log_info(FILE_ID, fn, 2, "idle, sending ECO:LS/LINK follow", linkset, link);
        lk.bsnt_valid = 0;
        send_eco(linkset, link);
        mtp3_add_timer(T2, linkset, link);
        lk.tcoc_state = TCOC_STATE_WAIT_ACK;
        break;
    }
    case TCOC_CAUSE_COO:
    case TCOC_CAUSE_ECO: {
        const int bsnt = lsc_retrieve_bsnt(linkset, link, CALLER_TCOC);
        tcoc_answer_eca(TCOC_IDLE_ECA, linkset, link, cause, bsnt);
        break;
    }
    case TCOC_CAUSE_COA: log_info(FILE_ID, fn, 2, "idle, got COA, ignored:LS/LINK follow", linkset, link); break;
    case TCOC_CAUSE_ECA: log_info(FILE_ID, fn, 2, "idle, got ECA, ignored:LS/LINK follow", linkset, link); break;
    default:
        log_warning(FILE_ID, fn, 0, "idle, cause undefined or not handled:lsi/li/cause/caller follow", linkset, link,
                    cause, caller);
        break;
    }
}

void tcoc_wait_ack(int linkset, int link, int cause, int caller) {
    constexpr const char* fn = "mtp3_tcoc";
    ls_link& lk = link_rec(linkset, link);
    switch (cause) {
    case TCOC_CAUSE_SIG_LINK_AVAILABLE:
        log_info(FILE_ID, fn, 2, "wait_ack, signal link available:LS/LINK follow", linkset, link);
        mtp3_tlac(linkset, link, TLAC_CAUSE_CHANGEOVER_NOT_REQUIRED, CALLER_TCOC);
        lk.tcoc_state = TCOC_STATE_IDLE;
        break;
    case TCOC_CAUSE_COO:
        mtp3_cancel_timer(T2, linkset, link);
        if (lk.bsnt_valid != 0)
            log_warning(FILE_ID, fn, 0, "wait_ack, got COO, COA not supported, sending ECA:LS/LINK follow", linkset,
                        link);
        log_info(FILE_ID, fn, 2, "wait_ack, got COO, sending ECA:LS/LINK follow", linkset, link);
        send_eca(linkset, link);
        tcoc_complete(linkset, link);
        break;
    case TCOC_CAUSE_COA:
        log_info(FILE_ID, fn, 2, "wait_ack, got COA:LS/LINK follow", linkset, link);
        mtp3_cancel_timer(T2, linkset, link);
        tcoc_complete(linkset, link);
        break;
    case TCOC_CAUSE_ECO:
        mtp3_cancel_timer(T2, linkset, link);
        if (lk.bsnt_valid != 0)
            log_warning(FILE_ID, fn, 0, "wait_ack, got ECO, COA not supported, sending ECA:LS/LINK follow", linkset,
                        link);
        log_info(FILE_ID, fn, 2, "wait_ack, got ECO, sending ECA:LS/LINK follow", linkset, link);
        send_eca(linkset, link);
        tcoc_complete(linkset, link);
        break;
    case TCOC_CAUSE_ECA:
        log_info(FILE_ID, fn, 2, "wait_ack, got ECA:LS/LINK follow", linkset, link);
        mtp3_cancel_timer(T2, linkset, link);
        tcoc_complete(linkset, link);
        break;
    case TCOC_CAUSE_T2_EXPIRY:
        log_info(FILE_ID, fn, 2, "wait_ack, T2 expired:LS/LINK follow", linkset, link);
        tcoc_complete(linkset, link);
        break;
    default:
        log_warning(FILE_ID, fn, 0, "wait_ack, cause undefined or not handled:lsi/li/cause/caller follow", linkset,
                    link, cause, caller);
        lk.tcoc_state = TCOC_STATE_IDLE;
        break;
    }
}

void tcoc_wait7(int linkset, int link, int cause, int caller) {
    constexpr const char* fn = "mtp3_tcoc";
    ls_link& lk = link_rec(linkset, link);
    switch (cause) {
    case TCOC_CAUSE_SIG_LINK_AVAILABLE:
        log_info(FILE_ID, fn, 2, "wait7, signal link available:LS/LINK follow", linkset, link);
        mtp3_cancel_timer(T1, linkset, link);
        mtp3_tlac(linkset, link, TLAC_CAUSE_CHANGEOVER_NOT_REQUIRED, CALLER_TCOC);
        lk.tcoc_state = TCOC_STATE_IDLE;
        break;
    case TCOC_CAUSE_COO:
    case TCOC_CAUSE_ECO: {
        mtp3_cancel_timer(T1, linkset, link);
        const int bsnt = lsc_retrieve_bsnt(linkset, link, CALLER_TCOC);
        tcoc_answer_eca(TCOC_WAIT7_ECA, linkset, link, cause, bsnt);
        break;
    }
    case TCOC_CAUSE_T1_EXPIRY: tcoc_complete(linkset, link); break;
    default:
        log_warning(FILE_ID, fn, 0, "wait7, cause undefined or not handled:lsi/li/cause/caller follow", linkset, link,
                    cause, caller);
        lk.tcoc_state = TCOC_STATE_IDLE;
        break;
    }
}
}  // namespace

void mtp3_tcoc(int linkset, int link, int cause, int caller) {
    const int state = link_rec(linkset, link).tcoc_state;
    switch (state) {
    case TCOC_STATE_IDLE: tcoc_idle(linkset, link, cause, caller); break;
    case TCOC_STATE_WAIT_ACK: tcoc_wait_ack(linkset, link, cause, caller); break;
    case TCOC_STATE_WAIT7: tcoc_wait7(linkset, link, cause, caller); break;
    case 1:
    case 2:
    case 4:
    case 5:
    case 6:
    case 8:
        log_fatal(FILE_ID, "mtp3_tcoc", "state not used:lsi/li/state/caller follow", linkset, link, state, caller);
    default:
        log_fatal(FILE_ID, "mtp3_tcoc", "undefined state:lsi/li/state/caller follow", linkset, link, state, caller);
    }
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
    link_rec(linkset, link).tcbc_state = TCBC_STATE_IDLE;
}

namespace {
void tcbc_send_cbd(int linkset, int link) { send_chm_octet(linkset, link, H1_CBD, next_cbc_code(), CALLER_TCBC); }
// The CBA goes, like every changeback message, on a link other than the one it
// concerns.  When no other link reaches the adjacent node (the link concerned
// is the only one of its link set in service, as at link set start), it goes
// on the link concerned itself: routed avoiding that link it would be lost,
// and the adjacent node would hold the link's traffic until its own timers.
void tcbc_send_cba(int linkset, int link, int code) {
    if (apc_accessible_avoiding(linkset, link) != 0 || link_is_fbi(linkset, link) != 0) {
        send_chm_octet(linkset, link, H1_CBA, code, CALLER_TCBC);
        return;
    }
    std::uint8_t* h0h1 = nullptr;
    msu_bfr* b = build_snm_header(link, linkset, &h0h1);
    set_snm_h0h1(H0_CHM, H1_CBA, b, h0h1);
    b->length = SNM_LENGTH_ONE_OCTET;
    h0h1[1] = static_cast<std::uint8_t>(code & 0xFF);
    log_info(FILE_ID, "mtp3_tcbc", 2, "CBA sent on the link concerned, no other link available:lsi/li follow",
             linkset, link);
    mtp3_hmcg(linkset, link, b);
}
}  // namespace

void mtp3_tcbc(int linkset, int link, int code, int cause, int caller) {
    constexpr const char* fn = "mtp3_tcbc";
    ls_link& lk = link_rec(linkset, link);
    switch (lk.tcbc_state) {
    case TCBC_STATE_IDLE:
        switch (cause) {
        case TCBC_CAUSE_SIG_LINK_AVAILABLE:
            log_info(FILE_ID, fn, 2, "idle;signal link available:lsi/li/caller follow", linkset, link, caller);
            if (apc_accessible_avoiding(linkset, link) != 0) {
                log_info(FILE_ID, fn, 2, "idle;send CBD:LS/LINK follow", linkset, link);
                tcbc_send_cbd(linkset, link);
                mtp3_add_timer(T4, linkset, link);
                lk.tcbc_state = TCBC_STATE_FIRST_ATTEMPT;
            } else {
                log_info(FILE_ID, fn, 2, "idle;time controlled diversion:LS/LINK follow", linkset, link);
                mtp3_add_timer(T3, linkset, link);
                lk.tcbc_state = TCBC_STATE_TCD;
            }
            break;
        case TCBC_CAUSE_CBD:
            log_info(FILE_ID, fn, 2, "idle;got CBD, sending CBA:lsi/li/caller follow", linkset, link, caller);
            tcbc_send_cba(linkset, link, code);
            break;
        default:
            log_warning(FILE_ID, fn, 0, "idle;cause undefined or not handled:lsi/li/cause/caller follow", linkset,
                        link, cause, caller);
            break;
        }
        break;
    case TCBC_STATE_TCD:
        switch (cause) {
        case TCBC_CAUSE_CBD:
            log_info(FILE_ID, fn, 2, "tcd, got CBD:lsi/li/caller follow", linkset, link, caller);
            tcbc_send_cba(linkset, link, code);
            break;
        case TCBC_CAUSE_T3_EXPIRY:
            log_info(FILE_ID, fn, 2, "tcd, timer expiry 3:lsi/li/caller follow", linkset, link, caller);
            tcbc_complete(linkset, link);
            break;
        default:
            log_warning(FILE_ID, fn, 0, "tcd, cause undefined or not handled:lsi/li/cause/caller follow", linkset,
                        link, cause, caller);
            break;
        }
        break;
    case TCBC_STATE_FIRST_ATTEMPT:
        switch (cause) {
        case TCBC_CAUSE_CBA:
            log_info(FILE_ID, fn, 2, "1st attempt;got CBA:lsi/li/caller follow", linkset, link, caller);
            mtp3_cancel_timer(T4, linkset, link);
            tcbc_complete(linkset, link);
            break;
        case TCBC_CAUSE_CBD:
            log_info(FILE_ID, fn, 2, "1st attempt;got CBD, sending CBA:lsi/li/caller follow", linkset, link, caller);
            tcbc_send_cba(linkset, link, code);
            break;
        case TCBC_CAUSE_T4_EXPIRY:
            log_info(FILE_ID, fn, 2, "1st attempt;T4 expiry;try again:ls/li/caller follow", linkset, link, caller);
            tcbc_send_cbd(linkset, link);
            mtp3_add_timer(T5, linkset, link);
            lk.tcbc_state = TCBC_STATE_SECOND_ATTEMPT;
            break;
        default:
            log_warning(FILE_ID, fn, 0, "1st attempt;cause undefined or not handled:lsi/li/cause/caller follow",
                        linkset, link, cause, caller);
            break;
        }
        break;
    case TCBC_STATE_SECOND_ATTEMPT:
        switch (cause) {
        case TCBC_CAUSE_CBA:
            log_info(FILE_ID, fn, 2, "2nd attempt;got CBA:lsi/li/caller follow", linkset, link, caller);
            mtp3_cancel_timer(T5, linkset, link);
            tcbc_complete(linkset, link);
            break;
        case TCBC_CAUSE_CBD:
            log_info(FILE_ID, fn, 2, "2nd attempt;got CBD, sending CBA:lsi/li/caller follow", linkset, link, caller);
            tcbc_send_cba(linkset, link, code);
            break;
        case TCBC_CAUSE_T5_EXPIRY:
            log_info(FILE_ID, fn, 2, "2nd attempt;T5 expiry:ls/li/caller follow", linkset, link, caller);
            tcbc_complete(linkset, link);
            break;
        default:
            log_warning(FILE_ID, fn, 0, "2nd attempt, cause undefined or not handled:lsi/li/cause/caller follow",
                        linkset, link, cause, caller);
            break;
        }
        break;
    case 1:
        log_fatal(FILE_ID, fn, "state not used:lsi/li/state/caller follow", linkset, link, lk.tcbc_state, caller);
    default:
        log_fatal(FILE_ID, fn, "undefined state:lsi/li/state/caller follow", linkset, link, lk.tcbc_state, caller);
    }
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
    case 113:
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
void tlac_start_changeover(int linkset, int link, int cause) {
    ls_link& lk = link_rec(linkset, link);
    if (lk.cbip == 0) {
        cli_count_changeover(linkset, link);
        mtp3_tcoc(linkset, link, cause, CALLER_TLAC);
        if (cause == TCOC_CAUSE_SIG_LINK_UNAVAILABLE || cause == TCOC_CAUSE_TIME_CONTROLLED) lk.coip = -1;
        mtp3_tsrc(linkset, link, TSRC_CAUSE_SIG_LINK_UNAVAILABLE, CALLER_TLAC);
    }
    lk.tlac_state = TLAC_STATE_UNAVAIL;
}

void tlac_start_changeback(int linkset, int link) {
    ls_link& lk = link_rec(linkset, link);
    const int code = next_cbc_code();
    mtp3_tcbc(linkset, link, code, TCBC_CAUSE_SIG_LINK_AVAILABLE, CALLER_TLAC);
    lk.cbip = -1;
    mtp3_tsrc(linkset, link, TSRC_CAUSE_SIG_LINK_AVAILABLE, CALLER_TLAC);
    lk.tlac_state = TLAC_STATE_AVAIL;
}

void send_lia(int linkset, int link) { send_snm_h0h1(linkset, link, H0_MIM, H1_LIA, CALLER_TLAC); }
void send_lua(int linkset, int link) { send_snm_h0h1(linkset, link, H0_MIM, H1_LUA, CALLER_TLAC); }

void tlac_avail(int linkset, int link, int cause, int caller) {
    constexpr const char* fn = "mtp3_tlac";
    ls_link& lk = link_rec(linkset, link);
    log_info(FILE_ID, fn, 2, "avail:ls/link/coip/cbip follow", linkset, link, lk.coip != 0 ? 1 : 0,
             lk.cbip != 0 ? 1 : 0);
    switch (cause) {
    case TLAC_CAUSE_SIG_LINK_FAILED:
        lk.fail = -1;
        tlac_start_changeover(linkset, link, TCOC_CAUSE_SIG_LINK_UNAVAILABLE);
        break;
    case TLAC_CAUSE_RPO:
        log_fatal(FILE_ID, fn, "avail:rpo not supported yet:caller/cause/ls/link follow", caller, cause, linkset,
                  link);
    case TLAC_CAUSE_COO:
    case TLAC_CAUSE_ECO:
        lk.fail = -1;
        mtp3_lsac(LSAC_CAUSE_CHANGEOVER_ORDER, nullptr, linkset, link, CALLER_TLAC);
        if (lk.cbip != 0) {
            if (cause == TLAC_CAUSE_COO)
                lk.coo_pending = -1;
            else
                lk.eco_pending = -1;
            lk.tlac_state = TLAC_STATE_UNAVAIL;
        } else {
            tlac_start_changeover(linkset, link, cause == TLAC_CAUSE_COO ? TCOC_CAUSE_COO : TCOC_CAUSE_ECO);
        }
        break;
    case TLAC_CAUSE_CHANGEBACK_TERMINATED: lk.cbip = 0; break;
    case TLAC_CAUSE_CHANGEOVER_EXECUTED:
    case TLAC_CAUSE_CHANGEOVER_NOT_REQUIRED:
        log_info(FILE_ID, fn, 2, "avail:changeover executed or not required:lsi/li follow", linkset, link);
        break;
    case TLAC_CAUSE_LOCAL_INHIBIT_TEST:
        log_warning(FILE_ID, fn, 0, "received local inhibit test:lset/link follow", linkset, link);
        break;
    case TLAC_CAUSE_REMOTE_UNINHIBIT:
        send_lua(linkset, link);
        log_warning(FILE_ID, fn, 0, "received remote uninhibit:lset/link follow", linkset, link);
        break;
    case TLAC_CAUSE_REMOTE_INHIBIT:
        lk.rin = -1;
        send_lia(linkset, link);
        mtp3_tsrc(linkset, link, TSRC_CAUSE_REMOTE_INHIBIT, CALLER_TLAC);
        log_warning(FILE_ID, fn, 0, "link remotely inhibited:lset/link follow", linkset, link);
        tlac_start_changeover(linkset, link, TCOC_CAUSE_TIME_CONTROLLED);
        break;
    default:
        log_warning(FILE_ID, fn, 0, "avail, cause undefined or not handled:lsi/li/cause/caller follow", linkset,
                    link, cause, caller);
        break;
    }
}

void tlac_unavail(int linkset, int link, int cause, int caller) {
    constexpr const char* fn = "mtp3_tlac";
    ls_link& lk = link_rec(linkset, link);
    log_info(FILE_ID, fn, 2, "unavail:ls/link/coip/cbip follow", linkset, link, lk.coip, lk.cbip);
    switch (cause) {
    case TLAC_CAUSE_SIG_LINK_AVAILABLE:
        lk.fail = 0;
        if (lk.lin != 0 || lk.rin != 0) break;
        if (lk.coip != 0)
            mtp3_tcoc(linkset, link, TCOC_CAUSE_SIG_LINK_AVAILABLE, CALLER_TLAC);
        else
            tlac_start_changeback(linkset, link);
        break;
    case TLAC_CAUSE_SIG_LINK_FAILED:
        lk.fail = -1;
        lk.rblk = 0;
        break;
    case TLAC_CAUSE_COO:
    case TLAC_CAUSE_ECO:
        if (lk.coip != 0)
            mtp3_tcoc(linkset, link, cause == TLAC_CAUSE_COO ? TCOC_CAUSE_COO : TCOC_CAUSE_ECO, CALLER_TLAC);
        else
            send_eca(linkset, link);
        break;
    case TLAC_CAUSE_CHANGEBACK_TERMINATED: {
        lk.cbip = 0;
        const int c = lk.coo_pending != 0   ? TCOC_CAUSE_COO
                      : lk.eco_pending != 0 ? TCOC_CAUSE_ECO
                                            : TCOC_CAUSE_SIG_LINK_UNAVAILABLE;
        mtp3_tcoc(linkset, link, c, CALLER_TLAC);
        if (c == TCOC_CAUSE_SIG_LINK_UNAVAILABLE) lk.coip = -1;
        lk.coo_pending = 0;
        lk.eco_pending = 0;
        mtp3_tsrc(linkset, link, TSRC_CAUSE_SIG_LINK_UNAVAILABLE, CALLER_TLAC);
        lk.tlac_state = TLAC_STATE_UNAVAIL;
        break;
    }
    case TLAC_CAUSE_CHANGEOVER_EXECUTED:
    case TLAC_CAUSE_CHANGEOVER_NOT_REQUIRED: lk.coip = 0; break;
    case TLAC_CAUSE_LOCAL_INHIBIT_TEST:
        log_warning(FILE_ID, fn, 0, "unavail:received local inhibit test:lset/link follow", linkset, link);
        break;
    case TLAC_CAUSE_REMOTE_UNINHIBIT:
        lk.rin = 0;
        send_lua(linkset, link);
        log_warning(FILE_ID, fn, 0, "unavail:received remote uninhibit:lset/link follow", linkset, link);
        mtp3_tsrc(linkset, link, TSRC_CAUSE_REMOTE_UNINHIBIT, CALLER_TLAC);
        log_link_fbi_status(linkset, link);
        if (link_is_fbi(linkset, link) != 0) break;
        if (lk.coip != 0)
            mtp3_tcoc(linkset, link, TCOC_CAUSE_SIG_LINK_AVAILABLE, CALLER_TLAC);
        else
            tlac_start_changeback(linkset, link);
        break;
    case TLAC_CAUSE_REMOTE_INHIBIT:
        lk.rin = -1;
        send_lia(linkset, link);
        mtp3_tsrc(linkset, link, TSRC_CAUSE_REMOTE_INHIBIT, CALLER_TLAC);
        log_warning(FILE_ID, fn, 0, "unavail:link remotely inhibited:lset/link follow", linkset, link);
        break;
    default:
        log_warning(FILE_ID, fn, 0, "unavail state, cause undefined or not handled:lsi/li/cause/caller follow",
                    linkset, link, cause, caller);
        break;
    }
}
}  // namespace

void mtp3_tlac(int linkset, int link, int cause, int caller) {
    constexpr const char* fn = "mtp3_tlac";
    log_info(FILE_ID, fn, 2, "caller/cause/ls/link follow", caller, cause, linkset, link);
    switch (link_rec(linkset, link).tlac_state) {
    case TLAC_STATE_AVAIL: tlac_avail(linkset, link, cause, caller); break;
    case TLAC_STATE_UNAVAIL: tlac_unavail(linkset, link, cause, caller); break;
    default: log_fatal(FILE_ID, fn, "undefined state:lsi/li/cause/caller follow", linkset, link, cause, caller);
    }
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
        warn_unknown_label(fn, b, h1, 101);
        mtp3_bfree(b, RELEASE_TLAC_SNM);
        return;
    }
    mtp3_bfree(b, RELEASE_TLAC_SNM);
    const int answer = h1 == H1_LIN ? H1_LID : H1_LUA;
    log_info(FILE_ID, fn, 2,
             h1 == H1_LUN ? "link uninhibit answered, LUA sent:lsi/li follow" : "link inhibit refused, LID sent:lsi/li follow",
             linkset, link);
    if (link_is_fbi(linkset, link) != 0) {
        send_snm_h0h1(linkset, link, H0_MIM, answer, CALLER_TLAC);
        return;
    }
    std::uint8_t* h0h1 = nullptr;
    msu_bfr* a = build_snm_header(link, linkset, &h0h1);
    set_snm_h0h1(H0_MIM, answer, a, h0h1);
    a->length = SNM_LENGTH_HEADING_ONLY;
    mtp3_hmcg(linkset, link, a);
}

// ---------------------------------------------------------------- traffic restart

void mtp3_tprc(int cause, int caller) {
    const int state = box_config.tprc_state;
    switch (state) {
    case TPRC_STATE_IDLE: mtp3_tprc_idle(cause, caller); break;
    case 1:
    case 2:
    case 3: log_info(FILE_ID, "mtp3_tprc", 2, "TODO:state value follows", state); break;
    default: log_fatal(FILE_ID, "mtp3_tprc", "invalid state:state value follows", state);
    }
}

void mtp3_tprc_idle(int cause, int caller) {
    constexpr const char* fn = "mtp3_tprc_idle";
    switch (cause) {
    case TPRC_CAUSE_TRAF_RESTART_ALLOWED:
        log_info(FILE_ID, fn, 2, "TODO:TPRC_CAUSE_TRAF_RESTART_ALLOWED:caller/cause follow", caller, cause);
        break;
    case TPRC_CAUSE_SP_RESTART_IND:
        log_info(FILE_ID, fn, 2, "TODO:TPRC_CAUSE_SP_RESTART_IND:caller/cause follow", caller, cause);
        for (int ls = 0; ls < MAX_LINKSETS; ++ls) {
            log_info(FILE_ID, fn, 2, "linkset status:linkset index/config status follow", ls,
                     box_config.linksets[ls].configured);
            if (box_config.linksets[ls].configured != 0) mtp3_llsc(LLSC_CAUSE_RESTART, ls, CALLER_TPRC);
        }
        box_config.tprc_state = 1;
        break;
    default: log_fatal(FILE_ID, fn, "invalid cause for this state:caller/cause follow", caller, cause);
    }
}

// ---------------------------------------------------------------- adjacent signalling point restart

namespace {
constexpr int T19 = 19;
constexpr int T28_RUNNING = 1;
constexpr int H1_TFP = 1;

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
    if (mtp3_timer_running(T28, linkset, 0) == T28_RUNNING) return;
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
        if (dest_route_state(r.dpc, -1, &via) == TFP_SIGNAL || via == linkset) mtp3_srm_send_tfx_to_linkset(linkset, k, H1_TFP, r.dpc);
    }
    std::uint8_t* h0h1 = nullptr;
    msu_bfr* b = build_snm_header(0, linkset, &h0h1);
    set_snm_h0h1(H0_TRM, H1_TRA, b, h0h1);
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
    set_snm_h0h1(H0_TRM, H1_TRA, b, h0h1);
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
    mtp3_add_timer(T28, linkset, 0);
    send_tra_on_link(linkset, link);
    std::uint32_t apc = ls.apc;
    if (dpc_accessible(apc) == 0) mtp3_tsfc(TSFC_CAUSE_DEST_ACCESSIBLE, &apc, -1, linkset, CALLER_TSRC);
}
}  // namespace

void mtp3_tsrc(int linkset, int link, int cause, int caller) {
    constexpr const char* fn = "mtp3_tsrc";
    const int state = link_rec(linkset, link).tsrc_state;
    if (state == TSRC_STATE_AVAIL) {
        switch (cause) {
        case TSRC_CAUSE_SIG_LINK_UNAVAILABLE: tsrc_link_unavailable(linkset, link); break;
        case TSRC_CAUSE_SIG_LINK_AVAILABLE: tsrc_link_available(linkset, link); break;
        case TSRC_CAUSE_REMOTE_INHIBIT:
        case TSRC_CAUSE_REMOTE_UNINHIBIT: break;
        default:
            log_warning(FILE_ID, fn, 0, "avail state, cause undefined or not handled:lsi/li/cause/caller follow",
                        linkset, link, cause, caller);
            break;
        }
    } else if (state >= 1 && state <= 5) {
        log_info(FILE_ID, fn, 2, "TODO:state value follows", state);
    } else {
        log_fatal(FILE_ID, fn, "undefined state:lsi/li/cause/caller follow", linkset, link, cause, caller);
    }
}

// ---------------------------------------------------------------- signalling traffic flow control

namespace {
// Transfer controlled message: H0 3 (flow control), H1 2; the concerned
// destination in two octets, its two top bits (congestion status) spare in
// the international network.
constexpr int H0_FCM = 3;
constexpr int H1_TFC = 2;
constexpr int TFC_LENGTH = 13;   // 3 header octets, SIO, label, heading, 2 octets destination, 2 trailing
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
    h[0] = static_cast<std::uint8_t>(H0_FCM | (H1_TFC << 4));
    h[1] = static_cast<std::uint8_t>(destination & 0xFF);
    h[2] = static_cast<std::uint8_t>((destination >> 8) & 0x3F);
    mtp3_hmrt(b, MTP3_HMRT_SNM, caller);
}
}  // namespace

void mtp3_tsfc_congestion(const msu_bfr* b, int caller) {
    std::uint32_t dpc = msu_dpc(b);
    const std::uint32_t opc = msu_opc(b);
    const int si = b->data[MSU_SIO] & 0x0F;
    const std::uint64_t now = tsfc_clock_ns();
    if (opc != box_config.own_pc) {
        // Transit: the originating signalling point is told (Q.704 13.2).
        if (report_due(&tfc_sent_ns[dpc % PC_SPACE], now)) send_tfc(opc, dpc, caller);
    } else if (si >= 3) {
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

void mtp3_tsfc(int cause, std::uint32_t* pc, int, int linkset, int caller) {
    constexpr const char* fn = "mtp3_tsfc";
    // As a transfer point the node tells its neighbours (Q.704 clause 13).
    if (cause == TSFC_CAUSE_DEST_ACCESSIBLE || cause == TSFC_CAUSE_DEST_INACCESSIBLE) mtp3_srm_dest_changed(cause, *pc);
    switch (box_config.tsfc_state) {
    case TSFC_STATE_IDLE:
        switch (cause) {
        case TSFC_CAUSE_DEST_ACCESSIBLE:
            if (box_config.linksets[linkset].l4_report_hold != 0)
                control_to_L4_queue(*pc, linkset);
            else
                control_to_L4(0, *pc, caller);
            break;
        case TSFC_CAUSE_DEST_INACCESSIBLE: control_to_L4(1, *pc, caller); break;
        case TSFC_CAUSE_DEST_CONGESTED: control_to_L4(2, *pc, caller); break;
        case 24: control_to_L4(3, *pc, caller); break;
        case 25: control_to_L4(4, *pc, caller); break;
        default:
            log_warning(FILE_ID, fn, 0, "idle state, cause undefined or not handled:cause/caller follow", cause,
                        caller);
            break;
        }
        break;
    case TSFC_STATE_RESTART:
        switch (cause) {
        case TSFC_CAUSE_DEST_ACCESSIBLE: control_to_L4(0, *pc, caller); break;
        case TSFC_CAUSE_DEST_INACCESSIBLE: control_to_L4(1, *pc, caller); break;
        case 26: control_to_L4(5, 0, caller); break;
        default:
            log_warning(FILE_ID, fn, 0, "restart state, cause undefined or not handled:cause/caller follow", cause,
                        caller);
            break;
        }
        break;
    default: log_fatal(FILE_ID, fn, "undefined state:cause/caller follow", cause, caller);
    }
}
