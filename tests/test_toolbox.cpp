// Process control utilities: pid file and unique-instance check in a private
// root, daemonize, scheduler switch, the guarded monotonic clock driven by a
// scripted clock, and the MSU hex dump byte for byte.
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "common/toolbox.hpp"
#include "netcfg/node_config.hpp"
#include "tests/test_support.hpp"

namespace {
// Prefix of the location field in toolbox log lines; each expected line is built as the level,
// then TB, then the function name and text.
const std::string TB = "../common/toolbox:";

// A private root with var/run, made fresh per test and set as VELARN_ROOT.
class PidFileTest : public VelarnTest {
protected:
    void SetUp() override {
        velarn_test_reset(0);
        // mkdtemp replaces the six X characters in place, so tmpl must be a writable array and not
        // a string literal.
        char tmpl[] = "/tmp/velarn_toolbox_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        ASSERT_EQ(mkdir((root + "/var").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/var/run").c_str(), 0755), 0);
        // The caller's VELARN_ROOT is saved so TearDown can restore it, or unset it if it was
        // absent.
        const char* old = std::getenv("VELARN_ROOT");
        had_old = old != nullptr;
        if (had_old) old_root = old;
        setenv("VELARN_ROOT", root.c_str(), 1);
    }
    void TearDown() override {
        // This runs before the tree is deleted, so a lock taken on the pid file by
        // check_for_unique_instance is released before the next test starts.
        remove_pid_file();
        if (had_old)
            setenv("VELARN_ROOT", old_root.c_str(), 1);
        else
            unsetenv("VELARN_ROOT");
        // A nonzero shell status fails the test, so a root left behind is reported.
        std::string cmd = "rm -rf '" + root + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    // With root R and name "velarnd" this gives R/var/run/velarnd.pid, the path the module is
    // expected to record in pid_file_name.
    std::string pid_path(const std::string& name) const { return root + "/var/run/" + name + ".pid"; }

    std::string root;
    std::string old_root;
    bool had_old = false;
};

// The pid of a process that has ended and been reaped.
unsigned dead_pid() {
    // The child exits at once and waitpid reaps it, so the returned pid names no live process
    // unless the system reuses it in the meantime.
    pid_t p = fork();
    if (p == 0) _exit(0);
    int st = 0;
    waitpid(p, &st, 0);
    return static_cast<unsigned>(p);
}
}  // namespace

// ---------------------------------------------------------------- pid file

TEST_F(PidFileTest, CreateWritesOwnPidAndReadsItBack) {
    create_pid_file("velarnd");
    const std::string path = pid_path("velarnd");
    const std::string pid = std::to_string(getpid());
    // pid_file_name holds the full path, including the private root taken from VELARN_ROOT.
    EXPECT_STREQ(pid_file_name, path.c_str());
    EXPECT_EQ(slurp(path), pid + "\n");
    // Both the write and the readback check are logged at warning level, each with the pid and the
    // path.
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "W:" + TB + "create_pid_file:writing pid/pidfilename:" + pid + ":" + path,
                               "W:" + TB + "create_pid_file:testing readback pid/pidfilename:" + pid + ":" + path,
                           }));
}

TEST_F(PidFileTest, CreateOverwritesStaleFile) {
    // The stale text is longer than the new pid, so the exact comparison below shows that the file
    // is truncated and not only overwritten at its start.
    write_file(pid_path("velarnd"), "99999999 and more text that is longer than a pid\n");
    create_pid_file("velarnd");
    EXPECT_EQ(slurp(pid_path("velarnd")), std::to_string(getpid()) + "\n");
}

TEST_F(PidFileTest, CreateFailsWhenDirectoryIsMissing) {
    // Removing var/run makes fopen fail with ENOENT, and the error text of that failure ends the
    // fatal line.
    ASSERT_EQ(rmdir((root + "/var/run").c_str()), 0);
    EXPECT_EQ(expect_fatal([] { create_pid_file("velarnd"); }),
              "F:" + TB + "create_pid_file:fopen failed:" + pid_path("velarnd") + ":No such file or directory");
}

TEST_F(PidFileTest, GetPidFilePid) {
    unsigned pid = 7;
    // A return of 0 means no file exists; pid keeps its earlier value 7, and the path is still
    // recorded.
    EXPECT_EQ(get_pid_file_pid("velarnd", &pid), 0);  // no file
    EXPECT_EQ(pid, 7u);
    EXPECT_STREQ(pid_file_name, pid_path("velarnd").c_str());

    write_file(pid_path("velarnd"), "1234\n");
    // An existing file with a valid pid returns -1 and stores the parsed pid.
    EXPECT_EQ(get_pid_file_pid("velarnd", &pid), -1);
    EXPECT_EQ(pid, 1234u);

    // A name instead of digits, an empty file and blank lines are each fatal rather than read as a
    // pid.
    for (const char* bad : {"velarnd\n", "", "\n\n"}) {
        clear_log();
        write_file(pid_path("velarnd"), bad);
        EXPECT_EQ(expect_fatal([&] { get_pid_file_pid("velarnd", &pid); }),
                  "F:" + TB + "get_pid_file_pid:bad contents in pid file:" + pid_path("velarnd"))
            << '"' << bad << '"';
    }
}

TEST_F(PidFileTest, NameLengthLimitOfPidFilePath) {
    // "/var/run/" + name + ".pid" must fit 64 characters with its terminating NUL.
    const std::string fits(50, 'n');
    // Worked: "/var/run/" is 9 characters and ".pid" is 4, so 50 n's give 63 plus the NUL, which
    // is 64; 51 n's give 65 and are refused. The private root is not counted, because the full
    // path with the temporary root is longer than 64 and still passes.
    const std::string too_long(51, 'n');
    unsigned pid = 0;
    EXPECT_EQ(get_pid_file_pid(fits.c_str(), &pid), 0);
    EXPECT_STREQ(pid_file_name, pid_path(fits).c_str());
    EXPECT_EQ(expect_fatal([&] { get_pid_file_pid(too_long.c_str(), &pid); }),
              "F:" + TB + "get_pid_file_pid:program name too long for pid file:" + too_long);
    EXPECT_EQ(expect_fatal([&] { create_pid_file(too_long.c_str()); }),
              "F:" + TB + "create_pid_file:program name too long for pid file:" + too_long);
}

// The check holds a lock on the pid file: a second check (another open of
// the file, as a second instance makes) is refused while the first holds it,
// and succeeds once it is released.
TEST_F(PidFileTest, UniqueInstanceIsTheHolderOfTheLock) {
    // With no holder yet, the check takes the lock and logs nothing.
    check_for_unique_instance("velarnd");
    EXPECT_TRUE(log_lines().empty()) << dump_log();
    create_pid_file("velarnd");
    const std::string mine = std::to_string(getpid()) + "\n";
    EXPECT_EQ(slurp(pid_path("velarnd")), mine);

    clear_log();
    // A second check is refused while the first holds the lock; the fatal line ends with an empty
    // field after the last colon.
    EXPECT_EQ(expect_fatal([] { check_for_unique_instance("velarnd"); }),
              "F:" + TB + "check_for_unique_instance:program already running:");
    EXPECT_EQ(slurp(pid_path("velarnd")), mine);  // the holder's file is untouched

    // remove_pid_file deletes the file and gives up the lock, so a new check passes afterwards.
    remove_pid_file();
    struct stat st;
    EXPECT_NE(stat(pid_path("velarnd").c_str(), &st), 0);
    check_for_unique_instance("velarnd");
}

// Without a lock holder, whatever the file holds is stale and start-up goes
// on: the pid of a process that is gone, of an unrelated live process (1),
// nothing at all, or garbage.
TEST_F(PidFileTest, UniqueInstanceCheckIsNotFooledByContents) {
    // Only the lock decides, so every content is treated as stale: the pid of a reaped process,
    // the live pid 1, an empty file and garbage alike.
    const std::string dead = std::to_string(dead_pid());
    struct {
        std::string contents;
        std::vector<std::string> lines;
    } cases[] = {
        {dead + "\n", {"I:" + TB + "check_for_unique_instance:stale pid file:contents follow:" + dead}},
        {"1\n", {"I:" + TB + "check_for_unique_instance:stale pid file:contents follow:1"}},
        {"", {}},
        {"garbage\n", {"I:" + TB + "check_for_unique_instance:stale pid file:contents follow:garbage"}},
    };
    for (const auto& c : cases) {
        clear_log();
        write_file(pid_path("velarnd"), c.contents);
        // Empty contents log nothing; any other content is echoed in one info line, without its
        // newline.
        check_for_unique_instance("velarnd");
        EXPECT_EQ(log_lines(), c.lines) << c.contents;
        clear_log();
        // After each stale case the process can still write its own pid over the old file. The
        // file is then removed so the next case starts with no holder.
        create_pid_file("velarnd");
        EXPECT_EQ(slurp(pid_path("velarnd")), std::to_string(getpid()) + "\n") << c.contents;
        remove_pid_file();
    }
}

// ---------------------------------------------------------------- process

TEST(Daemonize, ChildDetachesIntoNewSessionAtRootWithClearedMask) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Two levels of process are used. The middle process runs daemonize and exits; the detached
    // descendant is not a child of the test, so it reports through the pipe.
    pid_t middle = fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        close(fds[0]);
        // A nonzero mask is set first, so a reported mask of 0 shows that daemonize cleared it.
        umask(022);
        daemonize();  // the middle process exits 0 here; the detached child goes on
        char cwd[PATH_MAX] = {0};
        if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '?';
        // umask both returns the current mask and sets a new one; the value returned is the mask
        // daemonize left.
        const mode_t mask = umask(0);
        char report[PATH_MAX + 64];
        // One write carries the session-leader flag, the mask in octal and the working directory.
        int n = std::snprintf(report, sizeof report, "%d %o %s", getsid(0) == getpid() ? 1 : 0,
                              static_cast<unsigned>(mask), cwd);
        if (write(fds[1], report, static_cast<std::size_t>(n)) < 0) _exit(2);
        _exit(0);
    }
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(middle, &status, 0), middle);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);  // the parent of the fork exits 0

    // The detached process runs on after the middle one exits. The 5000 ms poll timeout turns a
    // process that never reports into a test failure instead of a hang.
    struct pollfd p = {fds[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char buf[PATH_MAX + 64] = {0};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    ASSERT_GT(n, 0);
    std::string report(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(report, "1 0 /");  // session leader, mask 0, working directory "/"
}

TEST_F(VelarnTest, SchedulerPolicy) {
    // Setting SCHED_OTHER at priority 0 needs no privilege, so it succeeds without a log line.
    change_scheduler_policy(SCHED_OTHER, 0);
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
    EXPECT_TRUE(log_lines().empty());
    // An unknown policy fails with EINVAL and is fatal, unlike the privilege refusal below, which
    // is only a warning.
    EXPECT_EQ(expect_fatal([] { change_scheduler_policy(12345, 99); }),
              "F:" + TB + "change_scheduler_policy:sched_setscheduler failed:Invalid argument");
}

// Without the privilege for real-time scheduling or locked memory (a child
// that has given up root and its real-time limit), each refusal is one
// warning and the process goes on under ordinary scheduling.
TEST(SchedulerRefused, WarnedOnceAndRunsOn) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer reports on a child forked from a process with threads
    // and ends it with its own status; the plain and AddressSanitizer builds
    // run this test.
    GTEST_SKIP() << "fork of a threaded process under ThreadSanitizer";
#endif
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        // The child resets its own copy of the state, so it captures only its own lines.
        velarn_test_reset(0);
        struct rlimit none = {0, 0};
        // Exit codes 3 and 4 separate a failure to lower the limits from a failure to change the
        // ids; the parent accepts only 0.
        if (setrlimit(RLIMIT_RTPRIO, &none) != 0 || setrlimit(RLIMIT_MEMLOCK, &none) != 0) _exit(3);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(4);
        // Three passes of FIFO then OTHER are made, yet the expected output holds one refusal
        // warning, so repeated refusals are logged once.
        for (int pass = 0; pass < 3; ++pass) {
            change_scheduler_policy(SCHED_FIFO, 99);
            change_scheduler_policy(SCHED_OTHER, 0);
        }
        // Under the memlock limit of 0 this call is expected to warn, unless AddressSanitizer
        // intercepts mlockall.
        lock_memory(-1);
        // The first report line is the policy number; 0 is SCHED_OTHER, which shows the process
        // kept ordinary scheduling.
        std::string report = std::to_string(sched_getscheduler(0)) + "\n";
        for (const auto& l : log_lines()) report += l + "\n";
        if (write(fds[1], report.data(), report.size()) < 0) _exit(2);
        _exit(0);
    }
    close(fds[1]);
    std::string report;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::string want = "0\n"
                       "W:" + TB + "change_scheduler_policy:sched_setscheduler refused:running under ordinary "
                       "scheduling:error follows:Operation not permitted\n";
#if !defined(__SANITIZE_ADDRESS__)
    // (AddressSanitizer turns mlockall into a call that always succeeds.)
    want += "W:" + TB + "lock_memory:mlockall failed:running with memory not locked:error follows:"
            "Operation not permitted\n";
#endif
    EXPECT_EQ(report, want);
}

// ---------------------------------------------------------------- clock

namespace {
// Readings are handed out front first; once the list is empty, the clock returns 999999 seconds,
// later than any scripted instant.
std::deque<mtp3_timespec> scripted;
int clock_reads;
int clock_error;

// clock_reads counts every call, failed ones too, so tests can check how often
// recursive_clock_gettime read the clock.
int scripted_clock(struct timespec* ts) {
    ++clock_reads;
    if (clock_error != 0) {
        errno = clock_error;
        return -1;
    }
    if (scripted.empty()) {
        ts->tv_sec = 999999;
        ts->tv_nsec = 0;
        return 0;
    }
    ts->tv_sec = scripted.front().sec;
    ts->tv_nsec = scripted.front().nsec;
    scripted.pop_front();
    return 0;
}

class ClockTest : public VelarnTest {
protected:
    void SetUp() override {
        VelarnTest::SetUp();
        scripted.clear();
        clock_reads = 0;
        clock_error = 0;
        // The scripted clock is installed after VelarnTest::SetUp, because velarn_test_reset sets
        // the clock source back to null.
        set_clock_source(scripted_clock);
    }
    void TearDown() override { set_clock_source(nullptr); }
};

const std::string RCG = "W:" + TB + "recursive_clock_gettime:";
}  // namespace

TEST_F(ClockTest, ClockSanity) {
    const std::string CS = "W:" + TB + "clock_sanity:";
    struct {
        mtp3_timespec last, current;
        int result;
        std::vector<std::string> lines;
    } cases[] = {
        {{10, 5}, {11, 0}, -1, {}},
        {{10, 5}, {10, 6}, -1, {}},
        {{10, 5}, {10, 3}, -1, {}},  // earlier within the same second: not detected
        {{10, 5}, {9, 900}, 0, {CS + "last timespec sec > curr timespec sec:lastsec/currsec/diffsec follow:10:9:1"}},
        {{10, 5},
         {10, 5},
         0,
         {CS + "last timespec sec == curr timespec sec:lastsec/lastnsec/currsec/currnsec follow:10:5:10:5"}},
    };
    // A result of -1 means the current reading is later and 0 means it was rejected. Only a
    // smaller second, or an equal second and nanosecond, is caught, so {10,3} after {10,5} passes
    // as later.
    for (const auto& c : cases) {
        clear_log();
        EXPECT_EQ(clock_sanity(&c.last, &c.current), c.result) << c.current.sec << "." << c.current.nsec;
        EXPECT_EQ(log_lines(), c.lines);
    }
}

TEST_F(ClockTest, ReadingWithinThreeSecondsLeavesLastAlone) {
    mtp3_timespec last{100, 0}, current{0, 0};
    scripted = {{103, 999999999}};
    // The seconds differ by 3, which is within the allowed gap, so one reading is taken and last
    // is left at 100.
    recursive_clock_gettime(&last, &current, 0);
    EXPECT_EQ(current.sec, 103);
    EXPECT_EQ(current.nsec, 999999999);
    EXPECT_EQ(last.sec, 100);
    EXPECT_EQ(clock_reads, 1);
    EXPECT_TRUE(log_lines().empty()) << dump_log();
}

TEST_F(ClockTest, WarpOfFiveSecondsRebasesLast) {
    mtp3_timespec last{100, 0}, current{0, 0};
    scripted = {{105, 0}, {106, 10}, {107, 20}};
    // Trace: 105 (diff 5) and 106 (diff 6) are each logged as a warp and read again. The third
    // reading, 107, rebases last to 107.20. The unwarp line with diff 0 then appears once for each
    // earlier warp line.
    recursive_clock_gettime(&last, &current, 0);
    EXPECT_EQ(clock_reads, 3);
    EXPECT_EQ(last.sec, 107);
    EXPECT_EQ(last.nsec, 20);
    EXPECT_EQ(current.sec, 107);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               RCG + "linux time warp:back to the future:current-sec/last-sec/diff-sec follow:105:100:5",
                               RCG + "linux time warp:back to the future:current-sec/last-sec/diff-sec follow:106:100:6",
                               RCG + "timer lag detected:re-basing time comparison:curr-sec/last-sec follow:107:107",
                               RCG + "linux time unwarp:back to the present:current-sec/last-sec/diff-sec follow:107:107:0",
                               RCG + "linux time unwarp:back to the present:current-sec/last-sec/diff-sec follow:107:107:0",
                           }));
}

TEST_F(ClockTest, StandingClockIsReadAgain) {
    mtp3_timespec last{100, 5}, current{0, 0};
    // A reading equal to last is rejected: clock_sanity warns, the clock is read again, and 100.9
    // is accepted without moving last.
    scripted = {{100, 5}, {100, 9}};
    recursive_clock_gettime(&last, &current, 0);
    EXPECT_EQ(clock_reads, 2);
    EXPECT_EQ(current.sec, 100);
    EXPECT_EQ(current.nsec, 9);
    EXPECT_EQ(last.nsec, 5);
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{
                  "W:" + TB + "clock_sanity:last timespec sec == curr timespec sec:lastsec/lastnsec/currsec/currnsec follow:100:5:100:5",
                  RCG + "clock insane:current-sec/last-sec follow:100:100",
                  RCG + "clock sane:current-sec/last-sec follow:100:100",
              }));
}

TEST_F(ClockTest, BackwardClockIsReadUntilLater) {
    mtp3_timespec last{100, 5}, current{0, 0};
    // 98 is behind last at 100, so it is rejected and the clock is read again; 101 is accepted.
    scripted = {{98, 0}, {101, 0}};
    recursive_clock_gettime(&last, &current, 0);
    EXPECT_EQ(current.sec, 101);
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{
                  "W:" + TB + "clock_sanity:last timespec sec > curr timespec sec:lastsec/currsec/diffsec follow:100:98:2",
                  RCG + "clock insane:current-sec/last-sec follow:98:100",
                  RCG + "clock sane:current-sec/last-sec follow:101:100",
              }));
}

TEST_F(ClockTest, ClockFailureIsFatal) {
    mtp3_timespec last{100, 5}, current{0, 0};
    // A failed clock read is fatal, and the errno text ends the line.
    clock_error = EINVAL;
    EXPECT_EQ(expect_fatal([&] { recursive_clock_gettime(&last, &current, 0); }),
              "F:" + TB + "recursive_clock_gettime:clock_gettime failed:Invalid argument");
}

// ---------------------------------------------------------------- hex dump

namespace {
std::string dump(const std::vector<std::uint8_t>& octets) {
    char* buf = nullptr;
    std::size_t size = 0;
    // open_memstream lets hex_dump write to a FILE* backed by a malloc'd buffer; fclose sets buf
    // and size before they are read.
    FILE* f = open_memstream(&buf, &size);
    hex_dump(f, octets.data(), static_cast<int>(octets.size()));
    std::fclose(f);
    std::string s(buf, size);
    std::free(buf);
    return s;
}

// Every dump is framed by a MARK header and two rules of 73 dashes, and the tail ends with a blank
// line.
const std::string HEAD = "\tMARK < >\n" + std::string(73, '-') + "\n";
const std::string TAIL = std::string(73, '-') + "\n\n";
}  // namespace

TEST(HexDump, EmptyBlockHasFramesOnly) { EXPECT_EQ(dump({}), HEAD + TAIL); }

TEST(HexDump, FiveOctetsFillTheRowWithBlanks) {
    // Each octet takes three characters, so five octets fill 15 of the first half's 24 and nine
    // blanks pad it. The empty second half is 24 blanks plus the two before the text column. Its
    // 16 places hold "..AB." and 11 blanks.
    const std::string row = "0000  01 02 41 42 ff" + std::string(9, ' ') + " -" + std::string(24 + 2, ' ') + "..AB." +
                            std::string(11, ' ') + "\n";
    EXPECT_EQ(dump({0x01, 0x02, 0x41, 0x42, 0xFF}), HEAD + row + TAIL);
}

TEST(HexDump, SixteenAndSeventeenOctets) {
    const std::vector<std::uint8_t> row = {0x41, 0x20, 0x7e, 0x7f, 0x80, 0x00, 0x31, 0x32,
                                           0x61, 0x62, 0x63, 0x2e, 0xff, 0x10, 0x5a, 0x7a};
    // The text column shows 0x20 to 0x7e as themselves, and 0x7f, 0x80, 0x00, 0xff and 0x10 as
    // dots.
    const std::string full = "0000  41 20 7e 7f 80 00 31 32 - 61 62 63 2e ff 10 5a 7a  A ~...12abc...Zz\n";
    EXPECT_EQ(dump(row), HEAD + full + TAIL);

    std::vector<std::uint8_t> seventeen = row;
    seventeen.push_back(0x42);
    // The seventeenth octet starts row 0010, whose offset is in hex. One octet uses 3 of the first
    // half's 24 characters, so 21 blanks pad it.
    EXPECT_EQ(dump(seventeen),
              HEAD + full + "0010  42" + std::string(21, ' ') + " -" + std::string(24 + 2, ' ') + "B" +
                  std::string(15, ' ') + "\n" + TAIL);
}

TEST(HexDump, OffsetWrapsAt64K) {
    // 65552 octets make 4097 rows. The offset is printed in four hex digits, so the row at 65536
    // prints as 0000 again. That gives two rows starting with 0000, and one row at fff0.
    const std::string s = dump(std::vector<std::uint8_t>(65536 + 16, 0x30));
    int zero_rows = 0;
    std::size_t pos = 0;
    // Every row follows a newline, the first row too, so this pattern finds each one; moving pos
    // on by one keeps the same match from being counted twice.
    while ((pos = s.find("\n0000 ", pos)) != std::string::npos) {
        ++zero_rows;
        ++pos;
    }
    EXPECT_EQ(zero_rows, 2);
    EXPECT_NE(s.find("\nfff0 "), std::string::npos);
}
