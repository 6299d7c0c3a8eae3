// A parallel port model on a real port through ppdev.
#include "connectors/ppdev.h"

#include "connectors/kinds.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
// after sys/ioctl.h, which defines the request macros it uses
#include <linux/ppdev.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace pc {

OpenResult<std::unique_ptr<PpdevLines>> PpdevLines::open(const std::string &path, Events events,
                                                         IoctlCall ioctl) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return open_error(errno);
    auto fail = [fd](int err, const char *reason) {
        ::close(fd);
        return reason ? OpenError{reason, err} : open_error(err);
    };
    if (ioctl(fd, PPEXCL, nullptr) != 0) {
        const int err = errno;
        return fail(err, err == ENOTTY || err == EINVAL ? "not a parallel port device" : nullptr);
    }
    if (ioctl(fd, PPCLAIM, nullptr) != 0) {
        const int err = errno;
        return fail(err, err == EBUSY ? "device is busy (claimed by another program)" : nullptr);
    }
    // The data pins drive the cable: a port left in reverse by another
    // program would not. A port without a direction control refuses this.
    int forward = 0;
    ioctl(fd, PPDATADIR, &forward);
    return std::make_unique<PpdevLines>(Key{}, fd, std::move(events), std::move(ioctl));
}

PpdevLines::PpdevLines(Key, int fd, Events events, IoctlCall ioctl)
    : fd_(fd), ioctl_(std::move(ioctl)), events_(std::move(events)) {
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
    if (device_gone(err) && !failed_.exchange(true))
        events_->failed(std::string(name) + ": " + std::strerror(err));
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

// --- As a connector ----------------------------------------------------------

OpenResult<Connection> connect_ppdev(const std::string &path, Events events, IoctlCall ioctl) {
    return connection_to(PpdevLines::open(path, std::move(events), std::move(ioctl)));
}

// --- As a kind of binding -------------------------------------------------------

namespace {

constexpr unsigned kPpdevMajor = 99;

// A ppdev device: a character device of the parallel port driver, or a path
// (or the target of a symlink) named parportN.
bool is_parport(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) return major(st.st_rdev) == kPpdevMajor;
    std::string name = path;
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved)) name = resolved;
    const std::string base = name.substr(name.find_last_of('/') + 1);
    return base.compare(0, 7, "parport") == 0;
}

Model parallel_port(uint16_t) { return Model::Parallel; }

OpenResult<Connection> open_ppdev(const PortBinding &b, Events events) {
    return connect_ppdev(b.path, std::move(events));
}

// Opening without claiming leaves the port as it is.
std::optional<OpenError> probe_ppdev(const PortBinding &b) {
    const int fd = ::open(b.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return open_error(errno);
    struct stat st {};
    const bool parport = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == kPpdevMajor;
    ::close(fd);
    if (!parport) return OpenError{"not a parallel port device", ENOTTY};
    return std::nullopt;
}

}  // namespace

const ConnectorKind kPpdevKind = {
    .name = "ppdev",
    .prefix = nullptr,
    .noun = "",
    .what = "a parallel port device",
    .can = kTwoWireLines,
    .claims = is_parport,
    .model_at = parallel_port,
    .open = open_ppdev,
    .probe = probe_ppdev,
};

}  // namespace pc
