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
// refused, nothing bound, a device that cannot be opened), 2 on bad usage.

#include "connectors/bindings.h"
#include "connectors/ports.h"
#include "connectors/tty.h"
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
    "  --list       the ports, what they are bound to, and the devices here\n"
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

// "ok", "not present", "no permission (...)"; a cable file is made when
// first opened.
std::string device_state(const std::string &path, bool cable = false) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return cable ? "made when first opened" : "not present";
    if (access(path.c_str(), R_OK | W_OK) == 0) return "ok";
    const std::string group = pc::device_group(path);
    if (group.empty() || group == "root") return "no permission";
    return "no permission (add your user to group " + group + ")";
}

std::string device_state(const pc::PortBinding &binding) {
    return device_state(binding.path, binding.kind->prefix != nullptr);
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
                    (bound->kind->noun + bound->path + (bound->local ? ":local" : "")).c_str(),
                    device_state(*bound).c_str());
    }
    for (const pc::PortBinding &b : bindings) {
        if (pc::standard_port(b.base)) continue;
        std::printf("  %-14s %-24s %s\n", pc::port_label(b.base).c_str(),
                    (b.kind->noun + b.path + (b.local ? ":local" : "")).c_str(),
                    device_state(b).c_str());
    }
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/dev", ec)) {
        const std::string name = entry.path().filename().string();
        for (const char *prefix : {"parport", "ttyUSB", "ttyACM"})
            if (name.rfind(prefix, 0) == 0) found.push_back(entry.path().string());
    }
    std::sort(found.begin(), found.end());
    std::printf("Parallel ports and USB serial adapters here:%s\n", found.empty() ? " none" : "");
    for (const std::string &path : found)
        std::printf("  %-39s %s\n", path.c_str(), device_state(path).c_str());
}

std::string opened_device(const pc::PortBinding &binding, pc::Connection &connection) {
    if (binding.kind->prefix) return binding.kind->noun + binding.path;
    std::string text = binding.path;
    char resolved[PATH_MAX];
    if (realpath(binding.path.c_str(), resolved) && binding.path != resolved)
        text += std::string(" (") + resolved + ")";
    if (connection.parallel) return text + ", a parallel port";
    const auto *tty = dynamic_cast<pc::TtyLine *>(connection.serial.get());
    if (tty && !tty->has_modem_lines())
        return text + ", a terminal with no modem lines (a pseudo-terminal): they read as present";
    return text + ", a serial port";
}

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
    if (graph && binding.kind->prefix)
        fail(pc::port_label(binding.base) + " is bound to " + binding.kind->noun + binding.path +
             ", which carries only two lines: the Graph link needs a serial port or "
             "calcsim --serial's terminal");
    const bool local = binding.local;
    binding.local = false;  // the carrier as it really is

    std::string reason;
    pc::Connection connection = pc::connect(binding, &reason);
    if (!connection.parallel && !connection.serial) {
        const int err = errno;
        fail(pc::open_failure_line(binding, reason, err));
    }
    std::printf("linkcheck: opened %s\n", opened_device(binding, connection).c_str());

    struct sigaction action {};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &action, nullptr);
    options.stop = &stop;
    const char *until = options.duration.count() > 0 ? "" : "; Ctrl-C stops";

    if (graph) {
        std::printf("linkcheck: DTR and RTS raised (they power the cable); %s%s\n",
                    options.drive ? "sending 0x55 once a second" : "nothing is sent", until);
        std::printf("linkcheck: press Send on the calculator\n");
        linkcheck::GraphLinkInfo info;
        info.local = local;
        const pc::StandardPort *standard = pc::standard_port(binding.base);
        char base[8];
        std::snprintf(base, sizeof base, "0x%X", binding.base);
        info.local_hint = (standard ? std::string(standard->name) : std::string(base)) + "=" +
                          binding.path + ":local";
        linkcheck::watch_graph_link(*connection.serial, info, options, stdout);
    } else {
        std::printf("linkcheck: both lines released; %s%s\n",
                    options.drive ? "pulling line A, then line B, in turn" : "nothing is sent",
                    until);
        if (!options.drive) std::printf("linkcheck: press Send on the calculator\n");
        const auto lines = linkcheck::two_wire_on(connection);
        linkcheck::watch_two_wire(*lines, options, stdout);
    }
    return 0;
}
