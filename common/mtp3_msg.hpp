// The MTP3 message vocabulary, defined once for the daemon, its tools and
// its tests: service indicators, the heading codes of the signalling network
// management messages (Q.704 clause 15) and of the signalling link test
// messages (Q.707 clause 5) with their names, and the coding of the service
// information octet, the ITU routing label (14-bit point codes, Q.704 clause
// 2.2) and the heading octet, on plain octets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// ---------------------------------------------------------------- service indicator (Q.704 14.2.1)

constexpr int SI_SNM = 0;           // signalling network management
constexpr int SI_SNTM = 1;          // signalling network testing and maintenance
constexpr int SI_SNTM_SPECIAL = 2;  // signalling network testing and maintenance special
constexpr int SI_SCCP = 3;
constexpr int SI_TUP = 4;
constexpr int SI_ISUP = 5;

// ---------------------------------------------------------------- heading codes (Q.704 15.2, figure 31)

// H0: the message group.
constexpr int SNM_H0_CHM = 1;   // changeover and changeback
constexpr int SNM_H0_ECM = 2;   // emergency changeover
constexpr int SNM_H0_FCM = 3;   // transfer controlled and signalling route set congestion
constexpr int SNM_H0_TFM = 4;   // transfer prohibited / restricted / allowed
constexpr int SNM_H0_RSM = 5;   // signalling route set test
constexpr int SNM_H0_MIM = 6;   // management inhibiting
constexpr int SNM_H0_TRM = 7;   // traffic restart allowed
constexpr int SNM_H0_DLM = 8;   // signalling data link connection
constexpr int SNM_H0_UFC = 10;  // user part flow control

// H1: the message within its group.
constexpr int SNM_H1_COO = 1;   // changeover order
constexpr int SNM_H1_COA = 2;   // changeover acknowledgement
constexpr int SNM_H1_XCO = 3;   // extended changeover order
constexpr int SNM_H1_XCA = 4;   // extended changeover acknowledgement
constexpr int SNM_H1_CBD = 5;   // changeback declaration
constexpr int SNM_H1_CBA = 6;   // changeback acknowledgement
constexpr int SNM_H1_ECO = 1;   // emergency changeover order
constexpr int SNM_H1_ECA = 2;   // emergency changeover acknowledgement
constexpr int SNM_H1_RCT = 1;   // signalling route set congestion test
constexpr int SNM_H1_TFC = 2;   // transfer controlled
constexpr int SNM_H1_TFP = 1;   // transfer prohibited
constexpr int SNM_H1_TCP = 2;   // transfer cluster prohibited
constexpr int SNM_H1_TFR = 3;   // transfer restricted
constexpr int SNM_H1_TCR = 4;   // transfer cluster restricted
constexpr int SNM_H1_TFA = 5;   // transfer allowed
constexpr int SNM_H1_TCA = 6;   // transfer cluster allowed
constexpr int SNM_H1_RST = 1;   // route set test for a prohibited destination
constexpr int SNM_H1_RSR = 2;   // route set test for a restricted destination
constexpr int SNM_H1_LIN = 1;   // link inhibit
constexpr int SNM_H1_LUN = 2;   // link uninhibit
constexpr int SNM_H1_LIA = 3;   // link inhibit acknowledgement
constexpr int SNM_H1_LUA = 4;   // link uninhibit acknowledgement
constexpr int SNM_H1_LID = 5;   // link inhibit denied
constexpr int SNM_H1_LFU = 6;   // link forced uninhibit
constexpr int SNM_H1_LLT = 7;   // link local inhibit test
constexpr int SNM_H1_LRT = 8;   // link remote inhibit test
constexpr int SNM_H1_TRA = 1;   // traffic restart allowed
constexpr int SNM_H1_DLC = 1;   // signalling data link connection order
constexpr int SNM_H1_CSS = 2;   // connection successful
constexpr int SNM_H1_CNS = 3;   // connection not successful
constexpr int SNM_H1_CNP = 4;   // connection not possible
constexpr int SNM_H1_UPU = 1;   // user part unavailable

// Signalling link test messages (SI 1 and 2, Q.707 5.2).
constexpr int SLT_H0_TEST = 1;
constexpr int SLT_H1_SLTM = 1;  // signalling link test message
constexpr int SLT_H1_SLTA = 2;  // signalling link test acknowledgement

// ---------------------------------------------------------------- the message table

struct mtp3_msg_rec {
    std::uint8_t si;
    std::uint8_t h0;
    std::uint8_t h1;
    const char* name;
};

inline constexpr std::array<mtp3_msg_rec, 36> MTP3_MSG_TABLE = {{
    {SI_SNM, SNM_H0_CHM, SNM_H1_COO, "COO"},
    {SI_SNM, SNM_H0_CHM, SNM_H1_COA, "COA"},
    {SI_SNM, SNM_H0_CHM, SNM_H1_XCO, "XCO"},
    {SI_SNM, SNM_H0_CHM, SNM_H1_XCA, "XCA"},
    {SI_SNM, SNM_H0_CHM, SNM_H1_CBD, "CBD"},
    {SI_SNM, SNM_H0_CHM, SNM_H1_CBA, "CBA"},
    {SI_SNM, SNM_H0_ECM, SNM_H1_ECO, "ECO"},
    {SI_SNM, SNM_H0_ECM, SNM_H1_ECA, "ECA"},
    {SI_SNM, SNM_H0_FCM, SNM_H1_RCT, "RCT"},
    {SI_SNM, SNM_H0_FCM, SNM_H1_TFC, "TFC"},
    {SI_SNM, SNM_H0_TFM, SNM_H1_TFP, "TFP"},
    {SI_SNM, SNM_H0_TFM, SNM_H1_TCP, "TCP"},
    {SI_SNM, SNM_H0_TFM, SNM_H1_TFR, "TFR"},
    {SI_SNM, SNM_H0_TFM, SNM_H1_TCR, "TCR"},
    {SI_SNM, SNM_H0_TFM, SNM_H1_TFA, "TFA"},
    {SI_SNM, SNM_H0_TFM, SNM_H1_TCA, "TCA"},
    {SI_SNM, SNM_H0_RSM, SNM_H1_RST, "RST"},
    {SI_SNM, SNM_H0_RSM, SNM_H1_RSR, "RSR"},
    {SI_SNM, SNM_H0_MIM, SNM_H1_LIN, "LIN"},
    {SI_SNM, SNM_H0_MIM, SNM_H1_LUN, "LUN"},
    {SI_SNM, SNM_H0_MIM, SNM_H1_LIA, "LIA"},
    {SI_SNM, SNM_H0_MIM, SNM_H1_LUA, "LUA"},
    {SI_SNM, SNM_H0_MIM, SNM_H1_LID, "LID"},
    {SI_SNM, SNM_H0_MIM, SNM_H1_LFU, "LFU"},
    {SI_SNM, SNM_H0_MIM, SNM_H1_LLT, "LLT"},
    {SI_SNM, SNM_H0_MIM, SNM_H1_LRT, "LRT"},
    {SI_SNM, SNM_H0_TRM, SNM_H1_TRA, "TRA"},
    {SI_SNM, SNM_H0_DLM, SNM_H1_DLC, "DLC"},
    {SI_SNM, SNM_H0_DLM, SNM_H1_CSS, "CSS"},
    {SI_SNM, SNM_H0_DLM, SNM_H1_CNS, "CNS"},
    {SI_SNM, SNM_H0_DLM, SNM_H1_CNP, "CNP"},
    {SI_SNM, SNM_H0_UFC, SNM_H1_UPU, "UPU"},
    {SI_SNTM, SLT_H0_TEST, SLT_H1_SLTM, "SLTM"},
    {SI_SNTM, SLT_H0_TEST, SLT_H1_SLTA, "SLTA"},
    {SI_SNTM_SPECIAL, SLT_H0_TEST, SLT_H1_SLTM, "SSLTM"},
    {SI_SNTM_SPECIAL, SLT_H0_TEST, SLT_H1_SLTA, "SSLTA"},
}};

// The name of the message (si, h0, h1), or nullptr when the table has none.
constexpr const char* mtp3_msg_name(int si, int h0, int h1) {
    for (const mtp3_msg_rec& m : MTP3_MSG_TABLE)
        if (m.si == si && m.h0 == h0 && m.h1 == h1) return m.name;
    return nullptr;
}

// The table entry named name ("TFP", "SLTA", ...), or nullptr.
constexpr const mtp3_msg_rec* mtp3_msg_by_name(std::string_view name) {
    for (const mtp3_msg_rec& m : MTP3_MSG_TABLE)
        if (name == m.name) return &m;
    return nullptr;
}

// ---------------------------------------------------------------- the MSU in the card's data area

// Offsets into the data area exchanged with the card: three MTP2 header
// octets, the SIO, the routing label, then the signalling information (the
// heading octet of SNM and link test messages first), and two trailing
// octets that are counted in the length.
constexpr int MSU_SIO = 3;
constexpr int MSU_LABEL = 4;
constexpr int MSU_H0H1 = 8;
constexpr int MSU_HEADER_OCTETS = 3;
constexpr int MSU_TRAILER_OCTETS = 2;
constexpr int LABEL_OCTETS = 4;
// Data-area length of an MSU whose signalling information after the label
// has n octets: header, SIO, label, n, trailer.
constexpr int msu_length_for(int n) { return MSU_HEADER_OCTETS + 1 + LABEL_OCTETS + n + MSU_TRAILER_OCTETS; }

// ---------------------------------------------------------------- service information octet

constexpr int sio_si(std::uint8_t sio) { return sio & 0x0F; }
constexpr int sio_prio(std::uint8_t sio) { return (sio >> 4) & 0x03; }
constexpr int sio_ni(std::uint8_t sio) { return (sio >> 6) & 0x03; }
constexpr std::uint8_t sio_encode(int si, unsigned prio, unsigned ni) {
    return static_cast<std::uint8_t>((static_cast<unsigned>(si) & 0x0FU) | ((prio & 0x03U) << 4) | ((ni & 0x03U) << 6));
}

// ---------------------------------------------------------------- ITU routing label (4 octets)
// DPC in octet 0 and bits 0-5 of octet 1; OPC in bits 6-7 of octet 1, octet 2
// and bits 0-3 of octet 3; SLS in bits 4-7 of octet 3.

constexpr std::uint32_t PC_MASK = 0x3FFF;

constexpr std::uint32_t label_dpc(const std::uint8_t* l) {
    return l[0] | (static_cast<std::uint32_t>(l[1] & 0x3F) << 8);
}
constexpr std::uint32_t label_opc(const std::uint8_t* l) {
    return (l[1] >> 6) | (static_cast<std::uint32_t>(l[2]) << 2) | (static_cast<std::uint32_t>(l[3] & 0x0F) << 10);
}
constexpr int label_sls(const std::uint8_t* l) { return l[3] >> 4; }

constexpr void label_encode(std::uint8_t* l, std::uint32_t dpc, std::uint32_t opc, int sls) {
    l[0] = static_cast<std::uint8_t>(dpc & 0xFF);
    l[1] = static_cast<std::uint8_t>(((dpc >> 8) & 0x3F) | ((opc & 0x03) << 6));
    l[2] = static_cast<std::uint8_t>((opc >> 2) & 0xFF);
    l[3] = static_cast<std::uint8_t>(((opc >> 10) & 0x0F) | ((static_cast<unsigned>(sls) & 0x0F) << 4));
}

struct mtp3_label {
    std::uint32_t dpc;
    std::uint32_t opc;
    int sls;
};
constexpr mtp3_label label_decode(std::span<const std::uint8_t, LABEL_OCTETS> l) {
    return {label_dpc(l.data()), label_opc(l.data()), label_sls(l.data())};
}

// ---------------------------------------------------------------- heading octet

constexpr int heading_h0(std::uint8_t h) { return h & 0x0F; }
constexpr int heading_h1(std::uint8_t h) { return h >> 4; }
constexpr std::uint8_t heading_octet(int h0, int h1) {
    return static_cast<std::uint8_t>((static_cast<unsigned>(h0) & 0x0FU) | ((static_cast<unsigned>(h1) & 0x0FU) << 4));
}

// The heading octet of each message, for comparing and writing whole octets.
constexpr std::uint8_t HEAD_COO = heading_octet(SNM_H0_CHM, SNM_H1_COO);
constexpr std::uint8_t HEAD_COA = heading_octet(SNM_H0_CHM, SNM_H1_COA);
constexpr std::uint8_t HEAD_XCO = heading_octet(SNM_H0_CHM, SNM_H1_XCO);
constexpr std::uint8_t HEAD_XCA = heading_octet(SNM_H0_CHM, SNM_H1_XCA);
constexpr std::uint8_t HEAD_CBD = heading_octet(SNM_H0_CHM, SNM_H1_CBD);
constexpr std::uint8_t HEAD_CBA = heading_octet(SNM_H0_CHM, SNM_H1_CBA);
constexpr std::uint8_t HEAD_ECO = heading_octet(SNM_H0_ECM, SNM_H1_ECO);
constexpr std::uint8_t HEAD_ECA = heading_octet(SNM_H0_ECM, SNM_H1_ECA);
constexpr std::uint8_t HEAD_RCT = heading_octet(SNM_H0_FCM, SNM_H1_RCT);
constexpr std::uint8_t HEAD_TFC = heading_octet(SNM_H0_FCM, SNM_H1_TFC);
constexpr std::uint8_t HEAD_TFP = heading_octet(SNM_H0_TFM, SNM_H1_TFP);
constexpr std::uint8_t HEAD_TCP = heading_octet(SNM_H0_TFM, SNM_H1_TCP);
constexpr std::uint8_t HEAD_TFR = heading_octet(SNM_H0_TFM, SNM_H1_TFR);
constexpr std::uint8_t HEAD_TCR = heading_octet(SNM_H0_TFM, SNM_H1_TCR);
constexpr std::uint8_t HEAD_TFA = heading_octet(SNM_H0_TFM, SNM_H1_TFA);
constexpr std::uint8_t HEAD_TCA = heading_octet(SNM_H0_TFM, SNM_H1_TCA);
constexpr std::uint8_t HEAD_RST = heading_octet(SNM_H0_RSM, SNM_H1_RST);
constexpr std::uint8_t HEAD_RSR = heading_octet(SNM_H0_RSM, SNM_H1_RSR);
constexpr std::uint8_t HEAD_LIN = heading_octet(SNM_H0_MIM, SNM_H1_LIN);
constexpr std::uint8_t HEAD_LUN = heading_octet(SNM_H0_MIM, SNM_H1_LUN);
constexpr std::uint8_t HEAD_LIA = heading_octet(SNM_H0_MIM, SNM_H1_LIA);
constexpr std::uint8_t HEAD_LUA = heading_octet(SNM_H0_MIM, SNM_H1_LUA);
constexpr std::uint8_t HEAD_LID = heading_octet(SNM_H0_MIM, SNM_H1_LID);
constexpr std::uint8_t HEAD_LFU = heading_octet(SNM_H0_MIM, SNM_H1_LFU);
constexpr std::uint8_t HEAD_LLT = heading_octet(SNM_H0_MIM, SNM_H1_LLT);
constexpr std::uint8_t HEAD_LRT = heading_octet(SNM_H0_MIM, SNM_H1_LRT);
constexpr std::uint8_t HEAD_TRA = heading_octet(SNM_H0_TRM, SNM_H1_TRA);
constexpr std::uint8_t HEAD_DLC = heading_octet(SNM_H0_DLM, SNM_H1_DLC);
constexpr std::uint8_t HEAD_CSS = heading_octet(SNM_H0_DLM, SNM_H1_CSS);
constexpr std::uint8_t HEAD_CNS = heading_octet(SNM_H0_DLM, SNM_H1_CNS);
constexpr std::uint8_t HEAD_CNP = heading_octet(SNM_H0_DLM, SNM_H1_CNP);
constexpr std::uint8_t HEAD_UPU = heading_octet(SNM_H0_UFC, SNM_H1_UPU);
constexpr std::uint8_t HEAD_SLTM = heading_octet(SLT_H0_TEST, SLT_H1_SLTM);
constexpr std::uint8_t HEAD_SLTA = heading_octet(SLT_H0_TEST, SLT_H1_SLTA);

// A point code field of two octets after the heading (concerned point code
// of the transfer and route set test messages, destination of TFC and UPU):
// bits 0-7 in the first octet, bits 8-13 in bits 0-5 of the second, the two
// spare bits 0.
constexpr std::uint32_t pc_field_decode(const std::uint8_t* p) {
    return p[0] | (static_cast<std::uint32_t>(p[1] & 0x3F) << 8);
}
constexpr void pc_field_encode(std::uint8_t* p, std::uint32_t pc) {
    p[0] = static_cast<std::uint8_t>(pc & 0xFF);
    p[1] = static_cast<std::uint8_t>((pc >> 8) & 0x3F);
}

// ---------------------------------------------------------------- the layout, checked

namespace mtp3_msg_check {
constexpr std::array<std::uint8_t, 4> label_of(std::uint32_t dpc, std::uint32_t opc, int sls) {
    std::array<std::uint8_t, 4> l{};
    label_encode(l.data(), dpc, opc, sls);
    return l;
}
// DPC 0x2ABC, OPC 0x1234, SLS 9: 0xBC, 0x2A | 0 << 6, 0x8D, 0x04 | 9 << 4.
static_assert(label_of(0x2ABC, 0x1234, 9) == std::array<std::uint8_t, 4>{0xBC, 0x2A, 0x8D, 0x94});
static_assert(label_of(0x3FFF, 0x3FFF, 15) == std::array<std::uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF});
static_assert(label_of(0, 3, 0) == std::array<std::uint8_t, 4>{0x00, 0xC0, 0x00, 0x00});
static_assert(label_dpc(label_of(0x2ABC, 0x1234, 9).data()) == 0x2ABC);
static_assert(label_opc(label_of(0x2ABC, 0x1234, 9).data()) == 0x1234);
static_assert(label_sls(label_of(0x2ABC, 0x1234, 9).data()) == 9);
static_assert(sio_encode(SI_ISUP, 1, 2) == 0x95);
static_assert(sio_si(0x95) == SI_ISUP && sio_prio(0x95) == 1 && sio_ni(0x95) == 2);
static_assert(HEAD_SLTM == 0x11 && HEAD_SLTA == 0x21 && HEAD_CBD == 0x51 && HEAD_TFA == 0x54 && HEAD_TRA == 0x17);
static_assert(heading_octet(SNM_H0_MIM, SNM_H1_LRT) == 0x86);
static_assert(heading_h0(0x86) == SNM_H0_MIM && heading_h1(0x86) == SNM_H1_LRT);
static_assert(msu_length_for(1) == 11 && msu_length_for(3) == 13);
// Every message stands once in the table, under one name.
constexpr bool table_unique() {
    for (std::size_t i = 0; i < MTP3_MSG_TABLE.size(); ++i)
        for (std::size_t j = i + 1; j < MTP3_MSG_TABLE.size(); ++j) {
            const mtp3_msg_rec& a = MTP3_MSG_TABLE[i];
            const mtp3_msg_rec& b = MTP3_MSG_TABLE[j];
            if ((a.si == b.si && a.h0 == b.h0 && a.h1 == b.h1) || std::string_view(a.name) == b.name) return false;
        }
    return true;
}
static_assert(table_unique());
static_assert(std::string_view(mtp3_msg_name(SI_SNM, SNM_H0_TFM, SNM_H1_TFR)) == "TFR");
static_assert(mtp3_msg_name(SI_SNM, SNM_H0_TRM, 2) == nullptr);
static_assert(MSU_LABEL == MSU_SIO + 1 && MSU_H0H1 == MSU_LABEL + LABEL_OCTETS);
}  // namespace mtp3_msg_check
