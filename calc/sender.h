// The calculator sending variables from its LINK menu: for each variable VAR,
// the computer's ACK and CTS, its own ACK, the DATA packet(s) and the
// computer's ACK; after the last one EOT and a final ACK. A backup is one VAR
// and three DATA packets, each acknowledged, and ends the transfer without
// EOT. In place of CTS the computer may decline the variable with SKP, which
// the calculator acknowledges: a rejection code of 2 (skip) moves on to the
// next variable (a backup ends there), any other ends the transfer. Every
// byte the computer sends is checked.
#ifndef GRABVAR_CALC_SENDER_H
#define GRABVAR_CALC_SENDER_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "calc/link.h"
#include "calc/varfile.h"

namespace calc {

// Command IDs.
constexpr uint8_t kCmdVar = 0x06;
constexpr uint8_t kCmdData = 0x15;
constexpr uint8_t kCmdAck = 0x56;
constexpr uint8_t kCmdCts = 0x09;
constexpr uint8_t kCmdSkp = 0x36;
constexpr uint8_t kCmdEot = 0x92;

// Rejection codes of SKP.
constexpr uint8_t kRejectExit = 1;
constexpr uint8_t kRejectSkip = 2;
constexpr uint8_t kRejectMemory = 3;

// Faults to inject, as a receiver's tests need them.
struct Faults {
    // The VAR or DATA packet (counting from 1, in the order sent) whose
    // checksum is wrong; 0: none.
    int bad_checksum_packet = 0;
    // Stop after this many data-payload bytes (counted across the transfer);
    // negative: never.
    long stall_after = -1;
    // How long the stall lasts before sending goes on; zero: until the
    // timeout, which then ends the transfer.
    std::chrono::milliseconds stall_pause{0};
    // Nonzero length bytes in the ACK and EOT packets the calculator sends,
    // as real calculators leave them.
    bool leftovers = false;
    // The VAR or DATA packet (counting from 1) whose length field says
    // wrong_length while its real payload is sent; 0: none.
    int wrong_length_packet = 0;
    uint16_t wrong_length = 0;
    // Give up after this many data-payload bytes, as a calculator whose
    // cable is pulled out: sending ends with a failure (the caller closes
    // the line); negative: never.
    long hang_up_after = -1;
};

struct SendOptions {
    std::chrono::milliseconds timeout{30000};  // bounds every wait
    Faults faults;
};

struct SendResult {
    bool ok = false;
    std::string error;  // what was expected and what came
};

// Sends vars in order; a backup must come last. sent(v) is called when v has
// been acknowledged, declined(v) when the computer skipped it.
SendResult send_variables(Link &link, Model model, const std::vector<Variable> &vars,
                          const SendOptions &options,
                          const std::function<void(const Variable &)> &sent = {},
                          const std::function<void(const Variable &)> &declined = {});

}  // namespace calc

#endif
