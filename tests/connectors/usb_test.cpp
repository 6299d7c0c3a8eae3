// The USB link cable's line over a scripted cable behind the seam that
// libusb fills in the program: what its reader makes of short packets,
// timeouts that carry data and zero-length packets, how it fails, and how it
// lets the device go. The real libusb path runs in the guest tests.
#include "connectors/usb.h"
#include "doubles/line_events.h"

#include <gtest/gtest.h>

#include <libusb.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using pc::UsbLine;

// One transfer's result, as libusb gives it: an error code and the bytes
// that moved.
struct Transfer {
    int result = 0;
    Bytes bytes{};
};

// What the scripted cable saw, shared with the test beyond the line's life.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Transfer> reads;   // still to come; the last may stay (sticky)
    bool sticky = false;          // the last read's result repeats
    std::deque<int> writes;       // results for the writes still to come (else success)
    std::vector<int> read_lengths;
    std::vector<Bytes> written;
    std::vector<std::chrono::milliseconds> write_timeouts;
    int in_flight = 0;
    int closes = 0;
    int closed_in_flight = 0;  // transfers in flight at close
    int after_close = 0;       // transfers asked for after close
};

class ScriptedPipe : public pc::UsbPipe {
public:
    ScriptedPipe(int packet, std::shared_ptr<Seen> seen) : packet_(packet), seen_(std::move(seen)) {}

    int packet_size() const override { return packet_; }

    // Waits for the test's next read, up to timeout; a packet larger than
    // the read overflows, as on the bus.
    int read(uint8_t *data, int length, int *done, std::chrono::milliseconds timeout) override {
        std::unique_lock<std::mutex> lock(seen_->mutex);
        if (seen_->closes) ++seen_->after_close;
        seen_->read_lengths.push_back(length);
        ++seen_->in_flight;
        *done = 0;
        const bool came = seen_->changed.wait_for(lock, timeout, [&] { return !seen_->reads.empty(); });
        --seen_->in_flight;
        if (!came) return LIBUSB_ERROR_TIMEOUT;
        Transfer t = seen_->reads.front();
        if (!(seen_->sticky && seen_->reads.size() == 1)) seen_->reads.pop_front();
        seen_->changed.notify_all();
        if (static_cast<int>(t.bytes.size()) > length) return LIBUSB_ERROR_OVERFLOW;
        std::copy(t.bytes.begin(), t.bytes.end(), data);
        *done = static_cast<int>(t.bytes.size());
        return t.result;
    }

    int write(const uint8_t *data, int length, int *done, std::chrono::milliseconds timeout) override {
        std::lock_guard<std::mutex> lock(seen_->mutex);
        if (seen_->closes) ++seen_->after_close;
        seen_->written.emplace_back(data, data + length);
        seen_->write_timeouts.push_back(timeout);
        int result = 0;
        if (!seen_->writes.empty()) {
            result = seen_->writes.front();
            seen_->writes.pop_front();
        }
        *done = result == 0 ? length : 0;
        seen_->changed.notify_all();
        return result;
    }

    void close() override {
        std::lock_guard<std::mutex> lock(seen_->mutex);
        ++seen_->closes;
        seen_->closed_in_flight += seen_->in_flight;
        seen_->changed.notify_all();
    }

private:
    const int packet_;
    std::shared_ptr<Seen> seen_;
};

// A line on a scripted cable, the bytes it passes on, and its events.
struct Rig {
    explicit Rig(int packet = 32) {
        auto pipe = std::make_unique<ScriptedPipe>(packet, seen);
        line = std::make_unique<UsbLine>(std::move(pipe), events);
    }
    void attach() {
        line->attach([this](uint8_t b) {
            std::lock_guard<std::mutex> lock(mutex);
            got.push_back(b);
            arrived.notify_all();
        });
    }
    void queue(std::vector<Transfer> reads, bool sticky = false) {
        std::lock_guard<std::mutex> lock(seen->mutex);
        for (Transfer &t : reads) seen->reads.push_back(std::move(t));
        seen->sticky = sticky;
        seen->changed.notify_all();
    }
    // The bytes passed on once there are n of them, or after five seconds.
    Bytes bytes(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        arrived.wait_for(lock, 5s, [&] { return got.size() >= n; });
        return got;
    }
    // Waits until the script's reads have all been taken.
    void wait_for_reads() {
        std::unique_lock<std::mutex> lock(seen->mutex);
        seen->changed.wait_for(lock, 5s, [&] { return seen->reads.empty(); });
    }

    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::shared_ptr<doubles::EventLog> events = doubles::event_log();
    std::unique_ptr<UsbLine> line;
    std::mutex mutex;
    std::condition_variable arrived;
    Bytes got;
};

Bytes count(uint8_t from, size_t n) {
    Bytes b(n);
    for (size_t k = 0; k < n; ++k) b[k] = static_cast<uint8_t>(from + k);
    return b;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// --- Reading ---------------------------------------------------------------------

// Short and full packets, a zero-length packet, and bytes that come with a
// timeout: every byte passes, in order, and every read asks for exactly the
// packet size the descriptors gave (less would lose the rest of a packet).
TEST(UsbLine, PassesEveryByteOfEveryPacketInOrder) {
    for (int packet : {32, 64, 512}) {
        SCOPED_TRACE(packet);
        Rig rig(packet);
        rig.attach();
        const Bytes short_one = count(1, 5), full = count(10, static_cast<size_t>(packet)),
                    with_timeout = count(200, 3), last = {0x55};
        rig.queue({{0, short_one},
                   {0, full},
                   {0, {}},
                   {LIBUSB_ERROR_TIMEOUT, with_timeout},
                   {LIBUSB_ERROR_TIMEOUT, {}},
                   {0, last}});
        const Bytes want = join({short_one, full, with_timeout, last});
        EXPECT_EQ(rig.bytes(want.size()), want);
        rig.line.reset();
        EXPECT_TRUE(rig.events->failures().empty());
        for (int length : rig.seen->read_lengths) EXPECT_EQ(length, packet);
        EXPECT_EQ(rig.seen->closes, 1);
        EXPECT_EQ(rig.seen->closed_in_flight, 0);
    }
}

// --- Failing -------------------------------------------------------------------------

// A transfer that fails: the line reports it once, then lets the device go
// (no transfer in flight, none after) and sends nothing more. A pulled
// cable gives LIBUSB_ERROR_IO for the transfer in flight and the moment
// after, then LIBUSB_ERROR_NO_DEVICE; IO that lasts is the cable's failure;
// one that passes is not.
TEST(UsbLine, AFailedTransferIsReportedOnceAndTheDeviceLetGo) {
    struct Case {
        const char *name;
        std::vector<Transfer> reads;
        bool sticky;          // the last read's result repeats
        const char *failure;  // null: the line goes on
    };
    const Case cases[] = {
        {"unplugged",
         {{LIBUSB_ERROR_IO, {}}, {LIBUSB_ERROR_IO, {}}, {LIBUSB_ERROR_NO_DEVICE, {}}},
         true,
         "the cable was unplugged (LIBUSB_ERROR_NO_DEVICE)"},
        {"gone at once", {{LIBUSB_ERROR_NO_DEVICE, {}}}, true,
         "the cable was unplugged (LIBUSB_ERROR_NO_DEVICE)"},
        {"an input/output error that lasts", {{LIBUSB_ERROR_IO, {}}}, true, "read: LIBUSB_ERROR_IO"},
        {"a stalled endpoint", {{LIBUSB_ERROR_PIPE, {}}}, false, "read: LIBUSB_ERROR_PIPE"},
        {"a packet larger than a read", {{0, count(0, 33)}}, false,
         "read: the cable sent a packet larger than its endpoint's, and its bytes were lost "
         "(LIBUSB_ERROR_OVERFLOW)"},
        {"an input/output error that passes", {{LIBUSB_ERROR_IO, {}}, {0, {7}}}, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.attach();
        rig.queue(c.reads, c.sticky);
        if (!c.failure) {
            EXPECT_EQ(rig.bytes(1), Bytes{7});
            rig.wait_for_reads();
            std::this_thread::sleep_for(UsbLine::kIoGrace + 100ms);
            EXPECT_TRUE(rig.events->failures().empty());
            continue;
        }
        EXPECT_EQ(rig.events->wait_for_failure(), std::vector<std::string>{c.failure});
        rig.line->transmit(0x56);
        std::lock_guard<std::mutex> lock(rig.seen->mutex);
        EXPECT_EQ(rig.seen->closes, 1);
        EXPECT_EQ(rig.seen->closed_in_flight, 0);
        EXPECT_EQ(rig.seen->after_close, 0);
        EXPECT_TRUE(rig.seen->written.empty()) << "nothing sent on a failed line";
    }
}

// --- Writing ---------------------------------------------------------------------------

// Each byte the UART sends is one bulk-OUT transfer with a bound of about
// 1.5 s; one that times out is made again (the cable takes bytes at the
// calculator's pace); a cable that is gone fails the line.
TEST(UsbLine, TransmitsEachByteAndTriesATimeoutAgain) {
    Rig rig;
    rig.attach();
    {
        std::lock_guard<std::mutex> lock(rig.seen->mutex);
        rig.seen->writes = {0, LIBUSB_ERROR_TIMEOUT, 0, LIBUSB_ERROR_NO_DEVICE};
    }
    rig.line->transmit(0x02);
    rig.line->transmit(0x56);
    EXPECT_TRUE(rig.events->failures().empty());
    rig.line->transmit(0x00);
    EXPECT_EQ(rig.events->wait_for_failure(),
              std::vector<std::string>{"the cable was unplugged (LIBUSB_ERROR_NO_DEVICE)"});
    std::lock_guard<std::mutex> lock(rig.seen->mutex);
    EXPECT_EQ(rig.seen->written, (std::vector<Bytes>{{0x02}, {0x56}, {0x56}, {0x00}}));
    for (auto t : rig.seen->write_timeouts) EXPECT_EQ(t, UsbLine::kWriteTimeout);
    EXPECT_EQ(rig.seen->closes, 1);
}

// No modem lines: DCD, DSR and CTS read present, and nothing the UART sets
// (line settings, DTR and RTS) reaches the cable.
TEST(UsbLine, HasNoModemLinesAndNoLineSettings) {
    Rig rig;
    rig.attach();
    EXPECT_EQ(rig.line->inputs(), hw::UART_MSR_DCD | hw::UART_MSR_DSR | hw::UART_MSR_CTS);
    rig.line->configure({9600, 12, 0x03});
    rig.line->set_outputs(0);
    EXPECT_EQ(rig.line->inputs(), hw::UART_MSR_DCD | hw::UART_MSR_DSR | hw::UART_MSR_CTS);
    std::lock_guard<std::mutex> lock(rig.seen->mutex);
    EXPECT_TRUE(rig.seen->written.empty());
}

// --- Letting go --------------------------------------------------------------------------

// release() from any thread, more than once, and from the failure report on
// the reader's own thread (as the platform's fatal end does): the device is
// closed once, with no transfer in flight, and nothing is sent after it.
TEST(UsbLine, ReleaseClosesTheDeviceOnceFromAnyThread) {
    {
        Rig rig;
        rig.attach();
        std::this_thread::sleep_for(50ms);  // a read in flight
        std::thread other([&] { rig.line->release(); });
        rig.line->release();
        other.join();
        rig.line->transmit(0x56);
        std::lock_guard<std::mutex> lock(rig.seen->mutex);
        EXPECT_EQ(rig.seen->closes, 1);
        EXPECT_EQ(rig.seen->closed_in_flight, 0);
        EXPECT_TRUE(rig.seen->written.empty());
    }
    {
        // The events release the line when told of its failure.
        struct Releasing : doubles::EventLog {
            UsbLine *line = nullptr;
            void failed(const std::string &why) override {
                line->release();
                EventLog::failed(why);
            }
        };
        auto seen = std::make_shared<Seen>();
        auto events = std::make_shared<Releasing>();
        UsbLine line(std::make_unique<ScriptedPipe>(32, seen), events);
        events->line = &line;
        line.attach([](uint8_t) {});
        {
            std::lock_guard<std::mutex> lock(seen->mutex);
            seen->reads.push_back({LIBUSB_ERROR_NO_DEVICE, {}});
            seen->changed.notify_all();
        }
        EXPECT_EQ(events->wait_for_failure().size(), 1u);
        std::lock_guard<std::mutex> lock(seen->mutex);
        EXPECT_EQ(seen->closes, 1);
    }
}

}  // namespace
