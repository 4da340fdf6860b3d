#include "common/conf.hpp"

char conf_file_name[1024];

void open_conf_file(const char*) {}
char* find_data_string() { return nullptr; }
int find_symbol(const char*) { return 0; }
std::uint32_t get_uint32_t(const char*, int) { return 0; }
int get_index(int, const char*, const char*) { return 0; }
int get_yes_no(int, const char*) { return 0; }
int get_protocol(int, const char*) { return 0; }
void get_ipv4_addr_and_port(char*, std::uint32_t*, const char*) {}
void get_lcl_rmt_addr_port(int, char*, std::uint32_t*, char*, std::uint32_t*, const char*) {}
void get_timer_value(std::int32_t*) {}
char* conf_next_token(int) { return nullptr; }
