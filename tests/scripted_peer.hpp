// One velarnd process under test and a scripted adjacent node on the test's
// side: the node's timeslots talk over loopback UDP to a software card that
// the test drives itself, so the test puts any MSU it likes on a link (also
// ones a well-behaved node would never send) and reads, decoded, every MSU
// the node sends back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/mtp3_msg.hpp"
#include "daemon/init.hpp"
#include "daemon/mtp3_balloc.hpp"
#include "netcfg/daemon_proc.hpp"
#include "netcfg/network_fixture.hpp"

struct tarnel_emu_card;

// An MSU as the peer's card delivered it: the timeslot it came in on and its
// octets from the SIO on (no MTP2 header, no trailing octets).
struct peer_msu {
    int slot;
    std::vector<std::uint8_t> msu;
    std::uint8_t si() const { return static_cast<std::uint8_t>(sio_si(msu.at(0))); }
    std::uint8_t ni() const { return static_cast<std::uint8_t>(sio_ni(msu.at(0))); }
    std::uint32_t dpc() const { return label_dpc(label()); }
    std::uint32_t opc() const { return label_opc(label()); }
    int sls() const { return label_sls(label()); }
    std::uint8_t head() const { return msu.size() > 1 + LABEL_OCTETS ? msu[1 + LABEL_OCTETS] : 0; }
    // The label after the SIO (out_of_range when the MSU is too short for one).
    const std::uint8_t* label() const {
        (void)msu.at(LABEL_OCTETS);
        return msu.data() + 1;
    }
};

// SIO, ITU label, then the octets given.
std::vector<std::uint8_t> peer_build_msu(std::uint8_t sio, std::uint32_t dpc, std::uint32_t opc, int sls,
                                         const std::vector<std::uint8_t>& rest);

class scripted_peer {
public:
    // The node's link sets and routes as in node_spec; every timeslot of the
    // node (facility 0, slot i in link set order) faces slot i of the peer.
    explicit scripted_peer(const node_spec& spec);
    ~scripted_peer();
    scripted_peer(const scripted_peer&) = delete;
    scripted_peer& operator=(const scripted_peer&) = delete;

    // Starts the node and the peer's links; true once every link is in
    // service on the peer's side and the node wrote "startup succeeded".
    bool start(int timeout_ms = 15000);
    // Polls the peer card and drains the node's output.
    void pump();
    void sleep_ms(int ms);
    // Waits for an MSU from the node (index 'from' on) that matches; its
    // index or -1.
    long wait_msu(const std::function<bool(const peer_msu&)>& pred, std::size_t from, int timeout_ms);
    long wait_line(const std::string& text, std::size_t from, int timeout_ms);
    long find_line(const std::string& text, std::size_t from = 0) const;
    std::size_t count_lines(const std::string& text, std::size_t from = 0) const;
    // Puts an MSU (octets from the SIO on) on the peer's timeslot; 0 when the card took it.
    int put(int slot, const std::vector<std::uint8_t>& msu);
    // Stops (-1) or starts again (0) the peer's end of a timeslot.
    void stop_link(int slot);
    void start_link(int slot);
    // The node's audit: free buffers, or -1 when no audit line came.
    long free_buffers();

    std::vector<peer_msu> got;   // every MSU the node sent, in order
    std::unique_ptr<daemon_proc> node;
    std::string wire(std::size_t from = 0) const;

private:
    tarnel_emu_card* card_ = nullptr;
    std::string dir_;
    int slots_ = 0;
    std::vector<int> in_service_;
    facility_rec table_[MAX_FACILITIES] = {};
};
