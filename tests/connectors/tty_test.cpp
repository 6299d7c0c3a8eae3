// A UART wired to a tty: the data path and termios through a pseudo-terminal,
// the modem-line mapping through the ioctl seam, and restoring what was found.
#include "connectors/tty.h"
#include "doubles/line_events.h"
#include "support/terminal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <iterator>
#include <thread>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using pc::LineSettings;
using pc::TtyLine;
using pc::TtyOptions;

// A pseudo-terminal whose slave TtyLine opens by name; the test keeps the
// master and a slave descriptor of its own to look at termios.
using Pty = support::Terminal;
using support::same_termios;

std::unique_ptr<TtyLine> open_line(const std::string &path, TtyOptions options = {},
                                   pc::Events events = doubles::event_log()) {
    auto opened = TtyLine::open(path, options, std::move(events));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().reason);
    return opened ? std::move(opened.value()) : nullptr;
}

// Collects what the line passes to its sink.
class Received {
public:
    pc::SerialLine::Sink sink() {
        return [this](uint8_t b) {
            std::lock_guard<std::mutex> lock(mutex_);
            bytes_.push_back(static_cast<char>(b));
            cv_.notify_all();
        };
    }
    std::string wait_for(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, 10s, [&] { return bytes_.size() >= n; });
        return bytes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string bytes_;
};

// --- termios -------------------------------------------------------------------

TEST(TtyLine, OpeningLeavesTermiosAlone) {
    Pty pty;
    const termios before = pty.attr();
    auto line = open_line(pty.name());
    ASSERT_TRUE(line);
    line->set_outputs(hw::UART_MCR_DTR | hw::UART_MCR_RTS);
    line->inputs();
    EXPECT_TRUE(same_termios(before, pty.attr()));
}

struct Framing {
    uint32_t baud;
    uint8_t lcr;
    speed_t speed;
    tcflag_t size;
    bool two_stop;
    bool parity;
    bool odd;
};

// Framing from the LCR, on a termios of our own: a pty forces 8 bits and no
// parity whatever it is given, so the pty cannot show it.
TEST(TtyLine, FramingFromTheLcr) {
    const Framing table[] = {
        {9600, 0x03, B9600, CS8, false, false, false},    // the Graph link: 8N1
        {300, 0x1E, B300, CS7, true, true, false},        // 7 bits, even parity, 2 stop
        {1200, 0x0A, B1200, CS7, false, true, true},      // 7 bits, odd parity
        {115200, 0x00, B115200, CS5, false, false, false},
        {2400, 0x01, B2400, CS6, false, false, false},
        {1000, 0x07, B1200, CS8, true, false, false},     // nearest standard speed
        {110, 0x83, B110, CS8, false, false, false},      // DLAB is no framing bit
        {7, 0x3B, B50, CS8, false, true, false},          // stick parity, even: space
        {7, 0x2B, B50, CS8, false, true, true},           // stick parity, odd: mark
    };
    for (const Framing &f : table) {
        termios t{};
        t.c_cflag = CS8 | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL;
        t.c_lflag = ICANON | ECHO | ISIG;
        t.c_iflag = IXON | ICRNL | INPCK;
        TtyLine::apply_settings(t, LineSettings{f.baud, static_cast<uint16_t>(115200 / f.baud), f.lcr});
        SCOPED_TRACE("baud " + std::to_string(f.baud) + " lcr " + std::to_string(f.lcr));
        EXPECT_EQ(cfgetospeed(&t), f.speed);
        EXPECT_EQ(cfgetispeed(&t), f.speed);
        EXPECT_EQ(t.c_cflag & CSIZE, f.size);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, f.two_stop);
        EXPECT_EQ((t.c_cflag & PARENB) != 0, f.parity);
        EXPECT_EQ((t.c_cflag & PARODD) != 0, f.odd);
        EXPECT_EQ((t.c_cflag & CMSPAR) != 0, (f.lcr & 0x28) == 0x28);
        EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | INPCK), 0u);
    }
}

// Through a pty: raw mode and speed reach the line.
TEST(TtyLine, ConfigureMakesTheLineRaw) {
    Pty pty;
    auto line = open_line(pty.name());
    ASSERT_TRUE(line);
    line->configure(LineSettings{9600, 12, 0x03});
    const termios t = pty.attr();
    EXPECT_EQ(cfgetospeed(&t), speed_t(B9600));
    EXPECT_EQ(cfgetispeed(&t), speed_t(B9600));
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & PARENB, 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST(TtyLine, DivisorZeroKeepsTheSpeed) {
    Pty pty;
    termios t = pty.attr();
    cfsetispeed(&t, B4800);
    cfsetospeed(&t, B4800);
    pty.set_attr(t);
    auto line = open_line(pty.name());
    ASSERT_TRUE(line);
    line->configure(LineSettings{0, 0, 0x03});
    const termios after = pty.attr();
    EXPECT_EQ(cfgetospeed(&after), speed_t(B4800));
    EXPECT_EQ(after.c_cflag & CSIZE, tcflag_t(CS8));
}

TEST(TtyLine, CloseRestoresTermios) {
    Pty pty;
    const termios before = pty.attr();
    auto line = open_line(pty.name());
    ASSERT_TRUE(line);
    line->configure(LineSettings{9600, 12, 0x03});
    ASSERT_FALSE(same_termios(before, pty.attr()));
    line->close();
    EXPECT_TRUE(same_termios(before, pty.attr()));
}

// For an exit that skips destructors: release() puts termios back while the
// line is still open, and the line's settings are left alone afterwards.
TEST(TtyLine, RestoreLeavesTheLineAsFound) {
    Pty pty;
    const termios before = pty.attr();
    auto line = open_line(pty.name());
    ASSERT_TRUE(line);
    line->configure(LineSettings{9600, 12, 0x03});
    ASSERT_FALSE(same_termios(before, pty.attr()));
    line->release();
    EXPECT_TRUE(same_termios(before, pty.attr()));
    line->configure(LineSettings{4800, 24, 0x03});
    EXPECT_TRUE(same_termios(before, pty.attr()));
}

// --- Data path -------------------------------------------------------------------

TEST(TtyLine, BytesBothWays) {
    Pty pty;
    auto line = open_line(pty.name());
    ASSERT_TRUE(line);
    line->configure(LineSettings{9600, 12, 0x03});
    Received received;
    line->attach(received.sink());
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);  // raw: no byte is special
    pty.type(all);
    EXPECT_EQ(received.wait_for(all.size()), all);
    for (char c : all) line->transmit(static_cast<uint8_t>(c));
    EXPECT_EQ(pty.read_master(all.size()), all);
}

// The calculator may start sending as soon as the receiver runs: bytes that
// wait when the line is opened and configured are passed on, not flushed.
TEST(TtyLine, WaitingInputIsKept) {
    Pty pty;
    termios raw = pty.attr();
    cfmakeraw(&raw);
    pty.set_attr(raw);
    pty.type(std::string("\x82\x06\x0b\x00", 4));
    auto line = open_line(pty.name());
    ASSERT_TRUE(line);
    line->configure(LineSettings{9600, 12, 0x03});
    Received received;
    line->attach(received.sink());
    EXPECT_EQ(received.wait_for(4), std::string("\x82\x06\x0b\x00", 4));
}

TEST(TtyLine, CloseStopsTheReaderWaitingForInput) {
    Pty pty;
    auto line = open_line(pty.name());
    ASSERT_TRUE(line);
    line->configure(LineSettings{9600, 12, 0x03});
    Received received;
    line->attach(received.sink());
    pty.type("x");
    ASSERT_EQ(received.wait_for(1), "x");  // the reader runs and now waits again
    const auto start = std::chrono::steady_clock::now();
    line->close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    line->close();  // once closed, closing again does nothing
}

// --- Modem lines -----------------------------------------------------------------

TEST(TtyLine, PtyHasNoModemLinesAndReadsThemPresent) {
    Pty pty;
    auto line = open_line(pty.name());
    ASSERT_TRUE(line);
    EXPECT_FALSE(line->has_modem_lines());
    EXPECT_EQ(line->inputs(), hw::UART_MSR_DCD | hw::UART_MSR_DSR | hw::UART_MSR_CTS);
    line->set_outputs(0);  // nothing to drive; harmless
    EXPECT_EQ(line->inputs(), hw::UART_MSR_DCD | hw::UART_MSR_DSR | hw::UART_MSR_CTS);
}

TEST(TtyLine, NotATerminal) {
    auto null = TtyLine::open("/dev/null", TtyOptions{}, doubles::event_log());
    ASSERT_FALSE(null);
    EXPECT_EQ(null.error().reason, "not a terminal");
    EXPECT_EQ(null.error().err, ENOTTY);
    auto missing = TtyLine::open("/nonexistent/ttyS9", TtyOptions{}, doubles::event_log());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().reason, std::strerror(ENOENT));
    EXPECT_EQ(missing.error().err, ENOENT);
}

// One program at a time on a line: a second open is refused while the
// first goes on, and the line is free again once the first has let go.
TEST(TtyLine, IsClaimedByOneProgramAtATime) {
    Pty pty;
    auto first = open_line(pty.name());
    ASSERT_TRUE(first);
    auto second = TtyLine::open(pty.name(), TtyOptions{}, doubles::event_log());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().reason, "in use by another program");
    EXPECT_EQ(second.error().err, EBUSY);
    first->close();
    EXPECT_TRUE(open_line(pty.name()));
}

// The modem-line system calls of a serial port, faked: TIOCMGET reports
// `lines`, TIOCMBIS/TIOCMBIC change them and are recorded; a request in
// `fail` fails with its errno.
struct FakeModem {
    std::atomic<int> lines{0};
    std::atomic<int> gets{0};  // TIOCMGET calls
    std::map<unsigned long, int> fail;
    std::vector<std::pair<unsigned long, int>> calls;  // TIOCMBIS/TIOCMBIC and their bits

    pc::IoctlCall call() {
        return [this](int, unsigned long request, void *arg) {
            int *bits = static_cast<int *>(arg);
            if (request == TIOCMGET) ++gets;
            if (fail.count(request)) {
                errno = fail[request];
                return -1;
            }
            if (request == TIOCMGET) {
                *bits = lines;
                return 0;
            }
            if (request == TIOCMBIS || request == TIOCMBIC) {
                calls.emplace_back(request, *bits);
                lines = request == TIOCMBIS ? (lines | *bits) : (lines & ~*bits);
                return 0;
            }
            errno = ENOTTY;
            return -1;
        };
    }
};

// A pty whose modem lines are a FakeModem's, standing as found.
struct ModemTty {
    explicit ModemTty(int found = 0, bool local = false) {
        fake.lines = found;
        TtyOptions options;
        options.ioctl = fake.call();
        options.local = local;
        line = open_line(pty.name(), options, events);
    }
    Pty pty;
    FakeModem fake;
    std::shared_ptr<doubles::EventLog> events = doubles::event_log();
    std::unique_ptr<TtyLine> line;  // destroyed first: it calls the fake
};

TEST(TtyLineModem, McrBitsDriveDtrAndRts) {
    struct Case {
        uint8_t mcr;
        int expected;  // TIOCM_DTR/RTS afterwards
    };
    const Case table[] = {{0x00, 0},
                          {hw::UART_MCR_DTR, TIOCM_DTR},
                          {hw::UART_MCR_RTS, TIOCM_RTS},
                          {hw::UART_MCR_DTR | hw::UART_MCR_RTS, TIOCM_DTR | TIOCM_RTS},
                          {0x0B, TIOCM_DTR | TIOCM_RTS},  // OUT2 is not a line
                          {0x0C, 0}};
    for (const Case &c : table) {
        ModemTty t(TIOCM_DTR | TIOCM_RTS | TIOCM_CTS);  // as found
        ASSERT_TRUE(t.line);
        ASSERT_TRUE(t.line->has_modem_lines());
        t.line->set_outputs(c.mcr);
        EXPECT_EQ(t.fake.lines & (TIOCM_DTR | TIOCM_RTS), c.expected) << "MCR " << int(c.mcr);
        EXPECT_EQ(t.fake.lines & TIOCM_CTS, TIOCM_CTS) << "inputs are not touched";
    }
}

// A UART drives its pins at every MCR write; the tty changes them only when
// DTR or RTS really change.
TEST(TtyLineModem, RepeatedOutputsMakeNoSystemCall) {
    ModemTty t;
    ASSERT_TRUE(t.line);
    for (uint8_t mcr : {0x03, 0x0B, 0x03, 0x01, 0x01}) t.line->set_outputs(mcr);
    EXPECT_EQ(t.fake.calls, (std::vector<std::pair<unsigned long, int>>{
                              {TIOCMBIS, TIOCM_DTR | TIOCM_RTS}, {TIOCMBIS, TIOCM_DTR}, {TIOCMBIC, TIOCM_RTS}}));
}

TEST(TtyLineModem, ModemStatusBitsFromTheLines) {
    struct Case {
        int lines;
        uint8_t msr;
    };
    const Case table[] = {{0, 0},
                          {TIOCM_CTS, hw::UART_MSR_CTS},
                          {TIOCM_DSR, hw::UART_MSR_DSR},
                          {TIOCM_RNG, hw::UART_MSR_RI},
                          {TIOCM_CAR, hw::UART_MSR_DCD},
                          {TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CAR, 0xF0},
                          {TIOCM_DTR | TIOCM_RTS | TIOCM_LE, 0}};  // outputs are not inputs
    for (const Case &c : table) {
        ModemTty t;
        ASSERT_TRUE(t.line);
        t.fake.lines = c.lines;
        EXPECT_EQ(t.line->inputs(), c.msr) << "lines 0x" << std::hex << c.lines;
    }
}

// With local the modem lines are not read at all: carrier, DSR and CTS
// read present, whatever the lines say.
TEST(TtyLineModem, LocalMakesCarrierPresentWithoutReadingTheLines) {
    ModemTty t(TIOCM_DSR, true);
    ASSERT_TRUE(t.line);
    const int gets_at_open = t.fake.gets;
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(t.line->inputs(), hw::UART_MSR_DCD | hw::UART_MSR_DSR | hw::UART_MSR_CTS);
    EXPECT_EQ(t.fake.gets, gets_at_open);
}

// A line that carries no bytes (the two-wire cable on the modem lines) is
// read at every call, so that every change shows at once.
TEST(TtyLineModem, WithoutBytesEveryReadAsksTheLines) {
    ModemTty t;
    ASSERT_TRUE(t.line);
    const int lines[] = {TIOCM_DSR | TIOCM_CTS, TIOCM_CTS, TIOCM_DSR | TIOCM_CTS, TIOCM_DSR, 0};
    const int gets_before = t.fake.gets;
    for (int l : lines) {
        t.fake.lines = l;
        EXPECT_EQ(t.line->inputs(), TtyLine::msr_from_tiocm(l)) << "lines 0x" << std::hex << l;
    }
    EXPECT_EQ(t.fake.gets - gets_before, static_cast<int>(std::size(lines)));
}

// While bytes arrive the lines read last stand for a while: reading the
// carrier with every byte costs no system call each. Once no byte has come
// for that while, a read asks the lines again and sees what changed.
TEST(TtyLineModem, WhileBytesArriveTheLinesAreReadSeldom) {
    ModemTty t(TIOCM_CAR | TIOCM_DSR | TIOCM_CTS);
    ASSERT_TRUE(t.line);
    t.line->configure(LineSettings{9600, 12, 0x03});
    Received received;
    t.line->attach(received.sink());
    t.pty.type("x");
    ASSERT_EQ(received.wait_for(1), "x");
    const int gets_before = t.fake.gets;
    const int reads = 1000;
    for (int i = 0; i < reads; ++i) ASSERT_EQ(t.line->inputs() & hw::UART_MSR_DCD, hw::UART_MSR_DCD);
    EXPECT_LE(t.fake.gets - gets_before, 5) << "of " << reads << " reads";

    t.fake.lines = TIOCM_DSR | TIOCM_CTS;  // carrier lost
    std::this_thread::sleep_for(2 * TtyLine::kInputsKept);
    EXPECT_EQ(t.line->inputs(), hw::UART_MSR_DSR | hw::UART_MSR_CTS);
}

TEST(TtyLineModem, CloseRestoresTheOutputsAsFound) {
    ModemTty t(TIOCM_DTR | TIOCM_CAR);  // DTR up, RTS down
    ASSERT_TRUE(t.line);
    t.line->set_outputs(hw::UART_MCR_RTS);
    ASSERT_EQ(t.fake.lines & (TIOCM_DTR | TIOCM_RTS), TIOCM_RTS);
    t.line->close();
    EXPECT_EQ(t.fake.lines & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR);
}

TEST(TtyLineModem, UntouchedOutputsAreLeftAlone) {
    ModemTty t(TIOCM_DTR);
    ASSERT_TRUE(t.line);
    t.line->inputs();
    t.line->close();
    EXPECT_TRUE(t.fake.calls.empty());
}

// --- Failures once in use --------------------------------------------------------

// A modem-line request that finds the device gone is its failure, said once
// however often the program goes on; a request that is only refused is
// none. Without an answer from TIOCMGET no line, carrier included, reads
// present.
TEST(TtyLineFailure, RequestsThatFindTheDeviceGoneReportItOnce) {
    struct Case {
        unsigned long request;
        int error;
        std::vector<std::string> reported;
    };
    const Case table[] = {
        {TIOCMGET, EIO, {"TIOCMGET: Input/output error"}},
        {TIOCMGET, ENXIO, {"TIOCMGET: No such device or address"}},
        {TIOCMBIS, ENODEV, {"TIOCMBIS: No such device"}},
        {TIOCMBIC, EBADF, {"TIOCMBIC: Bad file descriptor"}},
        {TIOCMGET, EINVAL, {}},
    };
    for (const Case &c : table) {
        SCOPED_TRACE(std::strerror(c.error));
        ModemTty t(TIOCM_CAR | TIOCM_DSR | TIOCM_CTS);
        ASSERT_TRUE(t.line);
        t.fake.fail[c.request] = c.error;
        for (uint8_t mcr : {0x03, 0x00, 0x03}) {
            t.line->set_outputs(mcr);
            const uint8_t msr = t.line->inputs();
            if (c.request == TIOCMGET) {
                EXPECT_EQ(msr, 0);
            }
        }
        EXPECT_EQ(t.events->failures(), c.reported);
        EXPECT_TRUE(t.events->hang_ups().empty());
    }
}

// A line that hangs up: on a device (it has modem lines: an adapter
// unplugged) that is its failure; on a pty (none) the other end may come
// back, and the hang-up is reported once it has lasted.
TEST(TtyLineFailure, HangUpIsTheFailureOfADeviceAndAPtysWait) {
    for (bool device : {true, false}) {
        SCOPED_TRACE(device ? "device" : "pty");
        Pty pty;
        FakeModem fake;
        TtyOptions options;
        if (device) options.ioctl = fake.call();
        const auto reports = doubles::event_log();
        auto line = open_line(pty.name(), options, reports);
        ASSERT_TRUE(line);
        ASSERT_EQ(line->has_modem_lines(), device);
        Received received;
        line->attach(received.sink());
        line->configure(LineSettings{9600, 12, 0x03});
        pty.type("ab");
        EXPECT_EQ(received.wait_for(2), "ab");
        pty.close_master();
        if (device) {
            const std::vector<std::string> failed = reports->wait_for_failure();
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_TRUE(failed[0] == "it hung up (end of file)" ||
                        failed[0] == "read: Input/output error")
                << failed[0];
            EXPECT_TRUE(reports->hang_ups().empty());
        } else {
            EXPECT_EQ(reports->wait_for_hang_up(), std::vector<std::string>{"its other end was closed"});
            EXPECT_TRUE(reports->failures().empty());
        }
        line->close();
        EXPECT_LE(reports->failures().size() + reports->hang_ups().size(), 1u);
    }
}

}  // namespace
