// The DOS API's types on Linux: the host C library's, which the program's
// unqualified calls then find beside the API's own functions. Included by
// platform/dos.h alone; the Linux build puts this folder on the include path.
#ifndef GRABVAR_LINUX_DOS_TARGET_H
#define GRABVAR_LINUX_DOS_TARGET_H

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace dos {

using ::FILE;

// An interrupt handler: a function the machine's interrupt thread calls.
using isr_t = void (*)();

}  // namespace dos

#endif
