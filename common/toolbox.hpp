// Process control utilities (pid file, unique instance, daemonize, scheduler,
// guarded monotonic clock), the private-root path helper, and the MSU hex dump.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// Full path of the pid file: the root directory (VELARN_ROOT, or nothing),
// then "/var/run/<program name>.pid", which is held to 64 characters.
extern char pid_file_name[];

void create_pid_file(const char* name);
int get_pid_file_pid(const char* name, unsigned* pid);
// Opens the pid file and locks it for the life of the process; fatal
// "program already running" when another instance holds the lock.  What the
// file holds is not trusted: no pid, garbage or an unrelated pid is stale.
void check_for_unique_instance(const char* name);
// Removes the pid file and drops its lock, only when this process holds it
// (end of the process; tests).
void remove_pid_file();
// Detaches from the terminal: fork (unless started by init), new session,
// "/" and mask 0; standard input, output and error on /dev/null.
void daemonize();
// Refused real-time scheduling (EPERM) is warned once; the process then
// stays under ordinary scheduling and the call does nothing more.
void change_scheduler_policy(int policy, int priority);
// mlockall(MCL_FUTURE); a refusal is warned when report is nonzero.
void lock_memory(int report);

// Time values as the monotonic clock delivers them.
struct mtp3_timespec {
    std::int32_t sec;
    std::int32_t nsec;
};
int clock_sanity(const mtp3_timespec* last, const mtp3_timespec* current);
void recursive_clock_gettime(mtp3_timespec* last, mtp3_timespec* current, int depth);

// The one clock: every reading of CLOCK_MONOTONIC goes through here, so tests
// can drive time.  The function returns 0 or -1 with errno like clock_gettime.
using clock_source_fn = int (*)(struct timespec* ts);
void set_clock_source(clock_source_fn fn);  // nullptr restores the real clock
int read_monotonic_clock(struct timespec* ts);

// Fixed file paths are opened under $VELARN_ROOT when it is set.  Writes the
// full path into out; returns 0, or -1 when it does not fit.
int root_path(char* out, std::size_t size, const char* fixed_path);
const char* root_dir();  // "" when VELARN_ROOT is unset

void hex_dump(FILE* stream, const std::uint8_t* octets, int length);
