// The process around the program on Linux: work that must run however it
// ends, and the platform's fatal error.
#ifndef GRABVAR_PLATFORM_LINUX_PROCESS_H
#define GRABVAR_PLATFORM_LINUX_PROCESS_H

#include <csignal>
#include <functional>

namespace host {

// Work that must run however the program ends (exit, break, fatal error, a
// signal that ends it): restoring terminal settings, releasing claimed
// ports. Runs in reverse order of registration, once. Returns an id for
// unregister_cleanup.
int register_cleanup(std::function<void()> fn);
void unregister_cleanup(int id);
void run_cleanups();

// Prints "<program>: message" on one line to stderr, writes out the open
// files, runs the cleanups and ends the process with status kExitFailed.
// For platform failures the program cannot handle (a bound device that fails
// once in use). Callable from any thread.
[[noreturn]] void fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The same with status kExitRefused, for a configuration the platform
// refuses before anything was received: a GRABVAR_PORTS it cannot read, a
// bound device that cannot be opened.
[[noreturn]] void refuse(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// While one lives, the calling thread takes no signals, and neither does any
// thread it starts: the platform's own threads (interrupts, device readers,
// watchers) leave Ctrl-C and the end signals to the program's thread, where
// a wait at the console wakes for them. A signal that comes meanwhile waits
// until the guard goes.
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

private:
    sigset_t before_;
};

}  // namespace host

#endif
