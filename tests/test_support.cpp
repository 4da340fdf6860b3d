/*
 * Collects daemon log output for tests. A capture hook stores each line without its trailing
 * newline, a syslog recorder keeps its own list under a mutex, and a release observer notes the
 * first return of one watched buffer. velarn_test_reset does the setup: it installs the capture
 * hook and the throwing end handler, zeroes the daemon's tables, and rebuilds the buffer pool,
 * timers and state-machine tables. It clears the log last, so output written during setup is never
 * seen by a test.
 */
#include "tests/test_support.hpp"

#include <cstring>
#include <mutex>

#include "common/fwmsg.hpp"
#include "common/toolbox.hpp"
#include "daemon/init.hpp"
#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "daemon/mtp3_smh.hpp"
#include "daemon/mtp3_srm.hpp"
#include "daemon/mtp3_stm.hpp"
#include "daemon/mtp3_timer.hpp"
#include "tests/fake_tarnel.hpp"

namespace {
std::vector<std::string> captured;

void capture(const char* line) {
    std::string s(line);
    // Only one trailing newline is dropped, so a line written as "x\n" compares equal to "x", and
    // an empty line stays empty.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    captured.push_back(std::move(s));
}

std::vector<std::string> syslog_seen;
std::mutex syslog_mutex;
void record_syslog(const char* t) {
    std::lock_guard<std::mutex> g(syslog_mutex);
    syslog_seen.emplace_back(t);
}

[[noreturn]] void throwing_end(const char* file, const char* function, const char* text) {
    // Throwing instead of ending the process lets expect_fatal catch the end and then look back
    // for the F line written before it.
    throw fatal_end{file, function, text};
}
}  // namespace

void syslog_capture_start() {
    {
        std::lock_guard<std::mutex> g(syslog_mutex);
        syslog_seen.clear();
    }
    // The record is cleared before the writer is installed, so entries from an earlier capture
    // cannot mix in.
    log_set_syslog_writer(record_syslog);
}
void syslog_capture_stop() { log_set_syslog_writer(nullptr); }
std::vector<std::string> syslog_captured() {
    std::lock_guard<std::mutex> g(syslog_mutex);
    return syslog_seen;
}

std::vector<std::string>& log_lines() { return captured; }
void clear_log() { captured.clear(); }
bool has_line(const std::string& line) { return count_lines(line) > 0; }
int count_lines(const std::string& line) {
    int n = 0;
    for (const auto& l : captured) n += (l == line);
    return n;
}
std::vector<std::string> lines_starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : captured)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}
std::string dump_log() {
    std::string s;
    for (const auto& l : captured) s += l + "\n";
    return s;
}

namespace {
const msu_bfr* watched_buffer = nullptr;
int watched_release = -1;
void note_release(const msu_bfr* b, int id) {
    // Once an id is stored, later releases of the same buffer are ignored, so id() reports the
    // first return.
    if (b == watched_buffer && watched_release == -1) watched_release = id;
}
}  // namespace

release_watch::release_watch(const msu_bfr* b) {
    watched_buffer = b;
    watched_release = -1;
    mtp3_set_release_observer(note_release);
}
release_watch::~release_watch() {
    mtp3_set_release_observer(nullptr);
    watched_buffer = nullptr;
}
int release_watch::id() const { return watched_release; }

void velarn_test_reset(int verbose_group) {
    log_set_capture(capture);
    log_settings.repository = 0;
    log_settings.verbose_mode = -1;
    log_settings.verbose_group = verbose_group;
    log_settings.warning_level = 99;
    log_settings.pc_format = 0;
    log_settings.end_handler = throwing_end;
    set_clock_source(nullptr);
    log_rate_limit_reset();
    set_tarnel_backend(nullptr);
    mtp3_set_release_observer(nullptr);
    std::memset(facility_table, 0, sizeof facility_table);
    std::memset(mtp2link_table, 0, sizeof mtp2link_table);
    std::memset(&box_config, 0, sizeof box_config);
    std::memset(route_table, 0, sizeof route_table);
    show_msu = 0;
    tarnel_fd = -1;
    cbc_counter = 0;
    fake_tarnel_reset();
    mtp3_binit();
    mtp3_init_timers();
    register_mtp3_timers();
    mtp3_smh_init();
    mtp3_srm_init();
    txc_discard_reset();
    mtp3_tsfc_congestion_reset();
    clear_log();
}
