// Process control utilities shared by the daemon frame and the MTP3 timers:
// pid file, unique-instance check, detaching from the terminal, scheduling
// class switch, the guarded monotonic clock, the private-root path helper and
// the MSU hex dump used by the capture file.
#include "common/toolbox.hpp"

#include <sched.h>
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
    unsigned pid = 0;
    if (get_pid_file_pid(name, &pid) == 0) return;

    char command[64];
    std::snprintf(command, sizeof command, "ps -p %u", pid);
    std::fflush(stdout);
    const int result = std::system(command);
    if (result == -1)
        log_fatal(FILE_NAME, "check_for_unique_instance", "failure checking pid; return code follows", log_d{-1});
    if (result != 0) {
        // No such process: the pid file is stale and create_pid_file rewrites it.
        log_info(FILE_NAME, "check_for_unique_instance", 0, "result of pid check", log_d{result});
        return;
    }
    log_fatal(FILE_NAME, "check_for_unique_instance", "program already running", "");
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
}

void change_scheduler_policy(int policy, int) {
    struct sched_param param;
    std::memset(&param, 0, sizeof param);
    param.sched_priority = sched_get_priority_max(policy);
    if (sched_setscheduler(0, policy, &param) != 0)
        log_fatal(FILE_NAME, "change_scheduler_policy", "sched_setscheduler failed", std::strerror(errno));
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
