// Layer-4 user interface in process, over real loopback UDP sockets: the
// inbound route tables, delivery by DPC, OPC and circuit range, DATA from a
// layer-4 daemon into routing, heartbeats, destination audits and status
// reports, the held DAVA queue, and what is dropped before it is copied.
#include <sys/select.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/conf.hpp"
#include "common/fwmsg.hpp"
#include "common/m3ua_encode.hpp"
#include "common/udp_sockets.hpp"
#include "daemon/mtp3_ids.hpp"
#include "daemon/init.hpp"
#include "daemon/mtp3_l4_m3ua.hpp"
#include "daemon/mtp3_smh.hpp"
#include "daemon/mtp3_timer.hpp"
#include "tests/fake_tarnel.hpp"
#include "tests/l4_support.hpp"
#include "tests/test_smh_net.hpp"
#include "tests/test_support.hpp"

using namespace smh_net;

namespace {

// Point code of the adjacent node on link set 1; the ISUP routes of the fixture accept only MSUs
// whose OPC is this value.
constexpr std::uint32_t ADJ = 201;
using bytes_t = std::vector<std::uint8_t>;

// The process id in the name keeps concurrent test runs from sharing one configuration file.
std::string conf_path() { return "/tmp/velarn_test_l4_" + std::to_string(getpid()) + ".conf"; }

// Writes an empty outbound section and the two inbound sections, each closed by "end". The file is
// then opened with open_conf_file so later parse calls read it.
void write_conf(const std::string& isup, const std::string& sccp) {
    FILE* f = std::fopen(conf_path().c_str(), "w");
    std::fprintf(f, "[OUTB_ROUTES]\nend\n[INB_ROUTES_ISUP]\n%send\n[INB_ROUTES_SCCP]\n%send\n", isup.c_str(),
                 sccp.c_str());
    std::fclose(f);
    open_conf_file(conf_path().c_str());
}

// Builds one route line: index, the route's numbers, then the local and the remote address and
// port. For ISUP the numbers are DPC, OPC, first CIC and last CIC, as the route-table test reads
// them back; for SCCP they are DPC and OPC.
std::string entry(int index, const std::string& numbers, std::uint16_t local, std::uint16_t remote) {
    return std::to_string(index) + " " + numbers + " 127.0.0.1 " + std::to_string(local) + " 127.0.0.1 " +
           std::to_string(remote) + "\n";
}

// ISUP routes 0 (CIC 0..99) and 1 (CIC 50..199) for MSUs from ADJ to this
// node, and SCCP route 0 for any OPC.
class L4 : public ::testing::Test {
protected:
    // Index 0 and 1 are the ISUP routes and 2 is the SCCP route, so drain_all returns normal
    // queues at 0..2 and high-priority queues at 3..5.
    static constexpr int ROUTES = 3;  // isup 0, isup 1, sccp 0
    std::uint16_t local[ROUTES], remote[ROUTES];
    // Each route's peer listens on its remote port, and its high-priority peer listens on that
    // port plus one, matching the hp ports the route table holds.
    std::unique_ptr<udp_end> peer[ROUTES], peer_hp[ROUTES];

    // Builds link set 1 to ADJ with links 0 and 1 in service and a route to ADJ, then selects UDP
    // through the environment. l4_transport is reset to NONE so init_L4 chooses the transport
    // afresh from that variable.
    void SetUp() override {
        velarn_test_reset(2);
        fake_tarnel_install();
        box_config.own_pc = OWN_PC;
        linkset(1, ADJ, {0, 1});
        path(0, 1, -1);
        route(0, ADJ, 0);
        links_in_service(1, {0, 1});
        setenv("VELARN_L4_TRANSPORT", "udp", 1);
        l4_transport = L4_TRANSPORT_NONE;
        for (int i = 0; i < ROUTES; ++i) {
            local[i] = free_udp_port_pair();
            remote[i] = free_udp_port_pair();
            peer[i] = std::make_unique<udp_end>(remote[i]);
            peer_hp[i] = std::make_unique<udp_end>(static_cast<std::uint16_t>(remote[i] + 1));
            ASSERT_TRUE(peer[i]->bound() && peer_hp[i]->bound());
        }
        write_conf(entry(0, "100 201 0 99", local[0], remote[0]) + entry(1, "100 201 50 199", local[1], remote[1]),
                   entry(0, "100 16384", local[2], remote[2]));
        init_L4();
        ASSERT_EQ(inb_isup_route_count, 2);
        ASSERT_EQ(inb_sccp_route_count, 1);
        // Start-up lines are cleared so each test sees only its own log.
        clear_log();
    }
    // Closes both descriptors of every configured route. The pool check fails any test that leaves
    // an MSU buffer unreleased, and the null backend undoes fake_tarnel_install.
    void TearDown() override {
        for (auto* routes : {inb_isup_routes, inb_sccp_routes})
            for (int i = 0; i < MAX_INB_ROUTES; ++i) {
                if (routes[i].configured == 0) continue;
                close(routes[i].fd);
                close(routes[i].hp_fd);
            }
        inb_isup_route_count = inb_sccp_route_count = 0;
        unsetenv("VELARN_L4_TRANSPORT");
        l4_transport = L4_TRANSPORT_NONE;
        std::remove(conf_path().c_str());
        EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
        set_tarnel_backend(nullptr);
    }
    // One main-loop turn of the layer-4 side.
    static void pump() {
        // The read set is rebuilt from the route sockets on each turn, select waits at most 200
        // ms, and only then are the ready sockets read. One turn handles what has arrived so far.
        FD_ZERO(&read_fds);
        set_L4_fds();
        timeval tv{0, 200000};
        if (select(max_fd + 1, &read_fds, nullptr, nullptr, &tv) > 0) check_L4_sockets();
    }
    // Everything waiting at each peer endpoint: normal queues, then high-priority.
    std::vector<std::vector<bytes_t>> drain_all() {
        std::vector<std::vector<bytes_t>> out;
        for (int i = 0; i < ROUTES; ++i) out.push_back(peer[i]->drain(30));
        for (int i = 0; i < ROUTES; ++i) out.push_back(peer_hp[i]->drain(30));
        return out;
    }
    static bytes_t data_msg(std::uint32_t opc, std::uint32_t dpc, int si, const bytes_t& user) {
        bytes_t m(M3UA_MAX_MSG);
        m.resize(static_cast<std::size_t>(
            m3ua_build_data(m.data(), opc, dpc, 3, 0, 2, si, user.data(), static_cast<int>(user.size()))));
        return m;
    }
    static bytes_t ssnm(int type, std::uint32_t pc) {
        bytes_t m(M3UA_SSNM_LEN);
        m3ua_build_ssnm(m.data(), type, pc);
        return m;
    }
    // The datagram a correct delivery of this MSU carries, made by the same MSU-to-M3UA
    // conversion, so the tests compare octets without spelling them out.
    static bytes_t expected_data(msu_bfr* b) {
        bytes_t m(M3UA_MAX_MSG);
        m.resize(static_cast<std::size_t>(mtp2_to_m3ua(b, m.data())));
        return m;
    }
};

TEST_F(L4, RouteTablesFromTheConfiguration) {
    const inb_route_rec& r = inb_isup_routes[1];
    EXPECT_EQ(r.dpc, 100u);
    EXPECT_EQ(r.opc, 201u);
    EXPECT_EQ(r.cic_start, 50u);
    EXPECT_EQ(r.cic_end, 199u);
    EXPECT_EQ(r.hp_local_port, local[1] + 1u);
    EXPECT_EQ(r.hp_remote_port, remote[1] + 1u);
    EXPECT_STREQ(r.hp_remote_addr, "127.0.0.1");
    EXPECT_EQ(inb_sccp_routes[0].opc, 0xFFFFFFFFu);  // above 16383: any OPC
    EXPECT_GE(r.fd, 0);
    EXPECT_GE(r.hp_fd, 0);

    // A thirteenth entry is not read; a wrong index ends start-up.
    std::string isup;
    // Thirteen entries are written, but the count stays at 12, so the extra entry is ignored
    // rather than fatal.
    for (int i = 0; i < 13; ++i) isup += entry(i, "100 201 0 99", 30000, 30002);
    write_conf(isup, "0 100 16383 garbage\n");
    parse_velarn_conf_inb_routes_isup();
    EXPECT_EQ(inb_isup_route_count, 12);
    // Index 2 after index 0 skips 1, and an index out of sequence ends start-up with a fatal line.
    write_conf(entry(0, "1 2 3 4", 30000, 30002) + entry(2, "1 2 3 4", 30000, 30002), "");
    EXPECT_EQ(expect_fatal([] { parse_velarn_conf_inb_routes_isup(); }),
              "F:mtp3_l4_m3ua:parse_velarn_conf_inb_routes_isup:Ill-formed configuration file:" + conf_path() +
                  ":unexpected index value");
    // 65535 is refused: the accepted range stops at 65534, the highest port whose high-priority
    // port, one above, still fits in 16 bits.
    write_conf(entry(0, "1 2 3 4", 65535, 30002), "");
    EXPECT_EQ(expect_fatal([] { parse_velarn_conf_inb_routes_isup(); }),
              "F:mtp3_l4_m3ua:parse_velarn_conf_inb_routes_isup:Ill-formed configuration file:" + conf_path() +
                  ":port out of range 1..65534");
    // The tables of the fixture are restored for its TearDown.
    write_conf(entry(0, "100 201 0 99", local[0], remote[0]) + entry(1, "100 201 50 199", local[1], remote[1]),
               entry(0, "100 16384", local[2], remote[2]));
    // Reparsing rewrites the route records, so the descriptors opened by init_L4 are saved and put
    // back for TearDown to close.
    int fds[2] = {inb_isup_routes[0].fd, inb_isup_routes[0].hp_fd};
    parse_velarn_conf_inb_routes_isup();
    inb_isup_routes[0].fd = fds[0];
    inb_isup_routes[0].hp_fd = fds[1];
    inb_isup_routes[1].fd = r.fd;
}

TEST_F(L4, IsupMsuGoesToTheFirstRouteWhoseCircuitRangeHoldsItsCic) {
    struct cic_case {
        std::uint32_t cic;
        std::uint32_t opc;
        int route;  // -1: no route
    };
    // CIC 60 lies in both 0..99 and 50..199 and goes to route 0, the first that holds it. CIC 100
    // matches only route 1, CIC 200 and 4095 match neither, and OPC 202 differs from both routes'
    // OPC 201.
    const cic_case cases[] = {{0, ADJ, 0},     {99, ADJ, 0},  {60, ADJ, 0},   {100, ADJ, 1},
                              {199, ADJ, 1},   {200, ADJ, -1}, {4095, ADJ, -1}, {10, 202, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE("CIC " + std::to_string(c.cic) + " OPC " + std::to_string(c.opc));
        clear_log();
        // CIC low 8 bits, then high 4 bits under a spare nibble that is not part of it.
        msu_bfr* b = msu(0x85, OWN_PC, c.opc, 4,
                         {static_cast<std::uint8_t>(c.cic), static_cast<std::uint8_t>(0xF0 | (c.cic >> 8)), 0x01});
        // The expected datagram is built before mtp3_hmdc takes the buffer; the pool check below
        // shows the buffer has been released by then.
        const bytes_t expect = expected_data(b);
        mtp3_hmdc(b);
        auto got = drain_all();
        // Only the matching route's normal queue gets the message; every other normal queue and
        // all high-priority queues stay empty.
        for (int i = 0; i < 6; ++i) {
            if (i == c.route)
                EXPECT_EQ(got[i], std::vector<bytes_t>{expect});
            else
                EXPECT_TRUE(got[i].empty()) << "endpoint " << i;
        }
        if (c.route < 0) {
            EXPECT_TRUE(has_line("W:mtp3_l4_m3ua:send_isup_to_L4:qlnisupd route for msu not found:dpc/opc/cic follow:100:" +
                                 std::to_string(c.opc) + ":" + std::to_string(c.cic)))
                << dump_log();
        }
        EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
    }
    // One octet after the label: no CIC, whatever the buffer held before.
    clear_log();
    msu_bfr* b = msu(0x85, OWN_PC, ADJ, 4, {0x05, 0x00, 0x01});
    // Although the buffer holds 0x05 0x00, the shortened MSU is logged with CIC 0 and still not
    // delivered to route 0, whose range holds 0.
    b->length = 11;
    mtp3_hmdc(b);
    for (const auto& q : drain_all()) EXPECT_TRUE(q.empty());
    EXPECT_TRUE(has_line("W:mtp3_l4_m3ua:send_isup_to_L4:qlnisupd route for msu not found:dpc/opc/cic follow:100:201:0"))
        << dump_log();
}

TEST_F(L4, SccpToTheRouteOfAnyOpcAndOtherServiceIndicatorsDropped) {
    // OPC 3333 is matched by the SCCP route, whose OPC accepts any value, so the MSU reaches peer
    // 2 unchanged.
    msu_bfr* b = msu(0x83, OWN_PC, 3333, 9, {0x09, 0x01});
    const bytes_t expect = expected_data(b);
    transfer_mtp3_to_m3ua(b);
    EXPECT_EQ(peer[2]->drain(), std::vector<bytes_t>{expect});

    // SIO 0x84 carries service indicator 4, which this node does not handle. The buffer is
    // expected to be released with RELEASE_L4_BAD_SI and a warning naming the indicator.
    msu_bfr* tup = msu(0x84, OWN_PC, ADJ, 0, {0x01}, 1, 0);
    EXPECT_EQ(release_id(tup, [tup] { transfer_mtp3_to_m3ua(tup); }), RELEASE_L4_BAD_SI);
    EXPECT_TRUE(has_line("W:mtp3_l4_m3ua:transfer_mtp3_to_m3ua:service indicator not handled at this node:si/facility/"
                         "slot id follow:4:1:1"))
        << dump_log();
}

TEST_F(L4, DataFromLayer4IsRoutedOntoTheLink) {
    peer[0]->send_to(local[0], data_msg(OWN_PC, ADJ, 5, {0x05, 0x00, 0x01, 0x11, 0x22}));
    pump();
    auto sent = fake_tarnel_sent();
    ASSERT_EQ(sent.size(), 1u) << dump_log();
    // The 15-octet frame handed to the link carries, from its fourth octet, the SIO 0x85, the
    // routing label and the five user octets. Its first three and last two octets are not compared
    // here.
    EXPECT_EQ(sent[0].length, 15);
    EXPECT_EQ(bytes_t(sent[0].data + 3, sent[0].data + 13),
              (bytes_t{0x85, 201, 0x00, 0x19, 0x30, 0x05, 0x00, 0x01, 0x11, 0x22}));
    // The SCCP daemon's DATA too; the route is not compared with the message.
    peer_hp[2]->send_to(static_cast<std::uint16_t>(local[2] + 1), data_msg(777, ADJ, 3, {0x09}));
    // Arriving on the SCCP route's high-priority port with OPC 777 does not stop it; a second
    // frame reaches the link.
    pump();
    EXPECT_EQ(fake_tarnel_sent().size(), 2u);
}

// A short or lying message, or one from anyone but the route's own peer, is
// dropped before anything is copied; the path still carries the next one.
TEST_F(L4, MalformedOrForeignMessagesAreDroppedWithAWarning) {
    udp_end stranger(free_udp_port());
    // Worked lengths: DATA with 4 user octets is 28 octets, an 8-octet common header plus a
    // parameter of 16 + 4 = 20. The lying copy claims 300, and the low one claims 12.
    bytes_t lying = data_msg(OWN_PC, ADJ, 5, {1, 2, 3, 4});
    m3ua_put16(&lying[M3UA_OFF_PARAM_LEN], 300);
    // 269 user octets give 8 + 16 + 269 = 293 received and a parameter length of 285, beyond what
    // an MSU can carry.
    bytes_t too_long = data_msg(OWN_PC, ADJ, 5, bytes_t(269, 0x55));
    bytes_t below = data_msg(OWN_PC, ADJ, 5, {1, 2, 3, 4});
    m3ua_put16(&below[M3UA_OFF_PARAM_LEN], 12);
    bytes_t daud = ssnm(M3UA_MT_SSNM_DAUD, ADJ);
    daud.resize(15);
    // An empty DATA is 24 octets; cut to 20, it is shorter than the DATA header while its
    // parameter still says 16.
    bytes_t short_data = data_msg(OWN_PC, ADJ, 5, {});
    short_data.resize(20);
    const std::string from = std::to_string(stranger.port());
    struct drop_case {
        const char* name;
        const udp_end* sender;
        bytes_t msg;
        std::string line;
    };
    // Each case names the sender, the datagram and the exact warning its drop must log. All arrive
    // at route 0's normal port except the DAUD, which comes from the high-priority peer.
    const drop_case cases[] = {
        {"stranger", &stranger, data_msg(OWN_PC, ADJ, 5, {1, 2}),
         "W:mtp3_l4_m3ua:receive_L4_isup_msg:message from unknown sender dropped:route/sender-addr/sender-port "
         "follow:0:127.0.0.1:" + from},
        {"shorter than the common header", peer[0].get(), {1, 1, 0, 1, 7, 0, 0},
         "W:mtp3_l4_m3ua:discrim_L4_isup_msg:message shorter than common header dropped:length/route follow:7:0"},
        {"DATA shorter than its fixed part", peer[0].get(), short_data,
         "W:mtp3_l4_m3ua:transfer_m3ua_to_mtp3:malformed DATA dropped:fault/received-length/parameter-length/route "
         "follow:shorter than the DATA header:20:16:0"},
        {"parameter length below 16", peer[0].get(), below,
         "W:mtp3_l4_m3ua:transfer_m3ua_to_mtp3:malformed DATA dropped:fault/received-length/parameter-length/route "
         "follow:parameter length below 16:28:12:0"},
        {"parameter length past the datagram", peer[0].get(), lying,
         "W:mtp3_l4_m3ua:transfer_m3ua_to_mtp3:malformed DATA dropped:fault/received-length/parameter-length/route "
         "follow:parameter length past the received length:28:300:0"},
        {"user data beyond an MSU", peer[0].get(), too_long,
         "W:mtp3_l4_m3ua:transfer_m3ua_to_mtp3:malformed DATA dropped:fault/received-length/parameter-length/route "
         "follow:user data longer than an MSU can carry:293:285:0"},
        {"DAUD shorter than 16", peer_hp[0].get(), daud,
         "W:mtp3_l4_m3ua:handle_snm_msg:DAUD shorter than 16 octets dropped:length/route follow:15:0"},
    };
    // For every case nothing reaches the link, nothing is forwarded to any peer and no buffer
    // stays taken.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_log();
        c.sender->send_to(local[0], c.msg);
        pump();
        EXPECT_TRUE(has_line(c.line)) << dump_log();
        EXPECT_TRUE(fake_tarnel_sent().empty());
        for (const auto& q : drain_all()) EXPECT_TRUE(q.empty());
        EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
    }
    // A stranger on the SCCP side as well; then the route's peer is still heard.
    stranger.send_to(local[2], data_msg(OWN_PC, ADJ, 3, {1}));
    pump();
    EXPECT_TRUE(has_line("W:mtp3_l4_m3ua:receive_L4_sccp_msg:message from unknown sender dropped:route/sender-addr/"
                         "sender-port follow:0:127.0.0.1:" + from));
    // After the drops, a well-formed DATA from route 0's own peer still reaches the link, so a
    // dropped message does not block the path.
    peer[0]->send_to(local[0], data_msg(OWN_PC, ADJ, 5, {1, 2}));
    pump();
    EXPECT_EQ(fake_tarnel_sent().size(), 1u);
    // A stranger that goes on sending: the first ten warnings as they stand,
    // the rest only counted.
    log_rate_limit_reset();
    clear_log();
    for (int i = 0; i < 25; ++i) {
        stranger.send_to(local[0], data_msg(OWN_PC, ADJ, 5, {1, 2}));
        pump();
    }
    // Twenty-five rejected datagrams produce exactly ten warnings, and none of them reaches the
    // link.
    EXPECT_EQ(lines_starting("W:mtp3_l4_m3ua:receive_L4_isup_msg:message from unknown sender dropped:").size(), 10u)
        << dump_log();
    EXPECT_EQ(fake_tarnel_sent().size(), 1u);
    EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
}

TEST_F(L4, HeartbeatAnsweredOnTheHighPriorityQueueAndClassZero) {
    // The acknowledgement is only eight octets: the two heartbeat data octets are not echoed back.
    const bytes_t ack{6, 3, 0, 1, 8, 0, 0, 0};
    bytes_t beat(8);
    m3ua_build_beat(beat.data());
    beat.insert(beat.end(), {0xDE, 0xAD});  // heartbeat data is not read
    // The length field is raised to 10 so the header covers the two appended octets.
    m3ua_put32(&beat[M3UA_OFF_LENGTH], 10);
    peer[2]->send_to(local[2], beat);
    pump();
    peer[1]->send_to(static_cast<std::uint16_t>(local[1] + 1), beat);
    pump();
    auto got = drain_all();
    std::vector<std::vector<bytes_t>> expect(6);
    expect[3 + 1] = {ack};
    expect[3 + 2] = {ack};
    // One beat arrives on the SCCP route's normal queue and one on ISUP route 1's high-priority
    // queue. Each is answered on the high-priority queue of its own route, and nothing goes
    // anywhere else.
    EXPECT_EQ(got, expect);

    clear_log();
    const bytes_t class0{0, 0, 0, 1, 8, 0, 0, 0};
    // On an ISUP route a class-0 message passes with no log line. On the SCCP route below, the
    // same message draws a warning.
    peer[0]->send_to(local[0], class0);
    pump();
    EXPECT_TRUE(log_lines().empty()) << dump_log();
    peer[2]->send_to(local[2], class0);
    pump();
    EXPECT_EQ(log_lines(), std::vector<std::string>{
                               "W:mtp3_l4_m3ua:discrim_L4_sccp_msg:message class not handled:class value follows:0"});
}

TEST_F(L4, DestinationAuditAnsweredOnlyToTheAskingRoute) {
    // One audit arrives on route 1's high-priority queue and one on its normal queue. Both answers
    // go to route 1's high-priority queue, in arrival order, and to no other route.
    peer_hp[1]->send_to(static_cast<std::uint16_t>(local[1] + 1), ssnm(M3UA_MT_SSNM_DAUD, ADJ));
    pump();
    peer[1]->send_to(local[1], ssnm(M3UA_MT_SSNM_DAUD, 555));
    pump();
    auto got = drain_all();
    std::vector<std::vector<bytes_t>> expect(6);
    // ADJ has a route, so its audit is answered with DAVA. PC 555 has none, so after the routing
    // warning it gets DUNA.
    expect[3 + 1] = {ssnm(M3UA_MT_SSNM_DAVA, ADJ), ssnm(M3UA_MT_SSNM_DUNA, 555)};
    EXPECT_EQ(got, expect);
    const auto ls = lines_starting("W:");
    const std::vector<std::string> want{"W:mtp3_l4_m3ua:handle_snm_msg:DAUD response:DAVA:affected-pc follows:pc 201",
                                        "W:mtp3_smh:dpc_accessible:route not found:DPC follows:pc 555",
                                        "W:mtp3_l4_m3ua:handle_snm_msg:DAUD response:DUNA:affected-pc follows:pc 555"};
    EXPECT_EQ(ls, want);
}

TEST_F(L4, StatusReportsGoToEveryIsupRoute) {
    // Each report goes to the high-priority queue of every ISUP route and never to the SCCP route.
    // Reserved cause 3 is only logged, and cause 6 below is fatal.
    control_to_L4(L4_REPORT_DUNA, 4000, 21);
    control_to_L4(L4_REPORT_DAVA, 4000, 22);
    control_to_L4(L4_REPORT_SCON, 4000, CALLER_TXC);
    control_to_L4(L4_REPORT_RESERVED_3, 4000, 23);
    auto got = drain_all();
    std::vector<std::vector<bytes_t>> expect(6);
    expect[3 + 0] = expect[3 + 1] = {ssnm(M3UA_MT_SSNM_DUNA, 4000), ssnm(M3UA_MT_SSNM_DAVA, 4000),
                                     ssnm(M3UA_MT_SSNM_SCON, 4000)};
    EXPECT_EQ(got, expect);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "I:mtp3_l4_m3ua:control_to_L4:send DUNA to A/S:affected-pc/caller follows:pc 4000:21",
                               "I:mtp3_l4_m3ua:control_to_L4:send DAVA to A/S:affected-pc/caller follows:pc 4000:22",
                               "I:mtp3_l4_m3ua:control_to_L4:send SCON to A/S:affected-pc/caller follows:pc 4000:115",
                               "W:mtp3_l4_m3ua:control_to_L4:TODO cause not handled:cause/caller follow:3:23"}));
    EXPECT_EQ(expect_fatal([] { control_to_L4(6, 1, 24); }),
              "F:mtp3_l4_m3ua:control_to_L4:undefined cause:cause/caller follow:6:24");
}

TEST_F(L4, HeldDavaReportsReleasedInOrderByTrafficRestartAllowed) {
    // A hold of -1 makes control_to_L4_queue keep DAVA reports instead of sending them. Timers 28
    // and 25 are started for link set 1 so their removal can be checked.
    box_config.linksets[1].l4_report_hold = -1;
    mtp3_add_timer(MTP3_T28_L4_REPORT_HOLD, 1, 0);
    mtp3_add_timer(MTP3_T25_L4_REPORT_HOLD, 1, 0);
    const std::size_t timers = mtp3_timer_count();
    // The queue takes 248 point codes. PC 249 overflows it, is logged and is not kept.
    for (std::uint32_t pc = 1; pc <= 249; ++pc) control_to_L4_queue(pc, 1);
    EXPECT_EQ(l4_dpc_queue[1].count, 248);
    EXPECT_TRUE(has_line("W:mtp3_l4_m3ua:control_to_L4_queue:dpc queued:dpc/lsi/queue-size follow:pc 248:1:248"));
    EXPECT_TRUE(
        has_line("W:mtp3_l4_m3ua:control_to_L4_queue:dpc queue overflow:last-dpc/lsi/queue-size follow:pc 249:1:248"));
    EXPECT_TRUE(drain_all()[3].empty());
    // Traffic restart allowed ends the hold, empties the queue, sends the held reports and removes
    // both hold timers for the link set.
    control_to_L4_tra(1);
    EXPECT_EQ(box_config.linksets[1].l4_report_hold, 0);
    EXPECT_EQ(l4_dpc_queue[1].count, 0);
    EXPECT_EQ(mtp3_timer_count(), timers - 2);
    for (int route = 0; route < 2; ++route) {
        std::vector<bytes_t> got;
        // The first read waits up to 200 ms and later ones 50 ms, until a read comes back empty.
        // Each ISUP route must get all 248 DAVAs in queue order.
        for (auto m = peer_hp[route]->recv_one(200); !m.empty(); m = peer_hp[route]->recv_one(50)) got.push_back(m);
        ASSERT_EQ(got.size(), 248u);
        for (std::uint32_t pc = 1; pc <= 248; ++pc) EXPECT_EQ(got[pc - 1], ssnm(M3UA_MT_SSNM_DAVA, pc));
    }
    // An empty queue: the hold ends, nothing is sent.
    box_config.linksets[1].l4_report_hold = -1;
    control_to_L4_tra(1);
    EXPECT_EQ(box_config.linksets[1].l4_report_hold, 0);
    EXPECT_TRUE(peer_hp[0]->drain(50).empty());
}

// Without the adjacent node's traffic restart allowed, the expiry of timer
// 28 for the link set sends the held reports.
TEST_F(L4, HeldDavaReportsReleasedByTimer28) {
    // Timer 28 is set short enough for the 30 ms sleep below to pass its expiry before
    // mtp3_run_timers is called.
    box_config.mtp3_timers[28] = {0, 10000000};
    box_config.linksets[1].l4_report_hold = -1;
    mtp3_add_timer(MTP3_T28_L4_REPORT_HOLD, 1, 0);
    control_to_L4_queue(2001, 1);
    control_to_L4_queue(2002, 1);
    clear_log();
    usleep(30000);
    mtp3_run_timers();
    EXPECT_EQ(lines_starting("I:mtp3_l4_m3ua:"),
              (std::vector<std::string>{
                  "I:mtp3_l4_m3ua:control_to_L4:send DAVA to A/S:affected-pc/caller follows:pc 2001:126",
                  "I:mtp3_l4_m3ua:control_to_L4:send DAVA to A/S:affected-pc/caller follows:pc 2002:126"}))
        << dump_log();
    EXPECT_EQ(box_config.linksets[1].l4_report_hold, 0);
    EXPECT_EQ(l4_dpc_queue[1].count, 0);
    // On expiry the two held point codes are sent in queue order, and the hold and queue are
    // cleared as with traffic restart allowed.
    EXPECT_EQ(peer_hp[0]->drain(), (std::vector<bytes_t>{ssnm(M3UA_MT_SSNM_DAVA, 2001), ssnm(M3UA_MT_SSNM_DAVA, 2002)}));
}

TEST(L4Transport, UnknownTransportEndsStartUp) {
    velarn_test_reset(0);
    // The transport is chosen when route sockets are first opened; any value other than those this
    // code knows ends start-up with a fatal line.
    setenv("VELARN_L4_TRANSPORT", "tcp", 1);
    l4_transport = L4_TRANSPORT_NONE;
    inb_route_rec r{};
    std::snprintf(r.local_addr, sizeof r.local_addr, "127.0.0.1");
    EXPECT_EQ(expect_fatal([&r] { open_L4_route_sockets(r); }),
              "F:mtp3_l4_m3ua:choose_L4_transport:unknown layer-4 transport:VELARN_L4_TRANSPORT follows:tcp");
    unsetenv("VELARN_L4_TRANSPORT");
    l4_transport = L4_TRANSPORT_NONE;
}

TEST(L4Transport, WithoutKernelSctpTheQueuesFallBackToUdpWithOneWarning) {
    if (sctp_kernel_support() != 0) GTEST_SKIP() << "the kernel has SCTP";
    velarn_test_reset(0);
    unsetenv("VELARN_L4_TRANSPORT");
    l4_transport = L4_TRANSPORT_NONE;
    inb_route_rec a{}, b{};
    // Two routes are opened with no transport named. The choice is made once, stored in
    // l4_transport and reused, so the fallback warning appears only once.
    for (auto* r : {&a, &b}) {
        std::snprintf(r->local_addr, sizeof r->local_addr, "127.0.0.1");
        std::snprintf(r->hp_local_addr, sizeof r->hp_local_addr, "127.0.0.1");
        r->local_port = free_udp_port_pair();
        r->hp_local_port = r->local_port + 1;
        open_L4_route_sockets(*r);
    }
    EXPECT_EQ(l4_transport, L4_TRANSPORT_UDP);
    EXPECT_EQ(lines_starting("W:"), std::vector<std::string>{
                                        "W:mtp3_l4_m3ua:choose_L4_transport:no SCTP in the kernel:layer-4 queues fall "
                                        "back to UDP datagrams:kernel-err-str follows:" +
                                        std::string(std::strerror(ESOCKTNOSUPPORT))});
    for (auto* r : {&a, &b}) {
        close(r->fd);
        close(r->hp_fd);
    }
    l4_transport = L4_TRANSPORT_NONE;
}

// The SCTP queues: a DATA message over a one-to-many association to the
// node's normal queue reaches routing.  Needs kernel SCTP.
TEST(L4Transport, SctpQueueCarriesDataBothWays) {
    if (sctp_kernel_support() == 0) GTEST_SKIP() << "no SCTP in this kernel";
    velarn_test_reset(0);
    setenv("VELARN_L4_TRANSPORT", "sctp", 1);
    l4_transport = L4_TRANSPORT_NONE;
    inb_route_rec r{};
    std::snprintf(r.local_addr, sizeof r.local_addr, "127.0.0.1");
    std::snprintf(r.hp_local_addr, sizeof r.hp_local_addr, "127.0.0.1");
    r.local_port = free_udp_port_pair();
    r.hp_local_port = r.local_port + 1;
    open_L4_route_sockets(r);
    EXPECT_EQ(l4_transport, L4_TRANSPORT_SCTP);
    // The peer sends a heartbeat with a ready callback that always says yes and no failure
    // callback. poll then waits up to 2 s for it on the route's normal descriptor, where the same
    // eight octets must arrive.
    const int peer = try_open_sctp_socket("127.0.0.1", free_udp_port_pair());
    std::uint8_t beat[8];
    m3ua_build_beat(beat);
    sendto_socket([] { return -1; }, nullptr, peer, "127.0.0.1", r.local_port, beat, sizeof beat);
    std::uint8_t buf[64];
    pollfd p{r.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_EQ(recv(r.fd, buf, sizeof buf, MSG_DONTWAIT), 8);
    EXPECT_EQ(bytes_t(buf, buf + 8), bytes_t(beat, beat + 8));
    close(peer);
    close(r.fd);
    close(r.hp_fd);
    unsetenv("VELARN_L4_TRANSPORT");
    l4_transport = L4_TRANSPORT_NONE;
}

}  // namespace
