// Parallel port model: data register (+0) drives the pins, status register
// (+1) senses them, control register (+2) is a latch passed to the pins.
#ifndef GRABVAR_MACHINE_PARALLEL_H
#define GRABVAR_MACHINE_PARALLEL_H

#include "connectors/lines.h"
#include "machine/io_device.h"

#include <mutex>

namespace pc {

class ParallelPort : public IoDevice {
public:
    explicit ParallelPort(ParallelLines &lines);
    uint8_t read(uint16_t offset) override;
    void write(uint16_t offset, uint8_t value) override;

private:
    ParallelLines &lines_;
    std::mutex mutex_;
    uint8_t data_ = 0xFF;
    uint8_t control_ = 0x0C;
};

}  // namespace pc

#endif
