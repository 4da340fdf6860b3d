// Recording fake of the card module: installed as the card backend, it keeps
// every request with the bytes of its record, and answers from scripted queues.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_mtp2_if.hpp"

struct fake_tarnel_call {
    unsigned long request;
    unsigned long value;                 // the raw argument (address or value)
    std::vector<std::uint8_t> record;    // bytes of the record at call time
};

struct fake_tarnel_state {
    std::vector<fake_tarnel_call> calls;
    // GETMSU answers, in order: the fields from offset 12 on are copied into
    // the daemon's buffer; an empty queue answers 0.
    std::deque<msu_bfr> getmsu;
    // GETRETRIEVED answers, in order; an empty queue answers 0.
    std::deque<msu_bfr> retrieved;
    // Forced results per request (absent: 0, or 1 for a delivered message).
    std::map<unsigned long, int> result;
    std::uint8_t bsnt_status = 0;        // octet 3 of the BSNT answer
    std::uint8_t bsnt_value = 0;
    std::vector<link_load_entry> load;   // GETOPM answer, copied from entry 0
};
extern fake_tarnel_state fake_tarnel;

void fake_tarnel_reset();                 // clears the state
void fake_tarnel_install();               // reset and install as the backend
int fake_tarnel_ioctl(int fd, unsigned long request, unsigned long arg);

// Calls of one request, in order.
std::vector<fake_tarnel_call> fake_tarnel_calls(unsigned long request);
// The msu_bfr images handed down with PUTMSU, in order.
std::vector<msu_bfr> fake_tarnel_sent();
// A GETMSU answer of the given type for a link.
msu_bfr fake_msg(int msg_type, int facility, int slot, int linkset, int link);
// A type-305 answer with the MSU octets (SIO first) placed at data[3].
msu_bfr fake_msu(int facility, int slot, int linkset, int link, const std::vector<std::uint8_t>& msu);
