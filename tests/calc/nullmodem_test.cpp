// The two-wire cable over a nullmodem's escapes, with the PC's end played
// by the test on the other side of a socket pair.
#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "calc/nullmodem.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
constexpr uint8_t kA = pc::TwoWireEnd::kLineA;
constexpr uint8_t kB = pc::TwoWireEnd::kLineB;

class NullModem : public ::testing::Test {
protected:
    NullModem() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        end_fd_ = fds[0];
        pc_ = fds[1];
    }
    ~NullModem() override {
        close(end_fd_);
        close(pc_);
    }
    // The PC's escape for its outputs (bit 0 RTS, bit 1 DTR), or any bytes.
    void pc_sends(const Bytes &b) { ASSERT_EQ(write(pc_, b.data(), b.size()), ssize_t(b.size())); }
    // What the end has sent to the PC so far.
    Bytes pc_receives() {
        Bytes got;
        uint8_t buf[64];
        pollfd p{pc_, POLLIN, 0};
        while (poll(&p, 1, 20) > 0) {
            const ssize_t n = read(pc_, buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

    int end_fd_ = -1, pc_ = -1;
};

TEST_F(NullModem, LinesShownHighUntilThePcFirstLetsGo) {
    calc::NullModemEnd end(end_fd_);
    EXPECT_EQ(pc_receives(), (Bytes{0xFF, 0x03}));  // CTS and DSR: both lines high
    pc_sends({0xFF, 0x00});                         // the UART's outputs off: both pulled
    EXPECT_FALSE(end.wait_for_release(calc::Clock::now() + 50ms));
    EXPECT_EQ(end.low(), kA | kB);
    EXPECT_EQ(pc_receives(), Bytes{});  // still shown high: nothing new to say
    pc_sends({0xFF, 0x03});
    EXPECT_TRUE(end.wait_for_release(calc::Clock::now() + 1s));
    EXPECT_EQ(end.low(), 0);
    EXPECT_EQ(pc_receives(), Bytes{});
}

// After the first release, each change of either end is answered with the
// lines as the cable shows them (low while either end pulls), once.
TEST_F(NullModem, EveryChangeAnsweredWithTheWiredAnd) {
    calc::NullModemEnd end(end_fd_);
    pc_receives();
    pc_sends({0xFF, 0x03});
    ASSERT_TRUE(end.wait_for_release(calc::Clock::now() + 1s));
    struct Step {
        Bytes pc;           // what the PC sends
        int pull;           // what this end pulls next, or -1
        uint8_t low;        // the lines low then
        Bytes answer;       // what the PC gets
    };
    const std::vector<Step> steps = {
        {{0xFF, 0x01}, -1, kA, {0xFF, 0x01}},        // PC: DTR off pulls A; B still high
        {{}, kB, kA | kB, {0xFF, 0x00}},             // this end pulls B too
        {{0xFF, 0x03}, -1, kB, {0xFF, 0x02}},        // PC lets go: A high (DSR)
        {{0xFF, 0x03}, -1, kB, {}},                  // no change: no answer
        {{0x41, 0xFF, 0xFF}, -1, kB, {}},            // data bytes, 0xFF escaped: no change
        {{}, 0, 0, {0xFF, 0x03}},                    // this end lets go
        {{0xFF}, -1, 0, {}},                         // an escape split over two reads
        {{0x02}, -1, kB, {0xFF, 0x02}},              //   ... RTS off pulls B
    };
    for (size_t k = 0; k < steps.size(); ++k) {
        SCOPED_TRACE("step " + std::to_string(k));
        const Step &s = steps[k];
        if (!s.pc.empty()) pc_sends(s.pc);
        if (s.pull >= 0) end.pull(static_cast<uint8_t>(s.pull));
        end.wait_change(20ms);
        EXPECT_EQ(end.low(), s.low);
        EXPECT_EQ(pc_receives(), s.answer);
    }
}

TEST_F(NullModem, AClosedConnectionIsReported) {
    calc::NullModemEnd end(end_fd_);
    pc_receives();
    close(pc_);
    pc_ = -1;
    EXPECT_FALSE(end.wait_for_release(calc::Clock::now() + 1s));
    EXPECT_EQ(end.failure(), "the PC closed the connection");
}

}  // namespace
