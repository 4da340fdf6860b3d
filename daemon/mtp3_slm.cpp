// Link set control (LLSC) and link set activation control (LSAC).
//
// LLSC keeps one state per link set and fans commands out to the links of the
// set; LSAC keeps one state per link, drives MTP2 (start, stop, emergency
// alignment), restarts a failed link after timer T17, and reports a link in
// or out of service to link availability control.  Both are explicit state
// machines: dispatch on the state word, then on the cause; the state word is
// written after the calls of the transition.
#include "daemon/mtp3_slm.hpp"

#include "common/fwmsg.hpp"
#include "daemon/net_tables.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "daemon/mtp3_sltc.hpp"
#include "daemon/mtp3_stm.hpp"
#include "daemon/mtp3_timer.hpp"

namespace {
constexpr const char* FILE_ID = "mtp3_slm";

// Caller ids this module passes on.
constexpr int CALLER_LSAC = 114;
constexpr int CALLER_LLSC = 113;

constexpr int T17 = 17;

ls_link& link_rec(int linkset, int link) { return box_config.linksets[linkset].links[link]; }

void lsac_emergency_onset(const char* fn, int linkset, int link) {
    log_warning(FILE_ID, fn, 0, "linkset emergency onset:lsi/li follow", linkset, link);
    box_config.linksets[linkset].emergency = -1;
}

void lsac_emergency_ceases(const char* fn, int linkset, int link) {
    log_warning(FILE_ID, fn, 0, "linkset emergency ceases:lsi/li follow", linkset, link);
    box_config.linksets[linkset].emergency = 0;
}

void lsac_todo(const char* fn, int cause, int caller) {
    log_warning(FILE_ID, fn, 0, "TODO or ignored:caller/cause follow", caller, cause);
}

void lsac_invalid(const char* fn, int cause, int caller) {
    log_warning(FILE_ID, fn, 0, "invalid cause:caller/cause follow", caller, cause);
}

// Cause 131: MTP2 stops the link.
void lsac_deactivate_warning(const char* fn, int linkset, int link, int caller) {
    log_warning(FILE_ID, fn, 0, "deactivating link;ls/link/caller/cause follow", linkset, link, caller,
                LSAC_CAUSE_DEACTIVATE_LINK);
}

// Sends a command to every configured link of the link set, in SLC order.
void llsc_fan_out(int cause, int linkset) {
    for (int link = 0; link < LINKS_PER_LINKSET; ++link) {
        if (box_config.linksets[linkset].links[link].configured != 0)
            mtp3_lsac(cause, nullptr, linkset, link, CALLER_LLSC);
    }
}
}  // namespace

void lsac_wait_t17(int linkset, int link) {
    mtp3_add_timer(T17, linkset, link);
    link_rec(linkset, link).lsac_state = LSAC_STATE_WAIT;
}

void llsc_activate_linkset(int linkset) {
    llsc_fan_out(LSAC_CAUSE_ACTIVATE_LINK, linkset);
    box_config.linksets[linkset].llsc_state = LLSC_STATE_ACTIVE;
}

void mtp3_llsc(int cause, int linkset, int caller) {
    constexpr const char* fn = "mtp3_llsc";
    linkset_rec& ls = box_config.linksets[linkset];
    switch (ls.llsc_state) {
    case LLSC_STATE_INACTIVE:
        switch (cause) {
        case LLSC_CAUSE_ACTIVATE:
        case LLSC_CAUSE_RESTART: llsc_activate_linkset(linkset); break;
        default:
            log_warning(FILE_ID, fn, 0, "invalid/ignored cause for LLSC_STATE_INACTIVE:lsi/caller/cause follow",
                        linkset, caller, cause);
            break;
        }
        break;
    case LLSC_STATE_ACTIVE:
        switch (cause) {
        case LLSC_CAUSE_RESTART: llsc_activate_linkset(linkset); break;
        case LLSC_CAUSE_LINK_FAILED:
            log_warning(FILE_ID, fn, 0, "LLSC_STATE_ACTIVE/LLSC_CAUSE_LINK_FAILED:lsi/caller follows", linkset,
                        caller);
            break;
        case LLSC_CAUSE_EMERGENCY:
            log_warning(FILE_ID, fn, 0, "LLSC_STATE_ACTIVE/LLSC_CAUSE_EMERGENCY:lsi/caller follows", linkset,
                        caller);
            llsc_fan_out(LSAC_CAUSE_EMERGENCY, linkset);
            break;
        case LLSC_CAUSE_EMERGENCY_CEASES:
            log_warning(FILE_ID, fn, 0, "LLSC_STATE_ACTIVE/LLSC_CAUSE_EMERGENCY_CEASES:lsi/caller follows",
                        linkset, caller);
            llsc_fan_out(LSAC_CAUSE_EMERGENCY_CEASES, linkset);
            break;
        case 120:
        case 121:
        case 123:
        case 124:
        case 125:
        case 127:
            log_warning(FILE_ID, fn, 0, "TODO:cause for LLSC_STATE_ACTIVE:lsi/caller/cause follow", linkset,
                        caller, cause);
            break;
        default:
            log_warning(FILE_ID, fn, 0, "invalid cause for LLSC_STATE_ACTIVE:lsi/caller/cause follow", linkset,
                        caller, cause);
            break;
        }
        break;
    default: log_fatal(FILE_ID, fn, "invalid state:lsi/state value follows", linkset, ls.llsc_state);
    }
}

void mtp3_lsac(int cause, msu_bfr* b, int linkset, int link, int caller) {
    constexpr const char* fn = "mtp3_lsac";
    if (b != nullptr) {
        linkset = b->linkset;
        link = b->link;
    }
    log_info(FILE_ID, fn, 2, "caller/cause/ls/link follow", caller, cause, linkset, link);
    // A status message names its link by the indices the card module wrote
    // into the buffer; never index the tables with values outside them.
    if (linkset < 0 || linkset >= MAX_LINKSETS || link < 0 || link >= LINKS_PER_LINKSET) {
        log_warning(FILE_ID, fn, 0, "link set or link out of range, ignored:ls/link/cause/caller follow", linkset,
                    link, cause, caller);
        return;
    }
    ls_link& lk = link_rec(linkset, link);
    switch (lk.lsac_state) {
    case LSAC_STATE_INACTIVE: mtp3_lsac_inactive(cause, b, linkset, link, caller); break;
    case LSAC_STATE_ARS: mtp3_lsac_ars(cause, b, linkset, link, caller); break;
    case LSAC_STATE_ACTIVE: mtp3_lsac_active(cause, b, linkset, link, caller); break;
    case LSAC_STATE_FAILED:
        if (cause == LSAC_CAUSE_RESTART_LINK) {
            lsac_wait_t17(linkset, link);
        } else {
            log_warning(FILE_ID, fn, 0, "failed, invalid cause:lsi/li/cause/caller follow", linkset, link, cause,
                        caller);
        }
        break;
    case LSAC_STATE_WAIT:
        if (cause == LSAC_CAUSE_T17_EXPIRY) {
            log_info(FILE_ID, fn, 2, "wait, timer expiry 17:lsi/li/caller follow", linkset, link, caller);
            if (box_config.linksets[linkset].emergency != 0) lsc(linkset, link, LSC_EMERGENCY, CALLER_LSAC);
            lsc(linkset, link, LSC_START, CALLER_LSAC);
            lk.lsac_state = LSAC_STATE_ARS;
        } else {
            log_info(FILE_ID, fn, 2, "wait, ignoring msg:lsi/li/cause/caller follow", linkset, link, cause, caller);
        }
        break;
    default: log_fatal(FILE_ID, fn, "invalid state:state value follows", lk.lsac_state);
    }
}

void mtp3_lsac_inactive(int cause, msu_bfr*, int linkset, int link, int caller) {
    constexpr const char* fn = "mtp3_lsac_inactive";
    switch (cause) {
    case LSAC_CAUSE_ACTIVATE_LINK: lsac_wait_t17(linkset, link); break;
    case LSAC_CAUSE_DATA_LINK:
        log_fatal(FILE_ID, fn, "coding error:LSAC_CAUSE_DATA_LINK not used in this MTP3:caller/cause follow", caller,
                  cause);
    case LSAC_CAUSE_EMERGENCY: lsac_emergency_onset(fn, linkset, link); break;
    case LSAC_CAUSE_EMERGENCY_CEASES: lsac_emergency_ceases(fn, linkset, link); break;
    case 143:
    case 144: lsac_todo(fn, cause, caller); break;
    default: lsac_invalid(fn, cause, caller); break;
    }
}

void mtp3_lsac_ars(int cause, msu_bfr*, int linkset, int link, int caller) {
    constexpr const char* fn = "mtp3_lsac_ars";
    ls_link& lk = link_rec(linkset, link);
    switch (cause) {
    case LSAC_CAUSE_ACTIVATE_LINK: break;
    case LSAC_CAUSE_DEACTIVATE_LINK:
        lsac_deactivate_warning(fn, linkset, link, caller);
        lsc(linkset, link, LSC_STOP, CALLER_LSAC);
        mtp3_llsc(LLSC_CAUSE_LINK_DEACTIVATED, linkset, CALLER_LSAC);
        lk.lsac_state = LSAC_STATE_INACTIVE;
        break;
    case LSAC_CAUSE_EMERGENCY:
    case 135:
    case 136:
    case 138:
    case STATUS_302:
        lsac_emergency_onset(fn, linkset, link);
        lsc(linkset, link, LSC_EMERGENCY, CALLER_LSAC);
        break;
    case LSAC_CAUSE_EMERGENCY_CEASES:
        lsac_emergency_ceases(fn, linkset, link);
        lsc(linkset, link, LSC_EMERGENCY_CEASES, CALLER_LSAC);
        break;
    case 139:
    case 140:
    case 142:
    case 143:
    case 145: lsac_todo(fn, cause, caller); break;
    case IN_SERVICE:
        log_warning(FILE_ID, fn, 0, "Link In Service:LS/LINK id follow:", linkset, link);
        mtp3_tlac(linkset, link, TLAC_CAUSE_SIG_LINK_AVAILABLE, CALLER_LSAC);
        lk.lsac_state = LSAC_STATE_ACTIVE;
        mtp3_send_sltm(linkset, link);
        break;
    case OUT_OF_SERVICE:
        log_warning(FILE_ID, fn, 0, "Link Out of Service:LS/LINK id follow:", linkset, link);
        lsac_wait_t17(linkset, link);
        break;
    default: lsac_invalid(fn, cause, caller); break;
    }
}

void mtp3_lsac_active(int cause, msu_bfr*, int linkset, int link, int caller) {
    constexpr const char* fn = "mtp3_lsac_active";
    ls_link& lk = link_rec(linkset, link);
    switch (cause) {
    case LSAC_CAUSE_DEACTIVATE_LINK:
        lsac_deactivate_warning(fn, linkset, link, caller);
        lsc(linkset, link, LSC_STOP, CALLER_LSAC);
        mtp3_tlac(linkset, link, TLAC_CAUSE_SIG_LINK_FAILED, CALLER_LSAC);
        mtp3_llsc(LLSC_CAUSE_LINK_FAILED, linkset, CALLER_LSAC);
        lk.lsac_state = LSAC_STATE_INACTIVE;
        break;
    case LSAC_CAUSE_EMERGENCY:
    case STATUS_302:
    case STATUS_303: lsac_emergency_onset(fn, linkset, link); break;
    case LSAC_CAUSE_EMERGENCY_CEASES: lsac_emergency_ceases(fn, linkset, link); break;
    case 139:
    case 140:
    case 141:
    case 143:
    case 144: lsac_todo(fn, cause, caller); break;
    case LSAC_CAUSE_CHANGEOVER_ORDER:
        lsc(linkset, link, LSC_STOP, CALLER_LSAC);
        mtp3_llsc(LLSC_CAUSE_LINK_FAILED, linkset, CALLER_LSAC);
        lk.lsac_state = LSAC_STATE_FAILED;
        break;
    case OUT_OF_SERVICE:
        log_warning(FILE_ID, fn, 0, "Link Out of Service:LS/LINK id follow:", linkset, link);
        mtp3_tlac(linkset, link, TLAC_CAUSE_SIG_LINK_FAILED, CALLER_LSAC);
        mtp3_llsc(LLSC_CAUSE_LINK_FAILED, linkset, CALLER_LSAC);
        lk.lsac_state = LSAC_STATE_FAILED;
        break;
    default: lsac_invalid(fn, cause, caller); break;
    }
}
