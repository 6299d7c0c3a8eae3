// The calculator's end of a link: bytes out and in, every wait bounded by a
// deadline. Implementations: the two-wire handshake over a TwoWireEnd, a byte
// stream over a file descriptor (a pseudo-terminal), and a wrapper that paces
// sending like a real calculator.
#ifndef GRABVAR_CALC_LINK_H
#define GRABVAR_CALC_LINK_H

#include <chrono>
#include <cstdint>
#include <string>

#include "connectors/lines.h"

namespace calc {

using Clock = std::chrono::steady_clock;

class Link {
public:
    virtual ~Link() = default;
    // Sends one byte; false when the receiver had not taken it by deadline,
    // or the link broke (then failure() says how).
    virtual bool send(uint8_t byte, Clock::time_point deadline) = 0;
    // Receives one byte; false when none came by deadline, or the link broke.
    virtual bool receive(uint8_t &byte, Clock::time_point deadline) = 0;
    // Why the last false result was not a timeout; empty after a timeout.
    virtual std::string failure() const { return {}; }
};

// The calculator's side of the two-wire handshake. A 1 bit: pull line A,
// wait for the computer to pull B, release A, wait for B's release; a 0 bit
// the same with the lines swapped; least significant bit first. Receiving: a
// line going low brings a bit (A alone low: 1, otherwise 0), acknowledged on
// the other line until the sender releases its own.
class TwoWireLink : public Link {
public:
    explicit TwoWireLink(pc::TwoWireEnd &end);
    ~TwoWireLink() override;
    bool send(uint8_t byte, Clock::time_point deadline) override;
    bool receive(uint8_t &byte, Clock::time_point deadline) override;

private:
    // Reads the lines until done(lines that read low) holds; false when the
    // deadline passes first.
    template <class Done>
    bool await(Done done, Clock::time_point deadline);

    pc::TwoWireEnd &end_;
};

// A byte stream over a file descriptor it does not own (a pty's master side),
// switched to non-blocking mode.
class FdLink : public Link {
public:
    explicit FdLink(int fd);
    bool send(uint8_t byte, Clock::time_point deadline) override;
    bool receive(uint8_t &byte, Clock::time_point deadline) override;
    std::string failure() const override { return failure_; }

private:
    bool wait_ready(short events, Clock::time_point deadline);

    int fd_;
    std::string failure_;
};

// Sends through another link no faster than bytes_per_second (0: flat out),
// by waiting before a byte whose turn has not come.
class PacedLink : public Link {
public:
    PacedLink(Link &inner, unsigned bytes_per_second);
    bool send(uint8_t byte, Clock::time_point deadline) override;
    bool receive(uint8_t &byte, Clock::time_point deadline) override;
    std::string failure() const override { return inner_.failure(); }

private:
    Link &inner_;
    Clock::duration interval_;
    Clock::time_point next_;
};

// The rates of a real calculator: about 2 KB/s on the two-wire cable, and
// 9600 baud (ten bit times a byte) on a serial line.
constexpr unsigned kTwoWireRealRate = 2000;
constexpr unsigned kSerialRealRate = 960;

}  // namespace calc

#endif
