#include "daemon/mtp3_sltc.hpp"

void mtp3_sltc(msu_bfr* b, std::uint8_t*) { mtp3_bfree(b, 6); }
void mtp3_send_sltm(int, int) {}
void sltc_send_all() {}
void mtp3_send_slta(msu_bfr* b, std::uint8_t*, std::uint8_t*) { mtp3_bfree(b, 4); }
void mtp3_validate_slta(msu_bfr* b, std::uint8_t*, std::uint8_t*) { mtp3_bfree(b, 5); }
void print_slt(msu_bfr*, const char*) {}
