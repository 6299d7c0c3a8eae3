// linkcheck: opens the port Grabvar would use, through the same T8 and
// GRABVAR_PORTS, and shows live what arrives there: the two link lines of a
// two-wire cable, or the Graph link's modem lines and bytes. It sends
// nothing to the calculator unless asked (--drive).
//
//   linkcheck [--drive] [--seconds N] [PORT]
//   linkcheck --list
//   linkcheck --help | --version
//
// Exit status: 0 after watching, 1 when the port cannot be watched (T8
// refused, nothing bound, a device that cannot be opened) or its device
// failed while watched, 2 on bad usage.

#include "connectors/bindings.h"
#include "connectors/kinds.h"
#include "connectors/ports.h"
#include "connectors/tty.h"
#include "connectors/usb.h"
#include "linkcheck/select.h"
#include "linkcheck/watch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char kUsage[] =
    "usage: linkcheck [--drive] [--seconds N] [PORT]\n"
    "       linkcheck --list\n"
    "       linkcheck --help | --version\n"
    "Shows live what Grabvar would see on its cable: for a two-wire cable the two\n"
    "lines and each change, for the Graph link the modem lines and the bytes that\n"
    "arrive. Ports are bound from GRABVAR_PORTS, as for grabvar.\n"
    "  PORT         the cable as T8 names it: LPT1, COM2, G1, LPT0x278 ...\n"
    "               (default: the value of T8)\n"
    "  --seconds N  stop after N seconds (default: at Ctrl-C)\n"
    "  --drive      also pull the lines in turn (two-wire) or send 0x55 once a\n"
    "               second (Graph link); unplug the calculator first\n"
    "  --list       the ports, what they are bound to, and the devices here, USB link\n"
    "               cables included\n"
    "  --help, -h   this text\n"
    "  --version    the version\n";

[[noreturn]] void usage(const std::string &why) {
    std::fprintf(stderr, "linkcheck: %s\n%s", why.c_str(), kUsage);
    std::exit(2);
}

[[noreturn]] void fail(const std::string &why) {
    std::printf("linkcheck: %s\n", why.c_str());
    std::exit(1);
}

std::atomic<bool> stop{false};
extern "C" void on_stop(int) { stop.store(true); }

std::vector<pc::PortBinding> bindings_from_env() {
    std::vector<pc::PortBinding> bindings;
    std::string error;
    if (const char *text = std::getenv("GRABVAR_PORTS")) {
        if (!pc::parse_port_bindings(text, bindings, &error)) fail(error);
    }
    return pc::with_defaults(std::move(bindings));
}

// What a probe found, as --list says it: "ok", "not present", "no
// permission (add your user to group lp)", "not a terminal" ...
std::string device_state(const std::optional<pc::OpenError> &found, const std::string &path) {
    if (!found) return "ok";
    if (found->err == ENOENT) return "not present";
    if (found->err == EACCES || found->err == EPERM) {
        const std::string group = pc::device_group(path);
        if (group.empty() || group == "root") return "no permission";
        return "no permission (add your user to group " + group + ")";
    }
    return found->reason;
}

// What Grabvar would find at the binding's device; a file that is not there
// yet is made when first opened, and a device found on a bus says itself
// why it cannot be had.
std::string device_state(const pc::PortBinding &binding) {
    struct stat st {};
    if (binding.has(pc::kFilePath) && stat(binding.path.c_str(), &st) != 0)
        return "made when first opened";
    const std::optional<pc::OpenError> found = pc::probe(binding);
    if (binding.has(pc::kFound)) {
        if (!found) return "ok";
        return found->err == ENODEV ? "not plugged in" : found->reason;
    }
    return device_state(found, binding.path);
}

// The device as a binding of a kind would reach it.
std::string device_state(const pc::ConnectorKind &kind, const std::string &path) {
    pc::PortBinding binding;
    binding.kind = &kind;
    binding.path = path;
    return device_state(binding);
}

void list_ports() {
    const std::vector<pc::PortBinding> bindings = bindings_from_env();
    std::printf("Ports as Grabvar binds them (GRABVAR_PORTS, else the usual devices):\n");
    for (const pc::StandardPort *p = pc::standard_ports_begin(); p != pc::standard_ports_end();
         ++p) {
        const pc::PortBinding *bound = nullptr;
        for (const pc::PortBinding &b : bindings)
            if (b.base == p->base) bound = &b;
        if (!bound) {
            std::printf("  %-14s (no device)\n", pc::port_label(p->base).c_str());
            continue;
        }
        std::printf("  %-14s %-24s %s\n", pc::port_label(p->base).c_str(),
                    (bound->device() + (bound->local ? ":local" : "")).c_str(),
                    device_state(*bound).c_str());
    }
    for (const pc::PortBinding &b : bindings) {
        if (pc::standard_port(b.base)) continue;
        std::printf("  %-14s %-24s %s\n", pc::port_label(b.base).c_str(),
                    (b.device() + (b.local ? ":local" : "")).c_str(), device_state(b).c_str());
    }
    std::vector<std::pair<std::string, const pc::ConnectorKind *>> found;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/dev", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("parport", 0) == 0) found.emplace_back(entry.path().string(), &pc::kPpdevKind);
        for (const char *prefix : {"ttyUSB", "ttyACM"})
            if (name.rfind(prefix, 0) == 0) found.emplace_back(entry.path().string(), &pc::kTtyKind);
    }
    std::sort(found.begin(), found.end());
    std::printf("Parallel ports and USB serial adapters here:%s\n", found.empty() ? " none" : "");
    for (const auto &[path, kind] : found)
        std::printf("  %-39s %s\n", path.c_str(), device_state(*kind, path).c_str());

    std::vector<pc::UsbCable> cables;
    std::string why;
    if (!pc::find_usb_cables(cables, true, &why)) {
        std::printf("USB link cables here: unknown (%s)\n", why.c_str());
        return;
    }
    std::printf("USB link cables here (usb:N binds the Nth):%s\n", cables.empty() ? " none" : "");
    for (const pc::UsbCable &c : cables)
        std::printf("  usb:%-4d %-30s %s\n", c.number, pc::usb_place(c).c_str(),
                    pc::usb_open_state(c.open_error).c_str());
}

std::string opened_device(const pc::PortBinding &binding, pc::Connection &connection) {
    if (binding.has(pc::kFilePath)) return binding.device();
    if (const auto *usb = dynamic_cast<pc::UsbLine *>(connection.serial.get()))
        return binding.device() + " (" + usb->place() + "), " + std::to_string(usb->packet_size()) +
               "-byte packets";
    std::string text = binding.path;
    char resolved[PATH_MAX];
    if (realpath(binding.path.c_str(), resolved) && binding.path != resolved)
        text += std::string(" (") + resolved + ")";
    if (connection.parallel) return text + ", a parallel port";
    if (!connection.serial->has_modem_lines()) {
        return text + (binding.has(pc::kModemLines)
                           ? ", a terminal with no modem lines (a pseudo-terminal): they read as present"
                           : ", a line with no modem lines: they read as present");
    }
    return text + ", a serial port";
}

// What the device says while it is watched: a failure ends the watch, a
// hang-up is said once.
class WatchEvents : public pc::LineEvents {
public:
    explicit WatchEvents(std::string device) : device_(std::move(device)) {}
    void failed(const std::string &why) override {
        std::printf("linkcheck: %s failed: %s\n", device_.c_str(), why.c_str());
        std::fflush(stdout);
        failed_.store(true);
        stop.store(true);
    }
    void hung_up(const std::string &why) override {
        std::printf("linkcheck: %s: %s: nothing more can arrive\n", device_.c_str(), why.c_str());
        std::fflush(stdout);
    }
    bool device_failed() const { return failed_.load(); }

private:
    const std::string device_;
    std::atomic<bool> failed_{false};
};

}  // namespace

int main(int argc, char **argv) {
    linkcheck::WatchOptions options;
    const char *port = nullptr;
    bool list = false;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("linkcheck %s\n", GRABVAR_VERSION);
            return 0;
        } else if (arg == "--drive") {
            options.drive = true;
        } else if (arg == "--list") {
            list = true;
        } else if (arg == "--seconds") {
            if (k + 1 >= argc) usage("--seconds needs a value");
            const std::string value = argv[++k];
            char *end = nullptr;
            const double s = std::strtod(value.c_str(), &end);
            if (value.empty() || *end || !(s > 0) || s > 86400) usage("bad --seconds '" + value + "'");
            options.duration = std::chrono::milliseconds(static_cast<long long>(s * 1000 + 0.5));
        } else if (arg.size() > 1 && arg[0] == '-') {
            usage("unknown option " + arg);
        } else if (port) {
            usage("one PORT only");
        } else {
            port = argv[k];
        }
    }
    if (list) {
        list_ports();
        return 0;
    }

    const char *t8 = port ? port : std::getenv("T8");
    const linkcheck::Choice choice = linkcheck::choose(t8);
    const std::string named = t8 ? std::string("T8=") + t8 : "T8 unset";
    if (!choice.error.empty()) fail(named + ": " + choice.error);
    std::printf("linkcheck: %s: %s\n", named.c_str(), linkcheck::describe(choice).c_str());

    const std::vector<pc::PortBinding> bindings = bindings_from_env();
    std::string why;
    const pc::PortBinding *found = linkcheck::find_binding(choice, bindings, &why);
    if (!found) fail(why);
    pc::PortBinding binding = *found;
    const bool graph = choice.cable == linkcheck::Cable::GraphLink;
    if (graph && !binding.has(pc::kByteLine))
        fail(pc::port_label(binding.base) + " is bound to " + binding.device() +
             ", which carries only two lines: the Graph link needs a serial port or calcsim "
             "--serial's terminal");
    if (choice.cable == linkcheck::Cable::SerialLines && !binding.has(pc::kModemLines))
        fail(pc::port_label(binding.base) + " is bound to " + binding.device() +
             ", which carries bytes, not the two-wire cable's lines: the two-wire cable on a "
             "serial port needs its modem lines");
    const bool local = binding.local;
    binding.local = false;  // the carrier as it really is

    const auto events = std::make_shared<WatchEvents>(binding.device());
    pc::OpenResult<pc::Connection> opened = pc::connect(binding, events);
    if (!opened) fail(pc::open_failure_line(binding, opened.error()));
    pc::Connection &connection = opened.value();
    std::printf("linkcheck: opened %s\n", opened_device(binding, connection).c_str());

    struct sigaction action {};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &action, nullptr);
    options.stop = &stop;
    const char *until = options.duration.count() > 0 ? "" : "; Ctrl-C stops";

    if (graph) {
        std::printf("linkcheck: %s; %s%s\n",
                    binding.has(pc::kModemLines)
                        ? "DTR and RTS raised (they power the cable)"
                        : "the cable has no modem lines: DCD, DSR and CTS read as present",
                    options.drive ? "sending 0x55 once a second" : "nothing is sent", until);
        std::printf("linkcheck: press Send on the calculator\n");
        linkcheck::GraphLinkInfo info;
        info.local = local;
        if (binding.has(pc::kLocal)) {
            pc::PortBinding with_local = binding;
            with_local.local = true;
            info.local_hint = with_local.text();
        }
        linkcheck::watch_graph_link(*connection.serial, info, options, stdout);
    } else {
        std::printf("linkcheck: both lines released; %s%s\n",
                    options.drive ? "pulling line A, then line B, in turn" : "nothing is sent",
                    until);
        if (!options.drive) std::printf("linkcheck: press Send on the calculator\n");
        const auto lines = linkcheck::two_wire_on(connection);
        linkcheck::watch_two_wire(*lines, options, stdout);
    }
    return events->device_failed() ? 1 : 0;
}
