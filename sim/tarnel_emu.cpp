// Software card: the ioctl front of the card module over a set of Q.703
// links (mtp2_link), each on its own UDP socket on loopback, and one queue of
// messages for GETMSU.  Everything is allocated when the card is opened; the
// MSU paths use no heap.
#include "sim/tarnel_emu.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "card/tarnel.hpp"
#include "common/toolbox.hpp"
#include "sim/mtp2_link.hpp"

namespace {

// Bit rate that each link line starts from before its "rate" item, in bits per second; the header
// treats 0 as unlimited.
constexpr std::uint32_t DEFAULT_RATE = 64000;
// Transmission and retransmission buffer of a link, in MSUs of up to 273
// octets (278 bytes a slot): twice the window of 63 sent and unacknowledged
// MSUs, so a link with a full window still queues as many again before it
// refuses one; 248 links take 8.8 MB.  Congestion onset at three quarters,
// cease at half (about one window).
constexpr std::uint32_t DEFAULT_BUFFER = 2 * MTP2_WINDOW + 2;
constexpr std::uint32_t DEFAULT_ONSET = 96;
constexpr std::uint32_t DEFAULT_CEASE = 64;
static_assert(DEFAULT_ONSET > MTP2_WINDOW);   // a full window alone is no congestion
static_assert(DEFAULT_CEASE < DEFAULT_ONSET && DEFAULT_ONSET <= DEFAULT_BUFFER);
// Largest value the "buffer" item of a link line accepts, in MSU slots.
constexpr std::uint32_t MAX_BUFFER = 4096;

// Messages waiting for GETMSU.  MSUs may fill the queue up to the reserve;
// the reserve keeps room for link status messages.
constexpr std::uint32_t UP_QUEUE = 4096;
// With a queue of 4096 this stops MSUs at 3840 queued records, leaving 256 places that only link
// status messages can take.
constexpr std::uint32_t UP_RESERVE = 256;
// Size of the data area of a GETMSU or PUTMSU buffer. The static_assert below checks that the
// largest signal unit of 276 octets plus the trailer fits in it.
constexpr int MSU_DATA_OCTETS = static_cast<int>(sizeof(msu_bfr::data));
// The trailer is written as two zero octets after the signal unit and counted in the buffer's
// length. PUTMSU subtracts it again before handing the MSU to the link.
constexpr int TRAILER_OCTETS = 2;   // counted in length, not carried on the wire
// GETMSU copies a whole signal unit and the trailer into the buffer.
static_assert(MTP2_SU_MAX + TRAILER_OCTETS <= MSU_DATA_OCTETS);

// Datagrams read from one socket per poll, in batches of RX_BATCH.
constexpr int RX_BATCH = 16;
// Up to 4 rounds of 16, so one poll reads at most 64 datagrams from a socket. Whatever is left
// stays in the socket for a later poll.
constexpr int RX_ROUNDS = 4;
// One poll serves at most 64 ready sockets. The epoll registration uses the default
// level-triggered mode, so the remaining sockets are reported again by the next poll.
constexpr int EPOLL_EVENTS = 64;
// One drain of GETMSU (the answers between two of "nothing") polls the
// sockets again whenever its queue runs empty, until a poll finds nothing or
// it has handed out DRAIN_RECORDS records.  A drain that keeps up with its
// input thus ends on an empty poll; cut off earlier, what arrived during its
// last batch would wait for the loop's next pass (a nap under load).  The
// bound ends a drain that a neighbour keeps feeding, however fast it sends,
// once it has handed out what its last poll brought.
constexpr std::uint32_t DRAIN_RECORDS = 256;

// One entry per timeslot: 8 facilities of 31 slots, 248 in all. The index facility * 31 + slot
// fits the int16 fields of the deadline heap and of by_link.
constexpr int TIMESLOTS = MAX_FACILITIES * SLOTS_PER_FACILITY;

// Upper bound accepted for an MTP2 timer in the facility table: 10 minutes
// (the configuration reader refuses longer ones by name).
constexpr std::uint32_t MAX_TIMER_US = MTP2_TIMER_LIMIT_US;

// One record waiting for GETMSU. It copies the link's addressing and caller at report time, so a
// later command on the link does not change records already queued.
struct up_msg {
    std::int32_t msg_type;
    std::int32_t facility;
    std::int32_t slot;
    std::int32_t linkset;
    std::int32_t link;
    std::int32_t l2_caller;
    std::int32_t su_length;                    // received signal unit, header first
    std::uint8_t su[MTP2_SU_MAX];
};

// Per-timeslot state: the parsed socket endpoints, the ring of the link's buffer, and the counters
// of the drop and repeat hooks that link_send consults before each send.
struct timeslot {
    int present;                               // named by the card's configuration file
    int configured;                            // configured in the facility table
    sockaddr_in local;
    sockaddr_in remote;
    std::uint32_t buffer;
    int fd;
    mtp2_msu_slot* ring;
    unsigned drop_nth;
    unsigned drop_seen;
    int drop_msu_only;
    int hold_msus;                             // test hook: refuse every received MSU
    unsigned repeat_nth;
    unsigned repeat_seen;
    int repeat_msu_only;
    mtp2_link link;
};

}  // namespace

// State of one card. The tables, the deadline heap and the receive buffers are inline, so opening
// a card allocates only this object, the rings and the up queue.
struct tarnel_emu_card {
    timeslot ts[MAX_FACILITIES][SLOTS_PER_FACILITY];
    int configured;                            // -1 after TARNEL_IOCS_OPSPARMS
    int bsnt_enabled;
    facility_rec table[MAX_FACILITIES];
    // Filled with -1 octets at open, which makes every entry -1 until OPSPARMS maps a configured
    // link to its timeslot index.
    std::int16_t by_link[MAX_LINKSETS][LINKS_PER_LINKSET];   // facility * 31 + slot, or -1
    int epfd;
    up_msg* up;
    std::uint32_t up_head;
    std::uint32_t up_count;
    // Counts records handed out by GETMSU since it last returned 0. Once it reaches DRAIN_RECORDS,
    // an empty queue is no longer refilled by polling, and the next GETMSU returns 0 and resets
    // the count.
    std::uint32_t drain_records;               // records handed out since GETMSU last answered "nothing"
    // Links with a deadline, in a binary min-heap on it: a poll visits only
    // the links whose deadline has passed, however many timeslots there are.
    std::uint64_t due_at[TIMESLOTS];           // deadline noted for the timeslot, 0 = none
    // Filled with -1 octets at open, which makes every timeslot start outside the heap.
    std::int16_t due_pos[TIMESLOTS];           // its place in due_heap, or -1
    // Only the first due_count entries are meaningful. Each element is ordered by its due_at
    // value, with the smallest at index 0.
    std::int16_t due_heap[TIMESLOTS];          // timeslot indices (facility * 31 + slot)
    int due_count;
    std::uint64_t rx_syscalls;
    // One octet more than the largest signal unit, so a datagram that is too long is truncated and
    // flagged by recvmmsg rather than passing unnoticed.
    std::uint8_t rx_buf[RX_BATCH][MTP2_SU_MAX + 1];
    // Optional observer, called with direction -1 for each copy sent and 0 for each datagram
    // received that fits.
    tarnel_emu_tap_fn tap;
    void* tap_ctx;
};

namespace {

// Card used by the tarnel_emu_* entry points that take no card argument; null until
// tarnel_emu_open succeeds.
tarnel_emu_card* default_card = nullptr;

// Monotonic time in nanoseconds. A failed clock read yields 1, which keeps the result nonzero,
// since 0 means "no deadline" throughout the card.
std::uint64_t now_ns() {
    struct timespec ts;
    if (read_monotonic_clock(&ts) != 0) return 1;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Formats an error text into the caller's buffer, truncating to size. A null buffer or a zero size
// makes it do nothing.
void set_why(char* why, unsigned long size, const char* fmt, ...) {
    if (why == nullptr || size == 0) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(why, size, fmt, ap);
    va_end(ap);
}

// ---------------------------------------------------------------- configuration file

int parse_number(const char* tok, std::uint32_t max, std::uint32_t* out) {
    // Decimal only. The explicit sign checks are needed because strtoul accepts a leading '-' and
    // wraps the value, and a leading '+'. The *end check refuses trailing characters such as
    // "12x".
    if (tok == nullptr || *tok == '\0') return -1;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(tok, &end, 10);
    if (errno != 0 || *end != '\0' || tok[0] == '-' || tok[0] == '+' || v > max) return -1;
    *out = static_cast<std::uint32_t>(v);
    return 0;
}

// "127.x.y.z:port" on loopback only.
int parse_endpoint(const char* tok, sockaddr_in* out) {
    if (tok == nullptr) return -1;
    const char* colon = std::strrchr(tok, ':');
    if (colon == nullptr || colon == tok || colon - tok > 15) return -1;
    char addr[16];
    std::memcpy(addr, tok, static_cast<std::size_t>(colon - tok));
    addr[colon - tok] = '\0';
    std::uint32_t port = 0;
    if (parse_number(colon + 1, 65535, &port) != 0 || port == 0) return -1;
    std::memset(out, 0, sizeof(*out));
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, addr, &out->sin_addr) != 1) return -1;
    if ((ntohl(out->sin_addr.s_addr) >> 24) != 127) return -1;
    return 0;
}

int parse_link_line(tarnel_emu_card* c, char* rest, int line_no, char* why, unsigned long size) {
    char* save = nullptr;
    std::uint32_t facility = 0, slot = 0;
    if (parse_number(strtok_r(rest, " \t\r\n", &save), MAX_FACILITIES - 1, &facility) != 0 ||
        parse_number(strtok_r(nullptr, " \t\r\n", &save), SLOTS_PER_FACILITY - 1, &slot) != 0) {
        set_why(why, size, "line %d: facility 0..7 and slot 0..30 expected", line_no);
        return -1;
    }
    timeslot* t = &c->ts[facility][slot];
    if (t->present != 0) {
        set_why(why, size, "line %d: facility %u slot %u given twice", line_no, facility, slot);
        return -1;
    }
    if (parse_endpoint(strtok_r(nullptr, " \t\r\n", &save), &t->local) != 0 ||
        parse_endpoint(strtok_r(nullptr, " \t\r\n", &save), &t->remote) != 0) {
        set_why(why, size, "line %d: local and remote endpoint 127.x.x.x:port expected", line_no);
        return -1;
    }
    // Defaults are set before the pairs are read, so that each pair overrides one of them.
    t->present = -1;
    t->buffer = DEFAULT_BUFFER;
    t->link.bit_rate = DEFAULT_RATE;
    t->link.onset = DEFAULT_ONSET;
    t->link.cease = DEFAULT_CEASE;
    int buffer_given = 0;
    for (char* key = strtok_r(nullptr, " \t\r\n", &save); key != nullptr; key = strtok_r(nullptr, " \t\r\n", &save)) {
        char* val = strtok_r(nullptr, " \t\r\n", &save);
        std::uint32_t v = 0;
        // Every key must be followed by a number; a key that ends the line fails here because its
        // value token is null.
        if (parse_number(val, 1000000000U, &v) != 0) {
            set_why(why, size, "line %d: number expected after %s", line_no, key);
            return -1;
        }
        if (std::strcmp(key, "rate") == 0) {
            t->link.bit_rate = v;
        } else if (std::strcmp(key, "onset") == 0) {
            t->link.onset = v;
        } else if (std::strcmp(key, "cease") == 0) {
            t->link.cease = v;
        } else if (std::strcmp(key, "buffer") == 0) {
            if (v == 0 || v > MAX_BUFFER) {
                set_why(why, size, "line %d: buffer 1..%u expected", line_no, MAX_BUFFER);
                return -1;
            }
            t->buffer = v;
            buffer_given = -1;
        } else {
            set_why(why, size, "line %d: unknown item %s", line_no, key);
            return -1;
        }
    }
    // Without a buffer size, a higher onset sizes the buffer.
    if (buffer_given == 0 && t->link.onset > t->buffer) t->buffer = t->link.onset;
    // An onset of 0 disables congestion and skips the cease check. Otherwise cease must stay below
    // onset, and onset must fit the buffer, which matters when the buffer was given explicitly.
    if (t->link.onset > t->buffer || (t->link.onset != 0 && t->link.cease >= t->link.onset)) {
        set_why(why, size, "line %d: need cease < onset <= buffer (0 onset: no congestion)", line_no);
        return -1;
    }
    return 0;
}

// Reads line by line and stops at the first error, leaving the text in why. Blank lines and lines
// starting with '#' after leading blanks are skipped. At least one link line is required.
int read_conf(tarnel_emu_card* c, const char* path, char* why, unsigned long size) {
    FILE* f = path != nullptr ? std::fopen(path, "r") : nullptr;
    if (f == nullptr) {
        set_why(why, size, "cannot open %s: %s", path != nullptr ? path : "(none)", std::strerror(errno));
        return -1;
    }
    char line[512];
    int line_no = 0, links = 0, rc = 0;
    while (rc == 0 && std::fgets(line, sizeof(line), f) != nullptr) {
        line_no++;
        // A buffer with no newline before end of file means the line exceeded 511 characters, and
        // it is refused rather than split into two lines.
        if (std::strchr(line, '\n') == nullptr && !std::feof(f)) {
            set_why(why, size, "line %d: too long", line_no);
            rc = -1;
            break;
        }
        char* p = line;
        while (*p == ' ' || *p == '\t') p++;
        if (*p == '#' || *p == '\n' || *p == '\r' || *p == '\0') continue;
        char* save = nullptr;
        char* key = strtok_r(p, " \t\r\n", &save);
        // After the keyword, save points at the remainder of the line, which parse_link_line
        // tokenizes with its own save pointer.
        char* rest = save;
        if (std::strcmp(key, "link") == 0) {
            rc = parse_link_line(c, rest, line_no, why, size);
            links++;
        } else if (std::strcmp(key, "bsnt") == 0) {
            char* v = strtok_r(nullptr, " \t\r\n", &save);
            if (v != nullptr && std::strcmp(v, "on") == 0 && strtok_r(nullptr, " \t\r\n", &save) == nullptr) {
                c->bsnt_enabled = -1;
            } else if (v != nullptr && std::strcmp(v, "off") == 0 && strtok_r(nullptr, " \t\r\n", &save) == nullptr) {
                c->bsnt_enabled = 0;
            } else {
                set_why(why, size, "line %d: bsnt on or bsnt off expected", line_no);
                rc = -1;
            }
        } else {
            set_why(why, size, "line %d: unknown keyword %s", line_no, key);
            rc = -1;
        }
    }
    std::fclose(f);
    if (rc == 0 && links == 0) {
        set_why(why, size, "%s: no link line", path);
        rc = -1;
    }
    return rc;
}

// ---------------------------------------------------------------- the links' environment

int slot_index(const mtp2_link* l) { return l->facility * SLOTS_PER_FACILITY + l->slot; }

// Swaps two heap places and updates due_pos for both timeslots, so that the position index stays
// consistent with the heap.
void due_swap(tarnel_emu_card* c, int i, int j) {
    std::int16_t a = c->due_heap[i], b = c->due_heap[j];
    c->due_heap[i] = b;
    c->due_heap[j] = a;
    c->due_pos[b] = static_cast<std::int16_t>(i);
    c->due_pos[a] = static_cast<std::int16_t>(j);
}

// Moves an entry towards the root while its deadline is earlier than its parent's. Equal deadlines
// stop the move.
void due_sift_up(tarnel_emu_card* c, int i) {
    while (i > 0) {
        int parent = (i - 1) / 2;
        if (c->due_at[c->due_heap[parent]] <= c->due_at[c->due_heap[i]]) break;
        due_swap(c, i, parent);
        i = parent;
    }
}

// Moves an entry towards the leaves by swapping it with the child whose deadline is earliest,
// until neither child is earlier.
void due_sift_down(tarnel_emu_card* c, int i) {
    for (;;) {
        int least = i, l = 2 * i + 1, r = l + 1;
        if (l < c->due_count && c->due_at[c->due_heap[l]] < c->due_at[c->due_heap[least]]) least = l;
        if (r < c->due_count && c->due_at[c->due_heap[r]] < c->due_at[c->due_heap[least]]) least = r;
        if (least == i) return;
        due_swap(c, i, least);
        i = least;
    }
}

// Takes the link's current deadline into the heap (or out of it).
void card_note_deadline(tarnel_emu_card* c, const mtp2_link* l) {
    // Re-reads the link's deadline after anything that may have changed it. A deadline of 0
    // removes the link from the heap; any other value inserts it or moves it to its new place.
    const int idx = slot_index(l);
    const std::uint64_t d = mtp2_link_deadline(l);
    int pos = c->due_pos[idx];
    // Nothing to do when the deadline is unchanged and the link's heap membership already matches
    // it: present for a nonzero deadline, absent for 0.
    if (d == c->due_at[idx] && (d == 0) == (pos < 0)) return;
    c->due_at[idx] = d;
    if (d == 0) {
        if (pos < 0) return;
        const int last = --c->due_count;
        // Removal from the middle: the last entry is swapped into the freed place. It may belong
        // either above or below that place, so it is sifted both ways.
        if (pos != last) {
            due_swap(c, pos, last);
            c->due_pos[idx] = -1;
            due_sift_up(c, pos);
            due_sift_down(c, pos);
        } else {
            c->due_pos[idx] = -1;
        }
        return;
    }
    if (pos < 0) {
        pos = c->due_count++;
        c->due_heap[pos] = static_cast<std::int16_t>(idx);
        c->due_pos[idx] = static_cast<std::int16_t>(pos);
    }
    // A changed deadline may be earlier or later than before, so the entry is sifted up and then
    // down from wherever the upward sift left it.
    due_sift_up(c, pos);
    due_sift_down(c, c->due_pos[idx]);
}

// Send function handed to the links. A length above header + 2 marks an MSU, since an LSSU carries
// at most two status octets and a FISU none. Example: with drop_nth 3, the third counted signal
// unit is dropped, and the hook then disarms itself.
void link_send(void* ctx, mtp2_link* l, const std::uint8_t* su, int length) {
    auto* c = static_cast<tarnel_emu_card*>(ctx);
    timeslot* t = &c->ts[l->facility][l->slot];
    if (t->drop_nth != 0 && (t->drop_msu_only == 0 || length > MTP2_HEADER_OCTETS + 2)) {
        if (++t->drop_seen == t->drop_nth) {
            t->drop_nth = 0;
            return;
        }
    }
    int copies = 1;
    // The repeat hook counts like the drop hook and sends the chosen signal unit twice. If both
    // hooks pick the same unit, the return above means the drop wins.
    if (t->repeat_nth != 0 && (t->repeat_msu_only == 0 || length > MTP2_HEADER_OCTETS + 2)) {
        if (++t->repeat_seen == t->repeat_nth) {
            t->repeat_nth = 0;
            copies = 2;
        }
    }
    for (int k = 0; k < copies; k++) {
        if (c->tap != nullptr) c->tap(c->tap_ctx, l->facility, l->slot, -1, su, length);
        // A lost datagram is what the wire may do anyway; errors (such as a
        // far end whose socket is not open yet) are treated as loss.
        (void)send(t->fd, su, static_cast<std::size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}

// Report function handed to the links. Refusing with -1 leaves the MSU unaccepted by the link.
// Status messages pass the MSU limit and are refused only when all 4096 places are taken.
int link_report(void* ctx, mtp2_link* l, int msg_type, const std::uint8_t* su, int length) {
    auto* c = static_cast<tarnel_emu_card*>(ctx);
    std::uint32_t limit = msg_type == MSG_TYPE_MSU ? UP_QUEUE - UP_RESERVE : UP_QUEUE;
    if (c->up_count >= limit) return -1;
    if (msg_type == MSG_TYPE_MSU && c->ts[l->facility][l->slot].hold_msus != 0) return -1;
    // The queue is a ring. The new record goes after the up_count records that follow up_head.
    up_msg* m = &c->up[(c->up_head + c->up_count) % UP_QUEUE];
    m->msg_type = msg_type;
    m->facility = l->facility;
    m->slot = l->slot;
    m->linkset = l->linkset;
    m->link = l->link;
    m->l2_caller = l->l2_caller;
    m->su_length = 0;
    if (su != nullptr && length > 0) {
        std::memcpy(m->su, su, static_cast<std::size_t>(length));
        m->su_length = length;
    }
    c->up_count++;
    return 0;
}

// ---------------------------------------------------------------- polling

void receive_from(tarnel_emu_card* c, timeslot* t, std::uint64_t now) {
    // Reads one socket in batches of up to 16 datagrams, feeds each to the link, then runs the
    // link once and reschedules its deadline.
    auto& bufs = c->rx_buf;
    mmsghdr msgs[RX_BATCH];
    iovec iov[RX_BATCH];
    for (int round = 0; round < RX_ROUNDS; round++) {
        for (int i = 0; i < RX_BATCH; i++) {
            iov[i].iov_base = bufs[i];
            iov[i].iov_len = sizeof(bufs[i]);
            std::memset(&msgs[i], 0, sizeof(msgs[i]));
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        c->rx_syscalls++;
        int n = recvmmsg(t->fd, msgs, RX_BATCH, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            // A connected UDP socket reports an earlier send to a closed port as ECONNREFUSED on a
            // later receive. That round is then skipped, like an interrupted call, and the
            // remaining rounds go on.
            if (errno == ECONNREFUSED || errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; i++) {
            int len = static_cast<int>(msgs[i].msg_len);
            if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) len = MTP2_SU_MAX + 1;   // too long: invalid
            if (c->tap != nullptr && len <= MTP2_SU_MAX) c->tap(c->tap_ctx, t->link.facility, t->link.slot, 0, bufs[i], len);
            mtp2_link_receive(&t->link, bufs[i], len, now);
        }
        // A batch that is not full means the socket has been emptied, so no further round is
        // needed.
        if (n < RX_BATCH) break;
    }
    mtp2_link_run(&t->link, now);   // acknowledgements owed and transmitter
    card_note_deadline(c, &t->link);
}

// Runs the links whose deadline has passed, each once: those due are taken
// off the heap first, so a link that is due again at once waits for the
// next poll instead of holding this one.
void run_due_links(tarnel_emu_card* c, std::uint64_t now) {
    // Pops every entry whose deadline has passed and clears its due_at. This makes
    // card_note_deadline re-insert the link after it runs, even when its new deadline equals the
    // old one.
    std::int16_t due[TIMESLOTS];
    int n = 0;
    while (c->due_count > 0 && c->due_at[c->due_heap[0]] <= now) {
        const int idx = c->due_heap[0];
        due[n++] = static_cast<std::int16_t>(idx);
        const int last = --c->due_count;
        c->due_pos[idx] = -1;
        c->due_at[idx] = 0;
        if (last > 0) {
            c->due_heap[0] = c->due_heap[last];
            c->due_pos[c->due_heap[0]] = 0;
            due_sift_down(c, 0);
        }
    }
    for (int i = 0; i < n; i++) {
        timeslot* t = &c->ts[due[i] / SLOTS_PER_FACILITY][due[i] % SLOTS_PER_FACILITY];
        mtp2_link_run(&t->link, now);
        card_note_deadline(c, &t->link);
    }
}

// One non-blocking pass: a zero epoll timeout services the sockets that are ready now, and then
// the links whose timers are due run once each.
void card_poll(tarnel_emu_card* c) {
    std::uint64_t now = now_ns();
    if (c->configured != 0) {
        epoll_event ev[EPOLL_EVENTS];
        c->rx_syscalls++;
        int n = epoll_wait(c->epfd, ev, EPOLL_EVENTS, 0);
        for (int i = 0; i < n; i++) {
            // The event carries the timeslot index that OPSPARMS registered for the socket.
            std::uint32_t idx = ev[i].data.u32;
            timeslot* t = &c->ts[idx / SLOTS_PER_FACILITY][idx % SLOTS_PER_FACILITY];
            receive_from(c, t, now);
        }
    }
    run_due_links(c, now);
}

// ---------------------------------------------------------------- command checks

// The timeslot of a (facility, slot) that the facility table configures.
timeslot* slot_by_place(tarnel_emu_card* c, std::int32_t facility, std::int32_t slot) {
    // Returns null for an index out of range and for a timeslot that the facility table did not
    // configure.
    if (facility < 0 || facility >= MAX_FACILITIES || slot < 0 || slot >= SLOTS_PER_FACILITY) return nullptr;
    timeslot* t = &c->ts[facility][slot];
    return t->configured != 0 ? t : nullptr;
}

// Only links configured by OPSPARMS resolve; an unmapped pair reads -1.
timeslot* slot_by_link(tarnel_emu_card* c, std::int32_t linkset, std::int32_t link) {
    if (linkset < 0 || linkset >= MAX_LINKSETS || link < 0 || link >= LINKS_PER_LINKSET) return nullptr;
    int idx = c->by_link[linkset][link];
    if (idx < 0) return nullptr;
    return &c->ts[idx / SLOTS_PER_FACILITY][idx % SLOTS_PER_FACILITY];
}

// A buffer's link: configured facility and slot whose link set and link are
// the buffer's.
timeslot* slot_of_buffer(tarnel_emu_card* c, const msu_bfr* b) {
    timeslot* t = slot_by_place(c, b->facility, b->slot);
    if (t == nullptr || t->link.linkset != b->linkset || t->link.link != b->link) return nullptr;
    return t;
}

// Returns nonzero when a NUL lies within the fixed field, so that text fields are not read past
// their size.
int text_terminated(const char* s, std::size_t size) { return std::memchr(s, '\0', size) != nullptr; }

// Returns -1 for an all-zero area and 0 otherwise, following the card's -1/0 flags.
int all_zero(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; i++)
        if (p[i] != 0) return 0;
    return -1;
}

// Facility 0 must be configured. Flags must be exactly 0 or -1. An unconfigured record, and the
// reserved areas of a configured one, must be all zero. Each configured slot needs a link line in
// the file, a link-set and link pair used by no other slot, a terminated name, and timers within
// the limit.
int check_facility_table(const tarnel_emu_card* c, const facility_rec* table) {
    if (table[0].configured != -1) return -EINVAL;   // the daemon only sends it with facility 0
    bool seen[MAX_LINKSETS][LINKS_PER_LINKSET] = {};
    for (int f = 0; f < MAX_FACILITIES; f++) {
        const facility_rec* r = &table[f];
        if (r->configured != 0 && r->configured != -1) return -EINVAL;
        if (r->configured == 0) {
            if (all_zero(reinterpret_cast<const std::uint8_t*>(r), sizeof(*r)) == 0) return -EINVAL;
            continue;
        }
        if (all_zero(r->reserved_4, sizeof(r->reserved_4)) == 0 ||
            all_zero(r->reserved_2420, sizeof(r->reserved_2420)) == 0 ||
            text_terminated(r->card_name, sizeof(r->card_name)) == 0 ||
            (r->clear_channel != 0 && r->clear_channel != 1))
            return -EINVAL;
        for (int s = 0; s < SLOTS_PER_FACILITY; s++) {
            const facility_slot* fs = &r->slots[s];
            if (fs->configured != 0 && fs->configured != -1) return -EINVAL;
            if (fs->configured == 0) continue;
            if (c->ts[f][s].present == 0) return -ENXIO;   // no wire for this timeslot
            if (fs->linkset < 0 || fs->linkset >= MAX_LINKSETS || fs->link < 0 || fs->link >= LINKS_PER_LINKSET)
                return -EINVAL;
            if (seen[fs->linkset][fs->link]) return -EINVAL;   // one link on two timeslots
            seen[fs->linkset][fs->link] = true;
            if (text_terminated(fs->if_name, sizeof(fs->if_name)) == 0) return -EINVAL;
            for (std::uint32_t v : fs->mtp2_timers)
                if (v > MAX_TIMER_US) return -EINVAL;
        }
    }
    return 0;
}

// Accepted once per open. The whole table is checked before any state changes. Each configured
// slot then receives its link identity and timers, a by_link entry, and an epoll registration
// carrying its index.
int do_opsparms(tarnel_emu_card* c, unsigned long arg) {
    if (c->configured != 0) return -EBUSY;
    const auto* table = reinterpret_cast<const facility_rec*>(arg);
    if (table == nullptr) return -EFAULT;
    int rc = check_facility_table(c, table);
    if (rc != 0) return rc;
    std::memcpy(c->table, table, sizeof(c->table));
    std::uint64_t now = now_ns();
    for (int f = 0; f < MAX_FACILITIES; f++)
        for (int s = 0; s < SLOTS_PER_FACILITY; s++) {
            const facility_slot* fs = &c->table[f].slots[s];
            if (c->table[f].configured == 0 || fs->configured == 0) continue;
            timeslot* t = &c->ts[f][s];
            t->configured = -1;
            t->link.linkset = fs->linkset;
            t->link.link = fs->link;
            mtp2_link_set_timers(&t->link, fs->mtp2_timers);
            t->link.opm_since_ns = now;
            c->by_link[fs->linkset][fs->link] = static_cast<std::int16_t>(f * SLOTS_PER_FACILITY + s);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u32 = static_cast<std::uint32_t>(f * SLOTS_PER_FACILITY + s);
            if (epoll_ctl(c->epfd, EPOLL_CTL_ADD, t->fd, &ev) != 0) return -errno;
        }
    c->configured = -1;
    return 0;
}

// The caller id is stored before the command, so any report raised by the command carries it. Any
// refusal by the link, and an unknown request, both give -EINVAL.
int do_lsc(tarnel_emu_card* c, unsigned long request, unsigned long arg) {
    const auto* r = reinterpret_cast<const lsc_request_rec*>(arg);
    if (r == nullptr) return -EFAULT;
    timeslot* t = slot_by_link(c, r->linkset, r->link);
    if (t == nullptr) return -EINVAL;
    mtp2_link* l = &t->link;
    std::uint64_t now = now_ns();
    l->l2_caller = r->caller;
    int rc = -EINVAL;
    switch (request) {
    case TARNEL_IOCS_POWER_ON: rc = mtp2_link_power_on(l, now); break;
    case TARNEL_IOCS_START: rc = mtp2_link_start(l, now); break;
    case TARNEL_IOCS_STOP: rc = mtp2_link_stop(l, now); break;
    case TARNEL_IOCS_EMERGENCY: rc = mtp2_link_emergency(l, 1, now); break;
    case TARNEL_IOCS_EMERGENCY_CEASES: rc = mtp2_link_emergency(l, 0, now); break;
    default: break;
    }
    // The command may start or stop timers, so the deadline heap is updated whatever the result.
    card_note_deadline(c, l);
    return rc != 0 ? -EINVAL : 0;
}

// Returns 1 with one record in the buffer, or 0 when none is waiting. For status records only the
// addressing fields and the type are written.
int do_getmsu(tarnel_emu_card* c, unsigned long arg) {
    auto* b = reinterpret_cast<msu_bfr*>(arg);
    if (b == nullptr) return -EFAULT;
    // An empty queue is refilled by a poll of the sockets until the drain
    // has handed out DRAIN_RECORDS records: a drain takes what arrives while
    // it runs, and still ends however fast the neighbours send.
    if (c->up_count == 0 && c->drain_records < DRAIN_RECORDS) card_poll(c);
    if (c->up_count == 0) {
        c->drain_records = 0;
        return 0;
    }
    c->drain_records++;
    const up_msg* m = &c->up[c->up_head];
    b->facility = m->facility;
    b->slot = m->slot;
    b->linkset = m->linkset;
    b->link = m->link;
    b->l2_caller = m->l2_caller;
    b->msg_type = m->msg_type;
    if (m->msg_type == MSG_TYPE_MSU) {
        // Header octets as received, the MSU, and the two trailing octets.
        std::memcpy(b->data, m->su, static_cast<std::size_t>(m->su_length));
        b->data[m->su_length] = 0;
        b->data[m->su_length + 1] = 0;
        // Example: a received MSU of 5 octets has a su_length of 3 + 5 = 8, so length becomes 10,
        // with data[8] and data[9] set to zero.
        b->length = m->su_length + TRAILER_OCTETS;
    }
    c->up_head = (c->up_head + 1) % UP_QUEUE;
    c->up_count--;
    return 1;
}

// Takes the MSU from a buffer laid out like GETMSU's. Example: length 10 gives n = 10 - 3 - 2 = 5
// MSU octets starting at data[3].
int do_putmsu(tarnel_emu_card* c, unsigned long arg) {
    const auto* b = reinterpret_cast<const msu_bfr*>(arg);
    if (b == nullptr) return -EFAULT;
    timeslot* t = slot_of_buffer(c, b);
    if (t == nullptr) return -EINVAL;
    int n = b->length - MTP2_HEADER_OCTETS - TRAILER_OCTETS;
    if (n < MTP2_MSU_MIN || n > MTP2_MSU_MAX) return -EINVAL;
    if (t->link.state == MTP2_STATE_POWER_OFF) return -EINVAL;
    // A refusal by the link, meaning its buffer is full, is reported as -ENOBUFS.
    if (mtp2_link_put_msu(&t->link, b->data + MTP2_HEADER_OCTETS, n, now_ns()) != 0) return -ENOBUFS;
    card_note_deadline(c, &t->link);
    return 0;
}

// Returns 1 with the next retrieved MSU, header first, followed by the two-octet trailer, or 0
// when none remains. The deadline is updated before returning because retrieval can change the
// link's timers.
int do_getretrieved(tarnel_emu_card* c, unsigned long arg) {
    auto* b = reinterpret_cast<msu_bfr*>(arg);
    if (b == nullptr) return -EFAULT;
    timeslot* t = slot_of_buffer(c, b);
    if (t == nullptr) return -EINVAL;
    int n = mtp2_link_retrieve(&t->link, b->data, b->data + MTP2_HEADER_OCTETS, now_ns());
    card_note_deadline(c, &t->link);
    if (n == 0) return 0;
    b->data[MTP2_HEADER_OCTETS + n] = 0;
    b->data[MTP2_HEADER_OCTETS + n + 1] = 0;
    b->length = n + MTP2_HEADER_OCTETS + TRAILER_OCTETS;
    return 1;
}

int do_retrieval(tarnel_emu_card* c, unsigned long arg) {
    // The argument packs mode, facility and slot into octets 0, 1 and 2. Example: 0x0205FF turns
    // retrieval on for facility 5, slot 2.
    if (arg > 0xFFFFFFUL) return -EINVAL;   // octet 3 (and above) must be zero
    unsigned mode = arg & 0xFF;
    timeslot* t = slot_by_place(c, static_cast<std::int32_t>((arg >> 8) & 0xFF),
                                static_cast<std::int32_t>((arg >> 16) & 0xFF));
    if (t == nullptr || (mode != 0xFF && mode != 0x00)) return -EINVAL;
    mtp2_link_retrieval(&t->link, mode == 0xFF ? 1 : 0, now_ns());
    card_note_deadline(c, &t->link);
    return 0;
}

// Status 2 returns a BSNT and status 1 returns none. A config line "bsnt off" forces status 1 even
// when the link has a value.
int do_getbsnt(tarnel_emu_card* c, unsigned long arg) {
    auto* r = reinterpret_cast<bsnt_request_rec*>(arg);
    if (r == nullptr) return -EFAULT;
    timeslot* t = slot_by_link(c, r->linkset, r->link);
    if (t == nullptr) return -EINVAL;
    std::uint8_t bsnt = 0;
    if (c->bsnt_enabled != 0 && mtp2_link_bsnt(&t->link, &bsnt) != 0) {
        r->bsnt = bsnt;
        r->status = 2;
    } else {
        r->bsnt = 0;
        r->status = 1;
    }
    return 0;
}

// Fills one row per configured timeslot, in facility and slot order, up to LINK_LOAD_ENTRIES rows.
// Reading a link also restarts its load counting. When the table has room left, a row with linkset
// -1 ends it.
int do_getopm(tarnel_emu_card* c, unsigned long arg) {
    auto* table = reinterpret_cast<link_load_entry*>(arg);
    if (table == nullptr) return -EFAULT;
    std::uint64_t now = now_ns();
    int i = 0;
    for (auto& row : c->ts)
        for (auto& t : row) {
            if (t.configured == 0 || i >= LINK_LOAD_ENTRIES) continue;
            link_load_entry* e = &table[i++];
            e->linkset = t.link.linkset;
            e->link = t.link.link;
            mtp2_link_load(&t.link, now, &e->total_octets, &e->msu_octets);
        }
    if (i < LINK_LOAD_ENTRIES) table[i].linkset = -1;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- card instances

tarnel_emu_card* tarnel_emu_card_open(const char* conf_file, char* why, unsigned long why_size) {
    // Value-initialised, so rings, tap and counters start null or zero. The 0xFF fills set the
    // by_link and due_pos entries to -1.
    auto* c = new tarnel_emu_card();
    std::memset(c->by_link, 0xFF, sizeof(c->by_link));
    std::memset(c->due_pos, 0xFF, sizeof(c->due_pos));
    c->bsnt_enabled = -1;
    c->epfd = -1;
    for (auto& row : c->ts)
        for (auto& t : row) {
            // Gives every timeslot the link defaults before the file is read, so that
            // parse_link_line can overwrite rate, onset and cease.
            mtp2_link_init(&t.link, nullptr, 0);
            t.fd = -1;
        }
    // The file is read before any heap, socket or epoll resource exists. close only frees what has
    // been allocated: fds are -1 and rings are null.
    if (read_conf(c, conf_file, why, why_size) != 0) {
        tarnel_emu_card_close(c);
        return nullptr;
    }
    c->up = new up_msg[UP_QUEUE];
    c->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (c->epfd < 0) {
        set_why(why, why_size, "epoll_create1: %s", std::strerror(errno));
        tarnel_emu_card_close(c);
        return nullptr;
    }
    for (int f = 0; f < MAX_FACILITIES; f++)
        for (int s = 0; s < SLOTS_PER_FACILITY; s++) {
            timeslot* t = &c->ts[f][s];
            if (t->present == 0) continue;
            // mtp2_link_init resets the fields that the file set, so they are saved and restored
            // after the link gets its ring.
            mtp2_link saved = t->link;
            t->ring = new mtp2_msu_slot[t->buffer];
            mtp2_link_init(&t->link, t->ring, t->buffer);
            t->link.facility = f;
            t->link.slot = s;
            t->link.bit_rate = saved.bit_rate;
            t->link.onset = saved.onset;
            t->link.cease = saved.cease;
            t->link.env = mtp2_env{c, link_send, link_report};
            // The socket is non-blocking for the MSG_DONTWAIT paths. connect fixes the destination
            // for send and makes the kernel deliver only datagrams coming from the remote
            // endpoint.
            t->fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (t->fd < 0 || bind(t->fd, reinterpret_cast<sockaddr*>(&t->local), sizeof(t->local)) != 0 ||
                connect(t->fd, reinterpret_cast<sockaddr*>(&t->remote), sizeof(t->remote)) != 0) {
                char a[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &t->local.sin_addr, a, sizeof(a));
                set_why(why, why_size, "facility %d slot %d: socket on %s:%u: %s", f, s, a, ntohs(t->local.sin_port),
                        std::strerror(errno));
                tarnel_emu_card_close(c);
                return nullptr;
            }
        }
    return c;
}

// Accepts a partly opened card as well: closed descriptors are marked -1, and delete[] of a null
// ring or queue does nothing.
void tarnel_emu_card_close(tarnel_emu_card* c) {
    if (c == nullptr) return;
    for (auto& row : c->ts)
        for (auto& t : row) {
            if (t.fd >= 0) close(t.fd);
            delete[] t.ring;
        }
    if (c->epfd >= 0) close(c->epfd);
    delete[] c->up;
    delete c;
}

// OPSPARMS is the only request served before configuration. Until then, the card's own requests
// fail with -EINVAL and unknown ones with -ENOTTY.
int tarnel_emu_card_ioctl(tarnel_emu_card* c, unsigned long request, unsigned long arg) {
    if (c == nullptr) return -ENODEV;
    if (request == TARNEL_IOCS_OPSPARMS) return do_opsparms(c, arg);
    if (c->configured == 0) {
        // Nothing works before the facility table.
        switch (request) {
        case TARNEL_IOCS_POWER_ON: case TARNEL_IOCS_EMERGENCY: case TARNEL_IOCS_EMERGENCY_CEASES:
        case TARNEL_IOCS_START: case TARNEL_IOCG_GETMSU: case TARNEL_IOCS_PUTMSU:
        case TARNEL_IOCX_GETRETRIEVED: case TARNEL_IOCS_RETRIEVAL: case TARNEL_IOCX_GETBSNT:
        case TARNEL_IOCS_STOP: case TARNEL_IOCG_GETOPM:
            return -EINVAL;
        default:
            return -ENOTTY;
        }
    }
    switch (request) {
    case TARNEL_IOCS_POWER_ON:
    case TARNEL_IOCS_EMERGENCY:
    case TARNEL_IOCS_EMERGENCY_CEASES:
    case TARNEL_IOCS_START:
    case TARNEL_IOCS_STOP: return do_lsc(c, request, arg);
    case TARNEL_IOCG_GETMSU: return do_getmsu(c, arg);
    case TARNEL_IOCS_PUTMSU: return do_putmsu(c, arg);
    case TARNEL_IOCX_GETRETRIEVED: return do_getretrieved(c, arg);
    case TARNEL_IOCS_RETRIEVAL: return do_retrieval(c, arg);
    case TARNEL_IOCX_GETBSNT: return do_getbsnt(c, arg);
    case TARNEL_IOCG_GETOPM: return do_getopm(c, arg);
    default: return -ENOTTY;
    }
}

void tarnel_emu_card_poll(tarnel_emu_card* c) {
    if (c != nullptr) card_poll(c);
}

tarnel_emu_card* tarnel_emu_default_card() { return default_card; }

int tarnel_emu_card_wait_fd(const tarnel_emu_card* c) { return c != nullptr ? c->epfd : -1; }

// Returns 1 while records are waiting, an instant that has already passed, so a caller asks for
// them at once. Otherwise returns the earliest link deadline, or 0 when no link has one.
std::uint64_t tarnel_emu_card_next_due(const tarnel_emu_card* c) {
    if (c == nullptr) return 0;
    if (c->up_count > 0) return 1;
    return c->due_count > 0 ? c->due_at[c->due_heap[0]] : 0;
}

int tarnel_emu_wait_fd() { return tarnel_emu_card_wait_fd(default_card); }

std::uint64_t tarnel_emu_next_due() { return tarnel_emu_card_next_due(default_card); }

// Exposes the link of any timeslot named in the file, configured or not, and null for the others.
const mtp2_link* tarnel_emu_card_link(tarnel_emu_card* c, int facility, int slot) {
    if (c == nullptr || facility < 0 || facility >= MAX_FACILITIES || slot < 0 || slot >= SLOTS_PER_FACILITY)
        return nullptr;
    return c->ts[facility][slot].present != 0 ? &c->ts[facility][slot].link : nullptr;
}

// Arms the drop hook: the nth signal unit sent on the timeslot from now, or the nth MSU when
// msu_only is set, is not sent. An nth of 0 disarms it.
void tarnel_emu_card_drop(tarnel_emu_card* c, int facility, int slot, unsigned nth, int msu_only) {
    if (tarnel_emu_card_link(c, facility, slot) == nullptr) return;
    timeslot* t = &c->ts[facility][slot];
    t->drop_nth = nth;
    t->drop_seen = 0;
    t->drop_msu_only = msu_only;
}

void tarnel_emu_card_hold(tarnel_emu_card* c, int facility, int slot, int on) {
    if (tarnel_emu_card_link(c, facility, slot) == nullptr) return;
    c->ts[facility][slot].hold_msus = on != 0 ? -1 : 0;
}

// Sends octets as they are, bypassing the link, its sequence numbers, the hooks and the tap.
void tarnel_emu_card_send_raw(tarnel_emu_card* c, int facility, int slot, const std::uint8_t* octets, int length) {
    if (tarnel_emu_card_link(c, facility, slot) == nullptr || length < 0) return;
    (void)send(c->ts[facility][slot].fd, octets, static_cast<std::size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void tarnel_emu_card_repeat(tarnel_emu_card* c, int facility, int slot, unsigned nth, int msu_only) {
    if (tarnel_emu_card_link(c, facility, slot) == nullptr) return;
    timeslot* t = &c->ts[facility][slot];
    t->repeat_nth = nth;
    t->repeat_seen = 0;
    t->repeat_msu_only = msu_only;
}

void tarnel_emu_card_set_tap(tarnel_emu_card* c, tarnel_emu_tap_fn fn, void* ctx) {
    if (c == nullptr) return;
    c->tap = fn;
    c->tap_ctx = ctx;
}

std::uint64_t tarnel_emu_card_rx_syscalls(const tarnel_emu_card* c) { return c != nullptr ? c->rx_syscalls : 0; }

// ---------------------------------------------------------------- the default card

int tarnel_emu_open(const char* conf_file, char* why, unsigned long why_size) {
    // Any earlier default card is closed first. A failed open leaves no default card.
    tarnel_emu_close();
    default_card = tarnel_emu_card_open(conf_file, why, why_size);
    return default_card != nullptr ? 0 : -1;
}

int tarnel_emu_ioctl(int, unsigned long request, unsigned long arg) {
    return tarnel_emu_card_ioctl(default_card, request, arg);
}

void tarnel_emu_close() {
    tarnel_emu_card_close(default_card);
    default_card = nullptr;
}
