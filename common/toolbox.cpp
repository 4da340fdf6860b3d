#include "common/toolbox.hpp"

#include <cstdlib>
#include <cstring>

char pid_file_name[4096];

namespace {
clock_source_fn clock_source = nullptr;
}

void create_pid_file(const char*) {}
int get_pid_file_pid(const char*, unsigned*) { return 0; }
void check_for_unique_instance(const char*) {}
void daemonize() {}
void change_scheduler_policy(int, int) {}
int clock_sanity(const mtp3_timespec*, const mtp3_timespec*) { return -1; }
void recursive_clock_gettime(mtp3_timespec*, mtp3_timespec* current, int) {
    struct timespec ts;
    read_monotonic_clock(&ts);
    current->sec = static_cast<std::int32_t>(ts.tv_sec);
    current->nsec = static_cast<std::int32_t>(ts.tv_nsec);
}
void set_clock_source(clock_source_fn fn) { clock_source = fn; }
int read_monotonic_clock(struct timespec* ts) {
    if (clock_source != nullptr) return clock_source(ts);
    return clock_gettime(CLOCK_MONOTONIC, ts);
}
const char* root_dir() {
    const char* r = std::getenv("VELARN_ROOT");
    return r != nullptr ? r : "";
}
int root_path(char* out, std::size_t size, const char* fixed_path) {
    const char* r = root_dir();
    std::size_t need = std::strlen(r) + std::strlen(fixed_path) + 1;
    if (need > size) return -1;
    std::strcpy(out, r);
    std::strcat(out, fixed_path);
    return 0;
}
void hex_dump(FILE*, const std::uint8_t*, int) {}
