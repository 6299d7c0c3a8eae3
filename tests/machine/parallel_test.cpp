// The parallel port's registers against recording pins.
#include "machine/parallel.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class RecordingPins : public pc::ParallelLines {
public:
    void write_data(uint8_t value) override { data.push_back(value); }
    uint8_t read_status() override { return status; }
    void write_control(uint8_t value) override { control.push_back(value); }

    std::vector<uint8_t> data;
    std::vector<uint8_t> control;
    uint8_t status = 0x78;
};

constexpr uint16_t kData = 0, kStatus = 1, kControl = 2;

TEST(ParallelPort, DataRegisterDrivesThePinsAndReadsBack) {
    RecordingPins pins;
    pc::ParallelPort port(pins);
    port.write(kData, 0x03);
    port.write(kData, 0x01);
    EXPECT_EQ(pins.data, (std::vector<uint8_t>{0x03, 0x01}));
    EXPECT_EQ(port.read(kData), 0x01);
}

TEST(ParallelPort, StatusRegisterSensesThePins) {
    RecordingPins pins;
    pc::ParallelPort port(pins);
    for (uint8_t status : {0x78, 0x58, 0x68, 0x48}) {
        pins.status = status;
        EXPECT_EQ(port.read(kStatus), status);
    }
    port.write(kStatus, 0x00);
    EXPECT_TRUE(pins.data.empty());
    EXPECT_TRUE(pins.control.empty());
}

TEST(ParallelPort, ControlRegisterIsALatchPassedToThePins) {
    RecordingPins pins;
    pc::ParallelPort port(pins);
    port.write(kControl, 0x04);
    EXPECT_EQ(port.read(kControl), 0x04);
    EXPECT_EQ(pins.control, std::vector<uint8_t>{0x04});
    EXPECT_TRUE(pins.data.empty());
}

}  // namespace
