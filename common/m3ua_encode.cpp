// Conversions between the MSU in a pool buffer and the DATA message of the
// layer-4 coding, and the builders of the other messages.
#include "common/m3ua_encode.hpp"

#include <cstring>

#include "common/fwmsg.hpp"
#include "daemon/mtp3_smh.hpp"

namespace {
// Turns an MSU in a pool buffer into a DATA message of the little-endian layer-4 coding and back,
// and builds the management and heartbeat messages. Every builder writes the common header through
// m3ua_build_header and then fills its fixed offsets. Incoming DATA must pass m3ua_data_check
// before m3ua_data_to_msu copies it, because the copy trusts the parameter length.
constexpr const char* FILE_NAME = "../common/m3ua_encode";
}  // namespace

// Writes only the eight header octets; the parameter area is left to the caller. The length comes
// back as the return value so the heartbeat builders can return this call directly.
int m3ua_build_header(std::uint8_t* msg, std::uint8_t cls, std::uint8_t type, std::uint32_t length) {
    msg[M3UA_OFF_TYPE] = type;
    msg[M3UA_OFF_CLASS] = cls;
    msg[M3UA_OFF_RESERVED] = 0;
    msg[M3UA_OFF_VERSION] = M3UA_VERSION;
    m3ua_put32(&msg[M3UA_OFF_LENGTH], length);
    return static_cast<int>(length);
}

int mtp2_to_m3ua(const msu_bfr* b, std::uint8_t* msg) {
    const std::uint8_t sio = b->data[MSU_SIO];
    const std::uint8_t* label = &b->data[MSU_LABEL];
    const std::uint32_t dpc = label_dpc(label);
    const std::uint32_t opc = label_opc(label);
    // An MSU is never shorter than SIO and label on this path; a shorter
    // length still gives no user data rather than a negative count, and no
    // count reaches past the buffer's data area.
    int n = b->length - M3UA_MSU_LENGTH_EXTRA;
    if (n < 0) n = 0;
    // Caps n at sizeof(msu_bfr::data) - 10, so the copy below never writes past an
    // M3UA_MAX_MSG-byte msg.
    if (n > M3UA_MAX_MSG - M3UA_OFF_USER_DATA) n = M3UA_MAX_MSG - M3UA_OFF_USER_DATA;
    const auto param_len = static_cast<std::uint16_t>(n + M3UA_PROTOCOL_DATA_FIXED);
    // The message length counts the 8 header octets plus the whole parameter, including its own
    // tag and length fields.
    m3ua_build_header(msg, M3UA_CLASS_TRANSFER, M3UA_MT_DATA, param_len + static_cast<std::uint32_t>(M3UA_HDR_LEN));
    m3ua_put16(&msg[M3UA_OFF_TAG], M3UA_TAG_PROTOCOL_DATA);
    m3ua_put16(&msg[M3UA_OFF_PARAM_LEN], param_len);
    m3ua_put32(&msg[M3UA_OFF_OPC], opc);
    m3ua_put32(&msg[M3UA_OFF_DPC], dpc);
    msg[M3UA_OFF_SLS] = static_cast<std::uint8_t>(label_sls(label));
    msg[M3UA_OFF_MP] = static_cast<std::uint8_t>(sio_prio(sio));
    msg[M3UA_OFF_NI] = static_cast<std::uint8_t>(sio_ni(sio));
    msg[M3UA_OFF_SI] = static_cast<std::uint8_t>(sio_si(sio));
    // The user data starts after the SIO and the 4-octet routing label, at data offset 8.
    std::memcpy(&msg[M3UA_OFF_USER_DATA], &b->data[MSU_LABEL + LABEL_OCTETS], static_cast<std::size_t>(n));
    log_info(FILE_NAME, "mtp2_to_m3ua", 0, "msg from MTP3 to A/S:asmlen/dpc/opc follow", n, dpc, opc);
    return M3UA_OFF_USER_DATA + n;
}

int m3ua_data_check(const std::uint8_t* msg, int received) {
    // The checks run in this order because each later one reads the parameter length, which lies
    // inside the fixed part.
    if (received < M3UA_OFF_USER_DATA) return M3UA_DATA_SHORT;
    const int param_len = m3ua_get16(&msg[M3UA_OFF_PARAM_LEN]);
    if (param_len < M3UA_PROTOCOL_DATA_FIXED) return M3UA_DATA_PARAM_SHORT;
    // Octets received past the parameter are allowed. For example, with 30 received and a
    // parameter length of 20, 8 + 20 = 28 is accepted.
    if (M3UA_HDR_LEN + param_len > received) return M3UA_DATA_PARAM_PAST;
    // 268 is the SIF maximum of 272 less the 4 label octets, so the MSU length stays within the
    // buffer.
    if (param_len - M3UA_PROTOCOL_DATA_FIXED > M3UA_MAX_USER_DATA) return M3UA_DATA_TOO_LONG;
    return M3UA_DATA_OK;
}

const char* m3ua_data_fault_text(int fault) {
    switch (fault) {
    case M3UA_DATA_OK: return "ok";
    case M3UA_DATA_SHORT: return "shorter than the DATA header";
    case M3UA_DATA_PARAM_SHORT: return "parameter length below 16";
    case M3UA_DATA_PARAM_PAST: return "parameter length past the received length";
    case M3UA_DATA_TOO_LONG: return "user data longer than an MSU can carry";
    default: return "unknown";
    }
}

msu_bfr* m3ua_data_to_msu(const std::uint8_t* msg) {
    const int param_len = m3ua_get16(&msg[M3UA_OFF_PARAM_LEN]);
    const int n = param_len - M3UA_PROTOCOL_DATA_FIXED;
    msu_bfr* b = mtp3_balloc();
    // A parameter length of 19 gives n = 3 and an MSU length of 13, the reverse of mtp2_to_m3ua.
    b->length = n + M3UA_MSU_LENGTH_EXTRA;
    b->data[MSU_SIO] = sio_encode(msg[M3UA_OFF_SI], msg[M3UA_OFF_MP], msg[M3UA_OFF_NI]);
    // Point codes are cut to 14 bits and the SLS to 4 bits so that oversized values from the peer
    // cannot spill into neighbouring label fields.
    msu_set_label(b, m3ua_get32(&msg[M3UA_OFF_DPC]) & PC_MASK, m3ua_get32(&msg[M3UA_OFF_OPC]) & PC_MASK,
                  msg[M3UA_OFF_SLS] & 0x0F);
    std::memcpy(&b->data[MSU_LABEL + LABEL_OCTETS], &msg[M3UA_OFF_USER_DATA], static_cast<std::size_t>(n));
    return b;
}

int m3ua_build_ssnm(std::uint8_t* msg, int type, std::uint32_t pc) {
    m3ua_build_header(msg, M3UA_CLASS_SSNM, static_cast<std::uint8_t>(type), M3UA_SSNM_LEN);
    m3ua_put16(&msg[M3UA_OFF_TAG], M3UA_TAG_AFFECTED_PC);
    m3ua_put16(&msg[M3UA_OFF_PARAM_LEN], M3UA_AFFECTED_PC_PARAM_LEN);
    m3ua_put32(&msg[M3UA_OFF_AFFECTED_PC], pc);
    return M3UA_SSNM_LEN;
}

int m3ua_build_beat_ack(std::uint8_t* msg) {
    return m3ua_build_header(msg, M3UA_CLASS_ASPSM, M3UA_MT_ASPSM_BEAT_ACK, M3UA_BEAT_ACK_LEN);
}

int m3ua_build_beat(std::uint8_t* msg) {
    return m3ua_build_header(msg, M3UA_CLASS_ASPSM, M3UA_MT_ASPSM_BEAT, M3UA_HDR_LEN);
}

int m3ua_build_data(std::uint8_t* msg, std::uint32_t opc, std::uint32_t dpc, int sls, int mp, int ni, int si,
                    const std::uint8_t* user_data, int n) {
    // There is no clamp here: the caller keeps n within the msg buffer. With n = 0 the parameter
    // length is 16 and the result is 24.
    const auto param_len = static_cast<std::uint16_t>(n + M3UA_PROTOCOL_DATA_FIXED);
    m3ua_build_header(msg, M3UA_CLASS_TRANSFER, M3UA_MT_DATA, param_len + static_cast<std::uint32_t>(M3UA_HDR_LEN));
    m3ua_put16(&msg[M3UA_OFF_TAG], M3UA_TAG_PROTOCOL_DATA);
    m3ua_put16(&msg[M3UA_OFF_PARAM_LEN], param_len);
    m3ua_put32(&msg[M3UA_OFF_OPC], opc);
    m3ua_put32(&msg[M3UA_OFF_DPC], dpc);
    msg[M3UA_OFF_SLS] = static_cast<std::uint8_t>(sls);
    msg[M3UA_OFF_MP] = static_cast<std::uint8_t>(mp);
    msg[M3UA_OFF_NI] = static_cast<std::uint8_t>(ni);
    msg[M3UA_OFF_SI] = static_cast<std::uint8_t>(si);
    if (n > 0) std::memcpy(&msg[M3UA_OFF_USER_DATA], user_data, static_cast<std::size_t>(n));
    return M3UA_OFF_USER_DATA + n;
}
