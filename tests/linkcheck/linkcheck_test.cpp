// The cable check: the real linkcheck binary on the port bindings a user
// sets, against calcsim on a virtual cable file and on a pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <poll.h>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "linkcheck/watch.h"
#include "support/eventually.h"
#include "support/expected.h"
#include "support/process.h"
#include "support/terminal.h"

namespace {

using namespace std::chrono_literals;
using expected::has_lines_in_order;

const std::vector<std::string> kClean = {"T8", "GRABVAR_PORTS"};

std::unique_ptr<support::Process> linkcheck(const std::vector<std::string> &args,
                                            const std::map<std::string, std::string> &env,
                                            const std::string &cwd) {
    std::vector<std::string> argv{LINKCHECK_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<support::Process>(argv, cwd, env, kClean);
}

uint32_t computer_changes(const std::string &cable) {
    const auto bytes = support::read_file(cable);
    return uint32_t(bytes.at(4)) | uint32_t(bytes.at(5)) << 8 | uint32_t(bytes.at(6)) << 16 |
           uint32_t(bytes.at(7)) << 24;
}

// Waits until text appears in stdout after the first after.
bool wait_for_after(support::Process &p, const std::string &after, const std::string &text,
                    std::chrono::milliseconds timeout) {
    return support::eventually(
        [&] {
            const std::string out = p.output();
            const size_t at = out.find(after);
            return at != std::string::npos && out.find(text, at) != std::string::npos;
        },
        timeout);
}

const char kTime[] = R"( +[0-9]+\.[0-9]{3}  )";

// --- Two-wire cable ------------------------------------------------------------

struct Port {
    std::string t8;    // as the user names the cable
    std::string port;  // the GRABVAR_PORTS key
};
void PrintTo(const Port &p, std::ostream *os) { *os << p.t8; }

class TwoWire : public ::testing::TestWithParam<Port> {};

// The calculator starts its first byte (0x82: a 0 bit, so line B) and waits
// for an answer that never comes; linkcheck shows line B go low and come
// back when the calculator gives up, explains both states, and never
// touches the cable itself.
TEST_P(TwoWire, ShowsTheCalculatorsFirstBitAndSendsNothing) {
    support::TempDir dir;
    const std::string cable = dir.file("cable");
    auto check = linkcheck({GetParam().t8}, {{"GRABVAR_PORTS", GetParam().port + "=cable:" + cable}},
                           dir.path());
    const std::string idle = "both lines high: the cable is idle; press Send on the calculator "
                             "and a line must go low";
    ASSERT_TRUE(check->wait_for_output(idle)) << check->output();
    support::Process sim({CALCSIM_BIN, "--model", "82", "--cable", cable, "--timeout", "1",
                          "--var", "5:PROG:20"},
                         dir.path());
    const support::Exit calc = sim.wait(30s);
    EXPECT_EQ(calc.status, 1);
    EXPECT_NE(calc.err.find("the receiver took 0 of 17 bytes"), std::string::npos) << calc.err;
    // Back to both lines high once the calculator has let go.
    ASSERT_TRUE(wait_for_after(*check, "A high  B low\n", "A high  B high\n", 10s))
        << check->output();
    check->signal(SIGINT);
    const support::Exit e = check->wait(20s);
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_TRUE(has_lines_in_order(
        e.out, {"linkcheck: opened cable file " + cable,
                "linkcheck: both lines released; nothing is sent; Ctrl-C stops",
                std::string(kTime) + "A high  B high", " +" + idle,
                std::string(kTime) + "A high  B low",
                " +only line B low: the calculator has started to send and waits for an answer "
                "\\(the cable works: start Grabvar\\), or line B is shorted to ground",
                std::string(kTime) + "A high  B high",
                "linkcheck: 2 changes in [0-9.]+ s; line A went low 0 times, line B 1 time"}));
    EXPECT_EQ(computer_changes(cable), 0u) << "linkcheck changed its end of the cable";
}

// Asked to, it pulls each line in turn and judges what reads back.
TEST_P(TwoWire, DriveJudgesEachLine) {
    support::TempDir dir;
    const std::string cable = dir.file("cable");
    auto check = linkcheck({"--drive", "--seconds", "1.5", GetParam().t8},
                           {{"GRABVAR_PORTS", GetParam().port + "=cable:" + cable}}, dir.path());
    const support::Exit e = check->wait(30s);
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_TRUE(has_lines_in_order(
        e.out, {"linkcheck: both lines released; pulling line A, then line B, in turn",
                std::string(kTime) + "A low   B high",
                " +pulling line A reads it low: line A is wired right",
                std::string(kTime) + "A high  B low",
                " +pulling line B reads it low: line B is wired right"}));
    EXPECT_GE(computer_changes(cable), 4u);
}

INSTANTIATE_TEST_SUITE_P(Ports, TwoWire,
                         ::testing::Values(Port{"LPT1", "LPT1"}, Port{"COM2", "COM2"}),
                         [](const auto &info) { return info.param.port; });

// What each reading means while this end pulls one line.
TEST(LinkcheckFindings, DriveTellsWiringFaultsApart) {
    using linkcheck::kLineA;
    using linkcheck::kLineB;
    const struct {
        uint8_t pulled, low;
        const char *says;
    } cases[] = {
        {kLineA, kLineA, "line A is wired right"},
        {kLineB, kLineB, "line B is wired right"},
        {kLineA, kLineB, "lines A and B are swapped"},
        {kLineB, kLineA, "lines A and B are swapped"},
        {kLineA, 0, "line A does not reach the port's input"},
        {kLineB, kLineA | kLineB, "A and B are shorted together, or the other end pulls line A"},
    };
    for (const auto &c : cases) {
        const std::string finding = linkcheck::drive_finding(c.pulled, c.low);
        EXPECT_NE(finding.find(c.says), std::string::npos) << finding;
    }
}

// The model comes from the packet's first byte, the calculator's or the
// computer's machine ID.
TEST(LinkcheckFindings, BytesNameTheModelFromTheMachineId) {
    const struct {
        std::vector<uint8_t> burst;
        const char *says;
    } cases[] = {
        {{0x73, 0x06, 0x0D, 0x00}, "a TI-83 Plus or TI-84 Plus sends a variable header"},
        {{0x23, 0x56, 0x00, 0x00}, "a TI-83 Plus or TI-84 Plus sends a packet (command 0x56)"},
        {{0x73, 0x92}, "a TI-83 Plus or TI-84 Plus ends its transmission"},
        {{0x83, 0x06}, "a TI-83 sends a variable header"},
        {{0x74, 0x06}, "not as a calculator's packet starts"},  // a TI-73: not served
    };
    for (const auto &c : cases) {
        const std::string finding = linkcheck::bytes_finding(c.burst);
        EXPECT_NE(finding.find(c.says), std::string::npos) << finding;
    }
}

// --- Graph link -------------------------------------------------------------------

// The calculator sends its header packet and waits for an ACK that never
// comes: linkcheck shows the modem lines and every byte, and names the
// packet.
TEST(GraphLink, ShowsTheBytesOfTheHeaderPacketAndSendsNothing) {
    support::TempDir dir;
    const std::string tty = dir.file("ttyCALC");
    support::Process sim({CALCSIM_BIN, "--model", "82", "--serial", "--link", tty, "--timeout",
                          "2", "--var", "5:PROG:20"},
                         dir.path());
    ASSERT_TRUE(sim.wait_for_output("calcsim: serial line at")) << sim.output();
    auto check = linkcheck({"G1"}, {{"GRABVAR_PORTS", "COM1=" + tty}}, dir.path());
    ASSERT_TRUE(check->wait_for_output("start Grabvar to receive\n", 20s)) << check->output();
    const support::Exit calc = sim.wait(30s);
    EXPECT_EQ(calc.status, 1);
    EXPECT_NE(calc.err.find("timed out after 2 s waiting for ACK"), std::string::npos) << calc.err;
    // The calculator's end has gone: the watch says so.
    EXPECT_TRUE(check->wait_for_output(tty + ": its other end was closed: nothing more can arrive\n", 20s))
        << check->output();
    check->signal(SIGINT);
    const support::Exit e = check->wait(20s);
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_TRUE(has_lines_in_order(
        e.out, {"linkcheck: T8=G1: Graph link on COM1 \\(0x3F8\\), 9600 baud, 8N1",
                "linkcheck: opened " + tty + " \\(/dev/pts/[0-9]+\\), a terminal with no modem "
                "lines \\(a pseudo-terminal\\): they read as present",
                "linkcheck: DTR and RTS raised \\(they power the cable\\); nothing is sent; "
                "Ctrl-C stops",
                std::string(kTime) + "DCD on   DSR on   CTS on",
                " +a TI-82 sends a variable header: the cable works; start Grabvar to receive",
                "linkcheck: 17 bytes received in [0-9.]+ s"}));
    // Every byte, in order, however the reads split them.
    std::string bytes;
    const std::regex received("\n +[0-9]+\\.[0-9]{3}  <- ([0-9A-F ]+)");
    for (auto it = std::sregex_iterator(e.out.begin(), e.out.end(), received);
         it != std::sregex_iterator(); ++it)
        bytes += (bytes.empty() ? "" : " ") + (*it)[1].str();
    EXPECT_EQ(bytes, "82 06 0B 00 14 00 05 50 52 4F 47 00 00 00 00 51 01");
}

// Started with stdout closed (>&-), linkcheck opens it on /dev/null first:
// what it shows never goes down the line it watches, which would otherwise
// take that descriptor.
TEST(GraphLink, ClosedStandardDescriptorsAreNotTheLine) {
    support::TempDir dir;
    support::Terminal line;
    support::Process check({LINKCHECK_BIN, "--seconds", "1", "G1"}, dir.path(),
                           {{"GRABVAR_PORTS", "COM1=" + line.name()}}, kClean,
                           [] { ::close(1); });
    const support::Exit e = check.wait(20s);
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.out, "");
    pollfd p{line.master(), POLLIN, 0};
    std::string sent;
    while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
        char buffer[256];
        const ssize_t n = ::read(line.master(), buffer, sizeof buffer);
        if (n <= 0) break;
        sent.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(sent, "") << "linkcheck sent this down the line";
}

// --- Ports that cannot be watched ---------------------------------------------------

TEST(Linkcheck, APortThatCannotBeWatchedEndsWithOneLine) {
    support::TempDir dir;
    const std::string cable = dir.file("cable");
    const struct {
        std::string t8, ports, last_line;
    } cases[] = {
        {"G7", "", "linkcheck: T8=G7: Grabvar refuses it: the Graph link's port number must be 1 to 4"},
        {"LPT4", "", "linkcheck: T8=LPT4: Grabvar refuses it: the parallel link's port number must "
                     "be 0 to 3"},
        {"LPT0x300", "",
         "linkcheck: nothing is bound at 0x300: Grabvar would read an empty bus there and wait "
         "for ever (bind it: GRABVAR_PORTS=0x300=DEVICE)"},
        {"G1", "COM1=cable:" + cable,
         "linkcheck: COM1 (0x3F8) is bound to cable file " + cable +
             ", which carries only two lines: the Graph link needs a serial port or calcsim "
             "--serial's terminal"},
        {"COM0x300", "0x300=cable:" + cable,
         "linkcheck: T8 wants a serial port (UART) at 0x300, but GRABVAR_PORTS makes a parallel "
         "port at 0x300 (cable file " + cable + "); a cable file makes a serial port only at "
         "COM1-COM4's bases"},
        {"LPT1", "LPT1=/nonexistent/parport0",
         "linkcheck: LPT1 (0x378): cannot open /nonexistent/parport0: No such file or directory"},
        {"COM1", "COM1=" + cable, "linkcheck: COM1 (0x3F8): cannot open " + cable +
                                      ": No such file or directory"},
        {"LPT1", "bogus", "linkcheck: GRABVAR_PORTS: 'bogus' is not PORT=DEVICE"},
    };
    for (const auto &c : cases) {
        std::map<std::string, std::string> env{{"T8", c.t8}};
        if (!c.ports.empty()) env["GRABVAR_PORTS"] = c.ports;
        support::Process p({LINKCHECK_BIN}, dir.path(), env);
        const support::Exit e = p.wait(20s);
        EXPECT_EQ(e.status, 1) << c.t8;
        EXPECT_EQ(e.out.substr(e.out.rfind('\n', e.out.size() - 2) + 1), c.last_line + "\n")
            << c.t8 << ":\n" << e.out;
    }
}

// linkcheck reads T8 as Grabvar does: with every port bound to a device that
// does not exist, both fail on the same port, or both refuse the value.
TEST(Linkcheck, ReadsT8AsGrabvarDoes) {
    support::TempDir dir;
    std::string ports;
    for (const char *name : {"LPT0", "LPT1", "LPT2", "LPT3", "COM1", "COM2", "COM3", "COM4"})
        ports += std::string(ports.empty() ? "" : ",") + name + "=/nonexistent/" + name;
    const char *unset = "(unset)";
    for (const std::string t8 :
         {unset, "LPT1", "lpt2", "LPT0x3BC", "LPT 0x278", "PRN", "COMP", " LPT1", "MYLPT1",
          "LPT3", "LPT4", "LPT-1", "COM1", "com3", "COM0x2F8", "COM0", "COM-2", "G2", "g4", "G 3",
          "G5", "G0", "X", ""}) {
        std::map<std::string, std::string> env{{"GRABVAR_PORTS", ports}};
        std::vector<std::string> clean{"T8"};
        if (t8 != unset) env["T8"] = t8;
        support::Process grab({GRABVAR_BIN}, dir.path(), env, clean);
        support::Process check({LINKCHECK_BIN}, dir.path(), env, clean);
        const support::Exit g = grab.wait(20s), c = check.wait(20s);
        const std::string failed = "cannot open /nonexistent/";
        const size_t at = g.err.find(": ");
        if (g.err.find(failed) != std::string::npos) {
            ASSERT_NE(at, std::string::npos);
            EXPECT_NE(c.out.find("linkcheck: " + g.err.substr(at + 2)), std::string::npos)
                << "T8=" << t8 << ": grabvar: " << g.err << "linkcheck: " << c.out;
        } else {
            EXPECT_NE(g.out.find("must be between"), std::string::npos) << "T8=" << t8 << g.out;
            EXPECT_NE(c.out.find("Grabvar refuses it"), std::string::npos)
                << "T8=" << t8 << ": " << c.out;
        }
    }
}

TEST(Linkcheck, ListShowsWhatEachPortIsBoundTo) {
    support::TempDir dir;
    support::write_file(dir.file("cable"), {});
    support::Terminal pty;
    support::Process p({LINKCHECK_BIN, "--list"}, dir.path(),
                       {{"GRABVAR_PORTS", "COM2=cable:" + dir.file("cable") +
                                              ",LPT1=/nonexistent/parport0,0x300=cable:" +
                                              dir.file("new") + ",COM3=/dev/null,LPT2=/dev/null,"
                                              "COM4=" + pty.name()}});
    const support::Exit e = p.wait(20s);
    EXPECT_EQ(e.status, 0);
    // What Grabvar would say of each device, found without opening it for use.
    EXPECT_TRUE(has_lines_in_order(
        e.out, {"Ports as Grabvar binds them \\(GRABVAR_PORTS, else the usual devices\\):",
                "  LPT1 \\(0x378\\) +/nonexistent/parport0 +not present",
                "  LPT2 \\(0x278\\) +/dev/null +not a parallel port device",
                "  LPT3 \\(0x478\\) +\\(no device\\)",
                "  COM2 \\(0x2F8\\) +cable file " + dir.file("cable") + " +ok",
                "  COM3 \\(0x3E8\\) +/dev/null +not a terminal",
                "  COM4 \\(0x2E8\\) +" + pty.name() + " +ok",
                "  port 0x300 +cable file " + dir.file("new") + " +made when first opened",
                "Parallel ports and USB serial adapters here:.*"}));
}

}  // namespace
