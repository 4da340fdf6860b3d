/*
 * Records each card request the daemon makes in the shared fake_tarnel state, with a copy of the
 * bytes its argument points at, and answers from scripted queues and forced results held there.
 * fake_tarnel_install resets that state and routes the daemon's card backend here, so it has to
 * run before the code under test makes calls. Tests then read the recorded calls back or build
 * scripted messages with the helpers at the end.
 */
#include "tests/fake_tarnel.hpp"

#include <cstddef>
#include <cstring>

#include "daemon/init.hpp"

fake_tarnel_state fake_tarnel;

namespace {
// Gives the size of the record each request points at. A request not listed here gives 0, so only
// its raw argument is kept.
std::size_t record_size(unsigned long request) {
    switch (request) {
    case TARNEL_IOCS_OPSPARMS: return sizeof(facility_rec) * MAX_FACILITIES;
    case TARNEL_IOCS_POWER_ON:
    case TARNEL_IOCS_EMERGENCY:
    case TARNEL_IOCS_EMERGENCY_CEASES:
    case TARNEL_IOCS_START:
    case TARNEL_IOCS_STOP: return sizeof(lsc_request_rec);
    case TARNEL_IOCG_GETMSU:
    case TARNEL_IOCS_PUTMSU:
    case TARNEL_IOCX_GETRETRIEVED: return sizeof(msu_bfr);
    case TARNEL_IOCX_GETBSNT: return sizeof(bsnt_request_rec);
    case TARNEL_IOCG_GETOPM: return sizeof(link_load_entry) * LINK_LOAD_ENTRIES;
    default: return 0;
    }
}

// Copies a scripted answer into the daemon's buffer, leaving the pool words.
void deliver(msu_bfr* to, const msu_bfr& from) {
    // The daemon's first 12 bytes are never written, so whatever it placed there before the call
    // is still there afterwards.
    constexpr std::size_t pool_words = 12;
    std::memcpy(reinterpret_cast<std::uint8_t*>(to) + pool_words,
                reinterpret_cast<const std::uint8_t*>(&from) + pool_words, sizeof(msu_bfr) - pool_words);
}
}  // namespace

void fake_tarnel_reset() { fake_tarnel = fake_tarnel_state{}; }

void fake_tarnel_install() {
    fake_tarnel_reset();
    set_tarnel_backend(fake_tarnel_ioctl);
}

int fake_tarnel_ioctl(int, unsigned long request, unsigned long arg) {
    fake_tarnel_call call{request, arg, {}};
    const std::size_t n = record_size(request);
    // A null argument, or a request without a record, leaves the record empty; the raw argument is
    // still kept in value.
    if (n != 0 && arg != 0) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(arg);
        call.record.assign(p, p + n);
    }
    fake_tarnel.calls.push_back(call);

    // For GETMSU and GETRETRIEVED a forced result replaces delivery, and the queue is left
    // untouched. For GETBSNT and GETOPM the answer is still written, and only the return value
    // changes.
    auto forced = fake_tarnel.result.find(request);
    switch (request) {
    case TARNEL_IOCG_GETMSU: {
        if (forced != fake_tarnel.result.end()) return forced->second;
        if (fake_tarnel.getmsu.empty()) return 0;
        deliver(reinterpret_cast<msu_bfr*>(arg), fake_tarnel.getmsu.front());
        fake_tarnel.getmsu.pop_front();
        return 1;
    }
    case TARNEL_IOCX_GETRETRIEVED: {
        if (forced != fake_tarnel.result.end()) return forced->second;
        if (fake_tarnel.retrieved.empty()) return 0;
        deliver(reinterpret_cast<msu_bfr*>(arg), fake_tarnel.retrieved.front());
        fake_tarnel.retrieved.pop_front();
        return 1;
    }
    case TARNEL_IOCX_GETBSNT: {
        auto* r = reinterpret_cast<bsnt_request_rec*>(arg);
        r->bsnt = fake_tarnel.bsnt_value;
        r->status = fake_tarnel.bsnt_status;
        break;
    }
    case TARNEL_IOCG_GETOPM: {
        auto* t = reinterpret_cast<link_load_entry*>(arg);
        // At most LINK_LOAD_ENTRIES entries are written; those past the end of load keep what the
        // daemon had there.
        for (std::size_t i = 0; i < fake_tarnel.load.size() && i < LINK_LOAD_ENTRIES; ++i) t[i] = fake_tarnel.load[i];
        break;
    }
    default: break;
    }
    return forced != fake_tarnel.result.end() ? forced->second : 0;
}

std::vector<fake_tarnel_call> fake_tarnel_calls(unsigned long request) {
    std::vector<fake_tarnel_call> out;
    for (const auto& c : fake_tarnel.calls)
        if (c.request == request) out.push_back(c);
    return out;
}

std::vector<msu_bfr> fake_tarnel_sent() {
    std::vector<msu_bfr> out;
    for (const auto& c : fake_tarnel.calls) {
        if (c.request != TARNEL_IOCS_PUTMSU) continue;
        msu_bfr b;
        std::memcpy(&b, c.record.data(), sizeof b);
        out.push_back(b);
    }
    return out;
}

msu_bfr fake_msg(int msg_type, int facility, int slot, int linkset, int link) {
    msu_bfr b;
    std::memset(&b, 0, sizeof b);
    b.msg_type = msg_type;
    b.facility = facility;
    b.slot = slot;
    b.linkset = linkset;
    b.link = link;
    return b;
}

msu_bfr fake_msu(int facility, int slot, int linkset, int link, const std::vector<std::uint8_t>& msu) {
    // For a 4-octet MSU the octets land in data[3] to data[6] and length becomes 9.
    msu_bfr b = fake_msg(305, facility, slot, linkset, link);
    std::memcpy(b.data + 3, msu.data(), msu.size());
    b.length = static_cast<std::int32_t>(msu.size()) + 5;
    return b;
}
