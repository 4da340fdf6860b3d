// Software card: its configuration file and the checks it makes on every
// command, as the card module would, refusing with a negative result.
#include <cstdio>
#include <cstring>
#include <functional>

#include "tests/test_sim_pair.hpp"

namespace {

// Casts a record pointer to the integer argument that the card and daemon ioctl entry points take.
unsigned long addr(const void* p) { return reinterpret_cast<unsigned long>(p); }

}  // namespace

// Each malformed configuration is offered both to the card entry and to the daemon entry, and both
// must refuse it with the same reason. A missing file and a port already held by another card are
// refused as well.
TEST_F(SimPair, BadConfigurationFilesAreRefusedWithAReason) {
    struct {
        const char* text;
        const char* reason;   // part of the reason text
    } cases[] = {
        {"# only a comment\n", "no link line"},
        {"link 0 0 127.0.0.1:4000\n", "endpoint"},
        {"link 0 0 10.0.0.1:4000 127.0.0.1:4001\n", "endpoint"},
        {"link 0 0 127.0.0.1:0 127.0.0.1:4001\n", "endpoint"},
        {"link 0 0 127.0.0.1:70000 127.0.0.1:4001\n", "endpoint"},
        {"link 8 0 127.0.0.1:4000 127.0.0.1:4001\n", "facility 0..7"},
        {"link 0 31 127.0.0.1:4000 127.0.0.1:4001\n", "slot 0..30"},
        {"link 0 -1 127.0.0.1:4000 127.0.0.1:4001\n", "slot 0..30"},
        {"link 0 0 127.0.0.1:4000 127.0.0.1:4001\nlink 0 0 127.0.0.1:4002 127.0.0.1:4003\n", "given twice"},
        {"link 0 0 127.0.0.1:4000 127.0.0.1:4001 rate\n", "number expected after rate"},
        {"link 0 0 127.0.0.1:4000 127.0.0.1:4001 rate 64k\n", "number expected after rate"},
        {"link 0 0 127.0.0.1:4000 127.0.0.1:4001 speed 1\n", "unknown item speed"},
        {"link 0 0 127.0.0.1:4000 127.0.0.1:4001 onset 5 cease 5\n", "cease < onset"},
        {"link 0 0 127.0.0.1:4000 127.0.0.1:4001 buffer 10 onset 11 cease 1\n", "onset <= buffer"},
        {"link 0 0 127.0.0.1:4000 127.0.0.1:4001 buffer 0\n", "buffer 1.."},
        {"links 0 0 127.0.0.1:4000 127.0.0.1:4001\n", "line 1: unknown keyword links"},
        {"# c\n\nbsnt maybe\n", "line 3: bsnt on or bsnt off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char why[256] = "";
        std::string path = sim_write_file(dir, "bad.conf", c.text);
        // A refused open returns nullptr and leaves its reason in why, written within the size
        // passed.
        EXPECT_EQ(tarnel_emu_card_open(path.c_str(), why, sizeof(why)), nullptr);
        EXPECT_NE(std::strstr(why, c.reason), nullptr) << why;
        // The daemon's entry gives the same answer.
        std::memset(why, 0, sizeof(why));
        // The daemon entry signals refusal with -1 rather than a null card.
        EXPECT_EQ(tarnel_emu_open(path.c_str(), why, sizeof(why)), -1);
        EXPECT_NE(std::strstr(why, c.reason), nullptr) << why;
        // Checked after every case: a refused daemon open must leave no default card installed.
        EXPECT_EQ(tarnel_emu_default_card(), nullptr);
    }
    char why[256] = "";
    EXPECT_EQ(tarnel_emu_open((dir + "/absent.conf").c_str(), why, sizeof(why)), -1);
    // A path that cannot be read is refused as "cannot open" before any parsing.
    EXPECT_NE(std::strstr(why, "cannot open"), nullptr) << why;
    // A port already taken by someone else.
    std::uint16_t p = sim_free_udp_port(), q = sim_free_udp_port();
    // A valid one-link file on two free loopback ports, used twice below.
    std::string ok = "link 0 0 127.0.0.1:" + std::to_string(p) + " 127.0.0.1:" + std::to_string(q) + "\n";
    std::string path = sim_write_file(dir, "ok.conf", ok);
    tarnel_emu_card* first = tarnel_emu_card_open(path.c_str(), why, sizeof(why));
    ASSERT_NE(first, nullptr) << why;
    // The second open of the same file needs the same local port, which the first card still
    // holds, so socket creation fails and the reason names the address.
    EXPECT_EQ(tarnel_emu_card_open(path.c_str(), why, sizeof(why)), nullptr);
    EXPECT_NE(std::strstr(why, "socket on 127.0.0.1:"), nullptr) << why;
    // Closing the first card lets the port be used by later tests.
    tarnel_emu_card_close(first);
}

TEST_F(SimPair, DefaultCardServesTheDaemonsBackend) {
    std::uint16_t p = sim_free_udp_port(), q = sim_free_udp_port();
    // A comment line, a line of spaces only, "bsnt off", slot 4 and "rate 0 onset 0" are all
    // accepted by the parser here.
    std::string conf = "# default card\n  \nbsnt off\nlink 0 4 127.0.0.1:" + std::to_string(p) + " 127.0.0.1:" +
                       std::to_string(q) + " rate 0 onset 0\n";
    char why[256] = "";
    ASSERT_EQ(tarnel_emu_open(sim_write_file(dir, "d.conf", conf).c_str(), why, sizeof(why)), 0) << why;
    // The table must place link set 7, link 1 on facility 0, slot 4, the pair that the power-on
    // below names and the slot where the link is then looked up.
    sim_fill_table(a.table, 4, 7, 1, SIM_FAST_TIMERS);
    EXPECT_EQ(tarnel_emu_ioctl(3, TARNEL_IOCS_OPSPARMS, addr(a.table)), 0);
    lsc_request_rec r{7, 1, -1};
    EXPECT_EQ(tarnel_emu_ioctl(3, TARNEL_IOCS_POWER_ON, addr(&r)), 0);
    // Power-on alone leaves the link out of service, and the configured "rate 0" shows up as a bit
    // rate of 0.
    EXPECT_EQ(tarnel_emu_card_link(tarnel_emu_default_card(), 0, 4)->state, MTP2_STATE_OUT_OF_SERVICE);
    EXPECT_EQ(tarnel_emu_card_link(tarnel_emu_default_card(), 0, 4)->bit_rate, 0u);
    msu_bfr m;
    // With nothing received, GETMSU answers 0 rather than a negative result.
    EXPECT_EQ(tarnel_emu_ioctl(3, TARNEL_IOCG_GETMSU, addr(&m)), 0);
    tarnel_emu_close();
    EXPECT_EQ(tarnel_emu_default_card(), nullptr);
    // Once the default card is closed, the daemon entry has no card to serve and refuses.
    EXPECT_LT(tarnel_emu_ioctl(3, TARNEL_IOCG_GETMSU, addr(&m)), 0);
}

TEST_F(SimPair, FacilityTableIsCheckedBeforeItIsTaken) {
    sim_link_opts o;
    std::uint16_t p = sim_free_udp_port(), q = sim_free_udp_port();
    std::string conf = "link 0 0 127.0.0.1:" + std::to_string(p) + " 127.0.0.1:" + std::to_string(q) + "\n";
    char why[256] = "";
    a.card = tarnel_emu_card_open(sim_write_file(dir, "a.conf", conf).c_str(), why, sizeof(why));
    ASSERT_NE(a.card, nullptr) << why;
    // Link set 1, link 0 is the pair that the filled table describes for slot 0.
    a.linkset = 1, a.link = 0;

    // Nothing before the facility table.
    lsc_request_rec r{1, 0, -1};
    msu_bfr m{};
    link_load_entry load[LINK_LOAD_ENTRIES];
    // Until a facility table has been taken, link control, receiving and load reading are all
    // refused.
    EXPECT_LT(tarnel_emu_card_ioctl(a.card, TARNEL_IOCS_POWER_ON, addr(&r)), 0);
    EXPECT_LT(tarnel_emu_card_ioctl(a.card, TARNEL_IOCG_GETMSU, addr(&m)), 0);
    EXPECT_LT(tarnel_emu_card_ioctl(a.card, TARNEL_IOCG_GETOPM, addr(load)), 0);

    struct {
        const char* what;
        // Each case starts from a freshly filled valid table and breaks one rule in place, so the
        // refusal can only come from that rule.
        std::function<void(facility_rec*)> spoil;
    } cases[] = {
        {"facility 0 not configured", [](facility_rec* t) { t[0].configured = 0; }},
        {"configured word neither 0 nor -1", [](facility_rec* t) { t[0].configured = 1; }},
        {"slot configured word neither 0 nor -1", [](facility_rec* t) { t[0].slots[0].configured = 2; }},
        {"timeslot without a wire", [](facility_rec* t) { t[0].slots[5] = t[0].slots[0]; t[0].slots[5].link = 1; }},
        {"slot on an unconfigured facility", [](facility_rec* t) { t[2].slots[0] = t[0].slots[0]; }},
        {"link set out of range", [](facility_rec* t) { t[0].slots[0].linkset = 248; }},
        {"negative link set", [](facility_rec* t) { t[0].slots[0].linkset = -1; }},
        {"link out of range", [](facility_rec* t) { t[0].slots[0].link = 16; }},
        {"card name not terminated", [](facility_rec* t) { std::memset(t[0].card_name, 'x', 32); }},
        {"interface name not terminated", [](facility_rec* t) { std::memset(t[0].slots[0].if_name, 'w', 32); }},
        {"reserved octets set", [](facility_rec* t) { t[0].reserved_4[3] = 1; }},
        {"clear channel neither yes nor no", [](facility_rec* t) { t[0].clear_channel = 7; }},
        {"timer above ten minutes", [](facility_rec* t) { t[0].slots[0].mtp2_timers[6] = 600000001; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Refilled on every pass because the previous case spoiled the table in place. A refused
        // table is not taken, so the card still has none.
        sim_fill_table(a.table, 0, 1, 0, SIM_FAST_TIMERS);
        c.spoil(a.table);
        EXPECT_LT(tarnel_emu_card_ioctl(a.card, TARNEL_IOCS_OPSPARMS, addr(a.table)), 0);
    }
    // Two timeslots carrying the same link: needs a second wire first.
    EXPECT_LT(tarnel_emu_card_ioctl(a.card, TARNEL_IOCS_OPSPARMS, 0), 0);
    sim_fill_table(a.table, 0, 1, 0, SIM_FAST_TIMERS);
    // The unspoiled table is accepted once. A second OPSPARMS is refused even with identical
    // contents.
    ASSERT_EQ(tarnel_emu_card_ioctl(a.card, TARNEL_IOCS_OPSPARMS, addr(a.table)), 0);
    EXPECT_LT(tarnel_emu_card_ioctl(a.card, TARNEL_IOCS_OPSPARMS, addr(a.table)), 0);   // only once
}

TEST_F(SimPair, SameLinkOnTwoTimeslotsIsRefused) {
    std::string conf;
    for (int s = 0; s < 2; s++)
        conf += "link 0 " + std::to_string(s) + " 127.0.0.1:" + std::to_string(sim_free_udp_port()) +
                " 127.0.0.1:" + std::to_string(sim_free_udp_port()) + "\n";
    char why[256] = "";
    a.card = tarnel_emu_card_open(sim_write_file(dir, "two.conf", conf).c_str(), why, sizeof(why));
    ASSERT_NE(a.card, nullptr) << why;
    sim_fill_table(a.table, 0, 1, 0, SIM_FAST_TIMERS);
    // Copying slot 0 onto slot 1 gives two timeslots the same link set and link.
    a.table[0].slots[1] = a.table[0].slots[0];
    EXPECT_LT(tarnel_emu_card_ioctl(a.card, TARNEL_IOCS_OPSPARMS, addr(a.table)), 0);
    // With a distinct link number, the same table is accepted.
    a.table[0].slots[1].link = 1;
    EXPECT_EQ(tarnel_emu_card_ioctl(a.card, TARNEL_IOCS_OPSPARMS, addr(a.table)), 0);
}

TEST_F(SimPair, CommandsNamingAnUnknownLinkOrBadRecordAreRefused) {
    open_pair();
    // Link state control: a link set / link pair the facility table does not hold.
    for (auto req : {TARNEL_IOCS_POWER_ON, TARNEL_IOCS_START, TARNEL_IOCS_STOP, TARNEL_IOCS_EMERGENCY,
                     TARNEL_IOCS_EMERGENCY_CEASES}) {
        SCOPED_TRACE(req);
        // The pairs (1,1) and (2,0) are absent from the table. -1, 248 and 16 fall outside the
        // ranges that the facility table checks enforce.
        for (auto pair : {std::pair{1, 1}, std::pair{2, 0}, std::pair{-1, 0}, std::pair{248, 0}, std::pair{1, 16}}) {
            lsc_request_rec r{pair.first, pair.second, -1};
            EXPECT_LT(tarnel_emu_card_ioctl(a.card, req, addr(&r)), 0);
        }
        // A zero argument address is refused for every link control request.
        EXPECT_LT(tarnel_emu_card_ioctl(a.card, req, 0), 0);
    }
    // A link must be powered before it can be started, stopped or sent on.
    EXPECT_LT(lsc(a, TARNEL_IOCS_START), 0);
    // Stop and PUTMSU are refused as well while the link has not been powered on.
    EXPECT_LT(lsc(a, TARNEL_IOCS_STOP), 0);
    EXPECT_LT(put_msu(a, sim_msu(10, 0)), 0);
    ASSERT_EQ(lsc(a, TARNEL_IOCS_POWER_ON), 0);
    // A repeated power-on is accepted and changes nothing visible here.
    EXPECT_EQ(lsc(a, TARNEL_IOCS_POWER_ON), 0);   // again: no harm

    // PUTMSU: the buffer's link must match the timeslot; MSU length 3..273.
    struct {
        const char* what;
        // length counts five octets beyond the MSU octets, as the delivery checks elsewhere show.
        // So 7 is a 2-octet MSU and 279 is a 274-octet one, each just outside 3..273.
        int facility, slot, linkset, link, length;
    } puts[] = {
        {"link set differs", 0, 0, 2, 0, 20},
        {"link differs", 0, 0, 1, 1, 20},
        {"slot not configured", 0, 1, 1, 0, 20},
        {"facility out of range", 8, 0, 1, 0, 20},
        {"negative slot", 0, -1, 1, 0, 20},
        {"two MSU octets", 0, 0, 1, 0, 7},
        {"274 MSU octets", 0, 0, 1, 0, 279},
        {"negative length", 0, 0, 1, 0, -5},
    };
    for (const auto& c : puts) {
        SCOPED_TRACE(c.what);
        msu_bfr m{};
        m.facility = c.facility, m.slot = c.slot, m.linkset = c.linkset, m.link = c.link, m.length = c.length;
        EXPECT_LT(tarnel_emu_card_ioctl(a.card, TARNEL_IOCS_PUTMSU, addr(&m)), 0);
        // A record with a valid length but bad addressing is also refused by GETRETRIEVED, which
        // checks the same link fields.
        if (c.length == 20) {
            EXPECT_LT(tarnel_emu_card_ioctl(a.card, TARNEL_IOCX_GETRETRIEVED, addr(&m)), 0);
        }
    }
    // None of the refused records reached the transmit queue.
    EXPECT_EQ(link_of(a)->count, 0u);
    // Both ends of the MSU length range, 3 and 273 octets, are accepted.
    EXPECT_EQ(put_msu(a, sim_msu(3, 0)), 0);
    EXPECT_EQ(put_msu(a, sim_msu(273, 0)), 0);

    // Retrieval control: mode 0xFF or 0x00, a configured timeslot, octet 3 zero.
    EXPECT_LT(tarnel_emu_card_ioctl(a.card, TARNEL_IOCS_RETRIEVAL, retrieval_control(0x01, 0, 0)), 0);
    // A nonzero value in either of the other two arguments names a timeslot the card does not
    // have.
    EXPECT_LT(tarnel_emu_card_ioctl(a.card, TARNEL_IOCS_RETRIEVAL, retrieval_control(0xFF, 0, 1)), 0);
    EXPECT_LT(tarnel_emu_card_ioctl(a.card, TARNEL_IOCS_RETRIEVAL, retrieval_control(0xFF, 1, 0)), 0);
    // Bit 24 sets octet 3 of the control word, counting from zero, which must be zero.
    EXPECT_LT(tarnel_emu_card_ioctl(a.card, TARNEL_IOCS_RETRIEVAL, retrieval_control(0xFF, 0, 0) | 0x1000000UL), 0);
    EXPECT_EQ(tarnel_emu_card_ioctl(a.card, TARNEL_IOCS_RETRIEVAL, retrieval_control(0xFF, 0, 0)), 0);

    // BSNT of a link the card does not have.
    bsnt_request_rec q{1, 1, 0, 0};
    // Link 1 of link set 1 is not in the table, so the request is refused rather than answered.
    EXPECT_LT(tarnel_emu_card_ioctl(a.card, TARNEL_IOCX_GETBSNT, addr(&q)), 0);
    q.link = 0;
    EXPECT_EQ(tarnel_emu_card_ioctl(a.card, TARNEL_IOCX_GETBSNT, addr(&q)), 0);
    // Status 1 is the "no BSNT" answer, which is expected because this link has never failed.
    EXPECT_EQ(q.status, 1);

    // Requests the module does not know.
    EXPECT_LT(tarnel_emu_card_ioctl(a.card, 0x40043701UL, addr(&q)), 0);
    EXPECT_LT(tarnel_emu_card_ioctl(a.card, 0x4004370EUL, addr(&q)), 0);
    // A known request with a zero argument address is still refused.
    EXPECT_LT(tarnel_emu_card_ioctl(a.card, TARNEL_IOCG_GETMSU, 0), 0);
}

TEST_F(SimPair, FullTransmitBufferRefusesTheMsu) {
    sim_link_opts o;
    // A four-slot buffer with congestion thresholds that fit inside it.
    o.extra = "buffer 4 onset 3 cease 1";
    open_pair(o, o);
    // The link is powered but never started, so nothing drains and each MSU put stays queued.
    ASSERT_EQ(lsc(a, TARNEL_IOCS_POWER_ON), 0);
    for (int i = 0; i < 4; i++) ASSERT_EQ(put_msu(a, sim_msu(10, i)), 0);
    // The fifth MSU finds the buffer full and is refused without being queued.
    EXPECT_LT(put_msu(a, sim_msu(10, 4)), 0);
    EXPECT_EQ(link_of(a)->count, 4u);
}

TEST_F(SimPair, BsntOffConfigurationNeverOffersABsnt) {
    for (const char* setting : {"bsnt on\n", "bsnt off\n"}) {
        SCOPED_TRACE(setting);
        sim_link_opts o;
        o.card_lines = setting;
        // Only A's card gets the bsnt line. B keeps its defaults.
        open_pair(o, {});
        bring_up();
        ASSERT_EQ(put_msu(b, sim_msu(10, 1)), 0);
        ASSERT_TRUE(run_until([&] { return msgs(a, MSG_TYPE_MSU).size() == 1; }, 1000));
        ASSERT_EQ(lsc(b, TARNEL_IOCS_STOP), 0);
        ASSERT_TRUE(run_until([&] { return !msgs(a, OUT_OF_SERVICE).empty(); }, 1000));
        bsnt_request_rec r{1, 0, 9, 9};
        ASSERT_EQ(tarnel_emu_card_ioctl(a.card, TARNEL_IOCX_GETBSNT, addr(&r)), 0);
        // setting[6] is 'n' for "bsnt on" and 'f' for "bsnt off". The status is 2, offering a
        // BSNT, only when it is on.
        EXPECT_EQ(r.status, setting[6] == 'n' ? 2 : 1);
        // The BSNT field reads 0 in both cases.
        EXPECT_EQ(r.bsnt, 0);   // the one MSU from B had FSN 0
        // The fixture is torn down and rebuilt so that each setting starts with new cards and
        // ports.
        TearDown();
        a = sim_side{};
        b = sim_side{};
        SetUp();
    }
}

TEST_F(SimPair, DefaultBufferHoldsAFullWindowAndAsManyWaiting) {
    open_pair();
    ASSERT_EQ(lsc(a, TARNEL_IOCS_POWER_ON), 0);
    // The default capacity is two windows plus two.
    EXPECT_EQ(link_of(a)->capacity, 2u * MTP2_WINDOW + 2);
    // Near-maximum MSUs show that the limit counts MSUs, not octets.
    for (int i = 0; i < 2 * MTP2_WINDOW + 2; i++) ASSERT_EQ(put_msu(a, sim_msu(272, i)), 0) << i;
    EXPECT_LT(put_msu(a, sim_msu(272, 999)), 0);
}

TEST_F(SimPair, OnsetAboveTheDefaultBufferSizesTheBuffer) {
    struct {
        const char* options;
        std::uint32_t capacity;
    } cases[] = {{"", 128}, {"onset 256 cease 128", 256}, {"buffer 300 onset 256 cease 128", 300},
                 {"buffer 64 onset 32 cease 16", 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        std::string conf = "link 0 0 127.0.0.1:" + std::to_string(sim_free_udp_port()) + " 127.0.0.1:" +
                           std::to_string(sim_free_udp_port()) + " " + c.options + "\n";
        char why[256] = "";
        tarnel_emu_card* card = tarnel_emu_card_open(sim_write_file(dir, "b.conf", conf).c_str(), why, sizeof(why));
        ASSERT_NE(card, nullptr) << why;
        EXPECT_EQ(tarnel_emu_card_link(card, 0, 0)->capacity, c.capacity);
        tarnel_emu_card_close(card);
    }
}

// A card of 31 links whose alignment timers T2 all differ, started together
// and never answered: each link fails when its own T2 has run, in the order
// of the timers, though a poll only visits the links that are due.
TEST_F(SimPair, EveryLinkOfACardMeetsItsOwnDeadline) {
    // One link per timeslot of facility 0.
    constexpr int N = SLOTS_PER_FACILITY;
    std::string conf;
    for (int s = 0; s < N; s++)
        conf += "link 0 " + std::to_string(s) + " 127.0.0.1:" + std::to_string(sim_free_udp_port()) +
                " 127.0.0.1:" + std::to_string(sim_free_udp_port()) + " rate 0\n";
    char why[256] = "";
    tarnel_emu_card* card = tarnel_emu_card_open(sim_write_file(dir, "many.conf", conf).c_str(), why, sizeof(why));
    ASSERT_NE(card, nullptr) << why;
    facility_rec table[MAX_FACILITIES];
    sim_fill_table(table, 0, 0, 0, SIM_FAST_TIMERS);
    std::uint32_t t2_us[N];
    for (int s = 0; s < N; s++) {
        // Every slot starts as a copy of slot 0 and then gets its own link set, link and interface
        // name, so the table passes the duplicate checks.
        facility_slot* fs = &table[0].slots[s];
        *fs = table[0].slots[0];
        // For example, slot s becomes link set s / LINKS_PER_LINKSET and link s %
        // LINKS_PER_LINKSET, so consecutive slots fill one link set before moving to the next.
        fs->linkset = s / LINKS_PER_LINKSET;
        fs->link = s % LINKS_PER_LINKSET;
        std::snprintf(fs->if_name, sizeof(fs->if_name), "w1g%d", s + 1);
        // Because 7 and 31 share no factor, (s*7) % 31 takes each value 0..30 exactly once. For
        // example, s = 5 gives 35 % 31 = 4, so T2 is 30000 + 4 * 5000 = 50000 µs.
        t2_us[s] = 30000 + static_cast<std::uint32_t>((s * 7) % N) * 5000;   // 30..180 ms, all different
        // Timer entries are indexed from zero, hence MTP2_T2 - 1.
        fs->mtp2_timers[MTP2_T2 - 1] = t2_us[s];
    }
    ASSERT_EQ(tarnel_emu_card_ioctl(card, TARNEL_IOCS_OPSPARMS, addr(table)), 0);
    // Deadlines are measured from just before the first start.
    const std::uint64_t start = sim_now_ms();
    for (int s = 0; s < N; s++) {
        lsc_request_rec r{s / LINKS_PER_LINKSET, s % LINKS_PER_LINKSET, -1};
        ASSERT_EQ(tarnel_emu_card_ioctl(card, TARNEL_IOCS_POWER_ON, addr(&r)), 0);
        ASSERT_EQ(tarnel_emu_card_ioctl(card, TARNEL_IOCS_START, addr(&r)), 0);
    }
    std::vector<int> failed;
    std::uint64_t failed_ms[N] = {};
    // The loop polls without sleeping until every link has reported or 5 s have passed.
    while (failed.size() < N && sim_now_ms() < start + 5000) {
        msu_bfr m;
        int rc = tarnel_emu_card_ioctl(card, TARNEL_IOCG_GETMSU, addr(&m));
        ASSERT_GE(rc, 0);
        // An answer of 0 means nothing was ready on this poll, so polling continues.
        if (rc == 0) continue;
        // Every report in this test must be of this one type, since the links can only fail
        // alignment.
        ASSERT_EQ(m.msg_type, 301);
        // The report's slot identifies which link failed.
        const int s = m.slot;
        failed_ms[s] = sim_now_ms();
        failed.push_back(s);
    }
    ASSERT_EQ(failed.size(), static_cast<std::size_t>(N));
    for (std::size_t i = 0; i < failed.size(); i++) {
        const int s = failed[i];
        // The time is in whole milliseconds, so T2 is truncated to milliseconds for the
        // comparison.
        EXPECT_GE(failed_ms[s] - start, t2_us[s] / 1000) << "slot " << s << " failed before its T2";
        if (i > 0) {
            // Each failure must come from a link with a longer T2 than the one before it, which
            // holds only if every link is served at its own deadline.
            EXPECT_LT(t2_us[failed[i - 1]], t2_us[s]) << "slot " << s << " out of the order of its T2";
        }
    }
    tarnel_emu_card_close(card);
}
