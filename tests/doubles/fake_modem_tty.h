// A binding to a tty whose modem-line requests are faked, for tests of what
// the platform does with a serial port's carrier and with a device that
// fails once in use: TIOCMGET answers `lines` until `gone` is set, then
// fails with EIO, as an unplugged adapter does. The data path is the real
// tty's (a pty's slave, for tests).
#ifndef GRABVAR_TESTS_DOUBLES_FAKE_MODEM_TTY_H
#define GRABVAR_TESTS_DOUBLES_FAKE_MODEM_TTY_H

#include "connectors/bindings.h"
#include "connectors/kinds.h"
#include "connectors/tty.h"

#include <atomic>
#include <cerrno>
#include <sys/ioctl.h>

namespace doubles {

struct FakeModemTty {
    // Global, for the connector kind's plain function; each test sets them
    // in the child that uses them.
    static inline int lines = TIOCM_CAR | TIOCM_DSR | TIOCM_CTS;
    static inline std::atomic<bool> gone{false};

    static pc::OpenResult<pc::Connection> open(const pc::PortBinding &b, pc::Events events) {
        pc::TtyOptions options;
        options.ioctl = [](int, unsigned long request, void *arg) {
            if (request == TIOCMGET) {
                if (gone) {
                    errno = EIO;
                    return -1;
                }
                *static_cast<int *>(arg) = lines;
            }
            return 0;
        };
        return pc::connect_tty(b.path, options, std::move(events));
    }

    // A UART at base wired to the tty at path, as GRABVAR_PORTS would bind it.
    static pc::PortBinding at(uint16_t base, const std::string &path) {
        static const pc::ConnectorKind kind = {
            .name = "fake modem tty",
            .prefix = nullptr,
            .noun = "",
            .what = "a tty",
            .can = pc::kTtyKind.can,
            .claims = nullptr,
            .model_at = nullptr,
            .open = open,
            .probe = pc::kTtyKind.probe,
        };
        pc::PortBinding b;
        b.base = base;
        b.model = pc::Model::Uart;
        b.kind = &kind;
        b.path = path;
        return b;
    }
};

}  // namespace doubles

#endif
