// The ppdev connector through the ioctl seam: which requests the register
// accesses become, claiming, and putting the port back at the end.
#include "connectors/ppdev.h"
#include "doubles/line_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
// after sys/ioctl.h, which defines the request macros it uses
#include <linux/ppdev.h>
#include <map>
#include <string>
#include <vector>

namespace {

using pc::PpdevLines;

// A parallel port behind faked ioctls: records every request with its byte.
struct FakePort {
    uint8_t data = 0x55, control = 0x0C, status = 0x7F;
    int claim_error = 0;
    std::map<unsigned long, int> fail;  // requests that fail, with their errno
    std::vector<std::pair<unsigned long, int>> calls;  // request, byte (-1 for none)

    pc::IoctlCall call() {
        return [this](int, unsigned long request, void *arg) {
            uint8_t *byte = static_cast<uint8_t *>(arg);
            int value = -1;
            if (fail.count(request)) {
                errno = fail[request];
                return -1;
            }
            switch (request) {
            case PPCLAIM:
                if (claim_error) {
                    errno = claim_error;
                    return -1;
                }
                break;
            case PPEXCL:
            case PPRELEASE:
                break;
            case PPDATADIR: value = *static_cast<int *>(arg); break;
            case PPRDATA: *byte = data; break;
            case PPRCONTROL: *byte = control; break;
            case PPRSTATUS: *byte = status; break;
            case PPWDATA: data = *byte; value = *byte; break;
            case PPWCONTROL: control = *byte; value = *byte; break;
            default: errno = ENOTTY; return -1;
            }
            calls.emplace_back(request, value);
            return 0;
        };
    }
};

using Calls = std::vector<std::pair<unsigned long, int>>;

pc::OpenResult<std::unique_ptr<PpdevLines>> open_fake(FakePort &port,
                                                      pc::Events events = doubles::event_log()) {
    // Any openable file stands for the device; the fake answers the ioctls.
    return PpdevLines::open("/dev/null", std::move(events), port.call());
}

TEST(Ppdev, ClaimsExclusivelyDrivesForwardAndMapsRegisterAccesses) {
    FakePort port;
    auto lines = open_fake(port);
    ASSERT_TRUE(lines);
    ASSERT_GE(port.calls.size(), 3u);
    EXPECT_EQ(port.calls[0].first, (unsigned long)PPEXCL);
    EXPECT_EQ(port.calls[1].first, (unsigned long)PPCLAIM);
    EXPECT_EQ(port.calls[2], std::make_pair((unsigned long)PPDATADIR, 0));  // data pins drive
    port.calls.clear();
    lines->write_data(0xFE);
    EXPECT_EQ(lines->read_status(), 0x7F);
    lines->write_control(0x04);
    EXPECT_EQ(port.calls, (Calls{{PPWDATA, 0xFE}, {PPRSTATUS, -1}, {PPWCONTROL, 0x04}}));
}

TEST(Ppdev, CloseRestoresTheRegistersAndReleases) {
    FakePort port;
    auto lines = open_fake(port);
    ASSERT_TRUE(lines);
    lines->write_data(0x01);
    lines->write_control(0x00);
    port.calls.clear();
    lines->close();
    EXPECT_EQ(port.calls, (Calls{{PPWDATA, 0x55}, {PPWCONTROL, 0x0C}, {PPRELEASE, -1}}));
    port.calls.clear();
    lines->close();
    lines->write_data(0x00);  // released: the port is no longer ours
    EXPECT_TRUE(port.calls.empty());
}

// The port gives no notice of a change on its status pins, so a wait polls
// them; once they have read the same for a while, reads are spaced out, and
// a change is still seen by the read after it.
TEST(Ppdev, AQuietPollBacksOffAndStillSeesTheChange) {
    std::atomic<int> status_reads{0};
    std::atomic<uint8_t> status{0x7F};
    pc::IoctlCall counting = [&](int, unsigned long request, void *arg) {
        if (request == PPRSTATUS) {
            ++status_reads;
            *static_cast<uint8_t *>(arg) = status;
        }
        return 0;
    };
    auto lines = PpdevLines::open("/dev/null", doubles::event_log(), counting);
    ASSERT_TRUE(lines);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < until) ASSERT_EQ(lines->read_status(), 0x7F);
    // Read at full speed, a fake port answers millions of times in 100 ms.
    EXPECT_LT(status_reads.load(), 20000);
    status = 0x4F;
    EXPECT_EQ(lines->read_status(), 0x4F);
}

TEST(Ppdev, BusyPortIsAClearError) {
    FakePort port;
    port.claim_error = EBUSY;
    auto busy = open_fake(port);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().err, EBUSY);
    EXPECT_EQ(busy.error().reason, "device is busy (claimed by another program)");
}

TEST(Ppdev, DeviceThatIsNoParallelPort) {
    auto null = PpdevLines::open("/dev/null", doubles::event_log());  // the real ioctls
    ASSERT_FALSE(null);
    EXPECT_EQ(null.error().reason, "not a parallel port device");
    auto missing = PpdevLines::open("/nonexistent/parport7", doubles::event_log());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().reason, std::strerror(ENOENT));
    EXPECT_EQ(missing.error().err, ENOENT);
}

// The connection's release, for an exit that skips destructors, puts the
// port back and lets it go for good while the lines are still open.
TEST(Ppdev, ConnectionReleaseRestoresTheRegistersOnce) {
    FakePort port;
    auto opened = pc::connect_ppdev("/dev/null", doubles::event_log(), port.call());
    ASSERT_TRUE(opened) << opened.error().reason;
    pc::Connection &c = opened.value();
    c.parallel->write_data(0x00);
    port.calls.clear();
    c.release();
    EXPECT_EQ(port.calls, (Calls{{PPWDATA, 0x55}, {PPWCONTROL, 0x0C}, {PPRELEASE, -1}}));
    port.calls.clear();
    c.release();
    c.parallel->write_data(0x01);
    EXPECT_TRUE(port.calls.empty());
}

// A request that finds the port gone (unplugged) is its failure, said once;
// one that is only refused is none. The status then reads as an idle port's.
TEST(Ppdev, RequestsThatFindThePortGoneReportItOnce) {
    struct Case {
        unsigned long request;
        int error;
        std::vector<std::string> reported;
    };
    const Case table[] = {
        {PPRSTATUS, ENODEV, {"PPRSTATUS: No such device"}},
        {PPWDATA, EIO, {"PPWDATA: Input/output error"}},
        {PPWCONTROL, ENXIO, {"PPWCONTROL: No such device or address"}},
        {PPWDATA, EINVAL, {}},
    };
    for (const Case &c : table) {
        SCOPED_TRACE(std::strerror(c.error));
        FakePort port;
        const auto events = doubles::event_log();
        auto lines = open_fake(port, events);
        ASSERT_TRUE(lines);
        port.fail[c.request] = c.error;
        for (int k = 0; k < 2; ++k) {
            lines->write_data(0x03);
            lines->write_control(0x0C);
            const uint8_t status = lines->read_status();
            EXPECT_EQ(status, c.request == PPRSTATUS ? 0xFF : 0x7F);
        }
        EXPECT_EQ(events->failures(), c.reported);
    }
}

}  // namespace
