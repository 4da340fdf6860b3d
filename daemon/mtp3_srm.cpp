#include "daemon/mtp3_srm.hpp"

srst_entry srst_list[SRST_LIST_SIZE];
int srst_count;
int srst_running;

void mtp3_srm_init() {}
msu_bfr* build_snm_msu(std::uint32_t, std::uint8_t**) { return nullptr; }
void mtp3_srm_send_msg(std::uint32_t, std::uint32_t, int, int) {}
void mtp3_srm_inb_tfx(std::uint32_t, std::uint32_t, int) {}
void add_srst(std::uint32_t, std::uint32_t, int) {}
void delete_srst(std::uint32_t, std::uint32_t) {}
void mtp3_srm_srst_init() {}
void mtp3_srm_srst() {}
