// The idle back-off of shared words on Linux: a thread whose loads have seen
// no store to any shared word for kQuietBeforeSleep sleeps on a futex before
// every kLoadsPerClockCheck-th further load, until a store wakes it or its
// bound has passed. Every store wakes the sleepers, so the bound only guards
// against a wake-up lost to a fault: it grows with the quiet
// (woken_sleep_bound), from a millisecond to kMaxSleep.
#include "platform/shared_word.h"

#include "connectors/poll_backoff.h"

#include <chrono>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace dos {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::microseconds kQuietBeforeSleep{50};
constexpr std::chrono::milliseconds kMaxSleep{50};
// Loads between two looks at the clock: a load costs a few nanoseconds.
constexpr uint32_t kLoadsPerClockCheck = 64;

// Stores so far (the futex word), and the threads that sleep or are about
// to. A store and the load after it are sequentially consistent on both
// sides (stores then sleepers; sleepers then stores), so a store either
// sees the sleeper or the sleeper sees the store.
std::atomic<uint32_t> stores{0};
std::atomic<uint32_t> sleepers{0};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word");

// This thread's quiet run: the stores it last saw, the loads since, and
// when the run began.
thread_local uint32_t seen_stores = 0;
thread_local uint32_t quiet_loads = 0;
thread_local Clock::time_point quiet_since;

uint32_t *futex_word() { return reinterpret_cast<uint32_t *>(&stores); }

}  // namespace

void shared_word_loading() {
    const uint32_t s = stores.load(std::memory_order_relaxed);
    if (s != seen_stores) {
        seen_stores = s;
        quiet_loads = 0;
        return;
    }
    if (++quiet_loads == 1) {
        quiet_since = Clock::now();
        return;
    }
    if (quiet_loads % kLoadsPerClockCheck != 0) return;
    const std::chrono::nanoseconds quiet = Clock::now() - quiet_since;
    if (quiet < kQuietBeforeSleep) return;
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    if (stores.load(std::memory_order_seq_cst) == s) {
        const long long bound = pc::woken_sleep_bound(quiet, kMaxSleep).count();
        const timespec timeout{static_cast<time_t>(bound / 1000000000),
                               static_cast<long>(bound % 1000000000)};
        syscall(SYS_futex, futex_word(), FUTEX_WAIT_PRIVATE, s, &timeout, nullptr, 0);
    }
    sleepers.fetch_sub(1, std::memory_order_seq_cst);
}

void shared_word_stored() {
    stores.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_seq_cst) != 0)
        syscall(SYS_futex, futex_word(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace dos
