// ISUP message building for the layer-4 peer tool and the tests.
#include "common/isup_q763.hpp"

#include <cstring>

namespace {
struct isup_name_rec {
    std::uint8_t type;
    const char* name;
};
constexpr isup_name_rec names[] = {{ISUP_IAM, "IAM"}, {ISUP_ACM, "ACM"}, {ISUP_ANM, "ANM"},
                                   {ISUP_REL, "REL"}, {ISUP_RLC, "RLC"}, {0x05, "COT"},
                                   {0x2C, "CPG"},     {0x12, "RSC"},     {0x17, "GRS"},
                                   {0x29, "GRA"},     {0x13, "BLO"},     {0x15, "BLA"}};
}  // namespace

const char* isup_name(std::uint8_t type) {
    for (const auto& n : names)
        if (n.type == type) return n.name;
    return "?";
}

std::uint8_t isup_type(const char* name) {
    for (const auto& n : names)
        if (std::strcmp(n.name, name) == 0) return n.type;
    return 0;
}

int isup_build(std::uint8_t* out, std::uint8_t type, std::uint32_t cic, const char* called) {
    int n = 0;
    out[n++] = static_cast<std::uint8_t>(cic & 0xFF);
    out[n++] = static_cast<std::uint8_t>((cic >> 8) & 0x0F);
    out[n++] = type;
    switch (type) {
    case ISUP_IAM: {
        out[n++] = 0x00;  // nature of connection: no satellite, no continuity check, no echo device
        out[n++] = 0x60;  // forward call indicators: national call, ISUP used all the way, ISUP preferred
        out[n++] = 0x01;  //   originating access ISDN
        out[n++] = 0x0A;  // calling party's category: ordinary subscriber
        out[n++] = 0x00;  // transmission medium requirement: speech
        out[n++] = 0x02;  // pointer to the called party number
        out[n++] = 0x00;  // no optional part
        std::size_t digits = std::strlen(called);
        if (digits > 16) digits = 16;
        out[n++] = static_cast<std::uint8_t>(2 + (digits + 1) / 2);   // parameter length
        out[n++] = static_cast<std::uint8_t>(((digits & 1) << 7) | 0x03);  // odd/even, national number
        out[n++] = 0x10;  // INN allowed, ISDN numbering plan (E.164)
        for (std::size_t i = 0; i < digits; i += 2) {
            std::uint8_t o = static_cast<std::uint8_t>((called[i] - '0') & 0x0F);
            if (i + 1 < digits) o = static_cast<std::uint8_t>(o | (((called[i + 1] - '0') & 0x0F) << 4));
            out[n++] = o;
        }
        return n;
    }
    case ISUP_ACM:
        out[n++] = 0x16;  // backward call indicators: subscriber free, ordinary subscriber, charge
        out[n++] = 0x14;  //   ISUP used all the way, terminating access ISDN
        out[n++] = 0x00;  // no optional part
        return n;
    case ISUP_ANM:
    case ISUP_RLC:
        out[n++] = 0x00;  // no optional part
        return n;
    case ISUP_REL:
        out[n++] = 0x02;  // pointer to the cause indicators
        out[n++] = 0x00;  // no optional part
        out[n++] = 0x02;  // parameter length
        out[n++] = 0x80;  // ITU-T coding, location user
        out[n++] = 0x90;  // cause 16, normal call clearing
        return n;
    default: return 0;
    }
}
