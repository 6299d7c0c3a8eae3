// Port bindings: GRABVAR_PORTS syntax, the default devices, devices opened on
// first touch, and the one line that ends the program when that fails.
#include "child.h"
#include "support/process.h"

#include "platform/bindings.h"
#include "platform/cable.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pty.h>
#include <termios.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using support::TempDir;
using pc::PortBinding;
using Model = PortBinding::Model;

constexpr uint8_t A = pc::TwoWireEnd::kLineA;
constexpr uint8_t B = pc::TwoWireEnd::kLineB;

// --- Syntax ----------------------------------------------------------------------

struct Good {
    const char *text;
    std::vector<PortBinding> expected;
};

PortBinding binding(uint16_t base, Model model, bool cable, const char *path, bool local = false) {
    PortBinding b;
    b.base = base;
    b.model = model;
    b.cable = cable;
    b.path = path;
    b.local = local;
    return b;
}

TEST(PortBindings, ParsesGoodSpecs) {
    const Good table[] = {
        {"", {}},
        {" , ,", {}},
        {"LPT1=cable:/tmp/c", {binding(0x378, Model::Parallel, true, "/tmp/c")}},
        {"LPT0=/dev/parport0,LPT2=/dev/parport1,LPT3=cable:x",
         {binding(0x3BC, Model::Parallel, false, "/dev/parport0"),
          binding(0x278, Model::Parallel, false, "/dev/parport1"),
          binding(0x478, Model::Parallel, true, "x")}},
        {"COM1=/dev/ttyUSB0:local", {binding(0x3F8, Model::Uart, false, "/dev/ttyUSB0", true)}},
        {"com2=/dev/pts/7, Com3=cable:/run/c3 ,COM4=/dev/ttyS3:LOCAL",
         {binding(0x2F8, Model::Uart, false, "/dev/pts/7"),
          binding(0x3E8, Model::Uart, true, "/run/c3"),
          binding(0x2E8, Model::Uart, false, "/dev/ttyS3", true)}},
        // At a hexadecimal base a device path says what sits there...
        {"0x3e8=/dev/ttyACM0", {binding(0x3E8, Model::Uart, false, "/dev/ttyACM0")}},
        {"0x2E0=/dev/ttyUSB0:local", {binding(0x2E0, Model::Uart, false, "/dev/ttyUSB0", true)}},
        {"0X278=/dev/parport1,0x300=/dev/parport3",
         {binding(0x278, Model::Parallel, false, "/dev/parport1"),
          binding(0x300, Model::Parallel, false, "/dev/parport3")}},
        // ...and a cable goes by the base: a standard COM base is a UART,
        // any other base a parallel port.
        {"0x2F8=cable:c,0x2E0=cable:d",
         {binding(0x2F8, Model::Uart, true, "c"), binding(0x2E0, Model::Parallel, true, "d")}},
        // Only a tty takes :local; a cable path is taken as it stands.
        {"COM1=cable:a:local", {binding(0x3F8, Model::Uart, true, "a:local")}},
    };
    for (const Good &g : table) {
        std::vector<PortBinding> got;
        std::string error;
        ASSERT_TRUE(pc::parse_port_bindings(g.text, got, &error)) << g.text << ": " << error;
        ASSERT_EQ(got.size(), g.expected.size()) << g.text;
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(std::string(g.text) + " item " + std::to_string(i));
            EXPECT_EQ(got[i].base, g.expected[i].base);
            EXPECT_EQ(got[i].model, g.expected[i].model);
            EXPECT_EQ(got[i].cable, g.expected[i].cable);
            EXPECT_EQ(got[i].path, g.expected[i].path);
            EXPECT_EQ(got[i].local, g.expected[i].local);
        }
    }
}

TEST(PortBindings, RefusesBadSpecsWithOneLine) {
    struct Bad {
        const char *text;
        const char *says;  // part of the error line
    };
    const Bad table[] = {
        {"LPT1", "'LPT1' is not PORT=DEVICE"},
        {"LPT1=/dev/parport0,COM1", "'COM1' is not PORT=DEVICE"},
        {"LPT4=x", "unknown port 'LPT4'"},
        {"COM0=x", "unknown port 'COM0'"},
        {"COM5=x", "unknown port 'COM5'"},
        {"PRN=x", "unknown port 'PRN'"},
        {"0x=x", "unknown port '0x'"},
        {"0x12345=x", "unknown port '0x12345'"},
        {"0x37G=x", "unknown port '0x37G'"},
        {"888=x", "unknown port '888'"},
        {"=x", "unknown port ''"},
        {"LPT1=", "'LPT1=' names no device"},
        {"LPT1=cable:", "'LPT1=cable:' names no device"},
        {"COM1=:local", "'COM1=:local' names no device"},
        {"LPT1=/dev/parport0:local", "the option local is for a serial port"},
        {"0x300=/dev/parport0:local", "the option local is for a serial port"},
        {"0x20=cable:x", "interrupt controller"},
        {"0x1F=cable:x", "interrupt controller"},
        {"0xFFFE=cable:x", "past 0xFFFF"},
        {"LPT1=a,0x37A=b", "'0x37A=b' overlaps the binding of LPT1 (0x378)"},
        {"COM1=a,COM1=b", "overlaps the binding of COM1 (0x3F8)"},
    };
    for (const Bad &b : table) {
        std::vector<PortBinding> got = {binding(1, Model::Parallel, false, "kept")};
        std::string error;
        EXPECT_FALSE(pc::parse_port_bindings(b.text, got, &error)) << b.text;
        EXPECT_EQ(error.rfind("GRABVAR_PORTS: ", 0), 0u) << error;
        EXPECT_NE(error.find(b.says), std::string::npos) << b.text << " gave: " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_EQ(got.size(), 1u) << "a refused binding list leaves the result alone";
    }
}

// --- Defaults ------------------------------------------------------------------------

TEST(PortBindings, DefaultsForTheStandardBases) {
    const std::vector<PortBinding> all = pc::with_defaults({});
    struct Expect {
        uint16_t base;
        Model model;
        const char *path;
    };
    const Expect table[] = {{0x378, Model::Parallel, "/dev/parport0"},
                            {0x278, Model::Parallel, "/dev/parport1"},
                            {0x3BC, Model::Parallel, "/dev/parport2"},
                            {0x3F8, Model::Uart, "/dev/ttyS0"},
                            {0x2F8, Model::Uart, "/dev/ttyS1"},
                            {0x3E8, Model::Uart, "/dev/ttyS2"},
                            {0x2E8, Model::Uart, "/dev/ttyS3"}};
    ASSERT_EQ(all.size(), std::size(table));  // and none for 0x478
    for (const Expect &e : table) {
        auto it = std::find_if(all.begin(), all.end(), [&](const PortBinding &b) { return b.base == e.base; });
        ASSERT_NE(it, all.end()) << std::hex << e.base;
        EXPECT_EQ(it->model, e.model);
        EXPECT_EQ(it->path, e.path);
        EXPECT_FALSE(it->cable);
    }
}

TEST(PortBindings, ABindingReplacesTheDefault) {
    std::vector<PortBinding> bound;
    ASSERT_TRUE(pc::parse_port_bindings("LPT1=cable:c,0x3F9=cable:d", bound, nullptr));
    const std::vector<PortBinding> all = pc::with_defaults(bound);
    int at_378 = 0;
    for (const PortBinding &b : all) {
        if (b.base == 0x378) {
            ++at_378;
            EXPECT_TRUE(b.cable);
        }
        EXPECT_NE(b.path, "/dev/ttyS0") << "COM1's ports are taken by 0x3F9";
    }
    EXPECT_EQ(at_378, 1);
    EXPECT_EQ(all.size(), 2u + 5u);
}

TEST(PortBindings, LabelsAndInterruptLines) {
    const std::pair<uint16_t, const char *> labels[] = {
        {0x3BC, "LPT0 (0x3BC)"}, {0x378, "LPT1 (0x378)"}, {0x278, "LPT2 (0x278)"},
        {0x478, "LPT3 (0x478)"}, {0x3F8, "COM1 (0x3F8)"}, {0x2F8, "COM2 (0x2F8)"},
        {0x3E8, "COM3 (0x3E8)"}, {0x2E8, "COM4 (0x2E8)"}, {0x300, "port 0x300"}};
    for (const auto &l : labels) EXPECT_EQ(pc::port_label(l.first), l.second);
    // The lines the program's serial driver unmasks: port 1 IRQ 4, ports 2-4 IRQ 3.
    EXPECT_EQ(pc::uart_irq(0x3F8), 4);
    EXPECT_EQ(pc::uart_irq(0x2F8), 3);
    EXPECT_EQ(pc::uart_irq(0x3E8), 3);
    EXPECT_EQ(pc::uart_irq(0x2E8), 3);
    EXPECT_EQ(pc::uart_irq(0x300), -1);
}

TEST(PortBindings, OpenFailureLine) {
    EXPECT_EQ(pc::open_failure_line(0x378, "/dev/parport0", std::strerror(ENOENT), ENOENT, "lp"),
              "LPT1 (0x378): cannot open /dev/parport0: No such file or directory");
    EXPECT_EQ(pc::open_failure_line(0x3F8, "/dev/ttyUSB0", std::strerror(EACCES), EACCES, "dialout"),
              "COM1 (0x3F8): cannot open /dev/ttyUSB0: Permission denied (add your user to group "
              "dialout)");
    EXPECT_EQ(pc::open_failure_line(0x300, "/dev/x", std::strerror(EACCES), EACCES, "root"),
              "port 0x300: cannot open /dev/x: Permission denied");
    EXPECT_EQ(pc::open_failure_line(0x278, "/dev/parport1", "device is busy (claimed by another program)",
                                    EBUSY, "lp"),
              "LPT2 (0x278): cannot open /dev/parport1: device is busy (claimed by another program)");
}

// --- On the machine ----------------------------------------------------------------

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
    pc::bind_ports(m, parse("LPT1=cable:" + path));
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "opened before any port was touched";
    EXPECT_EQ(m.in(0x379) & 0x30, 0x30);
    ASSERT_EQ(access(path.c_str(), F_OK), 0);

    std::string error;
    auto calc = pc::CableEnd::open_file(path, pc::CableSide::Calculator, &error);
    ASSERT_TRUE(calc) << error;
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
    pc::bind_ports(m, parse("COM2=cable:" + path));
    std::string error;
    m.out(0x2FC, 0x03);  // DTR and RTS up: both lines released
    auto calc = pc::CableEnd::open_file(path, pc::CableSide::Calculator, &error);
    ASSERT_TRUE(calc) << error;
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
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    const std::string link = dir.file("calc-tty");
    ASSERT_EQ(symlink(name, link.c_str()), 0);
    {
        pc::Machine m;
        pc::bind_ports(m, parse("COM2=" + link));
        m.out(0x2FB, 0x83);  // DLAB, 8 bits
        m.out(0x2F8, 12);    // 9600 baud
        m.out(0x2F9, 0);
        m.out(0x2FB, 0x03);
        termios t{};
        ASSERT_EQ(tcgetattr(slave, &t), 0);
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
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_NE(after.c_lflag & ICANON, 0u) << "termios restored when the machine goes";
    ::close(master);
    ::close(slave);
}

TEST(PortBindings, UnboundAddressesStayEmpty) {
    TempDir dir;
    pc::Machine m;
    pc::bind_ports(m, parse("LPT1=cable:" + dir.file("c")));
    EXPECT_EQ(m.in(0x37B), 0xFF);  // past the parallel port's three registers
    EXPECT_EQ(m.in(0x479), 0xFF);
}

// A device that cannot be opened ends the program with one line on stderr.
TEST(PortBindings, MissingDeviceEndsWithOneLine) {
    const conntest::ChildResult r = conntest::run_child([] {
        pc::Machine m;
        pc::bind_ports(m, parse("COM3=/nonexistent/ttyUSB0"));
        m.in(0x3EE);
        return 0;
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(": COM3 (0x3E8): cannot open /nonexistent/ttyUSB0: No such file or "
                         "directory\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST(PortBindings, CableThatCannotBeOpenedEndsWithOneLine) {
    const conntest::ChildResult r = conntest::run_child([] {
        pc::Machine m;
        pc::bind_ports(m, parse("COM1=cable:/nonexistent/cable"));
        m.in(0x3FE);
        return 0;
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(": COM1 (0x3F8): cannot open cable file /nonexistent/cable: No such file "
                         "or directory\n"),
              std::string::npos)
        << r.err;
}

TEST(PortBindings, DefaultDeviceIsOpenedOnFirstTouch) {
    if (access("/dev/parport0", F_OK) == 0) GTEST_SKIP() << "this machine has /dev/parport0";
    const conntest::ChildResult r = conntest::run_child([] {
        unsetenv("GRABVAR_PORTS");
        pc::Machine m;
        pc::bind_ports_from_env(m);
        m.out(0x378, 3);
        return 0;
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(": LPT1 (0x378): cannot open /dev/parport0: No such file or directory"),
              std::string::npos)
        << r.err;
}

TEST(PortBindings, MalformedEnvironmentEndsWithOneLine) {
    const conntest::ChildResult r = conntest::run_child([] {
        setenv("GRABVAR_PORTS", "LPT9=/dev/parport0", 1);
        pc::Machine m;
        pc::bind_ports_from_env(m);
        return 0;
    });
    EXPECT_EQ(r.status, 1);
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
    const conntest::ChildResult r = conntest::run_child([&] {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
        pc::Machine m;
        pc::bind_ports(m, parse("LPT2=" + device));
        m.in(0x279);
        return 0;
    });
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string expected = ": LPT2 (0x278): cannot open " + device +
                                 ": Permission denied (add your user to group " + group_name + ")\n";
    EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
}

}  // namespace
