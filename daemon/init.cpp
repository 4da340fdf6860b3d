// Daemon frame: command line, start-up sequence, main loop and end handler;
// the readers of the MTP3 configuration sections; the signalling network
// tables they fill.
#include "daemon/init.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/conf.hpp"
#include "common/fwmsg.hpp"
#include "common/toolbox.hpp"
#include "common/udp_sockets.hpp"
#include "daemon/cli.hpp"
#include "daemon/fac_udp.hpp"
#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_ids.hpp"
#include "daemon/mtp3_l4_m3ua.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "daemon/mtp3_slm.hpp"
#include "daemon/mtp3_sltc.hpp"
#include "daemon/mtp3_smh.hpp"
#include "daemon/mtp3_srm.hpp"
#include "daemon/mtp3_stm.hpp"
#include "daemon/mtp3_timer.hpp"

facility_rec facility_table[MAX_FACILITIES];
mtp2link_rec mtp2link_table[MAX_MTP2LINKS];
box_config_rec box_config;
route_rec route_table[MAX_ROUTES];

int daemon_mode = 1;
int verbose_mode;
int verbose_group;
int show_msu;
const char* program_name = "velarnd";
fd_set read_fds;
int max_fd;
int cli_fd = -1;
int tarnel_fd = -1;
std::uint32_t loop_count;

namespace {
constexpr const char* FILE_NAME = "init";
constexpr const char* CONF_FILE = "/etc/velarn/velarn.conf";
constexpr const char* CARDCTL_LOCK_FILE = "/var/lock/velarn_cardctl_lock";
constexpr const char* TARNEL_DEVICE = "/dev/tarnel0";
constexpr const char* TARNEL_LOADER = "/usr/src/tdmcard/drivers/tarnel/tarnel_in";
constexpr const char* VERSION = "2.6.0";
constexpr const char* RELEASE = "1";
constexpr const char* PROTOCOL = "ITU";
constexpr const char* APPLICATION = "M3UA";
constexpr const char* ILL_FORMED = "Ill-formed configuration file";

// SIGINT in interactive mode: the handler only notes the signal; the main
// loop (or a start-up wait, through check_pending_signal) ends the process in
// ordinary context, since the end handler writes through stdio and the
// system log, which a signal handler must not enter.
volatile std::sig_atomic_t pending_signal = 0;

// SIGUSR1 asks for a pool and timer audit.  The handler only notes the
// request; the main loop writes the audit lines between two passes.
volatile std::sig_atomic_t audit_requested = 0;

void audit_signal_handler(int) { audit_requested = 1; }

// The signals whose handlers leave work for the main loop.
void loop_signal_set(sigset_t* set) {
    sigemptyset(set);
    static constexpr int loop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1};
    for (int signo : loop_signals) sigaddset(set, signo);
}

// Starts a thread with the loop's signals blocked in it, so that they always
// reach the main thread (the only one that unblocks them, in its wait): a
// handler run on another thread would write the main loop's flags from there
// while the main thread reads them.
template <typename Start>
int with_loop_signals_blocked(Start start) {
    sigset_t loop_signals, before;
    loop_signal_set(&loop_signals);
    pthread_sigmask(SIG_BLOCK, &loop_signals, &before);
    const int rc = start();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return rc;
}

// Set once start-up has powered the links on.
bool links_powered = false;

// A node ended by a signal takes its links out of service first, so that
// each far end sees the link stop (SIOS) at once instead of falling silent
// until its own timers notice.  Results are not examined: the process ends.
void stop_links_at_end() {
    if (!links_powered) return;
    for (int f = 0; f < MAX_FACILITIES; ++f) {
        if (facility_table[f].configured == 0) continue;
        for (const facility_slot& slot : facility_table[f].slots) {
            if (slot.configured == 0) continue;
            lsc_request_rec r{slot.linkset, slot.link, -1};
            (void)tarnel_ioctl(tarnel_fd, TARNEL_IOCS_STOP, reinterpret_cast<unsigned long>(&r));
        }
    }
}

// 1 when it ran: the snapshot is then forced in the same pass, from this one
// reading of the request (a signal between two readings would serve only one).
int run_requested_audit() {
    if (audit_requested == 0) return 0;
    audit_requested = 0;
    log_warning(FILE_NAME, "main_loop_pass", 0, "audit:free buffers/running timers follow", mtp3_bfree_count(),
                mtp3_timer_count());
    mtp3_baudit();
    return 1;
}

// Fixed path under the private root; fatal when it does not fit.
void fixed_path(char* out, std::size_t size, const char* path) {
    if (root_path(out, size, path) != 0)
        log_fatal(FILE_NAME, "fixed_path", "private root path too long:root/path follow", root_dir(), path);
}

// The software card the program installed, or nullptr.
const tarnel_software_card* software_card = nullptr;

// The software card is named by VELARN_TARNEL_EMU; nullptr when unset.
const char* tarnel_emu_file() {
    const char* f = std::getenv("VELARN_TARNEL_EMU");
    return (f != nullptr && f[0] != '\0') ? f : nullptr;
}

void open_cli_socket() {
    for (;;) {
        int fd = try_open_udp_socket(box_config.cli_local_addr, box_config.cli_local_port);
        if (fd >= 0) {
            cli_fd = fd;
            break;
        }
        sleep(1);
        check_pending_signal();
    }
    if (cli_fd > max_fd) max_fd = cli_fd;
}

void card_command(const char* function, int index, const char* verb, const char* text) {
    char command[64];
    std::snprintf(command, sizeof command, "cardctl %s %s", verb, facility_table[index].card_name);
    log_info(FILE_NAME, function, 0, text, command);
    if (tarnel_emu_file() != nullptr) {
        // No card behind the software card: nothing to stop or start.
        log_info(FILE_NAME, function, 0,
                 "software card in use:cardctl command skipped", command);
        return;
    }
    (void)std::system(command);
}

void card_stop(int index) { card_command("card_stop", index, "stop", "stopping facility"); }
void card_start(int index) { card_command("card_start", index, "start", "starting facility"); }

[[noreturn]] void ill_formed(const char* function, const char* what) {
    log_fatal(FILE_NAME, function, ILL_FORMED, conf_file_name, what);
}

// A value the tables cannot hold, or that contradicts an earlier entry:
// names the section, the entry and the value.
template <typename... V>
[[noreturn]] void refuse_entry(const char* function, const char* section, const char* entry, const char* what,
                               V... values) {
    log_fatal(FILE_NAME, function, ILL_FORMED, conf_file_name, section, entry, what, values...);
}

template <typename... V>
[[noreturn]] void refuse_entry(const char* function, const char* section, int entry, const char* what, V... values) {
    char text[32];
    std::snprintf(text, sizeof text, "entry %d", entry);
    refuse_entry(function, section, static_cast<const char*>(text), what, values...);
}

void check_point_code(const char* function, const char* section, int entry, const char* what, std::uint32_t pc) {
    if (pc > MAX_POINT_CODE) refuse_entry(function, section, entry, what, pc);
}

// A tag line where another section's tag is due names the section that is
// out of place; any other line is the missing tag.
void expect_tag(const char* function, const char* tag, const char* missing) {
    if (find_symbol(tag) != 0) return;
    const char* line = conf_last_data_line();
    if (line != nullptr && line[0] == '[') {
        char found[64];
        std::size_t n = 0;
        while (line[n] != '\0' && line[n] != ']' && std::isspace(static_cast<unsigned char>(line[n])) == 0 &&
               n + 2 < sizeof found) {
            found[n] = line[n];
            ++n;
        }
        if (line[n] == ']') found[n++] = ']';
        found[n] = '\0';
        log_fatal(FILE_NAME, function, ILL_FORMED, conf_file_name, "section out of place:found/expected follow", found,
                  tag);
    }
    ill_formed(function, missing);
}

// Which link set holds each MTP2 link while [MTP3LINKSETS] is read (-1 none).
std::int32_t mtp2link_linkset[MAX_MTP2LINKS];

// Index of the k-th entry of a list closed by "end"; -1 at the end.  After a
// full list the closing line must start with "end".
int next_entry(const char* function, int k) {
    int index = get_index(0, "end", function);
    if (index == -1) return -1;
    if (index != k) ill_formed(function, "unexpected index value");
    return index;
}

// A full list is still closed by a line that starts with "end".
void expect_list_end(const char* function) {
    if (get_index(0, "end", function) != -1) ill_formed(function, "unexpected index value");
}

// MTP2 timer: "s.hh" in microseconds.
std::uint32_t get_mtp2_timer_value() {
    char* tok = conf_next_token(1);
    if (tok == nullptr) ill_formed("get_mtp2_timer_value", "missing timer value");
    long sec = 0;
    long hundredths = 0;
    if (conf_timer_token(tok, &sec, &hundredths) == 0)
        log_fatal(FILE_NAME, "get_mtp2_timer_value", ILL_FORMED, conf_file_name, "badly formed timer value (sec.usec)",
                  tok);
    return static_cast<std::uint32_t>(sec * 1000000L + hundredths * 10000L);
}

// The facility table was refused: when an MTP2 timer is beyond what the card
// takes, the line names its [MTP2LINKS] entry, the timer and the limit.
void name_refused_mtp2_timer() {
    for (int i = 0; i < MAX_MTP2LINKS; ++i) {
        const mtp2link_rec& rec = mtp2link_table[i];
        if (rec.facility_type == 0) continue;
        const facility_slot& slot = facility_table[rec.facility].slots[rec.slot];
        for (int p = 0; p < 8; ++p) {
            const std::uint32_t us = slot.mtp2_timers[p];
            if (us <= MTP2_TIMER_LIMIT_US) continue;
            char what[96];
            std::snprintf(what, sizeof what, "timer T%d above the card's limit of %u.00 s", p + 1,
                          MTP2_TIMER_LIMIT_US / 1000000U);
            char value[32];
            std::snprintf(value, sizeof value, "%u.%02u", us / 1000000U, us % 1000000U / 10000U);
            refuse_entry("conf_tarnel", "[MTP2LINKS]", i, what, static_cast<const char*>(value));
        }
    }
}

// Link j of link set ls from the MTP2 link named on the [MTP3LINKSETS] line.
void get_mtp2link_ft_fi_si(int ls, int j) {
    log_info(FILE_NAME, "get_mtp2link_ft_fi_si", 0, "get fi and si for LS/SLC", ls, j);
    int m = get_index(1, "na", "get_mtp2link_ft_fi_si");
    if (m == -1) return;
    if (m >= MAX_MTP2LINKS) ill_formed("get_mtp2link_ft_fi_si", "MTP2 link index value out of range");
    const mtp2link_rec& rec = mtp2link_table[m];
    if (rec.facility_type == 0)
        refuse_entry("get_mtp2link_ft_fi_si", "[MTP3LINKSETS]", ls, "MTP2 link not configured:MTP2 link follows", m);
    if (mtp2link_linkset[m] != -1)
        refuse_entry("get_mtp2link_ft_fi_si", "[MTP3LINKSETS]", ls,
                     "MTP2 link already in a link set:MTP2 link/link set follow", m, mtp2link_linkset[m]);
    mtp2link_linkset[m] = ls;
    linkset_rec& set = box_config.linksets[ls];
    log_info(FILE_NAME, "get_mtp2link_ft_fi_si", 0, "found link: FI/SI/LS/Link", rec.facility, rec.slot, ls, j);
    if (set.facility_type == 0) set.facility_type = rec.facility_type;
    if (set.facility_type != rec.facility_type)
        log_fatal(FILE_NAME, "get_mtp2link_ft_fi_si", "mixing facility types in linkset not allowed:ft/fi/si/ls-index/link-index",
                  rec.facility_type, rec.facility, rec.slot, ls, j);
    ls_link& l = set.links[j];
    std::memset(&l, 0, sizeof l);
    l.configured = 1;
    l.facility = rec.facility;
    l.slot = rec.slot;
    l.slc = j;
    l.lsac_state = LSAC_STATE_INACTIVE;
    l.tlac_state = TLAC_STATE_UNAVAIL;
    l.tsrc_state = TSRC_STATE_AVAIL;
    l.tcoc_state = TCOC_STATE_IDLE;
    l.tcbc_state = TCBC_STATE_IDLE;
    l.fail = -1;
}

// Appends path to the path list of link set ls (side "A" or "B").
void associate_path(int ls, int path, bool side_a) {
    linkset_rec& set = box_config.linksets[ls];
    if (set.path_count >= PATHS_PER_LINKSET)
        log_fatal(FILE_NAME, "conf_paths",
                  side_a ? "ls associated with too many paths:A:ls/count follow"
                         : "ls associated with too many paths:B:ls/count follow",
                  ls, set.path_count);
    set.paths[set.path_count] = path;
    set.path_count += 1;
    log_info(FILE_NAME, "conf_paths", 0,
             side_a ? "ls-path association:A:ls/path assoc. cnt/path" : "ls-path association:B:ls/path assoc. cnt/path",
             ls, set.path_count, path);
}

// A route's primary or alternate block from a path index (-1: none).
void fill_route_path(route_path& rp, int path, int entry) {
    rp.path = path;
    if (path == -1) {
        rp.ls_a = -1;
        rp.ls_b = -1;
    } else {
        if (path >= MAX_PATHS) ill_formed("conf_routes", "path index value out of range");
        if (box_config.paths[path].configured == 0)
            refuse_entry("conf_routes", "[OUTB_ROUTES]", entry, "path not configured:path follows", path);
        rp.ls_a = box_config.paths[path].ls_a;
        rp.ls_b = box_config.paths[path].ls_b;
    }
    rp.arp_a = TFA_SIGNAL;
    rp.arp_b = TFA_SIGNAL;
}
}  // namespace

int find_ls_by_apc(std::uint32_t pc) {
    for (int i = 0; i < MAX_LINKSETS; ++i) {
        if (box_config.linksets[i].configured != 0 && box_config.linksets[i].apc == pc) return i;
    }
    return -1;
}

// ---------------------------------------------------------------- command line

void print_version() {
    std::fprintf(stderr, "velarnd Version: %s  Release: %s\n", VERSION, RELEASE);
    std::fprintf(stderr, "Protcol: %s        Application: %s %s\n", PROTOCOL, APPLICATION, "");
}

void print_usage() {
    std::printf("\tUsage: <path>/velarnd [-i | -v | -h | --showmsu | --ver]\n\n");
    std::printf("\t\t-i\tinteractive mode; if omitted then daemon mode\n");
    std::printf("\t\t-v\tverbose mode (see verbose group in velarn.conf)\n");
    std::printf("\t\t-h\thelp\n");
    std::printf("\t\t--showmsu\t capture msu in /velarn/msu.log\n");
    std::printf("\t\t--ver\tversion\n");
    std::printf("\n");
    std::fflush(stdout);
}

void parse_command_line(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--showmsu") == 0) {
            show_msu = -1;
        } else if (std::strcmp(a, "-i") == 0) {
            daemon_mode = 0;
        } else if (std::strcmp(a, "-v") == 0) {
            verbose_mode = -1;
        } else if (std::strcmp(a, "-d") == 0) {
            // accepted, no effect
        } else if (std::strcmp(a, "--ver") == 0) {
            print_version();
            std::exit(255);
        } else {
            print_usage();
            std::exit(255);
        }
    }
}

// ---------------------------------------------------------------- end of the process

void daemon_prg_end(const char*, const char*, const char*) {
    cli_status_stop();
    remove_pid_file();
    char text[512];
    std::snprintf(text, sizeof text, "%s internally forced program termination\n", program_name);
    std::fputs(text, stderr);
    syslog(LOG_LOCAL0 | LOG_NOTICE, "%s", text);
    std::fflush(stdout);
    std::exit(255);
}

void signal_handler(int signo) { pending_signal = signo; }

void check_pending_signal() {
    if (pending_signal != 0) {
        std::printf("Got Signal %i\n", static_cast<int>(pending_signal));
        std::fflush(stdout);
        stop_links_at_end();
        daemon_prg_end(FILE_NAME, "signal_handler", "signal");
    }
}

// ---------------------------------------------------------------- section readers

void conf_global() {
    expect_tag("conf_global", "[GLOBAL]", "missing [GLOBAL] tag");
    char* revision = conf_next_token(0);
    if (revision == nullptr) ill_formed("conf_global", "missing [GLOBAL] data line");
    if (std::strcmp(revision, "0.8") != 0)
        log_fatal(FILE_NAME, "conf_global", "config file revision mismatch:revision-found/revision-required", revision,
                  "0.8");
    char* variant = conf_next_token(1);
    if (variant == nullptr) ill_formed("conf_global", "missing variant");
    if (std::strncmp(variant, "ITU", 3) != 0)
        log_fatal(FILE_NAME, "conf_global", "\"ITU\" not found:found this instead", variant);
    box_config.own_pc = get_uint32_t("remote point code", 1);
    if (box_config.own_pc > MAX_POINT_CODE)
        refuse_entry("conf_global", "[GLOBAL]", "point code", "point code over 14 bits", box_config.own_pc);
    if (verbose_mode != 0) verbose_group = static_cast<int>(get_uint32_t("verbose group", 1));
    // Optional after the verbose group: "NOBROADCAST" keeps this node from
    // broadcasting transfer messages (TFP/TFA) to its neighbours.
    if (verbose_mode == 0) (void)conf_next_token(1);
    srm_broadcast = -1;
    if (const char* option = conf_next_token(1); option != nullptr) {
        if (std::strcmp(option, "NOBROADCAST") == 0)
            srm_broadcast = 0;
        else
            log_warning(FILE_NAME, "conf_global", 0, "unknown [GLOBAL] option ignored:option follows", option);
    }
}

void conf_cli() {
    while (find_symbol("[CLI]") == 0) {
    }
    get_ipv4_addr_and_port(box_config.cli_local_addr, &box_config.cli_local_port, "Local CLI ipv4 addr and port");
    get_ipv4_addr_and_port(box_config.cli_remote_addr, &box_config.cli_remote_port, "Remote CLI ipv4 addr and port");
}

void conf_crosslink() {
    expect_tag("conf_crosslink", "[CROSSLINK]", "missing [CROSSLINK] tag");
    char* first = conf_next_token(0);
    if (first == nullptr) ill_formed("conf_crosslink", "missing [CROSSLINK] data line");
    if (std::strncmp(first, "DUPLEX", 6) == 0) {
        box_config.crosslink_duplex = -1;
        get_lcl_rmt_addr_port(1, box_config.xlink_local_addr, &box_config.xlink_local_port,
                              box_config.xlink_remote_addr, &box_config.xlink_remote_port, "conf_crosslink");
    } else {
        box_config.crosslink_duplex = 0;
    }
}

void conf_card_facilities() {
    std::memset(facility_table, 0, sizeof facility_table);
    expect_tag("conf_card_facilities", "[FACILITIES]", "missing [FACILITIES] tag");
    for (int k = 0;; ++k) {
        if (next_entry("conf_card_facilities", k) == -1) return;
        facility_rec& f = facility_table[k];
        f.card_number = get_uint32_t("FACILITIES section, card name number", 1);
        std::snprintf(f.card_name, sizeof f.card_name, "tdmcard%u", f.card_number);
        log_info(FILE_NAME, "conf_card_facilities", 0, "facility card name", f.card_name);
        f.frames_in_packet = static_cast<std::int32_t>(get_uint32_t("FACILITIES section, frames in packet", 1));
        f.clear_channel = get_yes_no(1, "FACILITIES section, clear channel");
        f.configured = -1;
        if (k == MAX_FACILITIES - 1) {
            expect_list_end("conf_card_facilities");  // only "end" is accepted
            return;
        }
    }
}

void conf_mtp2links() {
    log_info(FILE_NAME, "conf_mtp2links", 0, "Mark", 0);
    expect_tag("conf_mtp2links", "[MTP2LINKS]", "missing [MTP2LINKS] tag");
    for (int i = 0;; ++i) {
        if (next_entry("conf_mtp2links", i) == -1) return;
        std::uint32_t f = get_uint32_t("MTP2LINKS section, facility index", 1);
        if (f >= MAX_FACILITIES) ill_formed("conf_mtp2links", "facility index value out of range");
        // A timeslot on a facility the card module is not told about could
        // never be powered on.
        if (facility_table[f].configured == 0) ill_formed("conf_mtp2links", "facility not configured");
        std::uint32_t s = get_uint32_t("MTP2LINKS section, slot index", 1);
        if (s >= SLOTS_PER_FACILITY) ill_formed("conf_mtp2links", "slot index value out of range");
        mtp2link_rec& rec = mtp2link_table[i];
        facility_slot& slot = facility_table[f].slots[s];
        if (slot.configured != 0)
            refuse_entry("conf_mtp2links", "[MTP2LINKS]", i, "timeslot already in use:facility/slot follow", f, s);
        rec.facility = static_cast<std::int32_t>(f);
        rec.slot = static_cast<std::int32_t>(s);
        rec.facility_type = FACILITY_TYPE_CARD;
        std::snprintf(slot.if_name, sizeof slot.if_name, "w%ug%u", facility_table[f].card_number, s + 1);
        log_info(FILE_NAME, "conf_mtp2links", 0, "link interface name", slot.if_name);
        std::uint32_t ls = get_uint32_t("MTP2LINKS section, linkset index", 1);
        if (ls >= MAX_LINKSETS) ill_formed("conf_mtp2links", "linkset index value out of range");
        slot.linkset = static_cast<std::int32_t>(ls);
        rec.linkset = static_cast<std::int32_t>(ls);
        std::uint32_t link = get_uint32_t("MTP2LINKS section, link index", 1);
        if (link >= LINKS_PER_LINKSET) ill_formed("conf_mtp2links", "link index value out of range");
        slot.link = static_cast<std::int32_t>(link);
        rec.link = static_cast<std::int32_t>(link);
        std::uint32_t pcr = get_uint32_t("MTP2LINKS section, pcr/basic error", 1);
        facility_table[f].pcr_basic = static_cast<std::int32_t>(pcr);
        rec.pcr_basic = static_cast<std::int32_t>(pcr);
        // Timers arrive for positions 1, 2, 3, 5, 4, 6, 7, 8.
        static constexpr int position[8] = {1, 2, 3, 5, 4, 6, 7, 8};
        for (int t = 0; t < 8; ++t) slot.mtp2_timers[position[t] - 1] = get_mtp2_timer_value();
        slot.configured = -1;
        log_info(FILE_NAME, "conf_mtp2links", 0, "fi/si/ls/link follow", f, s, ls, link);
        if (i == MAX_MTP2LINKS - 1) {
            expect_list_end("conf_mtp2links");
            return;
        }
    }
}

static_assert(MTP3_TIMER_STORE_SIZE == MAX_LINKSETS * LINKS_PER_LINKSET * 8 + 64,
              "eight timers on every link of every link set, plus the node's own");

void register_mtp3_timers() {
    mtp3_set_timer_durations(box_config.mtp3_timers);
    for (const mtp3_timer_table owner :
         {stm_timers, slm_timers, sltc_timers, srm_timers, l4_timers, mtp2_if_timers, fac_udp_timers})
        mtp3_register_timers(owner);
}

void conf_mtp3timers() {
    log_info(FILE_NAME, "conf_mtp3timers", 0, "Mark", 0);
    expect_tag("conf_mtp3timers", "[MTP3TIMERS]", "missing [MTP3TIMERS] tag");
    for (int n = 1; n < MTP3_TIMER_COUNT; ++n) {
        if (get_index(0, nullptr, "conf_mtp3timers") != n) ill_formed("conf_mtp3timers", "unexpected index value");
        std::int32_t v[2];
        get_timer_value(v);
        box_config.mtp3_timers[n].sec = v[0];
        box_config.mtp3_timers[n].nsec = v[1];
    }
}

void conf_mtp3linksets() {
    log_info(FILE_NAME, "conf_mtp3linksets", 0, "Mark", 0);
    expect_tag("conf_mtp3linksets", "[MTP3LINKSETS]", "missing [MTP3LINKSETS] tag");
    for (auto& owner : mtp2link_linkset) owner = -1;
    for (int k = 0;; ++k) {
        if (next_entry("conf_mtp3linksets", k) == -1) return;
        linkset_rec& set = box_config.linksets[k];
        set.configured = 1;
        set.emergency = -1;
        set.llsc_state = LLSC_STATE_INACTIVE;
        set.l4_report_hold = 0;
        set.apc = get_uint32_t("MTP3LINKSETS apc", 1);
        check_point_code("conf_mtp3linksets", "[MTP3LINKSETS]", k, "adjacent point code over 14 bits", set.apc);
        if (set.apc == box_config.own_pc)
            refuse_entry("conf_mtp3linksets", "[MTP3LINKSETS]", k, "adjacent point code is the own point code",
                         set.apc);
        for (int j = 0; j < k; ++j)
            if (box_config.linksets[j].apc == set.apc)
                refuse_entry("conf_mtp3linksets", "[MTP3LINKSETS]", k,
                             "adjacent point code already in use:apc/link set follow", set.apc, j);
        set.slt = get_uint32_t("MTP3LINKSETS slt", 1);
        set.prio = get_uint32_t("MTP3LINKSETS prio", 1);
        set.ni = get_uint32_t("MTP3LINKSETS ni", 1);
        for (int j = 0; j < LINKS_PER_LINKSET; ++j) get_mtp2link_ft_fi_si(k, j);
        if (k == MAX_LINKSETS - 1) {
            expect_list_end("conf_mtp3linksets");
            return;
        }
    }
}

void conf_paths() {
    log_info(FILE_NAME, "conf_paths", 0, "Mark", 0);
    expect_tag("conf_paths", "[PATHS]", "missing [PATHS] tag");
    for (int k = 0;; ++k) {
        if (next_entry("conf_paths", k) == -1) return;
        path_rec& p = box_config.paths[k];
        p.configured = 1;
        int a = get_index(1, nullptr, "path LS A");
        if (a >= MAX_LINKSETS) ill_formed("conf_paths", "linkset index value out of range");
        if (box_config.linksets[a].configured == 0)
            refuse_entry("conf_paths", "[PATHS]", k, "link set not configured:LS A follows", a);
        p.ls_a = a;
        associate_path(a, k, true);
        int b = get_index(1, "na", "path LS B");
        if (b >= MAX_LINKSETS) ill_formed("conf_paths", "linkset index value out of range");
        if (b != -1 && box_config.linksets[b].configured == 0)
            refuse_entry("conf_paths", "[PATHS]", k, "link set not configured:LS B follows", b);
        p.ls_b = b;
        if (b != -1) associate_path(b, k, false);
        if (k == MAX_PATHS - 1) {
            expect_list_end("conf_paths");
            return;
        }
    }
}

void conf_routes() {
    log_info(FILE_NAME, "conf_routes", 0, "Mark", 0);
    for (auto& r : route_table) r.configured = 0;
    expect_tag("conf_routes", "[OUTB_ROUTES]", "missing [OUTB_ROUTES] tag");
    for (int k = 0;; ++k) {
        if (next_entry("conf_routes", k) == -1) return;
        route_rec& r = route_table[k];
        r.dpc = get_uint32_t("route dpc", 1);
        check_point_code("conf_routes", "[OUTB_ROUTES]", k, "destination point code over 14 bits", r.dpc);
        r.protocol = get_protocol(1, "route protocol");
        fill_route_path(r.primary, get_index(1, nullptr, "route primary path"), k);
        fill_route_path(r.alternate, get_index(1, "na", "route alternate path"), k);
        r.crosslink = get_yes_no(1, "route crosslink");
        r.configured = -1;
        if (k == MAX_ROUTES - 1) {
            expect_list_end("conf_routes");
            return;
        }
    }
}

// ---------------------------------------------------------------- card facilities and card module

void create_cardctl_lock() {
    char path[1024];
    fixed_path(path, sizeof path, CARDCTL_LOCK_FILE);
    FILE* f = std::fopen(path, "w");
    if (f != nullptr) std::fclose(f);
}

void remove_cardctl_lock() {
    char path[1024];
    fixed_path(path, sizeof path, CARDCTL_LOCK_FILE);
    (void)unlink(path);
}

void stop_card_facilities() {
    for (int i = 0; i < MAX_FACILITIES; ++i)
        if (facility_table[i].configured != 0) card_stop(i);
}

void start_card_facilities() {
    log_info(FILE_NAME, "start_card_facilities", 0, "Mark");
    for (int i = 0; i < MAX_FACILITIES; ++i)
        if (facility_table[i].configured != 0) card_start(i);
}

void install_software_card(const tarnel_software_card* card) { software_card = card; }

namespace {
// The installed software card's wait descriptor and next deadline (-1 and 0
// on a real card, or before the software card is open).
int card_wait_fd() { return software_card != nullptr && software_card->wait_fd != nullptr ? software_card->wait_fd() : -1; }
std::uint64_t card_next_due() {
    return software_card != nullptr && software_card->next_due != nullptr ? software_card->next_due() : 0;
}
}  // namespace

void open_tarnel() {
    if (facility_table[0].configured == 0) {
        log_info(FILE_NAME, "open_tarnel", 0, "card facilities not configured");
        return;
    }
    if (const char* emu = tarnel_emu_file(); emu != nullptr) {
        char why[256] = "no software card in this program";
        int r = -1;
        if (software_card != nullptr) {
            why[0] = '\0';
            r = software_card->open(emu, why, sizeof why);
        }
        if (r != 0)
            log_fatal(FILE_NAME, "open_tarnel", "failed to open software card:file/reason follow", emu, why);
        set_tarnel_backend(software_card->ioctl);
        log_info(FILE_NAME, "open_tarnel", 0, "software card in use:conf file follows", emu);
        return;
    }
    int r = std::system(TARNEL_LOADER);
    log_info(FILE_NAME, "open_tarnel", 0, "starting tarnel:return value follows", log_d{r});
    if (r < 0) log_fatal(FILE_NAME, "open_tarnel", "failed to start tarnel:return value follows", log_d{r});
    char path[1024];
    fixed_path(path, sizeof path, TARNEL_DEVICE);
    tarnel_fd = open(path, O_RDWR);
    if (tarnel_fd < 0) log_fatal(FILE_NAME, "open_tarnel", "failed:open /dev/tarnel:tarnel_fd follows", log_d{tarnel_fd});
}

void conf_tarnel() {
    if (facility_table[0].configured == 0) {
        log_info(FILE_NAME, "conf_tarnel", 0, "card facilities not configured");
        return;
    }
    int r = tarnel_ioctl(tarnel_fd, TARNEL_IOCS_OPSPARMS, reinterpret_cast<unsigned long>(facility_table));
    if (r != 0) {
        name_refused_mtp2_timer();
        log_fatal(FILE_NAME, "conf_tarnel", "failed:ioctl TARNEL_IOCS_OPSPARMS:retval follows", log_d{r});
    }
}

void power_on_links() {
    log_info(FILE_NAME, "power_on_links", 0, "MARK");
    for (int f = 0; f < MAX_FACILITIES; ++f) {
        if (facility_table[f].configured == 0) continue;
        log_info(FILE_NAME, "power_on_links", 0, "facility configured:facility index follows", f);
        for (int s = 0; s < SLOTS_PER_FACILITY; ++s) {
            const facility_slot& slot = facility_table[f].slots[s];
            if (slot.configured == 0) continue;
            lsc(slot.linkset, slot.link, LSC_POWER_ON, -1);
            log_info(FILE_NAME, "power_on_links", 0, "link being powered on:facility/channel/linkset/link follow", f, s,
                     slot.linkset, slot.link);
        }
    }
    links_powered = true;
}

// ---------------------------------------------------------------- start-up

void init(int argc, char** argv) {
    lock_memory(0);
    parse_command_line(argc, argv);
    print_version();
    const char* slash = std::strrchr(argv[0], '/');
    program_name = slash != nullptr ? slash + 1 : argv[0];
    check_for_unique_instance(program_name);
    log_init(program_name, daemon_mode, verbose_mode, verbose_group, 99, 0, daemon_prg_end);
    if (root_dir()[0] != '\0') log_info(FILE_NAME, "init", 0, "private root in use:root follows", root_dir());
    if (daemon_mode != 0) daemonize();
    {
        // SIGINT, SIGTERM and SIGHUP end the node through the end handler
        // in either mode; a reader that goes away never ends it.
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = signal_handler;
        sigemptyset(&sa.sa_mask);
        static constexpr int ending[] = {SIGINT, SIGTERM, SIGHUP};
        for (int signo : ending) sigaction(signo, &sa, nullptr);
        sa.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &sa, nullptr);
    }
    {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = audit_signal_handler;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, nullptr);
    }
    create_pid_file(program_name);
    std::memset(&box_config, 0, sizeof box_config);
    char conf_path[1024];
    fixed_path(conf_path, sizeof conf_path, CONF_FILE);
    open_conf_file(conf_path);
    open_msu_file();
    conf_global();
    log_init(program_name, daemon_mode, verbose_mode, verbose_group, 99, 0, daemon_prg_end);
    conf_cli();
    open_cli_socket();
    conf_crosslink();
    conf_card_facilities();
    create_cardctl_lock();
    stop_card_facilities();
    open_tarnel();
    mtp3_binit();
    conf_mtp2links();
    conf_tarnel();
    mtp3_init_timers();
    register_mtp3_timers();
    conf_mtp3timers();
    conf_mtp3linksets();
    conf_paths();
    conf_routes();
    mtp3_smh_init();
    mtp3_srm_init();
    init_L4();
    power_on_links();
    start_card_facilities();
    remove_cardctl_lock();
    box_config.tprc_state = TPRC_STATE_IDLE;
    box_config.tsfc_state = TSFC_STATE_IDLE;
    mtp3_tprc(TPRC_CAUSE_SP_RESTART_IND, CALLER_START_UP);
    mtp3_add_timer(MTP3_T35_LINK_LOAD_REPORT, 0, 0);
    mtp3_add_timer(MTP3_T36_LINK_TEST_CYCLE, 0, 0);
    const int logger_started = with_loop_signals_blocked(log_thread_start);
    if (logger_started != 0) {
        const char* text = "ZAR_LOGGER_THREAD in use, startup failed\n";
        std::fputs(text, stderr);
        syslog(LOG_LOCAL0 | LOG_NOTICE, "%s", text);
        log_fatal(FILE_NAME, "init", "ZAR_LOGGER_THREAD in use", "startup failed");
    }
    log_warning(FILE_NAME, "init", 0, "ZAR_LOGGER_THREAD in use", "startup succeeded");
    lock_memory(-1);
    (void)nice(-15);
    max_fd = max_fd + 1;
    with_loop_signals_blocked([] {
        cli_status_start();
        return 0;
    });
}

// ---------------------------------------------------------------- main loop

int wait_for_input() {
    FD_ZERO(&read_fds);
    set_L4_fds();
    if (cli_fd >= 0 && cli_fd < FD_SETSIZE) FD_SET(cli_fd, &read_fds);
    struct timeval timeout = {0, 100};
    return select(max_fd, &read_fds, nullptr, nullptr, &timeout) > 0 ? -1 : 0;
}

namespace {
// The software card has no hardware to poll: its links are sockets and
// deadlines.  Its pass does what the card module's pass does (drain under
// SCHED_FIFO, layer-4 and command sockets, timers on every 250th pass) but
// raises the scheduler only when the card has work, waits on the card's
// sockets together with the others, and sleeps until the earliest MTP2 or
// MTP3 deadline.  While the card keeps delivering the loop stays raised from
// one drain to the next, so that a busy stretch pays for the switch once at
// each end rather than twice a pass, and a nap under SCHED_FIFO ends on time
// (no timer slack) with the drain that follows it taking the processor at
// once; the first drain that finds nothing lowers it again.  (The layer-4
// and command sockets and the timers of such a pass run raised too: a pass
// does a bounded amount of work and then naps.)  The wait is
// bounded so that the once-a-second status snapshot and the closing of log
// windows are not held up by more than that; a signal ends it at once.
constexpr std::uint64_t CARD_IDLE_WAIT_LIMIT_NS = 50000000;  // 50 ms
constexpr std::uint64_t TIMER_SCAN_LIMIT_NS = 1000000000;    // the timer clock is read at least once a second
// While the card keeps delivering, the loop naps as the card module's loop
// does (100 us, its sockets only) and takes the card's input in batches
// rather than waking for every datagram; once a drain finds nothing it waits
// on the card's descriptor again.
constexpr std::uint64_t CARD_BUSY_NAP_NS = 100000;  // 100 us
bool card_input_seen = true;        // the card's descriptor was ready in the last wait
bool card_busy = false;             // the last drain moved records out of the card
bool loop_raised = false;           // under SCHED_FIFO: the card has delivered since the loop was raised
std::uint64_t timers_last_run_ns = 0;

std::uint64_t loop_clock_ns() {
    struct timespec ts;
    if (read_monotonic_clock(&ts) != 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

void software_card_pass() {
    std::uint64_t now = loop_clock_ns();
    const std::uint64_t card_due = card_next_due();
    card_busy = false;
    if (card_input_seen || (card_due != 0 && card_due <= now)) {
        if (!loop_raised) change_scheduler_policy(SCHED_FIFO, 99);
        card_busy = transfer_card_L2_to_L3() > 0;
        if (!card_busy) change_scheduler_policy(SCHED_OTHER, 0);
        loop_raised = card_busy;
        now = loop_clock_ns();
    }
    const std::uint64_t timer_due = mtp3_next_expiry_ns();
    const int ready = wait_for_card_or_input(now, timer_due, card_busy);
    card_input_seen = card_busy || (ready > 0 && FD_ISSET(card_wait_fd(), &read_fds));
    if (ready > 0) {
        check_L4_sockets();
        check_cli_socket();
    }
    std::uint32_t n = loop_count;
    loop_count = n + 1;
    now = loop_clock_ns();
    // A timer is due once the clock has passed its expiry.
    if (n % 250 == 0 || (timer_due != 0 && now > timer_due) || now - timers_last_run_ns >= TIMER_SCAN_LIMIT_NS) {
        mtp3_run_timers();
        timers_last_run_ns = now;
    }
    cli_status_tick_clocked(run_requested_audit());  // status snapshot: once a second, and on SIGUSR1
    log_rate_limit_tick();
    check_pending_signal();
}
}  // namespace

int wait_for_card_or_input(std::uint64_t now, std::uint64_t timer_due, bool nap) {
    const int card_fd = nap ? -1 : card_wait_fd();
    FD_ZERO(&read_fds);
    set_L4_fds();
    if (cli_fd >= 0 && cli_fd < FD_SETSIZE) FD_SET(cli_fd, &read_fds);
    int nfds = max_fd;
    if (card_fd >= 0 && card_fd < FD_SETSIZE) {
        FD_SET(card_fd, &read_fds);
        if (card_fd >= nfds) nfds = card_fd + 1;
    }
    std::uint64_t until = now + (nap ? CARD_BUSY_NAP_NS : CARD_IDLE_WAIT_LIMIT_NS);
    const std::uint64_t card_due = card_next_due();
    if (card_due != 0 && card_due < until) until = card_due;
    if (timer_due != 0 && timer_due + 1 < until) until = timer_due + 1;
    std::uint64_t wait = until > now ? until - now : 0;
    int r = 0;
    if (wait == 0 || nap) {
        // A nap is as short as the card module loop's wait: a signal noted
        // just before it waits no longer than that.
        struct timeval poll_only = {0, static_cast<suseconds_t>(wait / 1000)};
        r = select(nfds, &read_fds, nullptr, nullptr, &poll_only);
    } else {
        // A signal noted after the last look at the flags would otherwise
        // sleep until the timeout: the signals stay blocked up to the wait,
        // which takes them at once.
        sigset_t loop_signals, unblocked;
        loop_signal_set(&loop_signals);
        pthread_sigmask(SIG_BLOCK, &loop_signals, &unblocked);
        if (pending_signal != 0 || audit_requested != 0) wait = 0;
        struct timespec timeout = {static_cast<time_t>(wait / 1000000000ULL),
                                   static_cast<long>(wait % 1000000000ULL)};
        r = pselect(nfds, &read_fds, nullptr, nullptr, &timeout, &unblocked);
        pthread_sigmask(SIG_SETMASK, &unblocked, nullptr);
    }
    if (r <= 0) FD_ZERO(&read_fds);
    return r;
}

void main_loop_pass() {
    if (card_wait_fd() >= 0) {
        software_card_pass();
        return;
    }
    change_scheduler_policy(SCHED_FIFO, 99);
    transfer_card_L2_to_L3();
    change_scheduler_policy(SCHED_OTHER, 0);
    if (wait_for_input() != 0) {
        check_L4_sockets();
        check_cli_socket();
    }
    std::uint32_t n = loop_count;
    loop_count = n + 1;
    if (n % 250 == 0) mtp3_run_timers();
    cli_status_tick(run_requested_audit());  // status snapshot: once a second, and on SIGUSR1
    log_rate_limit_tick();
    check_pending_signal();
}

void main_loop() {
    for (;;) main_loop_pass();
}
