// A device on the PC's I/O bus.
#ifndef GRABVAR_MACHINE_IO_DEVICE_H
#define GRABVAR_MACHINE_IO_DEVICE_H

#include <cstdint>

namespace pc {

// Offsets are relative to the base the device is mapped at. Reads and writes
// come from the program's thread and from the interrupt thread, so a device
// serialises its own state.
class IoDevice {
public:
    virtual ~IoDevice() = default;
    virtual uint8_t read(uint16_t offset) = 0;
    virtual void write(uint16_t offset, uint8_t value) = 0;
};

}  // namespace pc

#endif
