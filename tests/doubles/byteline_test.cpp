// The in-process serial byte line with modem signals.
#include "doubles/byteline.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using doubles::ByteLinePair;

TEST(ByteLine, BytesSentBeforeAttachArriveFirstAndInOrder) {
    ByteLinePair line;
    std::vector<uint8_t> got;
    line.send(1);
    line.send(2);
    line.computer().attach([&](uint8_t b) { got.push_back(b); });
    line.send(3);
    EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(ByteLine, TransmittedBytesAreReceivedInOrder) {
    ByteLinePair line;
    line.computer().attach([](uint8_t) {});
    line.computer().transmit(0x82);
    line.computer().transmit(0x56);
    uint8_t b = 0;
    ASSERT_TRUE(line.receive(b, 1s));
    EXPECT_EQ(b, 0x82);
    ASSERT_TRUE(line.receive(b, 1s));
    EXPECT_EQ(b, 0x56);
    EXPECT_FALSE(line.receive(b, 10ms));
}

TEST(ByteLine, ReceiveWaitsForAByteFromAnotherThread) {
    ByteLinePair line;
    std::thread computer([&] {
        std::this_thread::sleep_for(20ms);
        line.computer().transmit(0x42);
    });
    uint8_t b = 0;
    EXPECT_TRUE(line.receive(b, 10s));
    EXPECT_EQ(b, 0x42);
    computer.join();
}

TEST(ByteLine, SignalsAndOutputs) {
    ByteLinePair line;
    EXPECT_EQ(line.computer().inputs(), hw::UART_MSR_DCD | hw::UART_MSR_DSR | hw::UART_MSR_CTS);
    line.set_signals(hw::UART_MSR_DSR | hw::UART_MSR_RI | 0x0F);  // delta bits are the UART's
    EXPECT_EQ(line.computer().inputs(), hw::UART_MSR_DSR | hw::UART_MSR_RI);
    EXPECT_EQ(line.outputs(), 0);
    line.computer().set_outputs(0x0B);  // DTR, RTS, OUT2
    EXPECT_EQ(line.outputs(), hw::UART_MCR_DTR | hw::UART_MCR_RTS);
    EXPECT_TRUE(line.wait_outputs(hw::UART_MCR_DTR, hw::UART_MCR_DTR, 1s));
    EXPECT_FALSE(line.wait_outputs(hw::UART_MCR_RTS, 0, 10ms));
}

TEST(ByteLine, SettingsAreTheLastConfigured) {
    ByteLinePair line;
    line.computer().configure(pc::LineSettings{300, 384, 0x1E});
    line.computer().configure(pc::LineSettings{9600, 12, 0x03});
    const pc::LineSettings s = line.settings();
    EXPECT_EQ(s.baud, 9600u);
    EXPECT_EQ(s.divisor, 12);
    EXPECT_EQ(s.lcr, 0x03);
}

// Bytes from two sending threads each keep their order and none is lost.
TEST(ByteLine, ConcurrentSendersKeepTheirOrder) {
    ByteLinePair line;
    std::vector<uint8_t> got;
    line.computer().attach([&](uint8_t b) { got.push_back(b); });
    const int n = 5000;
    auto sender = [&](uint8_t tag) {
        for (int i = 0; i < n; ++i) line.send(static_cast<uint8_t>(tag | (i % 128)));
    };
    std::thread a(sender, 0x00), b(sender, 0x80);
    a.join();
    b.join();
    ASSERT_EQ(got.size(), 2u * n);
    int next[2] = {0, 0};
    for (uint8_t v : got) {
        const int which = v >> 7;
        ASSERT_EQ(v & 0x7F, next[which] % 128);
        ++next[which];
    }
}

}  // namespace
