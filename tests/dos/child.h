// A forked child for console and break tests: the body runs with fd 0 and
// fd 1 on pipes held by the test, and ends the child with _exit, so nothing
// of the test process (gtest, static destructors) runs in it.
#ifndef GRABVAR_TESTS_DOS_CHILD_H
#define GRABVAR_TESTS_DOS_CHILD_H

#include <cerrno>
#include <fcntl.h>
#include <termios.h>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace dostest {

using namespace std::chrono_literals;

struct Ended {
    bool exited = false;  // by _exit/exit; status is valid
    int status = -1;
    int signal = 0;       // the signal that ended it, or 0
    bool timed_out = false;
};

class Child {
public:
    // input: written to the child's stdin before it starts; close_input then
    // gives it the end of input at once, otherwise the pipe stays open.
    // stdin_fd: when not -1, the child's stdin is this descriptor instead.
    Child(std::function<int()> body, const std::string &input = "", bool close_input = true,
          int stdin_fd = -1) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        if (!input.empty() && ::write(in[1], input.data(), input.size()) !=
                                  static_cast<ssize_t>(input.size()))
            throw std::runtime_error("write to child's stdin");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::dup2(stdin_fd >= 0 ? stdin_fd : in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[0]);
            ::close(in[1]);
            ::close(out[0]);
            ::close(out[1]);
            if (stdin_fd >= 0) ::close(stdin_fd);
            ::_exit(body());
        }
        ::close(in[0]);
        ::close(out[1]);
        to_child_ = in[1];
        from_child_ = out[0];
        if (close_input) close_input_now();
    }
    ~Child() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        close_input_now();
        ::close(from_child_);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }

    void write(const std::string &text) {
        if (::write(to_child_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("write to child's stdin");
    }
    void close_input_now() {
        if (to_child_ >= 0) ::close(to_child_);
        to_child_ = -1;
    }

    // Reads the child's output until it contains text (true), or until its
    // end or the timeout (false). Everything read is kept in output().
    bool read_until(const std::string &text, std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (output_.find(text) == std::string::npos) {
            if (!read_some(deadline)) return false;
        }
        return true;
    }
    // Reads to the end of the child's output.
    void read_all(std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (read_some(deadline)) {
        }
    }
    const std::string &output() const { return output_; }

    bool running() { return !try_reap(); }

    // Waits until the child's main thread sleeps in a system call, that is
    // until a read it is about to make has really blocked.
    bool wait_until_blocked(std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const std::string path = "/proc/" + std::to_string(pid_) + "/stat";
        for (;;) {
            std::ifstream stat(path);
            std::string line;
            std::getline(stat, line);
            const size_t name_end = line.rfind(')');
            if (name_end != std::string::npos && name_end + 2 < line.size() &&
                line[name_end + 2] == 'S')
                return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
    }

    // Waits for the end (reading the rest of its output); kills it on timeout.
    Ended wait(std::chrono::milliseconds timeout = 20s) {
        Ended e;
        read_all(timeout);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!try_reap()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status_, 0);
                reaped_ = true;
                e.timed_out = true;
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        if (WIFEXITED(status_)) {
            e.exited = true;
            e.status = WEXITSTATUS(status_);
        } else if (WIFSIGNALED(status_)) {
            e.signal = WTERMSIG(status_);
        }
        return e;
    }

private:
    bool try_reap() {
        if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
        return reaped_;
    }

    bool read_some(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{from_child_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            char buffer[4096];
            const ssize_t n = ::read(from_child_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            output_.append(buffer, static_cast<size_t>(n));
            return true;
        }
    }

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string output_;
};

// A pseudo-terminal: the test types at the master, the child reads the slave.
class Pty {
public:
    Pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    }
    ~Pty() {
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    bool ok() const { return slave_ >= 0; }
    int slave() const { return slave_; }

    void type(const std::string &keys) {
        if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
            throw std::runtime_error("write to terminal");
    }
    // Whether the terminal edits lines, as the program's reads see it.
    bool canonical() const {
        termios t{};
        ::tcgetattr(slave_, &t);
        return (t.c_lflag & ICANON) != 0;
    }
    // Waits until a reader has switched line editing off.
    bool wait_until_raw() const {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (canonical()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

private:
    int master_ = -1;
    int slave_ = -1;
};

}  // namespace dostest

#endif
