// Parallel port model: data register (+0) drives the pins, status register
// (+1) senses them, control register (+2) is a latch passed to the pins.
#ifndef GRABVAR_MACHINE_PARALLEL_H
#define GRABVAR_MACHINE_PARALLEL_H

#include "connectors/lines.h"
#include "connectors/spin_lock.h"
#include "machine/io_device.h"

#include <atomic>
#include <mutex>

namespace pc {

class ParallelPort : public IoDevice {
public:
    explicit ParallelPort(ParallelLines &lines);
    uint8_t read(uint16_t offset) override;
    void write(uint16_t offset, uint8_t value) override;

private:
    ParallelLines &lines_;
    // Writes are serialised, so that the pins change in the order the
    // latches do, by a SpinLock: the receiver reads the status right after
    // a write, and letting go of a mutex would hold it up until the change
    // had reached the other end. Reads take no lock (the status register is
    // the lines').
    SpinLock write_lock_;
    std::atomic<uint8_t> data_{0xFF};
    std::atomic<uint8_t> control_{0x0C};
};

}  // namespace pc

#endif
