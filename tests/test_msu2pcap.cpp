// msu2pcap: capture files written by the daemon converted to pcap (MTP3 and
// MTP2 link types), record timestamps, and malformed input reported by line
// and skipped without losing the records around it.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/toolbox.hpp"
#include "daemon/init.hpp"
#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_smh.hpp"
#include "tests/test_msu2pcap_support.hpp"
#include "tests/test_support.hpp"

using namespace msu2pcap_test;

namespace {

using bytes = std::vector<std::uint8_t>;

// A buffer with the MSU octets (from the SIO on) at data[3], the header and
// trailing octets set to recognisable values.
msu_bfr* make_msu(const bytes& msu, int facility = 1, int slot = 5) {
    // The buffer comes from the daemon's pool, so each caller must hand it back with mtp3_bfree.
    msu_bfr* b = mtp3_balloc();
    // Zeroing makes every octet past the length predictable in the dump.
    std::memset(b->data, 0, sizeof b->data);
    // 0xB1 0xB2 here and 0xC1 0xC2 after the MSU mark the surrounding octets. The MTP2 pcap must
    // keep the first three octets, and both pcaps must drop the last two.
    b->data[0] = 0xB1;
    b->data[1] = 0xB2;
    // The third octet is the MSU size capped at 63: 17 stays 17, and 45 becomes 63.
    b->data[2] = static_cast<std::uint8_t>(msu.size() < 63 ? msu.size() : 63);
    std::memcpy(b->data + 3, msu.data(), msu.size());
    b->data[3 + msu.size()] = 0xC1;
    b->data[4 + msu.size()] = 0xC2;
    // The length counts the 3 leading octets, the MSU and the 2 trailing octets, so a 12-octet MSU
    // gives 17.
    b->length = static_cast<int>(msu.size()) + 5;
    b->facility = facility;
    b->slot = slot;
    return b;
}

// Builds the SIO, a fixed 4-octet label and sif_octets octets of i*7+0x20 (mod 256). Neighbouring
// octets differ, so a shifted or lost octet changes the comparison.
bytes msu_with_sif(std::uint8_t sio, std::size_t sif_octets) {
    bytes m = {sio, 0xD0, 0x47, 0x9B, 0x3B};
    for (std::size_t i = 0; i < sif_octets; ++i) m.push_back(static_cast<std::uint8_t>(i * 7 + 0x20));
    return m;
}

// Each test gets its own temporary directory, removed when the fixture is destroyed.
class Msu2pcapTest : public VelarnTest {
protected:
    temp_dir dir;

    // Runs msu2pcap on text; returns the exit status, the report in err.
    int convert(const std::string& text, const std::string& options, pcap_file& out, std::string& err) {
        write_file(dir.file("capture"), text);
        // The tool runs inside dir with TZ=UTC, so record times convert the same on any host. The
        // report names the input plainly as "capture", and stderr goes to err.
        const int rc = run("cd " + dir.path + " && TZ=UTC " + tool_path() + " " + options +
                           " capture out.pcap 2> err");
        // A missing or damaged output gives ok false rather than stopping the test.
        out = read_pcap(dir.file("out.pcap"));
        err = slurp(dir.file("err"));
        return rc;
    }
    // Produces a record exactly as the daemon's capture_msu writes it, then frees the buffer.
    std::string record_of(const bytes& msu) {
        msu_bfr* b = make_msu(msu);
        std::string r = capture_of({b});
        mtp3_bfree(b, 1);
        return r;
    }
};

TEST_F(Msu2pcapTest, CaptureFileOfTheDaemonToMtp3AndMtp2) {
    // The daemon writes the capture file itself, at its fixed path under a
    // private root.
    ASSERT_TRUE(open_capture_under(dir.path));

    const std::vector<bytes> msus = {
        msu_with_sif(0x81, 7),   // 17 octets in the buffer: a full row and one octet
        msu_with_sif(0x85, 22),  // 32 octets: two full rows
        msu_with_sif(0xC3, 40),  // 50 octets: four rows, the last partial
        msu_with_sif(0x80, 3),
    };
    // before and after bound the record times, and the checks allow one second either side.
    const std::time_t before = std::time(nullptr);
    // -1 switches capture on for the loop. It is set back to 0 afterwards.
    show_msu = -1;
    for (const auto& m : msus) {
        msu_bfr* b = make_msu(m);
        capture_msu(b);
        mtp3_bfree(b, 1);
    }
    show_msu = 0;
    // Closing flushes the records before the tool reads them. Setting the pointer to null keeps
    // later code off the closed stream.
    std::fclose(msu_file);
    msu_file = nullptr;
    const std::time_t after = std::time(nullptr);

    const std::string capture = dir.path + "/usr/local/velarn/msu.log";
    // Without options the tool writes link type 141 and only the MSU from the SIO on. --mtp2 gives
    // link type 140.
    ASSERT_EQ(run(tool_path() + " " + capture + " " + dir.file("mtp3.pcap") + " 2>/dev/null"), 0);
    ASSERT_EQ(run(tool_path() + " --mtp2 " + capture + " " + dir.file("mtp2.pcap") + " 2>/dev/null"), 0);

    pcap_file p3 = read_pcap(dir.file("mtp3.pcap"));
    ASSERT_TRUE(p3.ok);
    EXPECT_EQ(p3.linktype, 141u);
    ASSERT_EQ(p3.packets.size(), msus.size());
    for (std::size_t i = 0; i < msus.size(); ++i) {
        EXPECT_EQ(p3.packets[i].data, msus[i]) << i;
        EXPECT_GE(static_cast<std::time_t>(p3.packets[i].sec), before - 1);
        EXPECT_LE(static_cast<std::time_t>(p3.packets[i].sec), after + 1);
        // Record times hold whole seconds, so the microseconds are 0.
        EXPECT_EQ(p3.packets[i].usec, 0u);
    }

    pcap_file p2 = read_pcap(dir.file("mtp2.pcap"));
    ASSERT_TRUE(p2.ok);
    EXPECT_EQ(p2.linktype, 140u);
    ASSERT_EQ(p2.packets.size(), msus.size());
    for (std::size_t i = 0; i < msus.size(); ++i) {
        // The MTP2 packet is the three leading octets followed by the MSU, without the two
        // trailing octets.
        bytes want = {0xB1, 0xB2, static_cast<std::uint8_t>(msus[i].size() < 63 ? msus[i].size() : 63)};
        want.insert(want.end(), msus[i].begin(), msus[i].end());
        EXPECT_EQ(p2.packets[i].data, want) << i;
    }
}

TEST_F(Msu2pcapTest, TimestampIsTheRecordsLocalTime) {
    std::string r = record_of(msu_with_sif(0x81, 4));
    // Offset 2 skips "S:". The 19 characters after it are the start line's time.
    r.replace(2, 19, "2026-01-02-03-04-05");
    pcap_file p;
    std::string err;
    // Two copies of the same record show that both get the same time.
    ASSERT_EQ(convert(r + r, "", p, err), 0) << err;
    ASSERT_EQ(p.packets.size(), 2u);
    // 2026-01-01 00:00 UTC is 1767225600; adding one day, 3 h, 4 min and 5 s gives 1767323045.
    EXPECT_EQ(p.packets[0].sec, 1767323045u);  // TZ=UTC
    EXPECT_EQ(p.packets[1].sec, 1767323045u);
    // The summary goes to stderr on success too.
    EXPECT_EQ(err, "msu2pcap: 2 record(s) written, 0 malformed record(s) skipped\n");
}

TEST_F(Msu2pcapTest, EmptyInputGivesEmptyPcap) {
    pcap_file p;
    std::string err;
    EXPECT_EQ(convert("", "", p, err), 0);
    EXPECT_TRUE(p.ok);
    // An empty capture still yields a pcap header with the default link type.
    EXPECT_EQ(p.linktype, 141u);
    EXPECT_TRUE(p.packets.empty());
}

TEST_F(Msu2pcapTest, MalformedRecordsReportedByLineAndSkipped) {
    // Each case: a good record, the damaged one, a good record.  A record of
    // an MSU with 6 SIF octets fills one dump row: 8 lines, so the damaged
    // record spans lines 9..16 (S 9, SI 10, dpc 11, MARK 12, rule 13, row 14,
    // rule 15, empty 16).
    const bytes msu = msu_with_sif(0x81, 6);
    const std::string good = record_of(msu);
    // Returns the offset and length (without the newline) of line n, counting from 1, by skipping
    // n-1 newlines.
    auto line_of = [](const std::string& rec, int n) {
        std::size_t at = 0;
        for (int i = 1; i < n; ++i) at = rec.find('\n', at) + 1;
        return std::make_pair(at, rec.find('\n', at) - at);
    };
    // Copies the good record with line n replaced by text.
    auto with_line = [&](int n, const std::string& text) {
        std::string r = good;
        auto [at, len] = line_of(r, n);
        r.replace(at, len, text);
        return r;
    };
    const std::string row = good.substr(line_of(good, 6).first, line_of(good, 6).second);
    auto row_with = [&](std::size_t col, const std::string& s) {
        std::string r = row;
        r.replace(col, s.size(), s);
        return with_line(6, r);
    };
    struct {
        const char* name;
        std::string bad;
        std::string report;
    } cases[] = {
        {"bad month", with_line(1, "S:2026-13-02-03-04-05:"),
         ":9: bad record start line (want S:YYYY-MM-DD-HH-MM-SS:)"},
        {"no time", with_line(1, "S:now:"), ":9: bad record start line"},
        {"SI line", with_line(2, "\tSI 0xzz PRIO 0x0 NI 0x2 on FAC 1 SLOT 5"), ":10: bad SI/PRIO/NI line"},
        {"label line", with_line(3, "\tdpc 2000 opc"), ":11: bad dpc/opc/sls line"},
        {"no MARK", with_line(4, "\tMARK <>"), ":12: bad dump start line"},
        {"short rule", with_line(5, std::string(72, '-')), ":13: bad dump rule"},
        {"hex digit", row_with(9, "g"), ":14: dump row octet not hexadecimal"},
        {"offset", row_with(0, "0010"), ":14: dump row offset out of sequence"},
        {"width", with_line(6, row + " "), ":14: dump row of wrong width"},
        {"characters", row_with(57, "X"), ":14: dump row characters do not match its octets"},
        {"label differs", with_line(3, "\tdpc 2001 opc 11885 sls 3"),
         ":9: dpc/opc/sls line does not match the dumped label"},
        {"SIO differs", with_line(2, "\tSI 0x01 PRIO 0x0 NI 0x3 on FAC 1 SLOT 5"),
         ":9: SI/PRIO/NI line does not match the dumped SIO"},
        {"outside", "some text\n\x01\x02\xff binary\n" + std::string(100000, 'x') + "\n",
         ":9: line outside a capture record"},
        // A record cut short and followed by the next record's start.
        {"cut", good.substr(0, line_of(good, 6).first), ":14: dump row of wrong width"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pcap_file p;
        std::string err;
        // Exit status 1 means at least one record was skipped.
        EXPECT_EQ(convert(good + c.bad + good, "", p, err), 1);
        // Reports give the input name as passed on the command line, then the line number.
        EXPECT_NE(err.find("msu2pcap: capture" + c.report), std::string::npos) << err;
        EXPECT_NE(err.find("2 record(s) written, 1 malformed record(s) skipped"), std::string::npos) << err;
        ASSERT_TRUE(p.ok);
        // Both good records around the damaged one must still be written, in order.
        ASSERT_EQ(p.packets.size(), 2u);
        EXPECT_EQ(p.packets[0].data, msu);
        EXPECT_EQ(p.packets[1].data, msu);
    }
}

TEST_F(Msu2pcapTest, RecordCutByEndOfFile) {
    const std::string good = record_of(msu_with_sif(0x81, 6));
    // The three cuts fall before the label line, at the first rule, and before the final 73-dash
    // rule. Each leaves the second record unfinished.
    for (std::size_t cut : {good.find("\tdpc"), good.find("-----"), good.rfind("\n" + std::string(73, '-'))}) {
        pcap_file p;
        std::string err;
        EXPECT_EQ(convert(good + good.substr(0, cut), "", p, err), 1);
        EXPECT_NE(err.find("msu2pcap: capture:9: record starting here ends early (end of file)"), std::string::npos)
            << err;
        EXPECT_EQ(p.packets.size(), 1u);
    }
}

TEST_F(Msu2pcapTest, MutatedCapturesNeverCrashTheConverter) {
    // Records with random octets changed, removed or inserted; every run must
    // end with status 0 or 1 and a well-formed pcap, whatever it found.
    std::string base;
    // Five records with 0 to 60 SIF octets, so dumps of one row up to several rows get mutated.
    for (std::size_t n : {0u, 6u, 11u, 27u, 60u}) base += record_of(msu_with_sif(0x85, n));
    unsigned seed = 12345;
    // A fixed-seed linear congruential generator, so every run applies the same mutations. The
    // upper bits are used.
    auto rnd = [&seed](unsigned range) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % range;
    };
    int rounds_with_damage = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::string text;
        // Each round joins 30 separately mutated copies of the base.
        for (int k = 0; k < 30; ++k) {
            std::string r = base;
            for (int m = 0; m < 1 + static_cast<int>(rnd(4)) && !r.empty(); ++m) {
                const std::size_t at = rnd(static_cast<unsigned>(r.size()));
                // Each mutation either replaces an octet with any value, deletes up to 40 octets,
                // inserts a newline or a space, or truncates the copy at that point.
                switch (rnd(4)) {
                case 0: r[at] = static_cast<char>(rnd(256)); break;
                case 1: r.erase(at, 1 + rnd(40)); break;
                case 2: r.insert(at, 1, rnd(2) ? '\n' : ' '); break;
                default: r.resize(at); break;
                }
            }
            text += r;
        }
        pcap_file p;
        std::string err;
        // Odd rounds use --mtp2, so both output forms meet damaged input.
        const int rc = convert(text, round % 2 ? "--mtp2" : "", p, err);
        EXPECT_TRUE(rc == 0 || rc == 1) << rc << err;
        EXPECT_TRUE(p.ok);
        // The summary line must appear even when the input was garbage.
        EXPECT_NE(err.find("record(s) written"), std::string::npos) << err;
        rounds_with_damage += rc == 1;
    }
    // More than half the rounds must have found damage, which shows the mutations reach the
    // parser.
    EXPECT_GT(rounds_with_damage, 10);
}

TEST_F(Msu2pcapTest, UsageAndFileErrors) {
    // An empty capture, so the cases that get past argument handling convert nothing.
    write_file(dir.file("capture"), "");
    const std::string t = tool_path();
    const std::string d = dir.path;
    // Usage errors and files that cannot be opened or created exit 2. "--" ends option parsing, so
    // the two names after it are converted with status 0.
    struct {
        std::string args;
        int rc;
        std::string err;  // expected in stderr
    } cases[] = {
        {"", 2, "usage: msu2pcap [--mtp2] CAPTURE-FILE PCAP-FILE"},
        {d + "/capture", 2, "usage:"},
        {d + "/capture " + d + "/a " + d + "/b", 2, "usage:"},
        {"--mtp3 " + d + "/capture " + d + "/a", 2, "unknown option --mtp3"},
        {d + "/missing " + d + "/a", 2, "cannot open " + d + "/missing"},
        {d + "/capture " + d + "/no/such/dir/out.pcap", 2, "cannot create"},
        {"-- " + d + "/capture " + d + "/a", 0, "0 record(s) written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(run(t + " " + c.args + " 2> " + d + "/err"), c.rc);
        EXPECT_NE(slurp(dir.file("err")).find(c.err), std::string::npos) << slurp(dir.file("err"));
    }
    EXPECT_EQ(run(t + " --help > " + d + "/out"), 0);
    // rfind at position 0 tests that the output starts with the usage line. --help prints to
    // stdout and exits 0.
    EXPECT_EQ(slurp(dir.file("out")).rfind("usage: msu2pcap", 0), 0u);
}

TEST_F(Msu2pcapTest, StandardInputAndOutput) {
    const bytes msu = msu_with_sif(0x83, 30);
    write_file(dir.file("capture"), record_of(msu));
    // "-" names standard input and standard output.
    ASSERT_EQ(run(tool_path() + " - - < " + dir.file("capture") + " > " + dir.file("out.pcap") + " 2>/dev/null"), 0);
    pcap_file p = read_pcap(dir.file("out.pcap"));
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.packets.size(), 1u);
    EXPECT_EQ(p.packets[0].data, msu);
}

}  // namespace
