// Port I/O, the interrupt flag and the vectors reach the current machine.
#include "platform/dos.h"
#include "machine/machine.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

class Recorder : public pc::IoDevice {
public:
    uint8_t read(uint16_t offset) override { return static_cast<uint8_t>(0xA0 + offset); }
    void write(uint16_t offset, uint8_t value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        writes_.push_back({offset, value});
    }
    std::vector<std::pair<uint16_t, uint8_t>> writes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<uint16_t, uint8_t>> writes_;
};

TEST(DosHardware, PortsReachTheDeviceAtTheirAddress) {
    pc::Machine machine;
    pc::ScopedMachine current(machine);
    auto device = std::make_shared<Recorder>();
    machine.map(0x378, 3, device);

    dos::outportb(0x378, 0x03);
    dos::outportb(0x37A, 0x0C);
    EXPECT_EQ(dos::inportb(0x379), 0xA1);
    EXPECT_EQ(dos::inportb(0x378), 0xA0);
    const std::vector<std::pair<uint16_t, uint8_t>> expected = {{0, 0x03}, {2, 0x0C}};
    EXPECT_EQ(device->writes(), expected);
}

TEST(DosHardware, InterruptFlagFollowsDisableAndEnable) {
    pc::Machine machine;
    pc::ScopedMachine current(machine);
    dos::disable();
    EXPECT_FALSE(machine.interrupts_enabled());
    dos::enable();
    EXPECT_TRUE(machine.interrupts_enabled());
}

std::atomic<int> irq3_count{0};
void irq3_handler() {
    ++irq3_count;
    dos::outportb(0x20, 0x20);  // end of interrupt
}

TEST(DosHardware, AHandlerSetOnAVectorIsEnteredAndTheOldOneCanBeRestored) {
    pc::Machine machine;
    pc::ScopedMachine current(machine);
    const dos::isr_t old = dos::getvect(0x0B);
    dos::setvect(0x0B, irq3_handler);
    EXPECT_EQ(dos::getvect(0x0B), irq3_handler);

    dos::outportb(0x21, dos::inportb(0x21) & ~0x08);  // unmask IRQ 3
    machine.irq_line(3, true);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (irq3_count.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(irq3_count.load(), 1);

    dos::setvect(0x0B, old);
    EXPECT_EQ(dos::getvect(0x0B), old);
}

TEST(DosHardware, DelayWaitsAtLeastTheTimeAsked) {
    const auto start = std::chrono::steady_clock::now();
    dos::delay(30);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

}  // namespace
