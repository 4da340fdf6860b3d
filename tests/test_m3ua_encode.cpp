// Layer-4 message coding: the exact byte layouts of DATA, DUNA, DAVA and BEAT
// ACK, the conversions between MSU and DATA, and the checks a received DATA
// message passes before anything is copied.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/m3ua_encode.hpp"
#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_smh.hpp"
#include "tests/test_smh_net.hpp"
#include "tests/test_support.hpp"

using namespace smh_net;

namespace {

// Each test starts from a reset state. On teardown the free count must equal MSU_POOL_SIZE, so a
// test that takes an MSU buffer and does not free it fails here.
class M3uaCoding : public ::testing::Test {
protected:
    void SetUp() override { velarn_test_reset(0); }
    void TearDown() override { EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE); }
};

// Copies n octets from p so a whole encoded message compares and prints as one value. n is the
// length the encoder returned, so an extra or missing octet shows up as a size mismatch.
std::vector<std::uint8_t> bytes(const std::uint8_t* p, int n) { return {p, p + n}; }

// One MSU, given by its fields, and the DATA message expected from it.
struct data_case {
    const char* name;
    std::uint8_t sio;
    std::uint32_t dpc, opc;
    int sls;
    std::vector<std::uint8_t> sif;  // after the label
    std::vector<std::uint8_t> wire;
};

TEST_F(M3uaCoding, MsuToDataByteLayouts) {
    // In case 1 the total is 27: 8 header octets plus a parameter length of 19, which is 16 fixed
    // octets and 3 user octets. Case 2 shows the order. OPC 0x2ABC (BC 2A 00 00) comes before DPC
    // 0x3FFF. Then come SLS 15 and SIO 0xE3, split into bits 4-5 (2), bits 6-7 (3) and SI 3. Word
    // fields are little-endian.
    const data_case cases[] = {
        {"ISUP, NI 2, 3 octets", 0x85, 1, 1, 5, {0xAA, 0xBB, 0xCC},
         {1, 1, 0, 1, 27, 0, 0, 0, 0x10, 0x02, 19, 0, 1, 0, 0, 0, 1, 0, 0, 0, 5, 0, 2, 5, 0xAA, 0xBB, 0xCC}},
        {"SCCP, MP 2, NI 3, widest point codes", 0xE3, 0x3FFF, 0x2ABC, 15, {0x09},
         {1, 1, 0, 1, 25, 0, 0, 0, 0x10, 0x02, 17, 0, 0xBC, 0x2A, 0, 0, 0xFF, 0x3F, 0, 0, 15, 2, 3, 3, 0x09}},
        {"no user data", 0x05, 1000, 2000, 0, {},
         {1, 1, 0, 1, 24, 0, 0, 0, 0x10, 0x02, 16, 0, 0xD0, 0x07, 0, 0, 0xE8, 0x03, 0, 0, 0, 0, 0, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        msu_bfr* b = msu(c.sio, c.dpc, c.opc, c.sls, c.sif);
        std::uint8_t out[M3UA_MAX_MSG];
        // The return value is the number of octets written to out. It is compared whole against
        // the expected layout.
        const int n = mtp2_to_m3ua(b, out);
        EXPECT_EQ(bytes(out, n), c.wire);
        mtp3_bfree(b, 0);
    }
    // The label octets of the example 0x01 0x40 0x00 0x50: DPC 1, OPC 1, SLS 5.
    msu_bfr* b = msu(0x85, 0, 0, 0, {});
    // Read as the little-endian word 0x50004001, the low 14 bits give DPC 1, the next 14 give OPC
    // 1 and the top four give SLS 5.
    const std::uint8_t label[] = {0x01, 0x40, 0x00, 0x50};
    // Overwrites the label that msu() wrote, so decoding is checked on raw octets.
    std::memcpy(&b->data[MSU_LABEL], label, 4);
    std::uint8_t out[M3UA_MAX_MSG];
    mtp2_to_m3ua(b, out);
    EXPECT_EQ(m3ua_get32(&out[M3UA_OFF_OPC]), 1u);
    EXPECT_EQ(m3ua_get32(&out[M3UA_OFF_DPC]), 1u);
    EXPECT_EQ(out[M3UA_OFF_SLS], 5);
    mtp3_bfree(b, 0);
    EXPECT_TRUE(has_line("I:../common/m3ua_encode:mtp2_to_m3ua:msg from MTP3 to A/S:asmlen/dpc/opc follow:0:1:1"))
        << dump_log();
}

TEST_F(M3uaCoding, SsnmAndBeatAckByteLayouts) {
    std::uint8_t m[M3UA_SSNM_LEN];
    // Each SSNM is 16 octets: the 8-octet header, tag 0x12 0x00, length 8, then the point code as
    // a little-endian word (1000 becomes E8 03 00 00). The first header octet changes with the
    // message: DUNA 1, DAVA 2, SCON 4.
    EXPECT_EQ(m3ua_build_ssnm(m, M3UA_MT_SSNM_DAVA, 1000), 16);
    EXPECT_EQ(bytes(m, 16), (std::vector<std::uint8_t>{2, 2, 0, 1, 16, 0, 0, 0, 0x12, 0, 8, 0, 0xE8, 0x03, 0, 0}));
    EXPECT_EQ(m3ua_build_ssnm(m, M3UA_MT_SSNM_DUNA, 0x3FFF), 16);
    EXPECT_EQ(bytes(m, 16), (std::vector<std::uint8_t>{1, 2, 0, 1, 16, 0, 0, 0, 0x12, 0, 8, 0, 0xFF, 0x3F, 0, 0}));
    EXPECT_EQ(m3ua_build_ssnm(m, M3UA_MT_SSNM_SCON, 2), 16);
    EXPECT_EQ(bytes(m, 16), (std::vector<std::uint8_t>{4, 2, 0, 1, 16, 0, 0, 0, 0x12, 0, 8, 0, 2, 0, 0, 0}));
    EXPECT_EQ(m3ua_build_beat_ack(m), 8);
    EXPECT_EQ(bytes(m, 8), (std::vector<std::uint8_t>{6, 3, 0, 1, 8, 0, 0, 0}));
}

TEST_F(M3uaCoding, DataToMsuAndBackKeepsTheMessage) {
    // Fields wider than their MSU counterparts keep only their low bits.
    const std::uint8_t user[] = {0x10, 0x00, 0x01, 0x02};
    std::uint8_t in[M3UA_MAX_MSG];
    // The inputs are cut to the MSU's widths. OPC 0xFFFF0123 becomes 0x0123 and DPC 0x12345
    // becomes 0x2345 (14 bits). 0x37 gives SLS 7. 0xFD, 0x06 and 0x35 give 1, 2 and 5 in SIO bits
    // 4-5, 6-7 and 0-3.
    const int n = m3ua_build_data(in, 0xFFFF0123, 0x12345, 0x37, 0xFD, 0x06, 0x35, user, 4);
    m3ua_put32(&in[M3UA_OFF_LENGTH], 999);  // not read: the parameter length sets the size
    ASSERT_EQ(m3ua_data_check(in, n), M3UA_DATA_OK);
    msu_bfr* b = m3ua_data_to_msu(in);
    // 14 octets are the SIO, 4 label octets and 4 user octets, plus the 3 buffer octets before the
    // SIO and 2 after the MSU.
    EXPECT_EQ(b->length, 14);
    EXPECT_EQ(b->data[MSU_SIO], 0x05 | (1 << 4) | (2 << 6));
    EXPECT_EQ(msu_dpc(b), 0x2345u);
    EXPECT_EQ(msu_opc(b), 0x0123u);
    EXPECT_EQ(msu_sls(b), 7);
    EXPECT_EQ(bytes(&b->data[8], 4), bytes(user, 4));
    std::uint8_t out[M3UA_MAX_MSG];
    // Re-encoding gives n octets again although the header length was set to 999, so the size
    // comes from the parameter length.
    ASSERT_EQ(mtp2_to_m3ua(b, out), n);
    mtp3_bfree(b, 0);
    // 28 is 8 + 20, and the parameter holds 16 fixed and 4 user octets. The over-wide inputs come
    // back masked.
    const std::vector<std::uint8_t> expect{1, 1, 0, 1, 28, 0, 0, 0, 0x10, 0x02, 20, 0, 0x23, 0x01, 0, 0,
                                           0x45, 0x23, 0, 0, 7, 1, 2, 5, 0x10, 0x00, 0x01, 0x02};
    EXPECT_EQ(bytes(out, n), expect);
}

// What a DATA message from a layer-4 daemon must be before it is copied.
TEST_F(M3uaCoding, ReceivedDataChecks) {
    struct check_case {
        const char* name;
        int param_len;  // written at offset 10
        int received;
        int fault;
    };
    // Fewer than 24 received octets gives SHORT even with a valid parameter length. A parameter
    // length under 16 gives PARAM_SHORT. If 8 plus the parameter length exceeds what was received,
    // the result is PARAM_PAST (21 needs 29 octets but 28 arrived). User data above 268 octets
    // gives TOO_LONG. Length 65535 with 1500 received gives PARAM_PAST, so that check comes before
    // the size limit. Octets past the parameter are accepted.
    const check_case cases[] = {
        {"fixed part only", 16, 24, M3UA_DATA_OK},
        {"largest MSU", 16 + 268, 8 + 16 + 268, M3UA_DATA_OK},
        {"trailing octets beyond the parameter", 20, 40, M3UA_DATA_OK},
        {"common header only", 16, 8, M3UA_DATA_SHORT},
        {"one octet short of the fixed part", 16, 23, M3UA_DATA_SHORT},
        {"parameter length below 16", 15, 24, M3UA_DATA_PARAM_SHORT},
        {"parameter length 0", 0, 24, M3UA_DATA_PARAM_SHORT},
        {"parameter runs past what was received", 21, 28, M3UA_DATA_PARAM_PAST},
        {"parameter length 65535", 65535, 1500, M3UA_DATA_PARAM_PAST},
        {"user data one octet too long", 16 + 269, 8 + 16 + 269, M3UA_DATA_TOO_LONG},
    };
    // 1500 zeroed octets cover the largest received count, so no case reads past the vector.
    std::vector<std::uint8_t> m(1500, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The header length is set to the received count. The outcome follows the count passed in
        // and the parameter length.
        m3ua_build_header(m.data(), 1, 1, static_cast<std::uint32_t>(c.received));
        m3ua_put16(&m[M3UA_OFF_PARAM_LEN], static_cast<std::uint16_t>(c.param_len));
        EXPECT_EQ(m3ua_data_check(m.data(), c.received), c.fault);
    }
}

}  // namespace
