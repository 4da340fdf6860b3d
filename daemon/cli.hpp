// Operator command channel over UDP, and the status snapshot the operator
// tool reads.
//
// A command is one datagram of little-endian 32-bit words: code, size, then up
// to four arguments.  Every accepted command is answered with one reply
// datagram (word 213, datagram length, text of at most 32 characters) sent to
// the configured remote address.  Commands are accepted only from the
// configured remote IPv4 address (any port).
#pragma once

#include <cstddef>
#include <cstdint>

#include "daemon/net_tables.hpp"

// Command codes (character codes of the operator tool's letters).
constexpr std::uint32_t CLI_CMD_VERBOSE = 0x6D;         // m
constexpr std::uint32_t CLI_CMD_SHOWMSU = 0x72;         // r
constexpr std::uint32_t CLI_CMD_LINK_START = 0x73;      // s
constexpr std::uint32_t CLI_CMD_LINK_STOP = 0x74;       // t
constexpr std::uint32_t CLI_CMD_LINK_INHIBIT = 0x79;    // y
constexpr std::uint32_t CLI_CMD_LINK_TEST = 0x7A;       // z: local inhibit test
constexpr std::uint32_t CLI_CMD_LINK_UNINHIBIT = 0x7B;  // {
constexpr std::uint32_t CLI_CMD_TRA = 0x7D;             // }
constexpr std::uint32_t CLI_CMD_INJECT_SRM = 0x77;      // w

constexpr std::size_t CLI_BUFFER_SIZE = 1500;
constexpr std::size_t CLI_CMD_WORDS = 6;                // code, size, arguments 1..4
constexpr std::uint32_t CLI_REPLY_CODE = 213;
constexpr std::size_t CLI_REPLY_TEXT_MAX = 32;

// Reply texts.
constexpr const char* CLI_REPLY_SUCCESS = "success";
constexpr const char* CLI_REPLY_NO_LINKSET = "fail,linkset not configured";
constexpr const char* CLI_REPLY_NO_LINK = "fail,link not configured";
constexpr const char* CLI_REPLY_UNKNOWN = "fail; unknown command";
constexpr const char* CLI_REPLY_BAD_HEADING = "fail,illegal heading code";
constexpr const char* CLI_REPLY_BAD_PC = "fail,point code beyond 14 bits";

void check_cli_socket();
void discrim_cli_msg(std::uint8_t* command, int length);
void cli_recv_cmd_log_verbose(std::uint8_t* command);
void cli_recv_cmd_showmsu(std::uint8_t* command);
void cli_recv_cmd_lset_link(std::uint8_t* command);
void cli_recv_cmd_inject_srm(std::uint8_t* command);
void cli_reply(const char* text);
void sendto_cli_exception();

// Word i (0 = code) of a command: little-endian.
std::uint32_t cli_cmd_word(const std::uint8_t* command, std::size_t i);

// ---------------------------------------------------------------- status snapshot

// Per-link traffic counters, kept in a static table and bumped on the MSU
// paths (a few additions, no call, no heap).
struct cli_link_counters {
    std::uint64_t msu_rx;
    std::uint64_t octets_rx;
    std::uint64_t msu_tx;
    std::uint64_t octets_tx;
    std::uint64_t changeovers;
};
extern cli_link_counters cli_counters[MAX_LINKSETS][LINKS_PER_LINKSET];

constexpr bool cli_link_index_ok(int linkset, int link) {
    return static_cast<unsigned>(linkset) < static_cast<unsigned>(MAX_LINKSETS) &&
           static_cast<unsigned>(link) < static_cast<unsigned>(LINKS_PER_LINKSET);
}

// Counts one MSU of the link: octets = MSU length (SIO to the last octet).
inline void cli_count_rx(int linkset, int link, std::uint32_t octets) {
    if (!cli_link_index_ok(linkset, link)) return;
    cli_link_counters& c = cli_counters[linkset][link];
    c.msu_rx++;
    c.octets_rx += octets;
}
inline void cli_count_tx(int linkset, int link, std::uint32_t octets) {
    if (!cli_link_index_ok(linkset, link)) return;
    cli_link_counters& c = cli_counters[linkset][link];
    c.msu_tx++;
    c.octets_tx += octets;
}
inline void cli_count_changeover(int linkset, int link) {
    if (!cli_link_index_ok(linkset, link)) return;
    cli_counters[linkset][link].changeovers++;
}

// Fixed path of the snapshot under the private root.
constexpr const char* CLI_STATUS_FILE = "/var/run/velarnd.status";

// Start-up's last step: from now on the main loop keeps the snapshot, and a
// writer thread puts it on disk.
void cli_status_start();
// Stops the writer and waits for it (at most a few seconds: a writer held up
// by the disk longer is left to the end of the process).  The end handler
// calls it; it does nothing when the writer was never started.
void cli_status_stop();
// Called by the main loop once per pass: formats the snapshot when forced
// (SIGUSR1) or when at least one second has passed since the last one, and
// hands it to the writer.  Never waits on the writer or the file system: when
// the writer is still busy with the previous snapshot this one is skipped and
// counted (a forced one is tried again on the following passes).
void cli_status_tick(int forced);
// The same for a loop that waits instead of polling: the clock is read on
// every call, not on every 64th.
void cli_status_tick_clocked(int forced);
// Snapshots skipped because the writer was busy, since cli_status_start.
std::uint64_t cli_status_skipped();
// Formats the snapshot and writes it now on the calling thread (temporary
// file, then rename); 0 on success.  Waits for the writer: not for the main
// loop.
int cli_status_write();
