// The kinds of connector, one row each, defined in the connector's own file
// beside what it opens. The table of bindings.cpp lists them in the order in
// which a binding looks for its kind.
#ifndef GRABVAR_CONNECTORS_KINDS_H
#define GRABVAR_CONNECTORS_KINDS_H

#include "connectors/bindings.h"

namespace pc {

extern const ConnectorKind kCableKind;  // cable.cpp: a virtual cable file
extern const ConnectorKind kUsbKind;    // usb.cpp: the USB link cable
extern const ConnectorKind kPpdevKind;  // ppdev.cpp: a parallel port through ppdev
extern const ConnectorKind kTtyKind;    // tty.cpp: a serial port or pseudo-terminal

}  // namespace pc

#endif
