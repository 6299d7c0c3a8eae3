// A 16-bit word shared between the program and an interrupt handler. On a PC
// a plain volatile word is enough (one access is indivisible); here the
// handler runs on another thread, so stores publish with release and loads
// acquire.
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

class shared_word {
public:
    constexpr shared_word(uint16_t v = 0) : value_(v) {}
    uint16_t load() const { return value_.load(std::memory_order_acquire); }
    void store(uint16_t v) { value_.store(v, std::memory_order_release); }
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
