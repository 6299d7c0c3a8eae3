// The parallel port: the data and control registers are latches whose
// outputs go to the pins; the status register reads the pins.
#include "machine/parallel.h"

#include "platform/registers.h"

namespace pc {

using namespace hw;

ParallelPort::ParallelPort(ParallelLines &lines) : lines_(lines) {}

uint8_t ParallelPort::read(uint16_t offset) {
    switch (offset) {
    case LPT_DATA:
        return data_.load(std::memory_order_acquire);
    case LPT_STATUS:
        return lines_.read_status();
    case LPT_CONTROL:
        return control_.load(std::memory_order_acquire);
    default:
        return 0xFF;
    }
}

// The pins are written under the lock, so they change in the order the
// latches do.
void ParallelPort::write(uint16_t offset, uint8_t value) {
    std::lock_guard<SpinLock> lock(write_lock_);
    switch (offset) {
    case LPT_DATA:
        data_.store(value, std::memory_order_release);
        lines_.write_data(value);
        break;
    case LPT_CONTROL:
        control_.store(value, std::memory_order_release);
        lines_.write_control(value);
        break;
    default:  // the status register is read-only
        break;
    }
}

}  // namespace pc
