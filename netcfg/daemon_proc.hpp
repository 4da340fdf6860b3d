// Runs the real daemon binary as a child process in a private root (a fresh
// temporary directory with etc/velarn, var/run, var/lock, usr/local/velarn),
// with a given configuration text and extra environment, and reads what it
// writes on standard output and standard error line by line.  The destructor
// kills the daemon (by its pid) if it still runs and removes the root.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "netcfg/node_config.hpp"

// The daemon the nodes run: velarnd beside the running program (the tests,
// the demo drivers, the tools and the daemon are built into one directory).
std::string velarnd_binary();

// Reaps the child if it has ended (without waiting): true, with its exit
// status (0..255) or 128 + the signal that killed it in *status.
bool child_reaped(pid_t pid, int* status);

struct daemon_line {
    int stream;         // 1 stdout, 2 stderr
    std::string text;   // without the newline
};

class daemon_proc {
public:
    using env_list = std::vector<std::pair<std::string, std::string>>;

    // Creates the root and writes etc/velarn/velarn.conf; start() runs it.
    explicit daemon_proc(const std::string& config_text);
    ~daemon_proc();
    daemon_proc(const daemon_proc&) = delete;
    daemon_proc& operator=(const daemon_proc&) = delete;

    // Starts velarnd_binary() with the arguments (default "-i -v") and,
    // besides VELARN_ROOT, the given environment.  Returns the pid.
    pid_t start(const std::vector<std::string>& args = {"-i", "-v"}, const env_list& env = {});

    // Reads what is available now (waiting at most timeout_ms for the first byte).
    void poll_output(int timeout_ms = 0);
    // Waits until a line containing text appears on either stream; true when found.
    bool wait_for_line(const std::string& text, int timeout_ms = 5000);
    // True when a line containing text has been read (no waiting).
    bool has_line(const std::string& text) const;
    const std::vector<daemon_line>& lines() const { return lines_; }
    std::vector<std::string> stream_lines(int stream) const;
    std::string dump() const;

    void send_signal(int signo);
    // Waits for the process to end; the exit status (0..255), 128 + signal
    // when it was killed, or -1 on timeout.  Output is drained meanwhile.
    int wait_exit(int timeout_ms = 5000);
    bool running() const { return pid_ > 0 && !exited_; }
    pid_t pid() const { return pid_; }

    // Path inside the private root, e.g. path("/var/run/velarnd.pid").
    std::string path(const std::string& fixed_path) const { return root_ + fixed_path; }
    const std::string& root() const { return root_; }

private:
    std::string root_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
    int fds_[2] = {-1, -1};        // stdout, stderr read ends
    std::string partial_[2];
    std::vector<daemon_line> lines_;

    void read_fd(int which);
};
