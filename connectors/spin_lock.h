// A lock for the write paths that a poll loop runs: taking it is one atomic
// exchange, and letting go a plain store, so that a change published under
// it is not followed by a full barrier. A thread that writes and then reads
// at once (the receiver's handshake) so reads before the other end can have
// answered, as with plain stores. For short sections that are seldom
// contended: a waiter spins, then yields, then sleeps a little at a time
// (a holder may be in a system call).
#ifndef GRABVAR_CONNECTORS_SPIN_LOCK_H
#define GRABVAR_CONNECTORS_SPIN_LOCK_H

#include <atomic>
#include <chrono>
#include <thread>

namespace pc {

class SpinLock {
public:
    void lock() {
        unsigned waits = 0;
        while (held_.exchange(true, std::memory_order_acquire)) {
            while (held_.load(std::memory_order_relaxed)) {
                ++waits;
                if (waits > kYieldsBeforeSleep) {
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                } else if (waits > kSpinsBeforeYield) {
                    std::this_thread::yield();
                }
            }
        }
    }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    static constexpr unsigned kSpinsBeforeYield = 100;
    static constexpr unsigned kYieldsBeforeSleep = 1100;
    std::atomic<bool> held_{false};
};

}  // namespace pc

#endif
