// Socket layer on loopback, and the main loop's wait for socket input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/udp_sockets.hpp"
#include "daemon/init.hpp"
#include "daemon/mtp3_timer.hpp"
#include "tests/test_support.hpp"

namespace {
// Reads back the port the kernel picked for a socket bound to port 0, so tests can send to it.
// getsockname fills the port in network byte order, hence the ntohs.
std::uint16_t bound_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// Sends one datagram to the given loopback port from a fresh socket that is closed right after.
// The sender therefore has an ephemeral port the code under test has never seen.
void send_to(std::uint16_t port, const std::vector<std::uint8_t>& data) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    close(s);
}

// The handlers are plain function pointers with no context, so they record what they got in these
// globals. A value of -1 means the handler was not called, and SetUp resets them to that before
// each test.
std::vector<std::uint8_t> got_bytes;
int got_length = -1;
int got_index = -1;
void handler_wc(std::uint8_t* bytes, int length) {
    got_bytes.assign(bytes, bytes + length);
    got_length = length;
}
void handler_i(std::uint8_t*, int index) { got_index = index; }
// Readiness callbacks for sendto_socket. With ready_no nothing is sent and on_failure is not
// called; with ready_yes the datagram goes out, as SendToAnAddressText shows.
int ready_yes() { return -1; }
int ready_no() { return 0; }
int failures = 0;
void on_failure() { ++failures; }

// Each test's descriptors are collected in fds and closed in TearDown. cli_fd and max_fd are reset
// there because WaitForInputSeesTheCommandSocket sets these shared globals.
class SocketTest : public VelarnTest {
protected:
    std::vector<int> fds;
    void SetUp() override {
        velarn_test_reset(10);
        got_bytes.clear();
        got_length = -1;
        got_index = -1;
        failures = 0;
    }
    void TearDown() override {
        for (int fd : fds)
            if (fd >= 0) close(fd);
        cli_fd = -1;
        max_fd = 0;
    }
    // The descriptor is recorded even when it is negative, and TearDown skips those.
    int open_udp(const char* addr, std::uint32_t port) {
        int fd = try_open_udp_socket(addr, port);
        fds.push_back(fd);
        return fd;
    }
};

TEST_F(SocketTest, UdpSocketReceivesOneDatagramAtATime) {
    int fd = open_udp("127.0.0.1", 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(log_lines().empty()) << dump_log();
    std::uint8_t buf[8];
    // Nothing waiting: 0 and nothing logged.
    EXPECT_EQ(check_socket_wc(fd, buf, sizeof buf, MSG_DONTWAIT, handler_wc), 0);
    EXPECT_TRUE(log_lines().empty());
    EXPECT_EQ(got_length, -1);

    // The first datagram carries 12 octets but the buffer holds 8, so recv returns 8 and the rest
    // of that datagram is lost. The one-octet datagram stays queued as a separate message.
    send_to(bound_port(fd), {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    send_to(bound_port(fd), {42});
    // A short pause lets loopback deliver both datagrams before the non-blocking reads.
    usleep(10000);
    EXPECT_EQ(check_socket_wc(fd, buf, sizeof buf, MSG_DONTWAIT, handler_wc), 8);  // cut to the capacity
    EXPECT_EQ(got_length, 8);
    EXPECT_EQ(got_bytes, (std::vector<std::uint8_t>{7, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_TRUE(has_line("I:../common/udp_sockets:check_socket_wc:received a msg:length/function follow:8:7"))
        << dump_log();
    // check_socket_i passes its index argument, 5, to the handler instead of the length, and
    // returns the length read, 1 here. The next read finds the queue empty and returns 0.
    EXPECT_EQ(check_socket_i(fd, buf, sizeof buf, 5, MSG_DONTWAIT, handler_i), 1);
    EXPECT_EQ(got_index, 5);
    EXPECT_EQ(check_socket_i(fd, buf, sizeof buf, 5, MSG_DONTWAIT, handler_i), 0);
}

TEST_F(SocketTest, OpeningFailuresAreWarnings) {
    int fd = open_udp("127.0.0.1", 0);
    ASSERT_GE(fd, 0);
    std::uint16_t port = bound_port(fd);
    clear_log();
    // A second bind to the same port fails with EADDRINUSE, which is only logged as a warning.
    int second = open_udp("127.0.0.1", port);
    EXPECT_GE(second, 0);  // the unbound descriptor is still returned
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"W:../common/udp_sockets:try_open_udp_socket:bind failed:error msg and "
                                                     "IPv4 addr follow:Address already in use:127.0.0.1"}));
    clear_log();
    // The last octet, 256, is out of range, so inet_pton rejects the text. The socket is then
    // bound to INADDR_ANY, as the getsockname check below confirms.
    int any = open_udp("127.0.0.256", 0);
    EXPECT_GE(any, 0);
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_EQ(log_lines()[0].rfind("W:../common/udp_sockets:try_open_udp_socket:inet_pton for bind failed:", 0), 0u);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(any, reinterpret_cast<sockaddr*>(&sa), &len);
    EXPECT_EQ(sa.sin_addr.s_addr, htonl(INADDR_ANY));
}

TEST_F(SocketTest, SctpSocketWithoutKernelSupport) {
    int fd = try_open_sctp_socket("127.0.0.1", 0);
    fds.push_back(fd);
    // On a kernel without SCTP the socket call fails and the bind is still tried on the returned
    // value. The log therefore starts with the creation warning and ends with a bind warning for a
    // bad descriptor.
    if (fd >= 0) GTEST_SKIP() << "this kernel has SCTP";
    ASSERT_FALSE(log_lines().empty());
    EXPECT_EQ(log_lines()[0].rfind("W:../common/udp_sockets:try_open_sctp_socket:socket creation failed:", 0), 0u);
    EXPECT_EQ(log_lines().back().rfind("W:../common/udp_sockets:try_open_sctp_socket:bind failed:error msg and IPv4 addr "
                                       "follow:Bad file descriptor:127.0.0.1",
                                       0),
              0u)
        << dump_log();
}

TEST_F(SocketTest, ReceiveErrorIsAWarning) {
    std::uint8_t buf[4];
    // Descriptor 999 is expected not to be open, so recv fails with EBADF. Both calls return 0,
    // log one warning each and leave the handlers uncalled.
    EXPECT_EQ(check_socket_wc(999, buf, sizeof buf, MSG_DONTWAIT, handler_wc), 0);
    EXPECT_EQ(check_socket_i(999, buf, sizeof buf, 1, MSG_DONTWAIT, handler_i), 0);
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{
                  "W:../common/udp_sockets:check_socket_wc:recv failed:socket/kernel-err-str follow:999:Bad file descriptor",
                  "W:../common/udp_sockets:check_socket_i:recv failed:socket/kernel-err-str follow:999:Bad file descriptor"}));
    EXPECT_EQ(got_length, -1);
    EXPECT_EQ(got_index, -1);
}

TEST_F(SocketTest, SendToAnAddressText) {
    int rx = open_udp("127.0.0.1", 0);
    int tx = open_udp("127.0.0.1", 0);
    const std::uint8_t msg[3] = {1, 2, 3};
    sendto_socket(ready_no, on_failure, tx, "127.0.0.1", bound_port(rx), msg, sizeof msg);
    sendto_socket(ready_yes, on_failure, tx, "127.0.0.1", bound_port(rx), msg, sizeof msg);
    usleep(10000);
    std::uint8_t buf[16];
    EXPECT_EQ(check_socket_wc(rx, buf, sizeof buf, MSG_DONTWAIT, handler_wc), 3);
    EXPECT_EQ(check_socket_wc(rx, buf, sizeof buf, MSG_DONTWAIT, handler_wc), 0);  // the "not ready" one was not sent
    EXPECT_EQ(got_bytes, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(failures, 0);
    clear_log();
    // A failing sendto on descriptor 999 calls on_failure once and logs the return code -1 with
    // its error text.
    sendto_socket(ready_yes, on_failure, 999, "127.0.0.1", 9, msg, sizeof msg);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"W:../common/udp_sockets:sendto_socket:sendto:return-code/"
                                                     "error-string:-1:Bad file descriptor"}));
    // "localhost" is not a numeric IPv4 address, so inet_pton fails and sendto_socket ends with a
    // fatal line, which expect_fatal captures. The unchanged count shows on_failure is not called
    // on this path.
    std::string f = expect_fatal([&] { sendto_socket(ready_yes, on_failure, tx, "localhost", 9, msg, sizeof msg); });
    EXPECT_EQ(f.rfind("F:../common/udp_sockets:sendto_socket:inet_pton failed:", 0), 0u) << f;
    EXPECT_EQ(failures, 1);
}

TEST_F(SocketTest, WaitForInputSeesTheCommandSocket) {
    int fd = open_udp("127.0.0.1", 0);
    // wait_for_input watches cli_fd below max_fd and leaves its result in read_fds. It returns 0
    // while nothing is waiting.
    cli_fd = fd;
    max_fd = fd + 1;
    EXPECT_EQ(wait_for_input(), 0);
    send_to(bound_port(fd), {1});
    usleep(10000);
    EXPECT_NE(wait_for_input(), 0);
    EXPECT_NE(FD_ISSET(fd, &read_fds), 0);
}

// Timers run on the passes whose count, before the increment, is a multiple
// of 250: a due timer expires on pass 250, not on 249.
TEST_F(SocketTest, MainLoopRunsTimersEvery250thPass) {
    mtp3_add_timer(37, -1, -1);  // duration 0 in a zeroed configuration: due at once
    ASSERT_EQ(mtp3_timer_count(), 1);
    ASSERT_EQ(mtp3_timer_running(37, -1, -1), 1);
    // Starting at 1, the 249 passes below see counts 1 to 249, none of them a multiple of 250, so
    // the timer survives. The next pass sees 250 and runs it.
    loop_count = 1;
    for (int i = 1; i < 250; ++i) main_loop_pass();
    EXPECT_EQ(loop_count, 250u);
    EXPECT_EQ(mtp3_timer_running(37, -1, -1), 1);
    main_loop_pass();
    EXPECT_EQ(loop_count, 251u);
    EXPECT_EQ(mtp3_timer_running(37, -1, -1), 0);
    loop_count = 0xFFFFFFFFu;  // wraps to 0
    main_loop_pass();
    EXPECT_EQ(loop_count, 0u);
}
}  // namespace
