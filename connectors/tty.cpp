// A UART's data path and modem lines on a tty.
#include "connectors/tty.h"

#include "connectors/kinds.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace pc {

namespace {

struct Speed {
    uint32_t baud;
    speed_t code;
};
constexpr Speed kSpeeds[] = {
    {50, B50},     {75, B75},     {110, B110},     {134, B134},     {150, B150},
    {200, B200},   {300, B300},   {600, B600},     {1200, B1200},   {1800, B1800},
    {2400, B2400}, {4800, B4800}, {9600, B9600},   {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200},
};

// Time the reader waits before trying again after the other side of a
// pseudo-terminal went away (poll then reports a hang-up at once).
constexpr int kHangupRetryMs = 20;
// A hang-up is reported when it has lasted this many retries (a second).
constexpr int kHangupReportRetries = 50;

}  // namespace

// --- Mapping ---------------------------------------------------------------

speed_t TtyLine::nearest_speed(uint32_t baud) {
    const Speed *best = &kSpeeds[0];
    for (const Speed &s : kSpeeds) {
        const uint32_t d = s.baud > baud ? s.baud - baud : baud - s.baud;
        const uint32_t bd = best->baud > baud ? best->baud - baud : baud - best->baud;
        if (d < bd) best = &s;
    }
    return best->code;
}

int TtyLine::tiocm_from_mcr(uint8_t mcr_bits) {
    int bits = 0;
    if (mcr_bits & hw::UART_MCR_DTR) bits |= TIOCM_DTR;
    if (mcr_bits & hw::UART_MCR_RTS) bits |= TIOCM_RTS;
    return bits;
}

uint8_t TtyLine::msr_from_tiocm(int tiocm) {
    uint8_t msr = 0;
    if (tiocm & TIOCM_CTS) msr |= hw::UART_MSR_CTS;
    if (tiocm & TIOCM_DSR) msr |= hw::UART_MSR_DSR;
    if (tiocm & TIOCM_RNG) msr |= hw::UART_MSR_RI;
    if (tiocm & TIOCM_CAR) msr |= hw::UART_MSR_DCD;
    return msr;
}

void TtyLine::apply_settings(termios &t, const LineSettings &settings) {
    cfmakeraw(&t);
    t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
    t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
    t.c_cflag |= CREAD | CLOCAL;
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= kSizes[settings.lcr & hw::UART_LCR_WLEN];
    if (settings.lcr & hw::UART_LCR_STOP) t.c_cflag |= CSTOPB;
    if (settings.lcr & hw::UART_LCR_PARITY) {
        t.c_cflag |= PARENB;
        if (!(settings.lcr & hw::UART_LCR_EPAR)) t.c_cflag |= PARODD;
        if (settings.lcr & hw::UART_LCR_SPAR) t.c_cflag |= CMSPAR;
    }
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (settings.baud > 0) {
        const speed_t speed = nearest_speed(settings.baud);
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
    }
}

// --- Opening and closing ---------------------------------------------------

OpenResult<std::unique_ptr<TtyLine>> TtyLine::open(const std::string &path,
                                                   const TtyOptions &options, Events events) {
    // O_NONBLOCK: do not wait for carrier. Writes block again afterwards.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return open_error(errno);
    termios t{};
    if (!isatty(fd) || tcgetattr(fd, &t) != 0) {
        ::close(fd);
        return OpenError{"not a terminal", ENOTTY};
    }
    // Two programs on one line would each take part of what arrives.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        return err == EWOULDBLOCK ? OpenError{"in use by another program", EBUSY} : open_error(err);
    }
    ::ioctl(fd, TIOCEXCL);
    const int flags = fcntl(fd, F_GETFL);
    const int stop_fd = flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0
                            ? -1
                            : eventfd(0, EFD_CLOEXEC);
    if (stop_fd < 0) {
        const int err = errno;
        ::close(fd);
        return open_error(err);
    }
    return std::make_unique<TtyLine>(Key{}, fd, stop_fd, options, std::move(events));
}

// Long enough ago that neither the inputs nor a byte count as recent.
constexpr int64_t kLongAgo = INT64_MIN / 2;

TtyLine::TtyLine(Key, int fd, int stop_fd, const TtyOptions &options, Events events)
    : fd_(fd), stop_fd_(stop_fd), options_(options), events_(std::move(events)),
      inputs_read_at_(kLongAgo), byte_at_(kLongAgo) {
    tcgetattr(fd_, &saved_termios_);
    has_modem_ = options_.ioctl(fd_, TIOCMGET, &saved_modem_) == 0;
}

TtyLine::~TtyLine() { close(); }

void TtyLine::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        closed_ = true;
    }
    if (reader_.joinable()) {
        const uint64_t one = 1;
        ssize_t ignored = ::write(stop_fd_, &one, sizeof one);
        (void)ignored;
        reader_.join();
    }
    release();
    ::close(stop_fd_);
    ::close(fd_);
}

void TtyLine::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (restored_) return;
    restored_ = true;
    ::ioctl(fd_, TIOCNXCL);
    if (termios_changed_) tcsetattr(fd_, TCSANOW, &saved_termios_);
    if (modem_changed_) {
        const int mask = TIOCM_DTR | TIOCM_RTS;
        int on = saved_modem_ & mask;
        int off = ~saved_modem_ & mask;
        if (on) options_.ioctl(fd_, TIOCMBIS, &on);
        if (off) options_.ioctl(fd_, TIOCMBIC, &off);
    }
}

// --- Data path -------------------------------------------------------------

void TtyLine::attach(Sink sink) {
    sink_ = std::move(sink);
    reader_ = std::thread([this] { reader_loop(); });
}

void TtyLine::reader_loop() {
    pthread_setname_np(pthread_self(), "tty-reader");  // doc/threads.md
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    uint8_t buffer[256];
    int hang_up_retries = 0;  // in a row, up to the one that reports it
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        std::string why = "it hung up";
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0) {
                byte_at_.store(steady_ns(), std::memory_order_relaxed);
                hang_up_retries = 0;
                for (ssize_t i = 0; i < n; ++i) sink_(buffer[i]);
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) why = std::string("read: ") + std::strerror(errno);
            else why += " (end of file)";
        }
        if (has_modem_) {
            fail(why);
            return;
        }
        // The other end of a pty is gone for now: wait a little, but wake at
        // once to stop. Reported once it has lasted, so that the end of a
        // transfer, where the other side leaves first, says nothing.
        if (hang_up_retries < kHangupReportRetries && ++hang_up_retries == kHangupReportRetries)
            events_->hung_up("its other end was closed");
        pollfd stop = {stop_fd_, POLLIN, 0};
        if (poll(&stop, 1, kHangupRetryMs) > 0) return;
    }
}

// On a pty whose other end was closed the byte is lost, as on a line without
// carrier; the reader has said why.
void TtyLine::transmit(uint8_t byte) {
    for (;;) {
        const ssize_t n = ::write(fd_, &byte, 1);
        if (n == 1) return;
        if (n < 0 && errno == EAGAIN) {
            pollfd out = {fd_, POLLOUT, 0};
            poll(&out, 1, -1);
        } else if (n < 0 && errno != EINTR) {
            fail_if_gone(errno, "write");
            return;
        }
    }
}

void TtyLine::fail_if_gone(int err, const char *call) {
    if (has_modem_ && device_gone(err)) fail(std::string(call) + ": " + std::strerror(err));
}

void TtyLine::fail(const std::string &reason) {
    if (!failed_.exchange(true)) events_->failed(reason);
}

void TtyLine::configure(const LineSettings &settings) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (restored_) return;
    if (termios_changed_ && settings.lcr == applied_.lcr && settings.baud == applied_.baud) return;
    termios t = saved_termios_;
    apply_settings(t, settings);
    // TCSANOW: nothing waiting is discarded.
    const int err = tcsetattr(fd_, TCSANOW, &t) == 0 ? 0 : errno;
    termios_changed_ = true;
    configured_.store(true, std::memory_order_relaxed);
    applied_ = settings;
    lock.unlock();
    fail_if_gone(err, "tcsetattr");
}

// --- Modem lines -----------------------------------------------------------

void TtyLine::set_outputs(uint8_t mcr_bits) {
    backoff_.wrote();
    int err = 0;
    const char *call = "";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mcr_bits &= kModemOutputs;
        if (!has_modem_ || restored_ || outputs_set_ == mcr_bits) return;
        outputs_set_ = mcr_bits;
        int on = tiocm_from_mcr(mcr_bits);
        int off = (TIOCM_DTR | TIOCM_RTS) & ~on;
        if (on && options_.ioctl(fd_, TIOCMBIS, &on) != 0) {
            err = errno;
            call = "TIOCMBIS";
        }
        if (off && options_.ioctl(fd_, TIOCMBIC, &off) != 0 && !err) {
            err = errno;
            call = "TIOCMBIC";
        }
        modem_changed_ = true;
    }
    if (err) fail_if_gone(err, call);
}

uint8_t TtyLine::inputs() {
    constexpr uint8_t kPresent = hw::UART_MSR_DCD | hw::UART_MSR_DSR | hw::UART_MSR_CTS;
    if (!has_modem_ || options_.local) {
        // Nothing changes here. A line whose data path was never set up is
        // read for its modem lines alone (the two-wire cable on a pty): a
        // loop that reads them waits for a change that cannot come, and
        // sleeps. The Graph link reads them for each byte, and never waits.
        if (!configured_.load(std::memory_order_relaxed)) {
            backoff_.before_read();
            backoff_.after_read(kPresent);
        }
        return kPresent;
    }
    const int64_t kept = std::chrono::nanoseconds(kInputsKept).count();
    const int64_t now = steady_ns();
    if (now - byte_at_.load(std::memory_order_relaxed) < kept &&
        now - inputs_read_at_.load(std::memory_order_relaxed) < kept)
        return inputs_.load(std::memory_order_relaxed);
    backoff_.before_read();
    int bits = 0;
    uint8_t msr = 0;
    if (options_.ioctl(fd_, TIOCMGET, &bits) == 0) {
        msr = msr_from_tiocm(bits);
    } else {
        fail_if_gone(errno, "TIOCMGET");
    }
    backoff_.after_read(msr);
    inputs_.store(msr, std::memory_order_relaxed);
    inputs_read_at_.store(steady_ns(), std::memory_order_relaxed);
    return msr;
}

// --- As a connector ----------------------------------------------------------

OpenResult<Connection> connect_tty(const std::string &path, const TtyOptions &options,
                                   Events events) {
    return connection_to(TtyLine::open(path, options, std::move(events)));
}

// --- As a kind of binding -------------------------------------------------------

namespace {

bool any_path(const std::string &) { return true; }

Model uart(uint16_t) { return Model::Uart; }

OpenResult<Connection> open_tty(const PortBinding &b, Events events) {
    TtyOptions options;
    options.local = b.local;
    return connect_tty(b.path, options, std::move(events));
}

// The kernel's class of a character device, from sysfs ("tty", "mem"), or
// empty when sysfs does not say (pseudo-terminal slaves are not there).
std::string device_class(const struct stat &st) {
    char link[64];
    std::snprintf(link, sizeof link, "/sys/dev/char/%u:%u/subsystem", major(st.st_rdev),
                  minor(st.st_rdev));
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return "";
    target[n] = '\0';
    const char *slash = std::strrchr(target, '/');
    return slash ? slash + 1 : target;
}

// Opening a serial port raises its DTR and RTS: the device's class, where
// sysfs gives it, says whether it is a terminal without opening it.
std::optional<OpenError> probe_tty(const PortBinding &b) {
    struct stat st {};
    if (::stat(b.path.c_str(), &st) != 0) return open_error(errno);
    if (::access(b.path.c_str(), R_OK | W_OK) != 0) return open_error(errno);
    if (!S_ISCHR(st.st_mode)) return OpenError{"not a terminal", ENOTTY};
    const std::string cls = device_class(st);
    if (!cls.empty()) {
        if (cls != "tty") return OpenError{"not a terminal", ENOTTY};
        return std::nullopt;
    }
    const int fd = ::open(b.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return open_error(errno);
    const bool tty = isatty(fd);
    ::close(fd);
    if (!tty) return OpenError{"not a terminal", ENOTTY};
    return std::nullopt;
}

}  // namespace

const ConnectorKind kTtyKind = {
    .name = "tty",
    .prefix = nullptr,
    .noun = "",
    .what = "a tty",
    .can = kModemLines | kByteLine | kLocal | kUnpaced,
    .claims = any_path,
    .model_at = uart,
    .open = open_tty,
    .probe = probe_tty,
};

}  // namespace pc
