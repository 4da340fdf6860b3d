// Link set control (LLSC) and link set activation control (LSAC), Q.704
// clause 12 (signalling link management).
//
// LLSC keeps one state per link set and fans commands out to the links of the
// set; LSAC keeps one state per link, drives MTP2 (start, stop, emergency
// alignment), restarts a failed link after timer T17, and reports a link in
// or out of service to link availability control.  Each is a fixed state
// table (daemon/mtp3_fsm.hpp): dispatch on the state word, then on the cause;
// the handlers enter the next state after the calls of the transition.
#include "daemon/mtp3_slm.hpp"

#include "common/fwmsg.hpp"
#include "daemon/mtp3_fsm.hpp"
#include "daemon/net_tables.hpp"
#include "daemon/mtp3_ids.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "daemon/mtp3_sltc.hpp"
#include "daemon/mtp3_stm.hpp"
#include "daemon/mtp3_timer.hpp"

namespace {
constexpr const char* FILE_ID = "mtp3_slm";

ls_link& link_rec(int linkset, int link) { return box_config.linksets[linkset].links[link]; }

// ---------------------------------------------------------------- LSAC

// One cause reaching one link.  fn is the function the state's lines name:
// the handlers of states INACTIVE, ARS and ACTIVE have functions of their own
// (mtp3_lsac_inactive, mtp3_lsac_ars, mtp3_lsac_active), FAILED and WAIT are
// handled inside mtp3_lsac.
struct lsac_event {
    int cause;
    int linkset;
    int link;
    int caller;
    const char* fn;
};
using lsac_handler = void (*)(const lsac_event&);

constexpr std::array<const char*, LSAC_STATE_COUNT> LSAC_FN{"mtp3_lsac_inactive", "mtp3_lsac_ars",
                                                             "mtp3_lsac_active", "mtp3_lsac", "mtp3_lsac"};

void lsac_enter(int linkset, int link, int state) { link_rec(linkset, link).lsac_state = state; }

void lsac_emergency_onset(const lsac_event& e) {
    log_warning(FILE_ID, e.fn, 0, "linkset emergency onset:lsi/li follow", e.linkset, e.link);
    box_config.linksets[e.linkset].emergency = -1;
}

void lsac_emergency_ceases(const lsac_event& e) {
    log_warning(FILE_ID, e.fn, 0, "linkset emergency ceases:lsi/li follow", e.linkset, e.link);
    box_config.linksets[e.linkset].emergency = 0;
}

void lsac_todo(const lsac_event& e) {
    log_warning(FILE_ID, e.fn, 0, "TODO or ignored:caller/cause follow", e.caller, e.cause);
}

void lsac_invalid(const lsac_event& e) {
    log_warning(FILE_ID, e.fn, 0, "invalid cause:caller/cause follow", e.caller, e.cause);
}

void lsac_nothing(const lsac_event&) {}

void lsac_start_t17(const lsac_event& e) { lsac_wait_t17(e.linkset, e.link); }

// Data link commands are not used by this MTP3: the cause is a coding error.
void lsac_data_link(const lsac_event& e) {
    log_fatal(FILE_ID, e.fn, "coding error:LSAC_CAUSE_DATA_LINK not used in this MTP3:caller/cause follow", e.caller,
              e.cause);
}

// Q.704 12.2: emergency alignment while the link aligns (MTP2 is told).
void lsac_ars_emergency(const lsac_event& e) {
    lsac_emergency_onset(e);
    lsc(e.linkset, e.link, LSC_EMERGENCY, CALLER_LSAC);
}

void lsac_ars_emergency_ceases(const lsac_event& e) {
    lsac_emergency_ceases(e);
    lsc(e.linkset, e.link, LSC_EMERGENCY_CEASES, CALLER_LSAC);
}

// Q.704 12.2: deactivation of a link that is still aligning.
void lsac_ars_deactivate(const lsac_event& e) {
    log_warning(FILE_ID, e.fn, 0, "deactivating link;ls/link/caller/cause follow", e.linkset, e.link, e.caller,
                LSAC_CAUSE_DEACTIVATE_LINK);
    lsc(e.linkset, e.link, LSC_STOP, CALLER_LSAC);
    mtp3_llsc(LLSC_CAUSE_LINK_DEACTIVATED, e.linkset, CALLER_LSAC);
    lsac_enter(e.linkset, e.link, LSAC_STATE_INACTIVE);
}

// Q.704 12.2: MTP2 in service.  The link is available to link availability
// control, then active; the first link test (Q.707 clause 2) follows.
void lsac_ars_in_service(const lsac_event& e) {
    log_warning(FILE_ID, e.fn, 0, "Link In Service:LS/LINK id follow:", e.linkset, e.link);
    mtp3_tlac(e.linkset, e.link, TLAC_CAUSE_SIG_LINK_AVAILABLE, CALLER_LSAC);
    lsac_enter(e.linkset, e.link, LSAC_STATE_ACTIVE);
    mtp3_send_sltm(e.linkset, e.link);
}

// Q.704 12.2: alignment failed; a new attempt after T17.
void lsac_ars_out_of_service(const lsac_event& e) {
    log_warning(FILE_ID, e.fn, 0, "Link Out of Service:LS/LINK id follow:", e.linkset, e.link);
    lsac_wait_t17(e.linkset, e.link);
}

// Q.704 12.2: deactivation of an active link.
void lsac_active_deactivate(const lsac_event& e) {
    log_warning(FILE_ID, e.fn, 0, "deactivating link;ls/link/caller/cause follow", e.linkset, e.link, e.caller,
                LSAC_CAUSE_DEACTIVATE_LINK);
    lsc(e.linkset, e.link, LSC_STOP, CALLER_LSAC);
    mtp3_tlac(e.linkset, e.link, TLAC_CAUSE_SIG_LINK_FAILED, CALLER_LSAC);
    mtp3_llsc(LLSC_CAUSE_LINK_FAILED, e.linkset, CALLER_LSAC);
    lsac_enter(e.linkset, e.link, LSAC_STATE_INACTIVE);
}

// Q.704 clause 5: a changeover order from the adjacent node; the link is taken
// out of service.
void lsac_active_changeover_order(const lsac_event& e) {
    lsc(e.linkset, e.link, LSC_STOP, CALLER_LSAC);
    mtp3_llsc(LLSC_CAUSE_LINK_FAILED, e.linkset, CALLER_LSAC);
    lsac_enter(e.linkset, e.link, LSAC_STATE_FAILED);
}

// Q.704 12.2: an active link failed; changeover follows through link
// availability control.
void lsac_active_out_of_service(const lsac_event& e) {
    log_warning(FILE_ID, e.fn, 0, "Link Out of Service:LS/LINK id follow:", e.linkset, e.link);
    mtp3_tlac(e.linkset, e.link, TLAC_CAUSE_SIG_LINK_FAILED, CALLER_LSAC);
    mtp3_llsc(LLSC_CAUSE_LINK_FAILED, e.linkset, CALLER_LSAC);
    lsac_enter(e.linkset, e.link, LSAC_STATE_FAILED);
}

void lsac_failed_other(const lsac_event& e) {
    log_warning(FILE_ID, e.fn, 0, "failed, invalid cause:lsi/li/cause/caller follow", e.linkset, e.link, e.cause,
                e.caller);
}

// Q.704 12.2: T17 expired, MTP2 starts the link (emergency alignment first
// while the link set is in emergency).
void lsac_wait_t17_expiry(const lsac_event& e) {
    log_info(FILE_ID, e.fn, 2, "wait, timer expiry 17:lsi/li/caller follow", e.linkset, e.link, e.caller);
    if (box_config.linksets[e.linkset].emergency != 0) lsc(e.linkset, e.link, LSC_EMERGENCY, CALLER_LSAC);
    lsc(e.linkset, e.link, LSC_START, CALLER_LSAC);
    lsac_enter(e.linkset, e.link, LSAC_STATE_ARS);
}

void lsac_wait_other(const lsac_event& e) {
    log_info(FILE_ID, e.fn, 2, "wait, ignoring msg:lsi/li/cause/caller follow", e.linkset, e.link, e.cause,
             e.caller);
}

using lsac_row = fsm_row<lsac_handler>;
constexpr std::array LSAC_TABLE{
    // Q.704 12.2: link inactive.
    lsac_row{LSAC_STATE_INACTIVE, LSAC_CAUSE_ACTIVATE_LINK, lsac_start_t17},
    lsac_row{LSAC_STATE_INACTIVE, LSAC_CAUSE_DATA_LINK, lsac_data_link},
    lsac_row{LSAC_STATE_INACTIVE, LSAC_CAUSE_EMERGENCY, lsac_emergency_onset},
    lsac_row{LSAC_STATE_INACTIVE, LSAC_CAUSE_EMERGENCY_CEASES, lsac_emergency_ceases},
    lsac_row{LSAC_STATE_INACTIVE, LSAC_CAUSE_RESERVED_143, lsac_todo},
    lsac_row{LSAC_STATE_INACTIVE, LSAC_CAUSE_RESERVED_144, lsac_todo},
    lsac_row{LSAC_STATE_INACTIVE, FSM_ANY_CAUSE, lsac_invalid},
    // Q.704 12.2: activating or restoring, MTP2 aligning.
    lsac_row{LSAC_STATE_ARS, LSAC_CAUSE_ACTIVATE_LINK, lsac_nothing},
    lsac_row{LSAC_STATE_ARS, LSAC_CAUSE_DEACTIVATE_LINK, lsac_ars_deactivate},
    lsac_row{LSAC_STATE_ARS, LSAC_CAUSE_EMERGENCY, lsac_ars_emergency},
    lsac_row{LSAC_STATE_ARS, LSAC_CAUSE_RESERVED_135, lsac_ars_emergency},
    lsac_row{LSAC_STATE_ARS, LSAC_CAUSE_RESERVED_136, lsac_ars_emergency},
    lsac_row{LSAC_STATE_ARS, LSAC_CAUSE_RESERVED_138, lsac_ars_emergency},
    lsac_row{LSAC_STATE_ARS, STATUS_302, lsac_ars_emergency},
    lsac_row{LSAC_STATE_ARS, LSAC_CAUSE_EMERGENCY_CEASES, lsac_ars_emergency_ceases},
    lsac_row{LSAC_STATE_ARS, LSAC_CAUSE_RESERVED_139, lsac_todo},
    lsac_row{LSAC_STATE_ARS, LSAC_CAUSE_RESERVED_140, lsac_todo},
    lsac_row{LSAC_STATE_ARS, LSAC_CAUSE_RESERVED_142, lsac_todo},
    lsac_row{LSAC_STATE_ARS, LSAC_CAUSE_RESERVED_143, lsac_todo},
    lsac_row{LSAC_STATE_ARS, LSAC_CAUSE_RESERVED_145, lsac_todo},
    lsac_row{LSAC_STATE_ARS, IN_SERVICE, lsac_ars_in_service},
    lsac_row{LSAC_STATE_ARS, OUT_OF_SERVICE, lsac_ars_out_of_service},
    lsac_row{LSAC_STATE_ARS, FSM_ANY_CAUSE, lsac_invalid},
    // Q.704 12.2: link active (in service).
    lsac_row{LSAC_STATE_ACTIVE, LSAC_CAUSE_DEACTIVATE_LINK, lsac_active_deactivate},
    lsac_row{LSAC_STATE_ACTIVE, LSAC_CAUSE_EMERGENCY, lsac_emergency_onset},
    lsac_row{LSAC_STATE_ACTIVE, STATUS_302, lsac_emergency_onset},
    lsac_row{LSAC_STATE_ACTIVE, STATUS_303, lsac_emergency_onset},
    lsac_row{LSAC_STATE_ACTIVE, LSAC_CAUSE_EMERGENCY_CEASES, lsac_emergency_ceases},
    lsac_row{LSAC_STATE_ACTIVE, LSAC_CAUSE_RESERVED_139, lsac_todo},
    lsac_row{LSAC_STATE_ACTIVE, LSAC_CAUSE_RESERVED_140, lsac_todo},
    lsac_row{LSAC_STATE_ACTIVE, LSAC_CAUSE_RESERVED_141, lsac_todo},
    lsac_row{LSAC_STATE_ACTIVE, LSAC_CAUSE_RESERVED_143, lsac_todo},
    lsac_row{LSAC_STATE_ACTIVE, LSAC_CAUSE_RESERVED_144, lsac_todo},
    lsac_row{LSAC_STATE_ACTIVE, LSAC_CAUSE_CHANGEOVER_ORDER, lsac_active_changeover_order},
    lsac_row{LSAC_STATE_ACTIVE, OUT_OF_SERVICE, lsac_active_out_of_service},
    lsac_row{LSAC_STATE_ACTIVE, FSM_ANY_CAUSE, lsac_invalid},
    // Q.704 12.2: failed, until changeover has finished.
    lsac_row{LSAC_STATE_FAILED, LSAC_CAUSE_RESTART_LINK, lsac_start_t17},
    lsac_row{LSAC_STATE_FAILED, FSM_ANY_CAUSE, lsac_failed_other},
    // Q.704 12.2: T17 running before MTP2 is told to start.
    lsac_row{LSAC_STATE_WAIT, LSAC_CAUSE_T17_EXPIRY, lsac_wait_t17_expiry},
    lsac_row{LSAC_STATE_WAIT, FSM_ANY_CAUSE, lsac_wait_other},
};
static_assert(fsm_table_sound(LSAC_TABLE));

// Runs the row of (state, cause); false when the table has no such state.
bool lsac_dispatch(int state, int cause, int linkset, int link, int caller) {
    const lsac_row* r = fsm_find(LSAC_TABLE, state, cause);
    if (r == nullptr) return false;
    r->handler(lsac_event{cause, linkset, link, caller, LSAC_FN[static_cast<std::size_t>(state)]});
    return true;
}

// ---------------------------------------------------------------- LLSC

struct llsc_event {
    int cause;
    int linkset;
    int caller;
};
using llsc_handler = void (*)(const llsc_event&);

constexpr const char* LLSC_FN = "mtp3_llsc";

void llsc_enter(int linkset, int state) { box_config.linksets[linkset].llsc_state = state; }

// Sends a command to every configured link of the link set, in SLC order.
void llsc_fan_out(int cause, int linkset) {
    for (int link = 0; link < LINKS_PER_LINKSET; ++link) {
        if (box_config.linksets[linkset].links[link].configured != 0)
            mtp3_lsac(cause, nullptr, linkset, link, CALLER_LLSC);
    }
}

void llsc_activate(const llsc_event& e) { llsc_activate_linkset(e.linkset); }

void llsc_inactive_other(const llsc_event& e) {
    log_warning(FILE_ID, LLSC_FN, 0, "invalid/ignored cause for LLSC_STATE_INACTIVE:lsi/caller/cause follow",
                e.linkset, e.caller, e.cause);
}

void llsc_active_link_failed(const llsc_event& e) {
    log_warning(FILE_ID, LLSC_FN, 0, "LLSC_STATE_ACTIVE/LLSC_CAUSE_LINK_FAILED:lsi/caller follows", e.linkset,
                e.caller);
}

// Q.704 12.2: the link set is in emergency; every link aligns with the
// emergency proving period.
void llsc_active_emergency(const llsc_event& e) {
    log_warning(FILE_ID, LLSC_FN, 0, "LLSC_STATE_ACTIVE/LLSC_CAUSE_EMERGENCY:lsi/caller follows", e.linkset,
                e.caller);
    llsc_fan_out(LSAC_CAUSE_EMERGENCY, e.linkset);
}

void llsc_active_emergency_ceases(const llsc_event& e) {
    log_warning(FILE_ID, LLSC_FN, 0, "LLSC_STATE_ACTIVE/LLSC_CAUSE_EMERGENCY_CEASES:lsi/caller follows", e.linkset,
                e.caller);
    llsc_fan_out(LSAC_CAUSE_EMERGENCY_CEASES, e.linkset);
}

void llsc_active_todo(const llsc_event& e) {
    log_warning(FILE_ID, LLSC_FN, 0, "TODO:cause for LLSC_STATE_ACTIVE:lsi/caller/cause follow", e.linkset,
                e.caller, e.cause);
}

void llsc_active_other(const llsc_event& e) {
    log_warning(FILE_ID, LLSC_FN, 0, "invalid cause for LLSC_STATE_ACTIVE:lsi/caller/cause follow", e.linkset,
                e.caller, e.cause);
}

using llsc_row = fsm_row<llsc_handler>;
constexpr std::array LLSC_TABLE{
    // Q.704 12.2: link set inactive.
    llsc_row{LLSC_STATE_INACTIVE, LLSC_CAUSE_ACTIVATE, llsc_activate},
    llsc_row{LLSC_STATE_INACTIVE, LLSC_CAUSE_RESTART, llsc_activate},
    llsc_row{LLSC_STATE_INACTIVE, FSM_ANY_CAUSE, llsc_inactive_other},
    // Q.704 12.2: link set active.
    llsc_row{LLSC_STATE_ACTIVE, LLSC_CAUSE_RESTART, llsc_activate},
    llsc_row{LLSC_STATE_ACTIVE, LLSC_CAUSE_LINK_FAILED, llsc_active_link_failed},
    llsc_row{LLSC_STATE_ACTIVE, LLSC_CAUSE_EMERGENCY, llsc_active_emergency},
    llsc_row{LLSC_STATE_ACTIVE, LLSC_CAUSE_EMERGENCY_CEASES, llsc_active_emergency_ceases},
    llsc_row{LLSC_STATE_ACTIVE, LLSC_CAUSE_ACTIVATE, llsc_active_todo},
    llsc_row{LLSC_STATE_ACTIVE, LLSC_CAUSE_RESERVED_121, llsc_active_todo},
    llsc_row{LLSC_STATE_ACTIVE, LLSC_CAUSE_RESERVED_123, llsc_active_todo},
    llsc_row{LLSC_STATE_ACTIVE, LLSC_CAUSE_RESERVED_124, llsc_active_todo},
    llsc_row{LLSC_STATE_ACTIVE, LLSC_CAUSE_LINK_DEACTIVATED, llsc_active_todo},
    llsc_row{LLSC_STATE_ACTIVE, LLSC_CAUSE_RESERVED_127, llsc_active_todo},
    llsc_row{LLSC_STATE_ACTIVE, FSM_ANY_CAUSE, llsc_active_other},
};
static_assert(fsm_table_sound(LLSC_TABLE));
}  // namespace

void lsac_wait_t17(int linkset, int link) {
    mtp3_add_timer(MTP3_T17_LINK_RESTART_DELAY, linkset, link);
    lsac_enter(linkset, link, LSAC_STATE_WAIT);
}

void llsc_activate_linkset(int linkset) {
    llsc_fan_out(LSAC_CAUSE_ACTIVATE_LINK, linkset);
    llsc_enter(linkset, LLSC_STATE_ACTIVE);
}

void mtp3_llsc(int cause, int linkset, int caller) {
    const int state = box_config.linksets[linkset].llsc_state;
    const llsc_row* r = fsm_find(LLSC_TABLE, state, cause);
    if (r == nullptr) log_fatal(FILE_ID, LLSC_FN, "invalid state:lsi/state value follows", linkset, state);
    r->handler(llsc_event{cause, linkset, caller});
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
    const int state = link_rec(linkset, link).lsac_state;
    if (!lsac_dispatch(state, cause, linkset, link, caller))
        log_fatal(FILE_ID, fn, "invalid state:state value follows", state);
}

void mtp3_lsac_inactive(int cause, msu_bfr*, int linkset, int link, int caller) {
    lsac_dispatch(LSAC_STATE_INACTIVE, cause, linkset, link, caller);
}

void mtp3_lsac_ars(int cause, msu_bfr*, int linkset, int link, int caller) {
    lsac_dispatch(LSAC_STATE_ARS, cause, linkset, link, caller);
}

void mtp3_lsac_active(int cause, msu_bfr*, int linkset, int link, int caller) {
    lsac_dispatch(LSAC_STATE_ACTIVE, cause, linkset, link, caller);
}

// ---------------------------------------------------------------- timers

namespace {
// Signalling link management (Q.704 clause 12): the restart delay is over.
void lsac_t17_expired(int linkset, int link) {
    mtp3_lsac(LSAC_CAUSE_T17_EXPIRY, nullptr, linkset, link, CALLER_TIMER);
}

constexpr mtp3_timer_action SLM_TIMER_ACTIONS[] = {
    {MTP3_T17_LINK_RESTART_DELAY, "T17 link restart delay", lsac_t17_expired},
};
}  // namespace

const mtp3_timer_table slm_timers{SLM_TIMER_ACTIONS};
