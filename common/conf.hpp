// Configuration file reader: one forward-only stream of data lines and tokens.
#pragma once

#include <cstddef>
#include <cstdint>

extern char conf_file_name[1024];

void open_conf_file(const char* path);
char* find_data_string();
// The last data line fetched, from its first non-blank character (a tag
// line that find_symbol did not match, for its error line); nullptr before one.
const char* conf_last_data_line();
int find_symbol(const char* tag);
std::uint32_t get_uint32_t(const char* label, int flag);
int get_index(int flag, const char* end_string, const char* label);
int get_yes_no(int flag, const char* label);
int get_protocol(int flag, const char* label);
void get_ipv4_addr_and_port(char* addr, std::uint32_t* port, const char* label);
void get_lcl_rmt_addr_port(int flag, char* local_addr, std::uint32_t* local_port, char* remote_addr,
                           std::uint32_t* remote_port, const char* label);
void get_timer_value(std::int32_t* timer_sec_nsec);  // fills [0] seconds, [1] nanoseconds
// Next token of the current line (nullptr when none); used by readers that
// need the raw token (the MTP2 timer values, [GLOBAL] and [CROSSLINK]).
char* conf_next_token(int flag);
// Timer token "s.hh" (one to three digits, ".", two digits): -1 with the
// seconds and hundredths when well formed, 0 otherwise.
int conf_timer_token(const char* token, long* sec, long* hundredths);
