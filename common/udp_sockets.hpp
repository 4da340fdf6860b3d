// Socket layer: open, receive without blocking, send to an address given as text.
#pragma once

#include <cstddef>
#include <cstdint>

using socket_handler_wc = void (*)(std::uint8_t* bytes, int length);
using socket_handler_i = void (*)(std::uint8_t* bytes, int index);
using socket_ready_fn = int (*)();
using socket_failure_fn = void (*)();

int try_open_sctp_socket(const char* address, std::uint32_t port);
int try_open_udp_socket(const char* address, std::uint32_t port);
int check_socket_wc(int fd, std::uint8_t* buffer, std::size_t capacity, int flags, socket_handler_wc handler);
int check_socket_i(int fd, std::uint8_t* buffer, std::size_t capacity, int index, int flags,
                   socket_handler_i handler);
void sendto_socket(socket_ready_fn ready, socket_failure_fn on_failure, int fd, const char* address,
                   std::uint32_t port, const std::uint8_t* data, std::size_t length);
