// libFuzzer target: the software card's configuration file.  The input is
// written as the file and the card opened from it; an accepted file is handed
// the facility table its links name and closed again.  Nothing may crash,
// leak a socket or leave the card half open.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/init.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "sim/mtp2_link.hpp"
#include "sim/tarnel_emu.hpp"

namespace {
const std::string& card_path() {
    static const std::string path = "/tmp/velarn_fuzz_card_" + std::to_string(getpid());
    return path;
}

int open_descriptors() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FILE* f = std::fopen(card_path().c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    // Counted around this input alone: the fuzzer itself opens descriptors
    // between inputs (the pipes of its symbolizer, when it first prints a new
    // function).
    const int descriptors_before = open_descriptors();
    char why[256] = "";
    tarnel_emu_card* card = tarnel_emu_card_open(card_path().c_str(), why, sizeof why);
    if (card != nullptr) {
        // Every timeslot the file may have named, in one facility table.
        static facility_rec table[MAX_FACILITIES];
        std::memset(table, 0, sizeof table);
        for (int fi = 0; fi < MAX_FACILITIES; ++fi) {
            table[fi].configured = -1;
            table[fi].card_number = static_cast<std::uint32_t>(fi + 1);
            std::snprintf(table[fi].card_name, sizeof table[fi].card_name, "tdmcard%d", fi + 1);
            for (int s = 0; s < SLOTS_PER_FACILITY; ++s) {
                if (tarnel_emu_card_link(card, fi, s) == nullptr) continue;
                facility_slot& slot = table[fi].slots[s];
                slot.configured = -1;
                slot.linkset = fi;
                slot.link = s % LINKS_PER_LINKSET;
                std::snprintf(slot.if_name, sizeof slot.if_name, "w%dg%d", fi + 1, s + 1);
                for (auto& t : slot.mtp2_timers) t = 1000000;
            }
        }
        (void)tarnel_emu_card_ioctl(card, TARNEL_IOCS_OPSPARMS, reinterpret_cast<unsigned long>(table));
        tarnel_emu_card_poll(card);
        tarnel_emu_card_close(card);
    } else if (why[0] == '\0') {
        std::fprintf(stderr, "card refused without a reason\n");
        std::abort();
    }
    if (open_descriptors() != descriptors_before) {
        std::fprintf(stderr, "descriptors leaked: %d before, %d after\n", descriptors_before, open_descriptors());
        std::abort();
    }
    return 0;
}
