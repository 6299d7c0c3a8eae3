#include "calc/link.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <ctime>
#include <thread>
#include <unistd.h>

namespace calc {

using std::chrono::milliseconds;

namespace {

constexpr uint8_t kA = pc::TwoWireEnd::kLineA;
constexpr uint8_t kB = pc::TwoWireEnd::kLineB;

// The time for deadlines while polling: the coarse clock (a few
// milliseconds' resolution) costs a memory read where the fine one costs a
// read of the processor's counter, many times a poll of the cable. Both
// count from the same origin.
Clock::time_point coarse_now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

template <class D>
D remaining(Clock::time_point deadline) {
    return std::max(std::chrono::duration_cast<D>(deadline - Clock::now()), D::zero());
}

}  // namespace

// --- Two-wire ---

TwoWireLink::TwoWireLink(pc::TwoWireEnd &end) : end_(end) { end_.pull(0); }

TwoWireLink::~TwoWireLink() { end_.pull(0); }

// The end's reads sleep by themselves while the computer is quiet (at most a
// millisecond each), and are woken by its change.
template <class Done>
bool TwoWireLink::await(Done done, Clock::time_point deadline) {
    constexpr unsigned kPollsPerDeadlineCheck = 16;
    for (unsigned polls = 1;; ++polls) {
        if (done(end_.low())) return true;
        if (polls % kPollsPerDeadlineCheck == 0 && coarse_now() >= deadline) return false;
    }
}

bool TwoWireLink::send(uint8_t byte, Clock::time_point deadline) {
    for (int bit = 0; bit < 8; ++bit, byte >>= 1) {
        const uint8_t signal = (byte & 1) ? kA : kB;
        const uint8_t ack = signal == kA ? kB : kA;
        end_.pull(signal);
        const bool acked = await([&](uint8_t low) { return (low & ack) != 0; }, deadline);
        end_.pull(0);
        if (!acked || !await([&](uint8_t low) { return (low & ack) == 0; }, deadline))
            return false;
    }
    return true;
}

bool TwoWireLink::receive(uint8_t &byte, Clock::time_point deadline) {
    uint8_t data = 0;
    for (int bit = 0; bit < 8; ++bit) {
        uint8_t lines = 0;
        if (!await([&](uint8_t low) { return (lines = low) != 0; }, deadline)) return false;
        const bool one = lines == kA;
        const uint8_t signal = one ? kA : kB;
        data = static_cast<uint8_t>((data >> 1) | (one ? 0x80 : 0));
        end_.pull(one ? kB : kA);
        const bool released = await([&](uint8_t low) { return (low & signal) == 0; }, deadline);
        end_.pull(0);
        if (!released) return false;
    }
    byte = data;
    return true;
}

// --- File descriptor ---

FdLink::FdLink(int fd) : fd_(fd) {
    const int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

bool FdLink::wait_ready(short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd_, events, 0};
        const auto left = remaining<milliseconds>(deadline);
        const int n = poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) {
            failure_ = std::string("poll: ") + std::strerror(errno);
            return false;
        }
        if (Clock::now() >= deadline) return false;
    }
}

bool FdLink::send(uint8_t byte, Clock::time_point deadline) {
    failure_.clear();
    for (;;) {
        const ssize_t n = write(fd_, &byte, 1);
        if (n == 1) return true;
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            failure_ = std::string("write: ") + std::strerror(errno);
            return false;
        }
        if (!wait_ready(POLLOUT, deadline)) return false;
    }
}

bool FdLink::receive(uint8_t &byte, Clock::time_point deadline) {
    failure_.clear();
    for (;;) {
        const ssize_t n = read(fd_, &byte, 1);
        if (n == 1) return true;
        if (n == 0) {
            failure_ = "the line was closed";
            return false;
        }
        if (errno != EAGAIN && errno != EINTR) {
            failure_ = std::string("read: ") + std::strerror(errno);
            return false;
        }
        if (!wait_ready(POLLIN, deadline)) return false;
    }
}

// --- Pacing ---

PacedLink::PacedLink(Link &inner, unsigned bytes_per_second)
    : inner_(inner),
      interval_(bytes_per_second ? std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(1.0 / bytes_per_second))
                                 : Clock::duration::zero()),
      next_(Clock::now()) {}

bool PacedLink::send(uint8_t byte, Clock::time_point deadline) {
    if (interval_ != Clock::duration::zero()) {
        std::this_thread::sleep_until(next_);
        next_ = std::max(next_, Clock::now() - interval_) + interval_;
    }
    return inner_.send(byte, deadline);
}

bool PacedLink::receive(uint8_t &byte, Clock::time_point deadline) {
    return inner_.receive(byte, deadline);
}

}  // namespace calc
