// The standard ports of the PC that the platform presents: where each one
// sits, what sits there, the interrupt line it raises and the Linux device it
// uses when GRABVAR_PORTS binds nothing there.
#ifndef GRABVAR_CONNECTORS_PORTS_H
#define GRABVAR_CONNECTORS_PORTS_H

#include <cstdint>
#include <string>

namespace pc {

// The device model at a port address.
enum class Model { Parallel, Uart };

struct StandardPort {
    const char *name;    // LPT0-LPT3, COM1-COM4, as T8 and GRABVAR_PORTS name them
    uint16_t base;
    Model model;
    int irq;             // the IRQ line a UART raises; -1 for a parallel port
    const char *device;  // the default device, or null for none
};

// LPT0-LPT3 then COM1-COM4.
const StandardPort *standard_ports_begin();
const StandardPort *standard_ports_end();
// The standard port at base, or named name (any case); null if none.
const StandardPort *standard_port(uint16_t base);
const StandardPort *standard_port(const std::string &name);

// The I/O addresses a model takes.
uint16_t port_count(Model model);

// "LPT1 (0x378)", "COM3 (0x3E8)", or "port 0x300" for other bases.
std::string port_label(uint16_t base);
// The IRQ a UART at base raises, or -1 for none (a UART off the standard
// bases is not wired to the interrupt controller).
int uart_irq(uint16_t base);

}  // namespace pc

#endif
