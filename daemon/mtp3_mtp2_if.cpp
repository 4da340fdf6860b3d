// The daemon's side of the MTP2 card module: every message and link event is
// polled up with GETMSU into a pool buffer and dispatched by its type; link
// state control, BSNT retrieval, MSU transmission and the link load counters go
// down as ioctl commands.  Every command passes through tarnel_ioctl, the one
// seam between the daemon and the module (device, software card or recorder).
#include "daemon/mtp3_mtp2_if.hpp"

#include <sys/ioctl.h>

#include <ctime>

#include "common/fwmsg.hpp"
#include "common/toolbox.hpp"
#include "daemon/cli.hpp"
#include "daemon/fac_udp.hpp"
#include "daemon/init.hpp"
#include "daemon/mtp3_ids.hpp"
#include "daemon/mtp3_slm.hpp"
#include "daemon/mtp3_smh.hpp"
#include "daemon/mtp3_stm.hpp"

namespace {
constexpr const char* FILE_NAME = "mtp3_mtp2_if";

int device_ioctl(int fd, unsigned long request, unsigned long arg) { return ioctl(fd, request, arg); }
tarnel_backend_fn backend = device_ioctl;

// One record each, reused for every command: only one command is in flight.
lsc_request_rec lsc_request;
bsnt_request_rec bsnt_request;
link_load_entry link_load_table[LINK_LOAD_ENTRIES];

unsigned long address_of(const void* p) { return reinterpret_cast<unsigned long>(p); }

bool facility_zero_configured() { return facility_table[0].configured != 0; }

// The link named by a message from the module, or nullptr when its link set or
// link index lies outside the tables.
ls_link* link_of(const msu_bfr* b) {
    if (b->linkset < 0 || b->linkset >= MAX_LINKSETS || b->link < 0 || b->link >= LINKS_PER_LINKSET) return nullptr;
    return &box_config.linksets[b->linkset].links[b->link];
}

// Octets of the MSU in the buffer (length = MSU octets + 5), for the counters.
constexpr int LENGTH_BEYOND_MSU = msu_length_for(0) - 1 - LABEL_OCTETS;  // header and trailing octets
std::uint32_t msu_octets(const msu_bfr* b) {
    return b->length > LENGTH_BEYOND_MSU ? static_cast<std::uint32_t>(b->length - LENGTH_BEYOND_MSU) : 0;
}

void warn_link_msg(const char* text, const msu_bfr* b) {
    log_warning(FILE_NAME, "inject_L2_to_L3", 0, text, b->facility, b->slot, b->linkset, b->link);
}

// MSUs discarded because the card refused them (Q.704 3.8: a congested link
// whose transmit buffer is full loses what does not fit; it is neither
// retried nor does it end anything).  Per link: the total since start-up and
// the part not yet reported; one warning line per link and interval at most.
struct txc_discard_rec {
    std::uint32_t total;
    std::uint32_t unreported;
    std::uint64_t line_ns;     // time of the last line, 0 none yet
};
txc_discard_rec txc_discards[MAX_LINKSETS][LINKS_PER_LINKSET];
constexpr std::uint64_t DISCARD_LINE_INTERVAL_NS = 1000000000ULL;

std::uint64_t clock_ns() {
    struct timespec ts;
    if (read_monotonic_clock(&ts) != 0) return 1;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

void discard_line(const char* function, int linkset, int link, txc_discard_rec& d, std::uint64_t now) {
    log_warning(FILE_NAME, function, 0, "link congested, MSUs discarded:ls/link/discarded/total follow", linkset, link,
                d.unreported, d.total);
    d.unreported = 0;
    d.line_ns = now;
}

void txc_discard(const msu_bfr* b, int result) {
    if (b->linkset < 0 || b->linkset >= MAX_LINKSETS || b->link < 0 || b->link >= LINKS_PER_LINKSET) {
        log_warning(FILE_NAME, "txc_send_msu", 0, "MSU refused for a link out of range:ls/link/retval follow",
                    b->linkset, b->link, result);
        return;
    }
    txc_discard_rec& d = txc_discards[b->linkset][b->link];
    d.total++;
    d.unreported++;
    const std::uint64_t now = clock_ns();
    if (d.line_ns == 0 || now - d.line_ns >= DISCARD_LINE_INTERVAL_NS)
        discard_line("txc_send_msu", b->linkset, b->link, d, now);
}

// Transmit congestion onset (-1) or cease (0) for the link of the message.
// At cease the discards not yet reported get their line.
void set_tx_congested(msu_bfr* b, int value) {
    ls_link* l = link_of(b);
    if (l == nullptr) {
        warn_link_msg("link out of range:fac/slot/ls/link", b);
        return;
    }
    l->tx_congested = value;
    txc_discard_rec& d = txc_discards[b->linkset][b->link];
    if (value == 0 && d.unreported != 0) discard_line("inject_L2_to_L3", b->linkset, b->link, d, clock_ns());
}
}  // namespace

void set_tarnel_backend(tarnel_backend_fn fn) { backend = fn != nullptr ? fn : device_ioctl; }
int tarnel_ioctl(int fd, unsigned long request, unsigned long arg) { return backend(fd, request, arg); }

int transfer_card_L2_to_L3() {
    if (!facility_zero_configured()) return 0;
    for (int moved = 0;; ++moved) {
        msu_bfr* b = mtp3_balloc();
        const int r = tarnel_ioctl(tarnel_fd, TARNEL_IOCG_GETMSU, address_of(b));
        if (r < 0) log_fatal(FILE_NAME, "transfer_card_L2_to_L3", "failed:ioctl TARNEL_IOCG_GETMSU:retval", r);
        if (r == 0) {
            mtp3_bfree(b, RELEASE_GETMSU_EMPTY);
            return moved;
        }
        inject_L2_to_L3(b);
    }
}

void inject_L2_to_L3(msu_bfr* b) {
    if (b->msg_type == MSG_TYPE_MSU) {  // the common case first
        cli_count_rx(b->linkset, b->link, msu_octets(b));
        mtp3_hmdc(b);  // discrimination owns the buffer from here on
        return;
    }
    switch (b->msg_type) {
    case IN_SERVICE:
    case OUT_OF_SERVICE:
    case STATUS_302:
    case STATUS_303:
        mtp3_lsac(b->msg_type, b, -1, -1, b->l2_caller);
        mtp3_bfree(b, RELEASE_LINK_STATUS);
        break;
    case RTB_CLEARED:
        warn_link_msg("RTB_CLEARED msg not handled yet:fac/slot/ls/link", b);
        mtp3_bfree(b, RELEASE_RTB_CLEARED);
        break;
    case RX_BUF_CLEARED:
        warn_link_msg("RX_BUF_CLEARED msg not handled yet:fac/slot/ls/link", b);
        mtp3_bfree(b, RELEASE_RX_BUF_CLEARED);
        break;
    case MSG_TYPE_BSNT:
        log_fatal(FILE_NAME, "inject_L2_to_L3", "BSNT msg not handled with reply msg:fac/slot/ls/link", b->facility,
                  b->slot, b->linkset, b->link);
    case RETRIEVED_MESSAGES:
        log_fatal(FILE_NAME, "inject_L2_to_L3", "RETRIEVED_MESSAGES msg not handled with reply msg:fac/slot/ls/link",
                  b->facility, b->slot, b->linkset, b->link);
    case RETRIEVAL_COMPLETE:
        warn_link_msg("RETRIEVAL_COMPLETE msg not handled yet:fac/slot/ls/link", b);
        mtp3_bfree(b, RELEASE_RETRIEVAL_COMPLETE);
        break;
    case TX_CONGEST_ONSET:
        warn_link_msg("link tx congest ONSET:facility/slot/ls/link", b);
        set_tx_congested(b, -1);
        mtp3_bfree(b, RELEASE_TX_CONGEST_ONSET);
        break;
    case RX_CONGEST_ONSET:
        warn_link_msg("link rx congest ONSET:facility/slot/ls/link", b);
        mtp3_bfree(b, RELEASE_RX_CONGEST_ONSET);
        break;
    case TX_CONGEST_CEASE:
        warn_link_msg("link tx congest CEASE:facility/slot/ls/link", b);
        set_tx_congested(b, 0);
        mtp3_bfree(b, RELEASE_TX_CONGEST_CEASE);
        break;
    case RX_CONGEST_CEASE:
        warn_link_msg("link rx congest CEASE:facility/slot/ls/link", b);
        mtp3_bfree(b, RELEASE_RX_CONGEST_CEASE);
        break;
    case FACILITY_CONNECTED:
        log_warning(FILE_NAME, "inject_L2_to_L3", 0, "facility connected:facility/slot", b->facility, b->slot);
        mtp3_bfree(b, RELEASE_FACILITY_CONNECTED);
        break;
    case FACILITY_NOT_CONNECTED:
        log_warning(FILE_NAME, "inject_L2_to_L3", 0, "facility not connected:facility/slot", b->facility, b->slot);
        mtp3_bfree(b, RELEASE_FACILITY_NOT_CONNECTED);
        break;
    default: log_fatal(FILE_NAME, "inject_L2_to_L3", "msg invalid", b->msg_type);
    }
}

void lsc(int linkset, int link, int command, int caller) {
    const int type = box_config.linksets[linkset].facility_type;
    if (type != FACILITY_TYPE_CARD)
        log_fatal(FILE_NAME, "lsc", "illegal facility type:fac-type/linkset/link/cause/caller", type, linkset, link,
                  command, caller);
    card_lsc(linkset, link, command, caller);
}

void card_lsc(int linkset, int link, int command, int caller) {
    lsc_request.linkset = linkset;
    lsc_request.link = link;
    lsc_request.caller = caller;

    unsigned long request = 0;
    switch (command) {
    case LSC_POWER_ON: request = TARNEL_IOCS_POWER_ON; break;
    case LSC_START: request = TARNEL_IOCS_START; break;
    case LSC_STOP: request = TARNEL_IOCS_STOP; break;
    case LSC_EMERGENCY: request = TARNEL_IOCS_EMERGENCY; break;
    case LSC_EMERGENCY_CEASES: request = TARNEL_IOCS_EMERGENCY_CEASES; break;
    default:
        log_fatal(FILE_NAME, "card_lsc", "llegal cause:ls/lnk/cause/caller", linkset, link, command, caller);
    }

    const int r = tarnel_ioctl(tarnel_fd, request, address_of(&lsc_request));
    if (r != 0) log_fatal(FILE_NAME, "card_lsc", "ioctl failed:retval/cause", r, command);
    log_info(FILE_NAME, "card_lsc", 3, "cause", command);
}

int lsc_retrieve_bsnt(int linkset, int link, int) {
    bsnt_request.linkset = static_cast<std::uint8_t>(linkset);
    bsnt_request.link = static_cast<std::uint8_t>(link);
    const int r = tarnel_ioctl(tarnel_fd, TARNEL_IOCX_GETBSNT, address_of(&bsnt_request));
    if (r < 0) log_fatal(FILE_NAME, "lsc_retrieve_bsnt", "failed:ioctl TARNEL_IOCX_GETBSNT:retval", r);
    ls_link& l = box_config.linksets[linkset].links[link];
    l.bsnt_valid = bsnt_request.status == 2 ? -1 : 0;
    return l.bsnt_valid;
}

void txc_send_msu(msu_bfr* b) {
    log_info(FILE_NAME, "txc_send_msu", 3, "MARK", 0);
    const ls_link* l = link_of(b);
    const bool congested = l != nullptr && l->tx_congested != 0;
    // The module copies the message out of the buffer during the command; the
    // daemon copies nothing and the buffer goes back to the pool at once.
    const int r = tarnel_ioctl(tarnel_fd, TARNEL_IOCS_PUTMSU, address_of(b));
    if (r < 0) {
        // Refused (transmit buffer full): the MSU is lost here, counted, and
        // its originator told as for any MSU that meets a congested link.
        txc_discard(b, r);
        mtp3_tsfc_congestion(b, CALLER_TXC);
        mtp3_bfree(b, RELEASE_TXC_DISCARD);
        return;
    }
    capture_msu(b);   // only what the card took was sent (and counted)
    cli_count_tx(b->linkset, b->link, msu_octets(b));
    if (congested) mtp3_tsfc_congestion(b, CALLER_TXC);
    mtp3_bfree(b, RELEASE_TXC_SENT);
}

std::uint32_t txc_discarded(int linkset, int link) {
    if (linkset < 0 || linkset >= MAX_LINKSETS || link < 0 || link >= LINKS_PER_LINKSET) return 0;
    return txc_discards[linkset][link].total;
}

void txc_discard_reset() {
    for (auto& row : txc_discards)
        for (auto& d : row) d = txc_discard_rec{0, 0, 0};
}

void report_card_link_load() {
    if (!facility_zero_configured()) return;
    link_load_table[0].linkset = -1;  // an unfilled table reads as empty
    const int r = tarnel_ioctl(tarnel_fd, TARNEL_IOCG_GETOPM, address_of(link_load_table));
    if (r < 0) log_fatal(FILE_NAME, "report_card_link_load", "failed:ioctl TARNEL_IOCG_GETOPM,:retval", r);
    for (const link_load_entry& e : link_load_table) {
        if (e.linkset < 0) break;
        log_link_util(e.linkset, e.link, e.msu_octets, e.total_octets);
    }
}

// ---------------------------------------------------------------- timers

namespace {
void link_load_expired(int, int) {
    report_card_link_load();
    crosslink_keepalive(200);
    mtp3_add_timer(MTP3_T35_LINK_LOAD_REPORT, 0, 0);
}

constexpr mtp3_timer_action MTP2_IF_TIMER_ACTIONS[] = {
    {MTP3_T35_LINK_LOAD_REPORT, "link load report", link_load_expired},
};
}  // namespace

const mtp3_timer_table mtp2_if_timers{MTP2_IF_TIMER_ACTIONS};
