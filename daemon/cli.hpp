// Operator command channel over UDP.
#pragma once

#include <cstdint>

void check_cli_socket();
void discrim_cli_msg(std::uint8_t* command, int length);
