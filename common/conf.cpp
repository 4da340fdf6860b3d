// Configuration file reader.  The file is positional: section tags and data
// lines of values in a fixed order, no key names.  One stream, one line buffer
// and one token cursor; the reader only moves forward.  Every deviation from
// the expected shape is a fatal line naming the file and the item read.
#include "common/conf.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/fwmsg.hpp"

namespace {
constexpr const char* FILE_NAME = "../common/conf";
constexpr int LINE_SIZE = 1024;
// A CRLF line end is a line end: the carriage return separates like a blank.
constexpr const char* DELIMITERS = " \t\r\n";

FILE* conf_stream = nullptr;
char line_buffer[LINE_SIZE];
// Where the next token of the current line starts; nullptr when no data line
// has been fetched or the line is used up.
char* token_cursor = nullptr;
// Start of the last data line fetched (the line buffer), nullptr before one.
char* last_data_line = nullptr;

// Copy of a line without its line end, for logging (the line buffer itself
// must not change).
void line_for_log(const char* line, char* out, std::size_t size) {
    std::size_t n = 0;
    while (line[n] != '\0' && line[n] != '\n' && !(line[n] == '\r' && line[n + 1] == '\n') && n + 1 < size) {
        out[n] = line[n];
        ++n;
    }
    out[n] = '\0';
}

bool is_delimiter(char c) { return c != '\0' && std::strchr(DELIMITERS, c) != nullptr; }

// Next token from the cursor, NUL-terminated in place; nullptr when none.
char* take_token() {
    if (token_cursor == nullptr) return nullptr;
    char* p = token_cursor;
    while (is_delimiter(*p)) ++p;
    if (*p == '\0') {
        token_cursor = nullptr;
        return nullptr;
    }
    char* start = p;
    while (*p != '\0' && !is_delimiter(*p)) ++p;
    if (*p != '\0') {
        *p = '\0';
        token_cursor = p + 1;
    } else {
        token_cursor = p;
    }
    return start;
}

bool all_digits(const char* s) {
    if (*s == '\0') return false;
    for (; *s != '\0'; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// Decimal digits to a number, held at limit when the text goes beyond it, so
// that an over-long number never wraps into a small or negative value.
std::uint32_t decimal_value(const char* s, std::uint32_t limit) {
    std::uint64_t v = 0;
    for (; *s != '\0'; ++s) {
        v = v * 10 + static_cast<std::uint64_t>(*s - '0');
        if (v > limit) return limit;
    }
    return static_cast<std::uint32_t>(v);
}

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// One to three digits, ".", exactly two digits.
bool timer_shape(const char* t) {
    int n = 0;
    while (t[n] >= '0' && t[n] <= '9') ++n;
    if (n < 1 || n > 3 || t[n] != '.') return false;
    const char* h = t + n + 1;
    return h[0] >= '0' && h[0] <= '9' && h[1] >= '0' && h[1] <= '9' && h[2] == '\0';
}

// Address token of get_ipv4_addr_and_port / get_lcl_rmt_addr_port: a dotted
// IPv4 address (anything else would bind to every interface).
void read_address(int flag, char* addr, const char* function, const char* missing, const char* malformed,
                  const char* label) {
    char* tok = conf_next_token(flag);
    if (tok == nullptr) log_fatal(FILE_NAME, function, "Ill-formed configuration file", conf_file_name, missing, label);
    std::size_t len = std::strlen(tok);
    struct in_addr parsed;
    if (len < 7 || len > 15 || inet_pton(AF_INET, tok, &parsed) != 1)
        log_fatal(FILE_NAME, function, "Ill-formed configuration file", conf_file_name, malformed, label, tok);
    std::memcpy(addr, tok, len);
    addr[len] = '\0';
}
// Port token: 0..65535 (0: any free port).
std::uint32_t read_port(const char* function, const char* label) {
    const std::uint32_t port = get_uint32_t(label, 1);
    if (port > 65535)
        log_fatal(FILE_NAME, function, "Ill-formed configuration file", conf_file_name, "port above 65535", label, port);
    return port;
}
}  // namespace

char conf_file_name[1024];

void open_conf_file(const char* path) {
    std::snprintf(conf_file_name, sizeof conf_file_name, "%s", path);
    log_info(FILE_NAME, "open_conf_file", 12, "conf_file_name is set to", conf_file_name);
    if (conf_stream != nullptr) std::fclose(conf_stream);  // a reader opened twice reads the new file
    token_cursor = nullptr;
    last_data_line = nullptr;
    conf_stream = std::fopen(conf_file_name, "r");
    if (conf_stream == nullptr)
        log_fatal(FILE_NAME, "open_conf_file", "fopen failed", conf_file_name, std::strerror(errno));
    // A directory opens, but reads as an empty file: say what it is.
    struct stat st;
    if (fstat(fileno(conf_stream), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(conf_stream);
        conf_stream = nullptr;
        log_fatal(FILE_NAME, "open_conf_file", "fopen failed", conf_file_name, std::strerror(EISDIR));
    }
}

char* find_data_string() {
    token_cursor = nullptr;
    if (conf_stream == nullptr) return nullptr;
    for (;;) {
        // A line longer than the buffer is read in pieces, each one a line.
        if (std::fgets(line_buffer, LINE_SIZE, conf_stream) == nullptr) return nullptr;
        char shown[LINE_SIZE];
        line_for_log(line_buffer, shown, sizeof shown);
        log_info(FILE_NAME, "find_data_string", 12, "fgets", shown);
        int pos = 0;
        while (pos < LINE_SIZE - 1 && line_buffer[pos] != '\0' && line_buffer[pos] != '\n' &&
               std::isspace(static_cast<unsigned char>(line_buffer[pos])))
            ++pos;
        if (pos >= LINE_SIZE - 1 || line_buffer[pos] == '\0' || line_buffer[pos] == '\n') continue;
        if (line_buffer[pos] == '#') continue;
        token_cursor = &line_buffer[pos];
        last_data_line = &line_buffer[pos];
        return &line_buffer[pos];
    }
}

const char* conf_last_data_line() { return last_data_line; }

char* conf_next_token(int flag) {
    if (flag == 0 && find_data_string() == nullptr) return nullptr;
    return take_token();
}

int find_symbol(const char* tag) {
    char* line = find_data_string();
    if (line == nullptr) log_fatal(FILE_NAME, "find_symbol", "EOF found when looking for", tag);
    if (starts_with(line, tag)) {
        token_cursor = nullptr;  // the tag line is consumed
        return -1;
    }
    char shown[LINE_SIZE];
    line_for_log(line, shown, sizeof shown);
    log_info(FILE_NAME, "find_symbol", 12, "token not found", shown);
    token_cursor = nullptr;
    return 0;
}

std::uint32_t get_uint32_t(const char* label, int flag) {
    char* tok = conf_next_token(flag);
    if (tok == nullptr)
        log_fatal(FILE_NAME, "get_uint32_t", "Ill-formed configuration file", conf_file_name, label, "missing uint32_t");
    if (!all_digits(tok)) log_fatal(FILE_NAME, "get_uint32_t", "ill-formed uint32_t", conf_file_name, label, tok);
    return decimal_value(tok, UINT32_MAX);
}

int get_index(int flag, const char* end_string, const char* label) {
    char* tok = conf_next_token(flag);
    if (tok == nullptr)
        log_fatal(FILE_NAME, "get_index", "Ill-formed configuration file", conf_file_name,
                  "missing number list item or bad list end string", label);
    log_info(FILE_NAME, "get_index", 12, "token follows", tok);
    if (end_string != nullptr) {
        log_info(FILE_NAME, "get_index", 12, "list end string tokens follow", tok, end_string);
        if (starts_with(tok, end_string)) return -1;
    }
    if (!all_digits(tok))
        log_fatal(FILE_NAME, "get_index", "Ill-formed configuration file", conf_file_name, "ill-formed number list",
                  label);
    // Held at INT_MAX: a huge index must fail its range check, never read as -1.
    return static_cast<int>(decimal_value(tok, INT_MAX));
}

int get_yes_no(int flag, const char* label) {
    char* tok = conf_next_token(flag);
    if (tok == nullptr)
        log_fatal(FILE_NAME, "get_yes_no", "Ill-formed configuration file", conf_file_name, "missing yes/no", label);
    int c = std::tolower(static_cast<unsigned char>(tok[0]));
    if (c == 'y') return 1;
    if (c == 'n') return 0;
    log_fatal(FILE_NAME, "get_yes_no", "Ill-formed configuration file", conf_file_name, "ill-formed yes/no", label);
}

int get_protocol(int flag, const char* label) {
    static constexpr struct {
        const char* keyword;
        int code;
    } protocols[] = {{"MTP3", 1}, {"M3UA", 2}, {"SPEC", 3}, {"TCAP-ITU", 4}, {"TCAP-ANSI", 5}};
    char* tok = conf_next_token(flag);
    if (tok == nullptr)
        log_fatal(FILE_NAME, "get_protocol", "Ill-formed configuration file", conf_file_name,
                  "missing protocol indicator", label);
    for (const auto& p : protocols)
        if (starts_with(tok, p.keyword)) return p.code;
    log_fatal(FILE_NAME, "get_protocol", "Ill-formed configuration file", conf_file_name,
              "unrecognized protocol indicator", label);
}

void get_ipv4_addr_and_port(char* addr, std::uint32_t* port, const char* label) {
    read_address(0, addr, "get_ipv4_addr_and_port", "missing IPv4 address", "IPv4 address is incorrectly formed",
                 label);
    *port = read_port("get_ipv4_addr_and_port", label);
}

void get_lcl_rmt_addr_port(int flag, char* local_addr, std::uint32_t* local_port, char* remote_addr,
                           std::uint32_t* remote_port, const char* label) {
    read_address(flag, local_addr, "get_lcl_rmt_addr_port", "missing local IPv4 address",
                 "local IPv4 address is incorrectly formed", label);
    *local_port = read_port("get_lcl_rmt_addr_port", label);
    read_address(1, remote_addr, "get_lcl_rmt_addr_port", "missing remote IPv4 address",
                 "remote IPv4 address is incorrectly formed", label);
    *remote_port = read_port("get_lcl_rmt_addr_port", label);
}

void get_timer_value(std::int32_t* timer_sec_nsec) {
    char* tok = conf_next_token(1);
    if (tok == nullptr)
        log_fatal(FILE_NAME, "get_timer_value", "Ill-formed configuration file", conf_file_name, "missing timer value");
    long sec = 0;
    long hundredths = 0;
    if (conf_timer_token(tok, &sec, &hundredths) == 0)
        log_fatal(FILE_NAME, "get_timer_value", "Ill-formed configuration file", conf_file_name,
                  "badly formed timer value (sec.usec)", tok);
    timer_sec_nsec[0] = static_cast<std::int32_t>(sec);
    timer_sec_nsec[1] = static_cast<std::int32_t>(hundredths * 10000000L);
}

int conf_timer_token(const char* token, long* sec, long* hundredths) {
    if (!timer_shape(token) || std::sscanf(token, "%ld.%ld", sec, hundredths) != 2) return 0;
    return -1;
}
