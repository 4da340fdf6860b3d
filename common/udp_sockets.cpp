#include "common/udp_sockets.hpp"

int try_open_sctp_socket(const char*, std::uint32_t) { return -1; }
int try_open_udp_socket(const char*, std::uint32_t) { return -1; }
int check_socket_wc(int, std::uint8_t*, std::size_t, int, socket_handler_wc) { return 0; }
int check_socket_i(int, std::uint8_t*, std::size_t, int, int, socket_handler_i) { return 0; }
void sendto_socket(socket_ready_fn, socket_failure_fn, int, const char*, std::uint32_t, const std::uint8_t*,
                   std::size_t) {}
