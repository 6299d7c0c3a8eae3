// Both ends of the two-wire bit handshake, for driving cables in tests: the
// computer's side through a parallel port's data and status values, exactly
// as the receiver does it, and the calculator's side (its mirror) on a
// TwoWireEnd. Every wait is bounded by a deadline so that a lost change
// fails the test instead of hanging it.
#ifndef GRABVAR_TESTS_CONNECTORS_HANDSHAKE_H
#define GRABVAR_TESTS_CONNECTORS_HANDSHAKE_H

#include "connectors/lines.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <sched.h>
#include <unistd.h>
#include <vector>

namespace handshake {

using Clock = std::chrono::steady_clock;

// Deliberate descheduling: a yield or a short sleep now and then.
class Jitter {
public:
    explicit Jitter(bool on, unsigned seed = 7) : on_(on), rng_(seed) {}
    void operator()() {
        if (!on_) return;
        const unsigned r = rng_();
        if (r % 4 == 0) {
            sched_yield();
        } else if (r % 16 == 1) {
            usleep(r % 300);
        }
    }

private:
    bool on_;
    std::mt19937 rng_;
};

class Waiter {
public:
    explicit Waiter(std::chrono::seconds limit) : deadline_(Clock::now() + limit) {}
    // Polls cond until it holds; false once the deadline has passed.
    bool until(const std::function<bool()> &cond) {
        for (unsigned n = 0;; ++n) {
            if (cond()) return true;
            if (n % 256 == 255 && Clock::now() > deadline_) return false;
        }
    }

private:
    Clock::time_point deadline_;
};

// The computer's side on a parallel port's registers: data value 3 releases
// both lines, 2 pulls A, 1 pulls B; status & 0x30 senses A (0x20) and B (0x10).
class Computer {
public:
    Computer(std::function<void(uint8_t)> out, std::function<uint8_t()> in, Waiter &wait,
             Jitter &jitter)
        : out_(std::move(out)), in_(std::move(in)), wait_(wait), jitter_(jitter) {}

    bool put(uint8_t data) {
        for (int bit = 0; bit < 8; ++bit, data >>= 1) {
            const uint8_t ack = (data & 1) ? 0x10 : 0x20;
            out_((data & 1) ? 2 : 1);
            jitter_();
            if (!wait_.until([&] { return (in() & ack) == 0; })) return false;
            out_(3);
            jitter_();
            if (!wait_.until([&] { return (in() & ack) != 0; })) return false;
        }
        return true;
    }

    bool get(uint8_t &data) {
        data = 0;
        for (int bit = 0; bit < 8; ++bit) {
            uint8_t v = 0;
            if (!wait_.until([&] { return (v = in()) != 0x30; })) return false;
            jitter_();
            if (v == 0x10) {
                data = static_cast<uint8_t>((data >> 1) | 0x80);
                out_(1);
                if (!wait_.until([&] { return (in() & 0x20) != 0; })) return false;
            } else {
                data = static_cast<uint8_t>(data >> 1);
                out_(2);
                if (!wait_.until([&] { return (in() & 0x10) != 0; })) return false;
            }
            jitter_();
            for (int counter = 255; in() != 0x30 && counter != 0; --counter) out_(3);
        }
        return true;
    }

private:
    uint8_t in() { return in_() & 0x30; }
    std::function<void(uint8_t)> out_;
    std::function<uint8_t()> in_;
    Waiter &wait_;
    Jitter &jitter_;
};

// The calculator's side: a 1 is pulled on A and acknowledged on B, a 0 the
// other way round.
class Calculator {
public:
    static constexpr uint8_t A = pc::TwoWireEnd::kLineA;
    static constexpr uint8_t B = pc::TwoWireEnd::kLineB;

    Calculator(pc::TwoWireEnd &end, Waiter &wait, Jitter &jitter)
        : end_(end), wait_(wait), jitter_(jitter) {}

    bool put(uint8_t data) {
        for (int bit = 0; bit < 8; ++bit, data >>= 1) {
            const uint8_t line = (data & 1) ? A : B;
            const uint8_t ack = (data & 1) ? B : A;
            end_.pull(line);
            jitter_();
            if (!wait_.until([&] { return (end_.low() & ack) != 0; })) return false;
            end_.pull(0);
            jitter_();
            if (!wait_.until([&] { return (end_.low() & ack) == 0; })) return false;
        }
        return true;
    }

    bool get(uint8_t &data) {
        data = 0;
        for (int bit = 0; bit < 8; ++bit) {
            uint8_t v = 0;
            if (!wait_.until([&] { return (v = end_.low()) != 0; })) return false;
            const uint8_t line = (v & A) ? A : B;  // A low means a 1
            data = static_cast<uint8_t>((data >> 1) | (line == A ? 0x80 : 0));
            end_.pull(line == A ? B : A);
            jitter_();
            if (!wait_.until([&] { return (end_.low() & line) == 0; })) return false;
            end_.pull(0);
            jitter_();
        }
        return true;
    }

private:
    pc::TwoWireEnd &end_;
    Waiter &wait_;
    Jitter &jitter_;
};

inline std::vector<uint8_t> pattern(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(n);
    for (uint8_t &b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
}

}  // namespace handshake

#endif
