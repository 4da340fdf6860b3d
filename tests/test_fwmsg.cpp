// Log line shapes, filters, cutting of long lines and the logger thread queue.
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "common/fwmsg.hpp"
#include "tests/test_support.hpp"

namespace {
const char* F = "mtp3_smh";
}

TEST_F(VelarnTest, LineShapesRenderValuesByType) {
    log_settings.verbose_group = 2;
    log_info(F, "fn", 2, "dpc/cpc/H0/H1 follow", 1u, 2, -1, 4);
    log_info(F, "fn", 2, "route found:DPC/path-index follow", log_pc{300}, 7);
    log_warning(F, "fn", 0, "sendto:return-code/error-string", log_d{-1}, "Bad address");
    log_warning(F, "fn", 0, "buffer pointer out of range", "");
    log_command("unknown cli command; command follows", 120u);
    log_command("showmsu", "on");
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "I:mtp3_smh:fn:dpc/cpc/H0/H1 follow:1:2:4294967295:4",
                               "I:mtp3_smh:fn:route found:DPC/path-index follow:pc 300:7",
                               "W:mtp3_smh:fn:sendto:return-code/error-string:-1:Bad address",
                               "W:mtp3_smh:fn:buffer pointer out of range:",
                               "C:unknown cli command; command follows:120",
                               "C:showmsu:on",
                           }));
}

TEST_F(VelarnTest, VerboseAndWarningFilters) {
    struct {
        int mode, group, call_group;
        bool written;
    } cases[] = {{-1, 2, 2, true}, {-1, 2, 0, false}, {-1, 2, 107, false}, {0, 2, 2, false}, {-1, 0, 0, true}};
    for (const auto& c : cases) {
        clear_log();
        log_set_verbose(c.mode, c.group);
        log_info(F, "fn", c.call_group, "x");
        EXPECT_EQ(log_lines().size(), c.written ? 1u : 0u) << c.mode << " " << c.group << " " << c.call_group;
    }
    clear_log();
    log_settings.warning_level = 99;
    log_warning(F, "fn", 0, "a");
    log_warning(F, "fn", 99, "b");
    log_warning(F, "fn", 100, "c");
    log_settings.warning_level = -1;
    log_warning(F, "fn", 0, "d");
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"W:mtp3_smh:fn:a", "W:mtp3_smh:fn:b"}));
}

TEST_F(VelarnTest, PercentInLineIsWrittenUnchanged) {
    log_warning(F, "fn", 0, "100% sure %s", "%d%n");
    EXPECT_EQ(log_lines().at(0), "W:mtp3_smh:fn:100% sure %s:%d%n");
}

TEST_F(VelarnTest, LongLineIsCutAndStillEndsWithNewline) {
    std::string big(10000, 'x');
    log_warning(F, "fn", 0, "long", big.c_str(), 5u);
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_EQ(log_lines()[0].size(), LOG_LINE_SIZE - 2);
    EXPECT_EQ(std::strlen(log_line_buffer), LOG_LINE_SIZE - 1);
    EXPECT_EQ(log_line_buffer[LOG_LINE_SIZE - 2], '\n');
}

TEST_F(VelarnTest, LinkUtilisationLine) {
    log_link_util(3, 1, 250, 1000);
    log_link_util(0, 0, 5, 0);
    log_link_util(1, 2, 4000000000u, 4000000000u);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "R:link util:ls 3:link 1:msu oc 250:tot oc 1000:util 25",
                               "R:link util:ls 0:link 0:msu oc 5:tot oc 0:util -1",
                               "R:link util:ls 1:link 2:msu oc 4000000000:tot oc 4000000000:util 100",
                           }));
}

TEST_F(VelarnTest, FatalLineCallsEndHandler) {
    std::string line = expect_fatal([] { log_fatal("mtp3_timer", "mtp3_expired_timer", "invalid timer id", 6); });
    EXPECT_EQ(line, "F:mtp3_timer:mtp3_expired_timer:invalid timer id:6");
}

TEST(FwmsgProcess, DefaultEndHandlerWritesSLineAndProcessEnds) {
    EXPECT_EXIT(
        {
            log_set_capture(nullptr);
            log_settings.end_handler = default_prg_end;
            log_fatal("../common/toolbox", "check_for_unique_instance", "program already running", "");
        },
        ::testing::ExitedWithCode(255), "F:../common/toolbox:check_for_unique_instance:program already running:\n"
                                        "S:../common/fwmsg:default_prg_end");
}

TEST(FwmsgProcess, SettingsSummary) {
    testing::internal::CaptureStderr();
    log_end_handler keep = log_settings.end_handler;
    log_init("velarnd", 0, 0, 5, 99, 0, keep);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "\nlog repository: stderr 0\nverbose mode: off\nverbose group: 5\nwarning level: 99\n"
                   "ansi/itu point code format: ITU\n");
}

TEST(FwmsgThread, LinesHandedToThreadAreWrittenInOrder) {
    syslog_capture_start();
    ASSERT_EQ(log_thread_start(), 0);
    for (int i = 0; i < 50; ++i) {
        std::string l = "line " + std::to_string(i) + "\n";
        zar_thread_log_print(l.c_str(), 0);
    }
    for (int i = 0; i < 200; ++i) {
        auto seen = syslog_captured();
        if (!seen.empty() && seen.back() == "line 49\n") break;
        usleep(10000);
    }
    log_thread_stop();
    // After the stop the lines go straight to the system log.
    zar_thread_log_print("after stop\n", 0);
    syslog_capture_stop();
    std::vector<std::string> lines;
    for (const auto& s : syslog_captured())
        if (s.rfind("line ", 0) == 0 || s == "after stop\n") lines.push_back(s);
    ASSERT_EQ(lines.size(), 51u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(lines[i], "line " + std::to_string(i) + "\n");
    EXPECT_EQ(lines[50], "after stop\n");
}
