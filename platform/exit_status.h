// How the program ends, as its exit status tells a script (on DOS, a batch
// file's ERRORLEVEL). One list for the program, both platforms and the
// tests; the manual page and the README give the same.
//
// A signal that ends the process (Ctrl-\, kill) keeps ending it by that
// signal: the shell tells those apart by itself.
#ifndef GRABVAR_PLATFORM_EXIT_STATUS_H
#define GRABVAR_PLATFORM_EXIT_STATUS_H

namespace dos {

// Every variable was received and every checksum held.
constexpr int kExitReceived = 0;
// The transfer failed: a checksum that did not hold, a variable declined
// (one the program cannot store), a file that could not be created or
// written, a packet that does not fit, no name entered, a device that failed
// once in use; also the platform's own fatal errors.
constexpr int kExitFailed = 1;
// The configuration was refused before anything was received: T8,
// GRABVAR_PORTS, a bound device that cannot be opened.
constexpr int kExitRefused = 2;
// Ctrl-C: the break handler ended the program.
constexpr int kExitInterrupted = 3;

}  // namespace dos

#endif
