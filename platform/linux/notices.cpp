// Lines the platform says on stderr while the program runs.
#include "platform/linux/notices.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <unistd.h>

namespace host {

namespace {

constexpr int kReasons = 6;
std::atomic<bool> told[kReasons];
std::atomic<bool> told_any{false};
std::atomic<int> own_waits{0};
std::atomic<int64_t> own_wait_end{0};  // steady_clock ticks

}  // namespace

void say(const std::string &text) {
    std::string line = program_invocation_short_name;
    line += ": " + text + "\n";
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (!(n < 0 && errno == EINTR)) {
            return;  // stderr is gone: there is no one to tell
        }
    }
}

void tell_waiting(Waiting why, const std::string &text) {
    if (told[static_cast<int>(why)].exchange(true)) return;
    told_any.store(true);
    say(text + " Ctrl-\\ ends Grabvar, keeping what was received.");
}

bool told_waiting() { return told_any.load(); }

OwnWait::OwnWait() { own_waits.fetch_add(1); }
OwnWait::~OwnWait() {
    own_wait_end.store(std::chrono::steady_clock::now().time_since_epoch().count());
    own_waits.fetch_sub(1);
}

bool own_waiting() { return own_waits.load() > 0; }

std::chrono::steady_clock::time_point own_wait_ended() {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(own_wait_end.load()));
}

}  // namespace host
