// The process's entry on Linux: the program's own main, run on the PC the
// platform gives it.
//
// The program takes no options and ignores its arguments. --help and
// --version are the platform's, answered here before anything is opened (no
// port, no device, no terminal setting); every other argument is still
// ignored.
#include "platform/dos.h"
#include "platform/linux/console.h"

#include <cstdio>
#include <cstring>

namespace {

// A format: the exit statuses are filled in from exit_status.h.
const char kUsage[] =
    "usage: [T8=CABLE] [GRABVAR_PORTS=PORT=DEVICE,...] grabvar\n"
    "Receives the variables a TI-82, TI-83 or TI-85 sends from its LINK menu and\n"
    "stores each one as a variable file in the current folder. Start it, wait for\n"
    "Waiting..., then send from the calculator.\n"
    "  T8             the cable: LPT0-LPT3 or LPTaddress, a two-wire cable on a\n"
    "                 parallel port; COM1-COM4 or COMaddress, the same on a serial\n"
    "                 port's handshake lines; G1-G4, the Graph link serial cable\n"
    "                 (default: the parallel port at 0x378)\n"
    "  GRABVAR_PORTS  the device behind each port, e.g. LPT1=/dev/parport0,\n"
    "                 COM1=/dev/ttyUSB0:local or LPT1=cable:PATH (the simulator's\n"
    "                 cable file); without it the usual devices\n"
    "  --help         this text\n"
    "  --version      the version\n"
    "Exit status: %d every variable received, %d a failed transfer, %d a refused\n"
    "T8 or GRABVAR_PORTS, %d Ctrl-C.\n"
    "The manual: man grabvar (in the source folder: man -l doc/grabvar.1).\n";

}  // namespace

int main(int argc, char **argv) {
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--help") == 0) {
            std::printf(kUsage, dos::kExitReceived, dos::kExitFailed, dos::kExitRefused,
                        dos::kExitInterrupted);
            return 0;
        }
        if (std::strcmp(argv[k], "--version") == 0) {
            std::printf("grabvar %s\n", GRABVAR_VERSION);
            return 0;
        }
    }
    const int status = dos::main(argc, argv);
    host::end_console_line();
    return status;
}
