// Ctrl-Break / Ctrl-C handling: ctrlbrk, setcbrk and the check points.
//
// The SIGINT handler may run on any thread (the interrupt thread too) and
// between any two statements, so it only sets a flag and writes a byte to a
// pipe; the handler the program registered runs later on the program's own
// thread, inside one of its system calls, as on DOS. The pipe lets a blocked
// console read wake up and act on the break without a key being pressed.
//
// While the program waits for the calculator it makes no system call, so a
// break waits with it. The screen would show only "^C"; a break still
// pending after kNoticeAfter is taken to be such a wait, and one line on
// stderr says so, once.
#include "platform/linux/break.h"

#include "platform/dos.h"
#include "platform/linux/process.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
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

// The notice: the SIGINT handler tells the notice thread through its own
// pipe (the wake-up pipe belongs to the console's reads). The mutex orders
// the notice against the break being taken, so that it never follows the
// handler's own output.
constexpr auto kNoticeAfter = std::chrono::milliseconds(200);
int notice_read = -1;
int notice_write = -1;
std::mutex notice_mutex;

void poke(int fd) {
    if (fd < 0) return;
    const char byte = 0;
    // A full pipe already wakes its reader; the result does not matter.
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
}

void on_sigint(int) {
    const int saved_errno = errno;
    pending.store(true);
    poke(wake_write);
    poke(notice_write);
    errno = saved_errno;
}

std::string notice_text() {
    // On a terminal the cursor stands after the echoed ^C.
    std::string line = ::isatty(STDERR_FILENO) ? "\n" : "";
    line += program_invocation_short_name;
    line += ": Ctrl-C noted: Grabvar stops as soon as the calculator sends again; "
            "Ctrl-\\ quits now\n";
    return line;
}

// Waits for the first break and, if it is still pending a moment later,
// prints the notice; then it is done.
void notice_loop() {
    pthread_setname_np(pthread_self(), "break-notice");  // doc/threads.md
    char byte;
    while (::read(notice_read, &byte, 1) < 0 && errno == EINTR) {
    }
    std::this_thread::sleep_for(kNoticeAfter);
    std::lock_guard<std::mutex> lock(notice_mutex);
    if (!pending.load()) return;
    const std::string line = notice_text();
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

void start_notice_thread() {
    if (notice_read >= 0) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;  // no notice; breaks work as ever
    notice_read = fds[0];
    notice_write = fds[1];
    ::fcntl(notice_write, F_SETFL, O_NONBLOCK);
    // Every signal blocked, so that it never takes the program's SIGINT.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    std::thread(notice_loop).detach();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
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
    {
        std::lock_guard<std::mutex> lock(notice_mutex);
        drain_wakeups();
        pending.store(false);
    }
    if (in_handler) return;

    int (*const fn)() = handler.load();
    in_handler = true;
    const int carry_on = fn ? fn() : 0;
    drain_wakeups();
    pending.store(false);
    in_handler = false;
    if (carry_on == 0) {
        host::run_cleanups();
        ::_exit(kExitInterrupted);
    }
}

int wakeup_fd() { return wake_read; }

}  // namespace brk

void ctrlbrk(int (*fn)()) {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    if (fn) {
        open_wakeup_pipe();
        start_notice_thread();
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
