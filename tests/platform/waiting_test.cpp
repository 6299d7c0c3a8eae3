// What the platform says while the program waits for something that cannot
// come, and how a device that fails once in use ends the program: through
// bound ports, in a child whose stderr the test reads.
#include "connectors/cable.h"
#include "connectors/tty.h"
#include "doubles/fake_modem_tty.h"
#include "doubles/line_events.h"
#include "platform/dos.h"
#include "platform/linux/pc.h"
#include "support/process.h"
#include "support/terminal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using pc::PortBinding;

const std::string kWayOut = " Ctrl-\\ ends Grabvar, keeping what was received.\n";

support::Exit run_child(const std::function<int()> &body, const std::string &input = {},
                        bool close_input = true) {
    return support::Process(body, input, close_input).wait(60s);
}

std::vector<PortBinding> parse(const std::string &text) {
    std::vector<PortBinding> b;
    std::string error;
    EXPECT_TRUE(pc::parse_port_bindings(text, b, &error)) << error;
    return b;
}

// The lines the child said on stderr, without the program's name before each.
std::string said(const std::string &err) {
    std::string out;
    size_t from = 0;
    while (from < err.size()) {
        size_t end = err.find('\n', from);
        if (end == std::string::npos) end = err.size();
        const std::string line = err.substr(from, end - from);
        const size_t colon = line.find(": ");
        out += (colon == std::string::npos ? line : line.substr(colon + 2)) + "\n";
        from = end + 1;
    }
    return out;
}

// --- A device that fails once in use ----------------------------------------

using FakeTty = doubles::FakeModemTty;

// The line names the port, the device and what failed; the open file keeps
// what was written to it; the device is put back as found; the end is at once.
TEST(DeviceFailure, EndsWithOneLineKeepingTheFileAndPuttingTheDeviceBack) {
    support::TempDir dir;
    support::Terminal pty;
    const termios before = pty.attr();
    const std::string file = dir.file("PROG.82P");
    const support::Exit r = run_child([&]() -> int {
        pc::Machine m;
        host::bind_ports(m, {FakeTty::at(0x3F8, pty.name())});
        pc::ScopedMachine current(m);
        FILE *f = dos::fopen(file.c_str(), "wb");
        dos::fwrite("RECEIVED", 1, 8, f);
        dos::outportb(0x3FB, 0x03);  // 8 bits: the tty goes raw
        dos::inportb(0x3FE);         // answered
        FakeTty::gone = true;
        dos::inportb(0x3FE);         // the adapter is gone
        std::this_thread::sleep_for(5s);
        return 0;
    });
    EXPECT_EQ(r.status, dos::kExitFailed);
    EXPECT_EQ(said(r.err), "COM1 (0x3F8): " + pty.name() + " failed: TIOCMGET: Input/output error\n");
    EXPECT_EQ(support::read_file(file), (std::vector<uint8_t>{'R', 'E', 'C', 'E', 'I', 'V', 'E', 'D'}));
    EXPECT_TRUE(support::same_termios(before, pty.attr()));
}

// --- Waits that cannot end ----------------------------------------------------

TEST(Waiting, APortWithoutADeviceIsSaidWhenTheProgramFirstTouchesIt) {
    struct Case {
        uint16_t port;
        std::string label;
    };
    for (const Case &c : {Case{0x9, "port 0x9"}, Case{0x479, "LPT3 (0x478)"}}) {
        const support::Exit r = run_child([&] {
            setenv("GRABVAR_PORTS", "", 1);
            pc::Machine m;
            host::bind_ports_from_env(m);
            m.out(c.port, 3);
            m.in(c.port);
            m.in(static_cast<uint16_t>(c.port + 1));
            return 0;
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(said(r.err), c.label +
                                   ": no device is there (GRABVAR_PORTS binds none), so no "
                                   "calculator can answer." +
                                   kWayOut);
    }
}

// The Graph link's receive interrupt is on and its port has no carrier:
// said once, with the way round it for a tty. The two-wire Serial Link reads
// the same register with no carrier as a matter of course: nothing is said.
TEST(Waiting, AGraphLinkWithoutCarrierIsSaidOnce) {
    support::Terminal pty;
    for (bool graph_link : {true, false}) {
        const support::Exit r = run_child([&] {
            FakeTty::lines = TIOCM_DSR | TIOCM_CTS;
            pc::Machine m;
            host::bind_ports(m, {FakeTty::at(0x2F8, pty.name())});
            m.in(0x2FE);
            if (graph_link) {
                m.out(0x2F9, 0x01);  // received-data interrupt
                m.out(0x2FC, 0x0B);  // OUT2, RTS, DTR
            }
            for (int k = 0; k < 3; ++k) m.in(0x2FE);
            return 0;
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(said(r.err), graph_link ? "COM2 (0x2F8): " + pty.name() +
                                                ": no carrier (DCD): the Graph link neither sends "
                                                "nor reads without it. The cable or adapter does "
                                                "not drive DCD; binding the port with :local "
                                                "ignores it (GRABVAR_PORTS=COM2=" +
                                                pty.name() + ":local)." + kWayOut
                                          : "");
    }
}

// A cable on the modem lines has no carrier either, and no :local to offer.
TEST(Waiting, AGraphLinkOnACableSaysNoCarrierWithoutTheWayRoundIt) {
    support::TempDir dir;
    const std::string cable = dir.file("cable");
    const support::Exit r = run_child([&] {
        pc::Machine m;
        host::bind_ports(m, parse("COM2=cable:" + cable));
        m.out(0x2F9, 0x01);
        m.out(0x2FC, 0x0B);
        m.in(0x2FE);
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(said(r.err), "COM2 (0x2F8): cable file " + cable +
                               ": no carrier (DCD): the Graph link neither sends nor reads without "
                               "it." + kWayOut);
}

// The other end of a pty the Graph link is bound to goes away: said once it
// has lasted, and the program is left to wait.
TEST(Waiting, APtyWhoseOtherEndClosedIsSaidOnce) {
    const support::Exit r = run_child([] {
        support::Terminal pty;
        std::printf("%s", pty.name().c_str());
        std::fflush(stdout);
        pc::Machine m;
        host::bind_ports(m, parse("COM2=" + pty.name()));
        m.out(0x2FB, 0x03);  // raw: the reader takes bytes as they come
        pty.close_master();
        std::this_thread::sleep_for(2500ms);
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(said(r.err), "COM2 (0x2F8): " + r.out +
                               ": its other end was closed: nothing more can arrive." + kWayOut);
}

// The calculator sent, then stopped: said after five quiet seconds. Not
// before it has sent anything (the program's own wait), and not while the
// program waits at its console (for an answer, with the calculator waiting
// for it).
TEST(Waiting, ACalculatorQuietInTheMiddleOfATransferIsSaid) {
    support::TempDir dir;
    const std::string cable = dir.file("cable");
    support::Process child(
        [&] {
            pc::Machine m;
            host::bind_ports(m, parse("LPT1=cable:" + cable));
            auto opened = pc::CableEnd::open_file(cable,
                                                  pc::CableSide::Calculator, doubles::event_log());
            if (!opened) return 10;
            auto &calc = opened.value();
            auto poll_for = [&](std::chrono::milliseconds t) {
                const auto end = std::chrono::steady_clock::now() + t;
                while (std::chrono::steady_clock::now() < end) m.in(0x379);
            };
            m.out(0x378, 3);
            poll_for(5500ms);
            std::fprintf(stderr, "nothing sent yet\n");
            calc->pull(pc::TwoWireEnd::kLineA);
            poll_for(10ms);
            calc->pull(0);
            poll_for(10ms);
            dos::getche();  // answered after six seconds
            std::fprintf(stderr, "answered\n");
            poll_for(5500ms);
            return 0;
        },
        "", false);
    ASSERT_TRUE(child.wait_for_error("nothing sent yet", 30s)) << child.error();
    std::this_thread::sleep_for(6s);
    child.write_stdin("y");
    const support::Exit r = child.wait(60s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(said(r.err), "nothing sent yet\nanswered\nthe calculator has sent nothing for 5 "
                           "seconds in the middle of a transfer; Grabvar waits for it (Ctrl-C "
                           "acts once it sends again)." +
                               kWayOut);
}

}  // namespace
