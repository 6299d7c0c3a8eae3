// The two-wire link cable as shared memory: each end logs every state it
// takes, and the other end reads that log, so a short release is never
// missed even when a reader is descheduled for milliseconds.
//
// Block layout (4096 bytes, zero-filled, little-endian):
//   0    computer's end: lines it pulls low now (bit 0 line A, bit 1 line B)
//   1    calculator's end: the same
//   2    reserved (2 bytes)
//   4    computer's end: change count, 32-bit
//   8    calculator's end: change count, 32-bit
//   12   reserved (4 bytes)
//   16   computer's end: change log, 64 entries; entry count mod 64 holds the
//        state after change number count
//   80   calculator's end: change log
//   144  reserved (3952 bytes)
// A file with this layout is the virtual cable that lets the calculator
// simulator run in another process.
#ifndef GRABVAR_CONNECTORS_CABLE_H
#define GRABVAR_CONNECTORS_CABLE_H

#include "connectors/lines.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace pc {

enum class CableSide { Computer, Calculator };

namespace cable {
constexpr size_t kBlockSize = 4096;
constexpr size_t kStateOffset[2] = {0, 1};   // by CableSide
constexpr size_t kCountOffset[2] = {4, 8};
constexpr size_t kLogOffset[2] = {16, 80};
constexpr uint32_t kLogEntries = 64;
}  // namespace cable

// The 4096 bytes of a cable, mapped MAP_SHARED from the cable file or
// anonymously (shared with child processes made by fork after mapping);
// unmapped when the last end using it goes.
class CableBlock {
public:
    // Opens the cable file at path, creating it if needed and growing it to
    // 4096 bytes if shorter. On failure returns null and sets *error (if
    // given) to the system's reason, e.g. "No such file or directory".
    static std::shared_ptr<CableBlock> map_file(const std::string &path, std::string *error);
    // A zero-filled block of this process; throws std::system_error when
    // there is no memory for it.
    static std::shared_ptr<CableBlock> anonymous();

    explicit CableBlock(uint8_t *bytes) : bytes_(bytes) {}
    ~CableBlock();
    CableBlock(const CableBlock &) = delete;
    CableBlock &operator=(const CableBlock &) = delete;

    uint8_t *bytes() const { return bytes_; }

private:
    uint8_t *bytes_;
};

// One end of a cable block. Thread-safe.
class CableEnd : public TwoWireEnd {
public:
    // Takes the given side of the cable file at path (CableBlock::map_file).
    static std::unique_ptr<CableEnd> open_file(const std::string &path, CableSide side,
                                               std::string *error);

    // Takes a side of a block: releases both lines (logged as a change if
    // this side still pulled one) and starts reading the other side from its
    // current count. The end lets go of its lines when destroyed.
    CableEnd(std::shared_ptr<CableBlock> block, CableSide side);
    ~CableEnd() override;
    CableEnd(const CableEnd &) = delete;
    CableEnd &operator=(const CableEnd &) = delete;

    void pull(uint8_t lines) override;
    // Each read hands over the other end's next logged state, if any. Once
    // the other end has been quiet, and this end has not pulled, for
    // kQuietBeforeSleep, a read first sleeps on the other end's count for at
    // most a millisecond (the other end's change wakes it), so a tight poll
    // loop does not burn a processor; a change already there is never
    // delayed.
    uint8_t low() override;
    void wait_change(std::chrono::microseconds max) override;

    // Lets go of both lines for good, as unplugging the cable would: later
    // pulls are ignored. For the end of the process.
    void release();

    static constexpr std::chrono::microseconds kQuietBeforeSleep{100};

private:
    // Loads the other end's count and consumes one change if there is one;
    // returns whether it did.
    bool advance_locked();
    // Sleeps on the other end's count while it still equals seen, at most
    // max (itself at most a millisecond).
    void sleep_on_peer(uint32_t seen, std::chrono::microseconds max);

    std::shared_ptr<CableBlock> block_;
    CableSide side_;
    std::mutex mutex_;
    uint8_t own_ = 0;        // what this end pulls low
    uint32_t count_ = 0;     // this end's change count
    uint32_t seen_ = 0;      // the other end's count consumed so far
    unsigned quiet_reads_ = 0;  // reads in a row that found nothing new, with no pull (up to 2)
    std::chrono::steady_clock::time_point quiet_since_;
    bool released_ = false;
};

// A parallel port wired to a two-wire cable: data bit 0 drives line A, bit 1
// line B (0 pulls low); status 0x20 (paper out) set = line A high, 0x10
// (select) set = line B high. The other status bits read as on an idle port
// whose unused inputs float high: 0x80, 0x40, 0x08 and 0x07 set
// (kStatusOther). Control writes are kept by the port model and have no
// effect on the cable.
class TwoWireParallel : public ParallelLines {
public:
    static constexpr uint8_t kStatusA = hw::PARPORT_STATUS_PAPEROUT;
    static constexpr uint8_t kStatusB = hw::PARPORT_STATUS_SELECT;
    static constexpr uint8_t kStatusOther = static_cast<uint8_t>(~(kStatusA | kStatusB));

    explicit TwoWireParallel(TwoWireEnd &end) : end_(end) {}
    void write_data(uint8_t value) override;
    uint8_t read_status() override;
    void write_control(uint8_t value) override;

private:
    TwoWireEnd &end_;
};

// A UART's modem lines wired to a two-wire cable: MCR DTR drives line A, RTS
// line B (0 pulls low); MSR DSR set = line A high, CTS set = line B high; DCD
// and RI never present. The data path goes nowhere: transmitted bytes are
// dropped, nothing is received, line settings are ignored.
class TwoWireModem : public SerialLine {
public:
    explicit TwoWireModem(TwoWireEnd &end) : end_(end) {}
    void attach(Sink sink) override;
    void transmit(uint8_t byte) override;
    void configure(const LineSettings &settings) override;
    void set_outputs(uint8_t mcr_bits) override;
    uint8_t inputs() override;

private:
    TwoWireEnd &end_;
};

// The cable file at path as a connector: the parallel port's pins, or (uart)
// a UART's modem lines, on the computer's end of the cable. On failure the
// connection is empty and *error holds the reason.
Connection connect_cable(const std::string &path, bool uart, std::string *error);

}  // namespace pc

#endif
