#include "calc/nullmodem.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace calc {

namespace {

constexpr uint8_t kEscape = 0xFF;
constexpr uint8_t kRts = 0x01, kDtr = 0x02;  // in the PC's escapes
constexpr uint8_t kCts = 0x01, kDsr = 0x02;  // in ours

}  // namespace

NullModemEnd::NullModemEnd(int fd) : fd_(fd) {
    const int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    answer();
}

void NullModemEnd::send(const uint8_t *bytes, size_t n) {
    while (n > 0 && failure_.empty()) {
        const ssize_t w = write(fd_, bytes, n);
        if (w > 0) {
            bytes += w;
            n -= static_cast<size_t>(w);
        } else if (w < 0 && errno == EAGAIN) {
            pollfd p{fd_, POLLOUT, 0};
            poll(&p, 1, 100);
        } else if (!(w < 0 && errno == EINTR)) {
            failure_ = std::string("write: ") + std::strerror(errno);
        }
    }
}

void NullModemEnd::answer() {
    const uint8_t low = mine_ | (released_ ? theirs_ : 0);
    const uint8_t inputs = ((low & kLineB) ? 0 : kCts) | ((low & kLineA) ? 0 : kDsr);
    if (inputs == answered_) return;
    answered_ = inputs;
    const uint8_t escape[2] = {kEscape, inputs};
    send(escape, 2);
}

void NullModemEnd::take_input() {
    uint8_t buf[256];
    for (;;) {
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n == 0) {
            if (failure_.empty()) failure_ = "the PC closed the connection";
            return;
        }
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR && failure_.empty())
                failure_ = std::string("read: ") + std::strerror(errno);
            if (errno != EINTR) return;
            continue;
        }
        for (ssize_t k = 0; k < n; ++k) {
            const uint8_t b = buf[k];
            if (!escape_) {
                escape_ = b == kEscape;  // a data byte is no line change
                continue;
            }
            escape_ = false;
            if (b == kEscape) continue;  // data 0xFF
            theirs_ = ((b & kDtr) ? 0 : kLineA) | ((b & kRts) ? 0 : kLineB);
            released_ = released_ || theirs_ == 0;
        }
        answer();
    }
}

void NullModemEnd::pull(uint8_t lines) {
    mine_ = lines & (kLineA | kLineB);
    answer();
}

uint8_t NullModemEnd::low() {
    take_input();
    return mine_ | theirs_;
}

void NullModemEnd::wait_change(std::chrono::microseconds max) {
    if (!failure_.empty()) {
        std::this_thread::sleep_for(max);
        return;
    }
    pollfd p{fd_, POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(max).count();
    poll(&p, 1, static_cast<int>(ms > 0 ? ms : 1));
    take_input();
}

bool NullModemEnd::wait_for_release(Clock::time_point deadline) {
    for (take_input(); theirs_ != 0; take_input()) {
        if (!failure_.empty() || Clock::now() >= deadline) return false;
        wait_change(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace calc
