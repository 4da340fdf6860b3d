// The few ISUP messages (ITU-T Q.763) a call party needs, built as the user
// data that follows the routing label: CIC (12 bits, two octets), message
// type, then the mandatory fixed part, the pointers and the mandatory
// variable parameters; no optional part (its pointer is 0).
#pragma once

#include <cstdint>

constexpr std::uint8_t ISUP_IAM = 0x01;
constexpr std::uint8_t ISUP_ACM = 0x06;
constexpr std::uint8_t ISUP_ANM = 0x09;
constexpr std::uint8_t ISUP_REL = 0x0C;
constexpr std::uint8_t ISUP_RLC = 0x10;
constexpr std::uint32_t ISUP_MAX_CIC = 0x0FFF;
constexpr int ISUP_MAX_MSG = 32;

// Q.763 name of a message type ("IAM", ...), "?" for the others.
const char* isup_name(std::uint8_t type);
// Message type of a name (case as written), 0 when unknown.
std::uint8_t isup_type(const char* name);
// Builds the message for cic into out (at least ISUP_MAX_MSG octets); the
// called number is used by IAM only (digits 0..9, at most 16).  Returns the
// length, or 0 for a type this builder does not know.
int isup_build(std::uint8_t* out, std::uint8_t type, std::uint32_t cic, const char* called = "1234");
// CIC of an ISUP message (first two octets of the user data).
inline std::uint32_t isup_cic(const std::uint8_t* user) {
    return user[0] | (static_cast<std::uint32_t>(user[1] & 0x0F) << 8);
}
