// What the platform tells the user on stderr while the program runs: lines
// apart from the program's console output, which may be a pipe, a file, or
// stuck behind a slow terminal.
#ifndef GRABVAR_PLATFORM_LINUX_NOTICES_H
#define GRABVAR_PLATFORM_LINUX_NOTICES_H

#include <chrono>
#include <string>

namespace host {

// Writes "<program>: text" as one line to stderr, in one write. Any thread.
void say(const std::string &text);

// Why the program may be waiting for something that cannot come. The program
// itself waits without a time limit; the platform says, once for each
// reason, what it knows, and how to end the wait.
enum class Waiting {
    lost_input,  // received bytes were dropped: the receive ring was full
    hang_up,     // the other end of a pty was closed
    no_carrier,  // the Graph link's port reports no carrier (DCD)
    no_device,   // the program uses a port where no device is
    no_modem_lines,  // the two-wire cable on a serial port whose tty has no modem lines
    quiet,       // the calculator stopped in the middle of a transfer
};

// Says text followed by the way out, once for each reason. Any thread,
// also the interrupt thread.
void tell_waiting(Waiting why, const std::string &text);
// Whether anything was said through tell_waiting.
bool told_waiting();

// While one lives, the program waits on something of its own rather than
// on the link: its console (a key, or output that a slow reader holds up) or
// a file (a write that slow storage holds up). A calculator that sends
// nothing meanwhile is waiting for the program, not gone quiet.
class OwnWait {
public:
    OwnWait();
    ~OwnWait();
    OwnWait(const OwnWait &) = delete;
    OwnWait &operator=(const OwnWait &) = delete;
};
bool own_waiting();
// When the last such wait ended (the start of the process before any).
std::chrono::steady_clock::time_point own_wait_ended();

}  // namespace host

#endif
