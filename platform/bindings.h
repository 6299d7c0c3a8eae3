// Port bindings: which connector each of the machine's port addresses is
// wired to, from GRABVAR_PORTS (a comma-separated list of PORT=DEVICE).
#ifndef GRABVAR_PLATFORM_BINDINGS_H
#define GRABVAR_PLATFORM_BINDINGS_H

#include "platform/machine.h"

namespace pc {

// Maps the standard parallel and serial bases of m, and every address that
// GRABVAR_PORTS names, to device models whose connector is opened on first
// touch. A malformed GRABVAR_PORTS, or a device that cannot be opened when
// first touched, ends the program through fatal().
void bind_ports_from_env(Machine &m);

}  // namespace pc

#endif
