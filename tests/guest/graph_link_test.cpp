// The Graph link through a Linux guest's own serial driver: the guest's
// ttyS1 is QEMU's emulated 16550, wired to calcsim --serial --tcp-listen on
// the host, and the real grabvar in the guest binds COM1 to /dev/ttyS1 as a
// user binds a real serial port. Every file is checked byte for byte.
#include "calc/synth.h"
#include "calc/varfile.h"
#include "support/expected.h"
#include "support/guest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using calc::Model;
using namespace expected;
using support::Guest;

class GuestSerialPort : public support::GuestSuite<GuestSerialPort> {
public:
    static support::GuestImage image() {
        support::GuestImage image;
        image.add_program(GRABVAR_BIN, "/bin/grabvar");
        return image;
    }
    static support::GuestOptions options() {
        support::GuestOptions options;
        options.serial_ports = 1;
        return options;
    }
};

// The calculator sends once Grabvar waits, as a user presses Send then. The
// port's settings are put back as they were found.
TEST_F(GuestSerialPort, GrabvarReceivesThroughTheGuestsSerialDriver) {
    support::GuestScript s = guest().start(
        "stty -F /dev/ttyS1 -g > $NOTES/before\n"
        "T8=G1 GRABVAR_PORTS=COM1=/dev/ttyS1 grabvar\n"
        "s=$?\n"
        "stty -F /dev/ttyS1 -g > $NOTES/after\n"
        "exit $s\n");
    ASSERT_TRUE(s.wait_for_output("Waiting...")) << s.error() << guest().console();

    support::TempDir dir;
    support::Process sim({CALCSIM_BIN, "--model", "83", "--serial", "--tcp-listen", "127.0.0.1:0",
                          "--timeout", "20", "--var", "5:PROG:300", "--var", "0:A:9"},
                         dir.path());
    const std::string listening = "calcsim: listening on ";
    ASSERT_TRUE(sim.wait_for_output("\n", 20s)) << sim.error();
    const std::string line = sim.output();
    ASSERT_EQ(line.rfind(listening, 0), 0u) << line;
    std::string why;
    ASSERT_TRUE(guest().wire_serial(1, line.substr(listening.size(), line.find('\n') - listening.size()), &why))
        << why;

    const support::Exit e = s.wait();
    const support::Exit calc = sim.wait(30s);
    expect_text(e.out, kBanner + "Using Graph link at COM1. Press ^C to cancle.\n\nWaiting..." +
                           received("PROG.83P", 300) + received("UNKNOWN.83_", 9) + "\n Done.\n\n");
    EXPECT_EQ(e.err, "");
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(calc.status, 0) << calc.out << calc.err;
    EXPECT_EQ(s.files(), (std::map<std::string, Bytes>{
                             {"PROG.83P", whole(Model::TI83, synth(Model::TI83, 5, "PROG", 300))},
                             {"UNKNOWN.83_", whole(Model::TI83, synth(Model::TI83, 0, "A", 9))}}));
    EXPECT_EQ(s.note("after"), s.note("before")) << "the port's settings put back";
}

}  // namespace
