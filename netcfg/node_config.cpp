/*
 * Builds the text a node process is configured from: the node configuration with its link sets,
 * paths, routes and timers, and the software-card file that gives each timeslot a local and a
 * remote UDP end. It also picks free loopback UDP ports and provides small file helpers.
 * node_config numbers MTP2 links consecutively across link sets and uses that number as the slot,
 * while card_config numbers slots by line order. Card lines must therefore list links in link set
 * order.
 */
#include "netcfg/node_config.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <sstream>
#include <thread>

#include "daemon/mtp3_l4_m3ua.hpp"
#include "daemon/mtp3_slm.hpp"
#include "daemon/mtp3_sltc.hpp"
#include "daemon/mtp3_stm.hpp"

std::uint16_t free_udp_port() {
    // Seeded on the first call from the process id and the steady clock, then stepped by one per
    // try.
    static unsigned next = 0;
    if (next == 0)
        next = static_cast<unsigned>(getpid()) * 7919u +
               static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count() % 100003u);
    for (int tries = 0; tries < 4000; ++tries) {
        // The counter is scrambled into 20000..31999. For example, next 1 gives 2654435761 >> 8 =
        // 10368889, and 10368889 % 12000 = 889, so port 20889.
        const auto port = static_cast<std::uint16_t>(20000 + (next++ * 2654435761u >> 8) % 12000);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) break;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port);
        // A successful bind shows the port is free now. The socket closes at once, so the caller
        // must bind the port soon.
        const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        close(fd);
        if (ok) return port;
    }
    // Crowded: any port the kernel gives.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    std::uint16_t port = 0;
    // Returns 0 if even this fails.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

std::string short_mtp3_timer(int n) {
    switch (n) {
    case MTP3_T1_CHANGEOVER_DELAY: return "0.30";
    case MTP3_T2_CHANGEOVER_ACK: return "0.70";
    case MTP3_T3_CHANGEBACK_DIVERSION: return "0.30";
    case MTP3_T4_CHANGEBACK_ACK: return "0.50";
    case MTP3_T5_CHANGEBACK_ACK_REPEAT: return "0.50";
    case MTP3_T17_LINK_RESTART_DELAY: return "0.50";
    case MTP3_T28_L4_REPORT_HOLD: return "1.00";
    case MTP3_T36_LINK_TEST_CYCLE: return "2.00";
    default: break;
    }
    // Index 0 is never reached from node_config, which asks only for 1 to 37; n must stay within
    // 0..37.
    static const char* const example[38] = {
        "",      "0.80",  "1.40",  "0.80",  "0.80",   "0.80",   "0.80",   "1.50",  "1.00",  "1.00",
        "45.00", "60.00", "1.00",  "1.00",  "2.50",   "2.50",   "1.60",   "1.00",  "60.00", "68.00",
        "100.00", "90.00", "300.00", "300.00", "0.50", "30.00", "12.00", "3.00", "3.00", "60.00",
        "30.00", "10.00", "5.00",  "60.00", "5.00",   "60.00",  "30.00",  "10.00"};
    return example[n];
}

// T1 alignment ready, T2 not aligned, T3 aligned, T5 SIB, T4 normal proving,
// T6 remote congestion, T7 acknowledgement (the card also takes the far end's
// silence limit from it: twice T7), Pe emergency proving.
const char* short_mtp2_timers() { return "3.00 3.00 1.00 0.10 0.50 2.00 0.50 0.20"; }

std::string node_config(const node_spec& spec) {
    std::ostringstream o;
    o << "# node " << spec.own_pc << " of a network scenario\n";
    o << "[GLOBAL]\n0.8 ITU " << spec.own_pc << " " << spec.verbose_group
      << (spec.global_options.empty() ? "" : " " + spec.global_options) << "\n";
    o << "[CLI]\n127.0.0.1 0\n127.0.0.1 9602\n";
    o << "[CROSSLINK]\nSIMPLEX\n";
    o << "[FACILITIES]\n0 1 4 no\nend\n";
    o << "[MTP2LINKS]\n";
    int mtp2 = 0;
    for (std::size_t ls = 0; ls < spec.linksets.size(); ++ls)
        for (int l = 0; l < spec.linksets[ls].links; ++l, ++mtp2)
            o << mtp2 << " 0 " << mtp2 << " " << ls << " " << l << " 0 " << short_mtp2_timers() << "\n";
    o << "end\n[MTP3TIMERS]\n";
    for (int n = 1; n <= 37; ++n) {
        std::string v = short_mtp3_timer(n);
        // Overrides by timer number; if several entries match, the last one wins.
        for (const auto& [k, val] : spec.timers)
            if (k == n) v = val;
        o << n << " " << v << "\n";
    }
    o << "[MTP3LINKSETS]\n";
    // The counter restarts, so these link numbers match those in MTP2LINKS.
    mtp2 = 0;
    for (std::size_t ls = 0; ls < spec.linksets.size(); ++ls) {
        const auto& s = spec.linksets[ls];
        o << ls << " " << s.apc << " " << s.slt << " 0 2";
        // Always sixteen link columns, with na after the link set's own links.
        for (int l = 0; l < 16; ++l) {
            if (l < s.links)
                o << " " << mtp2++;
            else
                o << " na";
        }
        o << "\n";
    }
    o << "end\n[PATHS]\n";
    // One path per link set, over that link set alone.
    for (std::size_t ls = 0; ls < spec.linksets.size(); ++ls) o << ls << " " << ls << " na\n";
    o << "end\n[OUTB_ROUTES]\n";
    for (std::size_t i = 0; i < spec.routes.size(); ++i)
        o << i << " " << spec.routes[i].dpc << " MTP3 " << spec.routes[i].linkset << " "
          << (spec.routes[i].alternate >= 0 ? std::to_string(spec.routes[i].alternate) : std::string("na")) << " no\n";
    // Inbound route text is copied verbatim, so each non-empty entry must end in a newline before
    // the closing end.
    o << "end\n[INB_ROUTES_ISUP]\n" << spec.inb_isup << "end\n[INB_ROUTES_SCCP]\n" << spec.inb_sccp << "end\n";
    return o.str();
}

std::string card_config(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& local_remote,
                        const std::vector<unsigned>& rates, const std::string& link_options) {
    std::ostringstream o;
    o << "# software card: one line per timeslot of facility 0\n";
    o << "# no BSNT: changeover runs with ECO/ECA\nbsnt off\n";
    for (std::size_t i = 0; i < local_remote.size(); ++i)
    {
        o << "link 0 " << i << " 127.0.0.1:" << local_remote[i].first << " 127.0.0.1:" << local_remote[i].second;
        // Only the first rates.size() lines get a rate; link_options goes on every line.
        if (i < rates.size()) o << " rate " << rates[i];
        if (!link_options.empty()) o << " " << link_options;
        o << "\n";
    }
    return o.str();
}

std::string exe_dir() {
    char buf[PATH_MAX];
    // readlink does not terminate the string, so one byte is held back for the nul.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    std::string s(buf);
    auto p = s.rfind('/');
    return p == std::string::npos ? "." : s.substr(0, p);
}

std::string slurp(const std::string& file) {
    std::ifstream in(file);
    std::ostringstream o;
    // A missing file gives an empty string.
    o << in.rdbuf();
    return o.str();
}

bool write_file(const std::string& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // Checked after close, so an error while flushing also counts as failure.
    return !out.fail();
}

std::size_t wait_text(const std::string& file, const std::string& text, std::size_t from, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const std::string s = slurp(file);
        // Rereads the whole file each round and searches from offset from; a file no longer than
        // from counts as no match. Returns npos on timeout, after at least one check.
        const auto at = s.size() > from ? s.find(text, from) : std::string::npos;
        if (at != std::string::npos || std::chrono::steady_clock::now() >= deadline) return at;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
