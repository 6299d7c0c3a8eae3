// The 8259: mask, request and in-service registers, OCW2 and OCW3.
// Initialisation command words are not modelled; the program never reprograms
// the controller, it only masks lines and acknowledges interrupts.
#include "machine/pic8259.h"

#include "platform/registers.h"

namespace pc {

using namespace hw;

Pic8259::Pic8259(std::function<void()> on_change) : on_change_(std::move(on_change)) {}

uint8_t Pic8259::read(uint16_t offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (offset == PIC_IMR) return imr_;
    return read_isr_ ? isr_ : irr_;
}

void Pic8259::write(uint16_t offset, uint8_t value) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (offset == PIC_IMR) {
            imr_ = value;
        } else if (value & PIC_ICW1) {
            return;
        } else if (value & PIC_OCW3) {
            if (value & PIC_OCW3_RR) read_isr_ = (value & PIC_OCW3_RIS) != 0;
            return;
        } else if (value & PIC_OCW2_EOI) {
            if (value & PIC_OCW2_SL) {
                isr_ &= static_cast<uint8_t>(~pic_irq_bit(value & PIC_OCW2_LEVEL));
            } else {
                for (int irq = 0; irq < PIC_IRQS; ++irq) {
                    if (isr_ & pic_irq_bit(irq)) {
                        isr_ &= static_cast<uint8_t>(~pic_irq_bit(irq));
                        break;
                    }
                }
            }
        }
    }
    // Outside the lock: the interrupt thread looks at the controller while
    // holding the lock that on_change_ takes.
    on_change_();
}

void Pic8259::set_line(int irq, bool level) {
    bool raised = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uint8_t b = pic_irq_bit(irq & (PIC_IRQS - 1));
        if (level) {
            // Edge-triggered: only a rising line makes a request.
            raised = !(lines_ & b);
            if (raised) irr_ |= b;
            lines_ |= b;
        } else {
            // A line that falls before the request is acknowledged withdraws it.
            irr_ &= static_cast<uint8_t>(~b);
            lines_ &= static_cast<uint8_t>(~b);
        }
    }
    if (raised) on_change_();
}

// The highest-priority unmasked request, unless an IRQ of equal or higher
// priority is still in service.
int Pic8259::pending_locked() const {
    uint8_t requests = irr_ & static_cast<uint8_t>(~imr_);
    for (int irq = 0; irq < PIC_IRQS; ++irq) {
        if (isr_ & pic_irq_bit(irq)) return -1;
        if (requests & pic_irq_bit(irq)) return irq;
    }
    return -1;
}

int Pic8259::acknowledge() {
    std::lock_guard<std::mutex> lock(mutex_);
    int irq = pending_locked();
    if (irq >= 0) {
        irr_ &= static_cast<uint8_t>(~pic_irq_bit(irq));
        isr_ |= pic_irq_bit(irq);
    }
    return irq;
}

int Pic8259::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_locked();
}

uint8_t Pic8259::mask() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return imr_;
}

uint8_t Pic8259::in_service() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return isr_;
}

uint8_t Pic8259::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return irr_;
}

}  // namespace pc
