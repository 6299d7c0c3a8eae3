// Which cable and port a T8 value selects, read exactly as Grabvar reads it,
// and the port binding that serves it.
#ifndef GRABVAR_LINKCHECK_SELECT_H
#define GRABVAR_LINKCHECK_SELECT_H

#include "connectors/bindings.h"

#include <cstdint>
#include <string>
#include <vector>

namespace linkcheck {

enum class Cable {
    Parallel,     // two-wire cable on a parallel port (T8=LPTx)
    SerialLines,  // two-wire cable on a serial port's modem lines (T8=COMx)
    GraphLink,    // Graph link serial cable (T8=Gx)
};

struct Choice {
    Cable cable = Cable::Parallel;
    uint16_t base = 0x378;  // the parallel port's or the UART's base address
    std::string error;      // set when Grabvar would refuse this T8
};

// t8: the value, or null when T8 is unset (the parallel port at 0x378).
Choice choose(const char *t8);

// "two-wire cable on LPT1 (0x378)", "Graph link on COM1 (0x3F8)", ...
std::string describe(const Choice &choice);

// The binding among bindings that serves the choice. Null when none does,
// with *why saying what is wrong (nothing bound there, or a device of the
// wrong kind).
const pc::PortBinding *find_binding(const Choice &choice,
                                    const std::vector<pc::PortBinding> &bindings,
                                    std::string *why);

}  // namespace linkcheck

#endif
