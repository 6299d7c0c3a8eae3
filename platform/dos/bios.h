// The platform's own way into DOS and the BIOS: software interrupts with
// their registers, and memory outside the data segment.
//
// The compiler's code keeps DS = ES = SS (the data segment) and may hold
// values in any 32-bit register: every call saves what DOS may change and
// puts ES back.
#ifndef GRABVAR_PLATFORM_DOS_BIOS_H
#define GRABVAR_PLATFORM_DOS_BIOS_H

#include <stdint.h>

namespace dos {
namespace bios {

// Registers in and out of a call; carry: the carry flag it returned.
struct Regs {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0, di = 0;
    bool carry = false;
};

// Software interrupt n (21h DOS, 15h BIOS services); DX and DI, where a
// call takes a pointer, are offsets in the data segment (DS, and ES, which
// is the same).
template <uint8_t n>
inline Regs call(Regs r) {
    uint8_t carry;
    asm volatile("int %[n]\n\tsetc %0"
                 : "=m"(carry), "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "+D"(r.di)
                 : [n] "i"(n)
                 : "memory", "cc", "si");
    r.carry = carry != 0;
    return r;
}

inline Regs int21(Regs r) { return call<0x21>(r); }
inline Regs int15(Regs r) { return call<0x15>(r); }

// A byte and a word at segment:offset.
inline uint8_t peekb(uint16_t segment, uint16_t offset) {
    uint8_t v;
    const uint32_t at = offset;
    asm volatile("movw %1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(v) : "r"(segment), "r"(at));
    return v;
}

inline uint16_t peekw(uint16_t segment, uint16_t offset) {
    uint16_t v;
    const uint32_t at = offset;
    asm volatile("movw %1, %%fs\n\tmovw %%fs:(%2), %0" : "=r"(v) : "r"(segment), "r"(at));
    return v;
}

inline uint16_t code_segment() {
    uint16_t cs;
    asm("movw %%cs, %0" : "=r"(cs));
    return cs;
}

}  // namespace bios
}  // namespace dos

#endif
