// GRABVAR_PORTS and the table of connector kinds.
#include "connectors/bindings.h"

#include "connectors/cable.h"
#include "connectors/ppdev.h"
#include "connectors/tty.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <grp.h>
#include <iterator>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace pc {

namespace {

// --- What each kind binds to and makes ----------------------------------------

// A ppdev device: a character device of the parallel port driver, or a path
// (or the target of a symlink) named parportN.
bool is_parport(const std::string &path) {
    constexpr unsigned kPpdevMajor = 99;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) return major(st.st_rdev) == kPpdevMajor;
    std::string name = path;
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved)) name = resolved;
    const std::string base = name.substr(name.find_last_of('/') + 1);
    return base.compare(0, 7, "parport") == 0;
}

bool any_path(const std::string &) { return true; }

// A cable at a standard COM base is on a UART's modem lines, anywhere else
// on a parallel port's pins.
Model by_base(uint16_t base) {
    const StandardPort *p = standard_port(base);
    return p && p->model == Model::Uart ? Model::Uart : Model::Parallel;
}
Model parallel_port(uint16_t) { return Model::Parallel; }
Model uart(uint16_t) { return Model::Uart; }

Connection cable_connection(const PortBinding &b, std::string *reason) {
    return connect_cable(b.path, b.model == Model::Uart, reason);
}
Connection ppdev_connection(const PortBinding &b, std::string *reason) {
    return connect_ppdev(b.path, reason);
}
Connection tty_connection(const PortBinding &b, std::string *reason) {
    TtyOptions options;
    options.local = b.local;
    return connect_tty(b.path, options, reason);
}

// Kinds chosen by a prefix come first; among device paths the first that
// claims a path, or that serves a named port's model, is taken.
const ConnectorKind kKinds[] = {
    {"cable", "cable:", "cable file ", false, true, true, nullptr, by_base, cable_connection},
    {"ppdev", nullptr, "", false, true, false, is_parport, parallel_port, ppdev_connection},
    {"tty", nullptr, "", true, false, true, any_path, uart, tty_connection},
};

const ConnectorKind &kind_for_path(const std::string &path) {
    for (const ConnectorKind &k : kKinds) {
        if (!k.prefix && k.claims(path)) return k;
    }
    return kKinds[std::size(kKinds) - 1];
}

const ConnectorKind &kind_for_model(Model model) {
    for (const ConnectorKind &k : kKinds) {
        if (!k.prefix && (model == Model::Uart ? k.uart : k.parallel)) return k;
    }
    return kKinds[std::size(kKinds) - 1];
}

// --- Parsing -----------------------------------------------------------------

std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string &s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool starts_with_nocase(const std::string &s, const std::string &prefix) {
    return s.size() >= prefix.size() && upper(s.substr(0, prefix.size())) == upper(prefix);
}

// 0x followed by 1-4 hex digits.
bool parse_hex_base(const std::string &name, uint16_t &base) {
    const std::string u = upper(name);
    if (u.size() > 2 && u.size() <= 6 && u.compare(0, 2, "0X") == 0 &&
        u.find_first_not_of("0123456789ABCDEF", 2) == std::string::npos) {
        base = static_cast<uint16_t>(std::strtoul(u.c_str() + 2, nullptr, 16));
        return true;
    }
    return false;
}

bool overlaps(uint16_t base_a, uint16_t count_a, uint16_t base_b, uint16_t count_b) {
    return base_a < base_b + count_b && base_b < base_a + count_a;
}

bool set_error(std::string *error, const std::string &text) {
    if (error) *error = "GRABVAR_PORTS: " + text;
    return false;
}

}  // namespace

// --- Public --------------------------------------------------------------------

bool parse_port_bindings(const std::string &text, std::vector<PortBinding> &out,
                         std::string *error) {
    constexpr uint16_t kPicBase = hw::PIC_PORT;
    std::vector<PortBinding> parsed;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = trim(text.substr(start, comma - start));
        start = comma + 1;
        if (item.empty()) continue;

        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            return set_error(error, "'" + item + "' is not PORT=DEVICE");
        }
        const std::string port = trim(item.substr(0, eq));
        std::string device = trim(item.substr(eq + 1));
        PortBinding b;
        const StandardPort *named = standard_port(port);
        if (named) {
            b.base = named->base;
        } else if (!parse_hex_base(port, b.base)) {
            return set_error(error, "unknown port '" + port +
                                        "' (use LPT0-LPT3, COM1-COM4 or a hexadecimal base such "
                                        "as 0x378)");
        }
        for (const ConnectorKind &k : kKinds) {
            if (k.prefix && starts_with_nocase(device, k.prefix)) {
                b.kind = &k;
                device = device.substr(std::char_traits<char>::length(k.prefix));
                break;
            }
        }
        // Options after the path, in any order: ":local", ":unpaced".
        for (bool more = !b.kind; more;) {
            more = false;
            for (auto [suffix, flag] : {std::pair{":LOCAL", &b.local}, {":UNPACED", &b.unpaced}}) {
                const size_t n = std::char_traits<char>::length(suffix);
                if (device.size() >= n && upper(device.substr(device.size() - n)) == suffix) {
                    *flag = true;
                    device = device.substr(0, device.size() - n);
                    more = true;
                }
            }
        }
        if (device.empty()) return set_error(error, "'" + item + "' names no device");
        b.path = device;
        if (named) {
            b.model = named->model;
            if (!b.kind) b.kind = &kind_for_model(b.model);
        } else {
            if (!b.kind) b.kind = &kind_for_path(b.path);
            b.model = b.kind->model_at(b.base);
        }
        if (b.local && !b.kind->takes_local) {
            return set_error(error, "'" + item + "': the option local is for a serial port");
        }
        if (b.unpaced && !b.kind->takes_local) {
            return set_error(error, "'" + item + "': the option unpaced is for a serial port");
        }

        const uint16_t count = port_count(b.model);
        if (b.base > 0x10000 - count) {
            return set_error(error, "'" + item + "': the ports run past 0xFFFF");
        }
        if (overlaps(b.base, count, kPicBase, hw::PIC_PORTS)) {
            return set_error(error, "'" + item + "': ports 0x20-0x21 are the interrupt controller's");
        }
        for (const PortBinding &other : parsed) {
            if (overlaps(b.base, count, other.base, port_count(other.model))) {
                return set_error(error, "'" + item + "' overlaps the binding of " +
                                            port_label(other.base));
            }
        }
        parsed.push_back(b);
    }
    out = std::move(parsed);
    return true;
}

std::vector<PortBinding> with_defaults(std::vector<PortBinding> bindings) {
    const size_t explicit_count = bindings.size();
    for (const StandardPort *p = standard_ports_begin(); p != standard_ports_end(); ++p) {
        if (!p->device) continue;
        bool taken = false;
        for (size_t i = 0; i < explicit_count; ++i) {
            taken = taken || overlaps(p->base, port_count(p->model), bindings[i].base,
                                      port_count(bindings[i].model));
        }
        if (taken) continue;
        PortBinding b;
        b.base = p->base;
        b.model = p->model;
        b.kind = &kind_for_model(p->model);
        b.path = p->device;
        bindings.push_back(b);
    }
    return bindings;
}

std::string device_group(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "";
    group g{};
    group *found = nullptr;
    char buffer[4096];
    if (getgrgid_r(st.st_gid, &g, buffer, sizeof buffer, &found) != 0 || !found) return "";
    return found->gr_name;
}

Connection connect(const PortBinding &binding, std::string *reason) {
    return binding.kind->connect(binding, reason);
}

std::string open_failure_line(const PortBinding &binding, const std::string &reason, int err) {
    return open_failure_line(binding.base, binding.kind->noun + binding.path, reason, err,
                             device_group(binding.path));
}

std::string open_failure_line(uint16_t base, const std::string &device, const std::string &reason,
                              int err, const std::string &group) {
    std::string line = port_label(base) + ": cannot open " + device + ": " + reason;
    if ((err == EACCES || err == EPERM) && !group.empty() && group != "root") {
        line += " (add your user to group " + group + ")";
    }
    return line;
}

}  // namespace pc
