// A shared word on the PC itself, where the handler interrupts the program
// on its one processor: a volatile word, read and written with one 16-bit
// access each time. Included by platform/shared_word.h alone.
#ifndef GRABVAR_DOS_SHARED_WORD_TARGET_H
#define GRABVAR_DOS_SHARED_WORD_TARGET_H

#include <stdint.h>

namespace dos {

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

#endif
