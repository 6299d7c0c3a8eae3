// The PC that the DOS API runs the program on: a machine whose ports are
// bound to connectors from GRABVAR_PORTS, each device opened when the
// program first touches it and put back as found however the program ends.
#ifndef GRABVAR_PLATFORM_LINUX_PC_H
#define GRABVAR_PLATFORM_LINUX_PC_H

#include "connectors/bindings.h"
#include "machine/machine.h"

#include <vector>

namespace host {

// The current machine (pc::ScopedMachine, for tests) or, on first use
// without one, a machine bound from GRABVAR_PORTS.
pc::Machine &machine();

// Maps each binding into m: a device model (a parallel port or an 8250 on
// its standard IRQ) whose connector is opened on first touch and released by
// a cleanup. A device that cannot be opened ends the program with one line
// on stderr (refuse: a refused configuration).
void bind_ports(pc::Machine &m, const std::vector<pc::PortBinding> &bindings);
// bind_ports with GRABVAR_PORTS and the default devices; a malformed
// GRABVAR_PORTS ends the program with one line on stderr.
void bind_ports_from_env(pc::Machine &m);

}  // namespace host

#endif
