// Helpers shared by the msu2pcap and wire decoding tests: a private temporary
// directory, capture records written by the daemon's own capture_msu, running
// a tool with a time limit, and reading back a pcap file.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/init.hpp"
#include "daemon/mtp3_balloc.hpp"
#include "daemon/mtp3_smh.hpp"
#include "netcfg/node_config.hpp"

namespace msu2pcap_test {

inline std::string tool_path() { return std::string(VELARN_BINARY_DIR) + "/msu2pcap"; }

struct temp_dir {
    std::string path;
    temp_dir() {
        char t[] = "/tmp/velarn_msu2pcap_XXXXXX";
        const char* p = mkdtemp(t);
        path = p != nullptr ? p : "/tmp";
    }
    ~temp_dir() {
        if (path != "/tmp") {
            const std::string cmd = "rm -rf '" + path + "'";
            if (std::system(cmd.c_str()) != 0) {
            }
        }
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// Opens the daemon's capture file at its fixed path under the private root
// dir (VELARN_ROOT is set only for the call); false when it fell back to
// standard output.
inline bool open_capture_under(const std::string& dir) {
    if (std::system(("mkdir -p " + dir + "/usr/local/velarn").c_str()) != 0) return false;
    const char* keep_root = std::getenv("VELARN_ROOT");
    const std::string keep = keep_root != nullptr ? keep_root : "";
    setenv("VELARN_ROOT", dir.c_str(), 1);
    open_msu_file();
    if (keep_root != nullptr)
        setenv("VELARN_ROOT", keep.c_str(), 1);
    else
        unsetenv("VELARN_ROOT");
    return msu_file != stdout;
}

// Runs a shell command under a time limit; returns its exit status (or -1).
inline int run(const std::string& cmd) {
    const std::string full = "timeout 60 sh -c '" + cmd + "'";
    const int rc = std::system(full.c_str());
    if (rc == -1 || !WIFEXITED(rc)) return -1;
    return WEXITSTATUS(rc);
}

// Capture records of the given buffers as capture_msu writes them.
inline std::string capture_of(const std::vector<msu_bfr*>& bufs) {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* mem = open_memstream(&text, &size);
    FILE* keep = msu_file;
    const int keep_show = show_msu;
    msu_file = mem;
    show_msu = -1;
    for (msu_bfr* b : bufs) capture_msu(b);
    msu_file = keep;
    show_msu = keep_show;
    std::fclose(mem);
    std::string out(text, size);
    std::free(text);
    return out;
}

struct pcap_packet {
    std::uint32_t sec, usec;
    std::vector<std::uint8_t> data;
};
struct pcap_file {
    bool ok = false;
    std::uint32_t linktype = 0;
    std::vector<pcap_packet> packets;
};

inline std::uint32_t le32(const std::string& s, std::size_t at) {
    return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8 |
           static_cast<std::uint8_t>(s[at + 2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3]))
                                                            << 24;
}

// Reads a little-endian classic pcap file; ok only when every byte belongs to
// the header or a whole record.
inline pcap_file read_pcap(const std::string& path) {
    pcap_file p;
    const std::string s = slurp(path);
    if (s.size() < 24 || le32(s, 0) != 0xa1b2c3d4u || le32(s, 4) != 0x00040002u) return p;
    p.linktype = le32(s, 20);
    std::size_t at = 24;
    while (at < s.size()) {
        if (s.size() - at < 16) return p;
        pcap_packet k{le32(s, at), le32(s, at + 4), {}};
        const std::uint32_t incl = le32(s, at + 8);
        if (le32(s, at + 12) != incl || s.size() - at - 16 < incl) return p;
        k.data.assign(s.begin() + static_cast<long>(at + 16), s.begin() + static_cast<long>(at + 16 + incl));
        p.packets.push_back(k);
        at += 16 + incl;
    }
    p.ok = true;
    return p;
}

}  // namespace msu2pcap_test
