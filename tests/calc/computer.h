// The computer's side of the link, written for the tests from the link rules
// (not from the simulator's code): the two-wire handshake, packets, and a
// scripted receiver that records what the calculator sent.
#ifndef GRABVAR_TESTS_CALC_COMPUTER_H
#define GRABVAR_TESTS_CALC_COMPUTER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "connectors/lines.h"

namespace calctest {

using Clock = std::chrono::steady_clock;

// The computer's bytes, on a two-wire end or on a byte stream.
class ByteIo {
public:
    virtual ~ByteIo() = default;
    virtual bool put(uint8_t byte) = 0;
    virtual bool get(uint8_t &byte) = 0;
};

// The computer's handshake: to send a 1 it pulls A until the calculator
// pulls B, then waits for B's release; a 0 the same with the lines swapped.
// Receiving: A alone low is a 1, acknowledged on B; otherwise a 0,
// acknowledged on A. Each byte must move within the timeout.
class TwoWireComputer : public ByteIo {
public:
    TwoWireComputer(pc::TwoWireEnd &end, std::chrono::milliseconds timeout)
        : end_(end), timeout_(timeout) {}
    bool put(uint8_t byte) override;
    bool get(uint8_t &byte) override;
    void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    // Clock times at which each received byte was complete.
    std::vector<Clock::time_point> arrivals;

private:
    bool until(const std::function<bool(uint8_t)> &cond, Clock::time_point deadline);
    pc::TwoWireEnd &end_;
    std::chrono::milliseconds timeout_;
};

struct Packet {
    uint8_t id = 0;
    uint8_t cmd = 0;
    uint16_t length = 0;           // the length field as sent
    std::vector<uint8_t> payload;  // VAR and DATA only
    uint16_t checksum = 0;         // VAR and DATA only
};

// Reads one packet: 4 bytes, then payload and checksum for VAR and DATA.
bool read_packet(ByteIo &io, Packet &p);
bool write_short(ByteIo &io, uint8_t id, uint8_t cmd, uint8_t len0 = 0, uint8_t len1 = 0);
uint16_t sum16(const std::vector<uint8_t> &bytes);

// A receiver that follows the computer's side of the conversation: for each
// VAR it answers ACK and CTS, reads the calculator's ACK, then one DATA
// packet (three for a backup header of type backup_type) with an ACK after
// each; after EOT it answers ACK. It records every packet it read.
struct Transcript {
    std::vector<Packet> packets;
    std::string error;  // empty when the calculator kept to the protocol
};
Transcript receive_all(ByteIo &io, uint8_t pc_id, uint8_t backup_type);

}  // namespace calctest

#endif
