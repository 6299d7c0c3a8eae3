// The ioctl system call behind a seam: connectors to real hardware take it as
// a function so that tests can check which requests a register access turns
// into, without the hardware.
#ifndef GRABVAR_CONNECTORS_IOCTL_H
#define GRABVAR_CONNECTORS_IOCTL_H

#include <cerrno>
#include <functional>

namespace pc {

// As ioctl(2): returns -1 and sets errno on failure.
using IoctlCall = std::function<int(int fd, unsigned long request, void *arg)>;

int system_ioctl(int fd, unsigned long request, void *arg);

// Whether an error of a call on an opened device means that the device is
// gone or unusable for good (an unplugged adapter, a hung-up line), rather
// than that one request was refused.
inline bool device_gone(int err) {
    return err == EIO || err == ENODEV || err == ENXIO || err == EBADF;
}

}  // namespace pc

#endif
