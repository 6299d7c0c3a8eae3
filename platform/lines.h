// What the machine's device models are wired to. Device models (the parallel
// port, the 8250) talk to these interfaces only; connectors implement them and
// know nothing of registers.
#ifndef GRABVAR_PLATFORM_LINES_H
#define GRABVAR_PLATFORM_LINES_H

#include <chrono>
#include <cstdint>
#include <functional>

namespace pc {

// One end of a two-wire link cable: lines A and B, open collector. A line
// reads low while either end pulls it. Each end's reads see every state of
// the other end at least once, in order (a short release is never missed).
class TwoWireEnd {
public:
    static constexpr uint8_t kLineA = 0x01;
    static constexpr uint8_t kLineB = 0x02;

    virtual ~TwoWireEnd() = default;
    // The lines this end pulls low from now on (kLineA | kLineB bits).
    virtual void pull(uint8_t lines) = 0;
    // The lines that read low now: pulled by this end or by the other.
    virtual uint8_t low() = 0;
    // Blocks until the other end changes state or max has passed.
    virtual void wait_change(std::chrono::microseconds max) = 0;
};

// What a parallel port's pins are wired to.
class ParallelLines {
public:
    virtual ~ParallelLines() = default;
    virtual void write_data(uint8_t value) = 0;
    virtual uint8_t read_status() = 0;
    virtual void write_control(uint8_t value) = 0;
};

// Modem signals, in the bit positions of the 8250's MCR and MSR.
namespace modem {
constexpr uint8_t kDtr = 0x01;  // MCR outputs
constexpr uint8_t kRts = 0x02;
constexpr uint8_t kCts = 0x10;  // MSR inputs
constexpr uint8_t kDsr = 0x20;
constexpr uint8_t kRi = 0x40;
constexpr uint8_t kDcd = 0x80;
}  // namespace modem

// Line settings a UART passes to its connector.
struct LineSettings {
    uint32_t baud = 0;      // 115200 / divisor; 0 when the divisor is 0
    uint16_t divisor = 0;
    uint8_t lcr = 0;        // 8250 line control value (word length, stop, parity)
};

// What a UART's data path and modem lines are wired to.
class SerialLine {
public:
    using Sink = std::function<void(uint8_t)>;

    virtual ~SerialLine() = default;
    // Bytes from the far end are passed to sink, from any thread, in order.
    // Called once, before any other operation.
    virtual void attach(Sink sink) = 0;
    virtual void transmit(uint8_t byte) = 0;
    virtual void configure(const LineSettings &settings) = 0;
    // DTR/RTS as modem::kDtr | modem::kRts.
    virtual void set_outputs(uint8_t mcr_bits) = 0;
    // CTS/DSR/RI/DCD as the upper four MSR bits.
    virtual uint8_t inputs() = 0;
};

}  // namespace pc

#endif
