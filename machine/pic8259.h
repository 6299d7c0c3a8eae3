// The 8259 interrupt controller as the BIOS leaves it: vectors 0x08-0x0F,
// edge-triggered, fixed priority (IRQ 0 highest), non-specific EOI.
#ifndef GRABVAR_MACHINE_PIC8259_H
#define GRABVAR_MACHINE_PIC8259_H

#include "machine/io_device.h"

#include <functional>
#include <mutex>

namespace pc {

// IRQ n maps to vector 8 + n. An IRQ is delivered when its line has risen,
// it is unmasked (port 0x21), nothing of equal or higher priority is in
// service, and the interrupt flag is set. It stays in service until the
// non-specific EOI 0x20 is written to port 0x20.
class Pic8259 : public IoDevice {
public:
    // Interrupt mask at power-up: IRQ 3, 4, 5 and 7 masked.
    static constexpr uint8_t kInitialMask = 0xB8;

    // on_change is called, with no lock held, whenever an interrupt may have
    // become deliverable.
    explicit Pic8259(std::function<void()> on_change);
    uint8_t read(uint16_t offset) override;
    void write(uint16_t offset, uint8_t value) override;

    void set_line(int irq, bool level);
    // The IRQ to deliver now (-1 if none); marks it in service.
    int acknowledge();
    int pending() const;  // as acknowledge(), without changing state

    uint8_t mask() const;
    uint8_t in_service() const;
    uint8_t requests() const;

private:
    int pending_locked() const;
    mutable std::mutex mutex_;
    std::function<void()> on_change_;
    uint8_t imr_ = kInitialMask;
    uint8_t irr_ = 0;
    uint8_t isr_ = 0;
    uint8_t lines_ = 0;
    bool read_isr_ = false;  // OCW3: port 0x20 reads ISR instead of IRR
};

}  // namespace pc

#endif
