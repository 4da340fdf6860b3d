// Socket layer: open, receive without blocking, send to an address given as text.
#pragma once

#include <cstddef>
#include <cstdint>

using socket_handler_wc = void (*)(std::uint8_t* bytes, int length);
using socket_handler_i = void (*)(std::uint8_t* bytes, int index);
using socket_ready_fn = int (*)();
using socket_failure_fn = void (*)();
// Handler told the received length, the caller's index and the sender (IPv4
// address in network order, port in host order).
using socket_handler_from = void (*)(std::uint8_t* bytes, int length, int index, std::uint32_t from_addr,
                                     std::uint16_t from_port);

int try_open_sctp_socket(const char* address, std::uint32_t port);
int try_open_udp_socket(const char* address, std::uint32_t port);
int check_socket_wc(int fd, std::uint8_t* buffer, std::size_t capacity, int flags, socket_handler_wc handler);
int check_socket_i(int fd, std::uint8_t* buffer, std::size_t capacity, int index, int flags,
                   socket_handler_i handler);
// Like check_socket_i, but the handler learns the length and the sender.
int check_socket_from(int fd, std::uint8_t* buffer, std::size_t capacity, int index, int flags,
                      socket_handler_from handler);
// -1 when the kernel can create SCTP sockets, 0 when it refuses them for
// good (no SCTP support: ESOCKTNOSUPPORT or EPROTONOSUPPORT); errno is kept.
int sctp_kernel_support();
void sendto_socket(socket_ready_fn ready, socket_failure_fn on_failure, int fd, const char* address,
                   std::uint32_t port, const std::uint8_t* data, std::size_t length);
