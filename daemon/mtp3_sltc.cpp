// Signalling link test control (Q.707): the SLTM sent on a link when it comes
// in service and periodically on timer 36, the SLTA that answers a received
// SLTM, and the check of a received SLTA against the pattern this node sends.
// Link test messages are built for one link and go straight to the MTP2
// interface; they never pass through message routing.
#include "daemon/mtp3_sltc.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/fwmsg.hpp"
#include "daemon/mtp3_fsm.hpp"
#include "daemon/net_tables.hpp"
#include "daemon/mtp3_ids.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "daemon/mtp3_smh.hpp"

namespace {
constexpr const char* FILE_NAME = "mtp3_sltc";

// Octets of the link test message in the data area (after the SIO, label and
// heading octet at 8): octet 9 carries the length indicator in bits 4-7, the
// test pattern starts at 10.
constexpr int SLT_LI = MSU_H0H1 + 1;
constexpr int SLT_PATTERN = MSU_H0H1 + 2;
constexpr int SLT_FIXED_LENGTH = msu_length_for(2);  // buffer length of a test message without pattern
constexpr int SLT_MAX_PATTERN = 15;   // the length indicator has four bits
constexpr int DATA_SIZE = static_cast<int>(sizeof(msu_bfr{}.data));
static_assert(SLT_PATTERN + SLT_MAX_PATTERN + 2 <= DATA_SIZE);

// Octets of the data area that belong to the received MSU: the buffer length
// less the two trailing octets, bounded by the data area itself.
int received_msu_end(const msu_bfr* b) { return std::clamp(b->length - 2, 0, DATA_SIZE); }

// Number of test pattern octets actually present in a received test message.
int received_pattern_octets(const msu_bfr* b) { return std::max(received_msu_end(b) - SLT_PATTERN, 0); }

// The length indicator of a received test message, 0 when octet 9 itself was
// not received.
int received_li(const msu_bfr* b) { return received_msu_end(b) > SLT_LI ? b->data[SLT_LI] >> 4 : 0; }

// Warnings about a neighbour's test messages: repeated at its pace.
log_rate_limit sltm_short_limit, slta_short_limit, slta_pattern_limit, slta_octet0_limit, slta_match_limit;
}  // namespace

namespace {
// A received link test message; the cause is its H1.
struct sltc_event {
    msu_bfr* b;
    std::uint8_t* sio;
    std::uint8_t* h0h1;
    int cause;
};
using sltc_handler = void (*)(const sltc_event&);

// Q.707 clause 2: an SLTM is answered with an SLTA carrying its test pattern.
void sltc_idle_sltm(const sltc_event& e) { mtp3_send_slta(e.b, e.sio, e.h0h1); }

// Q.707 clause 2: an SLTA is checked against the pattern this node sends.
void sltc_idle_slta(const sltc_event& e) { mtp3_validate_slta(e.b, e.sio, e.h0h1); }

void sltc_idle_other(const sltc_event& e) {
    log_info(FILE_NAME, "mtp3_sltc", 1, "RX invalid H1 value:facility/slot id/H1 code follow", e.b->facility,
             e.b->slot, e.cause);
    mtp3_bfree(e.b, RELEASE_SLT_BAD_H1);
}

using sltc_row = fsm_row<sltc_handler>;
constexpr std::array SLTC_TABLE{
    // Q.707 clause 2 (without the SLTA supervision timer).
    sltc_row{SLTC_STATE_IDLE, SLTC_CAUSE_SLTM, sltc_idle_sltm},
    sltc_row{SLTC_STATE_IDLE, SLTC_CAUSE_SLTA, sltc_idle_slta},
    sltc_row{SLTC_STATE_IDLE, FSM_ANY_CAUSE, sltc_idle_other},
};
static_assert(fsm_table_sound(SLTC_TABLE));
}  // namespace

void mtp3_sltc(msu_bfr* b, std::uint8_t* sio) {
    std::uint8_t* h0h1 = sio + (MSU_H0H1 - MSU_SIO);
    const int h1 = *h0h1 >> 4;
    fsm_find(SLTC_TABLE, SLTC_STATE_IDLE, h1)->handler(sltc_event{b, sio, h0h1, h1});
}

void mtp3_send_sltm(int linkset, int link) {
    if (link_is_fbi(linkset, link)) {
        log_info(FILE_NAME, "mtp3_send_sltm", 1, "withheld on fbi link:linkset/link follow", linkset, link);
        return;
    }
    log_info(FILE_NAME, "mtp3_send_sltm", 1, "linkset/link follow", linkset, link);

    const linkset_rec& ls = box_config.linksets[linkset];
    const ls_link& lk = ls.links[link];
    // The pattern length is the link set's slt; the four-bit length indicator
    // cannot announce more than 15 octets, so a larger value is cut to 15.
    const int n = static_cast<int>(std::min<std::uint32_t>(ls.slt, SLT_MAX_PATTERN));

    msu_bfr* b = mtp3_balloc();
    b->data[MSU_SIO] = sio_encode(SI_SNTM, ls.prio, ls.ni);
    msu_set_label(b, ls.apc, box_config.own_pc, lk.slc);
    b->data[MSU_H0H1] = HEAD_SLTM;
    b->data[SLT_LI] = static_cast<std::uint8_t>(n << 4);
    if (n > 0) b->data[SLT_PATTERN] = static_cast<std::uint8_t>(lk.slc);
    for (int i = 1; i < n; ++i) b->data[SLT_PATTERN + i] = static_cast<std::uint8_t>(0xA0 + i);
    b->length = n + SLT_FIXED_LENGTH;
    b->facility = lk.facility;
    b->slot = lk.slot;
    b->linkset = linkset;
    b->link = link;
    txc_send_msu(b);
}

void sltc_send_all() {
    for (int l = 0; l < MAX_LINKSETS; ++l) {
        const linkset_rec& ls = box_config.linksets[l];
        if (ls.configured == 0 || ls.slt == 0) continue;
        for (int k = 0; k < LINKS_PER_LINKSET; ++k) {
            const ls_link& lk = ls.links[k];
            if (lk.configured == 0 || lk.sig_link_avail == 0) continue;
            mtp3_send_sltm(l, k);
        }
    }
}

void mtp3_send_slta(msu_bfr* b, std::uint8_t* sio, std::uint8_t*) {
    if (link_is_fbi(b->linkset, b->link)) {
        log_info(FILE_NAME, "mtp3_send_slta", 1, "withheld on fbi link:linkset/link follow", b->linkset, b->link);
        mtp3_bfree(b, RELEASE_SLTM_ON_FBI_LINK);
        return;
    }
    log_info(FILE_NAME, "mtp3_send_slta", 1, "facility/slot id follow", b->facility, b->slot);

    // The answer carries the received octet 9 and test pattern back unchanged.
    // An SLTM whose length indicator announces more pattern than arrived (or
    // that lacks octet 9) cannot be answered with a well-formed SLTA: it is
    // discarded with its warning and nothing is sent.
    const int li = received_li(b);
    const int got = received_pattern_octets(b);
    if (li > got || received_msu_end(b) <= SLT_LI) {
        log_warning_limited(sltm_short_limit, FILE_NAME, "mtp3_send_slta", 0,
                    "SLTM length indicator runs past received MSU:length-indicator/pattern-octets-received/lsi/li follow",
                    li, got, b->linkset, b->link);
        mtp3_bfree(b, RELEASE_SLTM_SHORT);
        return;
    }

    msu_bfr* a = mtp3_balloc();
    a->data[MSU_SIO] = *sio;
    msu_set_label(a, box_config.linksets[b->linkset].apc, box_config.own_pc, msu_sls(b));
    a->data[MSU_H0H1] = HEAD_SLTA;
    const int end = received_msu_end(b);
    std::memcpy(a->data + SLT_LI, b->data + SLT_LI, static_cast<std::size_t>(end - SLT_LI));
    a->length = b->length;
    a->facility = b->facility;
    a->slot = b->slot;
    a->linkset = b->linkset;
    a->link = b->link;
    txc_send_msu(a);
    mtp3_bfree(b, RELEASE_SLTM_ANSWERED);
}

void mtp3_validate_slta(msu_bfr* b, std::uint8_t*, std::uint8_t*) {
    log_info(FILE_NAME, "mtp3_validate_slta", 1, "facility/slot id follow", b->facility, b->slot);

    const int ls = b->linkset;
    const int lk = b->link;
    const linkset_rec& set = box_config.linksets[ls];
    const int slc = set.links[lk].slc;
    // The comparison runs over the link set's slt octets whatever the received
    // length indicator says, but never beyond the octets that were received.
    const int n = static_cast<int>(std::min<std::uint32_t>(set.slt, SLT_MAX_PATTERN));
    const int li = received_li(b);
    const int got = received_pattern_octets(b);
    if (li > got || received_msu_end(b) <= SLT_LI)
        log_warning_limited(slta_short_limit, FILE_NAME, "mtp3_validate_slta", 0,
                    "SLTA length indicator runs past received MSU:length-indicator/pattern-octets-received/lsi/li follow",
                    li, got, ls, lk);
    if (n > got)
        log_warning_limited(slta_pattern_limit, FILE_NAME, "mtp3_validate_slta", 0,
                    "SLTA shorter than test pattern:slt/pattern-octets-received/lsi/li follow", n, got, ls, lk);

    const int compared = std::min(n, got);
    if (got > 0 && b->data[SLT_PATTERN] != slc)
        log_warning_limited(slta_octet0_limit, FILE_NAME, "mtp3_validate_slta", 0,
                    "SLTA pattern octet 0 mismatch:pattern-octet-0/slc-of-link/lsi/li valuesfollow", b->data[SLT_PATTERN],
                    slc, ls, lk);
    for (int i = 1; i < compared; ++i) {
        const int want = 0xA0 + i;
        if (b->data[SLT_PATTERN + i] != want)
            log_warning_limited(slta_match_limit, FILE_NAME, "mtp3_validate_slta", 0, "SLTA pattern match:expect:got:lsi/li valuesfollow", want,
                        b->data[SLT_PATTERN + i], ls, lk);
    }
    mtp3_bfree(b, RELEASE_SLTA_CHECKED);
}

void print_slt(msu_bfr* b, const char* text) {
    // One listing goes to the system log as one text, so the logger thread
    // never interleaves it with other lines.
    static char out[4096];
    std::size_t used = 0;
    auto put = [&](const char* fmt, auto... v) {
        if (used >= sizeof out) return;
        const int n = std::snprintf(out + used, sizeof out - used, fmt, v...);
        if (n > 0) used = std::min(sizeof out - 1, used + static_cast<std::size_t>(n));
    };
    const std::uint8_t sio = b->data[MSU_SIO];
    put("S:%s:%s:%s:\n\tSI 0x%02x PRIO 0x%1x NI 0x%1x\n", FILE_NAME, "print_slt", text != nullptr ? text : "",
        static_cast<unsigned>(sio_si(sio)), static_cast<unsigned>(sio_prio(sio)), static_cast<unsigned>(sio_ni(sio)));
    put("\tdpc %u opc %u sls %u\n", msu_dpc(b), msu_opc(b), static_cast<unsigned>(msu_sls(b)));
    const int length = std::clamp(b->length, 0, DATA_SIZE);
    const std::uint8_t* d = b->data;
    int i = 0;
    for (; i + 8 <= length; i += 8)
        put("\t0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x\n", d[i], d[i + 1], d[i + 2], d[i + 3],
            d[i + 4], d[i + 5], d[i + 6], d[i + 7]);
    for (; i < length; ++i) put("0x%02x ", d[i]);
    zar_thread_log_print(out, sizeof out);
}

// ---------------------------------------------------------------- timers

namespace {
// The next cycle is started before the test messages of this one go out.
void sltc_cycle_expired(int, int) {
    mtp3_add_timer(MTP3_T36_LINK_TEST_CYCLE, 0, 0);
    sltc_send_all();
}

constexpr mtp3_timer_action SLTC_TIMER_ACTIONS[] = {
    {MTP3_T36_LINK_TEST_CYCLE, "link test cycle", sltc_cycle_expired},
};
}  // namespace

const mtp3_timer_table sltc_timers{SLTC_TIMER_ACTIONS};
