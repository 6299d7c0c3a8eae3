// The in-process serial byte line.
#include "doubles/byteline.h"

#include <algorithm>

namespace doubles {

// What the UART sees. Its calls come from the program's thread and from the
// interrupt thread, possibly while the UART holds its own lock, so none of
// them waits for the far end.
class ByteLinePair::ComputerEnd : public pc::SerialLine {
public:
    explicit ComputerEnd(ByteLinePair &pair) : pair_(pair) {}

    void attach(Sink sink) override {
        std::lock_guard<std::mutex> lock(pair_.rx_mutex_);
        pair_.sink_ = std::move(sink);
        while (!pair_.held_.empty()) {
            pair_.sink_(pair_.held_.front());
            pair_.held_.pop_front();
        }
    }

    void transmit(uint8_t byte) override {
        {
            std::lock_guard<std::mutex> lock(pair_.mutex_);
            pair_.transmitted_.push_back(byte);
        }
        pair_.changed_.notify_all();
    }

    void configure(const pc::LineSettings &settings) override {
        std::lock_guard<std::mutex> lock(pair_.mutex_);
        pair_.settings_ = settings;
    }

    void set_outputs(uint8_t mcr_bits) override {
        {
            std::lock_guard<std::mutex> lock(pair_.mutex_);
            pair_.outputs_ = mcr_bits & pc::kModemOutputs;
        }
        pair_.changed_.notify_all();
    }

    uint8_t inputs() override { return pair_.signals(); }

private:
    ByteLinePair &pair_;
};

ByteLinePair::ByteLinePair() : computer_(std::make_unique<ComputerEnd>(*this)) {}
ByteLinePair::~ByteLinePair() = default;

pc::SerialLine &ByteLinePair::computer() { return *computer_; }

void ByteLinePair::send(uint8_t byte) {
    // Held under the lock while the sink runs, so that bytes from several
    // senders reach it one at a time and in the order they were sent.
    std::lock_guard<std::mutex> lock(rx_mutex_);
    if (sink_) {
        sink_(byte);
    } else {
        held_.push_back(byte);
    }
}

bool ByteLinePair::receive(uint8_t &byte, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !transmitted_.empty(); })) return false;
    byte = transmitted_.front();
    transmitted_.pop_front();
    return true;
}

void ByteLinePair::set_signals(uint8_t msr_bits) {
    std::lock_guard<std::mutex> lock(mutex_);
    signals_ = msr_bits & pc::kModemInputs;
}

uint8_t ByteLinePair::signals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return signals_;
}

uint8_t ByteLinePair::outputs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
}

bool ByteLinePair::wait_outputs(uint8_t mask, uint8_t want, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return (outputs_ & mask) == want; });
}

pc::LineSettings ByteLinePair::settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

bool ByteLineLink::send(uint8_t byte, calc::Clock::time_point) {
    line_.send(byte);
    return true;
}

bool ByteLineLink::receive(uint8_t &byte, calc::Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - calc::Clock::now());
    return line_.receive(byte, std::max(left, std::chrono::milliseconds::zero()));
}

}  // namespace doubles
