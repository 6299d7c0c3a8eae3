// The calculator's end of the USB link cable, played through a Linux USB
// gadget: a FunctionFS mount (usb_f_fs) whose function the test has put in a
// configfs gadget. The cable shows the computer vendor 0x0451, product
// 0xE001 (the gadget's IDs) and one interface with a bulk IN and a bulk OUT
// endpoint (this function's descriptors), and carries the calculator's bytes
// both ways.
#ifndef GRABVAR_CALC_FFS_H
#define GRABVAR_CALC_FFS_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "calc/link.h"

namespace calc {

// Like the cable's own controller, a thread of its own moves the bytes
// between the calculator and the bus, whatever the calculator is doing: what
// the calculator has sent reaches the computer also while the calculator
// pauses.
class FfsCable : public Link {
public:
    // Writes the descriptors and strings to DIR/ep0 and opens the two
    // endpoints (DIR/ep1 IN, DIR/ep2 OUT). The gadget may be bound to its
    // controller from then on. Null with *error on failure.
    static std::unique_ptr<FfsCable> open(const std::string &dir, std::string *error);
    ~FfsCable() override;
    FfsCable(const FfsCable &) = delete;
    FfsCable &operator=(const FfsCable &) = delete;

    // Sending waits while the cable holds kHeld bytes the computer has not
    // read, as the cable holds the calculator; until the computer has
    // configured the cable nothing moves.
    bool send(uint8_t byte, Clock::time_point deadline) override;
    bool receive(uint8_t &byte, Clock::time_point deadline) override;
    std::string failure() const override;

    // Waits until the computer has read every byte sent, at most timeout.
    void drain(std::chrono::milliseconds timeout);

    // What the cable holds each way: a few full-speed packets.
    static constexpr size_t kHeld = 128;

private:
    struct Key {};

public:
    explicit FfsCable(Key);

private:
    struct Aio;

    // The cable's thread: control events, finished transfers, new bytes to
    // send, until stopped.
    void run();
    void take_events();
    void take_completions();
    void start_write();  // these three with mutex_ held
    void start_read();
    void fail(const std::string &why);

    int ep0_ = -1, in_ = -1, out_ = -1;
    int done_fd_ = -1;  // eventfd: a transfer has finished
    int wake_fd_ = -1;  // eventfd: bytes to send, or stop
    std::unique_ptr<Aio> aio_;
    std::thread thread_;

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    bool stopping_ = false;
    bool enabled_ = false;  // the computer has configured the cable
    std::deque<uint8_t> to_send_;  // from the calculator; the first writing_ are in flight
    size_t writing_ = 0;
    bool reading_ = false;
    std::deque<uint8_t> received_;
    std::string failure_;
};

}  // namespace calc

#endif
