// A shared word on Linux, where the interrupt handler runs on another
// thread: stores publish with release and loads acquire. Every load and
// store also tells the platform, so that a wait on a word can sleep
// (shared_word.cpp). Included by platform/shared_word.h alone.
#ifndef GRABVAR_LINUX_SHARED_WORD_TARGET_H
#define GRABVAR_LINUX_SHARED_WORD_TARGET_H

#include <atomic>
#include <cstdint>

namespace dos {

// The platform's side: called before every load and after every store of a
// shared word, from any thread.
void shared_word_loading();
void shared_word_stored();

class shared_word {
public:
    constexpr shared_word(uint16_t v = 0) : value_(v) {}
    uint16_t load() const {
        shared_word_loading();
        return value_.load(std::memory_order_acquire);
    }
    void store(uint16_t v) {
        value_.store(v, std::memory_order_release);
        shared_word_stored();
    }
    operator uint16_t() const { return load(); }
    shared_word &operator=(uint16_t v) {
        store(v);
        return *this;
    }

private:
    std::atomic<uint16_t> value_;
};

}  // namespace dos

#endif
