#include "daemon/mtp3_smh.hpp"

sls_table_rec sls_table[MAX_PATHS];

void mtp3_hmdc(msu_bfr* b) { mtp3_bfree(b, 28); }
void mtp3_hmdt(msu_bfr* b) { mtp3_bfree(b, 28); }
int for_this_box(std::uint32_t, int) { return 0; }
void open_msu_file() {}
void capture_msu(msu_bfr*) {}
void mtp3_smh_init() {}
void add_link_to_path(int, int, int) {}
void remove_link_from_path(int, int, int) {}
void mtp3_hmrt_add_link(int, int) {}
void mtp3_hmrt_remove_link(int, int) {}
int link_is_fbi(int, int) { return 0; }
void log_link_fbi_status(int, int) {}
int mtp3_get_ls(const route_path*, int) { return -2; }
int get_path_ls(int*, int*, const route_rec*, int, int) { return 0; }
int sls_select(int, int, int*, int*) { return 0; }
int sls_select_avoiding(int, int, int*, int*, int, int) { return 0; }
int dpc_accessible(std::uint32_t) { return 0; }
int dpc_accessible_without_link(int*, int*, std::uint32_t) { return 0; }
void set_apc_in_path_lsets(route_path*, int, int) {}
void process_srm_msg(msu_bfr*, std::uint8_t*, std::uint8_t*) {}
void process_srm_info(std::uint32_t, std::uint32_t, int, int, int) {}
int next_route_on_path(int, std::uint32_t*) { return 0; }
int sls_table_link_count(int) { return 0; }
void prt_rpsd(const char*, const char*, int) {}
void mtp3_hmrt(msu_bfr* b, int, int) { mtp3_bfree(b, 10); }
route_rec* get_route(std::uint32_t) { return nullptr; }
int mtp3_try_path(route_rec*, msu_bfr*, std::uint8_t*, int, int, int) { return 0; }
int mtp3_try_path_avoid_link(route_rec*, msu_bfr*, std::uint8_t*, int, int, int, int) { return 0; }
int try_crosslink(route_rec*, msu_bfr*) { return 0; }
void mtp3_hmcg(int, int, msu_bfr* b) { mtp3_bfree(b, 200); }
