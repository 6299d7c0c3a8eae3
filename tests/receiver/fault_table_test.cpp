// Faults, end to end: the real grabvar against calcsim through the bindings a
// user would use, one row per fault. Each row says what the user sees on the
// console and on stderr, how the program ends, which files stay and with
// what, and checks that the device was put back as found.
#include "calc/synth.h"
#include "calc/varfile.h"
#include "platform/exit_status.h"
#include "support/eventually.h"
#include "support/expected.h"
#include "support/process.h"
#include "support/terminal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <linux/capability.h>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using calc::Model;
using namespace expected;
using dos::kExitFailed;
using dos::kExitInterrupted;
using dos::kExitRefused;

// --- Expected texts and files -------------------------------------------------------

const std::string kLpt1Start = kBanner + "Using LPT1 at address 0x378. Press ^C to cancle.\n\n";
const std::string kLpt1 = kLpt1Start + "Waiting...";
const std::string kCom1Start = kBanner + "Using COM1 at address 0x3FC. Press ^C to cancle.\n\n";
const std::string kCom1 = kCom1Start + "Waiting...";
const std::string kG1 = kBanner + "Using Graph link at COM1. Press ^C to cancle.\n\nWaiting...";
const std::string kWayOut = " Ctrl-\\ ends Grabvar, keeping what was received.\n";
const std::string kBreak = "\n\nUser interrupt.";
// The platform's note on a Ctrl-C that waits for the calculator to send.
const std::string kBreakNoted =
    "Ctrl-C noted: Grabvar stops as soon as the calculator sends again; Ctrl-\\ quits now\n";

Bytes first(Bytes b, size_t n) {
    b.resize(std::min(b.size(), n));
    return b;
}

const calc::Variable kProg = synth(Model::TI82, 5, "PROG", 20);
const calc::Variable kA = synth(Model::TI82, 0, "A", 9);
const calc::Variable kBig = synth(Model::TI83, 5, "BIG", 3000);
const calc::Variable kHuge = synth(Model::TI83, 5, "HUGE", 30000);
const calc::Variable kBackup = calc::make_backup(Model::TI82, 10, 20, 5);
const calc::Variable kLong = synth(Model::TI83, 5, "LONG", 10000);
const Bytes kOld(5, 0xEE);
const Bytes kStale(3, 0xDD);

// The overwrite question for name, answered with key, up to the status line
// of the file written; on a terminal the tabs that blank the line are
// spaces to column 72, as on DOS.
std::string asked(const std::string &name, const std::string &key, bool terminal = false) {
    return "\rRecieving ...'" + name + "' exist. Overwrite(Y/N)?" + key + "\rRecieving..." +
           (terminal ? std::string(60, ' ') : std::string(8, '\t'));
}

// --- The rows -------------------------------------------------------------------------

enum class Link {
    cable,       // T8=LPT1 on a virtual cable file
    graph,       // T8=G1 on calcsim's pty, the UART at its line rate
    graph_fast,  // the same, the UART unpaced
    none,        // T8=LPT9: address 0x9, where no device is
    no_cable,    // T8=LPT1 bound to a device that is not there
    bad_t8,      // T8=G5, which the program refuses
    text_as_cable,  // T8=LPT1 bound to a "cable" that is a text file
    serial_on_pty,  // T8=COM1 (the two-wire cable) on calcsim's pty, which has no modem lines
    serial_local,   // the same with :local
};

// Something the test does once a text has appeared (nothing: it only
// waits for it).
struct Step {
    std::string when{};          // on stdout, or on stderr when in_err
    bool in_err = false;
    int signal = 0;              // the signal to send, or
    bool stall_console = false;  // stop reading the console for a second
    bool in_read = false;        // and once the program has blocked in its read of a key
    bool cut_cable = false;      // empty the cable file under both programs
    bool second_receiver = false;  // start a second grabvar on the same port, to its end
    std::string type{};          // keys typed at the terminal
    std::chrono::milliseconds pause{0};  // then do nothing (read nothing) this long
    bool release_storage = false;        // then let the slow storage take what it is given
};

enum class Setup {
    none,
    file_size_limit,
    read_only_folder,
    console_closed,
    // Started with these standard descriptors closed (<&-, >&-, 2>&-).
    stdin_closed,
    stdin_stdout_closed,
    stdout_stderr_closed,
    // Before the program starts, a calculator on the cable is stopped with
    // Ctrl-C while it pulls a line.
    stale_calculator,
    // SLOW.82P is a FIFO whose reader takes nothing (a write is held up, as
    // by slow storage) until a step releases it.
    slow_storage,
};

// Rows name their fields; what a row leaves out is the default below.
struct Row {
    std::string name{};
    Link link = Link::cable;
    Model model = Model::TI82;
    std::vector<std::string> calc_args{};
    std::vector<Step> steps{};
    Setup setup = Setup::none;
    std::map<std::string, Bytes> before{};  // files in the folder at the start
    bool answers_open = false;              // stdin left open, nothing typed
    std::string keys{};                     // or this typed on stdin, which then ends
    bool terminal = false;                  // stdin and stdout a terminal (out: what it shows)
    // What the user sees and what stays.
    std::string out{};
    bool out_is_start = false;  // out is only how the console starts
    std::string err{};          // stderr lines, after the program's name
    int status = dos::kExitReceived;  // exit status, or
    int killed_by = 0;          // the signal that ended it
    std::map<std::string, Bytes> files{};  // the folder holds exactly these
    bool calc_done = false;                // calcsim saw every variable acknowledged
    int calc_timeout = 3;                  // seconds calcsim waits for each answer
    std::string second_err{};              // what a second receiver says, refused
    // Left out of the ThreadSanitizer build, for the reason given.
    const char *not_under_tsan = nullptr;
};

std::vector<Row> rows() {
    const Model m82 = Model::TI82, m83 = Model::TI83;
    const std::string prog = receiving("PROG.82P");
    const std::string checksum_error =
        "checksum error\n\n Done.\n\n 1 variable failed the checksum.\n\n";
    const std::string lost_prog = kG1 + receiving("PROG.82P") + percent_to(20, 10);
    // Ended by a signal halfway through a program.
    const auto ended_by = [&](const char *name, int signal) {
        return Row{.name = name,
                   .link = Link::graph,
                   .model = m82,
                   .calc_args = {"--stall", "10", "--var", "5:PROG:20"},
                   .steps = {{.when = "45% ", .signal = signal}},
                   .out = lost_prog,
                   .killed_by = signal,
                   .files = {{"PROG.82P", partial(m82, kProg, 0)}}};
    };
    return {
        // Checksums are checked, the data is stored as received, and the
        // exchange goes on.
        {.name = "bad checksum on the VAR packet",
         .link = Link::cable,
         .model = m82,
         .calc_args = {"--bad-checksum", "1", "--var", "5:PROG:20"},
         .out = kLpt1 + prog + percent(20) + checksum_error,
         .status = kExitFailed,
         .files = {{"PROG.82P", whole(m82, kProg)}},
         .calc_done = true},
        {.name = "bad checksum on the DATA packet",
         .link = Link::cable,
         .model = m82,
         .calc_args = {"--bad-checksum", "2", "--var", "5:PROG:20"},
         .out = kLpt1 + prog + percent(20) + checksum_error,
         .status = kExitFailed,
         .files = {{"PROG.82P", whole(m82, kProg)}},
         .calc_done = true},
        {.name = "bad checksum on a backup's last DATA packet",
         .link = Link::cable,
         .model = m82,
         .calc_args = {"--bad-checksum", "4", "--backup", "10:20:5"},
         .out = kLpt1 + receiving("BACKUP.82B") + percent(10) + percent(20) + percent(5) +
                checksum_error,
         .status = kExitFailed,
         .files = {{"BACKUP.82B", whole(m82, kBackup)}},
         .calc_done = true},

        // Ctrl-C at each phase: acted on at the program's next console or
        // file call, once the calculator sends again after its pause; the
        // platform notes a Ctrl-C that has to wait for that.
        {.name = "Ctrl-C while waiting for the calculator",
         .link = Link::cable,
         .model = m82,
         .calc_args = {"--var", "5:PROG:20"},
         .steps = {{.when = "Waiting...", .signal = SIGINT}},
         .out = kLpt1 + kBreak,
         .err = kBreakNoted,
         .status = kExitInterrupted},
        {.name = "Ctrl-C in the middle of the data",
         .link = Link::cable,
         .model = m82,
         .calc_args = {"--stall", "10:1500", "--var", "5:PROG:20"},
         .steps = {{.when = "45% ", .signal = SIGINT}},
         .out = kLpt1 + prog + percent_to(20, 10) + kBreak,
         .err = kBreakNoted,
         .status = kExitInterrupted,
         .files = {{"PROG.82P", partial(m82, kProg, 0)}}},
        {.name = "Ctrl-C at the overwrite question",
         .link = Link::cable,
         .model = m82,
         .calc_args = {"--var", "5:PROG:20"},
         .steps = {{.when = "Overwrite(Y/N)?", .signal = SIGINT, .in_read = true}},
         .before = {{"PROG.82P", kOld}},
         .answers_open = true,
         .out = kLpt1 + "\rRecieving ...'PROG.82P' exist. Overwrite(Y/N)?" + kBreak,
         .status = kExitInterrupted,
         .files = {{"PROG.82P", kOld}}},
        {.name = "Ctrl-C in the second variable",
         .link = Link::cable,
         .model = m82,
         .calc_args = {"--stall", "21:1500", "--var", "5:PROG:20", "--var", "0:A:9"},
         .steps = {{.when = "UNKNOWN.82_...    \b\b\b\b 0% ", .signal = SIGINT}},
         .out = kLpt1 + prog + percent(20) + "OK  \n" + receiving("UNKNOWN.82_") +
                percent_to(9, 1) + kBreak,
         .err = kBreakNoted,
         .status = kExitInterrupted,
         .files = {{"PROG.82P", whole(m82, kProg)}, {"UNKNOWN.82_", partial(m82, kA, 0)}}},

        // Lengths that do not fit end the transfer at once; one that claims
        // more than comes leaves the program waiting, which it says.
        {.name = "VAR length 0xFFFF",
         .link = Link::cable,
         .model = m82,
         .calc_args = {"--length", "1:65535", "--var", "5:PROG:20"},
         .out = kLpt1 + "\rRecieving ...\nVariable header: packet of 65535 bytes does not fit (at "
                        "most 31998). Transfer ended.\n",
         .status = kExitFailed},
        {.name = "DATA length 40000",
         .link = Link::cable,
         .model = m82,
         .calc_args = {"--length", "2:40000", "--var", "5:PROG:20"},
         .out = kLpt1 + prog +
                "\nPROG.82P: packet of 40000 bytes does not fit (at most 31998). Transfer ended.\n",
         .status = kExitFailed,
         .files = {{"PROG.82P", partial(m82, kProg, 0)}}},
        {.name = "DATA length longer than what comes",
         .link = Link::cable,
         .model = m82,
         .calc_args = {"--length", "2:30", "--var", "5:PROG:20"},
         .steps = {{.when = "has sent nothing", .in_err = true, .signal = SIGQUIT}},
         .out = kLpt1 + prog + percent_to(30, 22),
         .err = "the calculator has sent nothing for 5 seconds in the middle of a transfer; "
                "Grabvar waits for it (Ctrl-C acts once it sends again)." +
                kWayOut,
         .killed_by = SIGQUIT,
         .files = {{"PROG.82P", partial(m82, kProg, 0)}}},

        // The disk and the folder.
        {.name = "file-size limit (a full disk)",
         .link = Link::cable,
         .model = m83,
         .calc_args = {"--var", "5:BIG:3000"},
         .setup = Setup::file_size_limit,
         .out = kLpt1 + receiving("BIG.83P") + percent(3000) + "\nUnable to write BIG.83P.\n",
         .err = "cannot write BIG.83P: File too large\n",
         .status = kExitFailed,
         .files = {{"BIG.83P", first(partial(m83, kBig, 1), 1000)}}},
        {.name = "read-only folder",
         .link = Link::cable,
         .model = m82,
         .calc_args = {"--var", "5:PROG:20"},
         .setup = Setup::read_only_folder,
         .out = kLpt1 + "\rRecieving ...Unable to create PROG.82P.\n",
         .err = "cannot create PROG.82P: Permission denied\n",
         .status = kExitFailed},
        {.name = "console gone (a closed pipe)",
         .link = Link::cable,
         .model = m82,
         .calc_args = {"--var", "5:PROG:20"},
         .setup = Setup::console_closed,
         .files = {{"PROG.82P", whole(m82, kProg)}},
         .calc_done = true},

        // Refused before anything is received.
        {.name = "T8 refused",
         .link = Link::bad_t8,
         .out = kBanner + "Port number for grapf link must be between 1-4.\n\n",
         .status = kExitRefused},
        {.name = "bound device that is not there",
         .link = Link::no_cable,
         .out = kBanner + "Using LPT1 at address 0x378. Press ^C to cancle.\n\n",
         .err = "LPT1 (0x378): cannot open /nonexistent/parport0: No such file or directory\n",
         .status = kExitRefused},

        // Ended from outside: what was written is kept, the device put back.
        ended_by("SIGTERM", SIGTERM),
        ended_by("SIGHUP", SIGHUP),
        ended_by("SIGQUIT (Ctrl-\\)", SIGQUIT),

        // Waits that cannot end, said on stderr.
        {.name = "no device at the port",
         .link = Link::none,
         .model = m82,
         .steps = {{.when = "Waiting..."},
                   {.when = "no device is there", .in_err = true, .signal = SIGQUIT}},
         .out = kBanner + "Using Parallel Link at address 0x9. Press ^C to cancle.\n\nWaiting...",
         .err = "port 0x9: no device is there (GRABVAR_PORTS binds none), so no calculator can "
                "answer." +
                kWayOut,
         .killed_by = SIGQUIT},
        {.name = "carrier drop on the Graph link (the calculator's end closed)",
         .link = Link::graph,
         .model = m82,
         .calc_args = {"--hang-up", "10", "--var", "5:PROG:20"},
         .steps = {{.when = "its other end was closed", .in_err = true, .signal = SIGQUIT}},
         .out = lost_prog,
         .err = "COM1 (0x3F8): @tty: its other end was closed: nothing more can arrive." + kWayOut,
         .killed_by = SIGQUIT,
         .files = {{"PROG.82P", partial(m82, kProg, 0)}}},
        {.name = "console stalled for a second at 9600 baud",
         .link = Link::graph,
         .model = m83,
         .calc_args = {"--var", "5:BIG:3000"},
         .steps = {{.when = "Recieving BIG.83P...", .stall_console = true}},
         .out = kG1 + receiving("BIG.83P") + percent(3000) + "OK  \n\n Done.\n\n",
         .files = {{"BIG.83P", whole(m83, kBig)}},
         .calc_done = true,
         .calc_timeout = 30},
        // The cable and the port are the program's: a file that is no cable
        // is left alone, one cut short ends the transfer as a failed device
        // does, and a second receiver is refused while the first goes on.
        {.name = "a cable: binding to a file that is no cable file",
         .link = Link::text_as_cable,
         .out = kLpt1Start,
         .err = "LPT1 (0x378): cannot open cable file @cable: not a cable file (it holds 6 "
                "bytes; a cable file holds 4096)\n",
         .status = dos::kExitRefused},
        {.name = "the cable file emptied during a transfer",
         .link = Link::cable,
         .model = m82,
         .calc_args = {"--stall", "10:1500", "--var", "5:PROG:20"},
         .steps = {{.when = "45% ", .cut_cable = true}},
         .out = kLpt1 + prog + percent_to(20, 10),
         .err = "LPT1 (0x378): cable file @cable failed: the cable file was cut short while in "
                "use\n",
         .status = dos::kExitFailed,
         .files = {{"PROG.82P", partial(m82, kProg, 0)}}},
        {.name = "a second receiver on the cable",
         .link = Link::cable,
         .model = m82,
         .calc_args = {"--stall", "10:1000", "--var", "5:PROG:20"},
         .steps = {{.when = "45% ", .second_receiver = true}},
         .out = kLpt1 + prog + percent(20) + "OK  \n\n Done.\n\n",
         .files = {{"PROG.82P", whole(m82, kProg)}},
         .calc_done = true,
         .second_err = "LPT1 (0x378): cannot open cable file @cable: its computer's end is in use "
                       "by another program\n"},
        {.name = "a second receiver on the Graph link's tty",
         .link = Link::graph,
         .model = m82,
         .calc_args = {"--stall", "10:1000", "--var", "5:PROG:20"},
         .steps = {{.when = "45% ", .second_receiver = true}},
         .out = kG1 + prog + percent(20) + "OK  \n\n Done.\n\n",
         .files = {{"PROG.82P", whole(m82, kProg)}},
         .calc_done = true,
         .calc_timeout = 10,
         .second_err = "COM1 (0x3F8): cannot open @tty: in use by another program\n"},
        {.name = "the two-wire cable on a pty, which has no modem lines",
         .link = Link::serial_on_pty,
         .model = m82,
         .calc_args = {"--var", "5:PROG:20"},
         .steps = {{.when = "Waiting..."},
                   {.when = "has no modem lines", .in_err = true, .signal = SIGQUIT}},
         .out = kCom1,
         .err = "COM1 (0x3F8): @tty has no modem lines (a pseudo-terminal has none), and the "
                "two-wire cable on a serial port (T8=COMn) needs them, so no calculator can "
                "answer." +
                kWayOut,
         .killed_by = SIGQUIT,
         .not_under_tsan = "in loaded runs the sanitizer now and then keeps Ctrl-\\ from a program "
                           "that sleeps in its poll back-off, and the row waits out its minute"},
        {.name = "the two-wire cable on a :local binding",
         .link = Link::serial_local,
         .model = m82,
         .calc_args = {"--var", "5:PROG:20"},
         .out = kCom1Start,
         .err = "COM1 (0x3F8): @tty: :local leaves the modem lines unread, and the two-wire cable "
                "on them (T8=COMn) needs them read: bind it without :local\n",
         .status = dos::kExitRefused},

        {.name = "console stalled with the UART unpaced: the ring overflows",
         .link = Link::graph_fast,
         .model = m83,
         .calc_args = {"--var", "5:HUGE:30000"},
         .steps = {{.when = "Recieving HUGE.83P...", .stall_console = true},
                   {.when = "receive buffer was full", .in_err = true, .signal = SIGQUIT}},
         .out = kG1 + receiving("HUGE.83P"),
         .out_is_start = true,
         .err = "the serial port's receive buffer was full and received bytes were lost, so the "
                "transfer cannot end (the console may be too slow for the link)." +
                kWayOut,
         .killed_by = SIGQUIT,
         .files = {{"HUGE.83P", partial(m83, kHuge, 0)}}},

        // Names DOS would take for a device: the file is written under the
        // name with '_' before it, as GRABVAR.EXE writes it, and the console
        // says so.
        {.name = "variables named like DOS devices",
         .link = Link::cable,
         .model = m82,
         .calc_args = {"--var", "5:NUL:20", "--var", "5:com1:9"},
         .out = kLpt1 + "\rRecieving ...\rNUL is a DOS device name: written as _NUL.82P\n" +
                "\rRecieving _NUL.82P..." + percent(20) + "OK  \n" +
                "\rRecieving ...\rcom1 is a DOS device name: written as _com1.82P\n" +
                "\rRecieving _com1.82P..." + percent(9) + "OK  \n\n Done.\n\n",
         .files = {{"_NUL.82P", whole(m82, synth(m82, 5, "NUL", 20))},
                   {"_com1.82P", whole(m82, synth(m82, 5, "com1", 9))}},
         .calc_done = true},

        // An overwrite answered y: the new copy is written beside the old
        // file, under a name of its own that is free (PROG.82~ is taken
        // here), and takes the old file's place only when complete. An end
        // before that leaves the old file as it was, and the copy under its
        // own name, and says so.
        {.name = "overwrite answered y",
         .link = Link::cable,
         .model = m82,
         .calc_args = {"--var", "5:PROG:20"},
         .before = {{"PROG.82P", kOld}, {"PROG.82~", kStale}},
         .keys = "y\n",
         .out = kLpt1 + asked("PROG.82P", "y") + "\rRecieving PROG.82P..." + percent(20) +
                "OK  \n\n Done.\n\n",
         .files = {{"PROG.82P", whole(m82, kProg)}, {"PROG.82~", kStale}},
         .calc_done = true},
        {.name = "overwrite answered y on a full disk",
         .link = Link::cable,
         .model = m83,
         .calc_args = {"--var", "5:BIG:3000"},
         .setup = Setup::file_size_limit,
         .before = {{"BIG.83P", kOld}},
         .keys = "y\n",
         .out = kLpt1 + asked("BIG.83P", "y") + "\rRecieving BIG.83P..." + percent(3000) +
                "\nUnable to write BIG.83P.\n"
                "BIG.83P is left as it was; what was received is in BIG.83~.\n",
         .err = "cannot write BIG.83P: File too large\n",
         .status = dos::kExitFailed,
         .files = {{"BIG.83P", kOld}, {"BIG.83~", first(partial(m83, kBig, 1), 1000)}}},
        {.name = "overwrite answered y, Ctrl-C in the data",
         .link = Link::cable,
         .model = m82,
         .calc_args = {"--stall", "10:1500", "--var", "5:PROG:20"},
         .steps = {{.when = "45% ", .signal = SIGINT}},
         .before = {{"PROG.82P", kOld}},
         .keys = "y\n",
         .out = kLpt1 + asked("PROG.82P", "y") + "\rRecieving PROG.82P..." + percent_to(20, 10) +
                kBreak + "\nPROG.82P is left as it was; what was received is in PROG.82~.\n",
         .err = kBreakNoted,
         .status = dos::kExitInterrupted,
         .files = {{"PROG.82P", kOld}, {"PROG.82~", partial(m82, kProg, 0)}}},
        {.name = "overwrite answered y, then the cable pulled",
         .link = Link::graph,
         .model = m82,
         .calc_args = {"--hang-up", "10", "--var", "5:PROG:20"},
         .steps = {{.when = "its other end was closed", .in_err = true, .signal = SIGQUIT}},
         .before = {{"PROG.82P", kOld}},
         .keys = "y\n",
         .out = kG1 + asked("PROG.82P", "y") + "\rRecieving PROG.82P..." + percent_to(20, 10),
         .err = "COM1 (0x3F8): @tty: its other end was closed: nothing more can arrive." + kWayOut,
         .killed_by = SIGQUIT,
         .files = {{"PROG.82P", kOld}, {"PROG.82~", partial(m82, kProg, 0)}}},

        // Closed standard descriptors read and write as /dev/null: the
        // question ends as at the end of input, and a closed console loses
        // the display, never the transfer.
        {.name = "stdin closed at the overwrite question",
         .link = Link::cable,
         .model = m82,
         .calc_args = {"--var", "5:PROG:20"},
         .setup = Setup::stdin_closed,
         .before = {{"PROG.82P", kOld}},
         .out = kLpt1 + "\rRecieving ...'PROG.82P' exist. Overwrite(Y/N)? Enter name:"
                        "\nNo name entered.\n",
         .status = dos::kExitFailed,
         .files = {{"PROG.82P", kOld}}},
        {.name = "stdin and stdout closed, a display larger than a pipe holds",
         .link = Link::cable,
         .model = m83,
         .calc_args = {"--var", "5:LONG:10000"},
         .setup = Setup::stdin_stdout_closed,
         .files = {{"LONG.83P", whole(m83, kLong)}},
         .calc_done = true},
        {.name = "stdout and stderr closed, a notice, then the answer waiting on stdin",
         .link = Link::cable,
         .model = m82,
         .calc_args = {"--stall", "10:6000", "--var", "5:A:20", "--var", "5:PROG:20"},
         .setup = Setup::stdout_stderr_closed,
         .before = {{"PROG.82P", kOld}},
         .keys = "y\n",
         .files = {{"A.82P", whole(m82, synth(m82, 5, "A", 20))}, {"PROG.82P", whole(m82, kProg)}},
         .calc_done = true},

        // The calculator stopped before lets go of its line: the next
        // transfer on the cable starts in step.
        {.name = "a calculator stopped with Ctrl-C before",
         .link = Link::cable,
         .model = m82,
         .calc_args = {"--var", "5:PROG:20"},
         .setup = Setup::stale_calculator,
         .out = kLpt1 + received("PROG.82P", 20) + "\n Done.\n\n",
         .files = {{"PROG.82P", whole(m82, kProg)}},
         .calc_done = true},

        // A file write held up for 6 s (past the 5 s after which a
        // calculator counts as quiet) is the program's wait, not the
        // calculator's silence: no quiet notice. (The FIFO cannot be
        // positioned, so the file cannot be finished.)
        {.name = "a file write held up for 6 seconds",
         .link = Link::cable,
         .model = m82,
         .calc_args = {"--var", "5:PROG:6000"},
         .steps = {{.when = "99% \b\b\b\b", .pause = 6s, .release_storage = true}},
         .setup = Setup::slow_storage,
         .before = {{"PROG.82P", kOld}},
         .keys = "n\nSLOW.82P\n",
         .out = kLpt1 + asked("PROG.82P", "n Enter name:") + "\rRecieving SLOW.82P..." +
                percent(6000) + "\nUnable to write SLOW.82P.\n",
         .err = "cannot write SLOW.82P: Illegal seek\n",
         .status = dos::kExitFailed,
         .files = {{"PROG.82P", kOld}}},

        // On a terminal: a key is one key press, and the line is blanked
        // with spaces.
        {.name = "terminal: Enter after the answer y is no answer to the next question",
         .link = Link::cable,
         .model = m82,
         .calc_args = {"--var", "5:PROG:20", "--var", "0:A:9"},
         .steps = {{.when = "'PROG.82P' exist. Overwrite(Y/N)?", .in_read = true, .type = "y\r"},
                   {.when = "'UNKNOWN.82_' exist. Overwrite(Y/N)?", .in_read = true, .type = "y"}},
         .before = {{"PROG.82P", kOld}, {"UNKNOWN.82_", kOld}},
         .terminal = true,
         .out = kLpt1 + asked("PROG.82P", "y", true) + "\rRecieving PROG.82P..." + percent(20) +
                "OK  \n" + asked("UNKNOWN.82_", "y", true) + "\rRecieving UNKNOWN.82_..." +
                percent(9) + "OK  \n\n Done.\n\n",
         .files = {{"PROG.82P", whole(m82, kProg)}, {"UNKNOWN.82_", whole(m82, kA)}},
         .calc_done = true},
        {.name = "terminal: an arrow key at the question",
         .link = Link::cable,
         .model = m82,
         .calc_args = {"--var", "5:PROG:20"},
         .steps = {{.when = "Overwrite(Y/N)?", .in_read = true, .type = "\x1b[A"},
                   {.when = " Enter name:", .in_read = true, .type = "NEW.82P\r"}},
         .before = {{"PROG.82P", kOld}},
         .terminal = true,
         // The terminal echoes the typed name.
         .out = kLpt1 + asked("PROG.82P", " Enter name:NEW.82P\n", true) +
                "\rRecieving NEW.82P..." + percent(20) + "OK  \n\n Done.\n\n",
         .files = {{"PROG.82P", kOld}, {"NEW.82P", whole(m82, kProg)}},
         .calc_done = true},
    };
}

// --- Running a row ------------------------------------------------------------------------

const char *model_arg(Model m) { return m == Model::TI82 ? "82" : m == Model::TI83 ? "83" : "85"; }

// The lines said on stderr without the program's name before each; the
// path of the pty written as @tty, the cable file's as @cable.
std::string said(const std::string &err, const std::string &tty, const std::string &cable) {
    std::string out;
    size_t from = 0;
    while (from < err.size()) {
        size_t end = err.find('\n', from);
        if (end == std::string::npos) end = err.size();
        std::string line = err.substr(from, end - from);
        const size_t colon = line.find(": ");
        if (colon != std::string::npos) line = line.substr(colon + 2);
        for (const auto &[path, name] : {std::pair{tty, "@tty"}, {cable, "@cable"}}) {
            for (size_t at; (at = line.find(path)) != std::string::npos;) line.replace(at, path.size(), name);
        }
        out += line + "\n";
        from = end + 1;
    }
    return out;
}

// Every entry of the folder, symbolic links included, with its bytes.
std::map<std::string, Bytes> folder(const std::string &dir) {
    std::map<std::string, Bytes> files;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        files[e.path().filename().string()] = support::read_file(e.path().string());
    return files;
}

void limit_file_size() {
    const rlimit limit{1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
}

// Root writes into any folder; without this capability it is held to the
// folder's mode as its owner.
void without_override() {
    prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
    prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
}

// What a terminal shows: everything written to it, read at its master end
// while the program runs.
class Screen {
public:
    explicit Screen(int master) : master_(master), reader_([this] { read(); }) {}
    ~Screen() {
        stop_ = true;
        reader_.join();
    }
    Screen(const Screen &) = delete;
    Screen &operator=(const Screen &) = delete;

    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    bool wait_for(const std::string &what, std::chrono::milliseconds timeout) {
        return support::eventually([&] { return text().find(what) != std::string::npos; }, timeout);
    }

private:
    void read() {
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) {
                std::this_thread::sleep_for(5ms);  // the slave is closed for now
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            text_.append(buffer, static_cast<size_t>(n));
        }
    }
    const int master_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string text_;
    std::thread reader_;
};

// Stops a calculator on the cable with Ctrl-C while it pulls a line, as the
// first bit of its first byte.
void stop_a_calculator_sending(const std::vector<std::string> &calc_argv, const std::string &cable,
                               const std::string &cwd) {
    support::Process sim(calc_argv, cwd);
    const bool pulled = support::eventually([&] { return support::read_file(cable).at(1) != 0; }, 20s);
    ASSERT_TRUE(pulled) << "the calculator never pulled a line";
    sim.signal(SIGINT);
    const support::Exit end = sim.wait(20s);
    EXPECT_EQ(end.signal, SIGINT) << end.err;
    EXPECT_EQ(support::read_file(cable).at(1), 0) << "the stopped calculator let go of its lines";
}

void run(const Row &row) {
    support::TempDir work, aux;
    for (const auto &[name, bytes] : row.before) support::write_file(work.file(name), bytes);
    const std::string cable = aux.file("cable");
    const std::string tty = aux.file("ttyCALC");
    // Made beforehand, as the simulator would: a program under a file-size
    // limit could not grow it.
    const std::string text = "notes\n";
    const Bytes cable_before =
        row.link == Link::text_as_cable ? Bytes(text.begin(), text.end()) : Bytes(4096, 0);
    support::write_file(cable, cable_before);
    const bool cut =
        std::any_of(row.steps.begin(), row.steps.end(), [](const Step &s) { return s.cut_cable; });
    // calcsim makes the pty; the program uses it as the Graph link, or
    // (the mistake) as a serial port's modem lines.
    const bool graph = row.link == Link::graph || row.link == Link::graph_fast ||
                       row.link == Link::serial_on_pty || row.link == Link::serial_local;

    std::vector<std::string> calc_argv{CALCSIM_BIN, "--model", model_arg(row.model), "--timeout",
                                       std::to_string(row.calc_timeout)};
    if (graph) {
        calc_argv.insert(calc_argv.end(), {"--serial", "--link", tty});
    } else {
        calc_argv.insert(calc_argv.end(), {"--cable", cable, "--pace", "fast"});
    }
    calc_argv.insert(calc_argv.end(), row.calc_args.begin(), row.calc_args.end());
    std::optional<support::Process> sim;

    // The pty as the user left it: at 4800 baud, which the program changes
    // while it runs and must put back.
    int pty_fd = -1;
    if (graph) {
        sim.emplace(calc_argv, aux.path());
        ASSERT_TRUE(sim->wait_for_output("calcsim: serial line at", 30s)) << sim->error();
        pty_fd = ::open(tty.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(pty_fd, 0);
        termios t{};
        ASSERT_EQ(tcgetattr(pty_fd, &t), 0);
        cfsetispeed(&t, B4800);
        cfsetospeed(&t, B4800);
        ASSERT_EQ(tcsetattr(pty_fd, TCSANOW, &t), 0);
    }

    std::map<std::string, std::string> env;
    if (row.link == Link::none) {
        env = {{"T8", "LPT9"}, {"GRABVAR_PORTS", ""}};
    } else if (row.link == Link::no_cable) {
        env = {{"T8", "LPT1"}, {"GRABVAR_PORTS", "LPT1=/nonexistent/parport0"}};
    } else if (row.link == Link::bad_t8) {
        env = {{"T8", "G5"}, {"GRABVAR_PORTS", "COM1=" + tty}};
    } else if (row.link == Link::serial_on_pty || row.link == Link::serial_local) {
        env = {{"T8", "COM1"},
               {"GRABVAR_PORTS", "COM1=" + tty + (row.link == Link::serial_local ? ":local" : "")}};
    } else if (graph) {
        env = {{"T8", "G1"}, {"GRABVAR_PORTS", "COM1=" + tty + (row.link == Link::graph_fast ? ":unpaced" : "")}};
    } else {
        env = {{"T8", "LPT1"}, {"GRABVAR_PORTS", "LPT1=cable:" + cable}};
    }
    if (row.setup == Setup::stale_calculator) {
        stop_a_calculator_sending(calc_argv, cable, aux.path());
        if (::testing::Test::HasFatalFailure()) return;
    }

    // The slow storage: a FIFO in the folder, whose reader is this test.
    const std::string slow = work.file("SLOW.82P");
    int slow_fd = -1;
    std::thread storage;
    if (row.setup == Setup::slow_storage) {
        ASSERT_EQ(mkfifo(slow.c_str(), 0644), 0);
        slow_fd = ::open(slow.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(slow_fd, 0);
        ::fcntl(slow_fd, F_SETPIPE_SZ, 4096);
    }

    // The terminal: no output processing, so that it shows the program's
    // bytes as they are written.
    std::optional<support::Terminal> terminal;
    std::optional<Screen> screen;
    if (row.terminal) {
        terminal.emplace();
        termios t = terminal->attr();
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        terminal->set_attr(t);
        screen.emplace(terminal->master());
    }

    // What the child does before it runs the program: only async-signal-safe
    // calls.
    std::vector<std::function<void()>> in_child;
    if (row.setup == Setup::file_size_limit) in_child.push_back(limit_file_size);
    if (row.setup == Setup::read_only_folder) {
        ASSERT_EQ(chmod(work.path().c_str(), 0555), 0);
        if (geteuid() == 0) in_child.push_back(without_override);
    }
    const auto close_fds = [](std::vector<int> fds) {
        return [fds] {
            for (int fd : fds) ::close(fd);
        };
    };
    if (row.setup == Setup::stdin_closed) in_child.push_back(close_fds({0}));
    if (row.setup == Setup::stdin_stdout_closed) in_child.push_back(close_fds({0, 1}));
    if (row.setup == Setup::stdout_stderr_closed) in_child.push_back(close_fds({1, 2}));
    if (terminal) {
        in_child.push_back([slave = terminal->slave(), master = terminal->master()] {
            ::dup2(slave, 0);
            ::dup2(slave, 1);
            ::close(slave);
            ::close(master);
        });
    }
    support::Process grab({GRABVAR_BIN}, work.path(), env, {}, [&in_child] {
        for (const auto &f : in_child) f();
    });
    grab.write_stdin(row.keys);
    if (!row.answers_open) grab.close_stdin();
    if (row.setup == Setup::console_closed) grab.close_output();
    grab.set_output_capacity(4096);
    const bool shows = row.setup != Setup::console_closed && row.setup != Setup::stdin_stdout_closed &&
                       row.setup != Setup::stdout_stderr_closed;
    auto wait_for_output = [&](const std::string &text) {
        return screen ? screen->wait_for(text, 30s) : grab.wait_for_output(text, 30s);
    };

    support::Exit second;
    size_t step = 0;
    auto take_step = [&] {
        const Step &s = row.steps[step++];
        if (s.in_read) {
            ASSERT_TRUE(grab.wait_until_blocked());
        }
        if (s.signal) grab.signal(s.signal);
        if (s.stall_console) std::this_thread::sleep_for(1s);
        if (s.cut_cable) {
            ASSERT_EQ(::truncate(cable.c_str(), 0), 0);
        }
        if (s.second_receiver) {
            support::TempDir elsewhere;
            support::Process other({GRABVAR_BIN}, elsewhere.path(), env);
            other.close_stdin();
            second = other.wait(30s);
        }
        if (!s.type.empty()) terminal->type(s.type);
        std::this_thread::sleep_for(s.pause);
        if (s.release_storage) {
            storage = std::thread([slow_fd] {
                // Until the program closes its end.
                for (;;) {
                    pollfd p{slow_fd, POLLIN, 0};
                    ::poll(&p, 1, 100);
                    char buffer[4096];
                    const ssize_t n = ::read(slow_fd, buffer, sizeof buffer);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
                }
            });
        }
    };
    if (row.link == Link::cable) {
        if (shows) {
            ASSERT_TRUE(wait_for_output("Waiting...")) << grab.error();
        }
        // A line left pulled on the cable would be there for the program
        // to see once it has the cable open.
        if (row.setup == Setup::stale_calculator) {
            const std::string maps = "/proc/" + std::to_string(grab.pid()) + "/maps";
            ASSERT_TRUE(support::eventually([&] {
                const Bytes m = support::read_file(maps);
                return std::string(m.begin(), m.end()).find(cable) != std::string::npos;
            })) << "the program never mapped the cable";
        }
        // A break while the program waits for the first packet: typed
        // before the calculator sends.
        if (step < row.steps.size() && row.steps[step].when == "Waiting...") {
            take_step();
            std::this_thread::sleep_for(300ms);
        }
        sim.emplace(calc_argv, aux.path());
    }
    while (step < row.steps.size()) {
        const Step &s = row.steps[step];
        const bool seen = s.in_err ? grab.wait_for_error(s.when, 30s) : wait_for_output(s.when);
        ASSERT_TRUE(seen) << "never saw " << s.when << "\nerr: " << grab.error();
        take_step();
    }
    support::Exit end = grab.wait(60s);
    if (screen) {
        // What the terminal has shown, once it has all come through.
        for (std::string before; before != screen->text(); std::this_thread::sleep_for(100ms))
            before = screen->text();
        end.out = screen->text();
    }
    if (storage.joinable()) storage.join();
    if (slow_fd >= 0) {
        ::close(slow_fd);
        ::unlink(slow.c_str());
    }

    if (pty_fd >= 0) {
        termios t{};
        // Gone when the calculator closed its end first (a normal end, or
        // its hang-up): nothing is left to put back.
        if (tcgetattr(pty_fd, &t) == 0) {
            EXPECT_EQ(cfgetospeed(&t), speed_t(B4800)) << "the pty's settings put back";
        }
        ::close(pty_fd);
    }
    if (row.link == Link::text_as_cable) {
        EXPECT_EQ(support::read_file(cable), cable_before) << "a file that is no cable left alone";
    } else if (row.link == Link::cable && !cut) {
        // The computer's end of the cable pulls no line.
        EXPECT_EQ(support::read_file(cable).at(0), 0) << "the cable's lines let go";
    }
    if (sim && !row.calc_done) sim->signal(SIGTERM);
    const support::Exit calc = sim ? sim->wait(30s) : support::Exit{};

    EXPECT_FALSE(end.timed_out);
    if (row.out_is_start) {
        expect_text(end.out.substr(0, row.out.size()), row.out);
        EXPECT_EQ(end.out.find("OK"), std::string::npos) << "nothing reported received";
    } else {
        expect_text(end.out, row.out);
    }
    EXPECT_EQ(said(end.err, tty, cable), row.err);
    if (!row.second_err.empty()) {
        EXPECT_EQ(second.status, dos::kExitRefused);
        EXPECT_EQ(said(second.err, tty, cable), row.second_err);
    }
    EXPECT_EQ(end.status, row.killed_by ? -1 : row.status);
    EXPECT_EQ(end.signal, row.killed_by);
    chmod(work.path().c_str(), 0755);
    const std::map<std::string, Bytes> files = folder(work.path());
    EXPECT_EQ(files.size(), row.files.size());
    for (const auto &[name, bytes] : row.files) {
        EXPECT_TRUE(files.count(name) && files.at(name) == bytes) << name << " missing or not as expected";
    }
    if (sim) {
        EXPECT_EQ(calc.status == 0, row.calc_done) << calc.out << calc.err;
    }
}

#ifdef __SANITIZE_THREAD__
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

TEST(FaultTable, EachFaultIsReportedAndNothingReceivedIsLost) {
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.name);
        if (kThreadSanitizer && row.not_under_tsan) {
            std::printf("left out under ThreadSanitizer: %s: %s\n", row.name.c_str(), row.not_under_tsan);
            continue;
        }
        run(row);
    }
}

}  // namespace
