// Port bindings: which connector each port address is wired to, from
// GRABVAR_PORTS (a comma-separated list of PORT=DEVICE).
//
// PORT is a standard port's name (LPT0-LPT3, COM1-COM4: ports.h) or a
// hexadecimal base (0x378). DEVICE is cable:PATH (a virtual cable file: the
// parallel port's data and status lines, or the UART's modem lines, on the
// two-wire cable), usb or usb:N (the first or the Nth USB link cable found:
// a UART's data path), or a device path: a parallel port's is a ppdev device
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
//
// Each kind of connector is one row of a table (bindings.cpp) that says
// what it can serve and take; the rest of the platform asks a binding for a
// capability, never for a kind.
#ifndef GRABVAR_CONNECTORS_BINDINGS_H
#define GRABVAR_CONNECTORS_BINDINGS_H

#include "connectors/lines.h"
#include "connectors/ports.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pc {

struct PortBinding;

// What a kind of connector can be wired to, and what its binding takes.
enum Capability : unsigned {
    kTwoWireLines = 1u << 0,  // a two-wire cable's lines, on a parallel port's pins
    kModemLines = 1u << 1,    // a UART's modem lines both ways: the two-wire cable on them
    kByteLine = 1u << 2,      // a UART's data path: a line that carries bytes
    kOwnRate = 1u << 3,       // a byte line at its own rate: bytes move into the UART as
                              // they come, not at the divisor's rate
    kLocal = 1u << 4,         // takes ":local": carrier (DCD) reads present
    kUnpaced = 1u << 5,       // takes ":unpaced": a test aid, the UART unpaced
    kFilePath = 1u << 6,      // the device is a plain file, made when first opened
    kFound = 1u << 7,         // the device is found on a bus, not named by a path: the
                              // prefix alone ("usb") is the first found, the prefix and a
                              // number ("usb:2") the Nth, and the path holds that number
};

// One kind of device a port can be bound to: one row of the table.
struct ConnectorKind {
    const char *name;    // "cable", "usb", "ppdev", "tty"
    const char *prefix;  // DEVICE text that selects the kind ("cable:"); null: a device path
    const char *noun;    // how a line names the device before its path ("cable file ")
    const char *what;    // what the device is, for a sentence ("a cable file")
    unsigned can;        // Capability bits
    // At a hexadecimal base: whether a device path is of this kind (null for
    // kinds chosen by prefix), and the model it makes there.
    bool (*claims)(const std::string &path);
    Model (*model_at)(uint16_t base);
    OpenResult<Connection> (*open)(const PortBinding &binding, Events events);
    // Why opening would fail, found without taking or changing the device;
    // nothing when it would open.
    std::optional<OpenError> (*probe)(const PortBinding &binding);

    bool has(Capability c) const { return (can & c) != 0; }
    // Whether it can be wired to a device model of this kind.
    bool serves(Model model) const {
        return model == Model::Parallel ? has(kTwoWireLines) : has(kModemLines) || has(kByteLine);
    }
};

struct PortBinding {
    uint16_t base = 0;
    Model model = Model::Parallel;
    const ConnectorKind *kind = nullptr;
    std::string path;    // the device path or the cable file
    bool local = false;    // ":local"
    bool unpaced = false;  // ":unpaced"

    bool has(Capability c) const { return kind->has(c); }
    // The device as a line names it: "cable file /tmp/c", "/dev/ttyUSB0".
    std::string device() const { return kind->noun + path; }
    // The binding as GRABVAR_PORTS writes it, options included:
    // "COM1=/dev/ttyUSB0:local".
    std::string text() const;
};

// Parses a GRABVAR_PORTS value. False on a malformed one, with *error set to
// one line saying what is wrong; out is then left as it was.
bool parse_port_bindings(const std::string &text, std::vector<PortBinding> &out,
                         std::string *error);
// bindings plus the default device of every standard base they leave free.
std::vector<PortBinding> with_defaults(std::vector<PortBinding> bindings);

// Opens the binding's device; failures once it is in use go to events.
OpenResult<Connection> connect(const PortBinding &binding, Events events);
// Why opening the binding's device would fail, without taking it; nothing
// when it would open.
std::optional<OpenError> probe(const PortBinding &binding);

// The group that owns the device at path, or empty when unknown.
std::string device_group(const std::string &path);

// The one line to print when a binding's device cannot be opened, e.g.
// "LPT1 (0x378): cannot open /dev/parport0: Permission denied (add your
// user to group lp)". The group that owns the device is named only for a
// refused permission (err EACCES or EPERM).
std::string open_failure_line(const PortBinding &binding, const OpenError &error);
// The same from its parts; group is empty when unknown.
std::string open_failure_line(uint16_t base, const std::string &device,
                              const std::string &reason, int err, const std::string &group);

}  // namespace pc

#endif
