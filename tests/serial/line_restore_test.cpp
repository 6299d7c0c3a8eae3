// The real program on a terminal that the test owns: the Graph link makes the
// line raw while it runs, and however it ends (a finished transfer, Ctrl-C,
// killed from outside) the terminal's settings are put back as they were
// found.
#include "calc/link.h"
#include "calc/sender.h"
#include "calc/synth.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A pseudo-terminal in the state a login terminal is found in: line editing,
// echo, output translation, 38400 baud.
class Terminal {
public:
    Terminal() {
        char name[128];
        termios cooked{};
        cfmakeraw(&cooked);
        cooked.c_iflag = ICRNL | IXON;
        cooked.c_oflag = OPOST | ONLCR;
        cooked.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
        cooked.c_cflag = CS8 | CREAD | HUPCL;
        cfsetispeed(&cooked, B38400);
        cfsetospeed(&cooked, B38400);
        EXPECT_EQ(openpty(&master_, &slave_, name, &cooked, nullptr), 0) << std::strerror(errno);
        path_ = name;
        found_ = settings();
    }
    ~Terminal() {
        ::close(master_);
        ::close(slave_);
    }
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    termios settings() const {
        termios t{};
        EXPECT_EQ(tcgetattr(slave_, &t), 0);
        return t;
    }
    const termios &found() const { return found_; }
    int master() const { return master_; }
    const std::string &path() const { return path_; }

private:
    int master_ = -1, slave_ = -1;
    std::string path_;
    termios found_{};
};

void expect_same(const termios &a, const termios &b) {
    EXPECT_EQ(a.c_iflag, b.c_iflag);
    EXPECT_EQ(a.c_oflag, b.c_oflag);
    EXPECT_EQ(a.c_cflag, b.c_cflag);
    EXPECT_EQ(a.c_lflag, b.c_lflag);
    EXPECT_EQ(cfgetispeed(&a), cfgetispeed(&b));
    EXPECT_EQ(0, std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc));
}

std::unique_ptr<support::Process> start_grabvar(const support::TempDir &dir, const Terminal &t) {
    auto p = std::make_unique<support::Process>(
        std::vector<std::string>{GRABVAR_BIN}, dir.path(),
        std::map<std::string, std::string>{{"T8", "G1"}, {"GRABVAR_PORTS", "COM1=" + t.path()}});
    p->close_stdin();
    return p;
}

TEST(LineRestore, RawWhileRunningAndAsFoundAfterATransfer) {
    Terminal term;
    support::TempDir dir;
    auto grab = start_grabvar(dir, term);
    ASSERT_TRUE(grab->wait_for_output("Waiting...", 30s)) << grab->output();

    const termios running = term.settings();
    EXPECT_EQ(running.c_lflag & (ICANON | ECHO | ISIG), 0u) << "line not raw";
    EXPECT_EQ(cfgetospeed(&running), speed_t(B9600));
    EXPECT_EQ(running.c_cflag & CSIZE, tcflag_t(CS8));

    calc::Variable v;
    std::string why;
    ASSERT_TRUE(calc::make_variable(calc::Model::TI82, 5, "PROG", 20, v, &why)) << why;
    calc::FdLink link(term.master());
    calc::SendOptions options;
    options.timeout = 60s;
    const calc::SendResult sent = calc::send_variables(link, calc::Model::TI82, {v}, options);
    EXPECT_TRUE(sent.ok) << sent.error;

    const support::Exit e = grab->wait(60s);
    EXPECT_EQ(e.status, 0) << e.out << e.err;
    EXPECT_NE(e.out.find("\n Done.\n\n"), std::string::npos) << e.out;
    expect_same(term.settings(), term.found());
}

TEST(LineRestore, AsFoundAfterCtrlC) {
    Terminal term;
    support::TempDir dir;
    auto grab = start_grabvar(dir, term);
    ASSERT_TRUE(grab->wait_for_output("Waiting...", 30s)) << grab->output();
    grab->signal(SIGINT);
    // The break is acted on at the program's next console call, which comes
    // once the first two bytes of a packet have arrived.
    const unsigned char head[2] = {0x82, 0x06};
    ASSERT_EQ(::write(term.master(), head, sizeof head), 2);

    const support::Exit e = grab->wait(60s);
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_NE(e.out.find("\n\nUser interrupt."), std::string::npos) << e.out;
    expect_same(term.settings(), term.found());
}

TEST(LineRestore, AsFoundAfterTheProgramIsKilled) {
    Terminal term;
    support::TempDir dir;
    auto grab = start_grabvar(dir, term);
    ASSERT_TRUE(grab->wait_for_output("Waiting...", 30s)) << grab->output();
    grab->signal(SIGTERM);
    const support::Exit e = grab->wait(60s);
    EXPECT_EQ(e.signal, SIGTERM);
    expect_same(term.settings(), term.found());
}

}  // namespace
