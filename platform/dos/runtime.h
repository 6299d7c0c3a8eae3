// What the DOS platform's parts share.
#ifndef GRABVAR_PLATFORM_DOS_RUNTIME_H
#define GRABVAR_PLATFORM_DOS_RUNTIME_H

#include <stdint.h>

namespace dos {

// The program's PSP segment, set at entry (start.S).
extern "C" uint16_t dos_psp;

// Ends the program at once with status (int 21h, AH = 4Ch): DOS closes its
// files and puts back the break and critical-error vectors.
[[noreturn]] void terminate(uint8_t status);

// A failure of the platform itself: the text on the console, then the end
// with status kExitFailed, as the Linux platform's fatal errors end.
[[noreturn]] void fatal(const char *text);

}  // namespace dos

#endif
