// The PC itself: I/O ports, the interrupt flag, interrupt vectors through
// DOS, and waiting.
#include "platform/dos.h"

#include "platform/dos/bios.h"
#include "platform/dos/runtime.h"

namespace dos {

uint8_t inportb(uint16_t port) {
    uint8_t value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

void outportb(uint16_t port, uint8_t value) {
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

void disable() { asm volatile("cli" ::: "memory"); }

void enable() { asm volatile("sti" ::: "memory"); }

// --- Vectors -------------------------------------------------------------------

// The entry stubs of start.S and the functions they call, slot by slot.
constexpr int kEntries = 4;
extern "C" const uint16_t dos_isr_entries[kEntries];
extern "C" void (*dos_isr_handlers[kEntries])();
void (*dos_isr_handlers[kEntries])() = {};

isr_t::isr_t(void (*handler)()) : offset(0), segment(0) {
    if (!handler) return;
    int k = 0;
    while (k < kEntries && dos_isr_handlers[k] && dos_isr_handlers[k] != handler) k++;
    if (k == kEntries) fatal("No interrupt entry left.\n");
    dos_isr_handlers[k] = handler;
    offset = dos_isr_entries[k];
    segment = bios::code_segment();
}

isr_t getvect(int vector) {
    uint16_t offset, segment;
    asm volatile(
        "pushw %%es\n\t"
        "int $0x21\n\t"
        "movw %%es, %1\n\t"
        "popw %%es"
        : "=b"(offset), "=r"(segment)
        : "a"(uint16_t(0x3500 | (vector & 0xFF)))
        : "memory");
    isr_t v;
    v.offset = offset;
    v.segment = segment;
    return v;
}

void setvect(int vector, isr_t handler) {
    asm volatile(
        "pushw %%ds\n\t"
        "movw %2, %%ds\n\t"
        "int $0x21\n\t"
        "popw %%ds"
        :
        : "a"(uint16_t(0x2500 | (vector & 0xFF))), "d"(handler.offset), "b"(handler.segment)
        : "memory");
}

// --- Waiting -----------------------------------------------------------------------

// The BIOS wait (int 15h, AH = 86h) counts microseconds; where the BIOS has
// none, the timer tick at 0040:006C (18.2 a second) counts, rounded up.
void delay(unsigned ms) {
    if (ms == 0) return;
    const uint32_t us = uint32_t(ms) * 1000;
    bios::Regs r;
    r.ax = 0x8600;
    r.cx = uint16_t(us >> 16);
    r.dx = uint16_t(us & 0xFFFF);
    if (!bios::int15(r).carry) return;
    const uint32_t ticks = (uint32_t(ms) * 182 + 9999) / 10000 + 1;
    uint16_t last = bios::peekw(0x40, 0x6C);
    for (uint32_t passed = 0; passed < ticks;) {
        const uint16_t now = bios::peekw(0x40, 0x6C);
        passed += uint16_t(now - last);
        last = now;
    }
}

}  // namespace dos
