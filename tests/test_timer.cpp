// MTP3 timers driven by a scripted monotonic clock: the strict due test,
// nanosecond carry, start-order expiry, cancelling every matching entry, the
// self-restarting periodic timers, invalid numbers and store exhaustion; the
// same among thousands of entries and with actions that start and stop timers
// during the scan; the owners' expiry tables and their registration.
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "common/toolbox.hpp"
#include "daemon/fac_udp.hpp"
#include "daemon/init.hpp"
#include "daemon/mtp3_l4_m3ua.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "daemon/mtp3_slm.hpp"
#include "daemon/mtp3_sltc.hpp"
#include "daemon/mtp3_srm.hpp"
#include "daemon/mtp3_stm.hpp"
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


namespace {
// Duration for the next start of `number` that puts its expiry at `at`, given
// that the start reads the scripted clock at `now`.
void expire_next_start_at(int number, mtp3_timespec at) {
    std::int64_t ns = (static_cast<std::int64_t>(at.sec) - now.sec) * 1000000000 + at.nsec - now.nsec;
    std::int64_t sec = ns / 1000000000;
    std::int64_t nsec = ns % 1000000000;
    if (nsec < 0) {
        nsec += 1000000000;
        sec -= 1;
    }
    box_config.mtp3_timers[number] = {static_cast<std::int32_t>(sec), static_cast<std::int32_t>(nsec)};
}
}  // namespace

// Groups of entries that expire at the same instant, later groups earlier,
// on keys that repeat: whatever indexes the entries, one scan fires them in
// the order they were started.
TEST_F(TimerTest, DueTogetherFireInStartOrderAcrossManyEntries) {
    std::vector<fired_timer> started, waiting;
    for (int i = 0; i < 240; ++i) {
        const int number = i % 2 == 0 ? MTP3_T28_L4_REPORT_HOLD : MTP3_T25_L4_REPORT_HOLD;
        fired_timer t{number, (i * 97) % MAX_LINKSETS, i % 3};
        if (i % 10 == 9) t = started[started.size() - 5];  // the same key again
        const bool later = i % 7 == 3;                       // not due in the scan below
        expire_next_start_at(t.number, later ? mtp3_timespec{400, 0} : mtp3_timespec{300, 1000 - i / 4});
        mtp3_add_timer(t.number, t.param1, t.param2);
        (later ? waiting : started).push_back(t);
    }
    now = {300, 2000};
    mtp3_run_timers();
    EXPECT_EQ(fired, started);
    EXPECT_EQ(mtp3_timer_count(), static_cast<int>(waiting.size()));
    fired.clear();
    now = {400, 1};
    mtp3_run_timers();
    EXPECT_EQ(fired, waiting);
    EXPECT_EQ(mtp3_timer_count(), 0);
}

// Every link of every link set with one or two entries of timer 28 and some
// with timer 25: stopping timer 28 on the odd link sets takes every entry of
// those keys and nothing else, and the rest still expire in start order.
TEST_F(TimerTest, CancelAmongManyStopsEveryMatchingEntryAndKeepsTheOrder) {
    duration(MTP3_T25_L4_REPORT_HOLD, 1, 0);
    duration(MTP3_T28_L4_REPORT_HOLD, 1, 0);
    std::vector<fired_timer> kept;
    for (int ls = 0; ls < MAX_LINKSETS; ++ls)
        for (int link = 0; link < LINKS_PER_LINKSET; ++link) {
            std::vector<int> numbers{MTP3_T28_L4_REPORT_HOLD};
            if (link % 2 == 0) numbers.push_back(MTP3_T25_L4_REPORT_HOLD);
            if ((ls + link) % 5 == 0) numbers.push_back(MTP3_T28_L4_REPORT_HOLD);
            for (int number : numbers) {
                mtp3_add_timer(number, ls, link);
                if (number != MTP3_T28_L4_REPORT_HOLD || ls % 2 == 0) kept.push_back({number, ls, link});
            }
        }
    for (int ls = 1; ls < MAX_LINKSETS; ls += 2)
        for (int link = 0; link < LINKS_PER_LINKSET; ++link) mtp3_cancel_timer(MTP3_T28_L4_REPORT_HOLD, ls, link);

    EXPECT_EQ(mtp3_timer_count(), static_cast<int>(kept.size()));
    for (int ls = 0; ls < MAX_LINKSETS; ++ls)
        for (int link = 0; link < LINKS_PER_LINKSET; ++link) {
            const int t28 = ls % 2 == 1 ? 0 : (ls + link) % 5 == 0 ? 2 : 1;
            ASSERT_EQ(mtp3_timer_running(MTP3_T28_L4_REPORT_HOLD, ls, link), t28) << ls << "," << link;
            ASSERT_EQ(mtp3_timer_running(MTP3_T25_L4_REPORT_HOLD, ls, link), link % 2 == 0 ? 1 : 0) << ls << "," << link;
        }
    now = {102, 0};
    mtp3_run_timers();
    EXPECT_EQ(fired, kept);
    EXPECT_EQ(mtp3_timer_count(), 0);
}

namespace {
// Timer 33 has no owner in the daemon; this test gives it one whose action
// stops and starts other timers while the scan runs.
constexpr int SCRIPTED_TIMER = 33;
void scripted_expiry(int, int) {
    mtp3_cancel_timer(MTP3_T28_L4_REPORT_HOLD, 2, 0);  // due, later in the list
    mtp3_cancel_timer(SCRIPTED_TIMER, 1, 0);           // its own key: the other entry goes, this one stays
    EXPECT_EQ(mtp3_timer_running(SCRIPTED_TIMER, 1, 0), 1);
    box_config.mtp3_timers[MTP3_T28_L4_REPORT_HOLD] = {5, 0};
    mtp3_add_timer(MTP3_T28_L4_REPORT_HOLD, 8, 0);  // not due in this scan
    box_config.mtp3_timers[MTP3_T28_L4_REPORT_HOLD] = {-2, 0};
    mtp3_add_timer(MTP3_T28_L4_REPORT_HOLD, 9, 0);  // already due: it fires in this scan
}
constexpr mtp3_timer_action SCRIPTED_ACTIONS[] = {{SCRIPTED_TIMER, "scripted", scripted_expiry}};
}  // namespace

TEST_F(TimerTest, ExpiryActionStartsAndStopsTimersDuringTheScan) {
    mtp3_register_timers(SCRIPTED_ACTIONS);
    duration(MTP3_T28_L4_REPORT_HOLD, 1, 0);
    duration(SCRIPTED_TIMER, 1, 0);
    mtp3_add_timer(MTP3_T28_L4_REPORT_HOLD, 0, 0);
    mtp3_add_timer(SCRIPTED_TIMER, 1, 0);
    mtp3_add_timer(MTP3_T28_L4_REPORT_HOLD, 2, 0);
    mtp3_add_timer(SCRIPTED_TIMER, 1, 0);
    mtp3_add_timer(MTP3_T28_L4_REPORT_HOLD, 3, 0);

    now = {102, 0};
    mtp3_run_timers();
    EXPECT_EQ(fired, (std::vector<fired_timer>{{MTP3_T28_L4_REPORT_HOLD, 0, 0},
                                               {SCRIPTED_TIMER, 1, 0},
                                               {MTP3_T28_L4_REPORT_HOLD, 3, 0},
                                               {MTP3_T28_L4_REPORT_HOLD, 9, 0}}));
    EXPECT_EQ(mtp3_timer_count(), 1);
    EXPECT_EQ(mtp3_timer_running(SCRIPTED_TIMER, 1, 0), 0);

    // The timer started by the action is found by a later scan.
    fired.clear();
    now = {106, 0};
    mtp3_run_timers();
    EXPECT_TRUE(fired.empty());
    now = {108, 0};
    mtp3_run_timers();
    EXPECT_EQ(fired, (std::vector<fired_timer>{{MTP3_T28_L4_REPORT_HOLD, 8, 0}}));
    EXPECT_EQ(mtp3_timer_count(), 0);
}

namespace {
void other_expiry(int, int) {}
}  // namespace

TEST_F(TimerTest, RegistrationRefusesNumbersOutsideTheTableAndASecondOwner) {
    const struct {
        mtp3_timer_action action;
        std::string line;
    } cases[] = {
        {{0, "zero", other_expiry}, "F:mtp3_timer:mtp3_register_timers:invalid timer id:0"},
        {{MTP3_TIMER_COUNT, "past", other_expiry}, "F:mtp3_timer:mtp3_register_timers:invalid timer id:38"},
        {{SCRIPTED_TIMER + 1, "none", nullptr}, "F:mtp3_timer:mtp3_register_timers:invalid timer id:34"},
        {{MTP3_T1_CHANGEOVER_DELAY, "again", other_expiry}, "F:mtp3_timer:mtp3_register_timers:timer registered twice:1"},
    };
    for (const auto& c : cases) {
        clear_log();
        EXPECT_EQ(expect_fatal([&c] { mtp3_register_timers(mtp3_timer_table(&c.action, 1)); }), c.line);
    }
    EXPECT_EQ(mtp3_timer_name(SCRIPTED_TIMER + 1), nullptr);  // nothing was registered
    EXPECT_STREQ(mtp3_timer_name(MTP3_T1_CHANGEOVER_DELAY), "T1 changeover delay");
    register_mtp3_timers();  // the daemon's own tables again: no conflict
}

// Each owner's expiry calls its procedure with the expiry cause and caller id
// 126, seen in what the procedure writes on a node at rest.
TEST_F(TimerTest, EachOwnersExpiryDrivesItsProcedure) {
    const struct {
        int number;
        std::vector<std::string> lines;
        bool restarts;
    } cases[] = {
        {MTP3_T1_CHANGEOVER_DELAY,
         {"W:mtp3_stm:mtp3_tcoc:idle, cause undefined or not handled:lsi/li/cause/caller follow:1:2:99:126"}, false},
        {MTP3_T2_CHANGEOVER_ACK,
         {"W:mtp3_stm:mtp3_tcoc:idle, cause undefined or not handled:lsi/li/cause/caller follow:1:2:100:126"}, false},
        {MTP3_T3_CHANGEBACK_DIVERSION,
         {"W:mtp3_stm:mtp3_tcbc:idle;cause undefined or not handled:lsi/li/cause/caller follow:1:2:114:126"}, false},
        {MTP3_T4_CHANGEBACK_ACK,
         {"W:mtp3_stm:mtp3_tcbc:idle;cause undefined or not handled:lsi/li/cause/caller follow:1:2:115:126"}, false},
        {MTP3_T5_CHANGEBACK_ACK_REPEAT,
         {"W:mtp3_stm:mtp3_tcbc:idle;cause undefined or not handled:lsi/li/cause/caller follow:1:2:116:126"}, false},
        {MTP3_T10_ROUTE_SET_TEST, {"I:mtp3_srm:mtp3_srm_srst:MARK:0"}, false},
        {MTP3_T17_LINK_RESTART_DELAY,
         {"I:mtp3_slm:mtp3_lsac:caller/cause/ls/link follow:126:148:1:2",
          "W:mtp3_slm:mtp3_lsac_inactive:invalid cause:caller/cause follow:126:148"},
         false},
        {MTP3_T25_L4_REPORT_HOLD,
         {"I:mtp3_l4_m3ua:control_to_L4:send DAVA to A/S:affected-pc/caller follows:pc 1234:126"}, false},
        {MTP3_T28_L4_REPORT_HOLD,
         {"I:mtp3_l4_m3ua:control_to_L4:send DAVA to A/S:affected-pc/caller follows:pc 1234:126"}, false},
        {MTP3_T35_LINK_LOAD_REPORT, {}, true},
        {MTP3_T36_LINK_TEST_CYCLE, {}, true},
        {MTP3_T37_CROSSLINK_SUPERVISION, {"W:fac_udp:disable_crosslink:crosslink:NOT AVAILABLE"}, false},
    };
    for (const auto& c : cases) {
        velarn_test_reset(2);
        now = {100, 0};
        set_clock_source(stepping_clock);
        mtp3_init_timers();
        flush_L4_dpc_queue(1, 0);      // nothing left held from before
        control_to_L4_queue(1234, 1);  // one report held for link set 1
        duration(c.number, 1, 0);
        mtp3_add_timer(c.number, 1, 2);
        clear_log();
        now = {102, 0};
        mtp3_run_timers();
        EXPECT_EQ(log_lines(), c.lines) << c.number;
        EXPECT_EQ(mtp3_timer_running(c.number, 0, 0), c.restarts ? 1 : 0) << c.number;
        EXPECT_NE(mtp3_timer_name(c.number), nullptr) << c.number;
    }
}
