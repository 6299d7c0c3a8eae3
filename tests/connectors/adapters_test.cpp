// The two-wire adapters against the wiring table: which register bit drives
// which line and which senses it, for a parallel port and for a UART's modem
// lines.
#include "connectors/cable.h"
#include "doubles/cable_pair.h"

#include <gtest/gtest.h>

namespace {

using doubles::CablePair;
using pc::TwoWireEnd;

constexpr uint8_t A = TwoWireEnd::kLineA;
constexpr uint8_t B = TwoWireEnd::kLineB;

struct Drive {
    uint8_t value;   // data register or MCR
    uint8_t pulled;  // lines the other end sees low
};

TEST(TwoWireParallel, DataBitsDriveTheLines) {
    // Bit 0 drives A, bit 1 drives B, 0 pulls low; the other bits are no lines.
    const Drive table[] = {{0x03, 0}, {0x02, A}, {0x01, B}, {0x00, A | B},
                           {0xFF, 0}, {0xFE, A}, {0xFD, B}, {0xFC, A | B}};
    for (const Drive &d : table) {
        CablePair cable;
        pc::TwoWireParallel port(cable.computer());
        port.write_data(d.value);
        EXPECT_EQ(cable.calculator().low(), d.pulled) << "data 0x" << std::hex << int(d.value);
    }
}

TEST(TwoWireParallel, StatusSensesTheLines) {
    // 0x20 set = A high, 0x10 set = B high; the other bits fixed.
    const Drive table[] = {{0xFF, 0}, {0xDF, A}, {0xEF, B}, {0xCF, A | B}};
    for (const Drive &d : table) {
        CablePair cable;
        pc::TwoWireParallel port(cable.computer());
        cable.calculator().pull(d.pulled);
        EXPECT_EQ(port.read_status(), d.value) << "pulled " << int(d.pulled);
    }
}

TEST(TwoWireParallel, OwnPullReadsBackAndControlIsNoLine) {
    CablePair cable;
    pc::TwoWireParallel port(cable.computer());
    port.write_data(0x02);
    port.write_control(0x00);
    EXPECT_EQ(port.read_status() & 0x30, 0x10);
    EXPECT_EQ(cable.calculator().low(), A);
}

TEST(TwoWireModem, OutputsDriveTheLines) {
    // DTR drives A, RTS drives B, 0 pulls low; OUT1, OUT2, LOOP are no lines.
    const Drive table[] = {{hw::UART_MCR_DTR | hw::UART_MCR_RTS, 0}, {hw::UART_MCR_RTS, A},
                           {hw::UART_MCR_DTR, B},               {0x00, A | B},
                           {0x0B, 0},                      {0x0A, A}};
    for (const Drive &d : table) {
        CablePair cable;
        pc::TwoWireModem line(cable.computer());
        line.set_outputs(d.value);
        EXPECT_EQ(cable.calculator().low(), d.pulled) << "MCR 0x" << std::hex << int(d.value);
    }
}

TEST(TwoWireModem, InputsSenseTheLines) {
    // DSR set = A high, CTS set = B high; DCD and RI never.
    const Drive table[] = {{hw::UART_MSR_DSR | hw::UART_MSR_CTS, 0}, {hw::UART_MSR_CTS, A},
                           {hw::UART_MSR_DSR, B}, {0x00, A | B}};
    for (const Drive &d : table) {
        CablePair cable;
        pc::TwoWireModem line(cable.computer());
        cable.calculator().pull(d.pulled);
        EXPECT_EQ(line.inputs(), d.value) << "pulled " << int(d.pulled);
    }
}

TEST(TwoWireModem, DataPathGoesNowhere) {
    CablePair cable;
    pc::TwoWireModem line(cable.computer());
    bool received = false;
    line.attach([&](uint8_t) { received = true; });
    line.configure(pc::LineSettings{9600, 12, 0x03});
    line.set_outputs(hw::UART_MCR_DTR | hw::UART_MCR_RTS);
    line.transmit(0x00);  // would pull both lines if it reached them
    EXPECT_EQ(cable.calculator().low(), 0);
    EXPECT_FALSE(received);
}

}  // namespace
