// The real program on a terminal that the test owns: the Graph link makes the
// line raw while it runs, and however it ends (a finished transfer, Ctrl-C,
// killed from outside) the terminal's settings are put back as they were
// found.
#include "calc/link.h"
#include "calc/sender.h"
#include "calc/synth.h"
#include "platform/exit_status.h"
#include "support/process.h"
#include "support/terminal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A pseudo-terminal in the state a login terminal is found in: line editing,
// echo, output translation, 38400 baud; and the settings it was found with.
termios login_settings() {
    termios cooked{};
    cfmakeraw(&cooked);
    cooked.c_iflag = ICRNL | IXON;
    cooked.c_oflag = OPOST | ONLCR;
    cooked.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    cooked.c_cflag = CS8 | CREAD | HUPCL;
    cfsetispeed(&cooked, B38400);
    cfsetospeed(&cooked, B38400);
    return cooked;
}

class Terminal : public support::Terminal {
public:
    Terminal() : support::Terminal(&cooked_), found_(attr()) {}
    const termios &found() const { return found_; }

private:
    static inline const termios cooked_ = login_settings();
    termios found_;
};

void expect_same(const termios &a, const termios &b) {
    EXPECT_TRUE(support::same_termios(a, b));
}

std::unique_ptr<support::Process> start_grabvar(const support::TempDir &dir, const Terminal &t) {
    auto p = std::make_unique<support::Process>(
        std::vector<std::string>{GRABVAR_BIN}, dir.path(),
        std::map<std::string, std::string>{{"T8", "G1"}, {"GRABVAR_PORTS", "COM1=" + t.name()}});
    p->close_stdin();
    return p;
}

TEST(LineRestore, RawWhileRunningAndAsFoundAfterATransfer) {
    Terminal term;
    support::TempDir dir;
    auto grab = start_grabvar(dir, term);
    ASSERT_TRUE(grab->wait_for_output("Waiting...", 30s)) << grab->output();

    const termios running = term.attr();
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
    expect_same(term.attr(), term.found());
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
    EXPECT_EQ(e.status, dos::kExitInterrupted) << e.err;
    EXPECT_NE(e.out.find("\n\nUser interrupt."), std::string::npos) << e.out;
    expect_same(term.attr(), term.found());
}

TEST(LineRestore, AsFoundAfterTheProgramIsKilled) {
    Terminal term;
    support::TempDir dir;
    auto grab = start_grabvar(dir, term);
    ASSERT_TRUE(grab->wait_for_output("Waiting...", 30s)) << grab->output();
    grab->signal(SIGTERM);
    const support::Exit e = grab->wait(60s);
    EXPECT_EQ(e.signal, SIGTERM);
    expect_same(term.attr(), term.found());
}

}  // namespace
