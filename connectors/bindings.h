// Port bindings: which connector each port address is wired to, from
// GRABVAR_PORTS (a comma-separated list of PORT=DEVICE).
//
// PORT is a standard port's name (LPT0-LPT3, COM1-COM4: ports.h) or a
// hexadecimal base (0x378). DEVICE is cable:PATH (a virtual cable file: the
// parallel port's data and status lines, or the UART's modem lines, on the
// two-wire cable), or a device path: a parallel port's is a ppdev device
// (/dev/parportN), a UART's a tty (serial port, pty slave, or a symlink to
// one), which may carry ":local" (carrier reads present) and ":unpaced" (the
// UART takes in bytes as fast as they come, not at its line rate: a test aid
// for a pty, which has no rate of its own). Names of ports, "cable:" and the
// options are not case-sensitive; empty items are ignored.
//
// What sits at the base: a named port says it (LPTn a parallel port, COMn an
// 8250 UART), and a device path then picks the connector that serves it. At
// a hexadecimal base the device decides: a device path by its kind (a ppdev
// device, by its device number or a name parportN, gets a parallel port; any
// other path a UART), a cable by the base (a standard COM base gets a UART,
// any other base a parallel port). A standard base left unbound uses its
// default device.
#ifndef GRABVAR_CONNECTORS_BINDINGS_H
#define GRABVAR_CONNECTORS_BINDINGS_H

#include "connectors/lines.h"
#include "connectors/ports.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pc {

struct PortBinding;

// One kind of device a port can be bound to.
struct ConnectorKind {
    const char *name;    // "cable", "ppdev", "tty"
    const char *prefix;  // DEVICE text that selects the kind ("cable:"); null: a device path
    const char *noun;    // how a failure line names the device before its path
    bool takes_local;    // whether ":local" and ":unpaced" may follow the path
    bool parallel;       // the models it can be wired to
    bool uart;
    // At a hexadecimal base: whether a device path is of this kind (null for
    // kinds chosen by prefix), and the model it makes there.
    bool (*claims)(const std::string &path);
    Model (*model_at)(uint16_t base);
    Connection (*connect)(const PortBinding &binding, std::string *reason);
};

struct PortBinding {
    uint16_t base = 0;
    Model model = Model::Parallel;
    const ConnectorKind *kind = nullptr;
    std::string path;    // the device path or the cable file
    bool local = false;    // a tty's ":local"
    bool unpaced = false;  // a tty's ":unpaced"
};

// Parses a GRABVAR_PORTS value. False on a malformed one, with *error set to
// one line saying what is wrong; out is then left as it was.
bool parse_port_bindings(const std::string &text, std::vector<PortBinding> &out,
                         std::string *error);
// bindings plus the default device of every standard base they leave free.
std::vector<PortBinding> with_defaults(std::vector<PortBinding> bindings);

// Opens the binding's device. On failure the connection is empty, *reason
// says why and errno holds the cause.
Connection connect(const PortBinding &binding, std::string *reason);

// The group that owns the device at path, or empty when unknown.
std::string device_group(const std::string &path);

// The one line to print when a binding's device cannot be opened, e.g.
// "LPT1 (0x378): cannot open /dev/parport0: Permission denied (add your
// user to group lp)". The group that owns the device is named only for a
// refused permission (err EACCES or EPERM).
std::string open_failure_line(const PortBinding &binding, const std::string &reason, int err);
// The same from its parts; group is empty when unknown.
std::string open_failure_line(uint16_t base, const std::string &device,
                              const std::string &reason, int err, const std::string &group);

}  // namespace pc

#endif
