// The program run in-process, in a child, on a machine the test builds: a
// UART wired to an in-process byte line whose modem signals the test sets,
// with the calculator simulator sending on the line's far end.
#include "calc/sender.h"
#include "calc/synth.h"
#include "doubles/byteline.h"
#include "doubles/fake_modem_tty.h"
#include "machine/machine.h"
#include "machine/uart8250.h"
#include "platform/dos.h"
#include "platform/linux/pc.h"
#include "support/expected.h"
#include "support/process.h"
#include "support/terminal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using expected::percent;

constexpr uint8_t kCarrier = hw::UART_MSR_DCD | hw::UART_MSR_DSR | hw::UART_MSR_CTS;
constexpr uint8_t kNoCarrier = hw::UART_MSR_DSR | hw::UART_MSR_CTS;

// The Graph link on COM1 without carrier when the calculator starts to send:
// its bytes wait in the ring, unread, and nothing goes back, until the
// carrier rises; then the transfer runs as usual. Nothing is written or
// reported from bytes that were never read.
TEST(GraphLinkCarrier, BytesWaitInTheRingUntilTheCarrierRises) {
    support::TempDir dir;
    calc::Variable v;
    std::string why;
    ASSERT_TRUE(calc::make_variable(calc::Model::TI83, 5, "PROG", 40, v, &why)) << why;
    support::Process child([&]() -> int {
        if (chdir(dir.path().c_str()) != 0 || setenv("T8", "G1", 1) != 0) return 20;
        pc::Machine machine;
        doubles::ByteLinePair line;
        line.set_signals(kNoCarrier);
        machine.map(0x3F8, 8, std::make_shared<pc::Uart8250>(line.computer(), machine.irq_wire(4)));
        pc::ScopedMachine current(machine);
        std::thread calculator([&] {
            doubles::ByteLineLink link(line);
            calc::SendOptions options;
            options.timeout = 20s;
            calc::send_variables(link, calc::Model::TI83, {v}, options);
        });
        calculator.detach();
        std::thread carrier([&] {
            // Long enough for the header to be in the ring and waited on.
            std::this_thread::sleep_for(500ms);
            uint8_t ignored = 0;
            if (line.receive(ignored, 0ms) || !support::list_files(dir.path()).empty()) {
                std::_Exit(21);  // something went out, or was written, without carrier
            }
            line.set_signals(kCarrier);
        });
        carrier.detach();
        char name[] = "grabvar";
        char *argv[] = {name, nullptr};
        // The end of the program is the end of the process: the calculator's
        // thread may still be using the line, which must not go first.
        std::_Exit(dos::main(1, argv));
    });
    const support::Exit end = child.wait(60s);
    EXPECT_EQ(end.status, dos::kExitReceived) << end.err;
    EXPECT_EQ(end.out, "Grabvar v1.5 - by the Grabvar authors\n\n"
                       "Using Graph link at COM1. Press ^C to cancle.\n\nWaiting..."
                       "\rRecieving ...\rRecieving PROG.83P..." +
                           percent(40) + "OK  \n\n Done.\n\n");
    ASSERT_EQ(support::list_files(dir.path()), std::vector<std::string>{"PROG.83P"});
    EXPECT_EQ(support::read_file(dir.file("PROG.83P")), calc::make_var_file(calc::Model::TI83, {v}));
}

// The Graph link's adapter fails in the middle of the data (its modem-line
// request gives EIO, as an unplugged USB adapter's does): one line names the
// port, the device and the reason, the file keeps what was written to it
// (the head and the header entry), and the program ends at once.
TEST(GraphLinkDevice, FailingInTheMiddleOfATransferEndsWithOneLineKeepingTheFile) {
    support::TempDir dir;
    calc::Variable v;
    std::string why;
    ASSERT_TRUE(calc::make_variable(calc::Model::TI82, 5, "PROG", 20, v, &why)) << why;
    support::Process child([&]() -> int {
        if (chdir(dir.path().c_str()) != 0 || setenv("T8", "G1", 1) != 0) return 20;
        termios raw{};
        cfmakeraw(&raw);
        support::Terminal pty(&raw);  // the calculator's bytes reach the UART as sent
        std::printf("%s\n", pty.name().c_str());
        std::fflush(stdout);
        // What the calculator sends: the UART takes it in. The adapter goes
        // after 10 data bytes, while the program waits for the 11th.
        std::string sent;
        auto packet = [&](uint8_t cmd, const std::vector<uint8_t> &payload) {
            sent += {char(0x82), char(cmd), char(payload.size() & 0xFF), char(payload.size() >> 8)};
            uint16_t sum = 0;
            for (uint8_t b : payload) {
                sent += char(b);
                sum = uint16_t(sum + b);
            }
            sent += {char(sum & 0xFF), char(sum >> 8)};
        };
        packet(0x06, v.header);
        sent += {char(0x82), char(0x56), 0, 0};
        packet(0x15, v.data[0]);
        const size_t before_gone = 17 + 4 + 4 + 10;  // VAR, ACK, DATA head, 10 data bytes
        pty.type(sent.substr(0, before_gone));
        std::thread unplug([&] {
            std::this_thread::sleep_for(300ms);
            doubles::FakeModemTty::gone = true;
            pty.type(sent.substr(before_gone));
        });
        unplug.detach();
        pc::Machine machine;
        host::bind_ports(machine, {doubles::FakeModemTty::at(0x3F8, pty.name())});
        pc::ScopedMachine current(machine);
        char name[] = "grabvar";
        char *argv[] = {name, nullptr};
        // The end of the program is the end of the process: the calculator's
        // thread may still be using the line, which must not go first.
        std::_Exit(dos::main(1, argv));
    });
    const support::Exit end = child.wait(60s);
    EXPECT_EQ(end.status, dos::kExitFailed);
    const std::string tty = end.out.substr(0, end.out.find('\n'));
    EXPECT_EQ(end.err.substr(end.err.find(": ") + 2),
              "COM1 (0x3F8): " + tty + " failed: TIOCMGET: Input/output error\n");
    EXPECT_EQ(end.out.substr(end.out.find('\n') + 1),
              "Grabvar v1.5 - by the Grabvar authors\n\n"
              "Using Graph link at COM1. Press ^C to cancle.\n\nWaiting..."
              "\rRecieving ...\rRecieving PROG.82P..." +
                  percent(20).substr(0, 4 + 8 * 10));  // 10 bytes shown
    // The head and the header entry: the length word still the header's.
    Bytes kept = calc::make_var_file(calc::Model::TI82, {v});
    kept.resize(55 + 13);
    kept[53] = 13;
    kept[54] = 0;
    EXPECT_EQ(support::read_file(dir.file("PROG.82P")), kept);
}

}  // namespace
