#include "daemon/mtp3_stm.hpp"

int cbc_counter;

msu_bfr* build_snm_header(int, int, std::uint8_t**) { return nullptr; }
void set_snm_h0h1(int, int, msu_bfr*, std::uint8_t*) {}
void send_snm_h0h1(int, int, int, int, int) {}
void send_chm_octet(int, int, int, int, int) {}
msu_bfr* alloc_link_bfr(int, int, int, int) { return nullptr; }
void mtp3_tcoc(int, int, int, int) {}
void mtp3_tcoc_with_snm(msu_bfr* b, std::uint8_t*, int, int) { mtp3_bfree(b, 56); }
void tcoc_complete(int, int) {}
void tcoc_retrieve_msgs(int, int) {}
void mtp3_tcbc(int, int, int, int, int) {}
void mtp3_tcbc_with_snm(msu_bfr* b, std::uint8_t*, int, int) { mtp3_bfree(b, 53); }
void tcbc_complete(int, int) {}
void mtp3_tlac(int, int, int, int) {}
void mtp3_tlac_with_snm(msu_bfr* b, int, int) { mtp3_bfree(b, 52); }
void mtp3_tprc(int, int) {}
void mtp3_tprc_idle(int, int) {}
void mtp3_tsrc(int, int, int, int) {}
void mtp3_tsfc(int, std::uint32_t*, int, int, int) {}
