// The 8259 through the machine: mask register, edge-triggered requests,
// in-service blocking and end of interrupt.
#include "machine/machine.h"
#include "platform/registers.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

using support::eventually;

constexpr uint16_t kPicCommand = hw::PIC_PORT + hw::PIC_CMD;
constexpr uint16_t kPicMask = hw::PIC_PORT + hw::PIC_IMR;
constexpr uint8_t kEoi = hw::PIC_EOI;
constexpr uint8_t kReadIrr = hw::PIC_OCW3 | hw::PIC_OCW3_RR;
constexpr uint8_t kReadIsr = hw::PIC_OCW3 | hw::PIC_OCW3_RR | hw::PIC_OCW3_RIS;

// Handlers that record which IRQ ran and, like a handler that forgets it,
// do not acknowledge.
std::mutex order_mutex;
std::vector<int> order;

template <int Irq>
void recording_handler() {
    std::lock_guard<std::mutex> lock(order_mutex);
    order.push_back(Irq);
}

std::vector<int> delivered_order() {
    std::lock_guard<std::mutex> lock(order_mutex);
    return order;
}

class PicTest : public ::testing::Test {
protected:
    PicTest() : scoped_(m_) {
        {
            std::lock_guard<std::mutex> lock(order_mutex);
            order.clear();
        }
        m_.setvect(0x08 + 2, recording_handler<2>);
        m_.setvect(0x08 + 3, recording_handler<3>);
        m_.setvect(0x08 + 4, recording_handler<4>);
        m_.setvect(0x08 + 6, recording_handler<6>);
    }

    void pulse(int irq) {
        m_.irq_line(irq, false);
        m_.irq_line(irq, true);
    }

    bool delivered(uint64_t n) {
        return eventually([&] { return m_.interrupts_delivered() == n; });
    }

    pc::Machine m_;
    pc::ScopedMachine scoped_;
};

TEST_F(PicTest, MaskedRequestWaitsUntilUnmasked) {
    m_.out(kPicMask, 0xFF);
    m_.irq_line(3, true);

    EXPECT_EQ(m_.pic().requests(), 0x08);
    EXPECT_EQ(m_.pic().pending(), -1);
    m_.out(kPicCommand, kReadIrr);
    EXPECT_EQ(m_.in(kPicCommand), 0x08);

    m_.out(kPicMask, 0xF7);
    ASSERT_TRUE(delivered(1));
    EXPECT_EQ(delivered_order(), std::vector<int>{3});
    EXPECT_EQ(m_.pic().requests(), 0x00);
    m_.out(kPicCommand, kReadIsr);
    EXPECT_EQ(m_.in(kPicCommand), 0x08);
}

TEST_F(PicTest, OnlyARisingLineRequests) {
    m_.out(kPicMask, 0xFF);
    m_.irq_line(3, true);
    m_.out(kPicMask, 0xF7);
    ASSERT_TRUE(delivered(1));
    m_.out(kPicCommand, kEoi);
    // Still high, no new edge: nothing further is requested.
    m_.irq_line(3, true);
    EXPECT_EQ(m_.pic().requests(), 0x00);
    // A line that falls before being served withdraws its request.
    m_.out(kPicMask, 0xFF);
    pulse(3);
    m_.irq_line(3, false);
    EXPECT_EQ(m_.pic().requests(), 0x00);
}

TEST_F(PicTest, InServiceBlocksItsLevelAndLowerUntilEoi) {
    m_.out(kPicMask, 0x00);  // all lines unmasked
    m_.irq_line(4, true);
    ASSERT_TRUE(delivered(1));
    EXPECT_EQ(m_.pic().in_service(), 0x10);

    pulse(4);  // same level
    pulse(6);  // lower priority
    EXPECT_EQ(m_.pic().requests(), 0x50);
    EXPECT_EQ(m_.pic().pending(), -1);

    // Higher priority is still delivered while IRQ 4 is in service.
    pulse(2);
    ASSERT_TRUE(delivered(2));
    EXPECT_EQ(m_.pic().in_service(), 0x14);

    // Non-specific EOI ends the highest-priority one in service (IRQ 2);
    // IRQ 4 still blocks.
    m_.out(kPicCommand, kEoi);
    EXPECT_EQ(m_.pic().in_service(), 0x10);
    EXPECT_EQ(m_.pic().pending(), -1);

    // Ending IRQ 4 lets its waiting request in, then IRQ 6 after the next EOI.
    m_.out(kPicCommand, kEoi);
    ASSERT_TRUE(delivered(3));
    m_.out(kPicCommand, kEoi);
    ASSERT_TRUE(delivered(4));
    EXPECT_EQ(delivered_order(), (std::vector<int>{4, 2, 4, 6}));
    EXPECT_EQ(m_.pic().in_service(), 0x40);
}

TEST_F(PicTest, HighestPriorityRequestGoesFirst) {
    m_.out(kPicMask, 0xFF);
    m_.irq_line(6, true);
    m_.irq_line(4, true);
    m_.irq_line(3, true);
    m_.out(kPicMask, 0x00);
    for (uint64_t n = 1; n <= 3; ++n) {
        ASSERT_TRUE(delivered(n));
        m_.out(kPicCommand, kEoi);
    }
    EXPECT_EQ(delivered_order(), (std::vector<int>{3, 4, 6}));
}

}  // namespace
