// Helpers for the layer-4 tests: a pair of free loopback UDP ports (a normal
// queue and its high-priority queue one above), and a peer socket that binds
// one endpoint and sends and receives single datagrams.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "netcfg/network_fixture.hpp"

// A port p such that p and p + 1 are both free on 127.0.0.1.
inline std::uint16_t free_udp_port_pair() {
    for (int tries = 0; tries < 200; ++tries) {
        const std::uint16_t p = free_udp_port();
        if (p >= 65534) continue;
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<std::uint16_t>(p + 1));
        const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        close(fd);
        if (ok) return p;
    }
    return 0;
}

// One UDP endpoint on 127.0.0.1.
class udp_end {
public:
    explicit udp_end(std::uint16_t port) : port_(port) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~udp_end() { close(fd_); }
    udp_end(const udp_end&) = delete;
    udp_end& operator=(const udp_end&) = delete;

    bool bound() const { return bound_; }
    std::uint16_t port() const { return port_; }
    void send_to(std::uint16_t port, const std::vector<std::uint8_t>& m) const {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port);
        (void)sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    // One datagram, or empty after timeout_ms.
    std::vector<std::uint8_t> recv_one(int timeout_ms) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return {};
        std::vector<std::uint8_t> m(2048);
        ssize_t n = recv(fd_, m.data(), m.size(), MSG_DONTWAIT);
        m.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return m;
    }
    // Every datagram waiting now.
    std::vector<std::vector<std::uint8_t>> drain(int first_timeout_ms = 100) const {
        std::vector<std::vector<std::uint8_t>> out;
        for (auto m = recv_one(first_timeout_ms); !m.empty(); m = recv_one(20)) out.push_back(m);
        return out;
    }

private:
    int fd_ = -1;
    std::uint16_t port_;
    bool bound_ = false;
};
