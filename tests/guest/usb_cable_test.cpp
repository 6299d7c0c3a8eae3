// The USB link cable end to end, through Linux's own USB stack: in a guest,
// two USB gadgets on dummy_hcd (configfs, FunctionFS) present the cable,
// calcsim --ffs plays its device side, and the real grabvar receives with
// T8=G1 and COM1=usb. One boot serves every case. Every file is checked
// byte for byte, every console to the byte.
#include "calc/synth.h"
#include "calc/varfile.h"
#include "platform/exit_status.h"
#include "support/expected.h"
#include "support/guest.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using calc::Model;
using namespace expected;
using expected::has_lines_in_order;
using support::Guest;

// --- The guest ---------------------------------------------------------------

// Two cables: the first at full speed (32-byte packets, as the real cable),
// the second at high speed (512-byte packets), each a gadget of its own on
// its own controller and bus. calcsim opens a cable's FunctionFS mount
// /ffs/N; plug N then binds the gadget and waits until the computer's side
// has configured it (or says on stderr why not, within 30 s); unplug N
// unbinds it, as pulling the cable out. A calcsim is waited for before the
// next opens the same mount.
const char kGadgets[] = R"sh(
mount -t configfs none /sys/kernel/config
for n in 1 2; do
  g=/sys/kernel/config/usb_gadget/cable$n
  mkdir $g $g/strings/0x409 $g/configs/c.1 $g/functions/ffs.cable$n
  echo 0x0451 > $g/idVendor
  echo 0xe001 > $g/idProduct
  echo "link cable $n" > $g/strings/0x409/product
  ln -s $g/functions/ffs.cable$n $g/configs/c.1/
  mkdir -p /ffs/$n
  mount -t functionfs cable$n /ffs/$n
done
echo full-speed > /sys/kernel/config/usb_gadget/cable1/max_speed
echo high-speed > /sys/kernel/config/usb_gadget/cable2/max_speed
)sh";

const char kPlug[] = R"sh(#!/bin/sh
n=$1 t=0
until [ -e /ffs/$n/ep1 ]; do
  usleep 10000; t=$((t+1))
  [ $t = 3000 ] && { echo "plug $n: calcsim never opened /ffs/$n" >&2; exit 1; }
done
echo dummy_udc.$((n-1)) > /sys/kernel/config/usb_gadget/cable$n/UDC
until [ "$(cat /sys/bus/usb/devices/$n-1/bConfigurationValue 2>/dev/null)" = 1 ]; do
  usleep 10000; t=$((t+1))
  [ $t = 3000 ] && { echo "plug $n: the cable was not configured" >&2; exit 1; }
done
)sh";

const char kUnplug[] = R"sh(#!/bin/sh
echo > /sys/kernel/config/usb_gadget/cable$1/UDC 2>/dev/null
while [ -e /sys/bus/usb/devices/$1-1 ]; do usleep 10000; done
)sh";

// Seconds since boot, to the hundredth.
const char kNow[] = R"sh(#!/bin/sh
cut -d' ' -f1 /proc/uptime
)sh";

class UsbCable : public support::GuestSuite<UsbCable> {
public:
    static support::GuestImage image() {
        support::GuestImage image;
        image.add_program(GRABVAR_BIN, "/bin/grabvar");
        image.add_program(CALCSIM_BIN, "/bin/calcsim");
        image.add_program(LINKCHECK_BIN, "/bin/linkcheck");
        image.add_module("dummy_hcd", "num=2");
        image.add_module("libcomposite");
        image.add_module("usb_f_fs");
        image.add_text("/bin/plug", kPlug, 0755);
        image.add_text("/bin/unplug", kUnplug, 0755);
        image.add_text("/bin/now", kNow, 0755);
        image.add_text("/etc/passwd", "root:x:0:0::/:/bin/sh\nuser:x:1000:1000::/tmp:/bin/sh\n");
        image.add_text("/etc/group", "root:x:0:\nuser:x:1000:\n");
        image.add_setup(kGadgets);
        return image;
    }
    static support::GuestOptions options() { return {}; }
};

// --- Scripts -------------------------------------------------------------------------

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const char *model_arg(Model m) { return m == Model::TI82 ? "82" : m == Model::TI83 ? "83" : "85"; }

std::string quoted(const std::vector<std::string> &args) {
    std::string s;
    for (const std::string &a : args) s += " '" + a + "'";
    return s;
}

// calcsim on cable n in the background, its console in the notes as
// calcN and its status as calcN-status once waited for ("wait $cN").
std::string calcsim(int n, Model m, const std::vector<std::string> &args) {
    const std::string c = std::to_string(n);
    return "calcsim --model " + std::string(model_arg(m)) + " --timeout 20 --ffs /ffs/" + c +
           quoted(args) + " > $NOTES/calc" + c + " 2>&1 &\nc" + c + "=$!\n";
}
std::string finish_calcsim(int n) {
    const std::string c = std::to_string(n);
    return "wait $c" + c + "; echo $? > $NOTES/calc" + c + "-status\nunplug " + c + "\n";
}

// grabvar with env, timed: the notes get its start and end.
std::string grabvar(const std::string &env, const std::string &redirect = "") {
    return "now > $NOTES/start\n" + env + " grabvar" + redirect + "\ns=$?\nnow > $NOTES/end\n";
}

double seconds(const support::GuestScript &s, const char *from, const char *to) {
    return std::atof(s.note(to).c_str()) - std::atof(s.note(from).c_str());
}

const std::string kUsing = kBanner + "Using Graph link at COM1. Press ^C to cancle.\n\nWaiting...";
const std::string kDone = "\n Done.\n\n";

// --- Transfers ----------------------------------------------------------------------------

struct Variable {
    std::string file;  // the name it arrives as
    calc::Variable var;
    std::vector<std::string> args;  // calcsim's for it
};

// A made-up variable as calcsim --var makes it; name may hold any byte.
Variable synthetic(Model m, uint8_t type, const std::string &name, uint16_t size,
                   const std::string &file) {
    std::string escaped;
    for (unsigned char ch : name) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", ch);
        escaped += std::isalnum(ch) ? std::string(1, static_cast<char>(ch)) : std::string(hex);
    }
    return {file, synth(m, type, name, size),
            {"--var", std::to_string(type) + ":" + escaped + ":" + std::to_string(size)}};
}

// Each model and kind of transfer over the full-speed cable.
TEST_F(UsbCable, ReceivesEveryModelsVariablesExactly) {
    struct Case {
        const char *name;
        Model model;
        std::vector<Variable> vars;
        bool backup = false;
    };
    const calc::Variable backup = calc::make_backup(Model::TI83, 300, 200, 100);
    const Case cases[] = {
        {"a TI-83 program", Model::TI83, {synthetic(Model::TI83, 5, "PROG", 20, "PROG.83P")}},
        {"several TI-82 variables",
         Model::TI82,
         {synthetic(Model::TI82, 5, "PROG", 20, "PROG.82P"),
          synthetic(Model::TI82, 1, std::string("\x5D\x00", 2), 40, "L0.82L"),
          synthetic(Model::TI82, 7, std::string("\x60\x00", 2), 100, "PIC0.82I")}},
        {"a TI-85 transfer",
         Model::TI85,
         {synthetic(Model::TI85, 0x12, "SOLVER", 500, "SOLVER.85P"),
          synthetic(Model::TI85, 0, "X", 10, "X.85N")}},
        {"a TI-83 backup", Model::TI83, {{"BACKUP.83B", backup, {"--backup", "300:200:100"}}}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        std::string console = kUsing;
        std::map<std::string, Bytes> files;
        for (const Variable &v : c.vars) {
            args.insert(args.end(), v.args.begin(), v.args.end());
            console += receiving(v.file);
            for (const Bytes &part : v.var.data) console += percent(static_cast<int>(part.size()));
            console += "OK  \n";
            files[v.file] = whole(c.model, v.var);
        }
        console += kDone;
        support::GuestScript s = guest().start(calcsim(1, c.model, args) + "plug 1\n" +
                                               grabvar("T8=G1 GRABVAR_PORTS=COM1=usb") +
                                               finish_calcsim(1) + "exit $s\n");
        const support::Exit e = s.wait();
        expect_text(e.out, console);
        EXPECT_EQ(e.err, "");
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(s.files(), files);
        EXPECT_EQ(s.note("calc1-status"), "0\n") << s.note("calc1");
    }
}

// A program of 20,000 bytes moves at the cable's pace, not at 9600 baud's:
// paced at the divisor's rate, its data bytes alone would take 20.8 s. (The
// time is printed; it is no speed target.) The console is a file on the
// guest's tmpfs, as fast as a terminal: the pipe to the host's folder, on a
// loaded host, can take grabvar's eight bytes of progress per byte received
// more slowly than the cable brings them, and the ring then overflows, as
// it should (AStalledConsoleOverflowsTheRingAndSaysSo).
TEST_F(UsbCable, ALongProgramIsNotSlowedToTheBaudRate) {
    const Variable big = synthetic(Model::TI83, 5, "BIG", 20000, "BIG.83P");
    support::GuestScript s = guest().start(
        calcsim(1, Model::TI83, big.args) + "plug 1\n" +
        grabvar("T8=G1 GRABVAR_PORTS=COM1=usb", " > /tmp/big.out") +
        "cat /tmp/big.out; rm /tmp/big.out\n" +
        finish_calcsim(1) + "exit $s\n");
    const support::Exit e = s.wait();
    expect_text(e.out, kUsing + received("BIG.83P", 20000) + kDone);
    EXPECT_EQ(e.err, "");
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(s.files(), (std::map<std::string, Bytes>{{"BIG.83P", whole(Model::TI83, big.var)}}));
    EXPECT_EQ(s.note("calc1-status"), "0\n") << s.note("calc1");
    const double took = seconds(s, "start", "end");
    std::printf("20000-byte program over the USB cable: %.2f s\n", took);
    RecordProperty("transfer_seconds", std::to_string(took));
    EXPECT_LT(took, 20000 * 10 / 9600.0);
}

// --- A cable pulled out -------------------------------------------------------------

// grabvar in the background on cable 1, its console on the guest's tmpfs
// (as fast as a terminal) and then in the notes (out, err); the cable pulled
// once its console holds text, and a second more; its threads then, and the
// time from the pull to its end, in the notes (threads; pulled, end).
std::string unplug_when(const std::string &text) {
    return "T8=G1 GRABVAR_PORTS=COM1=usb grabvar > /tmp/out 2> /tmp/err &\n"
           "g=$!\n"
           "until grep -q '" + text + "' /tmp/out; do usleep 10000; done\n"
           "sleep 1\n"
           "cat /proc/$g/task/*/comm | sort > $NOTES/threads\n"
           "now > $NOTES/pulled\n"
           "echo > /sys/kernel/config/usb_gadget/cable1/UDC\n"
           "wait $g; s=$?\n"
           "now > $NOTES/end\n"
           "mv /tmp/out /tmp/err $NOTES/\n"
           "kill $c1; wait $c1 2>/dev/null; unplug 1\n"
           "exit $s\n";
}

const std::string kPulled =
    "grabvar: COM1 (0x3F8): USB link cable 1 failed: the cable was unplugged "
    "(LIBUSB_ERROR_NO_DEVICE)\n";

// Pulled while grabvar waits for the calculator, or in the middle of a
// packet: one line naming the cable, the file as far as it got, an end
// within 2 s.
TEST_F(UsbCable, APulledCableEndsGrabvarWithinTwoSecondsKeepingThePartialFile) {
    const Variable big = synthetic(Model::TI83, 5, "BIG", 20000, "BIG.83P");
    struct Case {
        const char *name;
        std::vector<std::string> calc_args;
        const char *when;  // on the console
        std::string out;
        std::map<std::string, Bytes> files;
    };
    std::vector<std::string> stalled{"--stall", "10000:8000"};
    stalled.insert(stalled.end(), big.args.begin(), big.args.end());
    const Case cases[] = {
        {"while waiting", {"--wait", "20000", "--var", "5:PROG:20"}, "Waiting", kUsing, {}},
        {"mid-transfer", stalled, "49% ",
         kUsing + receiving("BIG.83P") + percent_to(20000, 10000),
         {{"BIG.83P", partial(Model::TI83, big.var, 0)}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        support::GuestScript s =
            guest().start(calcsim(1, Model::TI83, c.calc_args) + "plug 1\n" + unplug_when(c.when));
        const support::Exit e = s.wait();
        EXPECT_EQ(e.status, dos::kExitFailed);
        expect_text(s.note("out"), c.out);
        EXPECT_EQ(s.note("err"), kPulled);
        EXPECT_EQ(s.files(), c.files);
        // The cable's threads, and each thread in the map of threads by the
        // name the system shows.
        const std::string threads = s.note("threads");
        for (const char *own : {"usb-reader\n", "usb-events\n", "libusb_event\n"})
            EXPECT_NE(threads.find(own), std::string::npos) << own << threads;
        const std::string map = read_text(SOURCE_DIR "/doc/threads.md");
        std::istringstream names(threads);
        for (std::string name; std::getline(names, name);)
            EXPECT_NE(map.find("| `" + name + "` |"), std::string::npos) << name << " is not in doc/threads.md";
        const double took = seconds(s, "pulled", "end");
        std::printf("unplugged %s: grabvar ended %.2f s later\n", c.name, took);
        RecordProperty(std::string("unplug_seconds ") + c.name, std::to_string(took));
        EXPECT_LT(took, 2.0);
    }
}

// --- Two cables ---------------------------------------------------------------------

// usb is the first cable by bus and address, usb:2 the second; each grabvar
// has its own. The second runs at high speed, with 512-byte packets where
// the first has 32: the packet size comes from the cable's descriptors.
TEST_F(UsbCable, ASecondCableIsUsbTwo) {
    const Variable one = synthetic(Model::TI83, 5, "ONE", 3000, "ONE.83P");
    const Variable two = synthetic(Model::TI82, 5, "TWO", 3000, "TWO.82P");
    support::GuestScript s = guest().start(
        calcsim(1, Model::TI83, one.args) + calcsim(2, Model::TI82, two.args) +
        "plug 1; plug 2\n"
        "cat /sys/bus/usb/devices/1-1/1-1:1.0/ep_81/wMaxPacketSize > $NOTES/packet1\n"
        "cat /sys/bus/usb/devices/2-1/2-1:1.0/ep_81/wMaxPacketSize > $NOTES/packet2\n"
        "mkdir one two\n"
        "(cd one && T8=G1 GRABVAR_PORTS=COM1=usb exec grabvar > $NOTES/one 2>&1) & a=$!\n"
        "(cd two && T8=G1 GRABVAR_PORTS=COM1=usb:2 exec grabvar > $NOTES/two 2>&1) & b=$!\n"
        "wait $a; echo $? > $NOTES/one-status\n"
        "wait $b; echo $? > $NOTES/two-status\n" +
        finish_calcsim(1) + finish_calcsim(2));
    const support::Exit e = s.wait();
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(s.note("packet1"), "0020\n");
    EXPECT_EQ(s.note("packet2"), "0200\n");
    EXPECT_EQ(s.note("one"), kUsing + received("ONE.83P", 3000) + kDone);
    EXPECT_EQ(s.note("two"), kUsing + received("TWO.82P", 3000) + kDone);
    EXPECT_EQ(s.note("one-status") + s.note("two-status"), "0\n0\n");
    EXPECT_EQ(s.files(), (std::map<std::string, Bytes>{{"one/ONE.83P", whole(Model::TI83, one.var)},
                                                       {"two/TWO.82P", whole(Model::TI82, two.var)}}));
    EXPECT_EQ(s.note("calc1-status") + s.note("calc2-status"), "0\n0\n")
        << s.note("calc1") << s.note("calc2");
}

// --- Cables that cannot be opened ---------------------------------------------------------

// Each one line on stderr naming the port and the cable, before anything is
// received: a refused configuration.
TEST_F(UsbCable, ACableThatCannotBeOpenedIsOneLine) {
    const std::string kRule = "/usr/lib/udev/rules.d/70-grabvar-usb-cable.rules";
    struct Case {
        const char *name;
        std::string script;
        std::string err;  // a regular expression
    };
    const std::string holding = calcsim(1, Model::TI83, {"--wait", "20000", "--var", "5:P:1"});
    const Case cases[] = {
        {"none plugged in", "T8=G1 GRABVAR_PORTS=COM1=usb grabvar",
         "grabvar: COM1 \\(0x3F8\\): cannot open USB link cable 1: no USB link cable \\(vendor "
         "0x0451, product 0xE001\\) is plugged in, nor any other USB device\n"},
        {"not so many plugged in",
         holding + "plug 1\nT8=G1 GRABVAR_PORTS=COM1=usb:2 grabvar\ns=$?\nkill $c1; wait $c1 2>/dev/null; unplug 1\nexit $s",
         "grabvar: COM1 \\(0x3F8\\): cannot open USB link cable 2: there is no USB link cable 2: 1 "
         "is plugged in \\(1: bus 1 address [0-9]+\\)\n"},
        {"permission refused",
         holding +
             "plug 1\nmkdir u && chown 1000:1000 u && cd u\n"
             "T8=G1 GRABVAR_PORTS=COM1=usb su -p user -c grabvar\n"
             "s=$?\nkill $c1; wait $c1 2>/dev/null; unplug 1\nexit $s",
         "grabvar: COM1 \\(0x3F8\\): cannot open USB link cable 1: bus 1 address [0-9]+: permission "
         "denied \\(LIBUSB_ERROR_ACCESS\\); the udev rule " + kRule +
             " gives the cable to the logged-in user and the group plugdev: install it \\(it comes "
             "with the grabvar package\\), then plug the cable in again\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const support::Exit e = guest().run(c.script);
        EXPECT_EQ(e.status, dos::kExitRefused);
        EXPECT_TRUE(std::regex_match(e.err, std::regex(c.err))) << e.err;
        EXPECT_EQ(e.out, kBanner);
    }
}

// --- A console too slow for the cable ---------------------------------------------------------

// The cable's bytes move into the UART as they come. A console stalled
// holds the program up, the 16 KB ring overflows, and that is said; nothing
// is reported received. (The end is SIGTERM: a shell's background
// job ignores SIGQUIT.)
TEST_F(UsbCable, AStalledConsoleOverflowsTheRingAndSaysSo) {
    const Variable huge = synthetic(Model::TI83, 5, "HUGE", 30000, "HUGE.83P");
    support::GuestScript s = guest().start(
        calcsim(1, Model::TI83, huge.args) + "plug 1\n" +
        "mkfifo /tmp/console || exit 1\n"
        // The console is read again only once the ring has overflowed (or a
        // minute has passed): however slow the build, the stall outlasts
        // 16 KB of the cable's bytes.
        "overflowed() { n=0; until grep -q 'buffer was full' $NOTES/err || [ $n = 600 ]; do usleep 100000; n=$((n+1)); done; }\n"
        "{ overflowed; cat > $NOTES/out; } < /tmp/console & r=$!\n"
        "T8=G1 GRABVAR_PORTS=COM1=usb grabvar > /tmp/console 2> $NOTES/err & g=$!\n"
        "overflowed\n"
        "kill -TERM $g; wait $g; s=$?\n"
        "wait $r; rm /tmp/console\n"
        "kill $c1; wait $c1 2>/dev/null; unplug 1\n"
        "exit $s\n");
    const support::Exit e = s.wait();
    EXPECT_EQ(e.status, 128 + SIGTERM) << "ended by the signal";
    EXPECT_EQ(s.note("err"),
              "grabvar: the serial port's receive buffer was full and received bytes were lost, so "
              "the transfer cannot end (the console may be too slow for the link). Ctrl-\\ ends "
              "Grabvar, keeping what was received.\n");
    const std::string out = s.note("out");
    EXPECT_EQ(out.substr(0, kUsing.size() + receiving("HUGE.83P").size()), kUsing + receiving("HUGE.83P"));
    EXPECT_EQ(out.find("OK"), std::string::npos) << "nothing reported received";
    EXPECT_EQ(s.files(), (std::map<std::string, Bytes>{{"HUGE.83P", partial(Model::TI83, huge.var, 0)}}));
}

// --- linkcheck ---------------------------------------------------------------------------

// --list numbers the cables as usb:N binds them, with their place on the bus
// and whether each can be opened; a usb binding's line says the same.
TEST_F(UsbCable, LinkcheckListsTheCables) {
    support::GuestScript s = guest().start(
        "linkcheck --list > $NOTES/none\n" +
        calcsim(1, Model::TI83, {"--wait", "20000", "--var", "5:P:1"}) +
        calcsim(2, Model::TI83, {"--wait", "20000", "--var", "5:P:1"}) +
        "plug 1; plug 2\n"
        "GRABVAR_PORTS=COM1=usb,COM2=usb:3 linkcheck --list > $NOTES/two\n"
        "su -p user -c 'linkcheck --list' > $NOTES/user\n"
        "kill $c1 $c2; wait 2>/dev/null; unplug 1; unplug 2\n");
    const support::Exit e = s.wait();
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_TRUE(has_lines_in_order(s.note("none"),
                                   {"USB link cables here \\(usb:N binds the Nth\\): none"}));
    EXPECT_TRUE(has_lines_in_order(
        s.note("two"), {"  COM1 \\(0x3F8\\) +USB link cable 1 +ok",
                        "  COM2 \\(0x2F8\\) +USB link cable 3 +not plugged in",
                        "USB link cables here \\(usb:N binds the Nth\\):",
                        "  usb:1 +bus 1 address [0-9]+ +ok", "  usb:2 +bus 2 address [0-9]+ +ok"}));
    EXPECT_TRUE(has_lines_in_order(
        s.note("user"), {"  usb:1 +bus 1 address [0-9]+ +no permission \\(the udev rule "
                         "/usr/lib/udev/rules.d/70-grabvar-usb-cable.rules gives the cable to "
                         "the logged-in user and the group plugdev: install it \\(it comes with "
                         "the grabvar package\\), then plug the cable in again\\)"}));
}

// On a usb binding the watch shows the bytes that arrive, in hex, names the
// calculator's packet, and says when the cable goes away.
TEST_F(UsbCable, LinkcheckShowsTheBytesAndTheCableGoingAway) {
    support::GuestScript s = guest().start(
        calcsim(1, Model::TI83, {"--var", "5:PROG:20"}) + "plug 1\n" +
        "T8=G1 GRABVAR_PORTS=COM1=usb linkcheck > /tmp/watch 2>&1 & l=$!\n"
        "until grep -q 'the cable works' /tmp/watch; do usleep 10000; done\n"
        "echo > /sys/kernel/config/usb_gadget/cable1/UDC\n"
        "wait $l; s=$?\n"
        "mv /tmp/watch $NOTES/watch\n"
        "kill $c1; wait $c1 2>/dev/null; unplug 1\n"
        "exit $s\n");
    const support::Exit e = s.wait();
    EXPECT_EQ(e.status, 1) << "a cable that went away";
    const std::string out = s.note("watch");
    EXPECT_TRUE(has_lines_in_order(
        out, {"linkcheck: T8=G1: Graph link on COM1 \\(0x3F8\\), 9600 baud, 8N1",
              "linkcheck: opened USB link cable 1 \\(bus 1 address [0-9]+\\), 32-byte packets",
              "linkcheck: the cable has no modem lines: DCD, DSR and CTS read as present; nothing "
              "is sent; Ctrl-C stops",
              " +[0-9.]+  DCD on   DSR on   CTS on",
              " +a TI-83 sends a variable header: the cable works; start Grabvar to receive",
              "linkcheck: USB link cable 1 failed: the cable was unplugged "
              "\\(LIBUSB_ERROR_NO_DEVICE\\)",
              "linkcheck: 17 bytes received in [0-9.]+ s"}));
    std::string bytes;
    const std::regex received("\n +[0-9]+\\.[0-9]{3}  <- ([0-9A-F ]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), received); it != std::sregex_iterator(); ++it)
        bytes += (bytes.empty() ? "" : " ") + (*it)[1].str();
    EXPECT_EQ(bytes, "83 06 0B 00 14 00 05 50 52 4F 47 00 00 00 00 51 01");
}

}  // namespace
