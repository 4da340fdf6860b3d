// The daemon's side of the MTP2 card module against the recording fake: exact
// requests and record bytes of every command, the drain loop, every message
// type's action and release id, and the fatal lines of every failure that
// ends the process (a refused MSU does not: tests/test_congestion.cpp).
//
// Release ids are read with the pool's release observer (release_watch).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/init.hpp"
#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_mtp2_if.hpp"
#include "tests/fake_tarnel.hpp"
#include "tests/test_support.hpp"

namespace {
// Every log line of this module carries this prefix after its level letter.
const std::string IF = "mtp3_mtp2_if:";

// Turns words into the little-endian octets the fake records. A negative word such as -1 becomes
// FF FF FF FF.
std::vector<std::uint8_t> le32s(std::initializer_list<std::int32_t> words) {
    std::vector<std::uint8_t> out;
    for (std::int32_t w : words) {
        const auto u = static_cast<std::uint32_t>(w);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
    }
    return out;
}


class Mtp2IfTest : public VelarnTest {
protected:
    // Linkset 3 is made a card linkset and facility 0 is marked configured, so the drain and load
    // paths talk to the fake. Linkset 4 keeps type 0 for the failure test.
    void SetUp() override {
        velarn_test_reset(3);
        fake_tarnel_install();
        tarnel_fd = 9;
        facility_table[0].configured = -1;
        box_config.linksets[3].facility_type = FACILITY_TYPE_CARD;
    }
    // Removes the fake backend so it cannot carry over into other tests.
    void TearDown() override { set_tarnel_backend(nullptr); }
};
}  // namespace

// ---------------------------------------------------------------- drain loop

TEST_F(Mtp2IfTest, WithoutFacilityZeroNothingIsAskedNorTaken) {
    // With facility 0 unconfigured, neither entry point calls the module or takes a buffer.
    facility_table[0].configured = 0;
    transfer_card_L2_to_L3();
    report_card_link_load();
    EXPECT_TRUE(fake_tarnel.calls.empty());
    EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
    EXPECT_TRUE(log_lines().empty()) << dump_log();
}

TEST_F(Mtp2IfTest, NothingPendingTakesOneBufferAndReleasesItWithId100) {
    // An empty queue still costs one GETMSU, handed the pool's first buffer, which goes back to
    // the pool.
    transfer_card_L2_to_L3();
    ASSERT_EQ(fake_tarnel.calls.size(), 1u);
    EXPECT_EQ(fake_tarnel.calls[0].request, TARNEL_IOCG_GETMSU);
    EXPECT_EQ(fake_tarnel.calls[0].value, reinterpret_cast<unsigned long>(mtp3_bpool_base()));
    EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
    EXPECT_TRUE(log_lines().empty()) << dump_log();

    // The watch sits on the pool base because the empty pass used that buffer. Its release id for
    // an empty answer is 100.
    release_watch w(mtp3_bpool_base());
    transfer_card_L2_to_L3();
    EXPECT_EQ(w.id(), 100);
}

TEST_F(Mtp2IfTest, ThreePendingAreDeliveredInOnePassInOrder) {
    fake_tarnel.getmsu.push_back(fake_msg(RX_CONGEST_ONSET, 1, 2, 3, 4));
    fake_tarnel.getmsu.push_back(fake_msg(FACILITY_CONNECTED, 0, 5, 0, 0));
    fake_tarnel.getmsu.push_back(fake_msg(RX_CONGEST_CEASE, 1, 2, 3, 4));
    transfer_card_L2_to_L3();
    // The loop asks until an answer of 0, so three pending messages take four calls. They are
    // logged in the order queued.
    EXPECT_EQ(fake_tarnel_calls(TARNEL_IOCG_GETMSU).size(), 4u);  // the fourth answers 0
    EXPECT_EQ(fake_tarnel.calls.size(), 4u);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "W:" + IF + "inject_L2_to_L3:link rx congest ONSET:facility/slot/ls/link:1:2:3:4",
                               "W:" + IF + "inject_L2_to_L3:facility connected:facility/slot:0:5",
                               "W:" + IF + "inject_L2_to_L3:link rx congest CEASE:facility/slot/ls/link:1:2:3:4",
                           }));
    EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
    EXPECT_EQ(mtp3_baudit(), 0);
}

TEST_F(Mtp2IfTest, ReceivedMsuIsHandedOnAndNotReleasedHere) {
    fake_tarnel.getmsu.push_back(fake_msu(0, 1, 3, 4, {0x85, 0x01, 0x00, 0x00, 0x00, 0x11}));
    // The MSU goes on to MTP3, so the loop asks once more and logs no warning or fatal line of its
    // own.
    transfer_card_L2_to_L3();
    EXPECT_EQ(fake_tarnel_calls(TARNEL_IOCG_GETMSU).size(), 2u);
    EXPECT_TRUE(lines_starting("W:" + IF).empty()) << dump_log();
    EXPECT_TRUE(lines_starting("F:").empty()) << dump_log();
}

TEST_F(Mtp2IfTest, GetMsuFailureIsFatal) {
    // -1 is logged as unsigned, 4294967295.
    fake_tarnel.result[TARNEL_IOCG_GETMSU] = -1;
    EXPECT_EQ(expect_fatal([] { transfer_card_L2_to_L3(); }),
              "F:" + IF + "transfer_card_L2_to_L3:failed:ioctl TARNEL_IOCG_GETMSU:retval:4294967295");
}

// ---------------------------------------------------------------- message types

TEST_F(Mtp2IfTest, EveryMessageTypeTakesItsActionAndReleaseId) {
    const std::string W = "W:" + IF + "inject_L2_to_L3:";
    // Types with no line of their own share release id 101. Each other type has its own id from
    // 102 to 112, and its line carries the message's fields.
    struct {
        int type;
        std::string line;  // "" for none of this module's own
        int release_id;
    } cases[] = {
        {IN_SERVICE, "", 101},
        {OUT_OF_SERVICE, "", 101},
        {STATUS_302, "", 101},
        {STATUS_303, "", 101},
        {RTB_CLEARED, W + "RTB_CLEARED msg not handled yet:fac/slot/ls/link:1:2:3:4", 102},
        {RX_BUF_CLEARED, W + "RX_BUF_CLEARED msg not handled yet:fac/slot/ls/link:1:2:3:4", 103},
        {RETRIEVAL_COMPLETE, W + "RETRIEVAL_COMPLETE msg not handled yet:fac/slot/ls/link:1:2:3:4", 106},
        {TX_CONGEST_ONSET, W + "link tx congest ONSET:facility/slot/ls/link:1:2:3:4", 107},
        {RX_CONGEST_ONSET, W + "link rx congest ONSET:facility/slot/ls/link:1:2:3:4", 108},
        {TX_CONGEST_CEASE, W + "link tx congest CEASE:facility/slot/ls/link:1:2:3:4", 109},
        {RX_CONGEST_CEASE, W + "link rx congest CEASE:facility/slot/ls/link:1:2:3:4", 110},
        {FACILITY_CONNECTED, W + "facility connected:facility/slot:1:2", 111},
        {FACILITY_NOT_CONNECTED, W + "facility not connected:facility/slot:1:2", 112},
    };
    for (const auto& c : cases) {
        // The type's line, and the buffer is back in the pool under the type's id.
        velarn_test_reset(3);
        msu_bfr* b = mtp3_balloc();
        const msu_bfr m = fake_msg(c.type, 1, 2, 3, 4);
        // Copies the fake message except its first 12 bytes, so the buffer keeps the leading bytes
        // mtp3_balloc left while carrying the type and fields.
        std::memcpy(reinterpret_cast<std::uint8_t*>(b) + 12, reinterpret_cast<const std::uint8_t*>(&m) + 12,
                    sizeof m - 12);
        release_watch w(b);
        inject_L2_to_L3(b);
        EXPECT_EQ(w.id(), c.release_id) << c.type;
        EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE) << c.type;
        if (!c.line.empty()) {
            EXPECT_EQ(log_lines(), std::vector<std::string>{c.line}) << c.type;
        }
        EXPECT_TRUE(lines_starting("F:").empty()) << c.type << "\n" << dump_log();
    }
}

TEST_F(Mtp2IfTest, TransmitCongestionOnsetAndCease) {
    ls_link& l = box_config.linksets[3].links[4];
    fake_tarnel.getmsu.push_back(fake_msg(TX_CONGEST_ONSET, 1, 2, 3, 4));
    transfer_card_L2_to_L3();
    // ONSET sets tx_congested to -1 on linkset 3 link 4 only. CEASE sets it back to 0.
    EXPECT_EQ(l.tx_congested, -1);
    EXPECT_EQ(box_config.linksets[3].links[5].tx_congested, 0);
    fake_tarnel.getmsu.push_back(fake_msg(TX_CONGEST_CEASE, 1, 2, 3, 4));
    transfer_card_L2_to_L3();
    EXPECT_EQ(l.tx_congested, 0);
    EXPECT_EQ(lines_starting("W:").size(), 2u);
}

TEST_F(Mtp2IfTest, CongestionForLinkOutsideTheTablesTouchesNothing) {
    // Linkset 248 and link 16 lie past the tables, as do negatives, which print as unsigned. The
    // event line is still logged, followed by the range line, and the buffer comes back.
    for (auto [ls, link] : {std::pair{248, 0}, std::pair{-1, 0}, std::pair{3, 16}, std::pair{3, -1}}) {
        clear_log();
        fake_tarnel.getmsu.push_back(fake_msg(TX_CONGEST_ONSET, 1, 2, ls, link));
        transfer_card_L2_to_L3();
        const std::string v = ":1:2:" + std::to_string(static_cast<unsigned>(ls)) + ":" +
                              std::to_string(static_cast<unsigned>(link));
        EXPECT_EQ(log_lines(), (std::vector<std::string>{
                                   "W:" + IF + "inject_L2_to_L3:link tx congest ONSET:facility/slot/ls/link" + v,
                                   "W:" + IF + "inject_L2_to_L3:link out of range:fac/slot/ls/link" + v,
                               }));
        EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
    }
}

TEST_F(Mtp2IfTest, MessagesThatEndTheProcess) {
    // Each of these ends the process with a single fatal line and nothing logged before it. An
    // unknown type logs its number, with -1 shown as 4294967295.
    struct {
        int type;
        std::string line;
    } cases[] = {
        {MSG_TYPE_BSNT, "F:" + IF + "inject_L2_to_L3:BSNT msg not handled with reply msg:fac/slot/ls/link:1:2:3:4"},
        {RETRIEVED_MESSAGES,
         "F:" + IF + "inject_L2_to_L3:RETRIEVED_MESSAGES msg not handled with reply msg:fac/slot/ls/link:1:2:3:4"},
        {299, "F:" + IF + "inject_L2_to_L3:msg invalid:299"},
        {316, "F:" + IF + "inject_L2_to_L3:msg invalid:316"},
        {0, "F:" + IF + "inject_L2_to_L3:msg invalid:0"},
        {-1, "F:" + IF + "inject_L2_to_L3:msg invalid:4294967295"},
    };
    for (const auto& c : cases) {
        clear_log();
        fake_tarnel.getmsu.push_back(fake_msg(c.type, 1, 2, 3, 4));
        EXPECT_EQ(expect_fatal([] { transfer_card_L2_to_L3(); }), c.line);
        EXPECT_EQ(log_lines().size(), 1u) << dump_log();
    }
}

// ---------------------------------------------------------------- link state control

TEST_F(Mtp2IfTest, LinkStateControlCommands) {
    struct {
        int command;
        unsigned long request;
    } cases[] = {
        {LSC_POWER_ON, TARNEL_IOCS_POWER_ON},       {LSC_START, TARNEL_IOCS_START},
        {LSC_STOP, TARNEL_IOCS_STOP},               {LSC_EMERGENCY, TARNEL_IOCS_EMERGENCY},
        {LSC_EMERGENCY_CEASES, TARNEL_IOCS_EMERGENCY_CEASES},
    };
    for (const auto& c : cases) {
        fake_tarnel_reset();
        clear_log();
        // Each command sends one record of three little-endian words: linkset, link and caller. A
        // caller of -1 becomes FF FF FF FF.
        lsc(3, 7, c.command, 130);
        lsc(3, 15, c.command, -1);
        ASSERT_EQ(fake_tarnel.calls.size(), 2u) << c.command;
        EXPECT_EQ(fake_tarnel.calls[0].request, c.request);
        EXPECT_EQ(fake_tarnel.calls[0].record, le32s({3, 7, 130}));
        EXPECT_EQ(fake_tarnel.calls[1].request, c.request);
        EXPECT_EQ(fake_tarnel.calls[1].record, le32s({3, 15, -1}));
        EXPECT_EQ(fake_tarnel.calls[0].value, fake_tarnel.calls[1].value);  // one record, reused
        const std::string cause = "I:" + IF + "card_lsc:cause:" + std::to_string(c.command);
        // Each successful call logs its command number as the cause.
        EXPECT_EQ(log_lines(), (std::vector<std::string>{cause, cause}));
    }
}

TEST_F(Mtp2IfTest, LinkStateControlFailures) {
    // Linkset 4 was left at type 0, so lsc stops and reports 0. Once the type is set to 91, it
    // reports 91.
    EXPECT_EQ(expect_fatal([] { lsc(4, 7, LSC_START, 130); }),
              "F:" + IF + "lsc:illegal facility type:fac-type/linkset/link/cause/caller:0:4:7:1:130");
    box_config.linksets[4].facility_type = 91;
    EXPECT_EQ(expect_fatal([] { lsc(4, 7, LSC_START, -1); }),
              "F:" + IF + "lsc:illegal facility type:fac-type/linkset/link/cause/caller:91:4:7:1:4294967295");
    // Commands 3, 4, 7 and -1 are refused by card_lsc before any request reaches the fake.
    for (int command : {3, 4, 7, -1}) {
        EXPECT_EQ(expect_fatal([command] { lsc(3, 7, command, 130); }),
                  "F:" + IF + "card_lsc:llegal cause:ls/lnk/cause/caller:3:7:" +
                      std::to_string(static_cast<unsigned>(command)) + ":130");
    }
    EXPECT_TRUE(fake_tarnel.calls.empty());

    // A nonzero result, 1 or -1, is fatal. The line carries the result and LSC_STOP's logged value
    // 2.
    for (int result : {1, -1}) {
        fake_tarnel.result[TARNEL_IOCS_STOP] = result;
        EXPECT_EQ(expect_fatal([] { card_lsc(3, 7, LSC_STOP, 130); }),
                  "F:" + IF + "card_lsc:ioctl failed:retval/cause:" + std::to_string(static_cast<unsigned>(result)) +
                      ":2");
    }
    // No cause line is logged for a refused or failed command.
    EXPECT_TRUE(lines_starting("I:").empty());
}

TEST_F(Mtp2IfTest, BsntRetrieval) {
    ls_link& l = box_config.linksets[3].links[7];
    fake_tarnel.bsnt_status = 1;
    fake_tarnel.bsnt_value = 0x55;
    // Status 1 answers 0 and leaves bsnt_valid at 0. Status 2 answers -1 and sets bsnt_valid to
    // -1.
    EXPECT_EQ(lsc_retrieve_bsnt(3, 7, 130), 0);
    EXPECT_EQ(l.bsnt_valid, 0);

    fake_tarnel.bsnt_status = 2;
    fake_tarnel.bsnt_value = 0x66;
    EXPECT_EQ(lsc_retrieve_bsnt(200, 9, 130), -1);
    EXPECT_EQ(box_config.linksets[200].links[9].bsnt_valid, -1);

    const auto calls = fake_tarnel_calls(TARNEL_IOCX_GETBSNT);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].record, (std::vector<std::uint8_t>{200, 9, 0x55, 1}));  // octets 2, 3: previous answer

    fake_tarnel.bsnt_status = 1;
    // Status 1 again clears the bsnt_valid that the previous call set.
    EXPECT_EQ(lsc_retrieve_bsnt(200, 9, 130), 0);  // not retrievable any more
    EXPECT_EQ(box_config.linksets[200].links[9].bsnt_valid, 0);

    fake_tarnel.result[TARNEL_IOCX_GETBSNT] = -5;
    // -5 is logged as 4294967291.
    EXPECT_EQ(expect_fatal([] { lsc_retrieve_bsnt(3, 7, 130); }),
              "F:" + IF + "lsc_retrieve_bsnt:failed:ioctl TARNEL_IOCX_GETBSNT:retval:4294967291");
}

// ---------------------------------------------------------------- transmit

TEST_F(Mtp2IfTest, SendHandsTheBufferDownAndReleasesIt) {
    msu_bfr* b = mtp3_balloc();
    b->facility = 1;
    b->slot = 2;
    b->linkset = 3;
    b->link = 4;
    b->length = 11;
    const std::uint8_t msu[] = {0x85, 0x10, 0x20, 0x30, 0x40, 0xAA};
    std::memcpy(b->data + 3, msu, sizeof msu);
    // The request carries the buffer's own address, and the fake copies it while in_use is still
    // -1. Afterwards the buffer is back in the pool and one MARK line is logged.
    txc_send_msu(b);

    ASSERT_EQ(fake_tarnel.calls.size(), 1u);
    EXPECT_EQ(fake_tarnel.calls[0].request, TARNEL_IOCS_PUTMSU);
    EXPECT_EQ(fake_tarnel.calls[0].value, reinterpret_cast<unsigned long>(b));  // no copy: the buffer itself
    const msu_bfr sent = fake_tarnel_sent().at(0);
    EXPECT_EQ(sent.facility, 1);
    EXPECT_EQ(sent.slot, 2);
    EXPECT_EQ(sent.linkset, 3);
    EXPECT_EQ(sent.link, 4);
    EXPECT_EQ(sent.length, 11);
    EXPECT_EQ(std::memcmp(sent.data + 3, msu, sizeof msu), 0);
    EXPECT_EQ(sent.in_use, -1);  // still the daemon's while the module copies it
    EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"I:" + IF + "txc_send_msu:MARK:0"}));

    msu_bfr* c = mtp3_balloc();
    release_watch w(c);
    txc_send_msu(c);
    // A buffer released by the send path carries id 200.
    EXPECT_EQ(w.id(), 200);
}

// ---------------------------------------------------------------- link load

TEST_F(Mtp2IfTest, LinkLoadReport) {
    // Nothing filled: the first entry still reads -1.
    report_card_link_load();
    auto calls = fake_tarnel_calls(TARNEL_IOCG_GETOPM);
    ASSERT_EQ(calls.size(), 1u);
    // The fake leaves the first entry's linkset word at -1.
    EXPECT_EQ(std::vector<std::uint8_t>(calls[0].record.begin(), calls[0].record.begin() + 4), le32s({-1}));
    EXPECT_TRUE(log_lines().empty()) << dump_log();

    // Each entry lists linkset, link, total octets and MSU octets. Utilisation is MSU octets as a
    // percentage of the total, so 250 of 1000 gives 25. A zero total gives -1. The entry with
    // linkset -1 ends the list, so only three lines appear.
    fake_tarnel.load = {{0, 1, 1000, 250}, {3, 15, 0, 0}, {247, 0, 4000000000u, 4000000000u}, {-1, 0, 0, 0}};
    report_card_link_load();
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "R:link util:ls 0:link 1:msu oc 250:tot oc 1000:util 25",
                               "R:link util:ls 3:link 15:msu oc 0:tot oc 0:util -1",
                               "R:link util:ls 247:link 0:msu oc 4000000000:tot oc 4000000000:util 100",
                           }));

    clear_log();
    fake_tarnel.load.clear();
    // All 248 entries are filled and none is -1, so every one is reported.
    for (int i = 0; i < LINK_LOAD_ENTRIES; ++i) fake_tarnel.load.push_back({i, 0, 100, 1});
    report_card_link_load();
    EXPECT_EQ(lines_starting("R:").size(), 248u);

    // A failing GETOPM ends the process.
    fake_tarnel.result[TARNEL_IOCG_GETOPM] = -1;
    EXPECT_EQ(expect_fatal([] { report_card_link_load(); }),
              "F:" + IF + "report_card_link_load:failed:ioctl TARNEL_IOCG_GETOPM,:retval:4294967295");
}
