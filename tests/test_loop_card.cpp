// The main loop on the software card: it waits on the card's sockets together
// with the others, touches the card only when the card has work, and sleeps
// no longer than the earliest MTP2 or MTP3 deadline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "common/toolbox.hpp"
#include "daemon/init.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "daemon/mtp3_timer.hpp"
#include "tests/test_sim_pair.hpp"
#include "tests/test_support.hpp"

namespace {

std::uint64_t clock_ns() {
    struct timespec ts;
    read_monotonic_clock(&ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t fired_at_ns = 0;
void note_expiry(const timer_entry*) { fired_at_ns = clock_ns(); }

// One link (facility 0 slot 0, link set 0 link 0) on the default software
// card; its far end is a plain socket of the test.
class LoopCardTest : public VelarnTest {
protected:
    std::string dir;
    int far_fd = -1;
    std::uint16_t card_port = 0;

    void SetUp() override {
        VelarnTest::SetUp();
        cli_fd = -1;
        dir = sim_temp_dir();
        card_port = sim_free_udp_port();
        const std::uint16_t far_port = sim_free_udp_port();
        far_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(far_port);
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        ASSERT_EQ(bind(far_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        sa.sin_port = htons(card_port);
        ASSERT_EQ(connect(far_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        const std::string conf = "link 0 0 127.0.0.1:" + std::to_string(card_port) + " 127.0.0.1:" +
                                 std::to_string(far_port) + " rate 0\n";
        char why[256] = "";
        ASSERT_EQ(tarnel_emu_open(sim_write_file(dir, "card.conf", conf).c_str(), why, sizeof why), 0) << why;
        set_tarnel_backend(tarnel_emu_ioctl);
        // The loop learns the card's descriptor and deadline from the card the
        // program installed, as velarnd's entry installs the software card.
        static const tarnel_software_card card{tarnel_emu_open, tarnel_emu_ioctl, tarnel_emu_wait_fd,
                                               tarnel_emu_next_due};
        install_software_card(&card);
        sim_fill_table(facility_table, 0, 0, 0, SIM_FAST_TIMERS);
        ASSERT_EQ(tarnel_ioctl(tarnel_fd, TARNEL_IOCS_OPSPARMS, reinterpret_cast<unsigned long>(facility_table)), 0);
        // Whatever an earlier test left in the loop's state is settled here.
        for (int i = 0; i < 3; i++) main_loop_pass();
    }
    void TearDown() override {
        mtp3_set_expiry_observer(nullptr);
        tarnel_emu_close();
        set_tarnel_backend(nullptr);
        install_software_card(nullptr);
        if (far_fd >= 0) close(far_fd);
        std::filesystem::remove_all(dir);
    }
    std::uint64_t card_reads() { return tarnel_emu_card_rx_syscalls(tarnel_emu_default_card()); }
    // An LSSU from the far end (BSN, FSN 127 with both indicator bits set).
    void far_sends_lssu(std::uint8_t status) {
        const std::uint8_t su[4] = {0xFF, 0xFF, 1, status};
        ASSERT_EQ(send(far_fd, su, sizeof su, 0), 4);
    }
    // Next datagram at the far end within a second, or an empty vector.
    std::vector<std::uint8_t> far_receives() {
        pollfd p{far_fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) return {};
        std::uint8_t buf[300];
        const ssize_t n = recv(far_fd, buf, sizeof buf, 0);
        return n > 0 ? std::vector<std::uint8_t>(buf, buf + n) : std::vector<std::uint8_t>{};
    }
};

// An idle card (link powered off: no deadline, nothing queued) is not read
// at all; a datagram on its link's socket ends the wait and is read on the
// next pass.
TEST_F(LoopCardTest, InputOnACardLinkWakesTheLoopAndAnIdleCardIsLeftAlone) {
    ASSERT_EQ(tarnel_emu_next_due(), 0u);
    const std::uint64_t before = card_reads();
    for (int i = 0; i < 3; i++) main_loop_pass();
    EXPECT_EQ(card_reads(), before);
    EXPECT_EQ(wait_for_card_or_input(clock_ns(), 0), 0);

    far_sends_lssu(0);
    usleep(1000);
    ASSERT_EQ(wait_for_card_or_input(clock_ns(), 0), 1);
    EXPECT_NE(FD_ISSET(tarnel_emu_wait_fd(), &read_fds), 0);
    // The nap after a drain that moved records leaves the card's input for the
    // next drain: the card is taken in batches while it keeps delivering.
    EXPECT_EQ(wait_for_card_or_input(clock_ns(), 0, true), 0);
    main_loop_pass();  // its wait sees the input
    main_loop_pass();  // and this pass reads it
    EXPECT_GT(card_reads(), before);
    for (int i = 0; i < 3; i++) main_loop_pass();
    const std::uint64_t settled = card_reads();
    main_loop_pass();
    EXPECT_EQ(card_reads(), settled);
}

// A started link answers the far end's alignment at once: SIO in, SIN out
// (Q.703 clause 7.2), within two passes of the loop.
TEST_F(LoopCardTest, AStartedLinkAnswersTheFarEndsAlignmentWithinTwoPasses) {
    lsc_request_rec r{0, 0, -1};
    ASSERT_EQ(tarnel_ioctl(tarnel_fd, TARNEL_IOCS_POWER_ON, reinterpret_cast<unsigned long>(&r)), 0);
    ASSERT_EQ(tarnel_ioctl(tarnel_fd, TARNEL_IOCS_START, reinterpret_cast<unsigned long>(&r)), 0);
    // A started link has timers running: the card names a deadline to wait for.
    EXPECT_GT(tarnel_emu_next_due(), 1u);
    main_loop_pass();
    // What the link sent on its own (SIO) is not the answer.
    while (!far_receives().empty()) {
        pollfd p{far_fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) break;
    }
    far_sends_lssu(0);  // SIO
    usleep(1000);
    main_loop_pass();
    main_loop_pass();
    // The link may have repeated its SIO meanwhile; the answer follows.
    std::vector<std::uint8_t> answer = far_receives();
    for (int i = 0; i < 8 && answer.size() == 4u && answer[3] == 0; i++) answer = far_receives();
    ASSERT_EQ(answer.size(), 4u);
    EXPECT_EQ(answer[2] & 0x3F, 1);
    EXPECT_EQ(answer[3], 1);  // SIN: normal proving
    EXPECT_EQ(tarnel_ioctl(tarnel_fd, TARNEL_IOCS_STOP, reinterpret_cast<unsigned long>(&r)), 0);
}

// An MTP3 timer fires when its expiry has passed, never before, and without
// waiting for the 250th pass.
TEST_F(LoopCardTest, TimersExpireAtTheirDeadlineNotOnThe250thPass) {
    box_config.mtp3_timers[37] = mtp3_timer_value{0, 30000000};  // 30 ms
    mtp3_set_expiry_observer(note_expiry);
    fired_at_ns = 0;
    loop_count = 1;
    const std::uint64_t started = clock_ns();
    mtp3_add_timer(37, -1, -1);
    ASSERT_NE(mtp3_next_expiry_ns(), 0u);
    EXPECT_GE(mtp3_next_expiry_ns(), started + 30000000);
    int passes = 0;
    while (mtp3_timer_running(37, -1, -1) != 0 && passes < 240) {
        main_loop_pass();
        passes++;
    }
    EXPECT_EQ(mtp3_timer_running(37, -1, -1), 0) << passes << " passes";
    EXPECT_LT(loop_count, 250u);
    EXPECT_GE(fired_at_ns, started + 30000000);
}

}  // namespace
