// The serial port driver against the 8250 model, the 8259 and the interrupt
// thread of a test machine, with the far end of an in-process byte line.
#include "serial/serial.h"

#include "support/eventually.h"
#include "support/process.h"

#include "doubles/byteline.h"
#include "machine/machine.h"
#include "machine/uart8250.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using support::eventually;
using namespace hw;

constexpr uint8_t kCarrier = UART_MSR_DCD | UART_MSR_DSR | UART_MSR_CTS;
constexpr uint8_t kNoCarrier = UART_MSR_DSR | UART_MSR_CTS;
constexpr auto kTimeout = 20s;  // bounds failures only

constexpr uint16_t kPicMask = PIC_PORT + PIC_IMR;

// Distinct handlers to find in the vector table.
void previous_irq3() {}
void previous_irq4() {}

// Reads a global the interrupt handler writes: the handler runs with the
// interrupt flag, so holding the flag orders this read after its writes.
int16_t read_serror() {
    dos::disable();
    const int16_t value = dos::SError;
    dos::enable();
    return value;
}

uint16_t ring_count() {
    return uint16_t((dos::endbuf.load() - dos::startbuf.load()) & (dos::kRingSize - 1));
}

// A test machine with an 8250 at base, wired to IRQ irq and to a byte line,
// made current; the driver's module state as at program start, and the two
// serial vectors holding known handlers. The UART takes bytes in as fast as
// they come: these tests fill the 16 KB ring, which at 9600 baud would take
// 17 seconds.
class SerialPort : public ::testing::Test {
protected:
    explicit SerialPort(uint16_t base = 0x2F8, int irq = 3) : base_(base) {
        uart_ = std::make_shared<pc::Uart8250>(line_.computer(), machine_.irq_wire(irq),
                                               pc::Uart8250::Pacing::none);
        machine_.map(base, 8, uart_);
        machine_.setvect(0x0B, previous_irq3);
        machine_.setvect(0x0C, previous_irq4);
        dos::portbase = 0;
        dos::SError = 0;
        dos::Conn = 0;
        dos::oldvects[0] = dos::oldvects[1] = nullptr;
    }

    uint8_t reg(uint16_t offset) { return machine_.in(uint16_t(base_ + offset)); }

    uint16_t divisor() {
        const uint8_t lcr = reg(UART_LCR);
        machine_.out(uint16_t(base_ + UART_LCR), lcr | UART_LCR_DLAB);
        const uint16_t d = uint16_t(reg(UART_DLL) | reg(UART_DLM) << 8);
        machine_.out(uint16_t(base_ + UART_LCR), lcr);
        return d;
    }

    // Sends bytes from the far end and waits until the ring holds count.
    void arrive(const std::vector<uint8_t> &bytes, uint16_t count) {
        for (uint8_t b : bytes) line_.send(b);
        ASSERT_TRUE(eventually([&] { return ring_count() == count; }))
            << "ring holds " << ring_count() << ", want " << count;
    }
    void arrive(const std::string &text) {
        const uint16_t before = ring_count();
        arrive(std::vector<uint8_t>(text.begin(), text.end()), uint16_t(before + text.size()));
    }

    // Everything the computer has transmitted by the time marker arrives;
    // the marker is sent by the test after the operation under test, so a
    // byte that was not sent by then never shows up.
    std::string sent_before_marker(dos::serial &port) {
        const uint8_t saved_chk = port.no_chk;
        port.no_chk = 1;
        port << int8_t('#');
        port.no_chk = saved_chk;
        std::string got;
        uint8_t b = 0;
        while (line_.receive(b, kTimeout) && b != '#') got += char(b);
        EXPECT_EQ(b, '#') << "marker never arrived";
        return got;
    }

    doubles::ByteLinePair line_;
    pc::Machine machine_;
    pc::ScopedMachine current_{machine_};
    std::shared_ptr<pc::Uart8250> uart_;
    uint16_t base_;
};

// --- Set-up and shut-down at register level ------------------------------------

TEST_F(SerialPort, GraphLinkSettingsOnCom2) {
    {
        dos::serial port(2, 9600, 0, 8, 1);
        EXPECT_EQ(port.flag, 0);
        EXPECT_EQ(port.no_chk, 0);
        EXPECT_EQ(dos::portbase, 0x2F8);
        EXPECT_EQ(divisor(), 12);
        EXPECT_EQ(reg(UART_LCR), 0x03);
        EXPECT_EQ(reg(UART_IER), 0x01);
        EXPECT_EQ(reg(UART_MCR), 0x0B);  // OUT2 | RTS | DTR
        const uint8_t mask = machine_.in(kPicMask);
        EXPECT_EQ(mask & 0x08, 0) << "IRQ 3 unmasked";
        EXPECT_EQ(mask & 0x10, 0x10) << "IRQ 4 untouched";
        EXPECT_EQ(machine_.getvect(0x0B), dos::com_int);
        EXPECT_EQ(machine_.getvect(0x0C), dos::com_int);
        EXPECT_EQ(line_.settings().baud, 9600u);
        EXPECT_EQ(line_.outputs(), hw::UART_MCR_DTR | hw::UART_MCR_RTS);
    }
    EXPECT_EQ(machine_.getvect(0x0B), previous_irq3);
    EXPECT_EQ(machine_.getvect(0x0C), previous_irq4);
    EXPECT_EQ(machine_.in(kPicMask) & 0x18, 0x18) << "IRQ 3 and 4 masked";
    EXPECT_EQ(reg(UART_IER), 0);
    EXPECT_EQ(reg(UART_MCR), 0);
    EXPECT_EQ(line_.outputs(), 0);
}

class SerialCom1 : public SerialPort {
protected:
    SerialCom1() : SerialPort(0x3F8, 4) {}
};

TEST_F(SerialCom1, SlowEvenParityTwoStopBits) {
    {
        dos::serial port(1, 300, 0x18, 7, 2);
        EXPECT_EQ(port.flag, 0);
        EXPECT_EQ(dos::portbase, 0x3F8);
        EXPECT_EQ(divisor(), 384);
        EXPECT_EQ(reg(UART_LCR), 0x1E);
        const uint8_t mask = machine_.in(kPicMask);
        EXPECT_EQ(mask & 0x10, 0) << "IRQ 4 unmasked";
        EXPECT_EQ(mask & 0x08, 0x08) << "IRQ 3 untouched";
        EXPECT_EQ(reg(UART_MCR), 0x0B);
    }
    EXPECT_EQ(machine_.getvect(0x0B), previous_irq3);
    EXPECT_EQ(machine_.getvect(0x0C), previous_irq4);
    EXPECT_EQ(machine_.in(kPicMask) & 0x18, 0x18);
}

// COM3 and COM4 share IRQ 3 with COM2; each receives through com_int.
TEST(SerialPorts, EachPortNumberFindsItsBaseAndIrq) {
    struct Case {
        int16_t port;
        uint16_t base;
        int irq;
    };
    for (const Case &c : {Case{1, 0x3F8, 4}, Case{2, 0x2F8, 3}, Case{3, 0x3E8, 3}, Case{4, 0x2E8, 3}}) {
        SCOPED_TRACE(c.port);
        doubles::ByteLinePair line;
        pc::Machine machine;
        pc::ScopedMachine current(machine);
        machine.map(c.base, 8, std::make_shared<pc::Uart8250>(line.computer(), machine.irq_wire(c.irq)));
        dos::portbase = 0;
        dos::serial port(c.port, 9600, 0, 8, 1);
        EXPECT_EQ(dos::portbase, c.base);
        EXPECT_EQ(machine.in(kPicMask) & (1 << c.irq), 0);
        line.send(0x5A);
        ASSERT_TRUE(eventually([&] { return port.kbhit() == 1; }));
        int8_t ch = 0;
        port >> ch;
        EXPECT_EQ(uint8_t(ch), 0x5A);
    }
}

TEST_F(SerialPort, SpeedAboveTheClockWritesDivisorZero) {
    machine_.out(uint16_t(base_ + UART_LCR), UART_LCR_DLAB);
    machine_.out(uint16_t(base_ + UART_DLL), 0x34);
    machine_.out(uint16_t(base_ + UART_DLM), 0x12);
    machine_.out(uint16_t(base_ + UART_LCR), 0);
    dos::serial port(2, 230400, 0, 8, 1);
    EXPECT_EQ(port.flag, 0);
    EXPECT_EQ(port.SetSpeed(115201), 0);
    EXPECT_EQ(divisor(), 0);
    EXPECT_EQ(reg(UART_LCR), 0x03) << "DLAB cleared again";
}

TEST_F(SerialPort, SettersRefuseOutOfRangeValues) {
    dos::serial port(2, 9600, 0, 8, 1);
    EXPECT_EQ(port.SetPort(5), -1);
    EXPECT_EQ(port.SetPort(0), -1);
    EXPECT_EQ(dos::portbase, 0x2F8) << "a refused port leaves portbase";
    EXPECT_EQ(port.SetSpeed(0), -1);
    EXPECT_EQ(divisor(), 12);
    EXPECT_EQ(port.SetOthers(8, 4, 1), -1);
    EXPECT_EQ(port.SetOthers(8, 8, 3), -1);
    EXPECT_EQ(port.SetOthers(2, 8, 1), -1);
    EXPECT_EQ(port.SetOthers(8, 9, 1), -1);
    EXPECT_EQ(reg(UART_LCR), 0x03);
    EXPECT_EQ(port.SetOthers(8, 5, 1), 0);
    EXPECT_EQ(reg(UART_LCR), 0x08) << "odd parity, 5 bits";
}

// The UART with a transmitter that is still sending until a given time
// (its line status shows no TEMT), recording when DTR and RTS drop.
class SlowTransmitter : public pc::IoDevice {
public:
    using Clock = std::chrono::steady_clock;
    SlowTransmitter(std::shared_ptr<pc::Uart8250> uart, Clock::time_point empty_at)
        : uart_(std::move(uart)), empty_at_(empty_at) {}
    uint8_t read(uint16_t offset) override {
        uint8_t v = uart_->read(offset);
        if (offset == UART_LSR && Clock::now() < empty_at_) v &= uint8_t(~UART_LSR_TEMT);
        return v;
    }
    void write(uint16_t offset, uint8_t value) override {
        if (offset == UART_MCR && !(value & (UART_MCR_DTR | UART_MCR_RTS))) {
            std::lock_guard<std::mutex> hold(mutex_);
            if (!dropped_) dropped_ = Clock::now();
        }
        uart_->write(offset, value);
    }
    std::optional<Clock::time_point> dropped() {
        std::lock_guard<std::mutex> hold(mutex_);
        return dropped_;
    }

private:
    std::shared_ptr<pc::Uart8250> uart_;
    Clock::time_point empty_at_;
    std::mutex mutex_;
    std::optional<Clock::time_point> dropped_;
};

// Shut-down waits for the last byte to leave before DTR and RTS drop, but
// not for ever: a transmitter that never empties holds it up a few
// milliseconds at most.
TEST_F(SerialPort, ShutDownLetsTheLastByteLeaveFirst) {
    using Clock = SlowTransmitter::Clock;
    for (const auto sending : {std::chrono::milliseconds(4), std::chrono::milliseconds(100000)}) {
        SCOPED_TRACE(sending.count());
        auto port = std::make_unique<dos::serial>(2, 9600, 0, 8, 1);
        const auto empty_at = Clock::now() + sending;
        auto slow = std::make_shared<SlowTransmitter>(uart_, empty_at);
        machine_.map(base_, 8, slow);
        const auto start = Clock::now();
        port.reset();
        const auto dropped = slow->dropped();
        ASSERT_TRUE(dropped.has_value()) << "DTR and RTS never dropped";
        if (sending < 1s) {
            EXPECT_GE(*dropped, empty_at) << "dropped while the transmitter was still sending";
        }
        EXPECT_LT(*dropped - start, 1s) << "the wait must be bounded";
        EXPECT_EQ(reg(UART_MCR), 0);
        machine_.map(base_, 8, uart_);
    }
}

// A device that counts every access, standing where a refused object would
// reach: ports 0 to 7 (portbase 0).
class CountingDevice : public pc::IoDevice {
public:
    uint8_t read(uint16_t) override {
        ++accesses;
        return 0xFF;
    }
    void write(uint16_t, uint8_t) override { ++accesses; }
    std::atomic<int> accesses{0};
};

// Refused settings leave flag -1, hook nothing, start nothing, and every
// operation of the object then stays off the ports: it acts as a port with
// no carrier whose transmitter never gets ready.
TEST_F(SerialPort, RefusedSettingsHookNothingAndTouchNoPort) {
    struct Case {
        const char *what;
        int16_t port;
        int32_t speed;
        int16_t parity, bits, stop;
    };
    const Case cases[] = {
        {"port 5", 5, 9600, 0, 8, 1},      {"speed 0", 2, 0, 0, 8, 1},
        {"4 bits", 2, 9600, 8, 4, 1},      {"3 stop bits", 2, 9600, 8, 8, 3},
        {"parity 2", 2, 9600, 2, 8, 1},
    };
    auto low = std::make_shared<CountingDevice>();
    machine_.map(0, 8, low);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dos::portbase = 0;
        const uint8_t mask = machine_.in(kPicMask);
        auto port = std::make_unique<dos::serial>(c.port, c.speed, c.parity, c.bits, c.stop);
        EXPECT_EQ(port->flag, -1);
        EXPECT_EQ(machine_.getvect(0x0B), previous_irq3);
        EXPECT_EQ(machine_.getvect(0x0C), previous_irq4);
        EXPECT_EQ(machine_.in(kPicMask), mask);
        EXPECT_EQ(reg(UART_IER), 0);
        EXPECT_EQ(reg(UART_MCR), 0);

        // From here on nothing may reach a port, wherever portbase points.
        const int before = low->accesses;
        const uint8_t lcr = reg(UART_LCR);
        int8_t ch = 7;
        *port << int8_t('A') << "AT" << int16_t(258) << uint8_t(0x41);
        *port >> ch;
        EXPECT_EQ(ch, 7);
        EXPECT_EQ(port->GetState(5, 0x20), 0);
        EXPECT_EQ(port->GetState(6, 0x80), 0);
        EXPECT_EQ(port->getch(), 0);
        EXPECT_EQ(port->getche(), 0);
        char text[8] = "xxxxxxx";
        *port >> text;
        EXPECT_STREQ(text, "");
        port->SetModem("ATZ");
        EXPECT_EQ(port->wait_call(1), 1) << "no_chk passes the carrier test without a port";
        port->no_chk = 0;
        port->comm_off();
        port->init_serial();
        EXPECT_EQ(machine_.getvect(0x0B), previous_irq3);
        port.reset();
        EXPECT_EQ(low->accesses, before);
        EXPECT_EQ(reg(UART_LCR), lcr);
        EXPECT_EQ(reg(UART_MCR), 0);
        EXPECT_EQ(machine_.in(kPicMask), mask);
        EXPECT_EQ(machine_.getvect(0x0B), previous_irq3);
        EXPECT_EQ(machine_.getvect(0x0C), previous_irq4);
    }
    uint8_t b = 0;
    EXPECT_FALSE(line_.receive(b, 0ms)) << "nothing was transmitted";
}

// --- The receive ring ----------------------------------------------------------------

TEST_F(SerialPort, EmptyRingReadsAsFF) {
    dos::serial port(2, 9600, 0, 8, 1);
    EXPECT_EQ(port.kbhit(), 0);
    int8_t ch = 0;
    port >> ch;
    EXPECT_EQ(ch, int8_t(0xFF));
    EXPECT_EQ(dos::Conn, 0x80);
}

// The ring holds 16383 bytes; one more is dropped with SError set, and
// every byte already buffered is still read back intact, in order.
TEST_F(SerialPort, FullRingKeepsItsBytesAndDropsTheNewOne) {
    dos::serial port(2, 9600, 0, 8, 1);
    std::vector<uint8_t> bytes(dos::kRingSize - 1);
    for (size_t n = 0; n < bytes.size(); ++n) bytes[n] = uint8_t(n * 7 + n / 256);
    arrive(bytes, uint16_t(bytes.size()));
    EXPECT_EQ(read_serror(), 0);
    EXPECT_EQ(port.kbhit(), 1);

    line_.send(0xEE);
    ASSERT_TRUE(eventually([] { return read_serror() == 1; }));
    EXPECT_EQ(ring_count(), dos::kRingSize - 1);

    for (size_t n = 0; n < bytes.size(); ++n) {
        int8_t ch = 0;
        port >> ch;
        ASSERT_EQ(uint8_t(ch), bytes[n]) << "byte " << n;
    }
    EXPECT_EQ(port.kbhit(), 0);

    // The port goes on receiving after the overflow.
    arrive("Z");
    int8_t ch = 0;
    port >> ch;
    EXPECT_EQ(ch, 'Z');
}

// The same with the UART at its line rate (115200 baud, so that it takes
// 1.4 s and not 17): nobody reads, the ring fills one character time after
// another, and the byte that finds it full sets SError and is reported once
// on stderr.
TEST(SerialOverflow, ARingThatOverflowsAtTheLineRateIsReported) {
    support::Process child([] {
        doubles::ByteLinePair line;
        pc::Machine machine;
        pc::ScopedMachine current(machine);
        machine.map(0x2F8, 8, std::make_shared<pc::Uart8250>(line.computer(), machine.irq_wire(3)));
        dos::SError = 0;
        dos::serial port(2, 115200, 0, 8, 1);
        const auto start = std::chrono::steady_clock::now();
        for (size_t n = 0; n < dos::kRingSize + 10; ++n) line.send(uint8_t(n));
        if (!eventually([] { return read_serror() == 1; }, 60s)) return 1;
        const auto took = std::chrono::steady_clock::now() - start;
        if (took < (dos::kRingSize - 1) * pc::Uart8250::character_time(1, UART_LCR_WLEN8)) return 2;
        for (size_t n = 0; n + 1 < dos::kRingSize; ++n) {
            int8_t ch = 0;
            port >> ch;
            if (uint8_t(ch) != uint8_t(n)) return 3;
        }
        return 0;
    });
    const support::Exit end = child.wait(90s);
    EXPECT_EQ(end.status, 0) << "1: no overflow, 2: faster than the line, 3: ring bytes wrong";
    const std::string told =
        ": the serial port's receive buffer was full and received bytes were lost, so the "
        "transfer cannot end (the console may be too slow for the link). Ctrl-\\ ends Grabvar, "
        "keeping what was received.\n";
    // One line, after the program's name.
    EXPECT_EQ(end.err, "serial_port_test" + told);
}

TEST_F(SerialPort, IndicesWrapAtTheRingEnd) {
    dos::serial port(2, 9600, 0, 8, 1);
    dos::disable();
    dos::startbuf = dos::kRingSize - 3;
    dos::endbuf = dos::kRingSize - 3;
    dos::enable();
    arrive("ABCDEF");
    EXPECT_EQ(dos::endbuf.load(), 3);
    std::string got;
    while (port.kbhit()) {
        int8_t ch = 0;
        port >> ch;
        got += char(ch);
    }
    EXPECT_EQ(got, "ABCDEF");
    EXPECT_EQ(dos::startbuf.load(), 3);
}

TEST_F(SerialPort, FlushDiscardsWhatIsBuffered) {
    dos::serial port(2, 9600, 0, 8, 1);
    arrive("abc");
    port.flush();
    EXPECT_EQ(port.kbhit(), 0);
    arrive("d");
    int8_t ch = 0;
    port >> ch;
    EXPECT_EQ(ch, 'd');
}

// The program is busy (interrupts held off, then not reading) while a burst
// arrives: the UART's line holds what the handler cannot take yet, and the
// ring gets every byte in order.
TEST_F(SerialPort, BurstWhileBusyIsNeitherLostNorReordered) {
    dos::serial port(2, 9600, 0, 8, 1);
    std::vector<uint8_t> bytes(16000);
    for (size_t n = 0; n < bytes.size(); ++n) bytes[n] = uint8_t((n * 131) ^ (n >> 8));

    dos::disable();
    std::thread calculator([&] {
        for (uint8_t b : bytes) line_.send(b);
    });
    std::this_thread::sleep_for(50ms);  // busy with interrupts off
    dos::enable();
    calculator.join();
    ASSERT_TRUE(eventually([] { return ring_count() == 16000; }));
    EXPECT_EQ(read_serror(), 0);
    for (size_t n = 0; n < bytes.size(); ++n) {
        int8_t ch = 0;
        port >> ch;
        ASSERT_EQ(uint8_t(ch), bytes[n]) << "byte " << n;
    }
}

// A reader draining the ring while a burst arrives sees the same stream,
// across the wrap of the indices. The burst fits the ring, so a reader that
// is descheduled for a while loses nothing either.
TEST_F(SerialPort, BurstWhileReadingArrivesInOrder) {
    dos::serial port(2, 9600, 0, 8, 1);
    dos::disable();
    dos::startbuf = 10000;
    dos::endbuf = 10000;
    dos::enable();
    std::vector<uint8_t> bytes(16000);
    for (size_t n = 0; n < bytes.size(); ++n) bytes[n] = uint8_t(n ^ (n >> 7));
    std::thread calculator([&] {
        for (uint8_t b : bytes) line_.send(b);
    });
    size_t n = 0;
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (n < bytes.size() && std::chrono::steady_clock::now() < deadline) {
        if (!port.kbhit()) {
            std::this_thread::yield();
            continue;
        }
        int8_t ch = 0;
        port >> ch;
        if (uint8_t(ch) != bytes[n]) break;
        ++n;
    }
    calculator.join();
    EXPECT_EQ(n, bytes.size()) << "stream broke at byte " << n;
    EXPECT_EQ(read_serror(), 0);
}

// --- The carrier gate --------------------------------------------------------------

TEST_F(SerialPort, WithoutCarrierInputLeavesTheByteInTheRing) {
    dos::serial port(2, 9600, 0, 8, 1);
    arrive("Q");
    line_.set_signals(kNoCarrier);
    int8_t ch = 5;
    port >> ch;
    EXPECT_EQ(ch, 5);
    EXPECT_EQ(dos::Conn, 0);
    EXPECT_EQ(port.kbhit(), 1) << "kbhit does not test the carrier";
    line_.set_signals(kCarrier);
    port >> ch;
    EXPECT_EQ(ch, 'Q');
    EXPECT_EQ(dos::Conn, 0x80);
}

TEST_F(SerialPort, WithoutCarrierOutputSendsNothing) {
    dos::serial port(2, 9600, 0, 8, 1);
    line_.set_signals(kNoCarrier);
    port << int8_t('x');
    EXPECT_EQ(dos::Conn, 0);
    EXPECT_EQ(reg(UART_MCR), 0x0B);
    line_.set_signals(kCarrier);
    port << int8_t('y');
    EXPECT_EQ(dos::Conn, 0x80);
    EXPECT_EQ(sent_before_marker(port), "y");
}

TEST_F(SerialPort, NoChkPassesTheCarrierTestButNotTheTransmitTest) {
    dos::serial port(2, 9600, 0, 8, 1);
    EXPECT_EQ(port.GetState(6, 0x80), 0x80);
    port.no_chk = 1;
    EXPECT_EQ(port.GetState(6, 0x80), 1) << "not read from the port";
    EXPECT_EQ(port.GetState(5, 0x20), 0x20) << "read from the port";
    EXPECT_EQ(port.GetState(6, 0x30), 0x30) << "only the carrier bit is skipped";
    line_.set_signals(kNoCarrier);
    EXPECT_EQ(port.GetState(6, 0x80), 1);
    port << int8_t('n');
    EXPECT_EQ(dos::Conn, 1);
    port.no_chk = 0;
    EXPECT_EQ(port.GetState(6, 0x80), 0);
    port.no_chk = 1;
    EXPECT_EQ(sent_before_marker(port), "n");
}

// --- Stream operators and modem control ------------------------------------------

TEST_F(SerialPort, OutputOperators) {
    dos::serial port(2, 9600, 0, 8, 1);
    port << int16_t(258) << "Hi" << uint8_t(0xC8) << int16_t(-2);
    EXPECT_EQ(dos::Conn, 0x80);
    EXPECT_EQ(sent_before_marker(port), std::string("\x02\x01Hi\xC8\xFE\xFF"));
}

TEST_F(SerialPort, LineInputEndsAtCarriageReturn) {
    dos::serial port(2, 9600, 0, 8, 1);
    arrive("OK\rNEXT");
    char text[16];
    std::memset(text, 'x', sizeof text);
    port >> text;
    EXPECT_STREQ(text, "OK");
    EXPECT_EQ(ring_count(), 4) << "the carriage return is consumed, the rest stays";
}

TEST_F(SerialPort, LineInputWaitsForBytesStillToCome) {
    dos::serial port(2, 9600, 0, 8, 1);
    std::thread calculator([&] {
        for (char c : std::string("SLOW\r")) {
            std::this_thread::sleep_for(10ms);  // paced like a line, not a handshake
            line_.send(uint8_t(c));
        }
    });
    char text[16];
    port >> text;
    calculator.join();
    EXPECT_STREQ(text, "SLOW");
}

TEST_F(SerialPort, LineInputNeverOverrunsTheBuffer) {
    dos::serial port(2, 9600, 0, 8, 1);
    struct Guarded {
        char text[4];
        char guard[4];
    } g;
    std::memset(&g, '#', sizeof g);
    arrive("ABCDEFG\rOK\r");
    port >> g.text;
    EXPECT_STREQ(g.text, "ABC");
    EXPECT_EQ(std::string(g.guard, 4), "####");
    port >> g.text;
    EXPECT_STREQ(g.text, "DEF");
    port >> g.text;
    EXPECT_STREQ(g.text, "G");
    char exact[3];
    port >> exact;
    EXPECT_STREQ(exact, "OK") << "a line that fills the buffer is read whole";
    EXPECT_EQ(port.kbhit(), 0) << "its carriage return consumed";
}

// Buffered bytes are still taken after the carrier drops; the text is ended
// with a zero byte when the ring runs dry.
TEST_F(SerialPort, LineInputEndsItsTextWhenTheCarrierDrops) {
    dos::serial port(2, 9600, 0, 8, 1);
    arrive("AB");
    line_.set_signals(kNoCarrier);
    char text[8];
    std::memset(text, 'x', sizeof text);
    port >> text;
    EXPECT_STREQ(text, "AB");
    EXPECT_EQ(dos::Conn, 0);
    EXPECT_EQ(port.kbhit(), 0);
}

TEST_F(SerialPort, GetchReturnsTheByteSignExtended) {
    dos::serial port(2, 9600, 0, 8, 1);
    arrive("a\xC8");
    EXPECT_EQ(port.getch(), 'a');
    EXPECT_EQ(port.getch(), -56);
    EXPECT_EQ(sent_before_marker(port), "") << "getch does not echo";
}

TEST_F(SerialPort, GetcheUpperCasesAndEchoes) {
    dos::serial port(2, 9600, 0, 8, 1);
    arrive("q5z");
    EXPECT_EQ(port.getche(), 'Q');
    EXPECT_EQ(port.getche(), '5');
    EXPECT_EQ(port.getche(), 'Z');
    EXPECT_EQ(sent_before_marker(port), "Q5Z");
}

TEST_F(SerialPort, GetchWithoutCarrierReadsNothing) {
    dos::serial port(2, 9600, 0, 8, 1);
    arrive("k\r");
    line_.set_signals(kNoCarrier);
    EXPECT_EQ(port.getch(), 0);
    EXPECT_EQ(port.getche(), 0);
    EXPECT_EQ(ring_count(), 2) << "both bytes still buffered";
    char text[8];
    port >> text;
    EXPECT_STREQ(text, "k") << "line input takes buffered bytes without carrier";
    line_.set_signals(kCarrier);
    EXPECT_EQ(sent_before_marker(port), "") << "getche echoed nothing";
}

TEST_F(SerialPort, GetchEndsWhenTheCarrierDropsDuringTheWait) {
    dos::serial port(2, 9600, 0, 8, 1);
    std::thread calculator([&] {
        std::this_thread::sleep_for(50ms);
        line_.set_signals(kNoCarrier);
    });
    EXPECT_EQ(port.getch(), 0);
    calculator.join();
    EXPECT_EQ(dos::Conn, 0);
}

// Hang-up drops DTR, RTS and OUT2, raises DTR and RTS again, and sends the
// escape and hang-up commands only when the carrier has gone.
TEST_F(SerialPort, DisconWithCarrierStillPresentSendsNothing) {
    dos::serial port(2, 9600, 0, 8, 1);
    std::atomic<bool> dropped{false};
    std::thread watch([&] {
        dropped = line_.wait_outputs(hw::UART_MCR_DTR | hw::UART_MCR_RTS, 0, kTimeout);
    });
    port.discon();
    watch.join();
    EXPECT_TRUE(dropped) << "DTR and RTS went down";
    EXPECT_EQ(reg(UART_MCR), 0x03) << "DTR and RTS on, OUT2 off";
    EXPECT_EQ(port.no_chk, 0);
    EXPECT_EQ(sent_before_marker(port), "");
}

TEST_F(SerialPort, DisconWithoutCarrierSendsTheCommands) {
    dos::serial port(2, 9600, 0, 8, 1);
    line_.set_signals(kNoCarrier);
    port.discon();
    EXPECT_EQ(reg(UART_MCR), 0x0B) << "the byte output turned OUT2 on again";
    EXPECT_EQ(port.no_chk, 0);
    EXPECT_EQ(sent_before_marker(port), "+++\rATH\r");
}

TEST_F(SerialPort, SetModemSendsOnlyWithoutCarrier) {
    dos::serial port(2, 9600, 0, 8, 1);
    port.no_chk = 1;
    port.SetModem("ATZ");
    EXPECT_EQ(port.no_chk, 0);
    EXPECT_EQ(dos::Conn, 0x80);
    line_.set_signals(kNoCarrier);
    port.SetModem("ATDT5551234");
    EXPECT_EQ(port.no_chk, 0);
    EXPECT_EQ(dos::Conn, 1) << "recorded by the last byte output, under no_chk";
    EXPECT_EQ(sent_before_marker(port), "ATDT5551234\r");
}

TEST_F(SerialPort, WaitCallWithCarrierFlushesAndReportsIt) {
    dos::serial port(2, 9600, 0, 8, 1);
    arrive("RING\r");
    EXPECT_EQ(port.wait_call(0), 0x80);
    EXPECT_EQ(port.no_chk, 0);
    EXPECT_EQ(port.kbhit(), 0) << "what came before the call is discarded";
    EXPECT_EQ(dos::Conn, 0x80);
}

TEST_F(SerialPort, WaitCallInDebugModeSkipsTheCarrier) {
    dos::serial port(2, 9600, 0, 8, 1);
    line_.set_signals(kNoCarrier);
    EXPECT_EQ(port.wait_call(1), 1);
    EXPECT_EQ(port.no_chk, 1);
    EXPECT_EQ(dos::Conn, 1);
}

TEST_F(SerialPort, WaitCallWaitsForTheCarrier) {
    dos::serial port(2, 9600, 0, 8, 1);
    line_.set_signals(kNoCarrier);
    std::thread modem([&] {
        std::this_thread::sleep_for(300ms);
        line_.set_signals(kCarrier);
    });
    EXPECT_EQ(port.wait_call(0), 0x80);
    modem.join();
}

// The carrier comes and goes again within the pause after it was seen. It
// stays up long enough for the 250 ms poll to see it and drops well within
// the 750 ms that follow.
TEST_F(SerialPort, WaitCallReportsACarrierLostDuringThePause) {
    dos::serial port(2, 9600, 0, 8, 1);
    line_.set_signals(kNoCarrier);
    std::mutex mutex;
    std::condition_variable cv;
    bool returned = false;
    std::thread modem([&] {
        line_.set_signals(kCarrier);
        std::this_thread::sleep_for(600ms);
        line_.set_signals(kNoCarrier);
        std::unique_lock<std::mutex> lock(mutex);
        // Ends a wait that missed the carrier, so that the test fails
        // rather than hangs.
        if (!cv.wait_for(lock, kTimeout, [&] { return returned; })) line_.set_signals(kCarrier);
    });
    const int16_t result = port.wait_call(0);
    {
        std::lock_guard<std::mutex> lock(mutex);
        returned = true;
    }
    cv.notify_all();
    modem.join();
    EXPECT_EQ(result, 0);
}

// A key at the console ends the wait with -1 and stays unread.
TEST_F(SerialPort, WaitCallEndsOnAKeyAtTheConsole) {
    dos::serial port(2, 9600, 0, 8, 1);
    line_.set_signals(kNoCarrier);
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    ASSERT_EQ(write(keys[1], "k", 1), 1);
    const int saved_stdin = dup(0);
    ASSERT_GE(saved_stdin, 0);
    const int saved_stdout = dup(1);
    const int null_out = open("/dev/null", O_WRONLY);
    ASSERT_GE(null_out, 0);
    ASSERT_EQ(dup2(keys[0], 0), 0);
    dup2(null_out, 1);  // getche echoes the key
    const int16_t result = port.wait_call(0);
    const int still_there = dos::kbhit();
    const int key = dos::getche();
    dup2(saved_stdin, 0);
    dup2(saved_stdout, 1);
    close(saved_stdin);
    close(saved_stdout);
    close(null_out);
    close(keys[0]);
    close(keys[1]);
    EXPECT_EQ(result, -1);
    EXPECT_NE(still_there, 0);
    EXPECT_EQ(key, 'k');
}

// --- A break while the port is being constructed -------------------------------

// The child's side of BreakDuringConstructionIsActedOnOnceThePortIsComplete:
// what it finds is written to report as letters.
int report_fd = -1;
dos::serial *break_port = nullptr;
pc::Machine *break_machine = nullptr;

void report(char c) { [[maybe_unused]] ssize_t n = write(report_fd, &c, 1); }

int break_handler() {
    report('H');
    delete break_port;  // as the program's break handler does with its port
    break_port = nullptr;
    pc::Machine &m = *break_machine;
    if (m.getvect(0x0B) == previous_irq3 && m.getvect(0x0C) == previous_irq4 &&
        (m.in(kPicMask) & 0x18) == 0x18 && m.in(0x3F8 + UART_MCR) == 0 && m.in(0x3F8 + UART_IER) == 0)
        report('R');
    return 0;
}

[[noreturn]] void construct_with_break_pending() {
    doubles::ByteLinePair line;
    pc::Machine machine;
    pc::ScopedMachine current(machine);
    machine.map(0x3F8, 8, std::make_shared<pc::Uart8250>(line.computer(), machine.irq_wire(4)));
    machine.setvect(0x0B, previous_irq3);
    machine.setvect(0x0C, previous_irq4);
    break_machine = &machine;
    dos::ctrlbrk(break_handler);
    dos::setcbrk(1);
    raise(SIGINT);  // pending from here on, as if typed during the construction
    break_port = new dos::serial(1, 9600, 0, 8, 1);
    if (break_port && machine.getvect(0x0C) == dos::com_int && machine.in(0x3F8 + UART_IER) == 1)
        report('C');  // complete, and the handler has not run inside
    dos::printf("%s", "");  // the next console call acts on the break
    report('X');
    _exit(7);
}

// The constructor makes no console or file call, so a break that arrives
// while it runs is acted on only after it has returned: by then the port is
// complete and the handler that deletes it shuts it down fully.
TEST(SerialBreak, BreakDuringConstructionIsActedOnOnceThePortIsComplete) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipe_fds[0]);
        report_fd = pipe_fds[1];
        construct_with_break_pending();
    }
    close(pipe_fds[1]);
    std::string seen;
    char c;
    while (read(pipe_fds[0], &c, 1) == 1) seen += c;
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(seen, "CHR") << "C: complete before the break, H: handler ran, R: port shut down";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), dos::kExitInterrupted);
}

}  // namespace
