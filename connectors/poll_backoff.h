// How long waits back off while nothing happens.
//
// A poll loop on lines that give no notice of a change (a parallel port's
// status register, a tty's modem lines) costs a system call per read. Once
// the lines have read the same for kQuiet, with no write by this side in
// between, each further read is first delayed by a quarter of the quiet time
// so far, at most kMaxDelay: a change is seen no later than a quarter of the
// time it took to come, and a calculator's first bit after a long wait within
// about a millisecond. That bound is what waiting on such lines costs: about
// a thousand reads a second. A loop that reads and writes in turn (the
// handshake) is never delayed.
//
// A wait that the other side wakes (a futex: the cable file's sleeper words,
// the stores to a shared word) needs no such bound for its answer, only as a
// guard against a peer that wakes nobody: its sleep grows with the quiet
// (woken_sleep_bound), so that a long wait costs next to nothing.
#ifndef GRABVAR_CONNECTORS_POLL_BACKOFF_H
#define GRABVAR_CONNECTORS_POLL_BACKOFF_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace pc {

// The steady clock in nanoseconds.
int64_t steady_ns();

// The longest a woken wait sleeps before it looks again by itself, after
// quiet of this long: a millisecond while the quiet is young, then a quarter
// of it, at most max (at least a millisecond).
constexpr std::chrono::nanoseconds woken_sleep_bound(std::chrono::nanoseconds quiet,
                                                     std::chrono::nanoseconds max) {
    constexpr std::chrono::nanoseconds kFirst = std::chrono::milliseconds(1);
    return std::clamp(quiet / 4, kFirst, std::max(max, kFirst));
}

// Thread-safe; meant for one polling thread.
class PollBackoff {
public:
    static constexpr std::chrono::microseconds kQuiet{100};
    static constexpr std::chrono::microseconds kMaxDelay{1000};

    // Before a read: sleeps if the lines have been quiet for long enough.
    void before_read();
    // After a read that found value: a new value ends the quiet run.
    void after_read(uint32_t value);
    // This side drove its lines: ends the quiet run.
    void wrote() { unchanged_.store(0, std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> unchanged_{0};  // reads in a row that found the last value
    std::atomic<uint32_t> last_{0};
    std::atomic<int64_t> since_{0};       // steady_ns() of the first of them
};

}  // namespace pc

#endif
