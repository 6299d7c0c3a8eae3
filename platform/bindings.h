// Port bindings: which connector each of the machine's port addresses is
// wired to, from GRABVAR_PORTS (a comma-separated list of PORT=DEVICE).
//
// PORT is LPT0-LPT3 (0x3BC, 0x378, 0x278, 0x478, the program's LPT table),
// COM1-COM4 (0x3F8, 0x2F8, 0x3E8, 0x2E8) or a hexadecimal base (0x378).
// DEVICE is cable:PATH (a virtual cable file: the parallel port's data and
// status lines, or the UART's modem lines, on the two-wire cable), or a
// device path: a parallel port's is a ppdev device (/dev/parportN), a UART's
// a tty (serial port, pty slave, or a symlink to one), which may carry
// ":local" (carrier reads present). Names of ports, "cable:" and the word
// local are not case-sensitive; empty items are ignored.
//
// What sits at the base: LPTn gets a parallel port, COMn an 8250 UART. At a
// hexadecimal base a device path decides (a ppdev device, by its device
// number or a name parportN, gets a parallel port; any other path a UART);
// a cable goes by the base: a standard COM base gets a UART, any other base
// a parallel port.
//
// Without a binding: 0x378 -> /dev/parport0, 0x278 -> /dev/parport1,
// 0x3BC -> /dev/parport2, COM1-COM4 -> /dev/ttyS0-/dev/ttyS3; 0x478 is
// empty. UART interrupts: 0x3F8 raises IRQ 4; 0x2F8, 0x3E8 and 0x2E8 raise
// IRQ 3 (the lines the program's serial driver unmasks for ports 1 to 4); a
// UART at another base is not wired to the interrupt controller.
#ifndef GRABVAR_PLATFORM_BINDINGS_H
#define GRABVAR_PLATFORM_BINDINGS_H

#include "platform/machine.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pc {

// Maps the standard parallel and serial bases of m, and every address that
// GRABVAR_PORTS names, to device models whose connector is opened on first
// touch. A malformed GRABVAR_PORTS, or a device that cannot be opened when
// first touched, ends the program through fatal().
void bind_ports_from_env(Machine &m);

// --- What bind_ports_from_env is made of ---------------------------------

struct PortBinding {
    enum class Model { Parallel, Uart };
    uint16_t base = 0;
    Model model = Model::Parallel;
    bool cable = false;   // device is a virtual cable file
    std::string path;     // the device path or the cable file
    bool local = false;   // a tty's ":local"
};

// Parses a GRABVAR_PORTS value. False on a malformed one, with *error set to
// one line saying what is wrong.
bool parse_port_bindings(const std::string &text, std::vector<PortBinding> &out,
                         std::string *error);
// bindings plus the default device of every standard base they leave free.
std::vector<PortBinding> with_defaults(std::vector<PortBinding> bindings);
// Maps each binding into m with a device that opens on first touch.
void bind_ports(Machine &m, const std::vector<PortBinding> &bindings);

// "LPT1 (0x378)", "COM3 (0x3E8)", or "port 0x300" for other bases.
std::string port_label(uint16_t base);
// The IRQ a UART at base raises, or -1 for none.
int uart_irq(uint16_t base);
// The one line printed when a device cannot be opened, e.g.
// "LPT1 (0x378): cannot open /dev/parport0: Permission denied (add your
// user to group lp)". group is the device's group (empty if unknown); it is
// named only for a refused permission.
std::string open_failure_line(uint16_t base, const std::string &device,
                              const std::string &reason, int err, const std::string &group);

}  // namespace pc

#endif
