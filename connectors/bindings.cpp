// GRABVAR_PORTS and the table of connector kinds.
#include "connectors/bindings.h"

#include "connectors/kinds.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace pc {

namespace {

// Kinds chosen by a prefix come first; among device paths the first that
// claims a path, or that serves a named port's model, is taken.
const ConnectorKind *const kKinds[] = {&kCableKind, &kUsbKind, &kPpdevKind, &kTtyKind};

const ConnectorKind &kind_for_path(const std::string &path) {
    for (const ConnectorKind *k : kKinds) {
        if (!k->prefix && k->claims(path)) return *k;
    }
    return *kKinds[std::size(kKinds) - 1];
}

const ConnectorKind &kind_for_model(Model model) {
    for (const ConnectorKind *k : kKinds) {
        if (!k->prefix && k->serves(model)) return *k;
    }
    return *kKinds[std::size(kKinds) - 1];
}

// The options a binding may carry after its device, and the capability
// that takes each.
struct Option {
    const char *name;  // upper case, as compared
    Capability needs;
    bool PortBinding::*flag;
};
constexpr Option kOptions[] = {
    {"LOCAL", kLocal, &PortBinding::local},
    {"UNPACED", kUnpaced, &PortBinding::unpaced},
};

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

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "the options :local and :unpaced are for a tty"
std::string options_text() {
    std::string text = "the options";
    for (const Option &o : kOptions) text += std::string(&o == kOptions ? " :" : " and :") + lower(o.name);
    return text + " are for a tty";
}

bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Takes the options off the end of device, in any order (":local",
// ":unpaced"), into b. A trailing ":word" that is no option is part of the
// path when the path exists with it, or when the kind's device is a file
// (which may not exist yet) or found by number; otherwise it is refused,
// with *why saying so.
bool take_options(std::string &device, PortBinding &b, std::string *why) {
    for (;;) {
        const size_t colon = device.rfind(':');
        if (colon == std::string::npos) return true;
        const std::string word = device.substr(colon + 1);
        if (word.empty() ||
            word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") !=
                std::string::npos)
            return true;
        const Option *option = nullptr;
        for (const Option &o : kOptions) {
            if (upper(word) == o.name) option = &o;
        }
        if (!option) {
            // A found device's number comes after its options' colon too.
            if ((b.kind && (b.kind->has(kFilePath) || b.kind->has(kFound))) || exists(device))
                return true;
            *why = "':" + word + "' is not an option (" + options_text() + ")";
            return false;
        }
        b.*option->flag = true;
        device.erase(colon);
    }
}

// A found device's number after its name (":2"), none for the first: the
// path becomes the number, "1" for none. False when it is not a number from
// 1.
bool take_number(std::string &device) {
    if (device.empty()) device = ":1";
    if (device[0] != ':') return false;
    device.erase(0, 1);
    if (device.size() > 4 || device.find_first_not_of("0123456789") != std::string::npos) return false;
    const int n = std::atoi(device.c_str());
    device = std::to_string(n);
    return n > 0;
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
        for (const ConnectorKind *k : kKinds) {
            if (!k->prefix) continue;
            const std::string prefix = k->prefix;
            // A found device's prefix alone is the first found: its options
            // and number are taken off what follows the name.
            const std::string name = prefix.substr(0, prefix.size() - 1);
            const bool found = k->has(kFound) && upper(device) == upper(name);
            if (found || starts_with_nocase(device, prefix)) {
                b.kind = k;
                device = device.substr(k->has(kFound) ? name.size() : prefix.size());
                break;
            }
        }
        std::string refused;
        if (!take_options(device, b, &refused)) return set_error(error, "'" + item + "': " + refused);
        if (b.kind && b.kind->has(kFound) && !take_number(device)) {
            return set_error(error, "'" + item + "': " + b.kind->what + " is found by its number, " +
                                        "from 1, as linkcheck --list shows them (" + b.kind->prefix +
                                        "N)");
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
        if (!b.kind->serves(b.model)) {
            std::string why = "'" + item + "': " + b.kind->what + " cannot serve " +
                              (b.model == Model::Uart ? "a serial port" : "a parallel port");
            if (b.model == Model::Parallel && b.has(kByteLine) && !b.has(kModemLines))
                why += ": it carries bytes, not the two-wire cable's lines; bind it to a COM port "
                       "and use T8=Gn (the Graph link)";
            return set_error(error, why);
        }
        for (const Option &o : kOptions) {
            if (b.*o.flag && !b.has(o.needs)) {
                return set_error(error, "'" + item + "': " + b.kind->what + " takes no :" +
                                            lower(o.name) + " (" + options_text() + ")");
            }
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

OpenResult<Connection> connect(const PortBinding &binding, Events events) {
    return binding.kind->open(binding, std::move(events));
}

std::optional<OpenError> probe(const PortBinding &binding) { return binding.kind->probe(binding); }

std::string PortBinding::text() const {
    const StandardPort *named = standard_port(base);
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%X", base);
    std::string t = std::string(named ? named->name : hex) + "=" + (kind->prefix ? kind->prefix : "") + path;
    for (const Option &o : kOptions) {
        if (this->*o.flag) t += ":" + lower(o.name);
    }
    return t;
}

std::string open_failure_line(const PortBinding &binding, const OpenError &error) {
    // A device found on a bus has no path whose group could grant it.
    return open_failure_line(binding.base, binding.device(), error.reason, error.err,
                             binding.has(kFound) ? "" : device_group(binding.path));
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
