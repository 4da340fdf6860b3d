#include "daemon/init.hpp"

#include <cstdlib>

facility_rec facility_table[MAX_FACILITIES];
mtp2link_rec mtp2link_table[MAX_MTP2LINKS];
box_config_rec box_config;
route_rec route_table[MAX_ROUTES];

int daemon_mode = 1;
int verbose_mode;
int verbose_group;
int show_msu;
const char* program_name = "velarnd";
fd_set read_fds;
int max_fd;
int cli_fd = -1;
int tarnel_fd = -1;
std::uint32_t loop_count;

int find_ls_by_apc(std::uint32_t pc) {
    for (int i = 0; i < MAX_LINKSETS; ++i) {
        if (box_config.linksets[i].configured != 0 && box_config.linksets[i].apc == pc) return i;
    }
    return -1;
}

void init(int, char**) {}
void main_loop_pass() {}
void main_loop() {
    for (;;) main_loop_pass();
}
void parse_command_line(int, char**) {}
void print_version() {}
void print_usage() {}
void daemon_prg_end(const char*, const char*, const char*) { std::exit(255); }
void signal_handler(int) {}
int wait_for_input() { return 0; }
void conf_global() {}
void conf_cli() {}
void conf_crosslink() {}
void conf_card_facilities() {}
void conf_mtp2links() {}
void conf_mtp3timers() {}
void conf_mtp3linksets() {}
void conf_paths() {}
void conf_routes() {}
void create_cardctl_lock() {}
void stop_card_facilities() {}
void open_tarnel() {}
void conf_tarnel() {}
void power_on_links() {}
void start_card_facilities() {}
void remove_cardctl_lock() {}
