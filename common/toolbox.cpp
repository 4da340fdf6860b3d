// Process control utilities shared by the daemon frame and the MTP3 timers:
// pid file, unique-instance check, detaching from the terminal, scheduling
// class switch, the guarded monotonic clock, the private-root path helper and
// the MSU hex dump used by the capture file.
#include "common/toolbox.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/fwmsg.hpp"

// The "/var/run/%s.pid" part is held to 64 characters; the buffer is larger so
// that a private root (VELARN_ROOT) can stand in front of it.
constexpr std::size_t PID_FILE_PART_SIZE = 64;
char pid_file_name[4096];

namespace {
constexpr const char* FILE_NAME = "../common/toolbox";

clock_source_fn clock_source = nullptr;

// The pid file stays open and locked (flock, exclusive) from the unique
// instance check to the end of the process.  The lock belongs to the open
// file, so it survives the fork of daemonize and ends with the last process
// holding it, however the node ends; it can neither be fooled by what the
// file holds nor outlive the node.
int pid_file_fd = -1;

// Real-time scheduling that the system refused: warned once, then the loop
// runs under ordinary scheduling without asking again.
bool realtime_refused = false;

// Formats pid_file_name for the program name: root directory, then
// "/var/run/<name>.pid".  A name whose "/var/run/%s.pid" does not fit 64
// characters is refused, as is a root that leaves no room for it.
void make_pid_file_name(const char* function, const char* name) {
    char part[PID_FILE_PART_SIZE];
    const int n = std::snprintf(part, sizeof part, "/var/run/%s.pid", name);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof part)
        log_fatal(FILE_NAME, function, "program name too long for pid file", name);
    if (root_path(pid_file_name, sizeof pid_file_name, part) != 0)
        log_fatal(FILE_NAME, function, "root directory too long for pid file", root_dir());
}

// Step 2 of recursive_clock_gettime and its callers need the reading in the
// daemon's own time format.
void read_clock(const char* function, mtp3_timespec* current) {
    struct timespec ts;
    if (read_monotonic_clock(&ts) != 0) log_fatal(FILE_NAME, function, "clock_gettime failed", std::strerror(errno));
    current->sec = static_cast<std::int32_t>(ts.tv_sec);
    current->nsec = static_cast<std::int32_t>(ts.tv_nsec);
}

void write_rule(FILE* stream) {
    for (int i = 0; i < 73; ++i) std::fputc('-', stream);
}
}  // namespace

// ---------------------------------------------------------------- pid file

int get_pid_file_pid(const char* name, unsigned* pid) {
    make_pid_file_name("get_pid_file_pid", name);
    FILE* f = std::fopen(pid_file_name, "r");
    if (f == nullptr) return 0;
    unsigned value = 0;
    const int n = std::fscanf(f, "%u", &value);
    std::fclose(f);
    if (n != 1) log_fatal(FILE_NAME, "get_pid_file_pid", "bad contents in pid file", pid_file_name);
    *pid = value;
    return -1;
}

void create_pid_file(const char* name) {
    make_pid_file_name("create_pid_file", name);
    if (pid_file_fd >= 0) {
        // The file locked by check_for_unique_instance: rewritten in place.
        char text[32];
        const unsigned pid = static_cast<unsigned>(getpid());
        const int n = std::snprintf(text, sizeof text, "%u\n", pid);
        if (ftruncate(pid_file_fd, 0) != 0 || pwrite(pid_file_fd, text, static_cast<std::size_t>(n), 0) != n)
            log_fatal(FILE_NAME, "create_pid_file", "writing pid failed:pidfilename/strerror", pid_file_name,
                      std::strerror(errno));
        log_warning(FILE_NAME, "create_pid_file", 0, "writing pid/pidfilename", pid, pid_file_name);
        unsigned readback = 0;
        if (get_pid_file_pid(name, &readback) == -1)
            log_warning(FILE_NAME, "create_pid_file", 0, "testing readback pid/pidfilename", readback, pid_file_name);
        return;
    }
    FILE* f = std::fopen(pid_file_name, "w");
    if (f == nullptr) log_fatal(FILE_NAME, "create_pid_file", "fopen failed", pid_file_name, std::strerror(errno));
    const unsigned pid = static_cast<unsigned>(getpid());
    // The line is pushed out here so that a write error is seen now, not lost
    // in the close.
    if (std::fprintf(f, "%u\n", pid) < 0 || std::fflush(f) != 0) {
        const int err = errno;
        std::fclose(f);
        log_fatal(FILE_NAME, "create_pid_file", "writing pid failed:pidfilename/strerror", pid_file_name,
                  std::strerror(err));
    }
    log_warning(FILE_NAME, "create_pid_file", 0, "writing pid/pidfilename", pid, pid_file_name);
    std::fclose(f);

    unsigned readback = 0;
    if (get_pid_file_pid(name, &readback) == -1)
        log_warning(FILE_NAME, "create_pid_file", 0, "testing readback pid/pidfilename", readback, pid_file_name);
}

void check_for_unique_instance(const char* name) {
    make_pid_file_name("check_for_unique_instance", name);
    for (int attempt = 0;; ++attempt) {
        const int fd = open(pid_file_name, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            log_fatal(FILE_NAME, "check_for_unique_instance", "fopen failed", pid_file_name, std::strerror(errno));
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            close(fd);
            if (err == EWOULDBLOCK) log_fatal(FILE_NAME, "check_for_unique_instance", "program already running", "");
            log_fatal(FILE_NAME, "check_for_unique_instance", "flock failed", pid_file_name, std::strerror(err));
        }
        // An instance that ended between the open and the lock has removed
        // the file: the lock must be on the file the name names now.
        struct stat held;
        struct stat named;
        if (fstat(fd, &held) == 0 && stat(pid_file_name, &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            pid_file_fd = fd;
            break;
        }
        close(fd);
        if (attempt == 9) log_fatal(FILE_NAME, "check_for_unique_instance", "pid file keeps changing", pid_file_name);
    }
    // Whatever a previous instance left there (a pid that may now belong to
    // another process, nothing, or garbage) is stale: no live instance holds
    // the lock.
    char old[32] = "";
    const ssize_t n = pread(pid_file_fd, old, sizeof old - 1, 0);
    if (n > 0) {
        old[n] = '\0';
        old[std::strcspn(old, "\n")] = '\0';
        log_info(FILE_NAME, "check_for_unique_instance", 0, "stale pid file:contents follow", old);
    }
}

void remove_pid_file() {
    if (pid_file_fd < 0) return;  // not ours: another instance's file is left alone
    if (pid_file_name[0] != '\0') (void)unlink(pid_file_name);
    close(pid_file_fd);
    pid_file_fd = -1;
}

// ---------------------------------------------------------------- process

void daemonize() {
    if (getppid() != 1) {
        const pid_t pid = fork();
        if (pid < 0) std::exit(255);
        if (pid > 0) std::exit(0);
    }
    // Failures of these three are of no consequence to the daemon.
    (void)setsid();
    if (chdir("/") != 0) {
        // ignored: the daemon opens every file by its full path
    }
    umask(0);
    // Standard input, output and error go to /dev/null: a terminal that
    // closes or a reader that goes away can no longer stop the node.
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        (void)dup2(null_fd, STDIN_FILENO);
        (void)dup2(null_fd, STDOUT_FILENO);
        (void)dup2(null_fd, STDERR_FILENO);
        if (null_fd > STDERR_FILENO) close(null_fd);
    }
}

void change_scheduler_policy(int policy, int) {
    if (realtime_refused) return;
    // The highest priority of a policy never changes: asked once per policy,
    // the switch costs the main loop one system call instead of two.
    static int priority_max[3] = {-1, -1, -1};  // SCHED_OTHER, SCHED_FIFO, SCHED_RR
    static_assert(SCHED_OTHER == 0 && SCHED_FIFO == 1 && SCHED_RR == 2);
    struct sched_param param;
    std::memset(&param, 0, sizeof param);
    if (policy >= 0 && policy < 3) {
        if (priority_max[policy] < 0) priority_max[policy] = sched_get_priority_max(policy);
        param.sched_priority = priority_max[policy];
    } else {
        param.sched_priority = sched_get_priority_max(policy);
    }
    if (sched_setscheduler(0, policy, &param) == 0) return;
    const int err = errno;
    if (err == EPERM) {
        // No privilege (or a container): warned once, the node runs on
        // under ordinary scheduling.
        realtime_refused = true;
        log_warning(FILE_NAME, "change_scheduler_policy", 0,
                    "sched_setscheduler refused:running under ordinary scheduling:error follows", std::strerror(err));
        return;
    }
    log_fatal(FILE_NAME, "change_scheduler_policy", "sched_setscheduler failed", std::strerror(err));
}

void lock_memory(int report) {
    if (mlockall(MCL_FUTURE) == 0 || report == 0) return;
    log_warning(FILE_NAME, "lock_memory", 0, "mlockall failed:running with memory not locked:error follows",
                std::strerror(errno));
}

// ---------------------------------------------------------------- clock

int clock_sanity(const mtp3_timespec* last, const mtp3_timespec* current) {
    if (current->sec < last->sec) {
        log_warning(FILE_NAME, "clock_sanity", 0, "last timespec sec > curr timespec sec:lastsec/currsec/diffsec follow",
                    last->sec, current->sec, static_cast<std::int64_t>(last->sec) - current->sec);
        return 0;
    }
    if (current->sec != last->sec) return -1;
    if (current->nsec == last->nsec) {
        log_warning(FILE_NAME, "clock_sanity", 0,
                    "last timespec sec == curr timespec sec:lastsec/lastnsec/currsec/currnsec follow", last->sec,
                    last->nsec, current->sec, current->nsec);
        return 0;
    }
    return -1;
}

void recursive_clock_gettime(mtp3_timespec* last, mtp3_timespec* current, int depth) {
    read_clock("recursive_clock_gettime", current);

    if (clock_sanity(last, current) == 0) {
        log_warning(FILE_NAME, "recursive_clock_gettime", 0, "clock insane:current-sec/last-sec follow", current->sec,
                    last->sec);
        recursive_clock_gettime(last, current, depth);
        log_warning(FILE_NAME, "recursive_clock_gettime", 0, "clock sane:current-sec/last-sec follow", current->sec,
                    last->sec);
    }

    if (depth > 1) {
        *last = *current;
        depth = -1;
        log_warning(FILE_NAME, "recursive_clock_gettime", 0,
                    "timer lag detected:re-basing time comparison:curr-sec/last-sec follow", current->sec, last->sec);
    }

    if (static_cast<std::int64_t>(current->sec) - last->sec > 3) {
        log_warning(FILE_NAME, "recursive_clock_gettime", 0,
                    "linux time warp:back to the future:current-sec/last-sec/diff-sec follow", current->sec,
                    last->sec, static_cast<std::int64_t>(current->sec) - last->sec);
        ++depth;
        recursive_clock_gettime(last, current, depth);
        log_warning(FILE_NAME, "recursive_clock_gettime", 0,
                    "linux time unwarp:back to the present:current-sec/last-sec/diff-sec follow", current->sec,
                    last->sec, static_cast<std::int64_t>(current->sec) - last->sec);
    }
}

void set_clock_source(clock_source_fn fn) { clock_source = fn; }

int read_monotonic_clock(struct timespec* ts) {
    if (clock_source != nullptr) return clock_source(ts);
    return clock_gettime(CLOCK_MONOTONIC, ts);
}

// ---------------------------------------------------------------- paths

const char* root_dir() {
    const char* r = std::getenv("VELARN_ROOT");
    return r != nullptr ? r : "";
}

int root_path(char* out, std::size_t size, const char* fixed_path) {
    const int n = std::snprintf(out, size, "%s%s", root_dir(), fixed_path);
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        if (size > 0) out[0] = '\0';
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- hex dump

void hex_dump(FILE* stream, const std::uint8_t* octets, int length) {
    std::fputs("\tMARK < >\n", stream);
    write_rule(stream);
    std::fputc('\n', stream);

    const int rows_end = (length + 15) / 16 * 16;
    for (int i = 0; i < rows_end; ++i) {
        const int column = i % 16;
        if (column == 0) std::fprintf(stream, "%.4x ", static_cast<unsigned>(i) & 0xFFFFu);
        if (i < length)
            std::fprintf(stream, "%3.2x", static_cast<unsigned>(octets[i]));
        else
            std::fputs("   ", stream);
        if (column == 7) std::fputs(" -", stream);
        if (column == 15) {
            std::fputs("  ", stream);
            for (int k = i - 15; k <= i; ++k) {
                if (k >= length)
                    std::fputc(' ', stream);
                else if (octets[k] >= 32 && octets[k] <= 126)
                    std::fputc(octets[k], stream);
                else
                    std::fputc('.', stream);
            }
            std::fputc('\n', stream);
        }
    }

    write_rule(stream);
    std::fputs("\n\n", stream);
}
