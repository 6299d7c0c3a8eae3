// An in-process serial byte line with modem signals, for tests: the
// computer's end is a SerialLine for a UART; the far end (the calculator
// simulator through ByteLineLink, or a test) sends and receives bytes and
// sets the signals the UART senses.
#ifndef GRABVAR_TESTS_DOUBLES_BYTELINE_H
#define GRABVAR_TESTS_DOUBLES_BYTELINE_H

#include "calc/link.h"
#include "connectors/lines.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace doubles {

// Thread-safe: the far end may run on any thread.
class ByteLinePair {
public:
    // The signals the computer senses at first: carrier, DSR and CTS present,
    // no ring.
    static constexpr uint8_t kDefaultSignals = hw::UART_MSR_DCD | hw::UART_MSR_DSR | hw::UART_MSR_CTS;

    ByteLinePair();
    ~ByteLinePair();
    ByteLinePair(const ByteLinePair &) = delete;
    ByteLinePair &operator=(const ByteLinePair &) = delete;

    // The computer's end, to attach to a UART.
    pc::SerialLine &computer();

    // --- The far end ---
    // Passes a byte to the computer's sink, in order, before returning. Bytes
    // sent before a sink is attached are held and passed on attach.
    void send(uint8_t byte);
    // The next byte the computer transmitted; false if none came within
    // timeout.
    bool receive(uint8_t &byte, std::chrono::milliseconds timeout);
    // CTS/DSR/RI/DCD as the computer senses them (UART_MSR_* bits).
    void set_signals(uint8_t msr_bits);
    uint8_t signals() const;
    // DTR/RTS as the computer drives them (UART_MCR_* bits); 0 until set.
    uint8_t outputs() const;
    // Waits until the computer's outputs satisfy (outputs & mask) == want;
    // false on timeout.
    bool wait_outputs(uint8_t mask, uint8_t want, std::chrono::milliseconds timeout);
    // The line settings the computer's UART last configured.
    pc::LineSettings settings() const;

private:
    class ComputerEnd;
    friend class ComputerEnd;

    // Received side (far end -> computer): the sink and bytes held for it.
    std::mutex rx_mutex_;
    pc::SerialLine::Sink sink_;
    std::deque<uint8_t> held_;

    // Transmitted side and signals.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<uint8_t> transmitted_;
    uint8_t signals_ = kDefaultSignals;
    uint8_t outputs_ = 0;
    pc::LineSettings settings_;

    std::unique_ptr<ComputerEnd> computer_;
};

// The calculator simulator's end of a byte line.
class ByteLineLink : public calc::Link {
public:
    explicit ByteLineLink(ByteLinePair &line) : line_(line) {}
    bool send(uint8_t byte, calc::Clock::time_point deadline) override;
    bool receive(uint8_t &byte, calc::Clock::time_point deadline) override;

private:
    ByteLinePair &line_;
};

}  // namespace doubles

#endif
