// ITU-T Q.703 signalling link (MTP2) of one timeslot of the software card:
// link state control with initial alignment and proving, basic error
// correction (FSN/BSN with indicator bits, retransmission buffer, negative
// acknowledgement, timed retransmission), failure detection, BSNT, retrieval,
// transmit congestion, the signal unit and alignment error rate monitors
// (SUERM, AERM) and load counting.  The link knows nothing of sockets
// or of the card's message queue: it sends signal units and reports upwards
// through the two functions of its card (mtp2_env).
#pragma once

#include <cstdint>

// Signal unit on the wire: BSN+BIB, FSN+FIB, LI, then the status field of an
// LSSU or the SIO and SIF of an MSU; no flags and no FCS.
constexpr int MTP2_HEADER_OCTETS = 3;
constexpr int MTP2_MSU_MIN = 3;     // SIO + two SIF octets
constexpr int MTP2_MSU_MAX = 273;   // SIO + 272 SIF octets
constexpr int MTP2_SU_MAX = MTP2_HEADER_OCTETS + MTP2_MSU_MAX;
constexpr int MTP2_LI_MAX = 63;     // LI of every MSU longer than 62 octets

// Status field of a link status signal unit.
constexpr std::uint8_t MTP2_SIO = 0;
constexpr std::uint8_t MTP2_SIN = 1;
constexpr std::uint8_t MTP2_SIE = 2;
constexpr std::uint8_t MTP2_SIOS = 3;
constexpr std::uint8_t MTP2_SIPO = 4;
constexpr std::uint8_t MTP2_SIB = 5;

// Link state control states (initial alignment split into its three states).
constexpr int MTP2_STATE_POWER_OFF = 0;
constexpr int MTP2_STATE_OUT_OF_SERVICE = 1;
constexpr int MTP2_STATE_NOT_ALIGNED = 2;
constexpr int MTP2_STATE_ALIGNED = 3;
constexpr int MTP2_STATE_PROVING = 4;
constexpr int MTP2_STATE_ALIGNED_READY = 5;
constexpr int MTP2_STATE_IN_SERVICE = 6;

// Timer positions of the timeslot's mtp2_timers (position 1..8 at index 0..7).
constexpr int MTP2_T1 = 1;          // alignment ready
constexpr int MTP2_T2 = 2;          // not aligned
constexpr int MTP2_T3 = 3;          // aligned
constexpr int MTP2_T4 = 4;          // normal proving period Pn
constexpr int MTP2_T5 = 5;          // sending SIB (kept; the card never sends SIB)
constexpr int MTP2_T6 = 6;          // remote congestion
constexpr int MTP2_T7 = 7;          // excessive delay of acknowledgement
constexpr int MTP2_PE = 8;          // emergency proving period Pe
constexpr int MTP2_TIMERS = 9;      // index 0 unused

// Largest number of MSUs sent and not yet acknowledged.  Kept below half the
// 7-bit sequence space, so that a received FSN is told apart without doubt as
// a repetition (behind the last accepted) or as a gap (ahead of it).
constexpr int MTP2_WINDOW = 63;

// Error rate monitors of Q.703 clause 10 for 64 kbit/s links.  A signal unit
// is in error when the link discards it as malformed (length indicator not
// matching the signal unit, spare bits set, sizes out of range, an unknown
// link status).  SUERM: a leaky bucket counting one per errored signal unit
// and leaking one per D signal units received; reaching T fails the link.
// AERM: errored signal units during proving; reaching Ti (Tin normal, Tie
// emergency) aborts the proving period; the fifth abort makes alignment not
// possible.
constexpr int MTP2_SUERM_T = 64;
constexpr int MTP2_SUERM_D = 256;
constexpr int MTP2_AERM_TIN = 4;
constexpr int MTP2_AERM_TIE = 1;
constexpr int MTP2_PROVING_ATTEMPTS = 5;

// Acknowledgements ride on the MSUs and FISUs sent anyway.  A FISU is sent
// for them alone when MSUs accepted have waited MTP2_ACK_DELAY_US (at most an
// eighth of T7), or at once when a quarter of the far end's window has
// been accepted and not acknowledged, so a sender waiting on its window
// never waits for the delay.
constexpr int MTP2_ACK_DELAY_US = 1000;
constexpr int MTP2_ACK_QUARTER = (MTP2_WINDOW + 3) / 4;

// One stored MSU of the transmission and retransmission buffer.
struct mtp2_msu_slot {
    std::uint16_t length;                       // MSU octets (SIO first)
    std::uint8_t fsn;                           // assigned at first transmission
    std::uint8_t spare;
    std::uint8_t octets[MTP2_MSU_MAX];
};

struct mtp2_link;

// What a link needs from its card.
struct mtp2_env {
    void* ctx;
    // Puts one signal unit on the wire.
    void (*send)(void* ctx, mtp2_link* l, const std::uint8_t* su, int length);
    // Hands a message up: a link status type (300, 301, 310, 312) with no
    // octets, or type 305 with the received signal unit (header first).
    // Returns 0, or -1 when the card has no room (the MSU is then not
    // accepted and will be retransmitted).
    int (*report)(void* ctx, mtp2_link* l, int msg_type, const std::uint8_t* su, int length);
};

struct mtp2_link {
    // Addressing and configuration.
    int facility;
    int slot;
    int linkset;
    int link;
    std::uint64_t timer_ns[MTP2_TIMERS];   // T1..T7, Pe
    std::uint64_t keepalive_ns;            // longest pause between two sent signal units
    std::uint64_t silence_ns;              // longest pause between two received signal units
    std::uint64_t retransmit_ns;           // timed retransmission of unacknowledged MSUs
    std::uint32_t bit_rate;                // 0: unlimited
    std::uint32_t onset;                   // buffered MSUs for transmit congestion onset
    std::uint32_t cease;                   // ... and cease
    mtp2_env env;

    // Link state control.
    int state;
    int local_emergency;                   // -1 after LSC_EMERGENCY
    int far_emergency;                     // -1 after SIE from the far end
    int l2_caller;                         // caller id of the last link state command
    std::uint64_t proving_ns;              // proving period in use
    int proving_aborts;                    // Cp: proving periods aborted by the AERM

    // Error rate monitors.
    int suerm_count;                       // SUERM bucket (aligned ready, in service)
    int suerm_su;                          // signal units received since the last leak
    int aerm_count;                        // errored signal units in this proving period

    // Timers: deadlines on the monotonic clock in ns, 0 = not running.
    std::uint64_t t1, t2, t3, t4, t6, t7;
    std::uint64_t t_retransmit;
    std::uint64_t t_keepalive;             // next keep-alive / LSSU repetition
    std::uint64_t t_silence;               // far end silent until then: failure

    // Basic error correction.
    std::uint8_t fsn_last_assigned;        // FSN of the newest MSU ever sent
    std::uint8_t fsn_last_sent;            // FSN of the MSU transmitted last (FISU FSN)
    std::uint8_t fib;
    std::uint8_t bsn;                      // FSN of the last accepted MSU
    std::uint8_t bib;
    int ack_due;                           // -1: a signal unit must carry BSN/BIB soon
    std::uint32_t ack_owed;                // MSUs accepted since BSN was last sent
    std::uint64_t ack_owed_since;          // when the first of them was accepted
    std::uint64_t ack_delay_ns;            // longest wait before a FISU carries them
    int abnormal_bsn;                      // consecutive signal units with abnormal BSN

    // Transmission and retransmission buffer: a ring of 'capacity' slots;
    // from 'head' the 'unacked' sent MSUs, then the ones not yet sent.
    mtp2_msu_slot* ring;
    std::uint32_t capacity;
    std::uint32_t head;
    std::uint32_t count;
    std::uint32_t unacked;
    std::uint32_t resend;                  // next position (from head) to transmit
    int congested;                         // -1 after onset was reported
    int retrieval;                         // -1 while retrieval is on
    int bsnt_valid;                        // -1 when the link has a BSNT (after failure)

    // Emulated bit rate.
    std::uint64_t tx_free_ns;              // the line is busy until then
    int tx_backlog;                        // -1: MSUs waited for the line when it was last busy
    std::uint64_t last_sent_ns;

    // Load counters since the last reading.
    std::uint64_t opm_since_ns;
    std::uint64_t opm_msu_octets;

    // Statistics (tests and diagnostics).
    std::uint32_t su_sent;
    std::uint32_t su_received;
    std::uint32_t su_discarded;
    std::uint32_t su_errored;              // discarded as malformed (counted by SUERM/AERM)
    std::uint32_t retransmissions;
};

// Fills defaults; ring storage is given by the card.
void mtp2_link_init(mtp2_link* l, mtp2_msu_slot* ring, std::uint32_t capacity);
// Takes the timeslot's eight mtp2_timers (microseconds, 0 = default).
void mtp2_link_set_timers(mtp2_link* l, const std::uint32_t timers_us[8]);

// Link state control commands; each returns 0 or -1 (refused in this state).
int mtp2_link_power_on(mtp2_link* l, std::uint64_t now);
int mtp2_link_start(mtp2_link* l, std::uint64_t now);
int mtp2_link_stop(mtp2_link* l, std::uint64_t now);
int mtp2_link_emergency(mtp2_link* l, int on, std::uint64_t now);

// One received signal unit (a datagram).
void mtp2_link_receive(mtp2_link* l, const std::uint8_t* su, int length, std::uint64_t now);
// Runs the timers and the transmitter.  Call whenever now >= mtp2_link_deadline.
void mtp2_link_run(mtp2_link* l, std::uint64_t now);
// Earliest instant at which mtp2_link_run has work, 0 = none.
std::uint64_t mtp2_link_deadline(const mtp2_link* l);

// An MSU from MTP3 (SIO first, n octets).  0 taken, -1 refused (no room).
int mtp2_link_put_msu(mtp2_link* l, const std::uint8_t* msu, int n, std::uint64_t now);

// BSNT: -1 with the value when the link has one, else 0.
int mtp2_link_bsnt(const mtp2_link* l, std::uint8_t* bsnt);
// Retrieval on (-1) or off (0).  Switching it off empties what was not taken.
void mtp2_link_retrieval(mtp2_link* l, int on, std::uint64_t now);
// Next retrieved MSU into header (3 octets: as last sent, zero when never
// sent) and octets; returns its length, or 0 when none is left.
int mtp2_link_retrieve(mtp2_link* l, std::uint8_t* header, std::uint8_t* octets, std::uint64_t now);

// Load since the last reading: link capacity and MSU octets sent.
void mtp2_link_load(mtp2_link* l, std::uint64_t now, std::uint32_t* total_octets, std::uint32_t* msu_octets);
