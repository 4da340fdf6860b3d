#include "daemon/cli.hpp"

void check_cli_socket() {}
void discrim_cli_msg(std::uint8_t*, int) {}
