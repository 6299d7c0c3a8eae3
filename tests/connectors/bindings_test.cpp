// Port bindings: GRABVAR_PORTS syntax, the connector each binding takes, the
// standard ports and their default devices, and the line for a device that
// cannot be opened.
#include "connectors/bindings.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

using pc::Model;
using pc::PortBinding;

// --- Syntax ----------------------------------------------------------------------

// What a binding comes to: the base, the model there, the kind of connector
// by name, the device and its options.
struct Expect {
    uint16_t base;
    Model model;
    const char *kind;
    const char *path;
    bool local = false;
    bool unpaced = false;
};

struct Good {
    const char *text;
    std::vector<Expect> expected;
};

Expect binding(uint16_t base, Model model, const char *kind, const char *path, bool local = false,
               bool unpaced = false) {
    return Expect{base, model, kind, path, local, unpaced};
}

TEST(PortBindings, ParsesGoodSpecs) {
    const Good table[] = {
        {"", {}},
        {" , ,", {}},
        {"LPT1=cable:/tmp/c", {binding(0x378, Model::Parallel, "cable", "/tmp/c")}},
        {"LPT0=/dev/parport0,LPT2=/dev/parport1,LPT3=cable:x",
         {binding(0x3BC, Model::Parallel, "ppdev", "/dev/parport0"),
          binding(0x278, Model::Parallel, "ppdev", "/dev/parport1"),
          binding(0x478, Model::Parallel, "cable", "x")}},
        {"COM1=/dev/ttyUSB0:local", {binding(0x3F8, Model::Uart, "tty", "/dev/ttyUSB0", true)}},
        {"com2=/dev/pts/7, Com3=cable:/run/c3 ,COM4=/dev/ttyS3:LOCAL",
         {binding(0x2F8, Model::Uart, "tty", "/dev/pts/7"),
          binding(0x3E8, Model::Uart, "cable", "/run/c3"),
          binding(0x2E8, Model::Uart, "tty", "/dev/ttyS3", true)}},
        // A named port says what sits there, and the device path then gets
        // the connector for it, whatever the path looks like.
        {"LPT1=/dev/ttyS0,COM1=/dev/parport0",
         {binding(0x378, Model::Parallel, "ppdev", "/dev/ttyS0"),
          binding(0x3F8, Model::Uart, "tty", "/dev/parport0")}},
        // At a hexadecimal base a device path says what sits there...
        {"0x3e8=/dev/ttyACM0", {binding(0x3E8, Model::Uart, "tty", "/dev/ttyACM0")}},
        {"0x2E0=/dev/ttyUSB0:local", {binding(0x2E0, Model::Uart, "tty", "/dev/ttyUSB0", true)}},
        {"0X278=/dev/parport1,0x300=/dev/parport3",
         {binding(0x278, Model::Parallel, "ppdev", "/dev/parport1"),
          binding(0x300, Model::Parallel, "ppdev", "/dev/parport3")}},
        // ...and a cable goes by the base: a standard COM base is a UART,
        // any other base a parallel port.
        {"0x2F8=cable:c,0x2E0=cable:d",
         {binding(0x2F8, Model::Uart, "cable", "c"), binding(0x2E0, Model::Parallel, "cable", "d")}},
        // A cable file's name may hold a colon; only the options are not
        // taken as part of it.
        {"COM1=cable:a:b", {binding(0x3F8, Model::Uart, "cable", "a:b")}},
        // The test aid for a pty, alone or with :local, in either order.
        {"COM1=/dev/pts/3:unpaced", {binding(0x3F8, Model::Uart, "tty", "/dev/pts/3", false, true)}},
        {"COM2=/tmp/t:UNPACED:local,COM3=/tmp/u:local:unpaced",
         {binding(0x2F8, Model::Uart, "tty", "/tmp/t", true, true),
          binding(0x3E8, Model::Uart, "tty", "/tmp/u", true, true)}},
        // The USB link cable is found, not named: usb alone is the first,
        // usb:N the Nth; the path holds the number. It makes a UART at any
        // base. A path that only starts with the letters is a path.
        {"COM1=usb,COM2=USB:2,0x2E0=usb:03",
         {binding(0x3F8, Model::Uart, "usb", "1"), binding(0x2F8, Model::Uart, "usb", "2"),
          binding(0x2E0, Model::Uart, "usb", "3")}},
        {"COM1=usbcable", {binding(0x3F8, Model::Uart, "tty", "usbcable")}},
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
            ASSERT_TRUE(got[i].kind);
            EXPECT_STREQ(got[i].kind->name, g.expected[i].kind);
            EXPECT_EQ(got[i].path, g.expected[i].path);
            EXPECT_EQ(got[i].local, g.expected[i].local);
            EXPECT_EQ(got[i].unpaced, g.expected[i].unpaced);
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
        {"LPT1=/dev/parport0:local",
         "'LPT1=/dev/parport0:local': a parallel port device takes no :local (the options :local "
         "and :unpaced are for a tty)"},
        {"0x300=/dev/parport0:local", "a parallel port device takes no :local"},
        {"LPT1=/dev/parport0:unpaced", "a parallel port device takes no :unpaced"},
        {"LPT1=cable:/tmp/c:local", "'LPT1=cable:/tmp/c:local': a cable file takes no :local"},
        {"COM1=cable:c:Unpaced", "a cable file takes no :unpaced"},
        {"COM1=/dev/ttyS0:bogus",
         "'COM1=/dev/ttyS0:bogus': ':bogus' is not an option (the options :local and :unpaced "
         "are for a tty)"},
        {"COM1=/dev/ttyUSB0:local:clocal", "':clocal' is not an option"},
        {"COM1=usb:0", "'COM1=usb:0': a USB link cable is found by its number, from 1, as "
                       "linkcheck --list shows them (usb:N)"},
        {"COM1=usb:x", "is found by its number"},
        {"COM1=usb:", "is found by its number"},
        {"COM1=usb:local", "'COM1=usb:local': a USB link cable takes no :local"},
        {"COM1=usb:2:unpaced", "a USB link cable takes no :unpaced"},
        {"LPT1=usb",
         "'LPT1=usb': a USB link cable cannot serve a parallel port: it carries bytes, not the "
         "two-wire cable's lines; bind it to a COM port and use T8=Gn (the Graph link)"},
        {"0x20=cable:x", "interrupt controller"},
        {"0x1F=cable:x", "interrupt controller"},
        {"0xFFFE=cable:x", "past 0xFFFF"},
        {"LPT1=a,0x37A=b", "'0x37A=b' overlaps the binding of LPT1 (0x378)"},
        {"COM1=a,COM1=b", "overlaps the binding of COM1 (0x3F8)"},
    };
    for (const Bad &b : table) {
        std::vector<PortBinding> got(1);
        std::string error;
        EXPECT_FALSE(pc::parse_port_bindings(b.text, got, &error)) << b.text;
        EXPECT_EQ(error.rfind("GRABVAR_PORTS: ", 0), 0u) << error;
        EXPECT_NE(error.find(b.says), std::string::npos) << b.text << " gave: " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_EQ(got.size(), 1u) << "a refused binding list leaves the result alone";
    }
}

// A path that ends in ":word" and exists is a path, not an option.
TEST(PortBindings, AnExistingPathMayEndInAColonAndAWord) {
    support::TempDir dir;
    const std::string path = dir.file("pci-0000:00:1f.0-port:serial");
    support::write_file(path, {});
    std::vector<PortBinding> got;
    std::string error;
    ASSERT_TRUE(pc::parse_port_bindings("COM2=" + path + ":local", got, &error)) << error;
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, path);
    EXPECT_TRUE(got[0].local);
}

// A binding written back as GRABVAR_PORTS takes it, for the hints that
// suggest one.
TEST(PortBindings, ABindingWritesItselfAsItIsTaken) {
    const char *const texts[] = {"LPT1=cable:/tmp/c", "COM1=/dev/ttyUSB0:local",
                                 "0x2E0=/dev/ttyS3:local:unpaced", "0x300=/dev/parport3",
                                 "COM2=usb:2"};
    for (const char *text : texts) {
        std::vector<PortBinding> got;
        ASSERT_TRUE(pc::parse_port_bindings(text, got, nullptr)) << text;
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].text(), text);
    }
}

// --- Defaults ------------------------------------------------------------------------

TEST(PortBindings, DefaultsForTheStandardBases) {
    const std::vector<PortBinding> all = pc::with_defaults({});
    const Expect table[] = {binding(0x378, Model::Parallel, "ppdev", "/dev/parport0"),
                            binding(0x278, Model::Parallel, "ppdev", "/dev/parport1"),
                            binding(0x3BC, Model::Parallel, "ppdev", "/dev/parport2"),
                            binding(0x3F8, Model::Uart, "tty", "/dev/ttyS0"),
                            binding(0x2F8, Model::Uart, "tty", "/dev/ttyS1"),
                            binding(0x3E8, Model::Uart, "tty", "/dev/ttyS2"),
                            binding(0x2E8, Model::Uart, "tty", "/dev/ttyS3")};
    ASSERT_EQ(all.size(), std::size(table));  // and none for 0x478
    for (const Expect &e : table) {
        auto it = std::find_if(all.begin(), all.end(), [&](const PortBinding &b) { return b.base == e.base; });
        ASSERT_NE(it, all.end()) << std::hex << e.base;
        EXPECT_EQ(it->model, e.model);
        EXPECT_STREQ(it->kind->name, e.kind);
        EXPECT_EQ(it->path, e.path);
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
            EXPECT_STREQ(b.kind->name, "cable");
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
    // This PC's serial card: COM1 on IRQ 4, COM2 to COM4 on IRQ 3.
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

}  // namespace
