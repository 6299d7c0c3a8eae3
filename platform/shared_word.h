// A 16-bit word shared between the program and an interrupt handler. On a PC
// a plain volatile word is enough (one access is indivisible); here the
// handler runs on another thread, so stores publish with release and loads
// acquire.
//
// A program waits for the handler by reading such a word in a loop. So that
// the wait does not keep a processor busy, every load and store tells the
// platform: a load that comes after a long run of loads with no store to any
// shared word in between may sleep until the next store (which wakes it), or
// at most a bound that grows while nothing is stored. A load right after a
// store is never delayed.
#ifndef GRABVAR_PLATFORM_SHARED_WORD_H
#define GRABVAR_PLATFORM_SHARED_WORD_H

#ifdef GRABVAR_DOS
#include <stdint.h>

namespace dos {

// On the PC itself the handler interrupts the program on its one processor:
// a volatile word, read and written with one 16-bit access each time.
class shared_word {
public:
    constexpr shared_word(uint16_t v = 0) : value_(v) {}
    uint16_t load() const { return value_; }
    void store(uint16_t v) { value_ = v; }
    operator uint16_t() const { return load(); }
    shared_word &operator=(uint16_t v) {
        store(v);
        return *this;
    }

private:
    volatile uint16_t value_;
};

}  // namespace dos
#else
#include <atomic>
#include <cstdint>

namespace dos {

// The platform's side (platform/linux): called before every load and after
// every store of a shared word, from any thread.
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

#endif
