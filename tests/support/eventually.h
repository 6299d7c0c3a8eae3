// Waiting for something another thread does, bounded so that a fault fails
// the test instead of hanging it.
#ifndef GRABVAR_TESTS_SUPPORT_EVENTUALLY_H
#define GRABVAR_TESTS_SUPPORT_EVENTUALLY_H

#include <chrono>
#include <thread>

namespace support {

// True as soon as cond() holds; false if it still does not after limit.
template <typename Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

}  // namespace support

#endif
