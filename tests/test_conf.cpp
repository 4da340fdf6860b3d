// Configuration file reader: lexical rules, token kinds and the exact fatal
// line of every malformed token.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "common/conf.hpp"
#include "tests/test_support.hpp"

namespace {
class ConfTest : public VelarnTest {
protected:
    std::string path;
    void SetUp() override {
        VelarnTest::SetUp();
        char tmpl[] = "/tmp/velarn_conf_XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path = tmpl;
    }
    void TearDown() override { unlink(path.c_str()); }
    void open_text(const std::string& text) {
        FILE* f = std::fopen(path.c_str(), "w");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        open_conf_file(path.c_str());
    }
};

// Traces the skip rules on this text: the comment line, the empty line, the whitespace-only line
// and the indented comment are all skipped, so "12" is the first data token. "#" counts as a
// comment only where it is the line's first non-blank character, which is why "12 # 7" gives the
// three tokens 12, "#" and 7.
TEST_F(ConfTest, DataLinesSkipCommentsBlanksAndIndentation) {
    open_text("# comment\n\n   \t \n  \t# indented comment\n\t  12 # 7\n[GLOBAL]x y\nlast 5");
    // As the calls in this file show, a second argument of 0 starts on the next data line and 1
    // continues the current one. Here 0 skips to the "12 # 7" line.
    EXPECT_EQ(get_uint32_t("first", 0), 12u);
    char* hash = conf_next_token(1);
    ASSERT_NE(hash, nullptr);
    EXPECT_STREQ(hash, "#");                 // "#" after a token is an ordinary token
    EXPECT_EQ(get_uint32_t("second", 1), 7u);
    EXPECT_EQ(conf_next_token(1), nullptr);  // line used up
    // "[GLOBAL]x y" matches. The next read with 0 then gets "last", so the rest of the matched
    // line ("x y") is dropped, not returned.
    EXPECT_NE(find_symbol("[GLOBAL]"), 0);   // compared over the tag's length only
    EXPECT_STREQ(conf_next_token(0), "last");
    EXPECT_EQ(get_uint32_t("no newline at end", 1), 5u);
    // Past the last line the reader returns null instead of failing.
    EXPECT_EQ(find_data_string(), nullptr);
}

TEST_F(ConfTest, FindSymbolConsumesAnUnmatchedLineAndIsFatalAtEof) {
    velarn_test_reset(12);
    open_text("foo bar\n[CLI]\n");
    // The first call reads "foo bar", does not match it, logs it and returns 0 with that line
    // consumed. The second call therefore finds "[CLI]" on the following line.
    EXPECT_EQ(find_symbol("[CLI]"), 0);
    EXPECT_TRUE(has_line("I:../common/conf:find_symbol:token not found:foo bar")) << dump_log();
    EXPECT_TRUE(has_line("I:../common/conf:find_data_string:fgets:foo bar"));
    EXPECT_NE(find_symbol("[CLI]"), 0);
    // With no lines left, a lookup is fatal and names the symbol it wanted.
    EXPECT_EQ(expect_fatal([] { find_symbol("[CROSSLINK]"); }),
              "F:../common/conf:find_symbol:EOF found when looking for:[CROSSLINK]");
}

// 1023 'a' characters fill one read exactly, so the piece is 1023 long. "7 8" is left over and is
// served as a separate line, which is why 7 is reached with 0 (new line) and 8 with 1.
TEST_F(ConfTest, LongLineIsReadInPieces) {
    std::string first(1023, 'a');
    open_text(first + "7 8\n9\n");
    char* t = conf_next_token(0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::strlen(t), 1023u);
    // The 1023-character piece holds no second token.
    EXPECT_EQ(conf_next_token(1), nullptr);
    EXPECT_EQ(get_uint32_t("piece", 0), 7u);  // the rest of the line is a line of its own
    EXPECT_EQ(get_uint32_t("piece", 1), 8u);
    EXPECT_EQ(get_uint32_t("next", 0), 9u);
}

// Both a missing path and a directory must be fatal, and the message ends with the system error
// text.
TEST_F(ConfTest, OpenFailureIsFatal) {
    EXPECT_EQ(expect_fatal([] { open_conf_file("/nonexistent/velarn.conf"); }),
              "F:../common/conf:open_conf_file:fopen failed:/nonexistent/velarn.conf:No such file or directory");
    // A directory opens, but would read as an empty file.
    EXPECT_EQ(expect_fatal([] { open_conf_file("/tmp"); }),
              "F:../common/conf:open_conf_file:fopen failed:/tmp:Is a directory");
}

// Trace: "end" and "endless" both give -1, because matching is by prefix, then 42. With "na" as
// the end string, "na" and "nax" give -1, then 3. The next line's 4294967296 (2^32) has no end
// string to match and is clamped.
TEST_F(ConfTest, IndexEndStringsAndValues) {
    open_text("end\nendless\n42 na nax 3\n4294967296\n");
    EXPECT_EQ(get_index(0, "end", "l"), -1);
    EXPECT_EQ(get_index(0, "end", "l"), -1);  // any token starting with the end string
    EXPECT_EQ(get_index(0, "end", "l"), 42);
    EXPECT_EQ(get_index(1, "na", "l"), -1);
    EXPECT_EQ(get_index(1, "na", "l"), -1);
    EXPECT_EQ(get_index(1, nullptr, "l"), 3);
    EXPECT_EQ(get_index(0, nullptr, "l"), 2147483647);  // held, never wraps to -1
}

// Tokens starting with y or Y give 1 and those starting with n or N give 0, so "yikes" is 1 and
// "NOPE" is 0. "true" is fatal (see the cases below).
TEST_F(ConfTest, YesNoAndProtocolKeywords) {
    open_text("y Yes n NOPE yikes\nMTP3 MTP3x M3UA SPEC TCAP-ITU TCAP-ANSI\n");
    EXPECT_EQ(get_yes_no(0, "l"), 1);
    EXPECT_EQ(get_yes_no(1, "l"), 1);
    EXPECT_EQ(get_yes_no(1, "l"), 0);
    EXPECT_EQ(get_yes_no(1, "l"), 0);
    EXPECT_EQ(get_yes_no(1, "l"), 1);
    // MTP3 and MTP3x both give 1. M3UA, SPEC, TCAP-ITU and TCAP-ANSI give 2 to 5 in that order.
    // Lower case "mtp3" is rejected below.
    EXPECT_EQ(get_protocol(0, "l"), 1);
    EXPECT_EQ(get_protocol(1, "l"), 1);
    EXPECT_EQ(get_protocol(1, "l"), 2);
    EXPECT_EQ(get_protocol(1, "l"), 3);
    EXPECT_EQ(get_protocol(1, "l"), 4);
    EXPECT_EQ(get_protocol(1, "l"), 5);
}

// a[16] fits the longest dotted quad, 15 characters plus the terminator. The third line ends in
// CRLF, and its port must still parse as 0.
TEST_F(ConfTest, AddressesAndPorts) {
    open_text("1.2.3.4 10\n255.255.255.255 65535\n0.0.0.0 0\r\n1.1.1.1 1 2.2.2.2 2\n");
    char a[16] = {};
    std::uint32_t p = 0;
    get_ipv4_addr_and_port(a, &p, "l");
    EXPECT_STREQ(a, "1.2.3.4");
    EXPECT_EQ(p, 10u);
    // Clearing a between calls means the string check sees only what this call wrote.
    std::memset(a, 0, sizeof a);
    get_ipv4_addr_and_port(a, &p, "l");
    EXPECT_STREQ(a, "255.255.255.255");
    EXPECT_EQ(p, 65535u);
    std::memset(a, 0, sizeof a);
    get_ipv4_addr_and_port(a, &p, "l");  // a CRLF line end
    EXPECT_STREQ(a, "0.0.0.0");
    EXPECT_EQ(p, 0u);
    char la[16] = {}, ra[16] = {};
    std::uint32_t lp = 0, rp = 0;
    // With 0 this starts on the next data line and fills the local pair and then the remote pair
    // from the four tokens.
    get_lcl_rmt_addr_port(0, la, &lp, ra, &rp, "x");
    EXPECT_STREQ(la, "1.1.1.1");
    EXPECT_STREQ(ra, "2.2.2.2");
    EXPECT_EQ(lp, 1u);
    EXPECT_EQ(rp, 2u);
}

// Timers are seconds, a dot, then exactly two digits of hundredths. "1.50" gives 1 s 500000000 ns,
// "0.05" gives 50000000 ns, "999.99" is the largest accepted, and leading zeros as in "007.00" are
// allowed.
TEST_F(ConfTest, TimerValues) {
    struct {
        const char* token;
        std::int32_t sec;
        std::int32_t nsec;
    } good[] = {{"1.50", 1, 500000000}, {"0.05", 0, 50000000}, {"999.99", 999, 990000000}, {"007.00", 7, 0}};
    for (const auto& g : good) {
        // open_text truncates the same path each time, so every iteration reads only its own line.
        open_text(std::string("t ") + g.token + "\n");
        // Skips the leading "t" so the timer is read as the second token of the line.
        conf_next_token(0);
        // The -1 starting values make an output that is left unset show up as a mismatch.
        std::int32_t v[2] = {-1, -1};
        get_timer_value(v);
        EXPECT_EQ(v[0], g.sec) << g.token;
        EXPECT_EQ(v[1], g.nsec) << g.token;
    }
}

// Every malformed token: the exact F line.
TEST_F(ConfTest, MalformedTokensAreFatalWithExactLine) {
    // One malformed input: the file text, the reader call expected to die on it, and the expected
    // message with NAME standing for the file path.
    struct fatal_case {
        const char* text;
        std::function<void()> read;
        std::string line;  // after "F:../common/conf:"
    };
    // Several of these cases die inside get_uint32_t even though they were reached through
    // get_ipv4_addr_and_port, because the port is parsed by that routine. A port of 99999999999 is
    // reported held at 4294967295, not wrapped.
    fatal_case cases[] = {
        {"\n", [] { get_uint32_t("route dpc", 0); }, "get_uint32_t:Ill-formed configuration file:NAME:route dpc:missing uint32_t"},
        {"12x\n", [] { get_uint32_t("route dpc", 0); }, "get_uint32_t:ill-formed uint32_t:NAME:route dpc:12x"},
        {"-1\n", [] { get_uint32_t("port", 0); }, "get_uint32_t:ill-formed uint32_t:NAME:port:-1"},
        {"0x10\n", [] { get_uint32_t("port", 0); }, "get_uint32_t:ill-formed uint32_t:NAME:port:0x10"},
        {"5\n", [] { get_uint32_t("a", 0); get_uint32_t("b", 1); }, "get_uint32_t:Ill-formed configuration file:NAME:b:missing uint32_t"},
        {"", [] { get_index(0, "end", "conf_paths"); },
         "get_index:Ill-formed configuration file:NAME:missing number list item or bad list end string:conf_paths"},
        {"e1\n", [] { get_index(0, "end", "conf_paths"); }, "get_index:Ill-formed configuration file:NAME:ill-formed number list:conf_paths"},
        {"end\n", [] { get_index(0, nullptr, "conf_mtp3timers"); },
         "get_index:Ill-formed configuration file:NAME:ill-formed number list:conf_mtp3timers"},
        {"", [] { get_yes_no(0, "route crosslink"); }, "get_yes_no:Ill-formed configuration file:NAME:missing yes/no:route crosslink"},
        {"true\n", [] { get_yes_no(0, "route crosslink"); }, "get_yes_no:Ill-formed configuration file:NAME:ill-formed yes/no:route crosslink"},
        {"", [] { get_protocol(0, "route protocol"); },
         "get_protocol:Ill-formed configuration file:NAME:missing protocol indicator:route protocol"},
        {"TCAP\n", [] { get_protocol(0, "route protocol"); },
         "get_protocol:Ill-formed configuration file:NAME:unrecognized protocol indicator:route protocol"},
        {"mtp3\n", [] { get_protocol(0, "route protocol"); },
         "get_protocol:Ill-formed configuration file:NAME:unrecognized protocol indicator:route protocol"},
        {"", [] { char a[16] = {}; std::uint32_t p; get_ipv4_addr_and_port(a, &p, "Local CLI ipv4 addr and port"); },
         "get_ipv4_addr_and_port:Ill-formed configuration file:NAME:missing IPv4 address:Local CLI ipv4 addr and port"},
        {"1.2.3. 5\n", [] { char a[16] = {}; std::uint32_t p; get_ipv4_addr_and_port(a, &p, "L"); },
         "get_ipv4_addr_and_port:Ill-formed configuration file:NAME:IPv4 address is incorrectly formed:L:1.2.3."},
        {"1234567890123456 5\n", [] { char a[16] = {}; std::uint32_t p; get_ipv4_addr_and_port(a, &p, "L"); },
         "get_ipv4_addr_and_port:Ill-formed configuration file:NAME:IPv4 address is incorrectly formed:L:1234567890123456"},
        {"1.2.3.4 port\n", [] { char a[16] = {}; std::uint32_t p; get_ipv4_addr_and_port(a, &p, "L"); },
         "get_uint32_t:ill-formed uint32_t:NAME:L:port"},
        {"1.2.3.4\n", [] { char a[16] = {}; std::uint32_t p; get_ipv4_addr_and_port(a, &p, "L"); },
         "get_uint32_t:Ill-formed configuration file:NAME:L:missing uint32_t"},
        {"D\n", [] { char a[16] = {}, b[16] = {}; std::uint32_t p, q; conf_next_token(0); get_lcl_rmt_addr_port(1, a, &p, b, &q, "conf_crosslink"); },
         "get_lcl_rmt_addr_port:Ill-formed configuration file:NAME:missing local IPv4 address:conf_crosslink"},
        {"D 1.2.3 1\n", [] { char a[16] = {}, b[16] = {}; std::uint32_t p, q; conf_next_token(0); get_lcl_rmt_addr_port(1, a, &p, b, &q, "conf_crosslink"); },
         "get_lcl_rmt_addr_port:Ill-formed configuration file:NAME:local IPv4 address is incorrectly formed:conf_crosslink:1.2.3"},
        {"D 1.2.3.4 1\n", [] { char a[16] = {}, b[16] = {}; std::uint32_t p, q; conf_next_token(0); get_lcl_rmt_addr_port(1, a, &p, b, &q, "conf_crosslink"); },
         "get_lcl_rmt_addr_port:Ill-formed configuration file:NAME:missing remote IPv4 address:conf_crosslink"},
        {"D 1.2.3.4 1 2.2.2 2\n", [] { char a[16] = {}, b[16] = {}; std::uint32_t p, q; conf_next_token(0); get_lcl_rmt_addr_port(1, a, &p, b, &q, "conf_crosslink"); },
         "get_lcl_rmt_addr_port:Ill-formed configuration file:NAME:remote IPv4 address is incorrectly formed:conf_crosslink:2.2.2"},
        // Not a dotted IPv4 address, though of a fitting length: it would bind
        // to every interface.  Ports wrap no more.
        {"999.999.999.999 5\n", [] { char a[16] = {}; std::uint32_t p; get_ipv4_addr_and_port(a, &p, "L"); },
         "get_ipv4_addr_and_port:Ill-formed configuration file:NAME:IPv4 address is incorrectly formed:L:999.999.999.999"},
        {"localhost.local 5\n", [] { char a[16] = {}; std::uint32_t p; get_ipv4_addr_and_port(a, &p, "L"); },
         "get_ipv4_addr_and_port:Ill-formed configuration file:NAME:IPv4 address is incorrectly formed:L:localhost.local"},
        {"1.2.3.4 65536\n", [] { char a[16] = {}; std::uint32_t p; get_ipv4_addr_and_port(a, &p, "L"); },
         "get_ipv4_addr_and_port:Ill-formed configuration file:NAME:port above 65535:L:65536"},
        {"D 1.2.3.4 70000 2.2.2.2 2\n", [] { char a[16] = {}, b[16] = {}; std::uint32_t p, q; conf_next_token(0); get_lcl_rmt_addr_port(1, a, &p, b, &q, "conf_crosslink"); },
         "get_lcl_rmt_addr_port:Ill-formed configuration file:NAME:port above 65535:conf_crosslink:70000"},
        {"D 1.2.3.4 1 2.2.2.2 99999999999\n", [] { char a[16] = {}, b[16] = {}; std::uint32_t p, q; conf_next_token(0); get_lcl_rmt_addr_port(1, a, &p, b, &q, "conf_crosslink"); },
         "get_lcl_rmt_addr_port:Ill-formed configuration file:NAME:port above 65535:conf_crosslink:4294967295"},
        {"1\n", [] { std::int32_t v[2]; conf_next_token(0); get_timer_value(v); },
         "get_timer_value:Ill-formed configuration file:NAME:missing timer value"},
    };
    // The log is reset per case so each expect_fatal sees only that case's fatal line.
    for (auto& c : cases) {
        velarn_test_reset();
        open_text(c.text);
        std::string want = c.line;
        // Every expected line must contain "NAME". If it did not, find would return npos and
        // replace would throw.
        want.replace(want.find("NAME"), 4, path);
        EXPECT_EQ(expect_fatal(c.read), "F:../common/conf:" + want) << "input: " << c.text;
    }
    // Rejected timers: 1000.00 has four digits of seconds, 1.5 and 1.500 do not have exactly two
    // fractional digits, ".50" has no seconds, and the rest use a wrong separator, letters,
    // trailing characters or two dots.
    for (const char* bad : {"1000.00", "1.5", "1.500", ".50", "1,50", "a.bc", "1.5x", "1..50"}) {
        velarn_test_reset();
        // The "1" is skipped by conf_next_token(0), so the bad timer is the second token, as in
        // TimerValues.
        open_text(std::string("1 ") + bad + "\n");
        EXPECT_EQ(expect_fatal([] { std::int32_t v[2]; conf_next_token(0); get_timer_value(v); }),
                  "F:../common/conf:get_timer_value:Ill-formed configuration file:" + path +
                      ":badly formed timer value (sec.usec):" + bad);
    }
}

// The end string "na" matches the token "na", so the result is -1. Both the token alone and the
// token with the end string are logged at this reset level.
TEST_F(ConfTest, IndexLogsTokenAndEndString) {
    velarn_test_reset(12);
    open_text("na\n");
    EXPECT_EQ(get_index(0, "na", "l"), -1);
    EXPECT_TRUE(has_line("I:../common/conf:get_index:token follows:na"));
    EXPECT_TRUE(has_line("I:../common/conf:get_index:list end string tokens follow:na:na"));
}
}  // namespace
