#include "sim/tarnel_emu.hpp"

#include <cstdio>

int tarnel_emu_open(const char*, char* why, unsigned long why_size) {
    std::snprintf(why, why_size, "software card not built");
    return -1;
}
int tarnel_emu_ioctl(int, unsigned long, unsigned long) { return -1; }
void tarnel_emu_close() {}
