#include "sim/mtp2_link.hpp"

#include <cstring>

namespace {

constexpr std::uint64_t MS = 1000000ULL;

// Q.703 values for 64 kbit/s links, used where the facility table gives 0.
constexpr std::uint64_t default_timer_ns[MTP2_TIMERS] = {
    0,
    45000 * MS,   // T1 alignment ready
    11500 * MS,   // T2 not aligned
    1500 * MS,    // T3 aligned
    2300 * MS,    // T4 normal proving period Pn
    100 * MS,     // T5 sending SIB
    5000 * MS,    // T6 remote congestion
    1000 * MS,    // T7 excessive delay of acknowledgement
    600 * MS,     // Pe emergency proving period
};

// Octets a signal unit occupies on a real line besides its own: 2 FCS + 1 flag.
constexpr int LINE_OVERHEAD_OCTETS = 3;

std::uint8_t seq_diff(std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>((a - b) & 0x7F); }

void put_on_wire(mtp2_link* l, const std::uint8_t* su, int length, std::uint64_t now) {
    l->env.send(l->env.ctx, l, su, length);
    l->su_sent++;
    l->last_sent_ns = now;
    l->t_keepalive = now + l->keepalive_ns;
    l->ack_due = 0;   // every signal unit carries BSN and BIB
    l->ack_owed = 0;
    if (l->bit_rate != 0) {
        // A line with MSUs waiting carries the next one as soon as it is
        // free, however late the link is served: the time between goes to
        // the waiting MSUs, not to an idle line.
        std::uint64_t start = l->tx_free_ns > now || l->tx_backlog != 0 ? l->tx_free_ns : now;
        std::uint64_t bits = static_cast<std::uint64_t>(length + LINE_OVERHEAD_OCTETS) * 8;
        l->tx_free_ns = start + bits * 1000000000ULL / l->bit_rate;
    }
}

void fill_header(const mtp2_link* l, std::uint8_t* su, std::uint8_t fsn, int li) {
    su[0] = static_cast<std::uint8_t>(l->bsn | (l->bib << 7));
    su[1] = static_cast<std::uint8_t>(fsn | (l->fib << 7));
    su[2] = static_cast<std::uint8_t>(li);
}

void send_lssu(mtp2_link* l, std::uint8_t status, std::uint64_t now) {
    std::uint8_t su[4];
    fill_header(l, su, l->fsn_last_sent, 1);
    su[3] = status;
    put_on_wire(l, su, 4, now);
}

void send_fisu(mtp2_link* l, std::uint64_t now) {
    std::uint8_t su[3];
    fill_header(l, su, l->fsn_last_sent, 0);
    put_on_wire(l, su, 3, now);
}

void send_msu(mtp2_link* l, const mtp2_msu_slot* m, std::uint64_t now) {
    std::uint8_t su[MTP2_SU_MAX];
    fill_header(l, su, m->fsn, m->length > 62 ? MTP2_LI_MAX : m->length);
    std::memcpy(su + MTP2_HEADER_OCTETS, m->octets, m->length);
    l->fsn_last_sent = m->fsn;
    l->opm_msu_octets += static_cast<std::uint64_t>(m->length) + MTP2_HEADER_OCTETS;
    put_on_wire(l, su, m->length + MTP2_HEADER_OCTETS, now);
}

std::uint8_t alignment_status(const mtp2_link* l) {
    return l->local_emergency != 0 ? MTP2_SIE : MTP2_SIN;
}

// The signal unit the link sends continuously in its state (repeated as
// keep-alive): SIOS out of service, SIO not aligned, SIN/SIE aligned and
// proving, FISU aligned ready and in service.
void send_state(mtp2_link* l, std::uint64_t now) {
    switch (l->state) {
    case MTP2_STATE_OUT_OF_SERVICE: send_lssu(l, MTP2_SIOS, now); break;
    case MTP2_STATE_NOT_ALIGNED: send_lssu(l, MTP2_SIO, now); break;
    case MTP2_STATE_ALIGNED:
    case MTP2_STATE_PROVING: send_lssu(l, alignment_status(l), now); break;
    case MTP2_STATE_ALIGNED_READY:
    case MTP2_STATE_IN_SERVICE: send_fisu(l, now); break;
    default: break;
    }
}

void stop_timers(mtp2_link* l) {
    l->t1 = l->t2 = l->t3 = l->t4 = l->t6 = l->t7 = 0;
    l->t_retransmit = 0;
    l->t_silence = 0;
}

void report(mtp2_link* l, int msg_type) { l->env.report(l->env.ctx, l, msg_type, nullptr, 0); }

void check_congestion(mtp2_link* l) {
    if (l->congested == 0 && l->onset != 0 && l->count >= l->onset) {
        l->congested = -1;
        report(l, 310);
    } else if (l->congested != 0 && l->count <= l->cease) {
        l->congested = 0;
        report(l, 312);
    }
}

void clear_buffers(mtp2_link* l) {
    l->head = 0;
    l->count = 0;
    l->unacked = 0;
    l->resend = 0;
    check_congestion(l);
}

void reset_sequence(mtp2_link* l) {
    l->fsn_last_assigned = 127;
    l->fsn_last_sent = 127;
    l->fib = 1;
    l->bsn = 127;
    l->bib = 1;
    l->ack_due = 0;
    l->ack_owed = 0;
    l->abnormal_bsn = 0;
}

// Loss of the link (or alignment not possible): out of service, SIOS, and
// the loss reported up.  The buffers stay for retrieval; a link that was in
// service keeps its BSNT.
void link_fail(mtp2_link* l, std::uint64_t now) {
    int was = l->state;
    stop_timers(l);
    if (was == MTP2_STATE_IN_SERVICE) l->bsnt_valid = -1;
    l->state = MTP2_STATE_OUT_OF_SERVICE;
    send_lssu(l, MTP2_SIOS, now);
    report(l, 301);
}

void enter_aligned(mtp2_link* l, std::uint64_t now) {
    l->t2 = 0;
    l->t4 = 0;
    l->t3 = now + l->timer_ns[MTP2_T3];
    l->state = MTP2_STATE_ALIGNED;
    send_lssu(l, alignment_status(l), now);
}

void enter_proving(mtp2_link* l, std::uint64_t now) {
    l->t3 = 0;
    int emergency = l->local_emergency != 0 || l->far_emergency != 0;
    l->proving_ns = l->timer_ns[emergency ? MTP2_PE : MTP2_T4];
    l->t4 = now + l->proving_ns;
    l->aerm_count = 0;
    l->state = MTP2_STATE_PROVING;
    send_lssu(l, alignment_status(l), now);
}

// Signal unit error rate monitor: one signal unit received in the states
// where it runs (errored or not); every D of them the bucket leaks by one.
void suerm_count_su(mtp2_link* l) {
    if (l->state != MTP2_STATE_ALIGNED_READY && l->state != MTP2_STATE_IN_SERVICE) return;
    if (++l->suerm_su >= MTP2_SUERM_D) {
        l->suerm_su = 0;
        if (l->suerm_count > 0) l->suerm_count--;
    }
}

// A signal unit discarded as errored, counted by the monitor of the state:
// SUERM while aligned ready or in service (T reached: link failure), AERM
// while proving (Ti reached: the proving period is aborted and begins again,
// the fifth abort makes alignment not possible).
void su_errored(mtp2_link* l, std::uint64_t now) {
    l->su_discarded++;
    l->su_errored++;
    switch (l->state) {
    case MTP2_STATE_PROVING: {
        int ti = (l->local_emergency != 0 || l->far_emergency != 0) ? MTP2_AERM_TIE : MTP2_AERM_TIN;
        if (++l->aerm_count < ti) return;
        if (++l->proving_aborts >= MTP2_PROVING_ATTEMPTS) {
            link_fail(l, now);
            return;
        }
        l->aerm_count = 0;
        l->t4 = now + l->proving_ns;
        return;
    }
    case MTP2_STATE_ALIGNED_READY:
    case MTP2_STATE_IN_SERVICE:
        if (++l->suerm_count >= MTP2_SUERM_T) link_fail(l, now);
        return;
    default:
        return;
    }
}

// Emergency from either end shortens a proving period that is running.
void prove_emergency(mtp2_link* l, std::uint64_t now) {
    if (l->state == MTP2_STATE_PROVING && l->proving_ns != l->timer_ns[MTP2_PE]) {
        l->proving_ns = l->timer_ns[MTP2_PE];
        l->t4 = now + l->proving_ns;
    }
}

void enter_in_service(mtp2_link* l, std::uint64_t now) {
    l->t1 = 0;
    l->tx_backlog = 0;
    l->state = MTP2_STATE_IN_SERVICE;
    l->t_silence = now + l->silence_ns;
    report(l, 300);
    send_fisu(l, now);
}

// Link status signal unit, dispatched on state, then on status.
void receive_lssu(mtp2_link* l, std::uint8_t status, std::uint64_t now) {
    switch (l->state) {
    case MTP2_STATE_OUT_OF_SERVICE:
        return;
    case MTP2_STATE_NOT_ALIGNED:
        if (status == MTP2_SIE) l->far_emergency = -1;
        if (status == MTP2_SIO || status == MTP2_SIN || status == MTP2_SIE) enter_aligned(l, now);
        return;
    case MTP2_STATE_ALIGNED:
        if (status == MTP2_SIO) {
            send_lssu(l, alignment_status(l), now);   // the far end is behind: help it on
        } else if (status == MTP2_SIN || status == MTP2_SIE) {
            if (status == MTP2_SIE) l->far_emergency = -1;
            enter_proving(l, now);
        } else if (status == MTP2_SIOS) {
            link_fail(l, now);
        }
        return;
    case MTP2_STATE_PROVING:
        if (status == MTP2_SIO) {
            enter_aligned(l, now);
        } else if (status == MTP2_SIE) {
            l->far_emergency = -1;
            prove_emergency(l, now);
        } else if (status == MTP2_SIOS) {
            link_fail(l, now);
        }
        return;
    case MTP2_STATE_ALIGNED_READY:
        if (status == MTP2_SIO || status == MTP2_SIOS) link_fail(l, now);
        return;
    case MTP2_STATE_IN_SERVICE:
        if (status == MTP2_SIO || status == MTP2_SIN || status == MTP2_SIE || status == MTP2_SIOS) {
            link_fail(l, now);
        } else if (status == MTP2_SIB && l->unacked != 0) {
            l->t7 = now + l->timer_ns[MTP2_T7];
            l->t_retransmit = now + l->retransmit_ns;
            if (l->t6 == 0) l->t6 = now + l->timer_ns[MTP2_T6];
        }
        return;
    default:
        return;
    }
}

// Acknowledgement part of a FISU or MSU.  Returns -1 when the signal unit is
// to be discarded (abnormal BSN), 0 otherwise.
int receive_bsn(mtp2_link* l, std::uint8_t bsn, std::uint8_t bib, std::uint64_t now) {
    std::uint8_t before_first = seq_diff(l->fsn_last_assigned, static_cast<std::uint8_t>(l->unacked));
    std::uint8_t acked = seq_diff(bsn, before_first);
    if (acked > l->unacked) {
        if (++l->abnormal_bsn >= 2) link_fail(l, now);
        return -1;
    }
    l->abnormal_bsn = 0;
    if (acked != 0) {
        l->head = (l->head + acked) % l->capacity;
        l->count -= acked;
        l->unacked -= acked;
        l->resend = l->resend > acked ? l->resend - acked : 0;
        l->t6 = 0;
        l->t7 = l->unacked != 0 ? now + l->timer_ns[MTP2_T7] : 0;
        l->t_retransmit = l->unacked != 0 ? now + l->retransmit_ns : 0;
        check_congestion(l);
    }
    if (bib != l->fib) {
        // Negative acknowledgement: retransmit from BSN + 1 with FIB inverted.
        l->fib ^= 1;
        if (l->unacked != 0) {
            l->resend = 0;
            l->retransmissions++;
        }
    }
    return 0;
}

void receive_fisu_msu(mtp2_link* l, const std::uint8_t* su, int length, std::uint64_t now) {
    std::uint8_t bsn = su[0] & 0x7F, bib = su[0] >> 7;
    std::uint8_t fsn = su[1] & 0x7F, fib = su[1] >> 7;
    if (receive_bsn(l, bsn, bib, now) != 0) {
        l->su_discarded++;
        return;
    }
    std::uint8_t ahead = seq_diff(fsn, l->bsn);
    int gap = ahead >= 1 && ahead <= MTP2_WINDOW;
    if (length == MTP2_HEADER_OCTETS) {
        // FISU: its FSN is that of the last MSU the far end transmitted; one
        // ahead of ours means MSUs were lost on the way.
        if (gap && fib == l->bib) {
            l->bib ^= 1;
            l->ack_due = -1;
        }
        return;
    }
    if (ahead == 1 && fib == l->bib) {
        if (l->env.report(l->env.ctx, l, 305, su, length) != 0) {
            l->su_discarded++;      // no room upstairs: not accepted, comes again
            return;
        }
        l->bsn = fsn;
        // Acknowledged by the next signal unit sent; a FISU only when that
        // takes too long or a quarter of the far end's window waits for it.
        if (l->ack_owed++ == 0) l->ack_owed_since = now;
        if (l->ack_owed >= MTP2_ACK_QUARTER) l->ack_due = -1;
        return;
    }
    l->su_discarded++;
    if (gap && fib == l->bib) l->bib ^= 1;   // MSUs missing: negative acknowledgement
    l->ack_due = -1;                          // repetition or awaited retransmission: tell where we are
}

int tx_pending(const mtp2_link* l) {
    return l->state == MTP2_STATE_IN_SERVICE &&
           (l->resend < l->unacked || (l->unacked < l->count && l->unacked < MTP2_WINDOW));
}

// Transmitter: retransmissions first, then new MSUs within the window, as
// fast as the emulated bit rate allows; then a FISU when an acknowledgement
// is still owed.
void pump(mtp2_link* l, std::uint64_t now) {
    if (l->state != MTP2_STATE_IN_SERVICE) return;
    while (tx_pending(l) && (l->bit_rate == 0 || l->tx_free_ns <= now)) {
        if (l->resend < l->unacked) {
            send_msu(l, &l->ring[(l->head + l->resend) % l->capacity], now);
            l->resend++;
        } else {
            mtp2_msu_slot* m = &l->ring[(l->head + l->unacked) % l->capacity];
            l->fsn_last_assigned = static_cast<std::uint8_t>((l->fsn_last_assigned + 1) & 0x7F);
            m->fsn = l->fsn_last_assigned;
            send_msu(l, m, now);
            l->unacked++;
            l->resend = l->unacked;
            if (l->t7 == 0) l->t7 = now + l->timer_ns[MTP2_T7];
            if (l->t_retransmit == 0) l->t_retransmit = now + l->retransmit_ns;
        }
    }
    if (l->ack_due != 0) send_fisu(l, now);
    // What is still pending waits for the line alone.
    l->tx_backlog = l->bit_rate != 0 && tx_pending(l) ? -1 : 0;
}

int expired(std::uint64_t deadline, std::uint64_t now) { return deadline != 0 && deadline <= now; }

void consider(std::uint64_t* best, std::uint64_t t) {
    if (t != 0 && (*best == 0 || t < *best)) *best = t;
}

}  // namespace

void mtp2_link_init(mtp2_link* l, mtp2_msu_slot* ring, std::uint32_t capacity) {
    std::memset(l, 0, sizeof(*l));
    l->facility = -1;
    l->slot = -1;
    l->linkset = -1;
    l->link = -1;
    l->ring = ring;
    l->capacity = capacity;
    l->bit_rate = 64000;
    l->state = MTP2_STATE_POWER_OFF;
    l->l2_caller = -1;
    const std::uint32_t none[8] = {};
    mtp2_link_set_timers(l, none);
    reset_sequence(l);
}

void mtp2_link_set_timers(mtp2_link* l, const std::uint32_t timers_us[8]) {
    for (int i = 1; i < MTP2_TIMERS; i++)
        l->timer_ns[i] = timers_us[i - 1] != 0 ? static_cast<std::uint64_t>(timers_us[i - 1]) * 1000
                                                 : default_timer_ns[i];
    // Keep-alive at half T7, silence detection at twice T7, timed
    // retransmission at a third of T7 (so two attempts fit before T7 fails
    // the link).
    l->keepalive_ns = l->timer_ns[MTP2_T7] / 2;
    l->silence_ns = l->timer_ns[MTP2_T7] * 2;
    l->retransmit_ns = l->timer_ns[MTP2_T7] / 3;
    l->ack_delay_ns = static_cast<std::uint64_t>(MTP2_ACK_DELAY_US) * 1000;
    if (l->ack_delay_ns > l->timer_ns[MTP2_T7] / 8) l->ack_delay_ns = l->timer_ns[MTP2_T7] / 8;
    if (l->keepalive_ns == 0) l->keepalive_ns = 1;
    if (l->retransmit_ns == 0) l->retransmit_ns = 1;
}

int mtp2_link_power_on(mtp2_link* l, std::uint64_t now) {
    if (l->state != MTP2_STATE_POWER_OFF) return 0;
    l->state = MTP2_STATE_OUT_OF_SERVICE;
    l->opm_since_ns = now;
    send_lssu(l, MTP2_SIOS, now);
    return 0;
}

int mtp2_link_start(mtp2_link* l, std::uint64_t now) {
    if (l->state == MTP2_STATE_POWER_OFF) return -1;
    if (l->state != MTP2_STATE_OUT_OF_SERVICE) return 0;   // already aligning or in service
    reset_sequence(l);
    l->retrieval = 0;
    l->bsnt_valid = 0;
    clear_buffers(l);
    l->far_emergency = 0;
    l->proving_aborts = 0;
    l->state = MTP2_STATE_NOT_ALIGNED;
    l->t2 = now + l->timer_ns[MTP2_T2];
    send_lssu(l, MTP2_SIO, now);
    return 0;
}

int mtp2_link_stop(mtp2_link* l, std::uint64_t now) {
    if (l->state == MTP2_STATE_POWER_OFF) return -1;
    if (l->state == MTP2_STATE_OUT_OF_SERVICE) return 0;
    if (l->state == MTP2_STATE_IN_SERVICE) l->bsnt_valid = -1;
    stop_timers(l);
    l->state = MTP2_STATE_OUT_OF_SERVICE;
    send_lssu(l, MTP2_SIOS, now);
    return 0;
}

int mtp2_link_emergency(mtp2_link* l, int on, std::uint64_t now) {
    if (l->state == MTP2_STATE_POWER_OFF) return -1;
    l->local_emergency = on != 0 ? -1 : 0;
    if (on != 0 && (l->state == MTP2_STATE_ALIGNED || l->state == MTP2_STATE_PROVING)) {
        prove_emergency(l, now);
        send_lssu(l, MTP2_SIE, now);
    }
    return 0;
}

void mtp2_link_receive(mtp2_link* l, const std::uint8_t* su, int length, std::uint64_t now) {
    l->su_received++;
    if (l->state == MTP2_STATE_POWER_OFF) return;
    // The length indicator must agree with the datagram; its two spare
    // bits must be zero.
    int li = length >= MTP2_HEADER_OCTETS ? su[2] : -1;
    int n = length - MTP2_HEADER_OCTETS;
    int valid = li >= 0 && (li & 0xC0) == 0 && n <= MTP2_MSU_MAX &&
                (n == 0 ? li == 0 : n <= 2 ? li == n : n >= MTP2_MSU_MIN && li == (n > 62 ? MTP2_LI_MAX : n));
    suerm_count_su(l);
    if (!valid) {
        su_errored(l, now);
        return;
    }
    if (l->state == MTP2_STATE_IN_SERVICE) l->t_silence = now + l->silence_ns;
    if (n == 1 || n == 2) {
        std::uint8_t status = su[3] & 0x07;
        if (status > MTP2_SIB) {
            su_errored(l, now);
            return;
        }
        receive_lssu(l, status, now);
        return;
    }
    // FISU or MSU: ignored until alignment is complete; the first one in
    // aligned ready puts the link in service.
    if (l->state == MTP2_STATE_ALIGNED_READY) enter_in_service(l, now);
    if (l->state != MTP2_STATE_IN_SERVICE) return;
    receive_fisu_msu(l, su, length, now);
}

void mtp2_link_run(mtp2_link* l, std::uint64_t now) {
    if (l->state == MTP2_STATE_POWER_OFF) return;
    switch (l->state) {
    case MTP2_STATE_NOT_ALIGNED:
        if (expired(l->t2, now)) return link_fail(l, now);
        break;
    case MTP2_STATE_ALIGNED:
        if (expired(l->t3, now)) return link_fail(l, now);
        break;
    case MTP2_STATE_PROVING:
        if (expired(l->t4, now)) {
            // Alignment complete: FISUs, wait for the far end's first FISU or MSU.
            l->t4 = 0;
            l->state = MTP2_STATE_ALIGNED_READY;
            l->suerm_count = 0;
            l->suerm_su = 0;
            l->t1 = now + l->timer_ns[MTP2_T1];
            send_fisu(l, now);
        }
        break;
    case MTP2_STATE_ALIGNED_READY:
        if (expired(l->t1, now)) return link_fail(l, now);
        break;
    case MTP2_STATE_IN_SERVICE:
        if (expired(l->t7, now) || expired(l->t6, now) || expired(l->t_silence, now)) return link_fail(l, now);
        if (expired(l->t_retransmit, now)) {
            if (l->unacked != 0) {
                l->resend = 0;
                l->retransmissions++;
            }
            l->t_retransmit = l->unacked != 0 ? now + l->retransmit_ns : 0;
        }
        break;
    default:
        break;
    }
    if (l->ack_owed != 0 && l->ack_owed_since + l->ack_delay_ns <= now) l->ack_due = -1;
    pump(l, now);
    if (expired(l->t_keepalive, now)) send_state(l, now);
}

std::uint64_t mtp2_link_deadline(const mtp2_link* l) {
    if (l->state == MTP2_STATE_POWER_OFF) return 0;
    std::uint64_t best = 0;
    consider(&best, l->t1);
    consider(&best, l->t2);
    consider(&best, l->t3);
    consider(&best, l->t4);
    consider(&best, l->t6);
    consider(&best, l->t7);
    consider(&best, l->t_retransmit);
    consider(&best, l->t_keepalive);
    consider(&best, l->t_silence);
    if (tx_pending(l)) consider(&best, l->tx_free_ns != 0 ? l->tx_free_ns : 1);
    if (l->ack_due != 0) consider(&best, 1);
    if (l->ack_owed != 0 && l->state == MTP2_STATE_IN_SERVICE)
        consider(&best, l->ack_owed_since + l->ack_delay_ns);
    return best;
}

int mtp2_link_put_msu(mtp2_link* l, const std::uint8_t* msu, int n, std::uint64_t now) {
    if (n < MTP2_MSU_MIN || n > MTP2_MSU_MAX || l->count >= l->capacity) return -1;
    mtp2_msu_slot* m = &l->ring[(l->head + l->count) % l->capacity];
    m->length = static_cast<std::uint16_t>(n);
    m->fsn = 0;
    std::memcpy(m->octets, msu, static_cast<std::size_t>(n));
    l->count++;
    check_congestion(l);
    pump(l, now);
    return 0;
}

int mtp2_link_bsnt(const mtp2_link* l, std::uint8_t* bsnt) {
    if (l->bsnt_valid == 0) return 0;
    *bsnt = l->bsn;
    return -1;
}

void mtp2_link_retrieval(mtp2_link* l, int on, std::uint64_t) {
    l->retrieval = on != 0 ? -1 : 0;
    if (on == 0 && l->state != MTP2_STATE_IN_SERVICE) clear_buffers(l);
}

int mtp2_link_retrieve(mtp2_link* l, std::uint8_t* header, std::uint8_t* octets, std::uint64_t) {
    // A link still in service keeps its messages and sends them itself.
    if (l->retrieval == 0 || l->state == MTP2_STATE_IN_SERVICE || l->count == 0) return 0;
    const mtp2_msu_slot* m = &l->ring[l->head];
    int n = m->length;
    if (l->unacked != 0) {
        header[0] = static_cast<std::uint8_t>(l->bsn | (l->bib << 7));
        header[1] = static_cast<std::uint8_t>(m->fsn | (l->fib << 7));
        header[2] = static_cast<std::uint8_t>(n > 62 ? MTP2_LI_MAX : n);
        l->unacked--;
    } else {
        header[0] = header[1] = header[2] = 0;
    }
    std::memcpy(octets, m->octets, static_cast<std::size_t>(n));
    l->head = (l->head + 1) % l->capacity;
    l->count--;
    l->resend = l->resend > 0 ? l->resend - 1 : 0;
    check_congestion(l);
    return n;
}

void mtp2_link_load(mtp2_link* l, std::uint64_t now, std::uint32_t* total_octets, std::uint32_t* msu_octets) {
    std::uint64_t msu = l->opm_msu_octets;
    std::uint64_t total = msu;
    if (l->bit_rate != 0 && now > l->opm_since_ns)
        total = (now - l->opm_since_ns) / 1000 * l->bit_rate / 8000000ULL;
    *msu_octets = msu > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<std::uint32_t>(msu);
    *total_octets = total > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<std::uint32_t>(total);
    l->opm_since_ns = now;
    l->opm_msu_octets = 0;
}
