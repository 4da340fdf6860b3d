// Crosslink to the mate node: configured or not, it refuses every MSU, leaves
// the buffer with its caller and never sends a datagram.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/mtp3_ids.hpp"
#include "daemon/fac_udp.hpp"
#include "daemon/mtp3_smh.hpp"
#include "tests/fake_tarnel.hpp"
#include "tests/test_smh_net.hpp"
#include "tests/test_support.hpp"

using namespace smh_net;

namespace {

// Checks that the crosslink to the mate node takes no MSU. send_on_crosslink returns 0 and logs a
// "disabled" warning without freeing the buffer. crosslink_keepalive logs nothing, and
// disable_crosslink logs the change and sets the state to not available. Before each test the
// fixture resets the test environment and installs the card fake; after each test it requires
// every MSU buffer back in the pool, so each test must free what it allocates. The duplex test
// binds a loopback UDP socket as the mate, routes an MSU that has no allowed path to the
// crosslink, and then confirms that no datagram arrived and the card fake recorded nothing sent.
class Crosslink : public ::testing::Test {
protected:
    void SetUp() override {
        velarn_test_reset(2);
        fake_tarnel_install();
    }
    void TearDown() override {
        EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
        set_tarnel_backend(nullptr);
    }
};

TEST_F(Crosslink, EveryOfferIsRefusedAndTheBufferStaysWithTheCaller) {
    msu_bfr* b = msu(0x85, 900, 100, 3, {0x01});
    const std::size_t free_before = mtp3_bfree_count();
    EXPECT_EQ(send_on_crosslink(b), 0);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"W:fac_udp:send_on_crosslink:function:disabled"});
    EXPECT_EQ(mtp3_bfree_count(), free_before);
    EXPECT_EQ(b->in_use, -1);
    // The refused buffer is still the caller's to free; without this the pool count checked in
    // TearDown would be one short.
    mtp3_bfree(b, 0);
}

TEST_F(Crosslink, KeepaliveDoesNothingAndDisablingMarksItNotAvailable) {
    crosslink_keepalive(200);
    EXPECT_TRUE(log_lines().empty());
    EXPECT_EQ(crosslink_state, XLINK_STATE_NOT_AVAILABLE);
    // The state is set to available first, so the check below shows that disable_crosslink changed
    // it rather than leaving the value seen after the keepalive.
    crosslink_state = XLINK_STATE_AVAILABLE;
    disable_crosslink();
    EXPECT_EQ(log_lines(), std::vector<std::string>{"W:fac_udp:disable_crosslink:crosslink:NOT AVAILABLE"});
    EXPECT_EQ(crosslink_state, XLINK_STATE_NOT_AVAILABLE);
}

TEST_F(Crosslink, DuplexConfigurationSendsNoDatagram) {
    // A mate listening on the loopback address the configuration names.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in mate{};
    mate.sin_family = AF_INET;
    mate.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, and getsockname reads the chosen one back into
    // mate so the configuration can name it.
    mate.sin_port = 0;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&mate), sizeof mate), 0);
    socklen_t len = sizeof mate;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&mate), &len), 0);

    box_config.own_pc = OWN_PC;
    box_config.crosslink_duplex = -1;
    std::strcpy(box_config.xlink_local_addr, "127.0.0.1");
    std::strcpy(box_config.xlink_remote_addr, "127.0.0.1");
    box_config.xlink_local_port = 0;
    box_config.xlink_remote_port = ntohs(mate.sin_port);
    linkset(1, 201, {0});
    path(0, 1, -1);
    route(0, 900, 0).crosslink = 1;
    links_in_service(1, {0});
    route_table[0].primary.arp_a = TFP_SIGNAL;  // no allowed path: the mate is offered the MSU

    msu_bfr* b = msu(0x85, 900, 100, 3, {0x01});
    EXPECT_EQ(release_id(b, [b] { mtp3_hmrt(b, MTP3_HMRT_NORMAL, CALLER_HMDC); }), RELEASE_HMRT_ALL_UNAVAILABLE);
    EXPECT_EQ(count_lines("W:fac_udp:send_on_crosslink:function:disabled"), 1);
    crosslink_keepalive(200);

    char buf[64];
    // MSG_DONTWAIT makes a receive on an empty socket fail at once with EAGAIN or EWOULDBLOCK
    // instead of blocking, so the failure shows nothing was sent.
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // errno is saved here, before the assertion macros can overwrite it.
    const int err = errno;
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(err == EAGAIN || err == EWOULDBLOCK);
    EXPECT_TRUE(fake_tarnel_sent().empty());
    close(fd);
}

}  // namespace
