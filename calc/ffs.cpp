// The USB link cable's device side over FunctionFS. Transfers on the two
// endpoints are asynchronous (kernel AIO, which FunctionFS serves), so that
// the cable's one thread can wait on both and on the control endpoint's
// events: a finished transfer bumps an eventfd that poll() watches beside
// ep0 and the eventfd that brings bytes to send.
#include "calc/ffs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace calc {

namespace {

// What the cable shows the computer: one vendor-specific interface with a
// bulk endpoint each way, 32-byte packets at full speed.
constexpr uint8_t kEndpointIn = 1 | USB_DIR_IN;
constexpr uint8_t kEndpointOut = 2 | USB_DIR_OUT;
constexpr uint16_t kFullSpeedPacket = 32;
constexpr uint16_t kHighSpeedPacket = 512;  // the only size USB allows a high-speed bulk endpoint
const char kInterfaceName[] = "calculator link";

// Big enough for any packet the computer sends.
constexpr size_t kReadSize = kHighSpeedPacket;

enum : uint64_t { kWriteTag = 1, kReadTag = 2 };

void put16(std::vector<uint8_t> &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t> &b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v));
    put16(b, static_cast<uint16_t>(v >> 16));
}
void set32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

void put_interface(std::vector<uint8_t> &b, uint16_t packet) {
    b.insert(b.end(), {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0 /* number */, 0 /* alternate */,
                       2 /* endpoints */, USB_CLASS_VENDOR_SPEC, 0, 0, 1 /* string 1 */});
    for (uint8_t address : {kEndpointIn, kEndpointOut}) {
        b.insert(b.end(), {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, address, USB_ENDPOINT_XFER_BULK});
        put16(b, packet);
        b.push_back(0);  // bInterval: none for bulk
    }
}

std::vector<uint8_t> descriptors() {
    std::vector<uint8_t> b;
    put32(b, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    put32(b, 0);  // length, below
    put32(b, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
    put32(b, 3);  // full-speed descriptors: the interface and its endpoints
    put32(b, 3);  // high-speed
    put_interface(b, kFullSpeedPacket);
    put_interface(b, kHighSpeedPacket);
    set32(b, 4, static_cast<uint32_t>(b.size()));
    return b;
}

std::vector<uint8_t> strings() {
    std::vector<uint8_t> b;
    put32(b, FUNCTIONFS_STRINGS_MAGIC);
    put32(b, 0);  // length, below
    put32(b, 1);  // strings per language
    put32(b, 1);  // languages
    put16(b, 0x0409);  // English (US)
    b.insert(b.end(), kInterfaceName, kInterfaceName + sizeof kInterfaceName);
    set32(b, 4, static_cast<uint32_t>(b.size()));
    return b;
}

bool write_all(int fd, const std::vector<uint8_t> &b) {
    return ::write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
}

// A transfer that ended because the computer no longer has the cable
// configured (or has not yet): its bytes are sent again once it has.
bool not_configured(long long res) { return res == -ESHUTDOWN || res == -EAGAIN || res == -ECONNRESET; }

}  // namespace

// The kernel's AIO context, and the two transfers that may be in flight.
struct FfsCable::Aio {
    aio_context_t context = 0;
    iocb write{}, read{};
    uint8_t write_buffer[kHeld];
    uint8_t read_buffer[kReadSize];

    ~Aio() {
        // Cancels what is still in flight and waits for it.
        if (context) syscall(SYS_io_destroy, context);
    }
    bool submit(iocb &cb) {
        iocb *list[] = {&cb};
        return syscall(SYS_io_submit, context, 1, list) == 1;
    }
};

FfsCable::FfsCable(Key) : aio_(std::make_unique<Aio>()) {}

std::unique_ptr<FfsCable> FfsCable::open(const std::string &dir, std::string *error) {
    auto c = std::make_unique<FfsCable>(Key{});
    auto fail = [&](const std::string &step) {
        if (error) *error = step + ": " + std::strerror(errno);
        return nullptr;
    };
    c->ep0_ = ::open((dir + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
    if (c->ep0_ < 0) return fail(dir + "/ep0");
    if (!write_all(c->ep0_, descriptors())) return fail(dir + "/ep0: the descriptors");
    if (!write_all(c->ep0_, strings())) return fail(dir + "/ep0: the strings");
    // Events are taken as they come; transfers are refused, not waited
    // for, while the cable is not configured.
    if (fcntl(c->ep0_, F_SETFL, O_NONBLOCK) != 0) return fail(dir + "/ep0");
    c->in_ = ::open((dir + "/ep1").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (c->in_ < 0) return fail(dir + "/ep1");
    c->out_ = ::open((dir + "/ep2").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (c->out_ < 0) return fail(dir + "/ep2");
    c->done_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    c->wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (c->done_fd_ < 0 || c->wake_fd_ < 0) return fail("eventfd");
    if (syscall(SYS_io_setup, 2, &c->aio_->context) != 0) return fail("io_setup");
    for (iocb *cb : {&c->aio_->write, &c->aio_->read}) {
        cb->aio_flags = IOCB_FLAG_RESFD;
        cb->aio_resfd = static_cast<uint32_t>(c->done_fd_);
    }
    c->aio_->write.aio_data = kWriteTag;
    c->aio_->write.aio_lio_opcode = IOCB_CMD_PWRITE;
    c->aio_->write.aio_fildes = static_cast<uint32_t>(c->in_);
    c->aio_->write.aio_buf = reinterpret_cast<uintptr_t>(c->aio_->write_buffer);
    c->aio_->read.aio_data = kReadTag;
    c->aio_->read.aio_lio_opcode = IOCB_CMD_PREAD;
    c->aio_->read.aio_fildes = static_cast<uint32_t>(c->out_);
    c->aio_->read.aio_buf = reinterpret_cast<uintptr_t>(c->aio_->read_buffer);
    c->aio_->read.aio_nbytes = kReadSize;
    c->thread_ = std::thread([cable = c.get()] { cable->run(); });
    return c;
}

FfsCable::~FfsCable() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        const uint64_t one = 1;
        ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
        (void)ignored;
        thread_.join();
    }
    aio_.reset();  // before the endpoints it uses
    for (int fd : {wake_fd_, done_fd_, out_, in_, ep0_})
        if (fd >= 0) ::close(fd);
}

// --- The calculator's side ----------------------------------------------------

bool FfsCable::send(uint8_t byte, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_until(lock, deadline,
                             [&] { return !failure_.empty() || to_send_.size() < kHeld; }) ||
        !failure_.empty())
        return false;
    to_send_.push_back(byte);
    lock.unlock();
    const uint64_t one = 1;
    ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
    (void)ignored;
    return true;
}

bool FfsCable::receive(uint8_t &byte, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_until(lock, deadline,
                             [&] { return !failure_.empty() || !received_.empty(); }) ||
        received_.empty())
        return false;
    byte = received_.front();
    received_.pop_front();
    start_read();
    return true;
}

std::string FfsCable::failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

void FfsCable::drain(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return !failure_.empty() || to_send_.empty(); });
}

// --- The cable's thread ------------------------------------------------------------

void FfsCable::run() {
    for (;;) {
        pollfd fds[] = {{ep0_, POLLIN, 0}, {done_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0 && errno != EINTR) {
            fail(std::string("poll: ") + std::strerror(errno));
            return;
        }
        uint64_t count;
        for (int fd : {done_fd_, wake_fd_}) {
            ssize_t ignored = ::read(fd, &count, sizeof count);
            (void)ignored;
        }
        take_events();
        take_completions();
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        start_write();
        start_read();
    }
}

void FfsCable::start_write() {
    if (!enabled_ || writing_ || to_send_.empty() || !failure_.empty()) return;
    writing_ = std::min(to_send_.size(), kHeld);
    std::copy_n(to_send_.begin(), writing_, aio_->write_buffer);
    aio_->write.aio_nbytes = writing_;
    if (!aio_->submit(aio_->write)) failure_ = std::string("io_submit: ") + std::strerror(errno);
}

// A read is in flight while the cable has room for what the computer sends.
void FfsCable::start_read() {
    if (!enabled_ || reading_ || received_.size() >= kHeld || !failure_.empty()) return;
    reading_ = true;
    if (!aio_->submit(aio_->read)) failure_ = std::string("io_submit: ") + std::strerror(errno);
}

// What the computer's side of the bus does with the cable.
void FfsCable::take_events() {
    usb_functionfs_event events[4];
    for (;;) {
        const ssize_t n = ::read(ep0_, events, sizeof events);
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                fail(std::string("ep0: ") + std::strerror(errno));
            return;
        }
        for (ssize_t k = 0; k < n / static_cast<ssize_t>(sizeof events[0]); ++k) {
            switch (events[k].type) {
            case FUNCTIONFS_ENABLE: {
                std::lock_guard<std::mutex> lock(mutex_);
                enabled_ = true;
                break;
            }
            case FUNCTIONFS_DISABLE: {
                // What is in flight comes back unfinished.
                std::lock_guard<std::mutex> lock(mutex_);
                enabled_ = false;
                break;
            }
            case FUNCTIONFS_UNBIND:
                fail("the cable was unplugged (the gadget left its controller)");
                break;
            case FUNCTIONFS_SETUP: {
                // The cable answers no requests of its own: the read or
                // write against the request's direction stalls it.
                const bool in = events[k].u.setup.bRequestType & USB_DIR_IN;
                ssize_t ignored = in ? ::read(ep0_, nullptr, 0) : ::write(ep0_, nullptr, 0);
                (void)ignored;
                break;
            }
            default:  // bind, suspend, resume
                break;
            }
        }
    }
}

void FfsCable::take_completions() {
    io_event done[2];
    timespec now{};
    const long n = syscall(SYS_io_getevents, aio_->context, 0, 2, done, &now);
    std::lock_guard<std::mutex> lock(mutex_);
    for (long k = 0; k < n; ++k) {
        const long long res = done[k].res;
        if (done[k].data == kWriteTag) {
            writing_ = 0;
            if (res > 0) {
                to_send_.erase(to_send_.begin(), to_send_.begin() + res);
            } else if (!not_configured(res) && failure_.empty()) {
                failure_ = std::string("sending: ") + std::strerror(static_cast<int>(-res));
            }
        } else {
            reading_ = false;
            // A zero-length packet carries nothing.
            if (res > 0) {
                received_.insert(received_.end(), aio_->read_buffer, aio_->read_buffer + res);
            } else if (res < 0 && !not_configured(res) && failure_.empty()) {
                failure_ = std::string("receiving: ") + std::strerror(static_cast<int>(-res));
            }
        }
    }
    if (n > 0) changed_.notify_all();
}

void FfsCable::fail(const std::string &why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_.empty()) failure_ = why;
    changed_.notify_all();
}

}  // namespace calc
