// The machine the DOS API runs on: ports bound to connectors, each opened on
// first touch and put back however the program ends, and the one line that
// ends the program when a device cannot be opened.
#include "platform/linux/pc.h"

#include "connectors/cable.h"
#include "connectors/kinds.h"
#include "doubles/line_events.h"
#include "platform/exit_status.h"
#include "platform/linux/process.h"
#include "platform/registers.h"
#include "support/process.h"
#include "support/terminal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using support::TempDir;
using pc::PortBinding;

constexpr uint8_t A = pc::TwoWireEnd::kLineA;
constexpr uint8_t B = pc::TwoWireEnd::kLineB;

support::Exit run_child(const std::function<int()> &body) {
    return support::Process(body).wait(std::chrono::seconds(60));
}

std::vector<PortBinding> parse(const std::string &text) {
    std::vector<PortBinding> b;
    std::string error;
    EXPECT_TRUE(pc::parse_port_bindings(text, b, &error)) << error;
    return b;
}

TEST(PortBindings, CableOnAParallelPortOpensOnFirstTouch) {
    TempDir dir;
    const std::string path = dir.file("cable");
    pc::Machine m;
    host::bind_ports(m, parse("LPT1=cable:" + path));
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "opened before any port was touched";
    EXPECT_EQ(m.in(0x379) & 0x30, 0x30);
    ASSERT_EQ(access(path.c_str(), F_OK), 0);

    auto opened = pc::CableEnd::open_file(path, pc::CableSide::Calculator, doubles::event_log());
    ASSERT_TRUE(opened) << opened.error().reason;
    auto &calc = opened.value();
    m.out(0x378, 2);
    EXPECT_EQ(calc->low(), A);
    calc->pull(B);
    EXPECT_EQ(m.in(0x379) & 0x30, 0x00);  // A pulled here, B there
    m.out(0x378, 3);
    EXPECT_EQ(m.in(0x379) & 0x30, 0x20);
    EXPECT_EQ(calc->low(), B);
}

TEST(PortBindings, CableOnAUartsModemLines) {
    TempDir dir;
    const std::string path = dir.file("cable");
    pc::Machine m;
    host::bind_ports(m, parse("COM2=cable:" + path));
    m.out(0x2FC, 0x03);  // DTR and RTS up: both lines released
    auto opened = pc::CableEnd::open_file(path, pc::CableSide::Calculator, doubles::event_log());
    ASSERT_TRUE(opened) << opened.error().reason;
    auto &calc = opened.value();
    m.out(0x2FC, 0x01);  // RTS down pulls line B
    EXPECT_EQ(calc->low(), B);
    calc->pull(A);
    m.out(0x2FC, 0x03);
    EXPECT_EQ(m.in(0x2FE) & 0x30, 0x10);  // DSR gone (A low), CTS there (B high)
}

// The Graph link's path: a UART bound to a pty slave through a symlink, set
// up by register writes as the program's serial driver does it.
TEST(PortBindings, UartOnAPtyThroughASymlink) {
    TempDir dir;
    support::Terminal pty;
    const int master = pty.master();
    const std::string link = dir.file("calc-tty");
    ASSERT_EQ(symlink(pty.name().c_str(), link.c_str()), 0);
    {
        pc::Machine m;
        host::bind_ports(m, parse("COM2=" + link));
        m.out(0x2FB, 0x83);  // DLAB, 8 bits
        m.out(0x2F8, 12);    // 9600 baud
        m.out(0x2F9, 0);
        m.out(0x2FB, 0x03);
        const termios t = pty.attr();
        EXPECT_EQ(cfgetospeed(&t), speed_t(B9600));
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
        EXPECT_EQ(m.in(0x2FE) & 0xB0, 0xB0);  // a pty: DCD, DSR and CTS present

        m.out(0x2F8, 0x82);
        uint8_t byte = 0;
        ASSERT_EQ(::read(master, &byte, 1), 1);
        EXPECT_EQ(byte, 0x82);

        byte = 0x56;
        ASSERT_EQ(::write(master, &byte, 1), 1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(m.in(0x2FD) & 0x01) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_EQ(m.in(0x2F8), 0x56);
    }
    EXPECT_TRUE(pty.canonical()) << "termios restored when the machine goes";
}

TEST(PortBindings, UnboundAddressesStayEmpty) {
    TempDir dir;
    pc::Machine m;
    host::bind_ports(m, parse("LPT1=cable:" + dir.file("c")));
    EXPECT_EQ(m.in(0x37B), 0xFF);  // past the parallel port's three registers
    EXPECT_EQ(m.in(0x479), 0xFF);
}

// The USB link cable carries bytes only: the two-wire Serial Link on it is
// refused at the program's first touch, before any cable is looked for.
TEST(PortBindings, TheUsbCableRefusesTheTwoWireCablesUse) {
    const support::Exit r = run_child([] {
        pc::Machine m;
        host::bind_ports(m, parse("COM1=usb"));
        m.out(0x3FC, 0x03);
        return 0;
    });
    EXPECT_EQ(r.status, dos::kExitRefused);
    EXPECT_NE(r.err.find(": COM1 (0x3F8): USB link cable 1: a USB link cable carries bytes, not "
                         "the two-wire cable's lines: T8=COMn cannot use it, T8=Gn (the Graph "
                         "link) can\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

// A device that cannot be opened ends the program with one line on stderr,
// as a refused configuration.
TEST(PortBindings, DeviceThatCannotBeOpenedEndsWithOneLine) {
    struct Case {
        const char *binding;
        uint16_t port;
        const char *line;
    };
    const Case cases[] = {
        {"COM3=/nonexistent/ttyUSB0", 0x3EE,
         ": COM3 (0x3E8): cannot open /nonexistent/ttyUSB0: No such file or directory\n"},
        {"COM1=cable:/nonexistent/cable", 0x3FE,
         ": COM1 (0x3F8): cannot open cable file /nonexistent/cable: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.binding);
        const support::Exit r = run_child([&c] {
            pc::Machine m;
            host::bind_ports(m, parse(c.binding));
            m.in(c.port);
            return 0;
        });
        EXPECT_EQ(r.status, dos::kExitRefused);
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    }
}

// A program that drives a UART's modem lines before it sets the line up
// uses them as the two-wire cable's lines (T8=COMn). A binding that cannot
// carry them is refused at its first touch, with one line, instead of
// leaving the program to wait for ever; the Graph link's use of the same
// binding opens it.
TEST(PortBindings, TwoWireUseOfALineWithoutItsModemLinesIsRefusedAtOnce) {
    // A byte line with no modem lines to drive, as the USB link cable is.
    static const pc::ConnectorKind bytes_only = {
        .name = "bytes only",
        .prefix = nullptr,
        .noun = "",
        .what = "a byte line",
        .can = pc::kByteLine,
        .claims = nullptr,
        .model_at = nullptr,
        .open = pc::kTtyKind.open,
        .probe = pc::kTtyKind.probe,
    };
    struct Case {
        const char *name;
        bool bytes_only;
        bool local;
        uint16_t first_offset;  // of the program's first access
        bool write;
        const char *refusal;    // part of the one line; null: opened
    };
    const Case cases[] = {
        {"two-wire use of a byte line", true, false, hw::UART_MCR, true,
         "COM1 (0x3F8): @tty: a byte line carries bytes, not the two-wire cable's lines: T8=COMn "
         "cannot use it, T8=Gn (the Graph link) can\n"},
        {"its modem status read first", true, false, hw::UART_MSR, false, "carries bytes"},
        {"the Graph link's use of it", true, false, hw::UART_LCR, false, nullptr},
        {"two-wire use of a :local tty", false, true, hw::UART_MCR, true,
         "COM1 (0x3F8): @tty: :local leaves the modem lines unread, and the two-wire cable on "
         "them (T8=COMn) needs them read: bind it without :local\n"},
        {"the Graph link on a :local tty", false, true, hw::UART_LCR, true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        support::Terminal pty;
        const support::Exit r = run_child([&] {
            std::vector<PortBinding> b = parse("COM1=" + pty.name() + (c.local ? ":local" : ""));
            if (c.bytes_only) b[0].kind = &bytes_only;
            pc::Machine m;
            host::bind_ports(m, b);
            const uint16_t port = static_cast<uint16_t>(0x3F8 + c.first_offset);
            if (c.write) {
                m.out(port, 0x03);
            } else {
                m.in(port);
            }
            return 0;
        });
        std::string err = r.err;
        for (size_t at; (at = err.find(pty.name())) != std::string::npos;)
            err.replace(at, pty.name().size(), "@tty");
        if (c.refusal) {
            EXPECT_EQ(r.status, dos::kExitRefused);
            EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
        } else {
            EXPECT_EQ(r.status, 0) << err;
            EXPECT_EQ(err, "");
        }
    }
}

TEST(PortBindings, DefaultDeviceIsOpenedOnFirstTouch) {
    if (access("/dev/parport0", F_OK) == 0) GTEST_SKIP() << "this machine has /dev/parport0";
    const support::Exit r = run_child([] {
        unsetenv("GRABVAR_PORTS");
        pc::Machine m;
        host::bind_ports_from_env(m);
        m.out(0x378, 3);
        return 0;
    });
    EXPECT_EQ(r.status, dos::kExitRefused);
    EXPECT_NE(r.err.find(": LPT1 (0x378): cannot open /dev/parport0: No such file or directory"),
              std::string::npos)
        << r.err;
}

// An exit that skips destructors still puts each opened device back: the
// cable's lines let go, the tty's settings as they were found.
TEST(PortBindings, FatalExitPutsTheDevicesBack) {
    TempDir dir;
    const std::string path = dir.file("cable");
    support::Terminal pty;
    const termios before = pty.attr();
    auto opened = pc::CableEnd::open_file(path, pc::CableSide::Calculator, doubles::event_log());
    ASSERT_TRUE(opened) << opened.error().reason;
    auto &calc = opened.value();
    const support::Exit r = run_child([&]() -> int {
        pc::Machine m;
        host::bind_ports(m, parse("LPT1=cable:" + path + ",COM2=" + pty.name()));
        m.out(0x378, 2);     // line A pulled
        m.out(0x2FB, 0x03);  // 8 bits: the tty goes raw
        host::fatal("stopping");
    });
    EXPECT_EQ(r.status, dos::kExitFailed) << r.err;
    EXPECT_EQ(calc->low(), A);
    EXPECT_EQ(calc->low(), 0);
    EXPECT_TRUE(support::same_termios(before, pty.attr()));
}

TEST(PortBindings, MalformedEnvironmentEndsWithOneLine) {
    const support::Exit r = run_child([] {
        setenv("GRABVAR_PORTS", "LPT9=/dev/parport0", 1);
        pc::Machine m;
        host::bind_ports_from_env(m);
        return 0;
    });
    EXPECT_EQ(r.status, dos::kExitRefused);
    EXPECT_NE(r.err.find(": GRABVAR_PORTS: unknown port 'LPT9'"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

// A refused permission names the device's group. As root every file opens,
// so the child gives up root first.
TEST(PortBindings, RefusedPermissionNamesTheGroup) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string device = dir.file("parport9");
    FILE *f = fopen(device.c_str(), "w");
    ASSERT_TRUE(f);
    fclose(f);
    ASSERT_EQ(chmod(device.c_str(), 0), 0);
    std::string group_name;
    if (geteuid() == 0) {
        const group *lp = getgrnam("lp");
        if (!lp) GTEST_SKIP() << "no group lp to own the device";
        ASSERT_EQ(chown(device.c_str(), 0, lp->gr_gid), 0);
        group_name = "lp";
    } else {
        struct stat st {};
        ASSERT_EQ(stat(device.c_str(), &st), 0);
        const group *g = getgrgid(st.st_gid);
        if (!g) GTEST_SKIP() << "the file's group has no name";
        group_name = g->gr_name;
    }
    const support::Exit r = run_child([&] {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
        pc::Machine m;
        host::bind_ports(m, parse("LPT2=" + device));
        m.in(0x279);
        return 0;
    });
    EXPECT_EQ(r.status, dos::kExitRefused) << r.err;
    const std::string expected = ": LPT2 (0x278): cannot open " + device +
                                 ": Permission denied (add your user to group " + group_name + ")\n";
    EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
}

}  // namespace
