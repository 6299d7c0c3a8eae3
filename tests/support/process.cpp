/*
 * Runs a child process with its standard streams on pipes and collects what it writes, and adds a
 * temporary folder and small file helpers. Both Process constructors go through start(), which
 * makes the pipes and forks. After that, pump() alone reads stdout and stderr, and wait(),
 * wait_for() and output() call it repeatedly. A descriptor member of -1 means that end is closed;
 * once reaped_ is set, the pid must not be used again.
 */
#include "support/process.h"

#include "support/eventually.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace support {

namespace {

void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// Names in env or unset are left out of the inherited list and env is appended last, so a name in
// both ends up set. Inherited A=0 and B=2 with env {A: 1} give B=2, A=1.
std::vector<std::string> child_environment(const std::map<std::string, std::string> &env,
                                           const std::vector<std::string> &unset) {
    std::vector<std::string> out;
    for (char **e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        if (env.count(name) ||
            std::find(unset.begin(), unset.end(), name) != unset.end())
            continue;
        out.push_back(entry);
    }
    for (const auto &[name, value] : env) out.push_back(name + "=" + value);
    return out;
}

}  // namespace

size_t Process::start(const std::function<void()> &child, int stdin_fd, const std::string &input) {
    int in[2], out[2], err[2];
    if (::pipe(in) || ::pipe(out) || ::pipe(err))
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    // The parent's ends close on exec, so a program started later does not inherit in[1] and keep
    // this child from seeing the end of its stdin.
    for (int fd : {in[1], out[0], err[0]}) set_cloexec(fd);
    // Input that fits the pipe is there before the child runs, so that a
    // child that looks without waiting (kbhit) finds it.
    size_t preloaded = 0;
    // Nobody reads before the fork, so input larger than the pipe would block here; it is left to
    // write_stdin(). With a 65536-byte pipe, 100 bytes go in now and preloaded becomes 100.
    if (stdin_fd < 0 && !input.empty() && input.size() <= static_cast<size_t>(::fcntl(in[1], F_GETPIPE_SZ))) {
        const ssize_t n = ::write(in[1], input.data(), input.size());
        if (n > 0) preloaded = static_cast<size_t>(n);
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
        ::dup2(stdin_fd >= 0 ? stdin_fd : in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // The child must drop in[1] too: while holding a write end of its own stdin pipe, it could
        // never read end of file there.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        ::setpgid(0, 0);  // a signal sent to the test's group does not reach it
        // The test runner may ignore SIGINT/SIGPIPE; the child starts with defaults.
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        child();
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    return preloaded;
}

Process::Process(const std::vector<std::string> &argv, const std::string &cwd,
                 const std::map<std::string, std::string> &env,
                 const std::vector<std::string> &unset,
                 const std::function<void()> &before_exec) {
    // Everything the child needs is prepared before fork: the child only
    // calls async-signal-safe functions.
    std::vector<std::string> envs = child_environment(env, unset);
    std::vector<char *> envp, args;
    for (auto &e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto &a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    start(
        [&] {
            // Status 126 means cwd could not be entered, 127 that execve() failed. args[0] is a
            // path, not searched in PATH; a relative one is resolved from cwd.
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
            if (before_exec) before_exec();
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        },
        -1, {});
}

Process::Process(const std::function<int()> &body, const std::string &input, bool close_input,
                 int stdin_fd) {
    // The exit status keeps only the low eight bits of body's result, so 256 arrives as 0.
    const size_t preloaded = start([&] { ::_exit(body()); }, stdin_fd, input);
    write_stdin(input.substr(preloaded));
    if (close_input) close_stdin();
}

Process::~Process() {
    // A reaped pid may already belong to another process, so it is not killed. The waitpid() after
    // the kill leaves no zombie.
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
    for (int fd : {in_, out_, err_})
        if (fd >= 0) ::close(fd);
}

// Ignoring SIGPIPE lasts for the whole test process; without it, writing to a child that has gone
// would end the tests instead of failing with EPIPE.
void Process::write_stdin(const std::string &text) {
    // The child may have exited already; a failed write is then harmless.
    std::signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (in_ >= 0 && done < text.size()) {
        ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

void Process::close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

void Process::set_output_capacity(int bytes) {
    if (out_ >= 0) ::fcntl(out_, F_SETPIPE_SZ, bytes);
}

void Process::close_output() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

void Process::signal(int sig) {
    if (!reaped_) ::kill(pid_, sig);
}

// Also collects the exit status, which the system hands out only once; reaped_ answers later
// calls. After a SIGKILL, signal is 9 and status stays -1.
bool Process::running() {
    if (reaped_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
    reaped_ = true;
    if (WIFEXITED(st)) exit_.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) exit_.signal = WTERMSIG(st);
    return false;
}

bool Process::wait_until_blocked(std::chrono::milliseconds timeout) {
    const std::string path = "/proc/" + std::to_string(pid_) + "/stat";
    return eventually(
        [&] {
            std::ifstream stat(path);
            std::string line;
            std::getline(stat, line);
            // The name in parentheses may itself contain ')', so the last one is taken. In "42
            // (sh) S 1" it is at index 6 and the state letter at 8.
            const size_t name_end = line.rfind(')');
            return name_end != std::string::npos && name_end + 2 < line.size() &&
                   line[name_end + 2] == 'S';
        },
        timeout);
}

// Makes one poll and at most one read of 4096 bytes per stream, so callers loop. poll() ignores a
// descriptor of -1.
void Process::pump(int timeout_ms) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n <= 0) return;
    char buf[4096];
    for (int k = 0; k < 2; ++k) {
        // POLLHUP counts because a pipe whose writers are gone may report it without POLLIN; the
        // read then returns 0 and the descriptor is closed.
        if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t r = ::read(fds[k].fd, buf, sizeof buf);
        if (r > 0) {
            (k == 0 ? out_text_ : err_text_).append(buf, static_cast<size_t>(r));
        } else if (r == 0 || errno != EINTR) {
            ::close(fds[k].fd);
            (k == 0 ? out_ : err_) = -1;
        }
    }
}

bool Process::wait_for_output(const std::string &text, std::chrono::milliseconds timeout) {
    return wait_for(text, out_text_, out_, timeout);
}

bool Process::wait_for_error(const std::string &text, std::chrono::milliseconds timeout) {
    return wait_for(text, err_text_, err_, timeout);
}

// stream and fd refer to members that pump() changes, which is how the loop notices new text and
// end of file. The text is searched first, so a match from the last read counts even when time is
// up.
bool Process::wait_for(const std::string &text, const std::string &stream, const int &fd,
                       std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (stream.find(text) == std::string::npos) {
        if (fd < 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pump(static_cast<int>(std::min<long long>(left.count(), 100)));
    }
    return true;
}

std::string Process::error() {
    output();
    return err_text_;
}

std::string Process::output() {
    // Pumps without waiting until a pass adds nothing; SIZE_MAX forces the first pass. With 5000
    // bytes waiting on stdout, the passes add 4096, 904 and 0.
    for (size_t before = SIZE_MAX; before != out_text_.size() + err_text_.size();) {
        before = out_text_.size() + err_text_.size();
        pump(0);
    }
    return out_text_;
}

Exit Process::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The pipes are read while waiting, since a child blocked on a full pipe would not exit.
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            // This status is not recorded: after a timeout, exit_ keeps status -1 and signal 0,
            // with timed_out set.
            int st = 0;
            ::waitpid(pid_, &st, 0);
            reaped_ = true;
            exit_.timed_out = true;
            break;
        }
        if (out_ >= 0 || err_ >= 0)
            pump(20);
        else
            ::usleep(10000);
    }
    // Drain what the child left in the pipes (its own children may still hold
    // them open, so stop when nothing comes for a moment).
    while (out_ >= 0 || err_ >= 0) {
        std::string before = out_text_ + err_text_;
        pump(50);
        if (before.size() == out_text_.size() + err_text_.size()) break;
    }
    exit_.out = out_text_;
    exit_.err = err_text_;
    return exit_;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "grabvar-test-XXXXXX").string();
    // mkdtemp() replaces the X's in place, so tmpl holds the real path afterwards.
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream in a failed state, so this check reports it too.
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string &path) { return std::filesystem::exists(path); }

std::vector<std::string> list_files(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace support
