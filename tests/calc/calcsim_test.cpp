// The calcsim tool as other tests use it: a separate process on a virtual
// cable file or a pseudo-terminal, with the test as the computer.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "calc/computer.h"
#include "calc/synth.h"
#include "calc/varfile.h"
#include "connectors/cable.h"
#include "doubles/line_events.h"
#include "support/eventually.h"
#include "support/process.h"

using namespace std::chrono_literals;
using calctest::Packet;

namespace {

constexpr auto kGenerous = 20000ms;  // only bounds a failing test

support::Exit run(const std::vector<std::string> &args, const std::string &cwd = "/") {
    std::vector<std::string> argv = {CALCSIM_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    support::Process p(argv, cwd);
    return p.wait(kGenerous);
}

// The computer's end of the pty: the slave, opened as a receiver would.
class FdComputer : public calctest::ByteIo {
public:
    explicit FdComputer(const std::string &path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY)) {}
    ~FdComputer() override {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool put(uint8_t byte) override { return write(fd_, &byte, 1) == 1; }
    bool get(uint8_t &byte) override {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, static_cast<int>(kGenerous.count())) == 1 && read(fd_, &byte, 1) == 1;
    }

private:
    int fd_;
};

std::vector<std::string> var_names(const calctest::Transcript &t, calc::Model m) {
    std::vector<std::string> names;
    for (const Packet &p : t.packets)
        if (p.cmd == 0x06) names.push_back(calc::display_name(m, calc::Variable{p.payload, {}}));
    return names;
}

}  // namespace

TEST(Calcsim, SendsOverACableFileInCommandLineOrder) {
    support::TempDir dir;
    // A group file of two programs, between two made-up variables.
    calc::Variable a, b;
    ASSERT_TRUE(calc::make_variable(calc::Model::TI83, 0x05, "GA", 30, a, nullptr));
    ASSERT_TRUE(calc::make_variable(calc::Model::TI83, 0x06, "GB", 4, b, nullptr));
    support::write_file(dir.file("group.83g"), calc::make_var_file(calc::Model::TI83, {a, b}));

    support::Process sim({CALCSIM_BIN, "--model", "83", "--cable", dir.file("cable"), "--var",
                          "5:FIRST:20", dir.file("group.83g"), "--var", "0:X:9"},
                         dir.path());
    auto opened = pc::CableEnd::open_file(dir.file("cable"),
                                          pc::CableSide::Computer, doubles::event_log());
    ASSERT_TRUE(opened) << opened.error().reason;
    auto &end = opened.value();
    calctest::TwoWireComputer computer(*end, kGenerous);
    const auto t = calctest::receive_all(computer, 0x03, 0x13);
    const auto exit = sim.wait(kGenerous);
    EXPECT_EQ(t.error, "");
    EXPECT_EQ(var_names(t, calc::Model::TI83),
              (std::vector<std::string>{"FIRST", "GA", "GB", "X"}));
    EXPECT_EQ(exit.status, 0) << exit.err;
    EXPECT_EQ(exit.out,
              "calcsim: sent FIRST (type 0x05, 20 bytes)\n"
              "calcsim: sent GA (type 0x05, 30 bytes)\n"
              "calcsim: sent GB (type 0x06, 4 bytes)\n"
              "calcsim: sent X (type 0x00, 9 bytes)\n"
              "calcsim: done\n");
    // The group's variables go out as they are in the file.
    ASSERT_EQ(t.packets.size(), 13u);
    EXPECT_EQ(t.packets[3].payload, a.header);
    EXPECT_EQ(t.packets[5].payload, a.data[0]);
    EXPECT_EQ(t.packets[8].payload, b.data[0]);
}

TEST(Calcsim, FaultOptionsReachTheLine) {
    support::TempDir dir;
    support::Process sim({CALCSIM_BIN, "--model", "82", "--cable", dir.file("cable"),
                          "--bad-checksum", "2", "--leftovers", "--backup", "30:20:10"},
                         dir.path());
    auto opened = pc::CableEnd::open_file(dir.file("cable"),
                                          pc::CableSide::Computer, doubles::event_log());
    ASSERT_TRUE(opened) << opened.error().reason;
    auto &end = opened.value();
    calctest::TwoWireComputer computer(*end, kGenerous);
    const auto t = calctest::receive_all(computer, 0x02, 0x0F);
    const auto exit = sim.wait(kGenerous);
    EXPECT_EQ(exit.status, 0) << exit.err;
    EXPECT_EQ(exit.out, "calcsim: sent backup (type 0x0F, 60 bytes)\ncalcsim: done\n");
    ASSERT_EQ(t.packets.size(), 5u);  // VAR, ACK, three DATA
    EXPECT_EQ(t.packets[0].checksum, calctest::sum16(t.packets[0].payload));
    EXPECT_NE(t.packets[2].checksum, calctest::sum16(t.packets[2].payload));
    EXPECT_EQ(t.packets[3].checksum, calctest::sum16(t.packets[3].payload));
    EXPECT_NE(t.packets[1].length, 0);
}

TEST(Calcsim, DeviationAndTimeoutEndWithOneLineAndStatusOne) {
    support::TempDir dir;
    {
        support::Process sim({CALCSIM_BIN, "--model", "82", "--cable", dir.file("cable"),
                              "--var", "5:PROG:20"},
                             dir.path());
        auto opened = pc::CableEnd::open_file(dir.file("cable"),
                                              pc::CableSide::Computer, doubles::event_log());
        ASSERT_TRUE(opened) << opened.error().reason;
        auto &end = opened.value();
        calctest::TwoWireComputer computer(*end, kGenerous);
        Packet var;
        ASSERT_TRUE(calctest::read_packet(computer, var));
        ASSERT_TRUE(calctest::write_short(computer, 0x02, 0x09));  // CTS before ACK
        const auto exit = sim.wait(kGenerous);
        EXPECT_EQ(exit.status, 1);
        EXPECT_EQ(exit.err, "calcsim: expected ACK 02 56 00 00 after VAR of PROG, got 02 09 00 00\n");
        EXPECT_EQ(exit.out, "");
    }
    // Nobody at the other end of the cable.
    const auto exit = run({"--model", "85", "--cable", dir.file("idle"), "--timeout", "0.5",
                           "--var", "0x12:prog:5"});
    EXPECT_EQ(exit.status, 1);
    EXPECT_EQ(exit.err,
              "calcsim: timed out after 0.5 s sending VAR of prog: the receiver took 0 of 14 bytes\n");
}

TEST(Calcsim, BadUsageShowsUsageAndStatusTwo) {
    support::TempDir dir;
    const std::string cable = dir.file("cable");
    const std::vector<std::vector<std::string>> cases = {
        {"--cable", cable, "--var", "5:P:1"},                            // no model
        {"--model", "84", "--cable", cable, "--var", "5:P:1"},           // unknown model
        {"--model", "82", "--var", "5:P:1"},                             // no link
        {"--model", "82", "--cable", cable, "--serial", "--var", "5:P:1"},
        {"--model", "82", "--cable", cable},                             // nothing to send
        {"--model", "82", "--cable", cable, "--var", "5:NINECHARS:1"},   // name too long
        {"--model", "82", "--cable", cable, "--var", "300:P:1"},         // type ID
        {"--model", "82", "--cable", cable, "--var", "5:P"},
        {"--model", "82", "--cable", cable, "--var", "5:P:70000"},
        {"--model", "82", "--cable", cable, "--backup", "1:2"},
        {"--model", "82", "--cable", cable, "--backup", "1:2:3", "--var", "5:P:1"},
        {"--model", "82", "--cable", cable, "--timeout", "0", "--var", "5:P:1"},
        {"--model", "82", "--cable", cable, "--bad-checksum", "0", "--var", "5:P:1"},
        {"--model", "82", "--cable", cable, "--pace", "slow", "--var", "5:P:1"},
        {"--model", "82", "--cable", cable, "--frobnicate", "--var", "5:P:1"},
        {"--model", "82", "--cable", cable, "--link", dir.file("l"), "--var", "5:P:1"},
        {"--model", "82", "--cable", cable, "--nullmodem", "127.0.0.1:0", "--var", "5:P:1"},
        {"--model", "82", "--cable", cable, "--tcp-listen", "127.0.0.1:0", "--var", "5:P:1"},
        {"--model", "82", "--serial", "--link", dir.file("l"), "--tcp-listen", "127.0.0.1:0",
         "--var", "5:P:1"},
        {"--model", "83", "--cable", cable, "--archived", "5:P:1"},     // no flag byte
        {"--model", "83p", "--cable", cable, "--archived", "0x24::1"},  // nor here
        {"--model", "83p", "--cable", cable, "--var", "0x24:APP:1"},    // Flash: no name
    };
    for (const auto &args : cases) {
        std::string line;
        for (const auto &a : args) line += a + " ";
        SCOPED_TRACE(line);
        const auto exit = run(args);
        EXPECT_EQ(exit.status, 2);
        EXPECT_NE(exit.err.find("usage: calcsim --model"), std::string::npos) << exit.err;
        EXPECT_EQ(exit.out, "");
    }
    EXPECT_FALSE(support::file_exists(cable));
}

TEST(Calcsim, RefusesFilesOfAnotherModelOrUnreadable) {
    support::TempDir dir;
    calc::Variable v;
    ASSERT_TRUE(calc::make_variable(calc::Model::TI83, 0x05, "P", 3, v, nullptr));
    support::write_file(dir.file("p.83p"), calc::make_var_file(calc::Model::TI83, {v}));
    support::write_file(dir.file("p.8xp"), calc::make_var_file(calc::Model::TI83P, {v}));
    support::write_file(dir.file("short.83p"), {'*', '*', 'T', 'I'});
    struct Case {
        std::string file;
        std::string err;
    };
    const Case cases[] = {
        {dir.file("p.83p"), "calcsim: " + dir.file("p.83p") + ": a TI-83 file, not for the TI-82\n"},
        {dir.file("p.8xp"), "calcsim: " + dir.file("p.8xp") + ": a TI-83 Plus file, not for the TI-82\n"},
        {dir.file("none.82p"),
         "calcsim: " + dir.file("none.82p") + ": cannot open: No such file or directory\n"},
        {dir.path(), "calcsim: " + dir.path() + ": cannot read: Is a directory\n"},
        {dir.file("short.83p"), "calcsim: " + dir.file("short.83p") +
                                    ": truncated: 4 bytes, shorter than the 55-byte file head\n"},
    };
    for (const Case &c : cases) {
        const auto exit = run({"--model", "82", "--cable", dir.file("cable"), c.file});
        EXPECT_EQ(exit.status, 1);
        EXPECT_EQ(exit.err, c.err);
    }
}

TEST(Calcsim, SerialLineOnAPseudoTerminalWithALink) {
    support::TempDir dir;
    const std::string link = dir.file("ttyCALC");
    ASSERT_EQ(symlink("/nonexistent/stale", link.c_str()), 0);  // replaced
    support::Process sim({CALCSIM_BIN, "--model", "85", "--serial", "--link", link, "--var",
                          "0x12:prog:300", "--backup", "5:6:7"},
                         dir.path());
    const std::string banner = "calcsim: serial line at ";
    ASSERT_TRUE(sim.wait_for_output("\n", kGenerous)) << sim.output();
    const std::string first = sim.output().substr(0, sim.output().find('\n'));
    ASSERT_EQ(first.rfind(banner, 0), 0u) << first;
    const std::string slave = first.substr(banner.size());
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(slave, target);

    // The calculator starts at once; opening the line later loses nothing.
    std::this_thread::sleep_for(200ms);
    FdComputer computer(link);
    ASSERT_TRUE(computer.ok()) << std::strerror(errno);
    const auto t = calctest::receive_all(computer, 0x05, 0x1D);
    const auto exit = sim.wait(kGenerous);
    EXPECT_EQ(t.error, "");
    EXPECT_EQ(exit.status, 0) << exit.err;
    EXPECT_EQ(exit.out, first + "\ncalcsim: sent prog (type 0x12, 300 bytes)\n"
                                "calcsim: sent backup (type 0x1D, 18 bytes)\ncalcsim: done\n");
    ASSERT_EQ(t.packets.size(), 3u + 5u);
    EXPECT_EQ(t.packets[2].length, 300);
    EXPECT_EQ(t.packets[2].checksum, calctest::sum16(t.packets[2].payload));
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link outlived calcsim";
}

// Started with its standard descriptors closed (<&- >&-), calcsim opens
// them on /dev/null first: its line carries the calculator's packets and
// nothing that it prints.
TEST(Calcsim, ClosedStandardDescriptorsAreNotItsLine) {
    support::TempDir dir;
    const std::string link = dir.file("ttyCALC");
    support::Process sim({CALCSIM_BIN, "--model", "82", "--serial", "--link", link, "--var",
                          "5:PROG:20"},
                         dir.path(), {}, {}, [] {
                             ::close(0);
                             ::close(1);
                         });
    struct stat st;
    ASSERT_TRUE(support::eventually([&] { return lstat(link.c_str(), &st) == 0; }));
    FdComputer computer(link);
    ASSERT_TRUE(computer.ok()) << std::strerror(errno);
    const auto t = calctest::receive_all(computer, 0x02, 15);
    const auto exit = sim.wait(kGenerous);
    EXPECT_EQ(t.error, "");
    EXPECT_EQ(var_names(t, calc::Model::TI82), std::vector<std::string>{"PROG"});
    EXPECT_EQ(exit.status, 0) << exit.err;
    EXPECT_EQ(exit.out, "");
}

// Stopped by a signal while it pulls a line of the cable, calcsim lets go of
// its lines as at a normal end, and ends by the signal.
TEST(Calcsim, ASignalLetsGoOfTheCable) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        support::TempDir dir;
        const std::string cable = dir.file("cable");
        support::Process sim({CALCSIM_BIN, "--model", "82", "--cable", cable, "--var", "5:PROG:20"},
                             dir.path());
        // The file is made empty, then grown: its bytes are there once it
        // has its size.
        ASSERT_TRUE(support::eventually([&] {
            if (!support::file_exists(cable)) return false;
            const auto bytes = support::read_file(cable);
            return bytes.size() == 4096 && bytes[1] != 0;
        })) << "calcsim never pulled a line";
        sim.signal(sig);
        const auto exit = sim.wait(kGenerous);
        EXPECT_EQ(exit.signal, sig) << exit.err;
        const auto bytes = support::read_file(cable);
        EXPECT_EQ(bytes.at(1), 0) << "the calculator's end still pulls a line";
        // The release is logged as a change, which a reader sees in order.
        EXPECT_EQ(bytes.at(80 + bytes.at(8) % 64), 0);
    }
}

TEST(Calcsim, LinkPathThatIsAFileIsLeftAlone) {
    support::TempDir dir;
    support::write_file(dir.file("keep"), {1, 2, 3});
    const auto exit = run({"--model", "83", "--serial", "--link", dir.file("keep"), "--var",
                           "5:P:1"});
    EXPECT_EQ(exit.status, 1);
    EXPECT_NE(exit.err.find("not a symbolic link"), std::string::npos) << exit.err;
    EXPECT_EQ(support::read_file(dir.file("keep")), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(Calcsim, RealPaceIsNoFasterThanTheLine) {
    // A lower bound only: a loaded machine can make a transfer slower, never
    // faster. 1000 data bytes at 960 bytes/s, 2400 at about 2000 bytes/s.
    support::TempDir dir;
    {
        support::Process sim({CALCSIM_BIN, "--model", "82", "--serial", "--pace", "real",
                              "--var", "5:P:1000"},
                             dir.path());
        ASSERT_TRUE(sim.wait_for_output("\n", kGenerous));
        const std::string out = sim.output();
        FdComputer computer(out.substr(24, out.find('\n') - 24));
        ASSERT_TRUE(computer.ok());
        const auto start = calctest::Clock::now();
        const auto t = calctest::receive_all(computer, 0x02, 0x0F);
        EXPECT_EQ(t.error, "");
        EXPECT_GE(calctest::Clock::now() - start, 950ms);
        EXPECT_EQ(sim.wait(kGenerous).status, 0);
    }
    {
        support::Process sim({CALCSIM_BIN, "--model", "82", "--cable", dir.file("cable"),
                              "--pace", "real", "--var", "5:P:2400"},
                             dir.path());
        auto opened = pc::CableEnd::open_file(dir.file("cable"),
                                              pc::CableSide::Computer, doubles::event_log());
        ASSERT_TRUE(opened) << opened.error().reason;
        auto &end = opened.value();
        calctest::TwoWireComputer computer(*end, kGenerous);
        const auto start = calctest::Clock::now();
        const auto t = calctest::receive_all(computer, 0x02, 0x0F);
        EXPECT_EQ(t.error, "");
        EXPECT_GE(calctest::Clock::now() - start, 1150ms);
        EXPECT_EQ(sim.wait(kGenerous).status, 0);
    }
}
