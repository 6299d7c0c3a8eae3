// Runs a body in a forked child whose stderr the test reads: for code that
// ends the process (fatal) and for the other end of a cable. The child ends
// with _exit, so nothing of the test process runs twice; an alarm bounds a
// child that hangs.
#ifndef GRABVAR_TESTS_CONNECTORS_CHILD_H
#define GRABVAR_TESTS_CONNECTORS_CHILD_H

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace conntest {

struct ChildResult {
    int status = -1;  // exit status, or -1 when ended by a signal
    int signal = 0;
    std::string err;  // all the child wrote to stderr
};

// Starts body in a child; wait() collects it.
class Child {
public:
    explicit Child(const std::function<int()> &body, unsigned limit_seconds = 120) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            alarm(limit_seconds);
            dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
            _exit(body());
        }
        close(fds[1]);
        err_fd_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0) wait();
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    ChildResult wait() {
        ChildResult r;
        char buffer[512];
        ssize_t n;
        while ((n = read(err_fd_, buffer, sizeof buffer)) > 0) r.err.append(buffer, n);
        close(err_fd_);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
        return r;
    }

private:
    pid_t pid_ = -1;
    int err_fd_ = -1;
};

inline ChildResult run_child(const std::function<int()> &body) { return Child(body).wait(); }

}  // namespace conntest

#endif
