// Signalling route management: transfer and route set test messages, and the
// route set test list driven by timer 10.
#pragma once

#include <cstdint>

#include "daemon/mtp3_balloc.hpp"

struct srst_entry {
    std::int32_t in_use;       // -1 when the entry holds a test
    std::uint32_t tfx_cpc;
    std::uint32_t tfx_opc;
    std::int32_t tfx_H1;       // 1 TFP received, 3 TFR received
};
constexpr int SRST_LIST_SIZE = 248;
extern srst_entry srst_list[SRST_LIST_SIZE];
extern int srst_count;
extern int srst_running;

void mtp3_srm_init();
msu_bfr* build_snm_msu(std::uint32_t dpc, std::uint8_t** h0h1);
void mtp3_srm_send_msg(std::uint32_t dpc, std::uint32_t cpc, int h0, int h1);
void mtp3_srm_inb_tfx(std::uint32_t opc, std::uint32_t cpc, int h1);
void add_srst(std::uint32_t opc, std::uint32_t cpc, int h1);
void delete_srst(std::uint32_t opc, std::uint32_t cpc);
void mtp3_srm_srst_init();
void mtp3_srm_srst();
