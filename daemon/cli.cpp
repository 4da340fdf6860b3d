// Operator command channel: one command datagram per main-loop pass at most,
// dispatched by its code, answered with one reply datagram to the configured
// remote address.  Also the status snapshot that the operator tool reads: a
// small text file under the private root, rewritten at most once a second (and
// at once on SIGUSR1) through a temporary file and a rename, so a reader never
// sees half a snapshot.  The main loop formats it; a writer thread puts it on
// disk.
#include "daemon/cli.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/fwmsg.hpp"
#include "common/toolbox.hpp"
#include "common/udp_sockets.hpp"
#include "daemon/init.hpp"
#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_ids.hpp"
#include "daemon/mtp3_slm.hpp"
#include "daemon/mtp3_smh.hpp"
#include "daemon/mtp3_srm.hpp"
#include "daemon/mtp3_stm.hpp"
#include "daemon/mtp3_timer.hpp"

cli_link_counters cli_counters[MAX_LINKSETS][LINKS_PER_LINKSET];

namespace {
constexpr const char* FILE_NAME = "cli";
log_rate_limit cli_sender_limit;   // datagrams from strangers can come without end
constexpr int VERBOSE_GROUP_CLI = 20;

// The received datagram, and the command words handed to the handlers: the
// words a datagram does not carry read as zero, never as what an earlier
// datagram left behind.
std::uint8_t cli_buffer[CLI_BUFFER_SIZE];
std::uint8_t cli_command[CLI_CMD_WORDS * 4];

std::uint8_t cli_reply_buffer[8 + CLI_REPLY_TEXT_MAX];

// Heading codes an operator may inject: the transfer messages (H0 4: TFP 1,
// TFR 3, TFA 5) and the route set tests (H0 5: RST 1, RSR 2), Q.704 15.3/15.5.
bool srm_heading_legal(std::uint32_t h0, std::uint32_t h1) {
    if (h0 == SNM_H0_TFM) return h1 == SNM_H1_TFP || h1 == SNM_H1_TFR || h1 == SNM_H1_TFA;
    if (h0 == SNM_H0_RSM) return h1 == SNM_H1_RST || h1 == SNM_H1_RSR;
    return false;
}
constexpr std::uint32_t PC_MAX = PC_MASK;  // 14-bit ITU signalling point code

void put_le32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

int cli_ready() { return -1; }

// The configured operator address, or false when it is no IPv4 address.
bool remote_address(in_addr* out) { return inet_pton(AF_INET, box_config.cli_remote_addr, out) == 1; }

// Only the configured operator address may command the node.  Looks at the
// waiting datagram without taking it; a datagram from anyone else is taken,
// dropped and warned about.  True when a datagram from the operator waits.
bool sender_accepted() {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    std::uint8_t probe;
    const ssize_t n = recvfrom(cli_fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                               &from_len);
    if (n < 0) return true;  // check_socket_wc reports the error
    in_addr operator_addr{};
    if (from.sin_family == AF_INET && remote_address(&operator_addr) &&
        from.sin_addr.s_addr == operator_addr.s_addr)
        return true;
    char text[INET_ADDRSTRLEN] = "?";
    (void)inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    (void)recv(cli_fd, cli_buffer, sizeof cli_buffer, MSG_DONTWAIT);
    log_warning_limited(cli_sender_limit, FILE_NAME, "check_cli_socket", 0, "command from unknown sender refused:address/port follow", text,
                static_cast<std::uint32_t>(ntohs(from.sin_port)));
    return false;
}
}  // namespace

std::uint32_t cli_cmd_word(const std::uint8_t* command, std::size_t i) {
    const std::uint8_t* p = command + 4 * i;
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void check_cli_socket() {
    if (cli_fd < 0 || cli_fd >= FD_SETSIZE || !FD_ISSET(cli_fd, &read_fds)) return;
    if (!sender_accepted()) return;
    (void)check_socket_wc(cli_fd, cli_buffer, sizeof cli_buffer, MSG_DONTWAIT, discrim_cli_msg);
}

void discrim_cli_msg(std::uint8_t* command, int length) {
    std::size_t have = length > 0 ? static_cast<std::size_t>(length) : 0;
    if (have > sizeof cli_command) have = sizeof cli_command;
    std::memset(cli_command, 0, sizeof cli_command);
    if (have > 0) std::memcpy(cli_command, command, have);
    const std::uint32_t code = cli_cmd_word(cli_command, 0);
    log_info(FILE_NAME, "discrim_cli_msg", VERBOSE_GROUP_CLI, "message arrived:len/type/size follows",
             static_cast<std::uint32_t>(length), code, cli_cmd_word(cli_command, 1));
    switch (code) {
    case CLI_CMD_VERBOSE: cli_recv_cmd_log_verbose(cli_command); break;
    case CLI_CMD_SHOWMSU: cli_recv_cmd_showmsu(cli_command); break;
    case CLI_CMD_LINK_START:
    case CLI_CMD_LINK_STOP:
    case CLI_CMD_LINK_INHIBIT:
    case CLI_CMD_LINK_TEST:
    case CLI_CMD_LINK_UNINHIBIT:
    case CLI_CMD_TRA: cli_recv_cmd_lset_link(cli_command); break;
    case CLI_CMD_INJECT_SRM: cli_recv_cmd_inject_srm(cli_command); break;
    default:
        log_command("unknown cli command; command follows", code);
        cli_reply(CLI_REPLY_UNKNOWN);
        break;
    }
}

void cli_recv_cmd_log_verbose(std::uint8_t* command) {
    const std::uint32_t on = cli_cmd_word(command, 2);
    const std::uint32_t group = cli_cmd_word(command, 3);
    log_info(FILE_NAME, "cli_recv_cmd_log_verbose", VERBOSE_GROUP_CLI, "received command", on);
    if (on != 0) {
        log_command("verbose mode on:verbose group follows", group);
        log_set_verbose(-1, static_cast<int>(group));
    } else {
        log_command("verbose mode", "off");
        log_set_verbose(0, 0);
    }
    cli_reply(CLI_REPLY_SUCCESS);
}

void cli_recv_cmd_showmsu(std::uint8_t* command) {
    const std::uint32_t on = cli_cmd_word(command, 2);
    log_info(FILE_NAME, "cli_recv_cmd_showmsu", VERBOSE_GROUP_CLI, "received command", on);
    if (on != 0) {
        log_command("showmsu", "on");
        show_msu = -1;
        open_msu_file();
    } else {
        log_command("showmsu", "off");
        show_msu = 0;
    }
    cli_reply(CLI_REPLY_SUCCESS);
}

void cli_recv_cmd_lset_link(std::uint8_t* command) {
    const std::uint32_t code = cli_cmd_word(command, 0);
    const std::uint32_t ls_word = cli_cmd_word(command, 3);
    const std::uint32_t link_word = cli_cmd_word(command, 4);
    log_info(FILE_NAME, "cli_recv_cmd_lset_link", VERBOSE_GROUP_CLI, "msg-type/lset/link follow", code, ls_word,
             link_word);
    // Indices are checked before any table is touched.
    if (ls_word >= static_cast<std::uint32_t>(MAX_LINKSETS)) {
        log_warning(FILE_NAME, "cli_recv_cmd_lset_link", 0, "link set index out of range:lset/link follow", ls_word,
                    link_word);
        cli_reply(CLI_REPLY_NO_LINKSET);
        return;
    }
    const int linkset = static_cast<int>(ls_word);
    if (box_config.linksets[linkset].configured == 0) {
        cli_reply(CLI_REPLY_NO_LINKSET);
        return;
    }
    if (link_word >= static_cast<std::uint32_t>(LINKS_PER_LINKSET)) {
        log_warning(FILE_NAME, "cli_recv_cmd_lset_link", 0, "link index out of range:lset/link follow", ls_word,
                    link_word);
        cli_reply(CLI_REPLY_NO_LINK);
        return;
    }
    const int link = static_cast<int>(link_word);
    if (box_config.linksets[linkset].links[link].configured == 0) {
        cli_reply(CLI_REPLY_NO_LINK);
        return;
    }
    switch (code) {
    case CLI_CMD_LINK_START: mtp3_lsac(LSAC_CAUSE_ACTIVATE_LINK, nullptr, linkset, link, CALLER_OPERATOR); break;
    case CLI_CMD_LINK_STOP: mtp3_lsac(LSAC_CAUSE_DEACTIVATE_LINK, nullptr, linkset, link, CALLER_OPERATOR); break;
    case CLI_CMD_LINK_INHIBIT: send_snm_h0h1(linkset, link, SNM_H0_MIM, SNM_H1_LIN, CALLER_OPERATOR); break;
    case CLI_CMD_LINK_TEST: send_snm_h0h1(linkset, link, SNM_H0_MIM, SNM_H1_LLT, CALLER_OPERATOR); break;
    case CLI_CMD_LINK_UNINHIBIT: send_snm_h0h1(linkset, link, SNM_H0_MIM, SNM_H1_LUN, CALLER_OPERATOR); break;
    case CLI_CMD_TRA: send_snm_h0h1(linkset, link, SNM_H0_TRM, SNM_H1_TRA, CALLER_OPERATOR); break;
    default: break;  // only the link codes are dispatched here
    }
    cli_reply(CLI_REPLY_SUCCESS);
}

void cli_recv_cmd_inject_srm(std::uint8_t* command) {
    const std::uint32_t dpc = cli_cmd_word(command, 2);
    const std::uint32_t cpc = cli_cmd_word(command, 3);
    const std::uint32_t h0 = cli_cmd_word(command, 4);
    const std::uint32_t h1 = cli_cmd_word(command, 5);
    log_info(FILE_NAME, "cli_recv_cmd_inject_srm", VERBOSE_GROUP_CLI, "dpc/cpc/H0/H1 follow", dpc, cpc, h0, h1);
    // Route management would end the process on an illegal heading; an
    // operator's typing error is refused here instead and nothing is sent.
    if (dpc > PC_MAX || cpc > PC_MAX) {
        log_warning(FILE_NAME, "cli_recv_cmd_inject_srm", 0, "point code beyond 14 bits refused:dpc/cpc/H0/H1 follow",
                    dpc, cpc, h0, h1);
        cli_reply(CLI_REPLY_BAD_PC);
        return;
    }
    if (!srm_heading_legal(h0, h1)) {
        log_warning(FILE_NAME, "cli_recv_cmd_inject_srm", 0, "illegal heading code refused:dpc/cpc/H0/H1 follow", dpc,
                    cpc, h0, h1);
        cli_reply(CLI_REPLY_BAD_HEADING);
        return;
    }
    mtp3_srm_send_msg(dpc, cpc, static_cast<int>(h0), static_cast<int>(h1));
    cli_reply(CLI_REPLY_SUCCESS);
}

void sendto_cli_exception() { log_warning(FILE_NAME, "sendto_cli_exception", 0, "sendto failed", ""); }

void cli_reply(const char* text) {
    std::size_t n = std::strlen(text);
    if (n > CLI_REPLY_TEXT_MAX) n = CLI_REPLY_TEXT_MAX;
    put_le32(cli_reply_buffer, CLI_REPLY_CODE);
    put_le32(cli_reply_buffer + 4, static_cast<std::uint32_t>(n + 8));
    std::memcpy(cli_reply_buffer + 8, text, n);
    // The socket layer ends the process on a destination that is no address;
    // a reply is never worth that.
    in_addr probe{};
    if (!remote_address(&probe)) {
        log_warning(FILE_NAME, "cli_reply", 0, "remote address is no IPv4 address:address follows",
                    box_config.cli_remote_addr);
        return;
    }
    sendto_socket(cli_ready, sendto_cli_exception, cli_fd, box_config.cli_remote_addr, box_config.cli_remote_port,
                  cli_reply_buffer, n + 8);
}

// ---------------------------------------------------------------- status snapshot
//
// The main loop only formats the snapshot into a static buffer; a writer
// thread puts it on disk.  Opening, writing and renaming a file can stall for
// as long as the disk is busy (a rename over an existing file starts its
// writeback on ext4), and the main thread must never wait on that: a stalled
// main loop starves the links, and a far end whose timers run out takes them
// down.  The buffer is guarded by one mutex that the writer holds while it
// writes; the main thread only tries it, and when the writer is still busy
// with the previous snapshot the new one is skipped and counted.

namespace {
constexpr std::uint32_t STATUS_CHECK_PASSES = 64;  // the clock is read every 64th pass

// Longest line of each kind (widest values, longest state names).
constexpr std::size_t STATUS_HEAD_MAX = 256;          // the six lines before the link sets
constexpr std::size_t STATUS_LINKSET_LINE_MAX = 80;   // "linkset %d %u %s %d %d"
constexpr std::size_t STATUS_LINK_LINE_MAX = 160;     // "link %d %d %s" and five 64-bit counters
constexpr std::size_t STATUS_ROUTE_LINE_MAX = 80;     // "route %d %u %s %s"
constexpr std::size_t STATUS_END_MAX = 8;
// Room for the largest node: every link set, every link and every route.
constexpr std::size_t STATUS_SNAPSHOT_SIZE =
    STATUS_HEAD_MAX + STATUS_LINKSET_LINE_MAX * MAX_LINKSETS +
    STATUS_LINK_LINE_MAX * MAX_LINKSETS * LINKS_PER_LINKSET + STATUS_ROUTE_LINE_MAX * MAX_ROUTES + STATUS_END_MAX;
static_assert(STATUS_LINK_LINE_MAX >= 5 + 11 + 1 + 11 + 1 + 14 + 5 * 21 + 1, "link line fits");
static_assert(STATUS_LINKSET_LINE_MAX >= 8 + 11 + 1 + 10 + 1 + 8 + 1 + 11 + 1 + 11 + 1, "link set line fits");
static_assert(STATUS_ROUTE_LINE_MAX >= 6 + 11 + 1 + 10 + 1 + 12 + 1 + 20 + 1, "route line fits");

// Main thread only.
bool status_enabled = false;  // only a node that has started writes a snapshot
std::int64_t status_last_sec = -1;
std::uint32_t status_pass;
bool status_force_pending;    // a forced snapshot waits for the writer
std::uint64_t status_skipped;
log_rate_limit status_skip_limit;

// The snapshot handed to the writer; guarded by status_mutex.
pthread_mutex_t status_mutex = PTHREAD_MUTEX_INITIALIZER;
char status_text[STATUS_SNAPSHOT_SIZE];
std::size_t status_len;
bool status_overflow;
bool status_pending;          // formatted, not yet written
bool status_pending_forced;   // ... and asked for on SIGUSR1

// Writer thread.  The paths are fixed before it starts and only read after.
pthread_t status_thread;
bool status_thread_running = false;  // main thread only
sem_t status_wakeup;
std::atomic<bool> status_stop{false};
std::atomic<bool> status_forced_failed{false};  // a forced snapshot could not be written
char status_path[1024];
char status_tmp_path[1100];

__attribute__((format(printf, 1, 2))) void status_printf(const char* fmt, ...) {
    if (status_overflow) return;
    const std::size_t room = sizeof status_text - status_len;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(status_text + status_len, room, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<std::size_t>(n) >= room) {
        status_overflow = true;
        return;
    }
    status_len += static_cast<std::size_t>(n);
}

const char* link_state_name(const ls_link& l) {
    if (l.coip != 0) return "changeover";
    if (l.cbip != 0) return "changeback";
    switch (l.lsac_state) {
    case LSAC_STATE_ACTIVE: return (l.lin != 0 || l.rin != 0) ? "inhibited" : "in-service";
    case LSAC_STATE_ARS: return "aligning";
    default: return "out-of-service";
    }
}

bool block_has_arp(const route_path& p, int arp) {
    return p.arp_a == arp || (p.ls_b >= 0 && p.arp_b == arp);
}

// Which route block carries traffic to the route's destination, in the order
// routing tries them; "-" when none does.  Writes nothing to the log.
const char* route_via(const route_rec& r) {
    struct choice {
        const route_path* block;
        int arp;
        const char* name;
    };
    const choice order[] = {{&r.primary, TFA_SIGNAL, "primary"},
                            {&r.alternate, TFA_SIGNAL, "alternate"},
                            {&r.primary, TFR_SIGNAL, "primary-restricted"},
                            {&r.alternate, TFR_SIGNAL, "alternate-restricted"}};
    for (const choice& c : order) {
        const int path = c.block->path;
        if (path < 0 || path >= MAX_PATHS) continue;
        if (sls_table_link_count(path) == 0) continue;
        if (block_has_arp(*c.block, c.arp)) return c.name;
    }
    return "-";
}

// Formats the node's state into status_text (caller holds status_mutex).
// False when it does not fit, which the sizes above rule out.
bool status_format() {
    status_len = 0;
    status_overflow = false;
    status_printf("velarn-status 1\n");
    status_printf("time %lld\n", static_cast<long long>(std::time(nullptr)));
    status_printf("pid %ld\n", static_cast<long>(getpid()));
    status_printf("own_pc %u\n", box_config.own_pc);
    status_printf("pool %zu %zu\n", mtp3_bfree_count(), MSU_POOL_SIZE);
    status_printf("timers %d\n", mtp3_timer_count());
    for (int ls = 0; ls < MAX_LINKSETS; ++ls) {
        const linkset_rec& s = box_config.linksets[ls];
        if (s.configured == 0) continue;
        int configured = 0, active = 0;
        for (const ls_link& l : s.links) {
            if (l.configured == 0) continue;
            configured++;
            if (l.lsac_state == LSAC_STATE_ACTIVE) active++;
        }
        status_printf("linkset %d %u %s %d %d\n", ls, s.apc, s.llsc_state == LLSC_STATE_ACTIVE ? "active" : "inactive",
                      configured, active);
    }
    for (int ls = 0; ls < MAX_LINKSETS; ++ls) {
        const linkset_rec& s = box_config.linksets[ls];
        if (s.configured == 0) continue;
        for (int k = 0; k < LINKS_PER_LINKSET; ++k) {
            const ls_link& l = s.links[k];
            if (l.configured == 0) continue;
            const cli_link_counters& c = cli_counters[ls][k];
            status_printf("link %d %d %s %llu %llu %llu %llu %llu\n", ls, k, link_state_name(l),
                          static_cast<unsigned long long>(c.msu_rx), static_cast<unsigned long long>(c.octets_rx),
                          static_cast<unsigned long long>(c.msu_tx), static_cast<unsigned long long>(c.octets_tx),
                          static_cast<unsigned long long>(c.changeovers));
        }
    }
    for (int i = 0; i < MAX_ROUTES; ++i) {
        const route_rec& r = route_table[i];
        if (r.configured == 0) break;
        const char* via = route_via(r);
        status_printf("route %d %u %s %s\n", i, r.dpc, via[0] == '-' ? "inaccessible" : "accessible", via);
    }
    status_printf("end\n");
    return !status_overflow;
}

bool status_paths_set() {
    if (root_path(status_path, sizeof status_path, CLI_STATUS_FILE) != 0) return false;
    const int n = std::snprintf(status_tmp_path, sizeof status_tmp_path, "%s.tmp", status_path);
    return n > 0 && static_cast<std::size_t>(n) < sizeof status_tmp_path;
}

// Puts status_text on disk: temporary file, then rename, so a reader never
// sees half a snapshot (caller holds status_mutex).  0 on success.
int status_file_write() {
    const int fd = open(status_tmp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    std::size_t done = 0;
    bool ok = true;
    while (done < status_len) {
        const ssize_t w = write(fd, status_text + done, status_len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(w);
    }
    if (close(fd) != 0 || !ok) {
        (void)unlink(status_tmp_path);
        return -1;
    }
    return std::rename(status_tmp_path, status_path) == 0 ? 0 : -1;
}

// The writer: waits for a snapshot, writes it, and ends when told to (after
// writing the one it was given last).  It writes no log line: only the main
// thread formats those, so a failure is noted for the main thread to report.
void* status_writer(void*) {
    // Signals are the main loop's business.  Start-up creates this thread
    // with the loop's signals (SIGINT, SIGTERM, SIGHUP, SIGUSR1) already
    // blocked, so none reaches it even before this line; here it blocks every
    // other asynchronous signal as well.
    sigset_t all;
    sigfillset(&all);
    for (int sync_signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&all, sync_signal);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
        while (sem_wait(&status_wakeup) != 0) {
        }
        pthread_mutex_lock(&status_mutex);
        if (status_pending) {
            status_pending = false;
            if (status_file_write() != 0 && status_pending_forced) status_forced_failed.store(true);
        }
        pthread_mutex_unlock(&status_mutex);
        if (status_stop.load()) return nullptr;
    }
}

enum class status_offer_result { HANDED, BUSY, FAILED };

// Formats a snapshot and hands it to the writer, or finds the writer busy.
// Never waits.
status_offer_result status_offer(bool forced) {
    if (pthread_mutex_trylock(&status_mutex) != 0) return status_offer_result::BUSY;
    if (!status_format()) {
        pthread_mutex_unlock(&status_mutex);
        return status_offer_result::FAILED;
    }
    const bool was_pending = status_pending;
    status_pending = true;
    status_pending_forced = forced || (was_pending && status_pending_forced);
    pthread_mutex_unlock(&status_mutex);
    if (!was_pending) (void)sem_post(&status_wakeup);
    return status_offer_result::HANDED;
}
}  // namespace

int cli_status_write() {
    pthread_mutex_lock(&status_mutex);
    int rc = -1;
    if (status_paths_set() && status_format()) rc = status_file_write();
    pthread_mutex_unlock(&status_mutex);
    return rc;
}

void cli_status_start() {
    if (status_thread_running) return;
    status_last_sec = -1;
    status_pass = 0;
    status_force_pending = false;
    status_skipped = 0;
    status_pending = false;
    status_stop.store(false);
    status_forced_failed.store(false);
    if (!status_paths_set()) {
        log_warning(FILE_NAME, "cli_status_start", 0, "status snapshot path too long:file follows", CLI_STATUS_FILE);
        return;
    }
    if (sem_init(&status_wakeup, 0, 0) != 0) {
        log_warning(FILE_NAME, "cli_status_start", 0, "status snapshot writer not started:errno follows", errno);
        return;
    }
    // The writer does plain file work: ordinary scheduling, a small stack.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 262144);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    sched_param sp{};
    sp.sched_priority = 0;
    pthread_attr_setschedparam(&attr, &sp);
    const int rc = pthread_create(&status_thread, &attr, status_writer, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        sem_destroy(&status_wakeup);
        log_warning(FILE_NAME, "cli_status_start", 0, "status snapshot writer not started:errno follows", rc);
        return;
    }
    status_thread_running = true;
    status_enabled = true;
}

void cli_status_stop() {
    status_enabled = false;
    if (!status_thread_running || pthread_equal(pthread_self(), status_thread)) return;
    status_stop.store(true);
    (void)sem_post(&status_wakeup);
    // A writer held up by the disk is waited for a while; one that never
    // comes back is left to the end of the process.
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 5;
    if (pthread_timedjoin_np(status_thread, nullptr, &deadline) != 0) return;
    status_thread_running = false;
    sem_destroy(&status_wakeup);
}

std::uint64_t cli_status_skipped() { return status_skipped; }

void cli_status_tick(int forced) {
    if (!status_enabled) return;
    if (forced == 0 && !status_force_pending && (status_pass++ % STATUS_CHECK_PASSES) != 0) return;
    cli_status_tick_clocked(forced);
}

void cli_status_tick_clocked(int forced) {
    if (!status_enabled) return;
    if (status_forced_failed.exchange(false))
        log_warning(FILE_NAME, "cli_status_tick", 0, "status snapshot not written:file follows", CLI_STATUS_FILE);
    // A forced snapshot the writer could not take yet is tried again on
    // every pass until it is handed over; it is counted as skipped once.
    const bool retry = status_force_pending;
    if (forced != 0) status_force_pending = true;
    struct timespec now;
    if (read_monotonic_clock(&now) != 0) return;
    if (!status_force_pending && status_last_sec >= 0 && now.tv_sec - status_last_sec < 1) return;
    status_last_sec = now.tv_sec;
    switch (status_offer(status_force_pending)) {
    case status_offer_result::HANDED: status_force_pending = false; break;
    case status_offer_result::BUSY:
        if (retry) break;
        status_skipped++;
        log_warning_limited(status_skip_limit, FILE_NAME, "cli_status_tick", 0,
                            "status snapshot skipped, writer busy:skipped follows",
                            static_cast<std::uint32_t>(status_skipped));
        break;
    case status_offer_result::FAILED:
        status_force_pending = false;
        log_warning(FILE_NAME, "cli_status_tick", 0, "status snapshot does not fit:file follows", CLI_STATUS_FILE);
        break;
    }
}
