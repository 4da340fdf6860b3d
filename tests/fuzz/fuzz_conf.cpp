// libFuzzer target: the input is written as a configuration file and the
// MTP3 section readers run over it in start-up order.  A fatal line ends the
// run through an end handler that throws back here.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/conf.hpp"
#include "common/fwmsg.hpp"
#include "daemon/init.hpp"

namespace {
struct fuzz_fatal {};

[[noreturn]] void throwing_end(const char*, const char*, const char*) { throw fuzz_fatal{}; }
void discard_line(const char*) {}

const std::string& conf_path() {
    static const std::string path = "/tmp/velarn_fuzz_conf_" + std::to_string(getpid());
    return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FILE* f = std::fopen(conf_path().c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    log_set_capture(discard_line);
    log_settings.repository = 0;
    log_settings.verbose_mode = -1;
    log_settings.verbose_group = (size & 2) != 0 ? 0 : 12;  // the readers' lines or the reader's own
    log_settings.warning_level = 99;
    log_settings.end_handler = throwing_end;
    verbose_mode = (size & 1) != 0 ? -1 : 0;  // with -v [GLOBAL] carries the verbose group
    verbose_group = 0;
    std::memset(facility_table, 0, sizeof facility_table);
    std::memset(mtp2link_table, 0, sizeof mtp2link_table);
    std::memset(&box_config, 0, sizeof box_config);
    std::memset(route_table, 0, sizeof route_table);

    try {
        open_conf_file(conf_path().c_str());
        conf_global();
        conf_cli();
        conf_crosslink();
        conf_card_facilities();
        conf_mtp2links();
        conf_mtp3timers();
        conf_mtp3linksets();
        conf_paths();
        conf_routes();
    } catch (const fuzz_fatal&) {
    }
    return 0;
}
