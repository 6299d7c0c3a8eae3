// Work that must run however the program ends, the platform's fatal error,
// and the end of the program.
#include "platform/linux/process.h"

#include "platform/dos.h"
#include "platform/linux/console.h"
#include "platform/linux/files.h"

#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace host {

namespace {

struct CleanupRegistry {
    std::mutex mutex;
    int next_id = 1;
    std::vector<std::pair<int, std::function<void()>>> entries;  // in registration order
};

// Never destroyed: cleanups are registered and run from static destructors
// and exit paths that may come after this file's statics would be gone.
CleanupRegistry &registry() {
    static CleanupRegistry *const instance = std::make_unique<CleanupRegistry>().release();
    return *instance;
}

// A write to a console that is gone (a closed pipe) or past the file-size
// limit fails like any other write, so that the program sees the failure
// and says so, instead of being ended by the signal with nothing put back.
const bool write_signals_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    return true;
}();

// A program killed by a signal (SIGTERM, SIGHUP when its terminal is gone,
// SIGQUIT from Ctrl-\, and the others whose default is to end the process)
// must still keep what it has written to its files and leave its devices as
// it found them. The signal handler only passes the signal on through a
// pipe; a watcher thread writes out the open files and runs the cleanups,
// which are not async-signal-safe, and then lets the signal end the process
// as it would have. Signals that are ignored (nohup) stay ignored.
constexpr int kEndSignals[] = {SIGTERM, SIGHUP,  SIGQUIT, SIGALRM, SIGUSR1,
                               SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGPWR};
int end_signal_pipe[2] = {-1, -1};

void on_end_signal(int sig) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    ssize_t ignored = ::write(end_signal_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

void watch_end_signals() {
    pthread_setname_np(pthread_self(), "end-signals");  // doc/threads.md
    unsigned char sig = 0;
    while (::read(end_signal_pipe[0], &sig, 1) < 0 && errno == EINTR) {
    }
    flush_open_files();
    run_cleanups();
    std::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(sig);
}

void catch_end_signals() {
    if (::pipe2(end_signal_pipe, O_CLOEXEC) != 0) return;
    {
        // It never takes a signal meant for the program (SIGINT for its
        // break handler).
        SignalsHeld held;
        std::thread(watch_end_signals).detach();
    }
    for (int sig : kEndSignals) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
        struct sigaction act {};
        act.sa_handler = on_end_signal;
        sigemptyset(&act.sa_mask);
        act.sa_flags = SA_RESTART;
        sigaction(sig, &act, nullptr);
    }
}

}  // namespace

SignalsHeld::SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before_);
}

SignalsHeld::~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

int register_cleanup(std::function<void()> fn) {
    static const bool catching = (catch_end_signals(), true);
    (void)catching;
    CleanupRegistry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    int id = r.next_id++;
    r.entries.emplace_back(id, std::move(fn));
    return id;
}

void unregister_cleanup(int id) {
    CleanupRegistry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
        if (it->first == id) {
            r.entries.erase(it);
            return;
        }
    }
}

void run_cleanups() {
    CleanupRegistry &r = registry();
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            if (r.entries.empty()) return;
            fn = std::move(r.entries.back().second);
            r.entries.pop_back();
        }
        // Taken off the list before it runs: a cleanup that ends the program
        // itself (fatal) runs the rest, and none runs twice.
        if (fn) fn();
    }
}

namespace {

std::string format(const char *fmt, va_list args) {
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (length <= 0) return {};
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), fmt, args);
    text.pop_back();
    return text;
}

[[noreturn]] void end_with_line(int status, const std::string &text) {
    const std::string line = std::string(program_invocation_short_name) + ": " + text + "\n";
    // On a terminal that the console shares, the line starts a line of its own.
    end_console_line();
    // One write, so the line is not interleaved with other output.
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    flush_open_files();
    run_cleanups();
    _exit(status);
}

}  // namespace

void fatal(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const std::string text = format(fmt, args);
    va_end(args);
    end_with_line(dos::kExitFailed, text);
}

void refuse(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const std::string text = format(fmt, args);
    va_end(args);
    end_with_line(dos::kExitRefused, text);
}

}  // namespace host

namespace dos {

// Open files are flushed, as DOS closes them at the end of a program; then
// the platform's devices are released. Nothing else runs: no atexit handlers
// and no static destructors, since the interrupt thread may be waiting on a
// lock that the program's thread holds, and tearing the machine down under it
// would hang or crash the exit.
void exit(int status) {
    std::fflush(nullptr);
    host::run_cleanups();
    ::_exit(status);
}

}  // namespace dos
