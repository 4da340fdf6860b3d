/*
 * Runs the daemon binary as a test child and gathers its output. The constructor makes a private
 * root holding the configuration, then start() forks and execs velarnd with its stdout and stderr
 * on non-blocking pipes. poll_output() and read_fd() append complete lines to lines_, keeping a
 * partial tail per stream in partial_. The line queries and wait_exit() read that shared state,
 * and the destructor kills and reaps a child that still runs before deleting the root.
 */
#include "netcfg/daemon_proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "netcfg/node_config.hpp"

// The parent's environment is copied from here, except its VELARN_ variables.
extern char** environ;

namespace {
using clock_type = std::chrono::steady_clock;

// Clamped at zero: a deadline 30 ms in the past gives 0, which callers treat as timed out.
int remaining_ms(clock_type::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}
}  // namespace

std::string velarnd_binary() { return exe_dir() + "/velarnd"; }

daemon_proc::daemon_proc(const std::string& config_text) {
    // mkdtemp overwrites the X's in place, so the template must be a writable array, not a
    // literal.
    char tmpl[] = "/tmp/velarn_root_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    for (const char* d : {"/etc/velarn", "/var/run", "/var/lock", "/usr/local/velarn"})
        std::filesystem::create_directories(root_ + d);
    write_file(path("/etc/velarn/velarn.conf"), config_text);
}

// With WNOHANG, waitpid returns 0 while the child still runs. A child killed by SIGKILL (9)
// reports 128 + 9 = 137.
bool child_reaped(pid_t pid, int* status) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) != pid) return false;
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
}

// The blocking waitpid after SIGKILL reaps the child so it does not linger as a zombie. remove_all
// takes an error_code so the destructor cannot throw.
daemon_proc::~daemon_proc() {
    if (running()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : fds_)
        if (fd >= 0) close(fd);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

pid_t daemon_proc::start(const std::vector<std::string>& args, const env_list& env) {
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string s(*e);
        // Dropping inherited VELARN_ variables means only VELARN_ROOT and the caller's pairs reach
        // the daemon.
        if (s.rfind("VELARN_", 0) == 0) continue;  // only what the test gives
        env_text.push_back(s);
    }
    env_text.push_back("VELARN_ROOT=" + root_);
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<std::string> argv_text{velarnd_binary()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // These pointers point into argv_text and env_text, which must stay alive until execve.
    std::vector<char*> argv;
    for (auto& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Each pipe end is closed after dup2, so the read ends see end of stream once the daemon
        // and its descendants exit.
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        execve(argv[0], argv.data(), envp.data());
        // _exit skips the parent's atexit handlers and buffers. A failed exec shows up as exit
        // status 127.
        _exit(127);
    }
    // Without closing its own write ends, the parent would never read end of stream.
    close(out[1]);
    close(err[1]);
    fds_[0] = out[0];
    fds_[1] = err[0];
    // Non-blocking reads let read_fd stop at "no data yet" (n < 0) instead of hanging.
    for (int fd : fds_) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    pid_ = pid;
    return pid;
}

// Reads until nothing is left. For example, "ab\ncd" stores the line "ab" and keeps "cd" until its
// newline arrives. The stream number is which + 1.
void daemon_proc::read_fd(int which) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds_[which], buf, sizeof buf);
        if (n <= 0) {
            if (n == 0) {  // end of stream: keep a last unterminated line
                if (!partial_[which].empty()) lines_.push_back({which + 1, partial_[which]});
                partial_[which].clear();
                close(fds_[which]);
                fds_[which] = -1;
            }
            return;
        }
        partial_[which].append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = partial_[which].find('\n')) != std::string::npos) {
            lines_.push_back({which + 1, partial_[which].substr(0, nl)});
            partial_[which].erase(0, nl + 1);
        }
    }
}

// The which array maps each pollfd back to its fds_ index, since closed streams are skipped.
void daemon_proc::poll_output(int timeout_ms) {
    pollfd p[2];
    int n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
        if (fds_[i] < 0) continue;
        p[n] = {fds_[i], POLLIN, 0};
        which[n++] = i;
    }
    if (n == 0) return;
    if (poll(p, static_cast<nfds_t>(n), timeout_ms) <= 0) return;
    for (int i = 0; i < n; ++i)
        if (p[i].revents != 0) read_fd(which[i]);
}

bool daemon_proc::has_line(const std::string& text) const {
    for (const auto& l : lines_)
        if (l.text.find(text) != std::string::npos) return true;
    return false;
}

// seen starts at 0, so lines read before the call also count, and each line is searched only once.
// The wait fails early when both streams have closed.
bool daemon_proc::wait_for_line(const std::string& text, int timeout_ms) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t seen = 0;
    for (;;) {
        for (; seen < lines_.size(); ++seen)
            if (lines_[seen].text.find(text) != std::string::npos) return true;
        int left = remaining_ms(deadline);
        if (left == 0 || (fds_[0] < 0 && fds_[1] < 0)) return false;
        poll_output(left < 50 ? left : 50);
    }
}

std::vector<std::string> daemon_proc::stream_lines(int stream) const {
    std::vector<std::string> out;
    for (const auto& l : lines_)
        if (l.stream == stream) out.push_back(l.text);
    return out;
}

std::string daemon_proc::dump() const {
    std::string s;
    for (const auto& l : lines_) s += (l.stream == 1 ? "out| " : "err| ") + l.text + "\n";
    return s;
}

void daemon_proc::send_signal(int signo) {
    if (running()) kill(pid_, signo);
}

// A timeout returns -1 without marking the process as exited, so the wait can be retried.
int daemon_proc::wait_exit(int timeout_ms) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (!exited_) {
        if (child_reaped(pid_, &status_)) {
            exited_ = true;
            break;
        }
        if (remaining_ms(deadline) == 0) return -1;
        poll_output(10);
    }
    // The pipes close with the process (unless a child of it keeps them).
    for (int i = 0; i < 20 && (fds_[0] >= 0 || fds_[1] >= 0); ++i) poll_output(10);
    return status_;
}
