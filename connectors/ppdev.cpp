// A parallel port model on a real port through ppdev.
#include "connectors/ppdev.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
// after sys/ioctl.h, which defines the request macros it uses
#include <linux/ppdev.h>
#include <unistd.h>

namespace pc {

std::unique_ptr<PpdevLines> PpdevLines::open(const std::string &path, std::string *error,
                                             IoctlCall ioctl) {
    auto fail = [&](int fd, int err, const char *reason) {
        if (fd >= 0) ::close(fd);
        if (error) *error = reason ? reason : std::strerror(err);
        errno = err;
        return std::unique_ptr<PpdevLines>();
    };
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return fail(-1, errno, nullptr);
    if (ioctl(fd, PPEXCL, nullptr) != 0) {
        const int err = errno;
        return fail(fd, err, err == ENOTTY || err == EINVAL ? "not a parallel port device" : nullptr);
    }
    if (ioctl(fd, PPCLAIM, nullptr) != 0) {
        const int err = errno;
        return fail(fd, err, err == EBUSY ? "device is busy (claimed by another program)" : nullptr);
    }
    // The data pins drive the cable: a port left in reverse by another
    // program would not. A port without a direction control refuses this.
    int forward = 0;
    ioctl(fd, PPDATADIR, &forward);
    return std::make_unique<PpdevLines>(Key{}, fd, std::move(ioctl));
}

PpdevLines::PpdevLines(Key, int fd, IoctlCall ioctl) : fd_(fd), ioctl_(std::move(ioctl)) {
    // Registers as found, to put back at the end; a port that cannot report
    // them is left as the program leaves it.
    saved_ = ioctl_(fd_, PPRDATA, &saved_data_) == 0 && ioctl_(fd_, PPRCONTROL, &saved_control_) == 0;
}

PpdevLines::~PpdevLines() { close(); }

void PpdevLines::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        closed_ = true;
    }
    release();
    ::close(fd_);
}

void PpdevLines::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (released_) return;
    released_ = true;
    if (saved_) {
        ioctl_(fd_, PPWDATA, &saved_data_);
        ioctl_(fd_, PPWCONTROL, &saved_control_);
    }
    ioctl_(fd_, PPRELEASE, nullptr);
}

void PpdevLines::request(unsigned long request, const char *name, void *arg) {
    int err = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (released_ || ioctl_(fd_, request, arg) == 0) return;
        err = errno;
    }
    if (device_gone(err) && !failed_.exchange(true) && events_.failed)
        events_.failed(std::string(name) + ": " + std::strerror(err));
}

void PpdevLines::write_data(uint8_t value) {
    backoff_.wrote();
    request(PPWDATA, "PPWDATA", &value);
}

uint8_t PpdevLines::read_status() {
    backoff_.before_read();  // not under the lock: a write need not wait for it
    uint8_t status = 0xFF;
    request(PPRSTATUS, "PPRSTATUS", &status);
    backoff_.after_read(status);
    return status;
}

void PpdevLines::write_control(uint8_t value) {
    backoff_.wrote();
    request(PPWCONTROL, "PPWCONTROL", &value);
}

void PpdevLines::report_to(LineEvents events) { events_ = std::move(events); }

// --- As a connector ----------------------------------------------------------

Connection connect_ppdev(const std::string &path, std::string *error, IoctlCall ioctl) {
    return connection_to(PpdevLines::open(path, error, std::move(ioctl)));
}

}  // namespace pc
