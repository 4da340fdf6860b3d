// The message vocabulary: label and SIO coding over the whole point code
// space, the heading-code table and its lookups, and the values of the caller
// and release ids, which log lines carry and so must not move.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "common/mtp3_msg.hpp"
#include "daemon/mtp3_ids.hpp"

TEST(Mtp3Msg, LabelCodesEveryPointCodeWithoutTouchingItsNeighbours) {
    // Each field over its whole range, the others at values whose bits all
    // differ from it, so that a field spilling into another shows.
    for (std::uint32_t pc = 0; pc <= PC_MASK; ++pc) {
        for (const auto& [dpc, opc, sls] : {std::array<std::uint32_t, 3>{pc, PC_MASK - pc, 15 - (pc & 15)},
                                            std::array<std::uint32_t, 3>{PC_MASK - pc, pc, pc & 15}}) {
            std::array<std::uint8_t, 6> l{0xA5, 0, 0, 0, 0, 0x5A};   // guard octets either side
            label_encode(l.data() + 1, dpc, opc, static_cast<int>(sls));
            ASSERT_EQ(label_dpc(l.data() + 1), dpc);
            ASSERT_EQ(label_opc(l.data() + 1), opc);
            ASSERT_EQ(label_sls(l.data() + 1), static_cast<int>(sls));
            ASSERT_EQ(l[0], 0xA5);
            ASSERT_EQ(l[5], 0x5A);
            const mtp3_label d = label_decode(std::span<const std::uint8_t, LABEL_OCTETS>(l.data() + 1, LABEL_OCTETS));
            ASSERT_EQ(d.dpc, dpc);
            ASSERT_EQ(d.opc, opc);
            ASSERT_EQ(d.sls, static_cast<int>(sls));
        }
    }
    // The transfer messages' point code field keeps its two spare bits 0.
    std::array<std::uint8_t, 2> f{0xFF, 0xFF};
    pc_field_encode(f.data(), PC_MASK);
    EXPECT_EQ(f, (std::array<std::uint8_t, 2>{0xFF, 0x3F}));
    EXPECT_EQ(pc_field_decode(std::array<std::uint8_t, 2>{0x34, 0xD2}.data()), 0x1234U);  // spare bits ignored
}

TEST(Mtp3Msg, SioFieldsStayInTheirBits) {
    for (int si = 0; si < 16; ++si)
        for (unsigned prio = 0; prio < 4; ++prio)
            for (unsigned ni = 0; ni < 4; ++ni) {
                const std::uint8_t o = sio_encode(si, prio, ni);
                ASSERT_EQ(sio_si(o), si);
                ASSERT_EQ(sio_prio(o), static_cast<int>(prio));
                ASSERT_EQ(sio_ni(o), static_cast<int>(ni));
            }
    EXPECT_EQ(sio_encode(SI_SNM, 0, 2), 0x80);
    EXPECT_EQ(sio_encode(SI_ISUP, 0, 2), 0x85);
}

TEST(Mtp3Msg, EveryTableEntryIsFoundByItsCodesAndByItsName) {
    std::set<std::string> names;
    for (const mtp3_msg_rec& m : MTP3_MSG_TABLE) {
        SCOPED_TRACE(m.name);
        EXPECT_STREQ(mtp3_msg_name(m.si, m.h0, m.h1), m.name);
        ASSERT_NE(mtp3_msg_by_name(m.name), nullptr);
        EXPECT_EQ(mtp3_msg_by_name(m.name), &m);
        names.insert(m.name);
    }
    EXPECT_EQ(names.size(), MTP3_MSG_TABLE.size());
    // The named heading octets are those of the table's entries.
    const std::pair<const char*, std::uint8_t> heads[] = {
        {"COO", HEAD_COO}, {"COA", HEAD_COA}, {"CBD", HEAD_CBD}, {"CBA", HEAD_CBA}, {"ECO", HEAD_ECO},
        {"ECA", HEAD_ECA}, {"RCT", HEAD_RCT}, {"TFC", HEAD_TFC}, {"TFP", HEAD_TFP}, {"TFR", HEAD_TFR},
        {"TFA", HEAD_TFA}, {"RST", HEAD_RST}, {"RSR", HEAD_RSR}, {"LIN", HEAD_LIN}, {"LUN", HEAD_LUN},
        {"LIA", HEAD_LIA}, {"LUA", HEAD_LUA}, {"LID", HEAD_LID}, {"LFU", HEAD_LFU}, {"LLT", HEAD_LLT},
        {"LRT", HEAD_LRT}, {"TRA", HEAD_TRA}, {"UPU", HEAD_UPU}, {"SLTM", HEAD_SLTM}, {"SLTA", HEAD_SLTA}};
    for (const auto& [name, head] : heads) {
        const mtp3_msg_rec* m = mtp3_msg_by_name(name);
        ASSERT_NE(m, nullptr) << name;
        EXPECT_EQ(heading_octet(m->h0, m->h1), head) << name;
    }
    // Codes outside the table, and the same codes under another SI, have no name.
    EXPECT_EQ(mtp3_msg_name(SI_SNM, SNM_H0_TRM, 2), nullptr);
    EXPECT_EQ(mtp3_msg_name(SI_SNM, 9, 1), nullptr);
    EXPECT_EQ(mtp3_msg_name(SI_ISUP, SNM_H0_CHM, SNM_H1_COO), nullptr);
    EXPECT_STREQ(mtp3_msg_name(SI_SNM, SLT_H0_TEST, SLT_H1_SLTM), "COO");
    EXPECT_STREQ(mtp3_msg_name(SI_SNTM, SLT_H0_TEST, SLT_H1_SLTM), "SLTM");
    EXPECT_EQ(mtp3_msg_by_name("XYZ"), nullptr);
}

// Caller and release ids are written to log lines: their values are part of
// what the node shows and stay as they were when they got their names.
TEST(Mtp3Ids, ValuesAsTheLogLinesShowThem) {
    const std::pair<int, int> ids[] = {
        {CALLER_START_UP, -1}, {CALLER_OPERATOR, -1}, {CALLER_HMDC, 100}, {CALLER_HMDT, 101},
        {CALLER_TCBC, 108}, {CALLER_TCOC, 109}, {CALLER_TPRC, 110}, {CALLER_TSRC, 111}, {CALLER_TLAC, 112},
        {CALLER_LLSC, 113}, {CALLER_LSAC, 114}, {CALLER_TXC, 115}, {CALLER_SRM_TFR, 120}, {CALLER_SRM_TFP, 121},
        {CALLER_SRM_SRST, 122}, {CALLER_SRM_TFA, 123}, {CALLER_L4, 125}, {CALLER_TIMER, 126}, {CALLER_L4_TRA, 128},
        {RELEASE_SLTM_ANSWERED, 4}, {RELEASE_SLTM_ON_FBI_LINK, 4}, {RELEASE_SLTM_SHORT, 4}, {RELEASE_SLTA_CHECKED, 5}, {RELEASE_SLT_BAD_H1, 6},
        {RELEASE_HMRT_NO_ROUTE, 10}, {RELEASE_HMRT_ALL_UNAVAILABLE, 11}, {RELEASE_HMRT_PROTOCOL, 12},
        {RELEASE_HMRT_AVOID_M3UA, 13}, {RELEASE_HMRT_USE_LINK_M3UA, 13}, {RELEASE_HMRT_USE_LINK_PROTOCOL, 13},
        {RELEASE_HMRT_AVOID_NO_ROUTE, 17}, {RELEASE_HMRT_AVOID_ALL_UNAVAILABLE, 18}, {RELEASE_HMRT_AVOID_PROTOCOL, 19},
        {RELEASE_HMRT_USE_LINK_NO_ROUTE, 150}, {RELEASE_HMRT_USE_LINK_NO_LS, 151}, {RELEASE_HMRT_USE_LINK_NO_LINK, 152},
        {RELEASE_HMDT_CHM_BAD_H1, 20}, {RELEASE_HMDT_FCM, 20}, {RELEASE_HMDT_RSM, 20}, {RELEASE_HMDT_MIM, 20},
        {RELEASE_HMDT_TRM, 20}, {RELEASE_HMDT_ECM_BAD_H1, 21}, {RELEASE_HMDT_TFM, 22}, {RELEASE_HMDT_DLM, 22},
        {RELEASE_HMDT_UFC, 22}, {RELEASE_HMDT_SPARE_H0, 23}, {RELEASE_HMDT_SNM_TOO_SHORT, 24},
        {RELEASE_HMDT_NOT_TO_MATE, 25}, {RELEASE_HMDC_WRONG_NI, 26}, {RELEASE_HMDT_NOT_FROM_ADJACENT, 27},
        {RELEASE_HMDT_BAD_SI, 28}, {RELEASE_HMDC_BAD_LENGTH, 29}, {RELEASE_HMDT_TFX_NAMES_SENDER, 38},
        {RELEASE_TCOC_RETRIEVAL_END, 51}, {RELEASE_TLAC_SNM, 52}, {RELEASE_TCBC_SNM, 53}, {RELEASE_TCOC_SNM, 56},
        {RELEASE_TO_L4, 60}, {RELEASE_L4_BAD_SI, 98}, {RELEASE_GETMSU_EMPTY, 100}, {RELEASE_LINK_STATUS, 101},
        {RELEASE_RTB_CLEARED, 102}, {RELEASE_RX_BUF_CLEARED, 103}, {RELEASE_RETRIEVAL_COMPLETE, 106},
        {RELEASE_TX_CONGEST_ONSET, 107}, {RELEASE_RX_CONGEST_ONSET, 108}, {RELEASE_TX_CONGEST_CEASE, 109},
        {RELEASE_RX_CONGEST_CEASE, 110}, {RELEASE_FACILITY_CONNECTED, 111}, {RELEASE_FACILITY_NOT_CONNECTED, 112},
        {RELEASE_TXC_SENT, 200}, {RELEASE_TXC_DISCARD, 201}};
    for (std::size_t i = 0; i < std::size(ids); ++i) EXPECT_EQ(ids[i].first, ids[i].second) << "entry " << i;
}
