// Layer-4 user interface: the inbound routes to the ISUP and SCCP daemons,
// delivery of MSUs to them as DATA messages, reception of their DATA,
// heartbeats and destination audits, and the destination status reports
// (DUNA, DAVA) to the ISUP daemons.
#pragma once

#include <cstdint>

#include "daemon/net_tables.hpp"
#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_timer.hpp"

constexpr int MAX_INB_ROUTES = 12;
constexpr int L4_RX_BUFFER_SIZE = 1500;
constexpr int L4_DPC_QUEUE_SIZE = 248;

struct inb_route_rec {
    std::int32_t configured;          // 1 when the configuration filled the entry
    std::uint32_t dpc;
    std::uint32_t opc;                // SCCP: 0xFFFFFFFF takes every OPC
    std::uint32_t cic_start;          // ISUP only
    std::uint32_t cic_end;
    std::int32_t fd;                  // normal queue
    std::int32_t hp_fd;               // high-priority queue
    char local_addr[16];
    char remote_addr[16];
    std::uint32_t local_port;
    std::uint32_t remote_port;
    char hp_local_addr[16];
    char hp_remote_addr[16];
    std::uint32_t hp_local_port;      // local_port + 1
    std::uint32_t hp_remote_port;     // remote_port + 1
    std::uint32_t remote_ip;          // remote_addr in network order: the only accepted sender
};

extern inb_route_rec inb_isup_routes[MAX_INB_ROUTES];
extern inb_route_rec inb_sccp_routes[MAX_INB_ROUTES];
extern int inb_isup_route_count;
extern int inb_sccp_route_count;

// Held DAVA reports of one link set, in arrival order.
struct l4_dpc_queue_rec {
    std::int32_t count;
    std::uint32_t pcs[L4_DPC_QUEUE_SIZE];
};
extern l4_dpc_queue_rec l4_dpc_queue[MAX_LINKSETS];

// Transport of the layer-4 queues: kernel SCTP one-to-many sockets, or UDP
// datagram sockets on the same addresses and ports where the kernel has no
// SCTP (chosen by VELARN_L4_TRANSPORT=udp|sctp, or found at start-up).
enum l4_transport_kind { L4_TRANSPORT_NONE = 0, L4_TRANSPORT_SCTP = 1, L4_TRANSPORT_UDP = 2 };
extern int l4_transport;

void init_L4();
void set_L4_fds();
void check_L4_sockets();
void send_isup_to_L4(msu_bfr* b);
void send_sccp_to_L4(msu_bfr* b);
void transfer_mtp3_to_m3ua(msu_bfr* b);

// Report causes of control_to_L4: a DAVA, a DUNA, an SCON; 3 to 5 are
// reserved and not sent.
constexpr int L4_REPORT_DAVA = 0;
constexpr int L4_REPORT_DUNA = 1;
constexpr int L4_REPORT_SCON = 2;
constexpr int L4_REPORT_RESERVED_3 = 3;
constexpr int L4_REPORT_RESERVED_4 = 4;
constexpr int L4_REPORT_RESERVED_5 = 5;
void control_to_L4(int cause, std::uint32_t pc, int caller);
void control_to_L4_queue(std::uint32_t pc, int linkset);
void control_to_L4_tra(int linkset);
void flush_L4_dpc_queue(int linkset, int caller);

// Internal steps, visible for the tests.
void parse_velarn_conf_inb_routes_isup();
void parse_velarn_conf_inb_routes_sccp();
void open_L4_route_sockets(inb_route_rec& r);
// One received message from a route's socket: sender check, then class
// discrimination.  length is what the socket delivered.
void receive_L4_isup_msg(std::uint8_t* msg, int length, int route, std::uint32_t from_addr, std::uint16_t from_port);
void receive_L4_sccp_msg(std::uint8_t* msg, int length, int route, std::uint32_t from_addr, std::uint16_t from_port);
void discrim_L4_isup_msg(std::uint8_t* msg, int length, int route);
void discrim_L4_sccp_msg(std::uint8_t* msg, int length, int route);
void transfer_m3ua_to_mtp3(int route, const std::uint8_t* msg, int length);
void handle_asp_state_msg(int si, int route, const std::uint8_t* msg);
void handle_snm_msg(int route, const std::uint8_t* msg, int length);
void send_m3ua_isup(int route, const std::uint8_t* msg, int length);
void send_m3ua_isup_hp(int route, const std::uint8_t* msg, int length);
void send_m3ua_sccp(int route, const std::uint8_t* msg, int length);
void send_m3ua_sccp_hp(int route, const std::uint8_t* msg, int length);
// Circuit identification code of an ISUP MSU (ITU, 12 bits).
std::uint32_t isup_msu_cic(const msu_bfr* b);

// Timers that hold a link set's reports to layer 4 during its traffic restart,
// started with (link set, 0): 28 by the restart, 25 never (it is only stopped,
// and would expire as 28 does).  Their expiry sends the held reports.
constexpr int MTP3_T25_L4_REPORT_HOLD = 25;
constexpr int MTP3_T28_L4_REPORT_HOLD = 28;
extern const mtp3_timer_table l4_timers;
