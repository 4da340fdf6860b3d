// MTP3 timers driven by a scripted monotonic clock: the strict due test,
// nanosecond carry, start-order expiry, cancelling every matching entry, the
// self-restarting periodic timers, invalid numbers and store exhaustion.
#include <cerrno>
#include <string>
#include <vector>

#include "common/toolbox.hpp"
#include "daemon/init.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "daemon/mtp3_timer.hpp"
#include "tests/fake_tarnel.hpp"
#include "tests/test_support.hpp"

namespace {
// Each reading returns `now` and then moves it on by one nanosecond, so the
// guarded clock never sees a standing clock unless a test wants it to.
mtp3_timespec now;
int clock_error;

int stepping_clock(struct timespec* ts) {
    if (clock_error != 0) {
        errno = clock_error;
        return -1;
    }
    ts->tv_sec = now.sec;
    ts->tv_nsec = now.nsec;
    if (++now.nsec == 1000000000) {
        now.nsec = 0;
        ++now.sec;
    }
    return 0;
}

struct fired_timer {
    int number, param1, param2;
    bool operator==(const fired_timer&) const = default;
};
std::vector<fired_timer> fired;
void observe(const timer_entry* e) { fired.push_back({e->number, e->param1, e->param2}); }

// The F line when f ends in a fatal line, "" when it returns.
template <typename F>
std::string fatal_line_of(F f) {
    try {
        f();
    } catch (const fatal_end&) {
        auto lines = lines_starting("F:");
        return lines.empty() ? "(fatal without F line)" : lines.back();
    }
    return "";
}

class TimerTest : public VelarnTest {
protected:
    void SetUp() override {
        velarn_test_reset();
        clock_error = 0;
        now = {100, 0};
        set_clock_source(stepping_clock);
        mtp3_init_timers();  // last reading (100, 0) from the scripted clock
        fired.clear();
        mtp3_set_expiry_observer(observe);
        clear_log();
    }
    void TearDown() override {
        mtp3_set_expiry_observer(nullptr);
        set_clock_source(nullptr);
    }
    static void duration(int number, int sec, int nsec) { box_config.mtp3_timers[number] = {sec, nsec}; }
};
}  // namespace

TEST_F(TimerTest, InitWritesMarkAndEmptiesTheList) {
    velarn_test_reset(0);
    set_clock_source(stepping_clock);
    mtp3_init_timers();
    mtp3_add_timer(28, 1, 0);
    clear_log();
    mtp3_init_timers();
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"I:mtp3_timer:mtp3_init_timers:Mark:0"}));
    EXPECT_EQ(mtp3_timer_count(), 0);

    clock_error = EINVAL;
    EXPECT_EQ(expect_fatal([] { mtp3_init_timers(); }),
              "F:mtp3_timer:mtp3_init_timers:clock_gettime failed:Invalid argument");
}

TEST_F(TimerTest, ExpiryEqualToScanInstantIsNotDue) {
    duration(28, 1, 0);
    mtp3_add_timer(28, 4, 0);  // reading (100, 1): expiry (101, 1)
    now = {101, 0};
    mtp3_run_timers();
    now = {101, 1};
    mtp3_run_timers();  // scan instant equals the expiry
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(mtp3_timer_running(28, 4, 0), 1);
    mtp3_run_timers();  // (101, 2): strictly later
    EXPECT_EQ(fired, (std::vector<fired_timer>{{28, 4, 0}}));
    EXPECT_EQ(mtp3_timer_count(), 0);
    EXPECT_TRUE(lines_starting("W:../common/toolbox").empty()) << dump_log();  // no clock trouble on the way
}

TEST_F(TimerTest, NanosecondSumCarriesIntoSeconds) {
    duration(28, 1, 20);
    now = {100, 999999990};
    mtp3_add_timer(28, 0, 0);  // expiry (102, 10)
    now = {102, 10};
    mtp3_run_timers();
    EXPECT_TRUE(fired.empty());
    mtp3_run_timers();  // (102, 11)
    EXPECT_EQ(fired.size(), 1u);
}

TEST_F(TimerTest, ZeroDurationFiresInTheNextScan) {
    duration(10, 0, 0);
    mtp3_add_timer(10, 0, 0);
    EXPECT_EQ(mtp3_timer_count(), 1);
    mtp3_run_timers();  // every later reading is past the start reading
    EXPECT_EQ(fired, (std::vector<fired_timer>{{10, 0, 0}}));
    EXPECT_EQ(mtp3_timer_count(), 0);
}

TEST_F(TimerTest, DueTimersFireInStartOrderNotExpiryOrder) {
    duration(28, 3, 0);
    duration(10, 1, 0);
    duration(37, 2, 0);
    mtp3_add_timer(28, 7, 0);
    mtp3_add_timer(10, 0, 0);
    mtp3_add_timer(37, -1, -1);
    duration(25, 60, 0);
    mtp3_add_timer(25, 9, 0);  // not due in the scan below
    now = {103, 500};
    mtp3_run_timers();
    EXPECT_EQ(fired, (std::vector<fired_timer>{{28, 7, 0}, {10, 0, 0}, {37, -1, -1}}));
    EXPECT_EQ(mtp3_timer_count(), 1);
    EXPECT_EQ(mtp3_timer_running(25, 9, 0), 1);
}

TEST_F(TimerTest, CancelStopsEveryMatchingEntryOnly) {
    duration(4, 10, 0);
    duration(5, 10, 0);
    mtp3_add_timer(4, 1, 2);
    mtp3_add_timer(4, 1, 3);
    mtp3_add_timer(4, 1, 2);  // the same timer twice
    mtp3_add_timer(5, 1, 2);
    mtp3_add_timer(4, 2, 1);
    mtp3_cancel_timer(4, 1, 2);
    EXPECT_EQ(mtp3_timer_running(4, 1, 2), 0);
    EXPECT_EQ(mtp3_timer_running(4, 1, 3), 1);
    EXPECT_EQ(mtp3_timer_running(5, 1, 2), 1);
    EXPECT_EQ(mtp3_timer_running(4, 2, 1), 1);
    EXPECT_EQ(mtp3_timer_count(), 3);
    mtp3_cancel_timer(4, 1, 2);  // nothing left to stop
    mtp3_cancel_timer(17, 0, 0);
    EXPECT_EQ(mtp3_timer_count(), 3);
    mtp3_cancel_timer(4, 1, 3);
    mtp3_cancel_timer(5, 1, 2);
    mtp3_cancel_timer(4, 2, 1);
    EXPECT_EQ(mtp3_timer_count(), 0);
}

TEST_F(TimerTest, SameTimerTwiceFiresTwice) {
    duration(28, 0, 0);
    mtp3_add_timer(28, 1, 0);
    mtp3_add_timer(28, 1, 0);
    mtp3_run_timers();
    EXPECT_EQ(fired, (std::vector<fired_timer>{{28, 1, 0}, {28, 1, 0}}));
    EXPECT_EQ(mtp3_timer_count(), 0);
}

TEST_F(TimerTest, PeriodicTimersRestartThemselvesOncePerExpiry) {
    fake_tarnel_install();
    facility_table[0].configured = -1;
    duration(35, 0, 0);  // even a zero duration is not due again in the same scan
    duration(36, 2, 0);
    mtp3_add_timer(35, 0, 0);
    mtp3_add_timer(36, 0, 0);

    now = {103, 0};
    mtp3_run_timers();
    EXPECT_EQ(fired, (std::vector<fired_timer>{{35, 0, 0}, {36, 0, 0}}));
    EXPECT_EQ(mtp3_timer_running(35, 0, 0), 1);
    EXPECT_EQ(mtp3_timer_running(36, 0, 0), 1);
    EXPECT_EQ(fake_tarnel_calls(TARNEL_IOCG_GETOPM).size(), 1u);  // link load report of timer 35

    fired.clear();
    mtp3_run_timers();  // only 35 (zero duration) is due again
    EXPECT_EQ(fired, (std::vector<fired_timer>{{35, 0, 0}}));
    EXPECT_EQ(mtp3_timer_running(35, 0, 0), 1);
    EXPECT_EQ(mtp3_timer_running(36, 0, 0), 1);
    EXPECT_EQ(fake_tarnel_calls(TARNEL_IOCG_GETOPM).size(), 2u);
}

TEST_F(TimerTest, NumberWithoutExpiryActionIsFatalAtExpiry) {
    for (int number : {0, 6, 9, 11, 18, 24, 26, 27, 29, 34}) {
        mtp3_init_timers();
        clear_log();
        mtp3_add_timer(number, 1, 1);  // starting it is allowed
        EXPECT_EQ(expect_fatal([] { mtp3_run_timers(); }),
                  "F:mtp3_timer:mtp3_expired_timer:invalid timer id:" + std::to_string(number));
    }
    // Beyond the duration table a number cannot even be started.
    for (int number : {38, -1}) {
        clear_log();
        EXPECT_EQ(expect_fatal([number] { mtp3_add_timer(number, 0, 0); }),
                  "F:mtp3_timer:mtp3_add_timer:invalid timer id:" + std::to_string(static_cast<unsigned>(number)));
    }
}

TEST_F(TimerTest, ExhaustedEntryStoreIsFatal) {
    duration(28, 60, 0);
    int started = 0;
    std::string line;
    while (started < 100000) {
        line = fatal_line_of([] { mtp3_add_timer(28, 0, 0); });
        if (!line.empty()) break;
        ++started;
    }
    EXPECT_EQ(started, MAX_LINKSETS * LINKS_PER_LINKSET * 8 + 64);
    EXPECT_EQ(line, "F:mtp3_timer:mtp3_add_timer:calloc memory pool exhausted:possible memory leak in program");
    // Entries come back to the store when stopped.
    mtp3_cancel_timer(28, 0, 0);
    EXPECT_EQ(mtp3_timer_count(), 0);
    mtp3_add_timer(28, 0, 0);
    EXPECT_EQ(mtp3_timer_count(), 1);
}
