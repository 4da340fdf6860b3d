// Shared test fixture: every log line captured through the flush seam, the
// end handler replaced by one that throws, and all tables reset per test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct fatal_end {
    std::string file;
    std::string function;
    std::string text;
};

// Lines written since the last clear, each without its trailing newline.
std::vector<std::string>& log_lines();
void clear_log();
bool has_line(const std::string& line);
int count_lines(const std::string& line);
// Lines that start with the prefix.
std::vector<std::string> lines_starting(const std::string& prefix);
std::string dump_log();

// What the logging module hands to the system log, recorded: start clears the
// record and installs the recorder, stop restores the system log; the copy
// is taken under the recorder's lock (the logger thread writes too).
void syslog_capture_start();
void syslog_capture_stop();
std::vector<std::string> syslog_captured();

// Zero-fills every table, rebuilds the buffer pool, empties the timers and the
// SLS and route set test tables, resets the software card recorder, and sets
// logging to: verbose on for the given group, warning level 99, capture on,
// throwing end handler.
void velarn_test_reset(int verbose_group = -1);

struct msu_bfr;

// Watches the buffer pool for the return of one buffer while it lives:
// id() is the release id of that buffer's first return, -1 while it has not
// come back.  One watch at a time.
class release_watch {
public:
    explicit release_watch(const msu_bfr* b);
    ~release_watch();
    release_watch(const release_watch&) = delete;
    release_watch& operator=(const release_watch&) = delete;
    int id() const;
};

// Runs f, expects it to end in a fatal line; returns that F line.
template <typename F>
std::string expect_fatal(F f) {
    try {
        f();
    } catch (const fatal_end&) {
        for (auto it = log_lines().rbegin(); it != log_lines().rend(); ++it)
            if (it->rfind("F:", 0) == 0) return *it;
        return "(fatal without F line)";
    }
    ADD_FAILURE() << "expected a fatal line; log:\n" << dump_log();
    return "";
}

class VelarnTest : public ::testing::Test {
protected:
    void SetUp() override { velarn_test_reset(); }
};
