// The program run in-process, in a child, on a machine the test builds: a
// UART wired to an in-process byte line whose modem signals the test sets,
// with the calculator simulator sending on the line's far end.
#include "calc/sender.h"
#include "calc/synth.h"
#include "doubles/byteline.h"
#include "machine/machine.h"
#include "machine/uart8250.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

int grabvar_main(int argc, char **argv);

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kCarrier = hw::UART_MSR_DCD | hw::UART_MSR_DSR | hw::UART_MSR_CTS;
constexpr uint8_t kNoCarrier = hw::UART_MSR_DSR | hw::UART_MSR_CTS;

std::string percent(int n) {
    std::string s = "    ";
    for (int j = 0; j < n; ++j) {
        const std::string value = std::to_string(j * 100 / n);
        s += "\b\b\b\b" + std::string(value.size() < 2 ? 1 : 0, ' ') + value + "% ";
    }
    return s + "\b\b\b\b";
}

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
        return grabvar_main(1, argv);
    });
    const support::Exit end = child.wait(60s);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(end.out, "Grabvar v1.5 - by the Grabvar authors\n\n"
                       "Using Graph link at COM1. Press ^C to cancle.\n\nWaiting..."
                       "\rRecieving ...\rRecieving PROG.83P..." +
                           percent(40) + "OK  \n\n Done.\n\n");
    ASSERT_EQ(support::list_files(dir.path()), std::vector<std::string>{"PROG.83P"});
    EXPECT_EQ(support::read_file(dir.file("PROG.83P")), calc::make_var_file(calc::Model::TI83, {v}));
}

}  // namespace
