// The Graph link on a tty with modem lines, as a USB serial adapter gives
// it: the serial port driver receiving through the 8250 model and the tty
// connector, whose every modem-line read is made slow through the ioctl
// seam. The carrier is tested with every byte; the lines must not be read
// with every byte.
#include "serial/serial.h"

#include "connectors/tty.h"
#include "doubles/line_events.h"
#include "machine/machine.h"
#include "machine/uart8250.h"
#include "support/eventually.h"
#include "support/terminal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A serial port's modem lines, with carrier, DSR and CTS present, where
// every read takes a millisecond, as a round trip to a USB adapter may.
struct SlowModemLines {
    std::atomic<int> reads{0};
    std::atomic<int> outputs{0};

    pc::IoctlCall call() {
        return [this](int, unsigned long request, void *arg) {
            int *bits = static_cast<int *>(arg);
            if (request == TIOCMGET) {
                ++reads;
                std::this_thread::sleep_for(1ms);
                *bits = TIOCM_CAR | TIOCM_DSR | TIOCM_CTS | outputs.load();
                return 0;
            }
            if (request == TIOCMBIS) outputs |= *bits;
            if (request == TIOCMBIC) outputs &= ~*bits;
            return 0;
        };
    }
};

// 600 bytes at the pace of 9600 baud, each taken as the receiver does it
// (wait for kbhit, then the byte input with its carrier test), then a reply
// of four bytes: all arrive, and the lines were read a few times in all,
// not once a byte.
TEST(GraphLinkOnAModemTty, CarrierTestsMakeNoModemLineReadPerByte) {
    support::Terminal pty;
    SlowModemLines modem;
    pc::TtyOptions options;
    options.ioctl = modem.call();
    auto opened = pc::TtyLine::open(pty.name(), options, doubles::event_log());
    ASSERT_TRUE(opened) << opened.error().reason;
    std::unique_ptr<pc::TtyLine> line = std::move(opened.value());
    ASSERT_TRUE(line->has_modem_lines());
    pc::Machine machine;
    pc::ScopedMachine current(machine);
    machine.map(0x3F8, 8, std::make_shared<pc::Uart8250>(*line, machine.irq_wire(4)));
    dos::portbase = 0;
    dos::serial port(1, 9600, 0, 8, 1);
    ASSERT_EQ(port.flag, 0);
    ASSERT_TRUE(pty.wait_until_raw());

    const size_t n = 600;
    std::string sent;
    for (size_t k = 0; k < n; ++k) sent += static_cast<char>(k * 7 + 1);
    const int reads_before = modem.reads;
    std::thread calculator([&] {
        const auto start = std::chrono::steady_clock::now();
        for (size_t k = 0; k < n; ++k) {
            std::this_thread::sleep_until(start + k * std::chrono::microseconds(1042));
            pty.type(sent.substr(k, 1));
        }
    });
    std::string got;
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (got.size() < n && std::chrono::steady_clock::now() < limit) {
        if (port.kbhit() == 0) continue;
        int8_t c = 0;
        port >> c;
        got += static_cast<char>(c);
    }
    calculator.join();
    EXPECT_EQ(got, sent);
    for (char c : std::string("\x03\x56\x00\x00", 4)) port << int8_t(c);
    EXPECT_EQ(pty.read_master(4), std::string("\x03\x56\x00\x00", 4));
    const int reads = modem.reads - reads_before;
    EXPECT_LT(reads, static_cast<int>(n / 10)) << reads << " modem-line reads for " << n << " bytes";
}

}  // namespace
