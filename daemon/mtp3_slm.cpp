#include "daemon/mtp3_slm.hpp"

void mtp3_llsc(int, int, int) {}
void mtp3_lsac(int, msu_bfr*, int, int, int) {}
void mtp3_lsac_inactive(int, msu_bfr*, int, int, int) {}
void mtp3_lsac_ars(int, msu_bfr*, int, int, int) {}
void mtp3_lsac_active(int, msu_bfr*, int, int, int) {}
void lsac_wait_t17(int, int) {}
void llsc_activate_linkset(int) {}
