// Message coding between this node and its layer-4 user daemons (ISUP, SCCP):
// M3UA message classes, types and tag-length parameters, but every multi-byte
// field little-endian.  Byte offsets below are from the first byte of a
// message; the readers and writers go byte by byte, so the coding does not
// depend on the host's byte order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/mtp3_msg.hpp"
#include "daemon/mtp3_balloc.hpp"

// ---------------------------------------------------------------- common header
// type(1) class(1) reserved(1) version(1) message length(4)
constexpr int M3UA_OFF_TYPE = 0;
constexpr int M3UA_OFF_CLASS = 1;
constexpr int M3UA_OFF_RESERVED = 2;
constexpr int M3UA_OFF_VERSION = 3;
constexpr int M3UA_OFF_LENGTH = 4;
constexpr int M3UA_HDR_LEN = 8;
constexpr std::uint8_t M3UA_VERSION = 1;

constexpr std::uint8_t M3UA_CLASS_MGMT = 0;
constexpr std::uint8_t M3UA_CLASS_TRANSFER = 1;
constexpr std::uint8_t M3UA_CLASS_SSNM = 2;
constexpr std::uint8_t M3UA_CLASS_ASPSM = 3;

constexpr std::uint8_t M3UA_MT_DATA = 1;
constexpr std::uint8_t M3UA_MT_SSNM_DUNA = 1;
constexpr std::uint8_t M3UA_MT_SSNM_DAVA = 2;
constexpr std::uint8_t M3UA_MT_SSNM_DAUD = 3;
constexpr std::uint8_t M3UA_MT_SSNM_SCON = 4;   // signalling congestion of the affected destination
constexpr std::uint8_t M3UA_MT_ASPSM_RSVD_0 = 0;
constexpr std::uint8_t M3UA_MT_ASPSM_UP = 1;
constexpr std::uint8_t M3UA_MT_ASPSM_DN = 2;
constexpr std::uint8_t M3UA_MT_ASPSM_BEAT = 3;
constexpr std::uint8_t M3UA_MT_ASPSM_UP_ACK = 4;
constexpr std::uint8_t M3UA_MT_ASPSM_DN_ACK = 5;
constexpr std::uint8_t M3UA_MT_ASPSM_BEAT_ACK = 6;

// Parameter header: tag(2) length(2), the length counting header and value.
constexpr std::uint16_t M3UA_TAG_PROTOCOL_DATA = 0x0210;
constexpr std::uint16_t M3UA_TAG_AFFECTED_PC = 0x0012;

// ---------------------------------------------------------------- DATA
// header, tag 0x0210, parameter length 16 + n, OPC(4) DPC(4) SLS MP NI SI,
// then the n octets of user data (the SIF after the routing label); no fill.
constexpr int M3UA_OFF_TAG = 8;
constexpr int M3UA_OFF_PARAM_LEN = 10;
constexpr int M3UA_OFF_OPC = 12;
constexpr int M3UA_OFF_DPC = 16;
constexpr int M3UA_OFF_SLS = 20;
constexpr int M3UA_OFF_MP = 21;
constexpr int M3UA_OFF_NI = 22;
constexpr int M3UA_OFF_SI = 23;
constexpr int M3UA_OFF_USER_DATA = 24;
constexpr int M3UA_PROTOCOL_DATA_FIXED = 16;  // parameter length without user data
// A SIF carries at most 272 octets, 4 of them the routing label.
constexpr int M3UA_MAX_USER_DATA = 268;
// The send record is sized for the largest MSU a buffer can hold.
constexpr int M3UA_MSU_LENGTH_EXTRA = msu_length_for(0);  // msu_bfr length = user data + 10
static_assert(M3UA_MSU_LENGTH_EXTRA == 10);
constexpr int M3UA_MAX_MSG = M3UA_OFF_USER_DATA + static_cast<int>(sizeof(msu_bfr::data)) - M3UA_MSU_LENGTH_EXTRA;

static_assert(M3UA_OFF_LENGTH + 4 == M3UA_HDR_LEN);
static_assert(M3UA_OFF_TAG == M3UA_HDR_LEN && M3UA_OFF_PARAM_LEN == M3UA_OFF_TAG + 2);
static_assert(M3UA_OFF_USER_DATA == M3UA_HDR_LEN + M3UA_PROTOCOL_DATA_FIXED);
static_assert(M3UA_OFF_SI + 1 == M3UA_OFF_USER_DATA);
// The largest user data accepted fits the buffer: 3 header octets, SIO,
// label, user data and the 2 trailing octets.
static_assert(3 + 1 + 4 + M3UA_MAX_USER_DATA + 2 <= static_cast<int>(sizeof(msu_bfr::data)));

// ---------------------------------------------------------------- DUNA, DAVA, DAUD, BEAT ACK
constexpr int M3UA_OFF_AFFECTED_PC = 12;
constexpr int M3UA_SSNM_LEN = 16;
constexpr int M3UA_AFFECTED_PC_PARAM_LEN = 8;
constexpr int M3UA_BEAT_ACK_LEN = 8;
static_assert(M3UA_OFF_AFFECTED_PC + 4 == M3UA_SSNM_LEN);
static_assert(M3UA_HDR_LEN + M3UA_AFFECTED_PC_PARAM_LEN == M3UA_SSNM_LEN);

// ---------------------------------------------------------------- little-endian fields
inline std::uint32_t m3ua_get32(const std::uint8_t* p) {
    return p[0] | (static_cast<std::uint32_t>(p[1]) << 8) | (static_cast<std::uint32_t>(p[2]) << 16) |
           (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint16_t m3ua_get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline void m3ua_put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline void m3ua_put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// ---------------------------------------------------------------- conversions and builders

// Fills the DATA message msg (at least M3UA_MAX_MSG bytes) from the MSU in b;
// returns the message length.
int mtp2_to_m3ua(const msu_bfr* b, std::uint8_t* msg);

// Result of m3ua_data_check: M3UA_DATA_OK, or why the message must not be
// copied into an MSU.
enum m3ua_data_fault {
    M3UA_DATA_OK = 0,
    M3UA_DATA_SHORT = 1,        // received fewer octets than the fixed DATA part
    M3UA_DATA_PARAM_SHORT = 2,  // parameter length below 16
    M3UA_DATA_PARAM_PAST = 3,   // parameter runs past the received octets
    M3UA_DATA_TOO_LONG = 4,     // user data longer than an MSU can carry
};
int m3ua_data_check(const std::uint8_t* msg, int received);
const char* m3ua_data_fault_text(int fault);

// A fresh pool buffer holding the MSU of a DATA message that passed
// m3ua_data_check.
msu_bfr* m3ua_data_to_msu(const std::uint8_t* msg);

// DUNA (type 1) or DAVA (type 2) for pc; returns 16.
int m3ua_build_ssnm(std::uint8_t* msg, int type, std::uint32_t pc);
// BEAT ACK: the common header alone; returns 8.
int m3ua_build_beat_ack(std::uint8_t* msg);

// Builders a layer-4 user needs (the peer tool, the tests, the benchmark).
int m3ua_build_header(std::uint8_t* msg, std::uint8_t cls, std::uint8_t type, std::uint32_t length);
int m3ua_build_data(std::uint8_t* msg, std::uint32_t opc, std::uint32_t dpc, int sls, int mp, int ni, int si,
                    const std::uint8_t* user_data, int n);
int m3ua_build_beat(std::uint8_t* msg);
