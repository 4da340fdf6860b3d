// Layer-4 user interface and destination status reports.
//
// Each inbound route pairs a normal queue (DATA both ways) with a
// high-priority queue on the ports one above (DUNA, DAVA, BEAT ACK and the
// answers to destination audits).  A queue is a kernel SCTP one-to-many
// socket or, where the kernel has no SCTP, a UDP socket on the same address
// and port carrying one message per datagram.  Messages are taken only from
// the route's configured remote address and checked against the length that
// was received before anything is copied.
#include "daemon/mtp3_l4_m3ua.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/conf.hpp"
#include "common/fwmsg.hpp"
#include "common/m3ua_encode.hpp"
#include "common/udp_sockets.hpp"
#include "daemon/init.hpp"
#include "daemon/mtp3_ids.hpp"
#include "daemon/mtp3_smh.hpp"
#include "daemon/mtp3_timer.hpp"

// Route tables filled from the [INB_ROUTES_ISUP] and [INB_ROUTES_SCCP] sections. A route's index
// here is the route number passed to the receive handlers and to the send_m3ua_* senders. Only
// entries below the matching count are in use.
inb_route_rec inb_isup_routes[MAX_INB_ROUTES];
inb_route_rec inb_sccp_routes[MAX_INB_ROUTES];
int inb_isup_route_count;
int inb_sccp_route_count;
// One queue per link set of the destinations whose availability report is held back.
// flush_L4_dpc_queue later sends each of them as DAVA, in the order they were queued.
l4_dpc_queue_rec l4_dpc_queue[MAX_LINKSETS];
// Stays L4_TRANSPORT_NONE until choose_L4_transport first runs; every queue then uses the
// transport chosen at that point.
int l4_transport = L4_TRANSPORT_NONE;

namespace {
// Module name written to every log line of this file.
constexpr const char* L4 = "mtp3_l4_m3ua";
// Limiters of the warnings that a layer-4 daemon or a stranger can repeat
// without end (one per kind of fault).
log_rate_limit l4_sender_limit, l4_short_limit, l4_class_limit, l4_type_limit, l4_malformed_limit, l4_no_route_limit;
constexpr const char* ILL_FORMED = "Ill-formed configuration file";
// Stored as a route's OPC when the configured OPC is above MAX_ITU_PC. send_sccp_to_L4 treats it
// as matching any OPC for the route's DPC.
constexpr std::uint32_t SCCP_ANY_OPC = 0xFFFFFFFFu;
constexpr std::uint32_t MAX_ITU_PC = PC_MASK;

// One receive buffer shared by every route socket; check_socket_from fills it for one message at a
// time before calling the handler.
std::uint8_t l4_rx_buffer[L4_RX_BUFFER_SIZE];
// The send record: one DATA message at a time, between building and sending.
std::uint8_t l4_tx_msg[M3UA_MAX_MSG];

// Readiness callback for sendto_socket. It returns -1, which is "yes" in this file's convention
// (valid_route and from_route_peer also use -1 for yes and 0 for no).
int always_ready() { return -1; }
// Failure callbacks handed to sendto_socket. There is one per service and queue kind, so the
// warning says which queue's sendto failed.
void sendto_m3ua_isup_exception() { log_warning(L4, "sendto_m3ua_isup_exception", 0, "sendto failed", "normal queue"); }
void sendto_m3ua_isup_hp_exception() {
    log_warning(L4, "sendto_m3ua_isup_hp_exception", 0, "sendto failed", "high priority queue");
}
void sendto_m3ua_sccp_exception() { log_warning(L4, "sendto_m3ua_sccp_exception", 0, "sendto failed", "normal queue"); }
void sendto_m3ua_sccp_hp_exception() {
    log_warning(L4, "sendto_m3ua_sccp_hp_exception", 0, "sendto failed", "high priority queue");
}

// Chooses the transport once, before the first queue is opened.
void choose_L4_transport() {
    // open_L4_route_sockets calls this once per route; this early return keeps the first choice
    // for every later queue.
    if (l4_transport != L4_TRANSPORT_NONE) return;
    const char* env = std::getenv("VELARN_L4_TRANSPORT");
    // "udp" selects UDP without loading the SCTP module or probing the kernel.
    if (env != nullptr && std::strcmp(env, "udp") == 0) {
        l4_transport = L4_TRANSPORT_UDP;
        return;
    }
    // Any non-empty value other than "udp" or "sctp" is fatal; an unset or empty variable goes on
    // to the probe below.
    if (env != nullptr && env[0] != '\0' && std::strcmp(env, "sctp") != 0)
        log_fatal(L4, "choose_L4_transport", "unknown layer-4 transport:VELARN_L4_TRANSPORT follows", env);
    (void)std::system("modprobe sctp");
    if (env != nullptr && env[0] != '\0') {
        // Chosen explicitly: a kernel without SCTP makes start-up wait.
        l4_transport = L4_TRANSPORT_SCTP;
        return;
    }
    // The variable is unset or empty: after trying to load the module, the kernel is probed.
    // Without SCTP the daemon falls back to UDP and logs the kernel's error text.
    if (sctp_kernel_support() == 0) {
        log_warning(L4, "choose_L4_transport", 0,
                    "no SCTP in the kernel:layer-4 queues fall back to UDP datagrams:kernel-err-str follows",
                    std::strerror(errno));
        l4_transport = L4_TRANSPORT_UDP;
        return;
    }
    l4_transport = L4_TRANSPORT_SCTP;
}

// Blocks until the socket opens, retrying once a second. check_pending_signal runs between tries,
// so a signal can still end the process while start-up waits here.
int open_L4_queue(const char* address, std::uint32_t port) {
    int fd = -1;
    for (;;) {
        fd = l4_transport == L4_TRANSPORT_UDP ? try_open_udp_socket(address, port) : try_open_sctp_socket(address, port);
        if (fd >= 0) break;
        sleep(1);
        check_pending_signal();
    }
    // Keeps max_fd the highest descriptor opened, which the select-based waits depend on.
    if (fd > max_fd) max_fd = fd;
    return fd;
}

// Fatal: names the configuration file and what was wrong with it; it does not return.
[[noreturn]] void ill_formed(const char* function, const char* what) {
    log_fatal(L4, function, ILL_FORMED, conf_file_name, what);
}

// Reopens the configuration file and skips to the section tag.
void open_section(const char* function, const char* tag) {
    char path[sizeof conf_file_name];
    std::snprintf(path, sizeof path, "%s", conf_file_name);
    open_conf_file(path);
    // The loop has no body: it calls find_symbol until it reports the tag found (non-zero),
    // leaving the file positioned after the tag.
    while (find_symbol(tag) == 0) {
    }
    (void)function;
}

// Address pair and ports of an entry, and the high-priority queue derived
// from them.  A port must leave room for the high-priority queue above it.
void read_queues(inb_route_rec& r, const char* function, const char* label) {
    get_lcl_rmt_addr_port(1, r.local_addr, &r.local_port, r.remote_addr, &r.remote_port, label);
    // The limit 65534 leaves room for the high-priority port one above. For example, local port
    // 2905 gives a high-priority port of 2906, and 65534 gives 65535.
    if (r.local_port == 0 || r.local_port > 65534 || r.remote_port == 0 || r.remote_port > 65534)
        ill_formed(function, "port out of range 1..65534");
    // The high-priority queue uses the same addresses as the normal one; only the ports differ.
    std::memcpy(r.hp_local_addr, r.local_addr, sizeof r.hp_local_addr);
    std::memcpy(r.hp_remote_addr, r.remote_addr, sizeof r.hp_remote_addr);
    r.hp_local_port = r.local_port + 1;
    r.hp_remote_port = r.remote_port + 1;
    in_addr a{};
    // The remote address is parsed once here, so from_route_peer can compare the sender against a
    // number (s_addr) for every message.
    if (inet_pton(AF_INET, r.remote_addr, &a) != 1) ill_formed(function, "remote IPv4 address is incorrectly formed");
    r.remote_ip = a.s_addr;
    // -1 until open_L4_route_sockets runs; add_route_fds and check_route_sockets skip negative
    // descriptors.
    r.fd = -1;
    r.hp_fd = -1;
}

void log_queues(const char* function, const char* local_text, const char* remote_text, const inb_route_rec& r) {
    log_info(L4, function, 0, local_text, r.local_addr, r.hp_local_addr, r.local_port, r.hp_local_port);
    log_info(L4, function, 0, remote_text, r.remote_addr, r.hp_remote_addr, r.remote_port, r.hp_remote_port);
}

// Returns -1 when the route is in range and 0 otherwise; callers test the result with !.
int valid_route(int route, int count) { return route >= 0 && route < count ? -1 : 0; }

// Only the route's configured remote address, on its normal or its
// high-priority port, may speak on the route's sockets.
int from_route_peer(const inb_route_rec& r, std::uint32_t from_addr, std::uint16_t from_port) {
    // Accepts the remote IP on either of its two ports, on either socket. With remote port 2905, a
    // datagram from that IP's port 2905 or 2906 passes, while one from port 2907 is refused.
    return from_addr == r.remote_ip && (from_port == r.remote_port || from_port == r.hp_remote_port) ? -1 : 0;
}

void warn_stranger(const char* function, int route, std::uint32_t from_addr, std::uint16_t from_port) {
    // "?" is what gets logged if inet_ntop cannot format the address.
    char text[INET_ADDRSTRLEN] = "?";
    in_addr a{};
    a.s_addr = from_addr;
    (void)inet_ntop(AF_INET, &a, text, sizeof text);
    log_warning_limited(l4_sender_limit, L4, function, 0, "message from unknown sender dropped:route/sender-addr/sender-port follow", route,
                text, from_port);
}

// For each route, the high-priority socket is read before the normal one, so within one pass its
// messages are handled first. Descriptors at or above FD_SETSIZE are never tested, just as
// add_route_fds never sets them.
void check_route_sockets(const inb_route_rec* routes, int count, socket_handler_from handler) {
    for (int i = 0; i < count; ++i) {
        const inb_route_rec& r = routes[i];
        if (r.hp_fd >= 0 && r.hp_fd < FD_SETSIZE && FD_ISSET(r.hp_fd, &read_fds))
            check_socket_from(r.hp_fd, l4_rx_buffer, sizeof l4_rx_buffer, i, MSG_DONTWAIT, handler);
        if (r.fd >= 0 && r.fd < FD_SETSIZE && FD_ISSET(r.fd, &read_fds))
            check_socket_from(r.fd, l4_rx_buffer, sizeof l4_rx_buffer, i, MSG_DONTWAIT, handler);
    }
}

// Must run before the select whose result check_route_sockets reads from read_fds.
void add_route_fds(const inb_route_rec* routes, int count) {
    for (int i = 0; i < count; ++i) {
        if (routes[i].fd >= 0 && routes[i].fd < FD_SETSIZE) FD_SET(routes[i].fd, &read_fds);
        if (routes[i].hp_fd >= 0 && routes[i].hp_fd < FD_SETSIZE) FD_SET(routes[i].hp_fd, &read_fds);
    }
}

// Guards every index into l4_dpc_queue and box_config.linksets made by the functions below.
void check_linkset(const char* function, int linkset) {
    if (linkset < 0 || linkset >= MAX_LINKSETS)
        log_fatal(L4, function, "programming flaw; link set out of range:lsi follows", log_d{linkset});
}
}  // namespace

// ---------------------------------------------------------------- configuration

void parse_velarn_conf_inb_routes_isup() {
    // Entries must be numbered 0, 1, 2 and so on in order. get_index returns -1 at the "end"
    // marker. The memset clears entries left over from an earlier read. At most MAX_INB_ROUTES
    // entries are read.
    constexpr const char* F = "parse_velarn_conf_inb_routes_isup";
    open_section(F, "[INB_ROUTES_ISUP]");
    std::memset(inb_isup_routes, 0, sizeof inb_isup_routes);
    int k = 0;
    for (; k < MAX_INB_ROUTES; ++k) {
        const int index = get_index(0, "end", F);
        if (index == -1) break;
        // Example: entries numbered 0 then 2 make the second entry fatal, because k is 1 there.
        if (index != k) ill_formed(F, "unexpected index value");
        inb_route_rec& r = inb_isup_routes[k];
        r.dpc = get_uint32_t("INB_ROUTES_ISUP DPC", 1);
        r.opc = get_uint32_t("INB_ROUTES_ISUP OPC", 1);
        r.cic_start = get_uint32_t("INB_ROUTES_ISUP CIC Start", 1);
        r.cic_end = get_uint32_t("INB_ROUTES_ISUP CIC End", 1);
        read_queues(r, F, "inb isup route entry");
        r.configured = 1;
        log_info(L4, F, 0, "isup rte index/dpc/opc/cic-start/cic-end follow", k, r.dpc, r.opc, r.cic_start, r.cic_end);
        log_queues(F, "isup queue:local:nrml-addr/hp-addr/nrml-port/hp-port follow",
                   "isup queue:remote:nrml-addr/hp-addr/nrml-port/hp-port follow", r);
    }
    inb_isup_route_count = k;
}

void parse_velarn_conf_inb_routes_sccp() {
    constexpr const char* F = "parse_velarn_conf_inb_routes_sccp";
    open_section(F, "[INB_ROUTES_SCCP]");
    std::memset(inb_sccp_routes, 0, sizeof inb_sccp_routes);
    int k = 0;
    for (; k < MAX_INB_ROUTES; ++k) {
        const int index = get_index(0, "end", F);
        if (index == -1) break;
        if (index != k) ill_formed(F, "unexpected index value");
        inb_route_rec& r = inb_sccp_routes[k];
        r.dpc = get_uint32_t("INB_ROUTES_SCCP DPC", 1);
        r.opc = get_uint32_t("INB_ROUTES_SCCP OPC", 1);
        // An OPC above MAX_ITU_PC cannot be a point code, so it is stored as the wildcard (for
        // example, MAX_ITU_PC + 1 becomes SCCP_ANY_OPC).
        if (r.opc > MAX_ITU_PC) r.opc = SCCP_ANY_OPC;
        read_queues(r, F, "inb sccp route entry");
        r.configured = 1;
        log_info(L4, F, 0, "sccp rte:index/dpc/opc", k, r.dpc, r.opc);
        log_queues(F, "sccp queue:local:nrml-addr/hp-addr/nrml-port/hp-port follow",
                   "sccp queue:remote:nrml-addr/hp-addr/nrml-port/hp-port follow", r);
    }
    inb_sccp_route_count = k;
}

// Fixes the transport on the first call, then opens the normal and the high-priority queue; it
// returns only once both are open.
void open_L4_route_sockets(inb_route_rec& r) {
    choose_L4_transport();
    r.fd = open_L4_queue(r.local_addr, r.local_port);
    r.hp_fd = open_L4_queue(r.hp_local_addr, r.hp_local_port);
}

// ---------------------------------------------------------------- start and main loop

void init_L4() {
    // The ISUP routes are parsed and their sockets opened before the DPC report queues are cleared
    // and the SCCP routes are read.
    log_info(L4, "init_L4", 0, "Mark", 0);
    parse_velarn_conf_inb_routes_isup();
    for (int i = 0; i < inb_isup_route_count; ++i) open_L4_route_sockets(inb_isup_routes[i]);
    std::memset(l4_dpc_queue, 0, sizeof l4_dpc_queue);
    parse_velarn_conf_inb_routes_sccp();
    for (int i = 0; i < inb_sccp_route_count; ++i) {
        inb_route_rec& r = inb_sccp_routes[i];
        open_L4_route_sockets(r);
        // Debug lines go to stdout; the fflush after the loop pushes them out at once.
        std::printf("DEBUG inb rte sccp nrml: socket: %d lcl addr: %s lcl port %d rmt addr %s rmt port %d\n", r.fd,
                    r.local_addr, static_cast<int>(r.local_port), r.remote_addr, static_cast<int>(r.remote_port));
        std::printf("DEBUG inb rte sccp hp: socket: %d lcl addr: %s lcl port %d rmt addr %s rmt port %d\n", r.hp_fd,
                    r.hp_local_addr, static_cast<int>(r.hp_local_port), r.hp_remote_addr,
                    static_cast<int>(r.hp_remote_port));
        std::printf("DEBUG inb rte sccp -------------\n");
    }
    std::fflush(stdout);
}

// Adds every open route descriptor, normal and high-priority, to read_fds.
void set_L4_fds() {
    add_route_fds(inb_isup_routes, inb_isup_route_count);
    add_route_fds(inb_sccp_routes, inb_sccp_route_count);
}

// ISUP routes are served before SCCP routes, each through its own receive handler.
void check_L4_sockets() {
    check_route_sockets(inb_isup_routes, inb_isup_route_count, receive_L4_isup_msg);
    check_route_sockets(inb_sccp_routes, inb_sccp_route_count, receive_L4_sccp_msg);
}

// ---------------------------------------------------------------- from layer 4

void receive_L4_isup_msg(std::uint8_t* msg, int length, int route, std::uint32_t from_addr, std::uint16_t from_port) {
    // The check guards against any caller whose route number is not an index from
    // check_route_sockets.
    if (!valid_route(route, inb_isup_route_count)) return;
    if (!from_route_peer(inb_isup_routes[route], from_addr, from_port)) {
        warn_stranger("receive_L4_isup_msg", route, from_addr, from_port);
        return;
    }
    discrim_L4_isup_msg(msg, length, route);
}

void receive_L4_sccp_msg(std::uint8_t* msg, int length, int route, std::uint32_t from_addr, std::uint16_t from_port) {
    if (!valid_route(route, inb_sccp_route_count)) return;
    if (!from_route_peer(inb_sccp_routes[route], from_addr, from_port)) {
        warn_stranger("receive_L4_sccp_msg", route, from_addr, from_port);
        return;
    }
    discrim_L4_sccp_msg(msg, length, route);
}

void discrim_L4_isup_msg(std::uint8_t* msg, int length, int route) {
    // The common header must be complete before its class octet is read.
    if (length < M3UA_HDR_LEN) {
        log_warning_limited(l4_short_limit, L4, "discrim_L4_isup_msg", 0, "message shorter than common header dropped:length/route follow",
                    length, route);
        return;
    }
    // ISUP routes take four classes: management (ignored without a log line), transfer, SSNM
    // (destination audits) and ASP state. An SSNM on an SCCP route falls into that handler's
    // default warning.
    switch (msg[M3UA_OFF_CLASS]) {
    case M3UA_CLASS_MGMT: return;
    case M3UA_CLASS_TRANSFER: transfer_m3ua_to_mtp3(route, msg, length); return;
    case M3UA_CLASS_SSNM: handle_snm_msg(route, msg, length); return;
    case M3UA_CLASS_ASPSM: handle_asp_state_msg(SI_ISUP, route, msg); return;
    default:
        log_warning_limited(l4_class_limit, L4, "discrim_L4_isup_msg", 0, "message class not handled:class value follows", msg[M3UA_OFF_CLASS]);
    }
}

void discrim_L4_sccp_msg(std::uint8_t* msg, int length, int route) {
    if (length < M3UA_HDR_LEN) {
        log_warning_limited(l4_short_limit, L4, "discrim_L4_sccp_msg", 0, "message shorter than common header dropped:length/route follow",
                    length, route);
        return;
    }
    switch (msg[M3UA_OFF_CLASS]) {
    case M3UA_CLASS_TRANSFER:
        log_info(L4, "discrim_L4_sccp_msg", 107, "message transfer:msg-class/socket-index", 1, route);
        transfer_m3ua_to_mtp3(route, msg, length);
        return;
    case M3UA_CLASS_ASPSM: handle_asp_state_msg(SI_SCCP, route, msg); return;
    default:
        log_warning_limited(l4_class_limit, L4, "discrim_L4_sccp_msg", 0, "message class not handled:class value follows", msg[M3UA_OFF_CLASS]);
    }
}

void transfer_m3ua_to_mtp3(int route, const std::uint8_t* msg, int length) {
    // Only DATA goes on; every other transfer message type is dropped with a rate-limited warning.
    if (msg[M3UA_OFF_TYPE] != M3UA_MT_DATA) {
        log_warning_limited(l4_type_limit, L4, "transfer_m3ua_to_mtp3", 0, "message type not recognized:msg-type/qlnisupd-rte-index follow",
                    msg[M3UA_OFF_TYPE], route);
        return;
    }
    // The DATA message is checked against the received length before it is converted. The
    // parameter length is logged only when the received octets reach it, so nothing past the
    // message is read.
    const int fault = m3ua_data_check(msg, length);
    if (fault != M3UA_DATA_OK) {
        log_warning_limited(l4_malformed_limit, L4, "transfer_m3ua_to_mtp3", 0,
                    "malformed DATA dropped:fault/received-length/parameter-length/route follow",
                    m3ua_data_fault_text(fault), length,
                    length >= M3UA_OFF_PARAM_LEN + 2 ? m3ua_get16(&msg[M3UA_OFF_PARAM_LEN]) : 0, route);
        return;
    }
    // The MSU built from the DATA goes to routing, marked as coming from layer 4.
    mtp3_hmrt(m3ua_data_to_msu(msg), MTP3_HMRT_FROM_L4, CALLER_L4);
}

// Of the ASP state messages, only BEAT is answered: a BEAT ACK goes on the high-priority queue of
// the same route and service. Every other type is logged and dropped.
void handle_asp_state_msg(int si, int route, const std::uint8_t* msg) {
    constexpr const char* F = "handle_asp_state_msg";
    log_info(L4, F, 110, "MARK", "0");
    const int type = msg[M3UA_OFF_TYPE];
    switch (type) {
    case M3UA_MT_ASPSM_RSVD_0: log_warning(L4, F, 0, "M3UA_MT_ASPSM_RSVD_0 not implemented:msg-type", si, route, type); return;
    case M3UA_MT_ASPSM_UP: log_warning(L4, F, 0, "M3UA_MT_ASPSM_UP not implemented:msg-type", si, route, type); return;
    case M3UA_MT_ASPSM_DN: log_warning(L4, F, 0, "M3UA_MT_ASPSM_DN not implemented:msg-type", si, route, type); return;
    case M3UA_MT_ASPSM_BEAT: {
        log_info(L4, F, 107, "M3UA_MT_ASPSM_BEAT:si/index/msg-type", si, route, type);
        std::uint8_t ack[M3UA_BEAT_ACK_LEN];
        const int n = m3ua_build_beat_ack(ack);
        if (si == SI_ISUP)
            send_m3ua_isup_hp(route, ack, n);
        else if (si == SI_SCCP)
            send_m3ua_sccp_hp(route, ack, n);
        else
            log_fatal(L4, F, "M3UA_MT_ASPSM_BEAT:si/index/msg-type", si, route, type);
        return;
    }
    case M3UA_MT_ASPSM_UP_ACK: log_warning(L4, F, 0, "M3UA_MT_ASPSM_UP_ACK not implemented:msg-type", si, route, type); return;
    case M3UA_MT_ASPSM_DN_ACK: log_warning(L4, F, 0, "M3UA_MT_ASPSM_DN_ACK not implemented:msg-type", si, route, type); return;
    case M3UA_MT_ASPSM_BEAT_ACK:
        log_warning(L4, F, 0, "M3UA_MT_ASPSM_BEAT_ACK not implemented:msg-type", si, route, type);
        return;
    default: log_warning(L4, F, 0, "unknown M3UA ASP state message type:", si, route, type);
    }
}

// ---------------------------------------------------------------- senders

void send_m3ua_isup(int route, const std::uint8_t* msg, int length) {
    // The route must be below the service's route count; the senders do not check it. Each one
    // sends to the route's configured remote address and port.
    const inb_route_rec& r = inb_isup_routes[route];
    sendto_socket(always_ready, sendto_m3ua_isup_exception, r.fd, r.remote_addr, r.remote_port, msg,
                  static_cast<std::size_t>(length));
}

void send_m3ua_isup_hp(int route, const std::uint8_t* msg, int length) {
    const inb_route_rec& r = inb_isup_routes[route];
    sendto_socket(always_ready, sendto_m3ua_isup_hp_exception, r.hp_fd, r.hp_remote_addr, r.hp_remote_port, msg,
                  static_cast<std::size_t>(length));
}

void send_m3ua_sccp(int route, const std::uint8_t* msg, int length) {
    const inb_route_rec& r = inb_sccp_routes[route];
    sendto_socket(always_ready, sendto_m3ua_sccp_exception, r.fd, r.remote_addr, r.remote_port, msg,
                  static_cast<std::size_t>(length));
}

void send_m3ua_sccp_hp(int route, const std::uint8_t* msg, int length) {
    const inb_route_rec& r = inb_sccp_routes[route];
    sendto_socket(always_ready, sendto_m3ua_sccp_hp_exception, r.hp_fd, r.hp_remote_addr, r.hp_remote_port, msg,
                  static_cast<std::size_t>(length));
}

// ---------------------------------------------------------------- from MTP3

std::uint32_t isup_msu_cic(const msu_bfr* b) {
    // The CIC is the two octets after the label, low octet first, keeping 12 bits. For example,
    // octets 0x34 and 0x12 give 0x234.
    const std::uint8_t* cic = &b->data[MSU_LABEL + LABEL_OCTETS];   // the ISUP message after the label
    return cic[0] | (static_cast<std::uint32_t>(cic[1] & 0x0F) << 8);
}

void transfer_mtp3_to_m3ua(msu_bfr* b) {
    // The service indicator from the SIO chooses the ISUP or SCCP sender. Any other value is freed
    // with RELEASE_L4_BAD_SI and not sent.
    const int si = sio_si(b->data[MSU_SIO]);
    switch (si) {
    case SI_SCCP: send_sccp_to_L4(b); return;
    case SI_ISUP: send_isup_to_L4(b); return;
    default:
        log_warning(L4, "transfer_mtp3_to_m3ua", 0, "service indicator not handled at this node:si/facility/slot id follow",
                    si, b->facility, b->slot);
        mtp3_bfree(b, RELEASE_L4_BAD_SI);
    }
}

void send_isup_to_L4(msu_bfr* b) {
    // The DATA message is built into l4_tx_msg before the route is looked up. The length sent is
    // read back from that message's own length field.
    mtp2_to_m3ua(b, l4_tx_msg);
    const std::uint32_t dpc = msu_dpc(b);
    const std::uint32_t opc = msu_opc(b);
    // An MSU too short to hold a CIC matches no route (the octets after its
    // end are left over from the buffer's last use).
    const bool has_cic = b->length >= M3UA_MSU_LENGTH_EXTRA + 2;
    const std::uint32_t cic = has_cic ? isup_msu_cic(b) : 0;
    int found = 0;
    // The first matching route in index order wins, so with overlapping CIC ranges the lowest
    // index gets the message.
    for (int i = 0; has_cic && i < inb_isup_route_count; ++i) {
        const inb_route_rec& r = inb_isup_routes[i];
        // Example: a route with DPC 100, OPC 200 and CICs 0..31 takes an MSU with DPC 100, OPC 200
        // and CIC 17; CIC 32 does not match it.
        if (r.dpc == dpc && r.opc == opc && r.cic_start <= cic && cic <= r.cic_end) {
            send_m3ua_isup(i, l4_tx_msg, static_cast<int>(m3ua_get32(&l4_tx_msg[M3UA_OFF_LENGTH])));
            found = -1;
            break;
        }
    }
    if (found == 0)
        log_warning_limited(l4_no_route_limit, L4, "send_isup_to_L4", 0, "qlnisupd route for msu not found:dpc/opc/cic follow", dpc, opc, cic);
    // The buffer is released whether or not a route was found; what was sent lives in l4_tx_msg.
    mtp3_bfree(b, RELEASE_TO_L4);
}

void send_sccp_to_L4(msu_bfr* b) {
    mtp2_to_m3ua(b, l4_tx_msg);
    const std::uint32_t dpc = msu_dpc(b);
    const std::uint32_t opc = msu_opc(b);
    int found = 0;
    for (int i = 0; i < inb_sccp_route_count; ++i) {
        const inb_route_rec& r = inb_sccp_routes[i];
        // Matches on DPC plus either the exact OPC or the wildcard; the first such route in index
        // order gets the message.
        if (r.dpc == dpc && (r.opc == SCCP_ANY_OPC || r.opc == opc)) {
            send_m3ua_sccp(i, l4_tx_msg, static_cast<int>(m3ua_get32(&l4_tx_msg[M3UA_OFF_LENGTH])));
            found = -1;
            break;
        }
    }
    if (found == 0) log_warning_limited(l4_no_route_limit, L4, "send_sccp_to_L4", 0, "qlnsccpd route for msu not found:dpc/opc follow", dpc, opc);
    mtp3_bfree(b, RELEASE_TO_L4);
}

// ---------------------------------------------------------------- destination status reports

void handle_snm_msg(int route, const std::uint8_t* msg, int length) {
    // The audit must hold the affected point code field before it is read.
    if (length < M3UA_SSNM_LEN) {
        log_warning_limited(l4_short_limit, L4, "handle_snm_msg", 0, "DAUD shorter than 16 octets dropped:length/route follow", length, route);
        return;
    }
    const std::uint32_t pc = m3ua_get32(&msg[M3UA_OFF_AFFECTED_PC]);
    std::uint8_t answer[M3UA_SSNM_LEN];
    int n = 0;
    // The answer reflects whether the point code is accessible now: DAVA if it is, DUNA if not.
    if (dpc_accessible(pc)) {
        log_warning(L4, "handle_snm_msg", 0, "DAUD response:DAVA:affected-pc follows", log_pc{pc});
        n = m3ua_build_ssnm(answer, M3UA_MT_SSNM_DAVA, pc);
    } else {
        log_warning(L4, "handle_snm_msg", 0, "DAUD response:DUNA:affected-pc follows", log_pc{pc});
        n = m3ua_build_ssnm(answer, M3UA_MT_SSNM_DUNA, pc);
    }
    // Answered on the high-priority queue of the route it came from. Only ISUP routes reach this
    // handler.
    send_m3ua_isup_hp(route, answer, n);
}

// Builds one SSNM and sends it on the high-priority queue of every ISUP route; SCCP routes get no
// report. Reserved causes only warn, and any other undefined cause is fatal.
void control_to_L4(int cause, std::uint32_t pc, int caller) {
    int type = 0;
    switch (cause) {
    case L4_REPORT_DAVA:
        log_info(L4, "control_to_L4", 2, "send DAVA to A/S:affected-pc/caller follows", log_pc{pc}, caller);
        type = M3UA_MT_SSNM_DAVA;
        break;
    case L4_REPORT_DUNA:
        log_info(L4, "control_to_L4", 2, "send DUNA to A/S:affected-pc/caller follows", log_pc{pc}, caller);
        type = M3UA_MT_SSNM_DUNA;
        break;
    case L4_REPORT_SCON:
        // Signalling congestion towards the destination (Q.704 clause 13,
        // MTP-STATUS indication): the users slow their traffic to it.
        log_info(L4, "control_to_L4", 2, "send SCON to A/S:affected-pc/caller follows", log_pc{pc}, caller);
        type = M3UA_MT_SSNM_SCON;
        break;
    case L4_REPORT_RESERVED_3:
    case L4_REPORT_RESERVED_4:
    case L4_REPORT_RESERVED_5: log_warning(L4, "control_to_L4", 0, "TODO cause not handled:cause/caller follow", cause, caller); return;
    default: log_fatal(L4, "control_to_L4", "undefined cause:cause/caller follow", cause, caller);
    }
    std::uint8_t report[M3UA_SSNM_LEN];
    const int n = m3ua_build_ssnm(report, type, pc);
    for (int i = 0; i < inb_isup_route_count; ++i) send_m3ua_isup_hp(i, report, n);
}

// Appends the point code without checking for duplicates, so a code queued twice is reported
// twice. Once the queue is full, further codes are dropped with a warning.
void control_to_L4_queue(std::uint32_t pc, int linkset) {
    check_linkset("control_to_L4_queue", linkset);
    l4_dpc_queue_rec& q = l4_dpc_queue[linkset];
    if (q.count >= L4_DPC_QUEUE_SIZE) {
        log_warning(L4, "control_to_L4_queue", 0, "dpc queue overflow:last-dpc/lsi/queue-size follow", log_pc{pc},
                    linkset, q.count);
        return;
    }
    q.pcs[q.count++] = pc;
    log_warning(L4, "control_to_L4_queue", 0, "dpc queued:dpc/lsi/queue-size follow", log_pc{pc}, linkset, q.count);
}

void flush_L4_dpc_queue(int linkset, int caller) {
    check_linkset("flush_L4_dpc_queue", linkset);
    // The hold is lifted first. Then each queued code goes out as DAVA in queue order, and the
    // count returns to 0.
    box_config.linksets[linkset].l4_report_hold = 0;
    l4_dpc_queue_rec& q = l4_dpc_queue[linkset];
    for (int i = 0; i < q.count; ++i) control_to_L4(L4_REPORT_DAVA, q.pcs[i], caller);
    q.count = 0;
}

// Cancels both hold timers before the flush, so neither can expire later and run the flush again.
void control_to_L4_tra(int linkset) {
    check_linkset("control_to_L4_tra", linkset);
    log_info(L4, "control_to_L4_tra", 2, "lsi follows", linkset);
    mtp3_cancel_timer(MTP3_T28_L4_REPORT_HOLD, linkset, 0);
    mtp3_cancel_timer(MTP3_T25_L4_REPORT_HOLD, linkset, 0);
    box_config.linksets[linkset].l4_report_hold = 0;
    flush_L4_dpc_queue(linkset, CALLER_L4_TRA);
}

// ---------------------------------------------------------------- timers

namespace {
// T25 and T28 share this action: on either expiry the link set's queue is flushed with the timer's
// caller id. The second argument is not used.
void l4_report_hold_expired(int linkset, int) { flush_L4_dpc_queue(linkset, CALLER_TIMER); }

// Maps each timer id to its log name and expiry action.
constexpr mtp3_timer_action L4_TIMER_ACTIONS[] = {
    {MTP3_T25_L4_REPORT_HOLD, "T25 layer-4 report hold", l4_report_hold_expired},
    {MTP3_T28_L4_REPORT_HOLD, "T28 layer-4 report hold", l4_report_hold_expired},
};
}  // namespace

// The expiry table this file owns for the two layer-4 report-hold timers.
const mtp3_timer_table l4_timers{L4_TIMER_ACTIONS};
