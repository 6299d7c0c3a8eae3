// The calculator's two-wire cable on a serial port's modem lines, where the
// serial port is an emulator's (DOSBox's non-transparent nullmodem) and the
// cable's lines travel over its TCP connection as escapes:
//   from the PC: FF xx when its outputs change (bit 0 RTS, bit 1 DTR);
//   to the PC:   FF yy sets its inputs (bit 0 CTS, bit 1 DSR);
//   FF FF is a data byte 0xFF, which a two-wire cable never carries.
// The PC drives line A with DTR and line B with RTS (a cleared output pulls
// the line low) and senses A on DSR and B on CTS. It sees its own pull only
// through this end, so every change of either end is answered with the
// lines as the cable would show them: low while either end pulls. Until the
// PC first lets go of both lines (a UART starts with its outputs off, and a
// program reads the lines only after releasing them) the lines are shown
// high: the emulator would hand the PC's earlier pull to the program a
// millisecond after its release, and the program would take it for a bit.
#ifndef GRABVAR_CALC_NULLMODEM_H
#define GRABVAR_CALC_NULLMODEM_H

#include <string>

#include "calc/link.h"
#include "connectors/lines.h"

namespace calc {

class NullModemEnd : public pc::TwoWireEnd {
public:
    // fd: the connected socket, not owned. Until the PC reports its outputs
    // it counts as pulling both lines, as a UART's cleared outputs do.
    explicit NullModemEnd(int fd);

    void pull(uint8_t lines) override;
    uint8_t low() override;
    void wait_change(std::chrono::microseconds max) override;

    // Waits until the PC has let go of both lines, as a user sends only
    // once the receiving program waits; false when it has not by deadline
    // or the connection ended.
    bool wait_for_release(Clock::time_point deadline);

    // Why the connection is unusable; empty while it works.
    const std::string &failure() const { return failure_; }

private:
    void take_input();    // reads what has come, without waiting
    void answer();        // sends the lines' levels when they changed
    void send(const uint8_t *bytes, size_t n);

    int fd_;
    uint8_t mine_ = 0;           // lines this end pulls
    uint8_t theirs_ = kLineA | kLineB;  // lines the PC pulls
    bool released_ = false;      // the PC has let go of both lines once
    int answered_ = -1;          // the inputs last sent, -1 before the first
    bool escape_ = false;        // an FF came, its second byte has not
    std::string failure_;
};

}  // namespace calc

#endif
