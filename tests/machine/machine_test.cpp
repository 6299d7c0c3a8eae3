// The machine: I/O bus, interrupt flag, vector table and interrupt delivery.
#include "machine/machine.h"
#include "platform/registers.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <vector>

namespace {

using support::eventually;
using namespace std::chrono_literals;

constexpr uint16_t kPicCommand = hw::PIC_PORT + hw::PIC_CMD;
constexpr uint16_t kPicMask = hw::PIC_PORT + hw::PIC_IMR;
constexpr uint8_t kEoi = hw::PIC_EOI;

void unmask(pc::Machine &m, int irq) {
    m.out(kPicMask, static_cast<uint8_t>(m.in(kPicMask) & ~(1u << irq)));
}

// A device that answers offset + 0x40 and remembers what was written.
class ProbeDevice : public pc::IoDevice {
public:
    uint8_t read(uint16_t offset) override { return static_cast<uint8_t>(0x40 + offset); }
    void write(uint16_t offset, uint8_t value) override {
        std::lock_guard<std::mutex> lock(mutex);
        writes.emplace_back(offset, value);
    }
    std::mutex mutex;
    std::vector<std::pair<uint16_t, uint8_t>> writes;
};

// ...and each access to one is told to the hook, which the mapped ports and
// the controller never reach.
TEST(Bus, PortsNoDeviceOwnsReadFFAndIgnoreWrites) {
    pc::Machine m;
    auto probe = std::make_shared<ProbeDevice>();
    m.map(0x300, 4, probe);
    std::vector<uint16_t> unmapped;
    m.on_unmapped([&](uint16_t port) { unmapped.push_back(port); });

    EXPECT_EQ(m.in(0x2FF), 0xFF);
    EXPECT_EQ(m.in(0x300), 0x40);
    EXPECT_EQ(m.in(0x303), 0x43);
    EXPECT_EQ(m.in(0x304), 0xFF);
    EXPECT_EQ(m.in(0x3F8), 0xFF);
    EXPECT_EQ(m.in(0xFFFF), 0xFF);

    m.out(0x2FF, 1);
    m.out(0x302, 2);
    m.out(0x304, 3);
    ASSERT_EQ(probe->writes.size(), 1u);
    EXPECT_EQ(probe->writes[0], std::make_pair(uint16_t{2}, uint8_t{2}));
    m.in(kPicMask);
    EXPECT_EQ(unmapped, (std::vector<uint16_t>{0x2FF, 0x304, 0x3F8, 0xFFFF, 0x2FF, 0x304}));
}

// A later mapping takes over the ports it covers and leaves the rest to the
// earlier one; a device the caller no longer holds stays mapped; a range
// ends at the top of the port space.
TEST(Bus, LaterMappingsTakeOverTheirPortsOnly) {
    pc::Machine m;
    auto first = std::make_shared<ProbeDevice>();
    m.map(0x300, 8, first);
    {
        auto second = std::make_shared<ProbeDevice>();
        m.map(0x304, 2, second);
        m.out(0x305, 9);
        ASSERT_EQ(second->writes.size(), 1u);
        EXPECT_EQ(second->writes[0], std::make_pair(uint16_t{1}, uint8_t{9}));
    }
    m.map(0xFFFE, 8, std::make_shared<ProbeDevice>());
    const std::pair<uint16_t, uint8_t> reads[] = {
        {0x303, 0x43}, {0x304, 0x40}, {0x305, 0x41}, {0x306, 0x46}, {0x307, 0x47},
        {0x308, 0xFF}, {0xFFFD, 0xFF}, {0xFFFE, 0x40}, {0xFFFF, 0x41}, {0x0000, 0xFF}};
    for (const auto &[port, value] : reads) EXPECT_EQ(m.in(port), value) << std::hex << port;
    m.out(0x306, 6);
    ASSERT_EQ(first->writes.size(), 1u);
    EXPECT_EQ(first->writes[0], std::make_pair(uint16_t{6}, uint8_t{6}));
}

TEST(Bus, ControllerAnswersAtItsPorts) {
    pc::Machine m;
    EXPECT_EQ(m.in(kPicMask), pc::Pic8259::kInitialMask);
    m.out(kPicMask, 0x5A);
    EXPECT_EQ(m.in(kPicMask), 0x5A);
    EXPECT_EQ(m.pic().mask(), 0x5A);
}

// --- Handlers used below: plain functions, as on the real machine, so their
// state is global. Each test resets what it uses.

std::atomic<int> irq3_runs{0};
std::atomic<bool> in_critical{false};
std::atomic<bool> ran_in_critical{false};

void irq3_counting_handler() {
    if (in_critical.load()) ran_in_critical = true;
    ++irq3_runs;
    pc::current_machine()->out(kPicCommand, kEoi);
}

TEST(InterruptFlag, NoHandlerRunsWhileClearAndOneRunsOnceSet) {
    pc::Machine m;
    pc::ScopedMachine scoped(m);
    irq3_runs = 0;
    ran_in_critical = false;
    m.setvect(0x0B, irq3_counting_handler);
    unmask(m, 3);

    m.cli();
    EXPECT_FALSE(m.interrupts_enabled());
    in_critical = true;
    // Requests keep coming while the flag is clear; give a wrongly delivered
    // one every chance to run.
    for (int i = 0; i < 200; ++i) {
        m.irq_line(3, true);
        m.irq_line(3, false);
        m.irq_line(3, true);
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(20ms);
    in_critical = false;
    EXPECT_EQ(irq3_runs.load(), 0);
    m.sti();

    EXPECT_TRUE(m.interrupts_enabled());
    EXPECT_TRUE(eventually([&] { return m.interrupts_delivered() == 1; }));
    EXPECT_EQ(irq3_runs.load(), 1);
    EXPECT_FALSE(ran_in_critical.load());
}

TEST(InterruptFlag, CliAndStiDoNotNest) {
    pc::Machine m;
    m.cli();
    m.cli();
    EXPECT_FALSE(m.interrupts_enabled());
    m.sti();
    EXPECT_TRUE(m.interrupts_enabled());
    m.sti();
    EXPECT_TRUE(m.interrupts_enabled());
}

std::atomic<bool> slow_handler_inside{false};
std::atomic<bool> slow_handler_release{false};

void slow_handler() {
    slow_handler_inside = true;
    eventually([] { return slow_handler_release.load(); });
    slow_handler_inside = false;
    pc::current_machine()->out(kPicCommand, kEoi);
}

TEST(InterruptFlag, CliWaitsForTheRunningHandler) {
    pc::Machine m;
    pc::ScopedMachine scoped(m);
    slow_handler_inside = false;
    slow_handler_release = false;
    m.setvect(0x0B, slow_handler);
    unmask(m, 3);
    m.irq_line(3, true);
    ASSERT_TRUE(eventually([] { return slow_handler_inside.load(); }));

    std::thread releaser([] {
        std::this_thread::sleep_for(50ms);
        slow_handler_release = true;
    });
    m.cli();
    EXPECT_FALSE(slow_handler_inside.load()) << "cli() returned while a handler ran";
    m.sti();
    releaser.join();
}

// IRQ 3's handler turns interrupts "off and on" itself and raises IRQ 1,
// which has higher priority: the flag stays clear until it returns.
std::atomic<int> irq1_runs{0};
std::atomic<bool> irq1_ran_inside{false};
std::atomic<bool> flag_seen_set_inside{false};

void irq1_handler() {
    ++irq1_runs;
    pc::current_machine()->out(kPicCommand, kEoi);
}

void irq3_reenabling_handler() {
    pc::Machine &m = *pc::current_machine();
    m.cli();
    m.sti();
    if (m.interrupts_enabled()) flag_seen_set_inside = true;
    m.irq_line(1, true);
    std::this_thread::sleep_for(20ms);
    if (irq1_runs.load() != 0) irq1_ran_inside = true;
    m.out(kPicCommand, kEoi);
}

TEST(InterruptFlag, HandlersOwnOffAndOnLetNoOtherHandlerIn) {
    pc::Machine m;
    pc::ScopedMachine scoped(m);
    irq1_runs = 0;
    irq1_ran_inside = false;
    flag_seen_set_inside = false;
    m.setvect(0x09, irq1_handler);
    m.setvect(0x0B, irq3_reenabling_handler);
    unmask(m, 1);
    unmask(m, 3);

    m.irq_line(3, true);
    ASSERT_TRUE(eventually([] { return irq1_runs.load() == 1; }));
    EXPECT_FALSE(irq1_ran_inside.load());
    EXPECT_FALSE(flag_seen_set_inside.load());
    EXPECT_TRUE(eventually([&] { return m.interrupts_delivered() == 2; }));
}

// A handler that requests itself again before returning: interrupts without
// a pause, as a burst of received bytes gives.
std::atomic<bool> storm_on{false};
std::atomic<int> storm_runs{0};

void storm_handler() {
    pc::Machine &m = *pc::current_machine();
    ++storm_runs;
    if (storm_on.load()) {
        m.irq_line(3, false);
        m.irq_line(3, true);
    }
    m.out(kPicCommand, kEoi);
}

TEST(InterruptFlag, StreamOfInterruptsCannotKeepTheProgramOut) {
    pc::Machine m;
    pc::ScopedMachine scoped(m);
    storm_on = true;
    storm_runs = 0;
    m.setvect(0x0B, storm_handler);
    unmask(m, 3);
    m.irq_line(3, true);
    ASSERT_TRUE(eventually([] { return storm_runs.load() > 100; }));

    for (int i = 0; i < 20; ++i) {
        std::atomic<bool> got_flag{false};
        int runs_inside = 0;
        std::thread program([&] {
            m.cli();
            got_flag = true;
            int before = storm_runs.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            runs_inside = storm_runs.load() - before;
            m.sti();
        });
        bool in_time = eventually([&] { return got_flag.load(); });
        if (!in_time) storm_on = false;  // so that the program gets in at last
        program.join();
        ASSERT_TRUE(in_time) << "cli() starved by a stream of interrupts";
        EXPECT_EQ(runs_inside, 0);
    }
    // Stop the stream and let the last handler return before the machine goes.
    storm_on = false;
    m.out(kPicMask, 0xFF);
    m.cli();
    m.sti();
}

// --- Vector table ---------------------------------------------------------------

TEST(Vectors, IrqVectorsStartWithDistinctDefaultHandlers) {
    pc::Machine m;
    std::set<pc::isr_t> seen;
    for (int v = 0x08; v <= 0x0F; ++v) {
        ASSERT_NE(m.getvect(v), nullptr) << "vector " << v;
        EXPECT_EQ(m.getvect(v), pc::Machine::default_handler(v));
        seen.insert(m.getvect(v));
    }
    EXPECT_EQ(seen.size(), 8u);
    EXPECT_EQ(m.getvect(0x07), nullptr);
    EXPECT_EQ(m.getvect(0x10), nullptr);
    EXPECT_EQ(pc::Machine::default_handler(0x10), nullptr);
}

std::atomic<int> replacement_runs{0};

void replacement_handler() {
    ++replacement_runs;
    pc::current_machine()->out(kPicCommand, kEoi);
}

TEST(Vectors, ReplacedHandlerRunsAndRestoredDefaultAcknowledges) {
    pc::Machine m;
    pc::ScopedMachine scoped(m);
    replacement_runs = 0;
    unmask(m, 4);

    pc::isr_t old = m.getvect(0x0C);
    m.setvect(0x0C, replacement_handler);
    EXPECT_EQ(m.getvect(0x0C), replacement_handler);
    m.irq_line(4, true);
    ASSERT_TRUE(eventually([] { return replacement_runs.load() == 1; }));
    ASSERT_TRUE(eventually([&] { return m.pic().in_service() == 0; }));

    m.setvect(0x0C, old);
    EXPECT_EQ(m.getvect(0x0C), pc::Machine::default_handler(0x0C));
    // The default handler acknowledges: IRQ 4 keeps being delivered.
    for (uint64_t n = 2; n <= 4; ++n) {
        m.irq_line(4, false);
        m.irq_line(4, true);
        ASSERT_TRUE(eventually([&] { return m.interrupts_delivered() == n; }));
        ASSERT_TRUE(eventually([&] { return m.pic().in_service() == 0; }));
    }
    EXPECT_EQ(replacement_runs.load(), 1);
}

TEST(Vectors, DefaultHandlerAcknowledgesTheMachineThatDelivered) {
    // Two machines: each default handler must EOI its own controller.
    pc::Machine a;
    pc::Machine b;
    pc::ScopedMachine scoped(b);
    unmask(a, 5);
    a.irq_line(5, true);
    ASSERT_TRUE(eventually([&] { return a.interrupts_delivered() == 1; }));
    EXPECT_TRUE(eventually([&] { return a.pic().in_service() == 0; }));
}

}  // namespace
