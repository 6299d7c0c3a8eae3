// Ctrl-Break / Ctrl-C handling: ctrlbrk, setcbrk and the check points.
//
// The SIGINT handler may run on any thread (the interrupt thread too) and
// between any two statements, so it only sets a flag and writes a byte to a
// pipe; the handler the program registered runs later on the program's own
// thread, inside one of its system calls, as on DOS. The pipe lets a blocked
// console read wake up and act on the break without a key being pressed.
#include "platform/linux/break.h"

#include "platform/dos.h"
#include "platform/linux/process.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace dos {
namespace {

std::atomic<bool> pending{false};
std::atomic<int (*)()> handler{nullptr};
// DOS starts with BREAK OFF: only console calls check.
std::atomic<bool> check_all_calls{false};
// Set while the handler runs: its own console and file calls do not enter it
// again, and breaks that arrive meanwhile are dropped.
bool in_handler = false;

int wake_read = -1;
int wake_write = -1;

void on_sigint(int) {
    const int saved_errno = errno;
    pending.store(true);
    if (wake_write >= 0) {
        const char byte = 0;
        // A full pipe already wakes the reader; the result does not matter.
        [[maybe_unused]] ssize_t n = ::write(wake_write, &byte, 1);
    }
    errno = saved_errno;
}

void drain_wakeups() {
    if (wake_read < 0) return;
    char bytes[64];
    while (::read(wake_read, bytes, sizeof bytes) > 0) {
    }
}

void open_wakeup_pipe() {
    if (wake_read >= 0) return;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        host::fatal("cannot create the break pipe: %s", std::strerror(errno));
    wake_read = fds[0];
    wake_write = fds[1];
}

}  // namespace

namespace brk {

void check(Point point) {
    if (point == Point::system && !check_all_calls.load()) return;
    if (!pending.load()) return;
    drain_wakeups();
    pending.store(false);
    if (in_handler) return;

    int (*const fn)() = handler.load();
    in_handler = true;
    const int carry_on = fn ? fn() : 0;
    drain_wakeups();
    pending.store(false);
    in_handler = false;
    if (carry_on == 0) {
        host::run_cleanups();
        ::_exit(0);
    }
}

int wakeup_fd() { return wake_read; }

}  // namespace brk

void ctrlbrk(int (*fn)()) {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    if (fn) {
        open_wakeup_pipe();
        handler.store(fn);
        action.sa_handler = on_sigint;
        // Console waits poll the wake-up pipe, so no call needs to be broken
        // off by the signal; restarting keeps the other threads' I/O intact.
        action.sa_flags = SA_RESTART;
    } else {
        action.sa_handler = SIG_DFL;
    }
    ::sigaction(SIGINT, &action, nullptr);
    if (!fn) {
        handler.store(nullptr);
        pending.store(false);
    }
}

void setcbrk(int on) { check_all_calls.store(on != 0); }

}  // namespace dos
