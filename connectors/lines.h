// What the machine's device models are wired to. Device models (the parallel
// port, the 8250) talk to these interfaces only; connectors implement them and
// know nothing of the models' registers. Modem signals travel in the bit
// positions of the 8250's MCR (outputs) and MSR (inputs).
#ifndef GRABVAR_CONNECTORS_LINES_H
#define GRABVAR_CONNECTORS_LINES_H

#include "platform/registers.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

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

// What a connector tells its user about the device once it is in use. Every
// open takes one, so that no user can forget to hear of a failure. Called
// from any thread, never with a lock of the connector held.
class LineEvents {
public:
    virtual ~LineEvents() = default;
    // The device failed or went away (an unplugged adapter, a hung-up
    // serial line): nothing more passes. reason says what failed, e.g.
    // "read: Input/output error".
    virtual void failed(const std::string &reason) = 0;
    // Nothing can arrive for now, for the reason given: the other end of a
    // pseudo-terminal was closed.
    virtual void hung_up(const std::string &reason) = 0;
};
using Events = std::shared_ptr<LineEvents>;

// Why a device could not be opened: the text for the user ("Permission
// denied", "not a terminal") and the errno behind it.
struct OpenError {
    std::string reason;
    int err = 0;
};
// The error errno err stands for, with the system's text for it.
inline OpenError open_error(int err) { return OpenError{std::strerror(err), err}; }

// What an open gives: the opened thing, or why it could not be opened.
template <class T>
class OpenResult {
public:
    OpenResult(T value) : result_(std::move(value)) {}
    OpenResult(OpenError error) : result_(std::move(error)) {}

    explicit operator bool() const { return result_.index() == 0; }
    T &value() { return std::get<T>(result_); }
    T &operator*() { return value(); }
    T &operator->() { return value(); }
    const OpenError &error() const { return std::get<OpenError>(result_); }

private:
    std::variant<T, OpenError> result_;
};

// How a two-wire cable meets a port: the output bit that drives each line
// (a clear bit pulls it low) and the input bit that senses it (a set bit:
// the line is high). The one table for the adapters of the cable file and
// for anything that watches a cable through a port's registers.
struct TwoWireWiring {
    uint8_t drive_a, drive_b;  // in the data register, or MCR
    uint8_t sense_a, sense_b;  // in the status register, or MSR

    // The lines that the output value out pulls low.
    constexpr uint8_t pulled_by(uint8_t out) const {
        return uint8_t((out & drive_a ? 0 : TwoWireEnd::kLineA) |
                       (out & drive_b ? 0 : TwoWireEnd::kLineB));
    }
    // The output bits that pull the lines pulled low and release the rest.
    constexpr uint8_t drive(uint8_t pulled) const {
        return uint8_t((pulled & TwoWireEnd::kLineA ? 0 : drive_a) |
                       (pulled & TwoWireEnd::kLineB ? 0 : drive_b));
    }
    // The input bits that the lines low give, and the lines the input in
    // shows low.
    constexpr uint8_t sense(uint8_t low) const {
        return uint8_t((low & TwoWireEnd::kLineA ? 0 : sense_a) |
                       (low & TwoWireEnd::kLineB ? 0 : sense_b));
    }
    constexpr uint8_t low_in(uint8_t in) const {
        return uint8_t((in & sense_a ? 0 : TwoWireEnd::kLineA) |
                       (in & sense_b ? 0 : TwoWireEnd::kLineB));
    }
};

// A parallel port: data bits 0 and 1 drive lines A and B; paper out and
// select sense them.
constexpr TwoWireWiring kParallelWiring{0x01, 0x02, hw::PARPORT_STATUS_PAPEROUT,
                                        hw::PARPORT_STATUS_SELECT};
// A UART's modem lines: DTR and RTS drive lines A and B; DSR and CTS sense
// them.
constexpr TwoWireWiring kModemWiring{hw::UART_MCR_DTR, hw::UART_MCR_RTS, hw::UART_MSR_DSR,
                                     hw::UART_MSR_CTS};

// What a parallel port's pins are wired to, in the bit positions of its data,
// status and control registers. The port model serialises the writes;
// read_status() may come at the same time as one of them, from any thread.
class ParallelLines {
public:
    virtual ~ParallelLines() = default;
    virtual void write_data(uint8_t value) = 0;
    virtual uint8_t read_status() = 0;
    virtual void write_control(uint8_t value) = 0;
};

// The modem signals a UART drives and senses.
constexpr uint8_t kModemOutputs = hw::UART_MCR_DTR | hw::UART_MCR_RTS;
constexpr uint8_t kModemInputs =
    hw::UART_MSR_CTS | hw::UART_MSR_DSR | hw::UART_MSR_RI | hw::UART_MSR_DCD;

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
    // DTR/RTS as UART_MCR_DTR | UART_MCR_RTS.
    virtual void set_outputs(uint8_t mcr_bits) = 0;
    // CTS/DSR/RI/DCD as the upper four MSR bits. May come from any thread,
    // at the same time as the other calls.
    virtual uint8_t inputs() = 0;
    // Whether inputs() and set_outputs() reach real modem lines, which can
    // carry the two-wire cable; a line without them reads its inputs as
    // present.
    virtual bool has_modem_lines() const { return true; }
};

// An opened connector, ready to be wired to a device model: a parallel port's
// pins or a UART's line (exactly one is set), what they stand on, and how to
// put the device back as it was found when the process ends in a way that
// skips destructors. Members are destroyed bottom up: the lines before what
// they use.
struct Connection {
    std::unique_ptr<TwoWireEnd> cable;  // the cable end behind the lines, if any
    std::unique_ptr<ParallelLines> parallel;
    std::unique_ptr<SerialLine> serial;
    // Safe from any thread and more than once; the device is left alone
    // after it.
    std::function<void()> release;
};

// A connection to lines that put their device back with release().
template <class Lines>
Connection connection_to(std::unique_ptr<Lines> lines) {
    Connection c;
    Lines *const raw = lines.get();
    c.release = [raw] { raw->release(); };
    if constexpr (std::is_base_of_v<SerialLine, Lines>) {
        c.serial = std::move(lines);
    } else {
        c.parallel = std::move(lines);
    }
    return c;
}
// The same for an open that may have failed.
template <class Lines>
OpenResult<Connection> connection_to(OpenResult<std::unique_ptr<Lines>> opened) {
    if (!opened) return opened.error();
    return connection_to(std::move(opened.value()));
}

}  // namespace pc

#endif
