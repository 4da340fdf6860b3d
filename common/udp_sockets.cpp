// Socket layer: IPv4 sockets opened from an address text and a port, one
// non-blocking receive per call handed to a handler, and sends to an address
// text.  Failures are logged; except for a bad destination address the caller
// carries on.
#include "common/udp_sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fwmsg.hpp"

#if __has_include(<netinet/sctp.h>)
#include <netinet/sctp.h>
#endif

// SCTP option constants (the kernel's SCTP API numbers).
#ifndef SOL_SCTP
#define SOL_SCTP 132
#endif
#ifndef SCTP_NODELAY
#define SCTP_NODELAY 3
#endif

namespace {
constexpr const char* FILE_NAME = "../common/udp_sockets";

// Cleared IPv4 address, port in network order; -1 when the text is a valid
// dotted address, 0 when it is not (the address then stays 0.0.0.0).
int build_address(sockaddr_in* sa, const char* address, std::uint32_t port) {
    std::memset(sa, 0, sizeof *sa);
    sa->sin_family = AF_INET;
    // The port is cut to 16 bits, so 70000 becomes 4464.
    sa->sin_port = htons(static_cast<std::uint16_t>(port));
    // inet_pton gives 1 on success, 0 for a malformed text and -1 for an unknown family; both
    // failures map to 0, so callers test for 0, not for a negative value.
    return inet_pton(AF_INET, address, &sa->sin_addr) == 1 ? -1 : 0;
}

// Each failed step is logged and the next still runs, so the caller gets whatever socket()
// returned, possibly -1 or a socket left unbound.
int open_and_bind(int type, int protocol, const char* function, const char* address, std::uint32_t port) {
    int fd = socket(AF_INET, type, protocol);
    if (fd < 0) log_warning(FILE_NAME, function, 0, "socket creation failed", std::strerror(errno));
    // On the SCTP one-to-many socket, nodelay sends small messages without bundling delay; the
    // result of setting it is ignored.
    if (type == SOCK_SEQPACKET) {
        int on = 1;
        (void)setsockopt(fd, SOL_SCTP, SCTP_NODELAY, &on, sizeof on);
    }
    sockaddr_in sa;
    if (build_address(&sa, address, port) == 0)
        log_warning(FILE_NAME, function, 0, "inet_pton for bind failed", std::strerror(errno));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        log_warning(FILE_NAME, function, 0, "bind failed:error msg and IPv4 addr follow", std::strerror(errno),
                    address);
    // Only the SCTP socket listens, with a backlog of 100, so that peers can set up associations;
    // UDP needs no listen.
    if (type == SOCK_SEQPACKET) (void)listen(fd, 100);
    return fd;
}
}  // namespace

int try_open_sctp_socket(const char* address, std::uint32_t port) {
    return open_and_bind(SOCK_SEQPACKET, IPPROTO_SCTP, "try_open_sctp_socket", address, port);
}

int try_open_udp_socket(const char* address, std::uint32_t port) {
    return open_and_bind(SOCK_DGRAM, 0, "try_open_udp_socket", address, port);
}

// One recv per call, so with MSG_DONTWAIT in flags an empty socket returns at once. The result is
// the length passed to the handler, or 0 for no data, a zero-length read or an error. The log
// reads buffer[0] as the message's function octet.
int check_socket_wc(int fd, std::uint8_t* buffer, std::size_t capacity, int flags, socket_handler_wc handler) {
    ssize_t n = recv(fd, buffer, capacity, flags);
    if (n > 0) {
        log_info(FILE_NAME, "check_socket_wc", 10, "received a msg:length/function follow", static_cast<std::uint32_t>(n),
                 buffer[0]);
        handler(buffer, static_cast<int>(n));
        return static_cast<int>(n);
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        log_warning(FILE_NAME, "check_socket_wc", 0, "recv failed:socket/kernel-err-str follow", fd,
                    std::strerror(errno));
    return 0;
}

// The handler gets the caller's index instead of the length, so it must find the length in the
// message itself.
int check_socket_i(int fd, std::uint8_t* buffer, std::size_t capacity, int index, int flags,
                   socket_handler_i handler) {
    ssize_t n = recv(fd, buffer, capacity, flags);
    if (n > 0) {
        handler(buffer, index);
        return static_cast<int>(n);
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        log_warning(FILE_NAME, "check_socket_i", 0, "recv failed:socket/kernel-err-str follow", fd,
                    std::strerror(errno));
    return 0;
}

int check_socket_from(int fd, std::uint8_t* buffer, std::size_t capacity, int index, int flags,
                      socket_handler_from handler) {
    sockaddr_in from;
    socklen_t from_len = sizeof from;
    // Zeroed so that a receive that fills no sender hands the handler address 0 and port 0; the
    // address stays in network order, the port is turned to host order.
    std::memset(&from, 0, sizeof from);
    ssize_t n = recvfrom(fd, buffer, capacity, flags, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n > 0) {
        handler(buffer, static_cast<int>(n), index, from.sin_addr.s_addr, ntohs(from.sin_port));
        return static_cast<int>(n);
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        log_warning(FILE_NAME, "check_socket_from", 0, "recv failed:socket/kernel-err-str follow", fd,
                    std::strerror(errno));
    return 0;
}

// Probes by opening and closing an SCTP socket: -1 means supported, and 0 only when the kernel
// reports the socket type or protocol unsupported; other failures such as EMFILE still count as
// supported.
int sctp_kernel_support() {
    int fd = socket(AF_INET, SOCK_SEQPACKET, IPPROTO_SCTP);
    if (fd >= 0) {
        close(fd);
        return -1;
    }
    return (errno == ESOCKTNOSUPPORT || errno == EPROTONOSUPPORT) ? 0 : -1;
}

void sendto_socket(socket_ready_fn ready, socket_failure_fn on_failure, int fd, const char* address,
                   std::uint32_t port, const std::uint8_t* data, std::size_t length) {
    // When ready() returns 0 the message is dropped without a log or a retry.
    if (ready() == 0) return;
    sockaddr_in sa;
    if (build_address(&sa, address, port) == 0)
        log_fatal(FILE_NAME, "sendto_socket", "inet_pton failed", std::strerror(errno));
    ssize_t r = sendto(fd, data, length, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // A short send is treated like an error; on_failure may be null.
    if (r < 0 || static_cast<std::size_t>(r) != length) {
        log_warning(FILE_NAME, "sendto_socket", 0, "sendto:return-code/error-string", log_d{static_cast<std::int32_t>(r)},
                    std::strerror(errno));
        if (on_failure != nullptr) on_failure();
    }
}
