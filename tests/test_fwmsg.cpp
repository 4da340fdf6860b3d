// Log line shapes, filters, cutting of long lines and the logger thread queue.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "common/fwmsg.hpp"
#include "common/toolbox.hpp"
#include "tests/test_support.hpp"

namespace {
// Checks the log writer. Each line is a type letter followed by fields joined by colons, with
// values rendered by their C++ type. The tests cover the verbose-group and warning-level filters,
// cutting of over-long lines, the fatal path, per-site limiting of repeated warnings under a fake
// clock, and the logger thread, both in order and when its queue overflows. Most tests use the
// VelarnTest fixture and read the captured lines back with log_lines(); the process and thread
// tests run without it. F is the module name every test line carries after its type letter.
const char* F = "mtp3_smh";
}

TEST_F(VelarnTest, LineShapesRenderValuesByType) {
    log_settings.verbose_group = 2;
    // Plain integers are written unsigned, so -1 comes out as 4294967295; log_d, used below, is
    // how a signed -1 is written as -1.
    log_info(F, "fn", 2, "dpc/cpc/H0/H1 follow", 1u, 2, -1, 4);
    // A log_pc value renders as "pc " followed by the number.
    log_info(F, "fn", 2, "route found:DPC/path-index follow", log_pc{300}, 7);
    log_warning(F, "fn", 0, "sendto:return-code/error-string", log_d{-1}, "Bad address");
    // An empty string value still adds its field separator, so the line ends with a colon.
    log_warning(F, "fn", 0, "buffer pointer out of range", "");
    // Command lines start with C: and carry neither module nor function.
    log_command("unknown cli command; command follows", 120u);
    log_command("showmsu", "on");
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "I:mtp3_smh:fn:dpc/cpc/H0/H1 follow:1:2:4294967295:4",
                               "I:mtp3_smh:fn:route found:DPC/path-index follow:pc 300:7",
                               "W:mtp3_smh:fn:sendto:return-code/error-string:-1:Bad address",
                               "W:mtp3_smh:fn:buffer pointer out of range:",
                               "C:unknown cli command; command follows:120",
                               "C:showmsu:on",
                           }));
}

TEST_F(VelarnTest, VerboseAndWarningFilters) {
    struct {
        int mode, group, call_group;
        bool written;
    } cases[] = {{-1, 2, 2, true}, {-1, 2, 0, false}, {-1, 2, 107, false}, {0, 2, 2, false}, {-1, 0, 0, true}};
    // The cases show that an info line passes only with verbose mode on (-1) and a call group
    // equal to the set group. Group 2 drops calls from groups 0 and 107, and mode 0 drops even a
    // matching group.
    for (const auto& c : cases) {
        clear_log();
        log_set_verbose(c.mode, c.group);
        log_info(F, "fn", c.call_group, "x");
        EXPECT_EQ(log_lines().size(), c.written ? 1u : 0u) << c.mode << " " << c.group << " " << c.call_group;
    }
    clear_log();
    // Level 99 passes warnings of levels 0 through 99 and drops 100; level -1 then drops even
    // level 0.
    log_settings.warning_level = 99;
    log_warning(F, "fn", 0, "a");
    log_warning(F, "fn", 99, "b");
    log_warning(F, "fn", 100, "c");
    log_settings.warning_level = -1;
    log_warning(F, "fn", 0, "d");
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"W:mtp3_smh:fn:a", "W:mtp3_smh:fn:b"}));
}

TEST_F(VelarnTest, PercentInLineIsWrittenUnchanged) {
    // Percent signs in the text and in a value are written literally, including %n.
    log_warning(F, "fn", 0, "100% sure %s", "%d%n");
    EXPECT_EQ(log_lines().at(0), "W:mtp3_smh:fn:100% sure %s:%d%n");
}

TEST_F(VelarnTest, LongLineIsCutAndStillEndsWithNewline) {
    std::string big(10000, 'x');
    log_warning(F, "fn", 0, "long", big.c_str(), 5u);
    ASSERT_EQ(log_lines().size(), 1u);
    // The captured line lacks its newline, so it is two bytes shorter than the buffer: one byte
    // for the terminator and one for the newline kept at the end of the cut line.
    EXPECT_EQ(log_lines()[0].size(), LOG_LINE_SIZE - 2);
    EXPECT_EQ(std::strlen(log_line_buffer), LOG_LINE_SIZE - 1);
    EXPECT_EQ(log_line_buffer[LOG_LINE_SIZE - 2], '\n');
}

TEST_F(VelarnTest, LinkUtilisationLine) {
    // util is message octets as a percentage of total octets: 250 of 1000 gives 25, a total of 0
    // gives -1, and the 4000000000 case checks that large counts still give 100.
    log_link_util(3, 1, 250, 1000);
    log_link_util(0, 0, 5, 0);
    log_link_util(1, 2, 4000000000u, 4000000000u);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "R:link util:ls 3:link 1:msu oc 250:tot oc 1000:util 25",
                               "R:link util:ls 0:link 0:msu oc 5:tot oc 0:util -1",
                               "R:link util:ls 1:link 2:msu oc 4000000000:tot oc 4000000000:util 100",
                           }));
}

TEST_F(VelarnTest, FatalLineCallsEndHandler) {
    // expect_fatal runs the call and returns the fatal line that went to the end handler.
    std::string line = expect_fatal([] { log_fatal("mtp3_timer", "mtp3_expired_timer", "invalid timer id", 6); });
    EXPECT_EQ(line, "F:mtp3_timer:mtp3_expired_timer:invalid timer id:6");
}

TEST(FwmsgProcess, DefaultEndHandlerWritesSLineAndProcessEnds) {
    // Runs in a child process. With capture off and the default end handler, the fatal line and
    // then an S line naming default_prg_end reach stderr, and the process exits with code 255.
    EXPECT_EXIT(
        {
            log_set_capture(nullptr);
            log_settings.end_handler = default_prg_end;
            log_fatal("../common/toolbox", "check_for_unique_instance", "program already running", "");
        },
        ::testing::ExitedWithCode(255), "F:../common/toolbox:check_for_unique_instance:program already running:\n"
                                        "S:../common/fwmsg:default_prg_end");
}

TEST(FwmsgProcess, SettingsSummary) {
    testing::internal::CaptureStderr();
    log_end_handler keep = log_settings.end_handler;
    // log_init prints its settings summary to stderr; the current end handler is passed back
    // unchanged so later tests keep it.
    log_init("velarnd", 0, 0, 5, 99, 0, keep);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "\nlog repository: stderr 0\nverbose mode: off\nverbose group: 5\nwarning level: 99\n"
                   "ansi/itu point code format: ITU\n");
}

TEST(FwmsgThread, LinesHandedToThreadAreWrittenInOrder) {
    // The syslog capture records what the logger thread writes, so the order of the lines can be
    // checked.
    syslog_capture_start();
    ASSERT_EQ(log_thread_start(), 0);
    for (int i = 0; i < 50; ++i) {
        std::string l = "line " + std::to_string(i) + "\n";
        zar_thread_log_print(l.c_str(), 0);
    }
    // Polls up to 200 times at 10 ms each for the last line, so the stop comes after the thread
    // has written all 50.
    for (int i = 0; i < 200; ++i) {
        auto seen = syslog_captured();
        if (!seen.empty() && seen.back() == "line 49\n") break;
        usleep(10000);
    }
    log_thread_stop();
    // After the stop the lines go straight to the system log.
    zar_thread_log_print("after stop\n", 0);
    syslog_capture_stop();
    std::vector<std::string> lines;
    // Only the test's own lines are kept, because the thread also writes lines of its own, such as
    // its start notice.
    for (const auto& s : syslog_captured())
        if (s.rfind("line ", 0) == 0 || s == "after stop\n") lines.push_back(s);
    ASSERT_EQ(lines.size(), 51u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(lines[i], "line " + std::to_string(i) + "\n");
    EXPECT_EQ(lines[50], "after stop\n");
}

// ---------------------------------------------------------------- repeated warnings

namespace {
// Fake time in nanoseconds; fake_clock reports it and advance_sec moves it.
std::int64_t fake_now_ns;
// Splits the fake time into whole seconds and nanoseconds, as a timespec holds them.
int fake_clock(struct timespec* ts) {
    ts->tv_sec = static_cast<time_t>(fake_now_ns / 1000000000);
    ts->tv_nsec = static_cast<long>(fake_now_ns % 1000000000);
    return 0;
}

class RateLimitTest : public VelarnTest {
protected:
    void SetUp() override {
        VelarnTest::SetUp();
        fake_now_ns = 1000LL * 1000000000;
        set_clock_source(fake_clock);
    }
    void TearDown() override { set_clock_source(nullptr); }
    void advance_sec(int s) { fake_now_ns += static_cast<std::int64_t>(s) * 1000000000; }
};

// Default record; the flood test shows it gives a burst of 10 lines and an interval of 10 s.
log_rate_limit site_a;
// Burst of 2 and interval of 5 s, so the third warn_b call within one interval is counted instead
// of written.
log_rate_limit site_b{.burst = 2, .interval_sec = 5};

void warn_a(int n) { log_warning_limited(site_a, F, "fn", 0, "bad thing:n follows", n); }
void warn_b(int n) { log_warning_limited(site_b, F, "gn", 0, "other thing:n follows", n); }
const std::string SUPPRESSED = "W:mtp3_smh:fn:repeated warning suppressed:text/count/interval-sec follow:";
}  // namespace

// The first lines of a burst are written as log_warning writes them; the rest
// of the interval is counted, and a flood that goes on gives one summary per
// interval and nothing else.  A quiet interval makes the record fresh again.
TEST_F(RateLimitTest, FloodGivesTheBurstThenOneSummaryPerInterval) {
    // Of 25 calls, the first 10 are written and the other 15 are counted toward the summary.
    for (int i = 0; i < 25; ++i) warn_a(i);
    std::vector<std::string> want;
    for (int i = 0; i < 10; ++i) want.push_back("W:mtp3_smh:fn:bad thing:n follows:" + std::to_string(i));
    EXPECT_EQ(log_lines(), want);

    advance_sec(9);
    log_rate_limit_tick();  // interval not over: nothing yet
    EXPECT_EQ(log_lines().size(), 10u);
    advance_sec(1);
    // At 10 s the interval is over, and the tick writes the summary with the text, the count 15
    // and the interval 10.
    log_rate_limit_tick();
    want.push_back(SUPPRESSED + "bad thing:n follows:15:10");
    EXPECT_EQ(log_lines(), want);

    // The flood goes on: no further lines, one summary when the interval ends
    // (written here by the next line of the site itself).
    for (int i = 0; i < 7; ++i) warn_a(i);
    advance_sec(10);
    // This call, 10 s later, ends the interval. It writes the summary of the 7 counted lines and
    // is itself counted in the new interval rather than written.
    warn_a(99);
    want.push_back(SUPPRESSED + "bad thing:n follows:7:10");
    EXPECT_EQ(log_lines(), want);
    log_rate_limit_tick();
    EXPECT_EQ(log_lines(), want);  // the line after the summary opened the next interval, counted

    // A quiet interval: the next summary, then the site writes again.
    advance_sec(10);
    // This summary counts the single line from warn_a(99).
    log_rate_limit_tick();
    want.push_back(SUPPRESSED + "bad thing:n follows:1:10");
    advance_sec(10);
    // After the quiet interval the record is fresh, so this line is written as usual.
    warn_a(100);
    want.push_back("W:mtp3_smh:fn:bad thing:n follows:100");
    EXPECT_EQ(log_lines(), want);
}

// Each call site has its own record and its own burst and interval; lines
// the warning level filters out are not counted.
TEST_F(RateLimitTest, SitesAreIndependentAndFilteredLinesAreNotCounted) {
    for (int i = 0; i < 3; ++i) warn_b(i);
    warn_a(0);
    log_settings.warning_level = -1;
    // With warning level -1 these 50 lines are filtered out and leave no count, so site_a gets no
    // summary at the tick.
    for (int i = 0; i < 50; ++i) warn_a(i);
    log_settings.warning_level = 99;
    advance_sec(5);
    // 5 s ends site_b's interval, so only its summary of the one counted line is written.
    log_rate_limit_tick();
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "W:mtp3_smh:gn:other thing:n follows:0",
                               "W:mtp3_smh:gn:other thing:n follows:1",
                               "W:mtp3_smh:fn:bad thing:n follows:0",
                               "W:mtp3_smh:gn:repeated warning suppressed:text/count/interval-sec follow:"
                               "other thing:n follows:1:5",
                           }));
}

// A logger thread that cannot keep up: the queue holds LOG_QUEUE_LIMIT lines,
// the rest are dropped and counted, and once the queue drains the thread says
// how many were lost.
namespace {
// While true, the logger thread is held inside slow_writer.
std::atomic<bool> writer_held{false};
std::atomic<bool> writer_waiting{false};  // the logger thread sits in the writer
// The test's own thread, which slow_writer never holds.
pthread_t test_thread;
std::mutex slow_mutex;
std::vector<std::string> slow_seen;
// Syslog writer installed for the queue test. It holds the logger thread while writer_held is set,
// then records the line under the mutex.
void slow_writer(const char* text) {
    // Only the logger thread is held; the test's own diagnostics pass.
    while (writer_held.load() && pthread_equal(pthread_self(), test_thread) == 0) {
        writer_waiting = true;
        usleep(1000);
    }
    std::lock_guard<std::mutex> g(slow_mutex);
    slow_seen.emplace_back(text);
}
// Returns a copy taken under the lock, because the logger thread appends concurrently.
std::vector<std::string> slow_lines() {
    std::lock_guard<std::mutex> g(slow_mutex);
    return slow_seen;
}
}  // namespace

TEST(FwmsgThread, FullQueueDropsAndSaysSoOnceDrained) {
    slow_seen.clear();
    writer_held = false;
    test_thread = pthread_self();
    log_set_syslog_writer(slow_writer);
    ASSERT_EQ(log_thread_start(), 0);
    // Waits for the thread's start notice, so the thread is past start-up before it is held.
    for (int i = 0; i < 500; ++i) {
        auto seen = slow_lines();
        if (std::find(seen.begin(), seen.end(), "zar_thread_logger: Log Thread Running ...\n") != seen.end()) break;
        usleep(10000);
    }
    // Once held, the thread takes "first" and then blocks, which leaves the queue empty for the
    // flood.
    writer_held = true;
    // The dropped total is cumulative for the process, so the drop count is measured against this
    // starting value.
    const std::uint64_t dropped_before = log_queue_dropped_total();
    writer_waiting = false;
    zar_thread_log_print("first\n", 0);
    for (int i = 0; i < 1000 && !writer_waiting.load(); ++i) usleep(5000);
    ASSERT_TRUE(writer_waiting.load());  // the thread has taken "first" and waits in the writer
    const int extra = 100;
    // LOG_QUEUE_LIMIT lines fill the queue, and the remaining 100 are dropped and counted.
    for (std::uint32_t i = 0; i < LOG_QUEUE_LIMIT + extra; ++i) zar_thread_log_print("flood\n", 0);
    EXPECT_EQ(log_queue_dropped_total() - dropped_before, static_cast<std::uint64_t>(extra));
    writer_held = false;
    // Once the writer is released and the queue drains, the thread writes this one notice with the
    // number dropped.
    const std::string notice = "W:../common/fwmsg:zar_thread_logger:log queue full:lines dropped follow:" +
                               std::to_string(extra) + "\n";
    bool seen = false;
    for (int i = 0; i < 500 && !seen; ++i) {
        auto lines = slow_lines();
        seen = !lines.empty() && lines.back() == notice;
        if (!seen) usleep(10000);
    }
    log_thread_stop();
    log_set_syslog_writer(nullptr);
    auto lines = slow_lines();
    EXPECT_TRUE(seen) << lines.size() << " last: " << (lines.empty() ? "" : lines.back());
    // Exactly LOG_QUEUE_LIMIT flood lines reach the writer.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("flood\n")), static_cast<long>(LOG_QUEUE_LIMIT));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), notice), 1);
}
