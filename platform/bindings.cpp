// Port bindings from GRABVAR_PORTS, the devices that open their connector on
// first touch, and the machine the DOS API uses.
#include "platform/bindings.h"

#include "platform/cable.h"
#include "platform/parallel.h"
#include "platform/ppdev.h"
#include "platform/tty.h"
#include "platform/uart8250.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <grp.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pc {

namespace {

// --- The PC's ports ----------------------------------------------------------

// The program's LPT table, indexed by LPT number, and COM1-COM4.
constexpr uint16_t kLptBases[4] = {0x3BC, 0x378, 0x278, 0x478};
constexpr uint16_t kComBases[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

constexpr uint16_t kParallelPorts = 3;  // data, status, control
constexpr uint16_t kUartPorts = 8;
constexpr uint16_t kPicBase = 0x20;
constexpr uint16_t kPicPorts = 2;

struct DefaultDevice {
    uint16_t base;
    PortBinding::Model model;
    const char *path;
};
constexpr DefaultDevice kDefaults[] = {
    {0x378, PortBinding::Model::Parallel, "/dev/parport0"},
    {0x278, PortBinding::Model::Parallel, "/dev/parport1"},
    {0x3BC, PortBinding::Model::Parallel, "/dev/parport2"},
    {0x3F8, PortBinding::Model::Uart, "/dev/ttyS0"},
    {0x2F8, PortBinding::Model::Uart, "/dev/ttyS1"},
    {0x3E8, PortBinding::Model::Uart, "/dev/ttyS2"},
    {0x2E8, PortBinding::Model::Uart, "/dev/ttyS3"},
};

bool is_com_base(uint16_t base) {
    return std::find(std::begin(kComBases), std::end(kComBases), base) != std::end(kComBases);
}

uint16_t port_count(PortBinding::Model model) {
    return model == PortBinding::Model::Uart ? kUartPorts : kParallelPorts;
}

bool overlaps(uint16_t base_a, uint16_t count_a, uint16_t base_b, uint16_t count_b) {
    return base_a < base_b + count_b && base_b < base_a + count_a;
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

// LPT0-LPT3, COM1-COM4 or 0x followed by 1-4 hex digits.
bool parse_port(const std::string &name, uint16_t &base) {
    const std::string u = upper(name);
    if (u.size() == 4 && u.compare(0, 3, "LPT") == 0 && u[3] >= '0' && u[3] <= '3') {
        base = kLptBases[u[3] - '0'];
        return true;
    }
    if (u.size() == 4 && u.compare(0, 3, "COM") == 0 && u[3] >= '1' && u[3] <= '4') {
        base = kComBases[u[3] - '1'];
        return true;
    }
    if (u.size() > 2 && u.size() <= 6 && u.compare(0, 2, "0X") == 0 &&
        u.find_first_not_of("0123456789ABCDEF", 2) == std::string::npos) {
        base = static_cast<uint16_t>(std::strtoul(u.c_str() + 2, nullptr, 16));
        return true;
    }
    return false;
}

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

bool set_error(std::string *error, const std::string &text) {
    if (error) *error = "GRABVAR_PORTS: " + text;
    return false;
}

// --- Opening -----------------------------------------------------------------

// The group that owns path, for the permission hint; empty if unknown.
std::string device_group(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "";
    group g{};
    group *found = nullptr;
    char buffer[4096];
    if (getgrgid_r(st.st_gid, &g, buffer, sizeof buffer, &found) != 0 || !found) return "";
    return found->gr_name;
}

// A bound device model and the connector behind it; the model goes first.
struct Wiring {
    std::unique_ptr<TwoWireEnd> end;
    std::unique_ptr<ParallelLines> parallel_lines;
    std::unique_ptr<SerialLine> serial_line;
    std::unique_ptr<IoDevice> model;
};

std::unique_ptr<Wiring> wire(const PortBinding &b, const std::function<void(bool)> &irq,
                             std::string &reason) {
    auto w = std::make_unique<Wiring>();
    if (b.cable) {
        w->end = CableEnd::open_file(b.path, CableSide::Computer, &reason);
        if (!w->end) return nullptr;
        if (b.model == PortBinding::Model::Parallel) {
            w->parallel_lines = std::make_unique<TwoWireParallel>(*w->end);
        } else {
            w->serial_line = std::make_unique<TwoWireModem>(*w->end);
        }
    } else if (b.model == PortBinding::Model::Parallel) {
        w->parallel_lines = PpdevLines::open(b.path, &reason);
        if (!w->parallel_lines) return nullptr;
    } else {
        TtyOptions options;
        options.local = b.local;
        w->serial_line = TtyLine::open(b.path, options, &reason);
        if (!w->serial_line) return nullptr;
    }
    if (w->parallel_lines) {
        w->model = std::make_unique<ParallelPort>(*w->parallel_lines);
    } else {
        w->model = std::make_unique<Uart8250>(*w->serial_line, irq);
    }
    return w;
}

// A device model whose connector is opened when the program first touches
// one of its ports; a device that cannot be opened ends the program.
class LazyDevice : public IoDevice {
public:
    LazyDevice(PortBinding binding, std::function<void(bool)> irq)
        : binding_(std::move(binding)), irq_(std::move(irq)) {}

    uint8_t read(uint16_t offset) override { return device().read(offset); }
    void write(uint16_t offset, uint8_t value) override { device().write(offset, value); }

private:
    IoDevice &device() {
        if (IoDevice *d = ready_.load(std::memory_order_acquire)) return *d;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!wiring_) {
            std::string reason;
            wiring_ = wire(binding_, irq_, reason);
            if (!wiring_) {
                const int err = errno;
                const std::string device =
                    binding_.cable ? "cable file " + binding_.path : binding_.path;
                const std::string line = open_failure_line(binding_.base, device, reason, err,
                                                           device_group(binding_.path));
                fatal("%s", line.c_str());
            }
            ready_.store(wiring_->model.get(), std::memory_order_release);
        }
        return *wiring_->model;
    }

    const PortBinding binding_;
    const std::function<void(bool)> irq_;
    std::mutex mutex_;
    std::unique_ptr<Wiring> wiring_;
    std::atomic<IoDevice *> ready_{nullptr};
};

}  // namespace

// --- Public --------------------------------------------------------------------

std::string port_label(uint16_t base) {
    char text[32];
    for (int i = 0; i < 4; ++i) {
        if (kLptBases[i] == base) {
            std::snprintf(text, sizeof text, "LPT%d (0x%X)", i, base);
            return text;
        }
        if (kComBases[i] == base) {
            std::snprintf(text, sizeof text, "COM%d (0x%X)", i + 1, base);
            return text;
        }
    }
    std::snprintf(text, sizeof text, "port 0x%X", base);
    return text;
}

int uart_irq(uint16_t base) {
    if (base == 0x3F8) return 4;
    if (base == 0x2F8 || base == 0x3E8 || base == 0x2E8) return 3;
    return -1;
}

std::string open_failure_line(uint16_t base, const std::string &device, const std::string &reason,
                              int err, const std::string &group) {
    std::string line = port_label(base) + ": cannot open " + device + ": " + reason;
    if ((err == EACCES || err == EPERM) && !group.empty() && group != "root") {
        line += " (add your user to group " + group + ")";
    }
    return line;
}

bool parse_port_bindings(const std::string &text, std::vector<PortBinding> &out,
                         std::string *error) {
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
        if (!parse_port(port, b.base)) {
            return set_error(error, "unknown port '" + port +
                                        "' (use LPT0-LPT3, COM1-COM4 or a hexadecimal base such "
                                        "as 0x378)");
        }
        if (starts_with_nocase(device, "cable:")) {
            b.cable = true;
            device = device.substr(6);
        } else if (device.size() >= 6 && upper(device.substr(device.size() - 6)) == ":LOCAL") {
            b.local = true;
            device = device.substr(0, device.size() - 6);
        }
        if (device.empty()) return set_error(error, "'" + item + "' names no device");
        b.path = device;
        // LPTn and COMn say what sits there; at a hexadecimal base a device
        // path says it, and a cable goes by the base.
        const bool named = upper(port).compare(0, 2, "0X") != 0;
        if (named || b.cable) {
            b.model = is_com_base(b.base) ? PortBinding::Model::Uart : PortBinding::Model::Parallel;
        } else {
            b.model = is_parport(b.path) ? PortBinding::Model::Parallel : PortBinding::Model::Uart;
        }
        if (b.local && b.model != PortBinding::Model::Uart) {
            return set_error(error, "'" + item + "': the option local is for a serial port");
        }

        const uint16_t count = port_count(b.model);
        if (b.base > 0x10000 - count) {
            return set_error(error, "'" + item + "': the ports run past 0xFFFF");
        }
        if (overlaps(b.base, count, kPicBase, kPicPorts)) {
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
    for (const DefaultDevice &d : kDefaults) {
        const uint16_t count = port_count(d.model);
        bool taken = false;
        for (size_t i = 0; i < explicit_count; ++i) {
            taken = taken || overlaps(d.base, count, bindings[i].base, port_count(bindings[i].model));
        }
        if (taken) continue;
        PortBinding b;
        b.base = d.base;
        b.model = d.model;
        b.path = d.path;
        bindings.push_back(b);
    }
    return bindings;
}

void bind_ports(Machine &m, const std::vector<PortBinding> &bindings) {
    for (const PortBinding &b : bindings) {
        std::function<void(bool)> irq = [](bool) {};
        if (b.model == PortBinding::Model::Uart && uart_irq(b.base) >= 0) {
            irq = m.irq_wire(uart_irq(b.base));
        }
        m.map(b.base, port_count(b.model), std::make_shared<LazyDevice>(b, std::move(irq)));
    }
}

void bind_ports_from_env(Machine &m) {
    std::vector<PortBinding> bindings;
    const char *text = std::getenv("GRABVAR_PORTS");
    std::string error;
    if (text && !parse_port_bindings(text, bindings, &error)) fatal("%s", error.c_str());
    bind_ports(m, with_defaults(std::move(bindings)));
}

Machine &machine() {
    if (Machine *m = current_machine()) return *m;
    static Machine the_machine;
    static const bool bound = [] {
        bind_ports_from_env(the_machine);
        set_current_machine(&the_machine);
        return true;
    }();
    (void)bound;
    return the_machine;
}

}  // namespace pc
