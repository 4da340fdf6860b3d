// Two velarnd nodes at process level, joined by a link set of software-card
// links that run through a small UDP relay.  The relay decodes every signal
// unit that crosses it (MTP2 header, LSSU status, MSU SIO, routing label and
// heading octet) and can silence one link both ways, so that each end sees
// the far end fall silent.  Free of any test framework: the network tests
// and the demo driver (velarn_demo) run the very same network.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/mtp3_msg.hpp"
#include "netcfg/node_config.hpp"
#include "netcfg/daemon_proc.hpp"

// ---------------------------------------------------------------- signal units

enum su_kind { SU_FISU = 0, SU_LSSU = 1, SU_MSU = 2, SU_BAD = 3 };

// Direction through the relay.
constexpr int DIR_A_TO_B = 0;
constexpr int DIR_B_TO_A = 1;

// Service indicators (SI_SNM, ...) and heading octets (HEAD_COO, HEAD_SLTM,
// ...) of the records are those of common/mtp3_msg.

struct su_record {
    std::uint64_t t_ms;        // since the relay started
    int link;                  // relay link (= SLC of the A-B link set)
    int dir;                   // DIR_A_TO_B or DIR_B_TO_A
    int kind;                  // su_kind
    std::uint8_t bsn, bib, fsn, fib, li;
    std::uint8_t status;       // LSSU status field
    std::uint8_t sio, si;      // MSU
    std::uint32_t dpc, opc;
    std::uint8_t sls;
    std::uint8_t head;         // octet after the label: H0 (low nibble) and H1
    std::vector<std::uint8_t> octets;   // whole signal unit
};

// Decodes one signal unit (header first); kind SU_BAD when it is too short.
su_record su_decode(const std::uint8_t* su, int length);
// One readable line for a record ("A>B l0 MSU si 0 dpc 2 opc 1 sls 0 h 0x12 ...").
std::string su_text(const su_record& r);
const char* lssu_name(std::uint8_t status);


// The relay: per link one socket facing node A and one facing node B.  Node
// A's timeslot sends to port_a(link) and receives from it; the relay forwards
// from port_b(link) to node B's timeslot, and back.
class su_relay {
public:
    explicit su_relay(int links);
    ~su_relay();
    su_relay(const su_relay&) = delete;
    su_relay& operator=(const su_relay&) = delete;

    std::uint16_t port_a(int link) const;
    std::uint16_t port_b(int link) const;
    // Where the nodes' timeslots listen.
    void set_ends(int link, std::uint16_t node_a_port, std::uint16_t node_b_port);
    void start();
    void stop();

    // Drop every datagram of the link, both ways (-1), or forward again (0).
    void silence(int link, int on);

    // Records (FISUs are counted, not kept).
    std::vector<su_record> records(std::size_t from = 0) const;
    std::size_t record_count() const;
    std::uint64_t fisu_count() const { return fisus_.load(); }
    std::uint64_t dropped_count() const { return dropped_.load(); }
    std::uint64_t now_ms() const;

private:
    struct side {
        int fd_a = -1, fd_b = -1;
        std::uint16_t port_a = 0, port_b = 0;
        std::uint16_t node_a = 0, node_b = 0;
        std::atomic<int> silent{0};
    };
    std::vector<std::unique_ptr<side>> links_;
    std::thread thread_;
    std::atomic<bool> run_{false};
    mutable std::mutex mu_;
    std::vector<su_record> recs_;
    std::atomic<std::uint64_t> fisus_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::uint64_t t0_ns_ = 0;

    void loop();
};

// ---------------------------------------------------------------- two nodes

struct network_options {
    int verbose_group = 2;
    int ab_links = 2;            // links of the A-B link set
    bool with_peer = false;      // an extra link set on each node toward mtp3_peer
    std::vector<std::pair<int, std::string>> timers;
    bool capture_a = false;      // node A started with --showmsu
    // Inbound route entry lines of each node (the layer-4 queues run over UDP).
    std::string inb_isup_a, inb_isup_b, inb_sccp_a, inb_sccp_b;
};

// Node A (pc 1) and node B (pc 2); link set 0 on each joins them through the
// relay.  With a peer: link set 1 of A goes to SP 3 and link set 1 of B to SP
// 4 (both played by mtp3_peer, directly, not through the relay); A routes
// DPC 4 over link set 0 and B routes DPC 3 over link set 0.
class two_node_net {
public:
    explicit two_node_net(const network_options& opt = {});
    ~two_node_net();

    void start();
    // Reads what both nodes wrote so far (the pipes must not fill up).
    void poll();
    // Waits until node's log (from line index 'from' on) holds a line containing
    // text; its index, or -1 after timeout_ms.  Both nodes are drained meanwhile.
    long wait_line(daemon_proc& node, const std::string& text, std::size_t from, int timeout_ms);
    // Waits until the relay has a record (from index 'from') for which pred holds.
    long wait_su(const std::function<bool(const su_record&)>& pred, std::size_t from, int timeout_ms);
    long find_line(const daemon_proc& node, const std::string& text, std::size_t from = 0) const;
    std::size_t count_lines(const daemon_proc& node, const std::string& text, std::size_t from = 0) const;
    void sleep_ms(int ms);   // sleeps while draining both nodes
    // Waits for a child to end while draining both nodes (a verbose node
    // blocks on a full pipe otherwise); its status or -1.
    int wait_peer(class peer_proc& peer, int timeout_ms);

    // The peer's software-card file (slot 0 toward A, slot 1 toward B).
    const std::string& peer_card_file() const { return peer_card_file_; }

    su_relay relay;
    std::unique_ptr<daemon_proc> a, b;

private:
    network_options opt_;
    std::string peer_dir_;
    std::string peer_card_file_;
};

// ---------------------------------------------------------------- the peer tool as a child

// Runs tools/mtp3_peer with arguments; its output goes to a file read at the end.
class peer_proc {
public:
    peer_proc(const std::string& binary, const std::vector<std::string>& args);
    ~peer_proc();
    // Waits for it to end (bounded); exit status or -1.
    int wait_exit(int timeout_ms);
    std::string output() const;
    // The summary line ("mtp3_peer: total ...") or "".
    std::string summary() const;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
    std::string out_file_;
};
