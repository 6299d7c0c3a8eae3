// Words shared with an interrupt handler: a program that waits for one in a
// tight loop goes to sleep after a while, and the handler's store ends the
// wait.
#include "platform/shared_word.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Each round the waiter loops long enough to sleep before the store comes;
// a lost wake-up would cost a bounded sleep, a store not seen would hang
// the round (bounded by its deadline).
TEST(SharedWord, AStoreEndsAWaitThatHasGoneToSleep) {
    dos::shared_word word;
    for (uint16_t round = 1; round <= 20; ++round) {
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (word.load() != round && std::chrono::steady_clock::now() < deadline) {
            }
            done = word.load() == round;
        });
        std::this_thread::sleep_for(5ms);
        word = round;
        waiter.join();
        ASSERT_TRUE(done) << "round " << round;
    }
}

}  // namespace
