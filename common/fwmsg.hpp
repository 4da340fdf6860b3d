// Log lines of the daemon: fixed line shapes, verbose and warning filters, the
// logger thread that writes to the system log, and the one flush through which
// every formatted line passes.
//
// A line is LETTER:FILE:FUNCTION:TEXT followed by ":" and each value.  Values
// are rendered by type:
//   const char* / char*          as the string
//   any integer type             as an unsigned 32-bit decimal (%u); so -1 is
//                                printed as 4294967295, as the line shapes want
//   log_d{v}                     as a signed decimal (%d)
//   log_pc{v}                    as "pc %u" (point-code shapes)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

// Line buffer shared by all writers (main thread only).
constexpr std::size_t LOG_LINE_SIZE = 4096;
extern char log_line_buffer[LOG_LINE_SIZE];

// The end handler: called after every F line with the F line's file,
// function and text.  The daemon's handler never returns.
using log_end_handler = void (*)(const char* file, const char* function, const char* text);

struct log_settings_rec {
    int repository;      // nonzero: system log through the logger thread; 0: stderr
    int verbose_mode;    // nonzero: I lines may be written
    int verbose_group;   // the one group whose I lines are written
    int warning_level;   // W lines with level <= this are written
    int pc_format;       // 0 ITU, nonzero ANSI
    log_end_handler end_handler;
};
extern log_settings_rec log_settings;

struct log_d {
    std::int32_t v;
};
struct log_pc {
    std::uint32_t v;
};

void log_init(const char* ident, int repository, int verbose_mode, int verbose_group, int warning_level,
              int pc_format, log_end_handler end_handler);
void log_set_verbose(int mode, int group);

// The flush seam: every finished line (in log_line_buffer) goes through here.
// When a capture function is installed the line is handed to it instead of
// being written; tests use this to see every line.
void log_flush();
using log_capture_fn = void (*)(const char* line);
void log_set_capture(log_capture_fn fn);

// Default end handler: writes "S:../common/fwmsg:default_prg_end" to stderr and returns.
void default_prg_end(const char* file, const char* function, const char* text);

// Low-level builders used by the templates below.
void log_begin(char letter, const char* file, const char* function, const char* text);
void log_append_str(const char* s);
void log_append_u(std::uint32_t v);
void log_append_d(std::int32_t v);
void log_append_pc(std::uint32_t v);
void log_end_line();
[[noreturn]] void log_fatal_end(const char* file, const char* function, const char* text);
// Inline: every message path asks these on each MSU, mostly to hear no.
inline int log_info_wanted(int group) {
    return log_settings.verbose_mode != 0 && group == log_settings.verbose_group;
}
inline int log_warning_wanted(int level) { return level <= log_settings.warning_level; }

void log_append_vstr(const char* s);  // ":" then the string

inline void log_value(const char* s) { log_append_vstr(s); }
inline void log_value(char* s) { log_append_vstr(s); }
inline void log_value(log_d v) { log_append_d(v.v); }
inline void log_value(log_pc v) { log_append_pc(v.v); }
template <typename T>
    requires std::is_integral_v<T> || std::is_enum_v<T>
inline void log_value(T v) {
    log_append_u(static_cast<std::uint32_t>(v));
}

template <typename... V>
void log_info(const char* file, const char* function, int group, const char* text, V... values) {
    if (!log_info_wanted(group)) return;
    log_begin('I', file, function, text);
    (log_value(values), ...);
    log_end_line();
    log_flush();
}

template <typename... V>
void log_warning(const char* file, const char* function, int level, const char* text, V... values) {
    if (!log_warning_wanted(level)) return;
    log_begin('W', file, function, text);
    (log_value(values), ...);
    log_end_line();
    log_flush();
}

// Writes the F line, then calls the end handler.  Should the handler return
// (only the default handler does), the process still ends with status 255: no
// caller of a fatal line is written to carry on after it.
template <typename... V>
[[noreturn]] void log_fatal(const char* file, const char* function, const char* text, V... values) {
    log_begin('F', file, function, text);
    (log_value(values), ...);
    log_end_line();
    log_flush();
    log_fatal_end(file, function, text);
}

// ---------------------------------------------------------------- repeated warnings
// A warning that outside input can repeat without end (a neighbour's bad
// messages, a flood of datagrams) goes through a limiter record of its own
// call site:
//
//     static log_rate_limit bad_sio_limit;
//     log_warning_limited(bad_sio_limit, FILE_NAME, "mtp3_hmdt", 0, "unknown SI:SIO follows", sio);
//
// In each interval the first `burst` lines are written exactly as
// log_warning writes them; the rest are counted, and once the interval is
// over one summary line says how many were suppressed:
//     W:FILE:FUNCTION:repeated warning suppressed:text/count/interval-sec follow:TEXT:N:SEC
// The summary is written by the next line of the same call site or by
// log_rate_limit_tick (main loop), whichever comes first.
constexpr std::uint32_t LOG_RATE_BURST = 10;
constexpr std::uint32_t LOG_RATE_INTERVAL_SEC = 10;

struct log_rate_limit {
    std::uint32_t burst = LOG_RATE_BURST;
    std::uint32_t interval_sec = LOG_RATE_INTERVAL_SEC;
    // Kept by log_rate_allow.
    std::int64_t window_end_ns = 0;   // 0: no interval running
    std::uint32_t written = 0;        // lines written in this interval
    std::uint32_t suppressed = 0;     // lines counted and not written
    const char* file = nullptr;       // the call site, for the summary
    const char* function = nullptr;
    const char* text = nullptr;
    log_rate_limit* next_pending = nullptr;  // list of records with a summary due
    bool pending = false;
    log_rate_limit* next_known = nullptr;    // every record used so far
    bool known = false;
};

// -1 when the line may be written now; 0 when it is counted instead.
int log_rate_allow(log_rate_limit& limit, const char* file, const char* function, const char* text);
// Writes the summary of every record whose interval is over.  Cheap when
// nothing is pending; the main loop calls it on every pass.
void log_rate_limit_tick();
// Forgets every interval and count (tests start from fresh records).
void log_rate_limit_reset();

template <typename... V>
void log_warning_limited(log_rate_limit& limit, const char* file, const char* function, int level, const char* text,
                         V... values) {
    if (!log_warning_wanted(level)) return;
    if (log_rate_allow(limit, file, function, text) == 0) return;
    log_warning(file, function, level, text, values...);
}

void log_command(const char* text, const char* value);
void log_command(const char* text, std::uint32_t value);
void log_link_util(int linkset, int link, std::uint32_t msu_octets, std::uint32_t total_octets);

// Everything bound for the system log goes through one writer; tests may
// replace it to see what the logger thread writes (nullptr restores syslog).
using log_syslog_fn = void (*)(const char* text);
void log_set_syslog_writer(log_syslog_fn fn);

// Logger thread.  The queue to it holds at most LOG_QUEUE_LIMIT lines; a
// line offered to a full queue is dropped and counted, and once the queue has
// drained the thread writes
//     W:../common/fwmsg:zar_thread_logger:log queue full:lines dropped follow:N
constexpr std::uint32_t LOG_QUEUE_LIMIT = 4096;
std::uint64_t log_queue_dropped_total();
int log_thread_start();
void log_thread_stop();
void zar_thread_log_print(const char* line, std::size_t max_length);
