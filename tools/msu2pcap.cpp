// msu2pcap: converts an MSU capture file written by velarnd into a pcap file
// that Wireshark and tshark open.
//
// A capture record is:
//   S:<YYYY-MM-DD-HH-MM-SS>:
//   \tSI 0x.. PRIO 0x. NI 0x. on FAC <f> SLOT <s>
//   \tdpc <d> opc <o> sls <l>
//   \tMARK < >
//   73 '-'
//   rows "oooo  xx xx xx xx xx xx xx xx - xx xx xx xx xx xx xx xx  cccccccccccccccc"
//   73 '-'
//   (empty line)
// The dump holds the whole data area of the message buffer: three MTP2 header
// octets, the MSU from the SIO on, and two trailing octets.
//
// Output link types: MTP3 (DLT 141, the MSU from the SIO on) by default, or
// MTP2 (DLT 140, the three header octets followed by the MSU) with --mtp2.
// The trailing octets are never written.
//
// Every malformed record is reported with its line number on standard error
// and skipped; the records around it are still converted.
//
// Exit status: 0 every record converted; 1 the input held malformed records
// (the good ones are in the output); 2 wrong usage, or a file that cannot be
// opened, read or written.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/mtp3_msg.hpp"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_MALFORMED = 1;
constexpr int EXIT_USAGE = 2;

constexpr std::uint32_t DLT_MTP2 = 140;
constexpr std::uint32_t DLT_MTP3 = 141;
constexpr std::size_t RULE_WIDTH = 73;
constexpr std::size_t MAX_RECORD_OCTETS = 4096;  // far above the 300-octet data area
constexpr int MTP2_HEADER = MSU_HEADER_OCTETS;
constexpr int TRAILER = MSU_TRAILER_OCTETS;
constexpr int MIN_RECORD_OCTETS = msu_length_for(0);  // SIO and label at least

const char* prog = "msu2pcap";

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: %s [--mtp2] CAPTURE-FILE PCAP-FILE\n"
                 "Converts an MSU capture file written by velarnd into a pcap file.\n"
                 "  --mtp2   link type MTP2 (140): the three MTP2 header octets and the MSU\n"
                 "           (default: link type MTP3 (141): the MSU from the SIO on)\n"
                 "  -h, --help  this text\n"
                 "CAPTURE-FILE or PCAP-FILE may be \"-\" for standard input or output.\n"
                 "Exit status: 0 all records converted, 1 malformed records skipped,\n"
                 "2 usage or file error.\n",
                 prog);
}

// ---------------------------------------------------------------- pcap output

struct pcap_writer {
    std::FILE* f = nullptr;
    int failed = 0;

    void put32(std::uint32_t v) {
        const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                    static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
        put(b, 4);
    }
    void put16(std::uint16_t v) {
        const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
        put(b, 2);
    }
    void put(const unsigned char* p, std::size_t n) {
        if (n != 0 && std::fwrite(p, 1, n, f) != n) failed = -1;
    }
    // Little-endian classic pcap, microsecond timestamps.
    void header(std::uint32_t linktype) {
        put32(0xa1b2c3d4u);
        put16(2);
        put16(4);
        put32(0);       // thiszone
        put32(0);       // sigfigs
        put32(65535);   // snaplen
        put32(linktype);
    }
    void packet(std::int64_t sec, const unsigned char* p, std::size_t n) {
        put32(static_cast<std::uint32_t>(sec));
        put32(0);
        put32(static_cast<std::uint32_t>(n));
        put32(static_cast<std::uint32_t>(n));
        put(p, n);
    }
};

// ---------------------------------------------------------------- record parsing

struct record {
    long first_line = 0;
    std::int64_t time = 0;
    unsigned si = 0, prio = 0, ni = 0, fac = 0, slot = 0;
    unsigned dpc = 0, opc = 0, sls = 0;
    std::vector<unsigned char> octets;
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses exactly the whole string as "fmt"; %n at the end checks that nothing
// is left over.
template <typename... A>
bool scan_all(const std::string& s, const char* fmt, A*... a) {
    int end = -1;
    std::string f = std::string(fmt) + "%n";
    const int want = static_cast<int>(sizeof...(A));
    // Built formats only ever come from the literals below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int got = std::sscanf(s.c_str(), f.c_str(), a..., &end);
#pragma GCC diagnostic pop
    return got == want && end == static_cast<int>(s.size());
}

bool parse_time(const std::string& line, std::int64_t& out) {
    // "S:YYYY-MM-DD-HH-MM-SS:"
    if (line.size() != 22 || line.compare(0, 2, "S:") != 0 || line.back() != ':') return false;
    static const char shape[] = "dddd-dd-dd-dd-dd-dd";
    for (std::size_t i = 0; i < 19; ++i) {
        const char c = line[2 + i];
        if (shape[i] == 'd' ? (c < '0' || c > '9') : c != '-') return false;
    }
    std::tm tm{};
    tm.tm_year = std::stoi(line.substr(2, 4)) - 1900;
    tm.tm_mon = std::stoi(line.substr(7, 2)) - 1;
    tm.tm_mday = std::stoi(line.substr(10, 2));
    tm.tm_hour = std::stoi(line.substr(13, 2));
    tm.tm_min = std::stoi(line.substr(16, 2));
    tm.tm_sec = std::stoi(line.substr(19, 2));
    if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
        return false;
    tm.tm_isdst = -1;  // the daemon writes local time
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return false;
    out = static_cast<std::int64_t>(t);
    return true;
}

// Column of the two hex digits of octet j (0..15) of a dump row: after the
// "oooo " offset each octet is " xx"; after the 8th comes " -".
std::size_t octet_column(int j) { return 5 + 3 * static_cast<std::size_t>(j) + (j >= 8 ? 2 : 0) + 1; }

// Parses one dump row into rec.octets.  Returns an error text, or nullptr.
// *last is set when the row is partly blank (it must be the final row).
const char* parse_row(const std::string& row, std::size_t row_index, record& rec, bool* last) {
    // Offset, then 16 groups plus " -", two blanks and 16 characters.
    constexpr std::size_t hex_end = 5 + 16 * 3 + 2;
    if (row.size() != hex_end + 2 + 16) return "dump row of wrong width";
    unsigned off = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = hex_digit(row[static_cast<std::size_t>(i)]);
        if (d < 0) return "dump row offset not hexadecimal";
        off = off * 16 + static_cast<unsigned>(d);
    }
    if (row[4] != ' ') return "dump row offset not followed by a blank";
    if (off != ((row_index * 16) & 0xFFFFu)) return "dump row offset out of sequence";
    if (row[5 + 24] != ' ' || row[5 + 24 + 1] != '-') return "dump row without \" -\" after the 8th octet";
    if (row[hex_end] != ' ' || row[hex_end + 1] != ' ') return "dump row without two blanks before the characters";
    *last = false;
    for (int j = 0; j < 16; ++j) {
        const std::size_t c = octet_column(j);
        if (row[c - 1] != ' ') return "dump row octet not preceded by a blank";
        if (row[c] == ' ' && row[c + 1] == ' ') {
            *last = true;
            continue;
        }
        if (*last) return "dump row octet after a blank position";
        const int hi = hex_digit(row[c]);
        const int lo = hex_digit(row[c + 1]);
        if (hi < 0 || lo < 0) return "dump row octet not hexadecimal";
        if (rec.octets.size() >= MAX_RECORD_OCTETS) return "dump too long";
        rec.octets.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    // The character column repeats the octets: printable ones as themselves,
    // the others as '.', positions past the end as blanks.
    const std::size_t first = row_index * 16;
    for (std::size_t j = 0; j < 16; ++j) {
        char want = ' ';
        if (first + j < rec.octets.size()) {
            const unsigned char o = rec.octets[first + j];
            want = (o >= 32 && o <= 126) ? static_cast<char>(o) : '.';
        }
        if (row[hex_end + 2 + j] != want) return "dump row characters do not match its octets";
    }
    return nullptr;
}

bool is_rule(const std::string& s) { return s.size() == RULE_WIDTH && s.find_first_not_of('-') == std::string::npos; }

// Checks the header lines against the dumped SIO and label.
const char* check_record(const record& r) {
    if (r.octets.size() < static_cast<std::size_t>(MIN_RECORD_OCTETS)) return "dump too short for SIO and label";
    const unsigned char* d = r.octets.data();
    const std::uint8_t sio = d[MSU_SIO];
    const unsigned dpc = label_dpc(d + MSU_LABEL);
    const unsigned opc = label_opc(d + MSU_LABEL);
    const auto sls = static_cast<unsigned>(label_sls(d + MSU_LABEL));
    if (static_cast<unsigned>(sio_si(sio)) != r.si || static_cast<unsigned>(sio_prio(sio)) != r.prio ||
        static_cast<unsigned>(sio_ni(sio)) != r.ni)
        return "SI/PRIO/NI line does not match the dumped SIO";
    if (dpc != r.dpc || opc != r.opc || sls != r.sls) return "dpc/opc/sls line does not match the dumped label";
    return nullptr;
}

struct converter {
    std::FILE* in = nullptr;
    const char* in_name = "";
    pcap_writer out;
    int mtp2 = 0;
    long line_no = 0;
    long written = 0;
    long malformed = 0;
    bool pending_valid = false;  // a line read ahead
    std::string pending;
    bool read_error = false;
    bool resync = false;

    bool next_line(std::string& s) {
        if (pending_valid) {
            pending_valid = false;
            s.swap(pending);
            return true;
        }
        s.clear();
        int c;
        bool any = false;
        while ((c = std::fgetc(in)) != EOF) {
            any = true;
            if (c == '\n') break;
            s.push_back(static_cast<char>(c));
        }
        if (std::ferror(in)) read_error = true;
        if (!any) return false;
        if (!s.empty() && s.back() == '\r') s.pop_back();
        ++line_no;
        return true;
    }
    void unread(std::string& s) {
        pending.swap(s);
        pending_valid = true;
    }

    void report(long line, const char* what, const std::string& text) {
        std::string shown = text.substr(0, 60);
        for (auto& ch : shown)
            if (static_cast<unsigned char>(ch) < 32 || static_cast<unsigned char>(ch) > 126) ch = '?';
        std::fprintf(stderr, "%s: %s:%ld: %s: \"%s\"\n", prog, in_name, line, what, shown.c_str());
    }
    void report_eof(long first_line) {
        std::fprintf(stderr, "%s: %s:%ld: record starting here ends early (end of file)\n", prog, in_name,
                     first_line);
    }

    // Reads one record whose "S:" line is s.  On a malformed line the
    // record is dropped; a line that starts a new record is kept for the next
    // round.
    void one_record(const std::string& s) {
        record r;
        r.first_line = line_no;
        if (!parse_time(s, r.time)) return fail(line_no, "bad record start line (want S:YYYY-MM-DD-HH-MM-SS:)", s);
        std::string l;
        if (!next_line(l)) return eof(r);
        if (!scan_all(l, "\tSI 0x%2x PRIO 0x%1x NI 0x%1x on FAC %u SLOT %u", &r.si, &r.prio, &r.ni, &r.fac,
                      &r.slot))
            return fail_keep(l, "bad SI/PRIO/NI line");
        if (!next_line(l)) return eof(r);
        if (!scan_all(l, "\tdpc %u opc %u sls %u", &r.dpc, &r.opc, &r.sls)) return fail_keep(l, "bad dpc/opc/sls line");
        if (!next_line(l)) return eof(r);
        if (l != "\tMARK < >") return fail_keep(l, "bad dump start line (want \"\\tMARK < >\")");
        if (!next_line(l)) return eof(r);
        if (!is_rule(l)) return fail_keep(l, "bad dump rule (want 73 '-')");
        bool last = false;
        for (std::size_t row = 0;; ++row) {
            if (!next_line(l)) return eof(r);
            if (is_rule(l)) break;
            if (last) return fail_keep(l, "dump row after a partly blank row");
            if (const char* e = parse_row(l, row, r, &last)) return fail_keep(l, e);
        }
        // The closing rule is followed by an empty line.
        if (next_line(l) && !l.empty()) unread(l);
        if (const char* e = check_record(r)) return fail(r.first_line, e, s);
        emit(r);
    }

    // After a malformed line everything up to the next record start belongs
    // to the broken record and is skipped without further reports.
    void fail(long line, const char* what, const std::string& text) {
        ++malformed;
        report(line, what, text);
        resync = true;
    }
    void fail_keep(std::string& l, const char* what) {
        fail(line_no, what, l);
        if (l.compare(0, 2, "S:") == 0) unread(l);
    }
    void eof(const record& r) {
        ++malformed;
        report_eof(r.first_line);
    }

    void emit(const record& r) {
        const std::size_t n = r.octets.size() - TRAILER;
        const std::size_t from = mtp2 ? 0 : MTP2_HEADER;
        out.packet(r.time, r.octets.data() + from, n - from);
        ++written;
    }

    void run() {
        std::string l;
        while (next_line(l)) {
            if (l.compare(0, 2, "S:") == 0) {
                resync = false;
                one_record(l);
                continue;
            }
            if (l.empty() || resync) continue;
            fail(line_no, "line outside a capture record", l);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    int mtp2 = 0;
    std::vector<const char*> files;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!options_done && std::strcmp(a, "--") == 0) {
            options_done = true;
        } else if (!options_done && std::strcmp(a, "--mtp2") == 0) {
            mtp2 = 1;
        } else if (!options_done && (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0)) {
            usage(stdout);
            return EXIT_OK;
        } else if (!options_done && a[0] == '-' && a[1] != '\0') {
            std::fprintf(stderr, "%s: unknown option %s\n", prog, a);
            usage(stderr);
            return EXIT_USAGE;
        } else {
            files.push_back(a);
        }
    }
    if (files.size() != 2) {
        usage(stderr);
        return EXIT_USAGE;
    }

    converter cv;
    cv.mtp2 = mtp2;
    cv.in_name = files[0];
    const bool in_std = std::strcmp(files[0], "-") == 0;
    const bool out_std = std::strcmp(files[1], "-") == 0;
    cv.in = in_std ? stdin : std::fopen(files[0], "rb");
    if (cv.in == nullptr) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", prog, files[0], std::strerror(errno));
        return EXIT_USAGE;
    }
    cv.out.f = out_std ? stdout : std::fopen(files[1], "wb");
    if (cv.out.f == nullptr) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", prog, files[1], std::strerror(errno));
        if (!in_std) std::fclose(cv.in);
        return EXIT_USAGE;
    }

    cv.out.header(mtp2 ? DLT_MTP2 : DLT_MTP3);
    cv.run();

    if (!in_std) std::fclose(cv.in);
    if (std::fflush(cv.out.f) != 0) cv.out.failed = -1;
    if (!out_std && std::fclose(cv.out.f) != 0) cv.out.failed = -1;
    if (cv.read_error) {
        std::fprintf(stderr, "%s: read error on %s\n", prog, files[0]);
        return EXIT_USAGE;
    }
    if (cv.out.failed) {
        std::fprintf(stderr, "%s: write error on %s\n", prog, files[1]);
        return EXIT_USAGE;
    }
    std::fprintf(stderr, "%s: %ld record(s) written, %ld malformed record(s) skipped\n", prog, cv.written,
                 cv.malformed);
    return cv.malformed != 0 ? EXIT_MALFORMED : EXIT_OK;
}
