// The 8250 at register level against a recording line, and received bytes
// delivered through the machine's interrupt path.
#include "machine/uart8250.h"
#include "machine/machine.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace hw;
using support::eventually;

class RecordingLine : public pc::SerialLine {
public:
    void attach(Sink sink) override { sink_ = std::move(sink); }
    void transmit(uint8_t byte) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sent.push_back(byte);
    }
    void configure(const pc::LineSettings &settings) override {
        std::lock_guard<std::mutex> lock(mutex_);
        settings_.push_back(settings);
    }
    void set_outputs(uint8_t mcr_bits) override {
        std::lock_guard<std::mutex> lock(mutex_);
        outputs.push_back(mcr_bits);
    }
    uint8_t inputs() override { return inputs_.load(); }

    // The far end.
    void deliver(uint8_t byte) { sink_(byte); }
    void set_inputs(uint8_t bits) { inputs_ = bits; }

    std::vector<pc::LineSettings> settings() {
        std::lock_guard<std::mutex> lock(mutex_);
        return settings_;
    }

    std::vector<uint8_t> sent;
    std::vector<uint8_t> outputs;

private:
    std::mutex mutex_;
    Sink sink_;
    std::vector<pc::LineSettings> settings_;
    std::atomic<uint8_t> inputs_{0};
};

class UartTest : public ::testing::Test {
protected:
    UartTest() : uart_(line_, [this](bool level) { irq_levels_.push_back(level); }) {}

    uint8_t rd(uint16_t reg) { return uart_.read(reg); }
    void wr(uint16_t reg, uint8_t value) { uart_.write(reg, value); }

    // The divisor sequence a driver uses: set DLAB, write the latch, put
    // LCR back.
    void set_divisor(uint16_t divisor) {
        uint8_t lcr = rd(UART_LCR);
        wr(UART_LCR, lcr | UART_LCR_DLAB);
        wr(UART_DLL, static_cast<uint8_t>(divisor & 0xFF));
        wr(UART_DLM, static_cast<uint8_t>(divisor >> 8));
        wr(UART_LCR, lcr);
    }

    RecordingLine line_;
    std::vector<bool> irq_levels_;  // every change of the interrupt line
    pc::Uart8250 uart_;
};

TEST_F(UartTest, DivisorLatchAndLcrReachTheLine) {
    struct Case {
        uint16_t divisor;
        uint8_t lcr;
        uint32_t baud;
    };
    const Case cases[] = {
        {12, 0x03, 9600},   // 8N1
        {384, 0x1E, 300},   // 7E2
        {1, 0x00, 115200},  // 5N1
        {0, 0x0B, 0},       // 8O1, divisor 0 from a speed above 115200
        {0x0100, 0x07, 450},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.divisor);
        set_divisor(c.divisor);
        wr(UART_LCR, c.lcr);
        ASSERT_FALSE(line_.settings().empty());
        pc::LineSettings s = line_.settings().back();
        EXPECT_EQ(s.divisor, c.divisor);
        EXPECT_EQ(s.baud, c.baud);
        EXPECT_EQ(s.lcr, c.lcr);

        wr(UART_LCR, c.lcr | UART_LCR_DLAB);
        EXPECT_EQ(rd(UART_DLL), c.divisor & 0xFF);
        EXPECT_EQ(rd(UART_DLM), c.divisor >> 8);
        wr(UART_LCR, c.lcr);
        EXPECT_EQ(rd(UART_LCR), c.lcr);
    }
}

TEST_F(UartTest, LineIsToldOnlyOfChanges) {
    set_divisor(12);
    wr(UART_LCR, 0x03);
    size_t told = line_.settings().size();
    set_divisor(12);
    wr(UART_LCR, 0x03);
    EXPECT_EQ(line_.settings().size(), told);
    wr(UART_LCR, 0x1F);
    EXPECT_EQ(line_.settings().size(), told + 1);
}

TEST_F(UartTest, DlabSelectsTheLatchOverRbrThrAndIer) {
    wr(UART_IER, UART_IER_RDI);
    wr(UART_LCR, UART_LCR_DLAB);
    wr(UART_DLL, 0x55);
    wr(UART_DLM, 0x0A);
    EXPECT_TRUE(line_.sent.empty()) << "a divisor byte went out as data";
    wr(UART_LCR, 0x03);
    EXPECT_EQ(rd(UART_IER), UART_IER_RDI);
    wr(UART_TX, 0x41);
    EXPECT_EQ(line_.sent, std::vector<uint8_t>{0x41});
    wr(UART_LCR, 0x83);
    EXPECT_EQ(rd(UART_DLL), 0x55);
    EXPECT_EQ(rd(UART_DLM), 0x0A);
}

TEST_F(UartTest, IerKeepsItsLowFourBits) {
    wr(UART_IER, 0xFF);
    EXPECT_EQ(rd(UART_IER), 0x0F);
    wr(UART_IER, 0x01);
    EXPECT_EQ(rd(UART_IER), 0x01);
}

TEST_F(UartTest, RbrHoldsOneByteAndTheNextMovesInWhenItIsRead) {
    EXPECT_EQ(rd(UART_IIR), UART_IIR_NO_INT);
    EXPECT_EQ(rd(UART_LSR), UART_LSR_THRE | UART_LSR_TEMT);

    wr(UART_IER, UART_IER_RDI);
    line_.deliver(0x41);
    line_.deliver(0x42);
    line_.deliver(0x43);
    EXPECT_EQ(rd(UART_IIR), UART_IIR_RDI);
    EXPECT_EQ(rd(UART_LSR), UART_LSR_DR | UART_LSR_THRE | UART_LSR_TEMT);
    EXPECT_EQ(rd(UART_LSR) & UART_LSR_DR, UART_LSR_DR) << "reading LSR must not consume";

    EXPECT_EQ(rd(UART_RX), 0x41);
    EXPECT_EQ(rd(UART_IIR), UART_IIR_RDI);
    EXPECT_EQ(rd(UART_RX), 0x42);
    EXPECT_EQ(rd(UART_RX), 0x43);
    EXPECT_EQ(rd(UART_LSR) & UART_LSR_DR, 0);
    EXPECT_EQ(rd(UART_IIR), UART_IIR_NO_INT);
}

TEST_F(UartTest, ReceivedDataIsReportedOnlyWithIerBit0) {
    line_.deliver(0x41);
    EXPECT_EQ(rd(UART_IIR), UART_IIR_NO_INT);
    EXPECT_EQ(rd(UART_LSR) & UART_LSR_DR, UART_LSR_DR);
    wr(UART_IER, UART_IER_RDI);
    EXPECT_EQ(rd(UART_IIR), UART_IIR_RDI);
    wr(UART_IER, 0);
    EXPECT_EQ(rd(UART_IIR), UART_IIR_NO_INT);
}

TEST_F(UartTest, TransmitterEmptyInterruptAndPriority) {
    wr(UART_IER, UART_IER_THRI);
    EXPECT_EQ(rd(UART_IIR), UART_IIR_THRI);
    EXPECT_EQ(rd(UART_IIR), UART_IIR_NO_INT) << "reading IIR acknowledges THRE";
    wr(UART_TX, 0x10);
    EXPECT_EQ(rd(UART_IIR), UART_IIR_THRI) << "THR empty again after the byte left";

    wr(UART_IER, UART_IER_THRI | UART_IER_RDI);
    line_.deliver(0x20);
    EXPECT_EQ(rd(UART_IIR), UART_IIR_RDI) << "received data outranks THRE";
    rd(UART_RX);
    wr(UART_TX, 0x11);
    EXPECT_EQ(rd(UART_IIR), UART_IIR_THRI);
    EXPECT_EQ(line_.sent, (std::vector<uint8_t>{0x10, 0x11}));
    EXPECT_EQ(rd(UART_LSR) & (UART_LSR_THRE | UART_LSR_TEMT), UART_LSR_THRE | UART_LSR_TEMT);
}

TEST_F(UartTest, McrKeepsFiveBitsAndDrivesDtrRts) {
    // MCR is 0 from power-up, but the line learns it only from a write; every
    // write drives the pins again.
    wr(UART_MCR, 0x00);
    wr(UART_MCR, UART_MCR_OUT2 | UART_MCR_RTS | UART_MCR_DTR);
    EXPECT_EQ(rd(UART_MCR), 0x0B);
    wr(UART_MCR, 0x0B);
    wr(UART_MCR, UART_MCR_OUT2 | UART_MCR_DTR);
    wr(UART_MCR, 0x00);
    wr(UART_MCR, 0xE0);
    EXPECT_EQ(rd(UART_MCR), 0x00);
    EXPECT_EQ(line_.outputs, (std::vector<uint8_t>{0x00, 0x03, 0x03, 0x01, 0x00, 0x00}));
}

TEST_F(UartTest, MsrDeltaBitsFollowTheInputsAndClearOnRead) {
    struct Step {
        uint8_t inputs;
        uint8_t msr;
    };
    const Step steps[] = {
        {UART_MSR_DCD | UART_MSR_DSR | UART_MSR_CTS, 0xB0 | UART_MSR_DDCD | UART_MSR_DDSR | UART_MSR_DCTS},
        {UART_MSR_DCD | UART_MSR_DSR | UART_MSR_CTS, 0xB0},
        {UART_MSR_DSR | UART_MSR_CTS, 0x30 | UART_MSR_DDCD},
        {UART_MSR_DSR | UART_MSR_CTS | UART_MSR_RI, 0x70},  // RI's leading edge: no delta
        {UART_MSR_DSR | UART_MSR_CTS, 0x30 | UART_MSR_TERI},
        {UART_MSR_CTS, 0x10 | UART_MSR_DDSR},
        {0, UART_MSR_DCTS},
        {0, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(static_cast<int>(s.inputs));
        line_.set_inputs(s.inputs);
        EXPECT_EQ(rd(UART_MSR), s.msr);
    }
}

// A line that hands over each state of the far end once, in order, as a
// cable does: every state must reach an MSR read, delta bits included, also
// when the reads before found nothing new.
class HandingLine : public RecordingLine {
public:
    explicit HandingLine(std::vector<uint8_t> states) : states_(std::move(states)) {}
    uint8_t inputs() override {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint8_t s = states_[next_];
        if (next_ + 1 < states_.size()) ++next_;
        return s;
    }

private:
    std::mutex mutex_;
    std::vector<uint8_t> states_;
    size_t next_ = 0;
};

TEST(Uart, EveryStateTheLineHandsOverReachesMsr) {
    constexpr uint8_t kBoth = UART_MSR_DSR | UART_MSR_CTS;
    HandingLine line({kBoth, kBoth, kBoth, UART_MSR_CTS, kBoth, kBoth, 0, kBoth});
    pc::Uart8250 uart(line, [](bool) {});
    const uint8_t expected[] = {kBoth | UART_MSR_DDSR | UART_MSR_DCTS, kBoth, kBoth,
                                UART_MSR_CTS | UART_MSR_DDSR, kBoth | UART_MSR_DDSR, kBoth,
                                UART_MSR_DDSR | UART_MSR_DCTS, kBoth | UART_MSR_DDSR | UART_MSR_DCTS};
    for (uint8_t msr : expected) EXPECT_EQ(uart.read(UART_MSR), msr);
}

// An MSR read that finds new inputs moves MSR on without the registers'
// lock; what a locked path (loopback) does next starts from those inputs.
TEST_F(UartTest, DeltasAfterAnUnlockedMsrReadStartFromItsInputs) {
    line_.set_inputs(UART_MSR_DSR | UART_MSR_CTS);
    rd(UART_MSR);
    line_.set_inputs(UART_MSR_CTS);
    EXPECT_EQ(rd(UART_MSR), UART_MSR_CTS | UART_MSR_DDSR);
    // Loopback feeds DTR to DSR and RTS to CTS: only DSR changes from what
    // the last read saw.
    wr(UART_MCR, UART_MCR_LOOP | UART_MCR_DTR | UART_MCR_RTS);
    EXPECT_EQ(rd(UART_MSR), UART_MSR_DSR | UART_MSR_CTS | UART_MSR_DDSR);
    wr(UART_MCR, 0);
    EXPECT_EQ(rd(UART_MSR), UART_MSR_CTS | UART_MSR_DDSR);
    EXPECT_EQ(rd(UART_MSR), UART_MSR_CTS);
}

// MCR writes that move only DTR and RTS drive the pins and leave the
// interrupt line alone; the next one that moves OUT2 still gates it.
TEST_F(UartTest, DtrAndRtsMoveWithoutTouchingTheInterruptLine) {
    wr(UART_IER, UART_IER_RDI);
    wr(UART_MCR, UART_MCR_OUT2);
    line_.deliver(0x41);
    ASSERT_EQ(irq_levels_, std::vector<bool>{true});
    const uint8_t outputs[] = {UART_MCR_DTR, UART_MCR_RTS, UART_MCR_DTR | UART_MCR_RTS, 0};
    for (uint8_t o : outputs) wr(UART_MCR, UART_MCR_OUT2 | o);
    EXPECT_EQ(irq_levels_, std::vector<bool>{true});
    EXPECT_EQ(line_.outputs, (std::vector<uint8_t>{0x00, 0x01, 0x02, 0x03, 0x00}));
    wr(UART_MCR, UART_MCR_DTR);
    EXPECT_EQ(irq_levels_, (std::vector<bool>{true, false}));
    EXPECT_EQ(rd(UART_MCR), UART_MCR_DTR);
}

TEST_F(UartTest, ModemStatusInterruptWhileDeltasWait) {
    wr(UART_IER, UART_IER_MSI);
    EXPECT_EQ(rd(UART_IIR), UART_IIR_NO_INT);
    // Loopback turns MCR into the modem inputs, so a delta arises without an
    // MSR read.
    wr(UART_MCR, UART_MCR_LOOP | UART_MCR_DTR);
    EXPECT_EQ(rd(UART_IIR), UART_IIR_MSI);
    EXPECT_EQ(rd(UART_MSR), UART_MSR_DSR | UART_MSR_DDSR);
    EXPECT_EQ(rd(UART_IIR), UART_IIR_NO_INT);
}

TEST_F(UartTest, InterruptLineReachesTheControllerOnlyWithOut2) {
    wr(UART_IER, UART_IER_RDI);
    line_.deliver(0x41);
    EXPECT_EQ(rd(UART_IIR), UART_IIR_RDI);
    EXPECT_TRUE(irq_levels_.empty()) << "line raised with OUT2 clear";

    wr(UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
    EXPECT_TRUE(irq_levels_.empty());
    wr(UART_MCR, UART_MCR_OUT2 | UART_MCR_DTR | UART_MCR_RTS);
    EXPECT_EQ(irq_levels_, std::vector<bool>{true});

    // Reading RBR drops the line; the next byte raises it again.
    rd(UART_RX);
    line_.deliver(0x42);
    EXPECT_EQ(irq_levels_, (std::vector<bool>{true, false, true}));

    wr(UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
    EXPECT_EQ(irq_levels_, (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(rd(UART_IIR), UART_IIR_RDI) << "OUT2 gates the line, not IIR";
}

TEST_F(UartTest, BytesWaitingInLineGiveOneEdgeEach) {
    wr(UART_MCR, UART_MCR_OUT2);
    wr(UART_IER, UART_IER_RDI);
    line_.deliver(1);
    line_.deliver(2);
    line_.deliver(3);
    EXPECT_EQ(irq_levels_, std::vector<bool>{true});
    for (uint8_t expected = 1; expected <= 3; ++expected) EXPECT_EQ(rd(UART_RX), expected);
    EXPECT_EQ(irq_levels_, (std::vector<bool>{true, false, true, false, true, false}));
}

TEST_F(UartTest, LoopbackSendsToTheReceiverAndModemInputs) {
    wr(UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
    wr(UART_MCR, UART_MCR_LOOP | UART_MCR_DTR | UART_MCR_OUT2);
    EXPECT_EQ(line_.outputs, (std::vector<uint8_t>{0x03, 0x00})) << "loopback holds outputs inactive";
    EXPECT_EQ(rd(UART_MSR) & 0xF0, UART_MSR_DSR | UART_MSR_DCD);

    wr(UART_TX, 0x5A);
    EXPECT_TRUE(line_.sent.empty());
    EXPECT_EQ(rd(UART_LSR) & UART_LSR_DR, UART_LSR_DR);
    EXPECT_EQ(rd(UART_RX), 0x5A);

    wr(UART_MCR, UART_MCR_DTR);
    EXPECT_EQ(line_.outputs.back(), 0x01);
}

TEST_F(UartTest, ScratchRegisterHoldsItsValue) {
    wr(UART_SCR, 0xA5);
    EXPECT_EQ(rd(UART_SCR), 0xA5);
}

// --- Receiving at the line rate ----------------------------------------------------

TEST(UartPacing, CharacterTimeFromTheDivisorAndFraming) {
    struct Case {
        uint16_t divisor;
        uint8_t lcr;
        long long ns;
    };
    const Case table[] = {
        {12, UART_LCR_WLEN8, 1041666},  // 9600 baud, 8N1: ten bits
        {1, UART_LCR_WLEN8, 86805},     // 115200 baud
        // 1200 baud, 7 bits, even parity, 2 stop bits: eleven bits
        {96, UART_LCR_WLEN7 | UART_LCR_PARITY | UART_LCR_EPAR | UART_LCR_STOP, 9166666},
        {12, UART_LCR_WLEN5 | UART_LCR_STOP, 781250},  // 5 bits and 1.5 stop bits
        {12, UART_LCR_WLEN8 | UART_LCR_DLAB, 1041666},  // DLAB is no framing bit
        {0, UART_LCR_WLEN8, 0},                          // no rate set
    };
    for (const Case &c : table) {
        EXPECT_EQ(pc::Uart8250::character_time(c.divisor, c.lcr).count(), c.ns)
            << "divisor " << c.divisor << " lcr " << int(c.lcr);
    }
}

// Reads n bytes as a polling driver does; the time from start to the last.
std::chrono::nanoseconds read_bytes(pc::Uart8250 &uart, size_t n, std::vector<uint8_t> &got,
                                    std::chrono::steady_clock::time_point start) {
    while (got.size() < n) {
        if (uart.read(UART_LSR) & UART_LSR_DR) got.push_back(uart.read(UART_RX));
    }
    return std::chrono::steady_clock::now() - start;
}

// A burst from the connector comes out of RBR no faster than the line could
// carry it, in order; without pacing as fast as RBR is read.
TEST(UartPacing, BurstTakesItsTimeOnTheLine) {
    constexpr size_t kBytes = 40;
    for (auto pacing : {pc::Uart8250::Pacing::line_rate, pc::Uart8250::Pacing::none}) {
        const bool paced = pacing == pc::Uart8250::Pacing::line_rate;
        SCOPED_TRACE(paced ? "paced" : "unpaced");
        RecordingLine line;
        pc::Uart8250 uart(line, [](bool) {}, pacing);
        uart.write(UART_LCR, UART_LCR_DLAB | UART_LCR_WLEN8);
        uart.write(UART_DLL, 12);  // 9600 baud
        uart.write(UART_DLM, 0);
        uart.write(UART_LCR, UART_LCR_WLEN8);
        const auto start = std::chrono::steady_clock::now();
        for (size_t k = 0; k < kBytes; ++k) line.deliver(static_cast<uint8_t>(k + 1));
        std::vector<uint8_t> got;
        if (paced) {
            const auto took = read_bytes(uart, kBytes, got, start);
            EXPECT_GE(took, (kBytes - 1) * pc::Uart8250::character_time(12, UART_LCR_WLEN8));
        } else {
            for (size_t k = 0; k < kBytes; ++k) {
                ASSERT_TRUE(uart.read(UART_LSR) & UART_LSR_DR) << "byte " << k << " not there yet";
                got.push_back(uart.read(UART_RX));
            }
        }
        for (size_t k = 0; k < kBytes; ++k) EXPECT_EQ(got[k], k + 1) << "byte " << k;
    }
}

// A line that answers from inside transmit(), as an echoing far end on the
// same thread would: the model must not hold its lock across the call.
class EchoLine : public RecordingLine {
public:
    void transmit(uint8_t byte) override { deliver(byte); }
};

TEST(Uart, LineMayDeliverFromInsideTransmit) {
    EchoLine line;
    pc::Uart8250 uart(line, [](bool) {});
    uart.write(UART_TX, 0x77);
    EXPECT_EQ(uart.read(UART_LSR) & UART_LSR_DR, UART_LSR_DR);
    EXPECT_EQ(uart.read(UART_RX), 0x77);
}

TEST(Uart, ModelOutlivingItsMachineStillWorks) {
    RecordingLine line;
    std::shared_ptr<pc::Uart8250> uart;
    {
        pc::Machine m;
        uart = std::make_shared<pc::Uart8250>(line, m.irq_wire(4));
        m.map(0x3F8, 8, uart);
    }
    // The interrupt line leads nowhere now, but raising it is harmless.
    uart->write(UART_MCR, UART_MCR_OUT2);
    uart->write(UART_IER, UART_IER_RDI);
    line.deliver(0x99);
    EXPECT_EQ(uart->read(UART_IIR), UART_IIR_RDI);
    EXPECT_EQ(uart->read(UART_RX), 0x99);
}

// --- Through the machine: IRQ 4, vector 0x0C, as the serial driver uses it.

constexpr uint16_t kCom1 = 0x3F8;
constexpr size_t kBurst = 3000;
std::atomic<size_t> received_count{0};
uint8_t received[kBurst];
std::atomic<int> handler_overflow{0};

void com1_handler() {
    pc::Machine &m = *pc::current_machine();
    if ((m.in(kCom1 + UART_IIR) & 0x07) == UART_IIR_RDI) {
        uint8_t byte = m.in(kCom1 + UART_RX);
        size_t n = received_count.load(std::memory_order_relaxed);
        if (n < kBurst) {
            received[n] = byte;
            received_count.store(n + 1, std::memory_order_release);
        } else {
            ++handler_overflow;
        }
    }
    m.out(0x20, 0x20);
}

TEST(UartInterrupts, BytesArriveInOrderThroughTheHandler) {
    pc::Machine m;
    pc::ScopedMachine scoped(m);
    RecordingLine line;
    auto uart = std::make_shared<pc::Uart8250>(line, m.irq_wire(4));
    m.map(kCom1, 8, uart);
    received_count = 0;
    handler_overflow = 0;

    pc::isr_t old = m.getvect(0x0C);
    m.setvect(0x0C, com1_handler);
    m.cli();
    m.out(kCom1 + UART_MCR, UART_MCR_OUT2 | UART_MCR_RTS | UART_MCR_DTR);
    m.out(kCom1 + UART_IER, UART_IER_RDI);
    m.out(0x21, m.in(0x21) & 0xEF);
    m.sti();

    // The far end sends from its own thread while the program keeps turning
    // interrupts off and on and using the UART itself.
    std::thread far_end([&] {
        for (size_t i = 0; i < kBurst; ++i) line.deliver(static_cast<uint8_t>(i * 7 + 3));
    });
    size_t sent_by_program = 0;
    while (received_count.load(std::memory_order_acquire) < kBurst && sent_by_program < 100000) {
        m.cli();
        m.out(kCom1 + UART_TX, 0x55);
        m.in(kCom1 + UART_LSR);
        m.sti();
        ++sent_by_program;
    }
    far_end.join();
    ASSERT_TRUE(eventually([] { return received_count.load(std::memory_order_acquire) == kBurst; }));
    for (size_t i = 0; i < kBurst; ++i) {
        ASSERT_EQ(received[i], static_cast<uint8_t>(i * 7 + 3)) << "byte " << i;
    }
    EXPECT_EQ(handler_overflow.load(), 0);

    m.cli();
    m.out(0x21, m.in(0x21) | 0x10);
    m.out(kCom1 + UART_IER, 0);
    m.out(kCom1 + UART_MCR, 0);
    m.sti();
    m.setvect(0x0C, old);
}

}  // namespace
