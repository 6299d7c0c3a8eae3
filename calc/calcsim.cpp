// calcsim: a TI-82, TI-83, TI-83 Plus or TI-85 sending variables from its
// LINK menu, over a virtual cable file (two-wire), a pseudo-terminal (serial
// line), a PC emulator's serial port connected over TCP (either), or the USB
// link cable as a Linux USB gadget (FunctionFS).
//
//   calcsim --model 82|83|83p|85 (--cable PATH | --serial [--link PATH | --tcp-listen HOST:PORT]
//                                 | --nullmodem HOST:PORT | --ffs DIR)
//           [--pace fast|real] [--wait MS] [--timeout SECONDS] [--bad-checksum N]
//           [--stall N[:MS]] [--leftovers] [--length N:LEN] [--hang-up N]
//           [--var TYPE:NAME:SIZE]... [--archived TYPE:NAME:SIZE]... [--backup S1:S2:S3]
//           [FILE...]
//   calcsim --help | --version
//
// Exit status: 0 when every variable was acknowledged or skipped by the
// receiver, 1 on a deviation, a timeout or an unusable file or device, 2 on
// bad usage.

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "calc/ffs.h"
#include "calc/link.h"
#include "calc/nullmodem.h"
#include "calc/pty.h"
#include "calc/sender.h"
#include "calc/synth.h"
#include "calc/tcp.h"
#include "calc/varfile.h"
#include "connectors/cable.h"

namespace {

const char kUsage[] =
    "usage: calcsim --model 82|83|83p|85\n"
    "               (--cable PATH | --serial [--link PATH | --tcp-listen HOST:PORT]\n"
    "                | --nullmodem HOST:PORT | --ffs DIR)\n"
    "               [--pace fast|real] [--wait MS] [--timeout SECONDS] [--bad-checksum N]\n"
    "               [--stall N[:MS]] [--leftovers] [--length N:LEN] [--hang-up N]\n"
    "               [--var TYPE:NAME:SIZE]... [--archived TYPE:NAME:SIZE]...\n"
    "               [--backup S1:S2:S3] [FILE...]\n"
    "       calcsim --help | --version\n"
    "Sends the variables in the order given, as the calculator's LINK menu does\n"
    "(83p: a TI-83 Plus or TI-84 Plus).\n"
    "  --cable PATH          the calculator's end of a virtual cable file\n"
    "  --serial              a serial line on a new pseudo-terminal, whose path is printed\n"
    "  --link PATH           with --serial: a symbolic link PATH to that terminal\n"
    "  --tcp-listen HOST:PORT  with --serial: the serial line is the one TCP connection\n"
    "                        taken on HOST:PORT (port 0: any free one; the address is\n"
    "                        printed), as a PC emulator's serial port makes it\n"
    "  --nullmodem HOST:PORT the two-wire cable on the modem lines of a PC emulator's\n"
    "                        serial port (DOSBox nullmodem, transparent:0) connecting\n"
    "                        to HOST:PORT; sending starts once the PC lets go of both lines\n"
    "  --ffs DIR             the USB link cable's device side on the FunctionFS mount DIR\n"
    "                        of a USB gadget; bind the gadget once the line\n"
    "                        'calcsim: USB cable at DIR' is printed\n"
    "  --pace real           about 2 KB/s on the cable, 960 bytes/s on the serial line\n"
    "  --wait MS             wait MS ms with the line open before sending, as a user who\n"
    "                        presses Send a while after the receiver has started\n"
    "  --timeout SECONDS     bound on every wait for the receiver (default 30)\n"
    "  --bad-checksum N      a wrong checksum on the Nth VAR or DATA packet sent\n"
    "  --stall N[:MS]        after N data bytes pause MS ms, or without MS until the timeout\n"
    "  --leftovers           nonzero length bytes in the ACK and EOT packets sent\n"
    "  --length N:LEN        the Nth VAR or DATA packet's length field says LEN\n"
    "  --hang-up N           after N data bytes close the line and end, as a pulled cable\n"
    "  --var TYPE:NAME:SIZE  a made-up variable; TYPE decimal or 0x hex, NAME may hold\n"
    "                        \\xNN escapes, SIZE data bytes; 83p types 0x23 (an OS) and\n"
    "                        0x24 (a Flash application) take an empty NAME\n"
    "  --archived TYPE:NAME:SIZE  the same, archived (83p only)\n"
    "  --backup S1:S2:S3     a memory backup with parts of these sizes (comes last)\n"
    "  FILE                  a variable file of the same model (a group file sends\n"
    "                        each of its variables)\n"
    "  --help, -h            this text\n"
    "  --version             the version\n";

[[noreturn]] void usage(const std::string &why) {
    std::fprintf(stderr, "calcsim: %s\n%s", why.c_str(), kUsage);
    std::exit(2);
}

[[noreturn]] void die(const std::string &why) {
    std::fprintf(stderr, "calcsim: %s\n", why.c_str());
    std::exit(1);
}

// The cable file failing under calcsim (cut short): nothing more can pass.
class CableEvents : public pc::LineEvents {
public:
    explicit CableEvents(std::string path) : path_(std::move(path)) {}
    void failed(const std::string &why) override { die("cable " + path_ + ": " + why); }
    void hung_up(const std::string &) override {}

private:
    const std::string path_;
};

// --- Argument parsing ---

// A decimal number, or a hexadecimal one after 0x.
bool parse_number(const std::string &s, unsigned long max, unsigned long &out) {
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const std::string digits = hex ? s.substr(2) : s;
    if (digits.empty() || !std::isxdigit(static_cast<unsigned char>(digits[0]))) return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
    if (errno || *end || v > max) return false;
    out = v;
    return true;
}

unsigned long number(const std::string &s, unsigned long max, const char *what) {
    unsigned long v;
    if (!parse_number(s, max, v))
        usage(std::string("bad ") + what + " '" + s + "' (0 to " + std::to_string(max) + ")");
    return v;
}

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t at; (at = s.find(sep, from)) != std::string::npos; from = at + 1)
        parts.push_back(s.substr(from, at - from));
    parts.push_back(s.substr(from));
    return parts;
}

// A name with \xNN escapes turned into bytes.
std::string unescape(const std::string &s) {
    std::string out;
    for (size_t k = 0; k < s.size(); ++k) {
        unsigned long b;
        if (s[k] == '\\' && k + 3 < s.size() && s[k + 1] == 'x' &&
            parse_number("0x" + s.substr(k + 2, 2), 0xFF, b)) {
            out += static_cast<char>(b);
            k += 3;
        } else {
            out += s[k];
        }
    }
    return out;
}

calc::Variable var_argument(calc::Model model, const std::string &arg) {
    const size_t first = arg.find(':'), last = arg.rfind(':');
    if (first == std::string::npos || first == last) usage("--var takes TYPE:NAME:SIZE");
    const auto type = static_cast<uint8_t>(number(arg.substr(0, first), 0xFF, "type ID"));
    const auto size = static_cast<uint16_t>(number(arg.substr(last + 1), 0xFFFF, "size"));
    calc::Variable v;
    std::string why;
    if (!calc::make_variable(model, type, unescape(arg.substr(first + 1, last - first - 1)),
                             size, v, &why))
        usage("--var " + arg + ": " + why);
    return v;
}

calc::Variable backup_argument(calc::Model model, const std::string &arg) {
    const auto sizes = split(arg, ':');
    if (sizes.size() != 3) usage("--backup takes S1:S2:S3");
    return calc::make_backup(model, static_cast<uint16_t>(number(sizes[0], 0xFFFF, "size")),
                             static_cast<uint16_t>(number(sizes[1], 0xFFFF, "size")),
                             static_cast<uint16_t>(number(sizes[2], 0xFFFF, "size")));
}

// A variable to send, from --var, --archived, --backup or a FILE, in
// command-line order.
struct Source {
    enum Kind { Var, Archived, Backup, File } kind;
    std::string text;
};

struct Arguments {
    calc::Model model = calc::Model::TI83;
    bool have_model = false;
    std::string cable;
    bool serial = false;
    std::string link;
    std::string tcp;        // --tcp-listen
    std::string nullmodem;  // --nullmodem
    std::string ffs;        // --ffs
    bool real_pace = false;
    std::chrono::milliseconds wait{0};  // --wait
    calc::SendOptions send;
    std::vector<Source> sources;
};

Arguments parse(int argc, char **argv) {
    Arguments a;
    for (int k = 1; k < argc; ++k) {
        const std::string opt = argv[k];
        auto value = [&]() -> std::string {
            if (k + 1 >= argc) usage(opt + " needs a value");
            return argv[++k];
        };
        if (opt == "--help" || opt == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (opt == "--version") {
            std::printf("calcsim %s\n", GRABVAR_VERSION);
            std::exit(0);
        }
        if (opt == "--model") {
            if (!calc::parse_model_option(value(), a.model)) usage("--model takes 82, 83, 83p or 85");
            a.have_model = true;
        } else if (opt == "--cable") {
            a.cable = value();
        } else if (opt == "--serial") {
            a.serial = true;
        } else if (opt == "--link") {
            a.link = value();
        } else if (opt == "--tcp-listen") {
            a.tcp = value();
        } else if (opt == "--nullmodem") {
            a.nullmodem = value();
        } else if (opt == "--ffs") {
            a.ffs = value();
        } else if (opt == "--pace") {
            const std::string p = value();
            if (p != "fast" && p != "real") usage("--pace takes fast or real");
            a.real_pace = p == "real";
        } else if (opt == "--wait") {
            a.wait = std::chrono::milliseconds(number(value(), 86400000, "wait"));
        } else if (opt == "--timeout") {
            const std::string t = value();
            char *end = nullptr;
            const double s = std::strtod(t.c_str(), &end);
            if (t.empty() || *end || !(s > 0) || s > 86400) usage("bad --timeout '" + t + "'");
            a.send.timeout = std::chrono::milliseconds(static_cast<long long>(s * 1000 + 0.5));
        } else if (opt == "--bad-checksum") {
            a.send.faults.bad_checksum_packet =
                static_cast<int>(number(value(), 1000000, "packet number"));
            if (a.send.faults.bad_checksum_packet == 0) usage("--bad-checksum counts from 1");
        } else if (opt == "--stall") {
            const auto parts = split(value(), ':');
            if (parts.size() > 2) usage("--stall takes N or N:MS");
            a.send.faults.stall_after = static_cast<long>(number(parts[0], 100000000, "byte count"));
            if (parts.size() == 2)
                a.send.faults.stall_pause =
                    std::chrono::milliseconds(number(parts[1], 86400000, "pause"));
        } else if (opt == "--leftovers") {
            a.send.faults.leftovers = true;
        } else if (opt == "--length") {
            const auto parts = split(value(), ':');
            if (parts.size() != 2) usage("--length takes N:LEN");
            a.send.faults.wrong_length_packet =
                static_cast<int>(number(parts[0], 1000000, "packet number"));
            if (a.send.faults.wrong_length_packet == 0) usage("--length counts from 1");
            a.send.faults.wrong_length = static_cast<uint16_t>(number(parts[1], 0xFFFF, "length"));
        } else if (opt == "--hang-up") {
            a.send.faults.hang_up_after = static_cast<long>(number(value(), 100000000, "byte count"));
        } else if (opt == "--var") {
            a.sources.push_back({Source::Var, value()});
        } else if (opt == "--archived") {
            a.sources.push_back({Source::Archived, value()});
        } else if (opt == "--backup") {
            a.sources.push_back({Source::Backup, value()});
        } else if (opt.size() > 1 && opt[0] == '-') {
            usage("unknown option " + opt);
        } else {
            a.sources.push_back({Source::File, opt});
        }
    }
    if (!a.have_model) usage("--model is required");
    if (int(!a.cable.empty()) + int(a.serial) + int(!a.nullmodem.empty()) + int(!a.ffs.empty()) != 1)
        usage("give one of --cable PATH, --serial, --nullmodem HOST:PORT and --ffs DIR");
    if (!a.link.empty() && !a.serial) usage("--link goes with --serial");
    if (!a.tcp.empty() && !a.serial) usage("--tcp-listen goes with --serial");
    if (!a.tcp.empty() && !a.link.empty()) usage("--link and --tcp-listen exclude each other");
    if (a.sources.empty()) usage("nothing to send");
    return a;
}

std::vector<calc::Variable> variables(const Arguments &a) {
    std::vector<calc::Variable> vars;
    for (const Source &s : a.sources) {
        if (s.kind == Source::Var) {
            vars.push_back(var_argument(a.model, s.text));
        } else if (s.kind == Source::Archived) {
            if (a.model != calc::Model::TI83P) usage("--archived goes with --model 83p");
            calc::Variable v = var_argument(a.model, s.text);
            std::string why;
            if (!calc::archive(v, &why)) usage("--archived " + s.text + ": " + why);
            vars.push_back(std::move(v));
        } else if (s.kind == Source::Backup) {
            vars.push_back(backup_argument(a.model, s.text));
        } else {
            calc::VarFile f;
            std::string why;
            if (!calc::read_var_file(s.text, f, &why)) die(why);
            if (f.model != a.model)
                die(s.text + ": a " + calc::model_name(f.model) + " file, not for the " +
                    calc::model_name(a.model));
            vars.insert(vars.end(), f.vars.begin(), f.vars.end());
        }
    }
    for (size_t k = 0; k + 1 < vars.size(); ++k)
        if (vars[k].backup()) usage("a backup ends the transfer: it must come last");
    return vars;
}

// --- Letting go, however the run ends ---

// The calculator's end of a cable file lets go of its lines and the link to
// the pty goes, at the end of the run, at a failure (exit) and when a signal
// ends it (Ctrl-C, kill, a closed terminal): a line left pulled low would be
// a first bit to the next receiver on that cable.
std::mutex g_end_mutex;
pc::CableEnd *g_cable = nullptr;  // under g_end_mutex
std::string g_link;               // set while the link exists

void let_go_locked() {
    if (g_cable) g_cable->release();
    if (!g_link.empty()) unlink(g_link.c_str());
}

void let_go() {
    std::lock_guard<std::mutex> lock(g_end_mutex);
    let_go_locked();
}

constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The signals are blocked in every thread and taken here, where letting go
// may lock and call anything; then the signal ends the process as it would
// have. The lock stays taken, so that the run's own end cannot free the
// cable meanwhile. A signal ignored from the start (nohup) stays ignored.
void watch_end_signals(sigset_t set) {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    g_end_mutex.lock();
    let_go_locked();
    std::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    std::raise(sig);
}

void catch_end_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kEndSignals) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaddset(&set, sig);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(watch_end_signals, set).detach();
    std::atexit(let_go);
}

void make_link(const std::string &path, const std::string &target) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) die("--link " + path + ": exists and is not a symbolic link");
        unlink(path.c_str());
    }
    if (symlink(target.c_str(), path.c_str()) != 0)
        die("--link " + path + ": " + std::strerror(errno));
    std::lock_guard<std::mutex> lock(g_end_mutex);
    g_link = path;
}

}  // namespace

int main(int argc, char **argv) {
    // Before any other thread, so that all of them leave the signals to it.
    catch_end_signals();
    const Arguments args = parse(argc, argv);
    const std::vector<calc::Variable> vars = variables(args);

    std::unique_ptr<pc::CableEnd> cable;
    std::unique_ptr<calc::Pty> pty;
    std::unique_ptr<calc::Socket> socket;
    std::unique_ptr<calc::NullModemEnd> modem;
    std::unique_ptr<calc::Link> link;
    calc::FfsCable *usb = nullptr;  // the link, when it is the USB cable
    unsigned real_rate;
    // An emulator's serial port connects to us: the one connection, waited
    // for no longer than any wait for the receiver.
    auto connect = [&](const std::string &address) {
        std::string why;
        auto listener = calc::TcpListener::open(address, &why);
        if (!listener) die(why);
        std::printf("calcsim: listening on %s\n", listener->address().c_str());
        std::fflush(stdout);
        const int fd = listener->accept(calc::Clock::now() + args.send.timeout, &why);
        if (fd < 0) die(why);
        socket = std::make_unique<calc::Socket>(fd);
    };
    if (!args.nullmodem.empty()) {
        connect(args.nullmodem);
        modem = std::make_unique<calc::NullModemEnd>(socket->fd());
        if (!modem->wait_for_release(calc::Clock::now() + args.send.timeout))
            die("the PC did not let go of the lines" +
                (modem->failure().empty() ? std::string() : ": " + modem->failure()));
        link = std::make_unique<calc::TwoWireLink>(*modem);
        real_rate = calc::kTwoWireRealRate;
    } else if (!args.tcp.empty()) {
        connect(args.tcp);
        link = std::make_unique<calc::FdLink>(socket->fd());
        real_rate = calc::kSerialRealRate;
    } else if (!args.ffs.empty()) {
        std::string why;
        auto cable_end = calc::FfsCable::open(args.ffs, &why);
        if (!cable_end) die("USB cable: " + why);
        usb = cable_end.get();
        link = std::move(cable_end);
        // The cable runs the calculator's two-wire protocol on its jack.
        real_rate = calc::kTwoWireRealRate;
        std::printf("calcsim: USB cable at %s\n", args.ffs.c_str());
        std::fflush(stdout);
    } else if (!args.cable.empty()) {
        auto opened = pc::CableEnd::open_file(args.cable, pc::CableSide::Calculator,
                                              std::make_shared<CableEvents>(args.cable));
        if (!opened) die("cable " + args.cable + ": " + opened.error().reason);
        cable = std::move(opened.value());
        std::lock_guard<std::mutex> lock(g_end_mutex);
        g_cable = cable.get();
        link = std::make_unique<calc::TwoWireLink>(*cable);
        real_rate = calc::kTwoWireRealRate;
    } else {
        std::string why;
        pty = calc::Pty::open(&why);
        if (!pty) die("pseudo-terminal: " + why);
        if (!args.link.empty()) make_link(args.link, pty->slave_path());
        link = std::make_unique<calc::FdLink>(pty->master());
        real_rate = calc::kSerialRealRate;
        std::printf("calcsim: serial line at %s\n", pty->slave_path().c_str());
        std::fflush(stdout);
    }
    calc::PacedLink paced(*link, args.real_pace ? real_rate : 0);
    std::this_thread::sleep_for(args.wait);

    const calc::SendResult r = calc::send_variables(
        paced, args.model, vars, args.send,
        [&](const calc::Variable &v) {
            size_t bytes = 0;
            for (const auto &d : v.data) bytes += d.size();
            std::printf("calcsim: sent %s (type 0x%02X, %zu bytes)\n",
                        calc::display_name(args.model, v).c_str(), v.type_id(), bytes);
            std::fflush(stdout);
        },
        [&](const calc::Variable &v) {
            std::printf("calcsim: %s (type 0x%02X) skipped: the receiver declined it\n",
                        calc::display_name(args.model, v).c_str(), v.type_id());
            std::fflush(stdout);
        });
    // What was sent reaches the receiver before the line closes.
    if (pty) pty->wait_until_read(std::chrono::seconds(2));
    if (usb) usb->drain(std::chrono::seconds(2));
    if (!r.ok) die(r.error);
    std::printf("calcsim: done\n");
    // The cable lets go as it is destroyed; a signal from here on finds
    // nothing left to do but the link.
    std::lock_guard<std::mutex> lock(g_end_mutex);
    g_cable = nullptr;
    return 0;
}
