/*
 * Builds one log line at a time in a shared buffer and delivers it to a test capture hook, to
 * syslog, or to stderr. A line starts with log_begin or one of the one-shot writers, gets values
 * appended, is closed by log_end_line and is sent by log_flush. With syslog as the repository,
 * lines are copied onto a mutex-guarded queue that a detached logger thread drains, once
 * log_thread_start has run; before that, or after log_thread_stop, they go to syslog directly. A
 * second part limits repeated warnings per caller-owned record, with summaries written when a
 * record's interval ends.
 */
#include "common/fwmsg.hpp"

#include "common/toolbox.hpp"

#include <pthread.h>
#include <sched.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {
constexpr const char* FILE_NAME = "../common/fwmsg";

// Every line builder resets this to zero, so only one line can be under construction at a time.
std::size_t line_len;            // bytes used in log_line_buffer (without NUL)
log_capture_fn capture_fn;       // tests only

// Queue to the logger thread: circular doubly linked list with a head record.
struct log_entry {
    log_entry* next;
    log_entry* prev;
    char* text;
};
// The head points to itself when the queue is empty; the logger thread tests next == &queue_head
// for that.
log_entry queue_head = {&queue_head, &queue_head, nullptr};
pthread_mutex_t queue_mutex = PTHREAD_MUTEX_INITIALIZER;
std::uint32_t queue_length;          // under queue_mutex
// Counts lines refused because the queue was at LOG_QUEUE_LIMIT; the logger thread reports and
// clears it once the queue drains, while the total below is never cleared.
std::atomic<std::uint32_t> queue_dropped{0};    // since the last "log queue full" line
std::atomic<std::uint64_t> queue_dropped_total{0};
// Nonzero routes zar_thread_log_print to the queue and keeps the logger loop going; clearing it
// makes the thread leave after its current pass.
std::atomic<int> thread_enabled{0};
// Set by the logger thread once it is inside its loop and cleared as it exits; start and stop wait
// on this flag.
std::atomic<int> thread_running{0};
// Caps the "Local"/"Thread" path notes at ten lines in total, counted across both paths.
int diag_count;

void append_raw(const char* s, std::size_t n) {
    // Keep room for the closing newline and NUL: a line that does not fit is cut.
    const std::size_t room = LOG_LINE_SIZE - 2 - line_len;
    // When fewer than two bytes remain, nothing is copied, so the newline and NUL always have
    // room.
    if (line_len + 2 > LOG_LINE_SIZE) return;
    if (n > room) n = room;
    std::memcpy(log_line_buffer + line_len, s, n);
    line_len += n;
    log_line_buffer[line_len] = '\0';
}

void append_fmt_u(const char* prefix, std::uint32_t v) {
    char tmp[32];
    int n = std::snprintf(tmp, sizeof tmp, "%s%u", prefix, v);
    append_raw(tmp, static_cast<std::size_t>(n));
}

void real_syslog(const char* text) { syslog(LOG_LOCAL0 | LOG_NOTICE, "%s", text); }
// Atomic because the logger thread calls it while the main thread may swap it through
// log_set_syslog_writer.
std::atomic<log_syslog_fn> syslog_writer{real_syslog};

void syslog_text(const char* text) { syslog_writer.load()(text); }

void* zar_thread_logger(void*) {
    std::fputs("zar_thread_logger: Log Thread Running ...\n", stdout);
    std::fflush(stdout);
    syslog_text("zar_thread_logger: Log Thread Running ...\n");
    thread_running = 1;
    while (thread_enabled) {
        // The head is read under the lock: the main thread links new lines
        // in behind it at any time.
        pthread_mutex_lock(&queue_mutex);
        log_entry* e = queue_head.next;
        if (e == &queue_head) {
            pthread_mutex_unlock(&queue_mutex);
            usleep(5000);
            sched_yield();
            continue;
        }
        // Unlinks the first entry under the lock; the syslog write and the frees happen after
        // unlocking so producers are not held up by them.
        e->next->prev = &queue_head;
        queue_head.next = e->next;
        --queue_length;
        pthread_mutex_unlock(&queue_mutex);
        e->next = reinterpret_cast<log_entry*>(0x100100);
        e->prev = reinterpret_cast<log_entry*>(0x200200);
        syslog_text(e->text);
        std::free(e->text);
        std::free(e);
        pthread_mutex_lock(&queue_mutex);
        const bool drained = queue_length == 0;
        pthread_mutex_unlock(&queue_mutex);
        // The drop summary is written only when the queue has just emptied, so it follows the
        // lines that were kept.
        if (drained) {
            const std::uint32_t dropped = queue_dropped.exchange(0);
            if (dropped != 0) {
                char text[128];
                std::snprintf(text, sizeof text, "W:%s:zar_thread_logger:log queue full:lines dropped follow:%u\n",
                              FILE_NAME, dropped);
                syslog_text(text);
            }
        }
        sched_yield();
    }
    std::fputs("zar_thread_logger: Log Thread Exiting ...\n", stdout);
    std::fflush(stdout);
    syslog_text("zar_thread_logger: Log Thread Exiting ...\n");
    thread_running = 0;
    return nullptr;
}
}  // namespace

char log_line_buffer[LOG_LINE_SIZE];

log_settings_rec log_settings = {0, -1, -1, 100, -1, default_prg_end};

void log_init(const char* ident, int repository, int verbose_mode, int verbose_group, int warning_level,
              int pc_format, log_end_handler end_handler) {
    log_settings.repository = repository;
    log_settings.verbose_mode = verbose_mode;
    log_settings.verbose_group = verbose_group;
    log_settings.warning_level = warning_level;
    log_settings.pc_format = pc_format;
    log_settings.end_handler = end_handler;
    // Syslog is opened only for the syslog repository; otherwise log_flush writes to stderr and
    // this stays unopened.
    if (repository) openlog(ident, LOG_PID, LOG_LOCAL0);
    std::fprintf(stderr,
                 "\nlog repository: %s %i\nverbose mode: %s\nverbose group: %i\nwarning level: %i\n"
                 "ansi/itu point code format: %s\n",
                 repository ? "syslog" : "stderr", repository, verbose_mode ? "on" : "off", verbose_group,
                 warning_level, pc_format ? "ANSI" : "ITU");
}

void log_set_verbose(int mode, int group) {
    log_settings.verbose_mode = mode;
    log_settings.verbose_group = group;
}

void log_set_capture(log_capture_fn fn) { capture_fn = fn; }

// Passing nullptr restores the real syslog writer.
void log_set_syslog_writer(log_syslog_fn fn) { syslog_writer = fn != nullptr ? fn : real_syslog; }

// Produces "letter:file:function:text"; later values are appended with a leading colon each.
void log_begin(char letter, const char* file, const char* function, const char* text) {
    line_len = 0;
    log_line_buffer[0] = '\0';
    const char l[2] = {letter, ':'};
    append_raw(l, 2);
    log_append_str(file);
    append_raw(":", 1);
    log_append_str(function);
    append_raw(":", 1);
    log_append_str(text);
}

void log_append_str(const char* s) {
    if (s == nullptr) s = "(null)";
    append_raw(s, std::strlen(s));
}

void log_append_vstr(const char* s) {
    append_raw(":", 1);
    log_append_str(s);
}

void log_append_u(std::uint32_t v) { append_fmt_u(":", v); }

void log_append_d(std::int32_t v) {
    char tmp[32];
    int n = std::snprintf(tmp, sizeof tmp, ":%d", v);
    append_raw(tmp, static_cast<std::size_t>(n));
}

void log_append_pc(std::uint32_t v) { append_fmt_u(":pc ", v); }

void log_end_line() {
    // The newline always fits: append_raw keeps two bytes free.
    log_line_buffer[line_len++] = '\n';
    log_line_buffer[line_len] = '\0';
}

void log_flush() {
    // A capture hook takes every line and bypasses both syslog and stderr.
    if (capture_fn != nullptr) {
        capture_fn(log_line_buffer);
        return;
    }
    if (log_settings.repository) {
        zar_thread_log_print(log_line_buffer, LOG_LINE_SIZE);
    } else {
        std::fputs(log_line_buffer, stderr);
    }
}

void default_prg_end(const char*, const char*, const char*) {
    std::fprintf(stderr, "S:%s:%s\n", FILE_NAME, "default_prg_end");
}

void log_fatal_end(const char* file, const char* function, const char* text) {
    log_settings.end_handler(file, function, text);
    // The end handler runs first and exit(255) follows whatever it does.
    std::exit(255);
}

// ---------------------------------------------------------------- repeated warnings

namespace {
log_rate_limit* rate_pending_head;  // records with a summary due (main thread only)
log_rate_limit* rate_known_head;    // every record used so far

std::int64_t rate_now_ns() {
    struct timespec ts;
    // A failed clock read yields 0, which makes every window look expired or just opened at time
    // zero.
    if (read_monotonic_clock(&ts) != 0) return 0;
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Removes the record from the pending list wherever it sits and clears its pending state even when
// it was not found.
void rate_unlink(log_rate_limit& limit) {
    for (log_rate_limit** p = &rate_pending_head; *p != nullptr; p = &(*p)->next_pending) {
        if (*p == &limit) {
            *p = limit.next_pending;
            break;
        }
    }
    limit.next_pending = nullptr;
    limit.pending = false;
}

// Ends the record's interval.  With lines suppressed, the summary is written
// and the next interval starts at once with its burst used up: a flood that
// goes on gives one summary per interval and no further lines.  An interval
// without suppressed lines leaves the record fresh.
void rate_close_window(log_rate_limit& limit, std::int64_t now) {
    if (limit.pending) rate_unlink(limit);
    if (limit.suppressed != 0) {
        log_warning(limit.file, limit.function, 0, "repeated warning suppressed:text/count/interval-sec follow",
                    limit.text, limit.suppressed, limit.interval_sec);
        limit.suppressed = 0;
        limit.written = limit.burst;
        limit.window_end_ns = now + static_cast<std::int64_t>(limit.interval_sec) * 1000000000;
        // A window end of 0 means no window is open, so a computed 0 is moved to 1.
        if (limit.window_end_ns == 0) limit.window_end_ns = 1;
        return;
    }
    limit.window_end_ns = 0;
    limit.written = 0;
}
}  // namespace

// Returns -1 to let the line through, 0 to suppress it. Example with burst 3 and interval 10 s:
// the first call opens a 10 s window and calls 1 to 3 return -1; call 4 returns 0, counts one
// suppression and queues the record for a summary; when the window ends, the summary is written
// and written is set to 3, so the next window suppresses from its first call.
int log_rate_allow(log_rate_limit& limit, const char* file, const char* function, const char* text) {
    // Each record joins the known list once, so log_rate_limit_reset can reach it later.
    if (!limit.known) {
        limit.known = true;
        limit.next_known = rate_known_head;
        rate_known_head = &limit;
    }
    const std::int64_t now = rate_now_ns();
    if (limit.window_end_ns != 0 && now >= limit.window_end_ns) rate_close_window(limit, now);
    if (limit.window_end_ns == 0) {
        limit.window_end_ns = now + static_cast<std::int64_t>(limit.interval_sec) * 1000000000;
        if (limit.window_end_ns == 0) limit.window_end_ns = 1;
    }
    if (limit.written < limit.burst) {
        ++limit.written;
        return -1;
    }
    // The latest caller's file, function and text are kept for the summary line.
    limit.file = file;
    limit.function = function;
    limit.text = text;
    ++limit.suppressed;
    if (!limit.pending) {
        limit.pending = true;
        limit.next_pending = rate_pending_head;
        rate_pending_head = &limit;
    }
    return 0;
}

// Closes every pending record whose window has ended, so a summary appears even when the warning
// is never raised again.
void log_rate_limit_tick() {
    if (rate_pending_head == nullptr) return;
    const std::int64_t now = rate_now_ns();
    log_rate_limit* l = rate_pending_head;
    while (l != nullptr) {
        // Saved before closing, because rate_close_window unlinks the record and clears its
        // next_pending.
        log_rate_limit* next = l->next_pending;
        if (now >= l->window_end_ns) rate_close_window(*l, now);
        l = next;
    }
}

// Returns every record ever used to a fresh state and drops all due summaries without writing
// them.
void log_rate_limit_reset() {
    for (log_rate_limit* l = rate_known_head; l != nullptr; l = l->next_known) {
        l->window_end_ns = 0;
        l->written = 0;
        l->suppressed = 0;
        l->pending = false;
        l->next_pending = nullptr;
    }
    rate_pending_head = nullptr;
}

void log_command(const char* text, const char* value) {
    line_len = 0;
    append_raw("C:", 2);
    log_append_str(text);
    append_raw(":", 1);
    log_append_str(value);
    log_end_line();
    log_flush();
}

void log_command(const char* text, std::uint32_t value) {
    line_len = 0;
    append_raw("C:", 2);
    log_append_str(text);
    log_append_u(value);
    log_end_line();
    log_flush();
}

void log_link_util(int linkset, int link, std::uint32_t msu_octets, std::uint32_t total_octets) {
    int util = -1;
    // Percentage computed in 64 bits so msu_octets * 100 cannot overflow; for example 300 MSU
    // octets out of 1200 gives 25. A zero total gives -1.
    if (total_octets != 0) util = static_cast<int>(static_cast<std::uint64_t>(msu_octets) * 100u / total_octets);
    line_len = 0;
    char tmp[160];
    int n = std::snprintf(tmp, sizeof tmp, "R:link util:ls %d:link %d:msu oc %u:tot oc %u:util %d\n", linkset, link,
                          msu_octets, total_octets, util);
    // The format ends in its own newline, so log_end_line is not called here.
    append_raw(tmp, static_cast<std::size_t>(n));
    log_flush();
}

void zar_thread_log_print(const char* line, std::size_t n) {
    // A zero length means copy up to a whole line buffer.
    if (n == 0) n = LOG_LINE_SIZE;
    // With no logger thread, the line goes to the syslog writer from the calling thread.
    if (!thread_enabled) {
        if (diag_count < 10) {
            ++diag_count;
            syslog_text("zar_thread_log_print(): Local\n");
        }
        syslog_text(line);
        return;
    }
    if (diag_count < 10) {
        ++diag_count;
        syslog_text("zar_thread_log_print(): Thread\n");
    }
    auto* e = static_cast<log_entry*>(std::malloc(sizeof(log_entry)));
    char* copy = nullptr;
    // strndup copies at most n bytes and always terminates the copy.
    if (e != nullptr) copy = strndup(line, n);
    if (e == nullptr || copy == nullptr) {
        static const char msg[] = "zar_thread_logger: zar_thread_log_print() failed to alloc memory\n";
        // The failure message goes straight to descriptor 2, without using the line buffer or the
        // queue.
        ssize_t w = write(2, msg, sizeof msg - 1);
        (void)w;
        syslog_text(msg);
        std::free(e);
        std::free(copy);
        return;
    }
    e->text = copy;
    pthread_mutex_lock(&queue_mutex);
    // At the limit the new line is discarded rather than blocking, and it is counted for the
    // logger's later summary.
    if (queue_length >= LOG_QUEUE_LIMIT) {
        pthread_mutex_unlock(&queue_mutex);
        queue_dropped.fetch_add(1);
        queue_dropped_total.fetch_add(1);
        std::free(copy);
        std::free(e);
        return;
    }
    ++queue_length;
    e->next = &queue_head;
    e->prev = queue_head.prev;
    queue_head.prev->next = e;
    queue_head.prev = e;
    pthread_mutex_unlock(&queue_mutex);
}

int log_thread_start() {
    // The queue is rebuilt empty on every start.
    pthread_mutex_init(&queue_mutex, nullptr);
    queue_head.next = &queue_head;
    queue_head.prev = &queue_head;
    queue_length = 0;
    std::fputs("zar_thread_logger: Log Thread Starting ...\n", stdout);
    std::fflush(stdout);
    syslog_text("zar_thread_logger: Log Thread Starting ...\n");

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 1048576);
    pthread_t tid;
    thread_enabled = 1;
    // Flag set before creation so the thread's loop does not exit at once.
    int rc = pthread_create(&tid, &attr, zar_thread_logger, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        thread_enabled = 0;
        return rc;
    }
    // Waits up to five seconds for the thread to report it is running: returns 0 on success, the
    // pthread_create error code, or 1 if it never reported.
    for (int i = 0; i < 5; ++i) {
        if (thread_running) return 0;
        sleep(1);
    }
    return thread_running ? 0 : 1;
}

std::uint64_t log_queue_dropped_total() { return queue_dropped_total.load(); }

void log_thread_stop() {
    thread_enabled = 0;
    // Gives the thread time to notice the cleared flag before polling thread_running.
    usleep(50000);
    // The queue's mutex goes only once the thread has left its loop (it
    // polls every 5 ms; a thread held up longer is waited for, up to 5 s).
    for (int i = 0; i < 5000 && thread_running; ++i) usleep(1000);
    std::fputs("zar_thread_logger: Log Clenaup!\n", stdout);
    std::fflush(stdout);
    // Destroyed after the wait, which is bounded, so a thread still running after about 5 s still
    // finds the mutex gone.
    pthread_mutex_destroy(&queue_mutex);
}
