#include "connectors/poll_backoff.h"

#include <algorithm>
#include <thread>

namespace pc {

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void PollBackoff::before_read() {
    if (unchanged_.load(std::memory_order_relaxed) == 0) return;
    const std::chrono::nanoseconds quiet(steady_ns() - since_.load(std::memory_order_relaxed));
    if (quiet < kQuiet) return;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(quiet / 4, kMaxDelay));
}

void PollBackoff::after_read(uint32_t value) {
    if (value != last_.load(std::memory_order_relaxed)) {
        last_.store(value, std::memory_order_relaxed);
        unchanged_.store(0, std::memory_order_relaxed);
        return;
    }
    const uint32_t n = unchanged_.load(std::memory_order_relaxed) + 1;
    unchanged_.store(n, std::memory_order_relaxed);
    if (n == 1) since_.store(steady_ns(), std::memory_order_relaxed);
}

}  // namespace pc
