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
//   144  computer's end: sleeper word, 32-bit: 1 while it sleeps (or is
//        about to) on the calculator's count, else 0
//   148  calculator's end: sleeper word, the same on the computer's count
//   152  reserved (3944 bytes)
// A file with this layout is the virtual cable that lets the calculator
// simulator run in another process.
//
// An end that sleeps first sets its sleeper word, then looks at the other
// end's count once more; an end that changes publishes its count, then
// looks at the other end's sleeper word and wakes it only when it is set.
// A full fence stands between each of these stores and the load after it,
// so one of the two ends always sees the other's store: no wake-up is lost,
// and a flat-out transfer makes no system call. Every sleep is bounded, so a
// peer that never wakes anyone still works: a millisecond at first, then a
// quarter of the time the other end has been quiet, at most
// CableEnd::kMaxSleep, so that a long wait costs next to nothing.
#ifndef GRABVAR_CONNECTORS_CABLE_H
#define GRABVAR_CONNECTORS_CABLE_H

#include "connectors/lines.h"
#include "connectors/spin_lock.h"

#include <atomic>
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
constexpr size_t kSleeperOffset[2] = {144, 148};
constexpr uint32_t kLogEntries = 64;
}  // namespace cable

// The 4096 bytes of a cable, mapped MAP_SHARED from the cable file or
// anonymously (shared with child processes made by fork after mapping);
// unmapped when the last end using it goes.
class CableBlock {
public:
    // Opens the cable file at path, creating it if needed: a new or empty
    // file is made a cable (4096 zero bytes). A file that is not a cable
    // (of another size, not a plain file, or with something where a cable
    // keeps zeros) is refused and left as it is.
    static OpenResult<std::shared_ptr<CableBlock>> map_file(const std::string &path);
    // A zero-filled block of this process, shared with the children it
    // forks after this.
    static OpenResult<std::shared_ptr<CableBlock>> anonymous();

    // bytes mapped from the file open at fd (kept open for claim()), or
    // anonymously (fd -1).
    CableBlock(uint8_t *bytes, int fd);
    ~CableBlock();
    CableBlock(const CableBlock &) = delete;
    CableBlock &operator=(const CableBlock &) = delete;

    uint8_t *bytes() const { return bytes_; }
    // Takes the given side of a cable file for as long as the block lives:
    // a lock on that side's state byte, as the other programs on the cable
    // see it (fcntl, of this process). False when another program holds it.
    // An anonymous block has no other opener.
    bool claim(CableSide side);
    // Whether the file was cut short under the mapping. The access that
    // then faults (SIGBUS) finds zeros in the file's place, as does every
    // later one: a cable that nobody pulls.
    bool cut() const;

private:
    uint8_t *bytes_;
    int fd_;
    int slot_;  // in the table of mapped files, or -1
};

// One end of a cable block. Thread-safe; reads take no lock.
class CableEnd : public TwoWireEnd {
public:
    // Takes and claims the given side of the cable file at path
    // (CableBlock::map_file, claim); refused when another program has that
    // side. A file cut short while in use is told to events, once.
    static OpenResult<std::unique_ptr<CableEnd>> open_file(const std::string &path,
                                                           CableSide side, Events events);

    // Takes a side of a block: releases both lines (logged as a change if
    // this side still pulled one), clears its sleeper word and starts
    // reading the other side from its current count. The end lets go of its
    // lines when destroyed.
    CableEnd(std::shared_ptr<CableBlock> block, CableSide side, Events events = nullptr);
    ~CableEnd() override;
    CableEnd(const CableEnd &) = delete;
    CableEnd &operator=(const CableEnd &) = delete;

    void pull(uint8_t lines) override;
    // Each read hands over the other end's next logged state, if any. Once
    // the other end has been quiet, and this end has not pulled, for a
    // while, a read first sleeps on the other end's count (the other end's
    // change wakes it at once), so a tight poll loop does not burn a
    // processor; a change already there is never delayed. The sleep is
    // bounded by woken_sleep_bound (poll_backoff.h) of the quiet so far: a
    // millisecond, growing to kMaxSleep while nothing happens.
    // The while adapts, between kMinSpin and kQuietBeforeSleep: it doubles
    // when a change came before it was up, and halves when the change came
    // only after a sleep. Spinning pays when the other end runs on another
    // processor and answers in a moment, and only costs when both ends
    // share one. The clock is read only every few quiet reads. A change
    // made by pull() wakes the other end, if its sleeper word is set, with
    // this end's first quiet run after it (see wake_due_).
    uint8_t low() override;
    void wait_change(std::chrono::microseconds max) override;

    // Lets go of both lines for good, as unplugging the cable would: later
    // pulls are ignored. For the end of the process.
    void release();

    static constexpr std::chrono::microseconds kQuietBeforeSleep{100};
    static constexpr std::chrono::microseconds kMinSpin{1};
    // The longest sleep, reached after four times as long of quiet: what a
    // peer that wakes nobody may wait for its first change to be seen.
    static constexpr std::chrono::milliseconds kMaxSleep{50};

private:
    // Consumes the other end's next logged state if there is one; seen is
    // then the count whose log entry to read. Returns whether it moved.
    bool advance(uint32_t &seen);
    // A read that found nothing new: counts the quiet run and, once it has
    // lasted, sleeps; afterwards advances seen if a change came.
    void quiet_read(uint32_t &seen);
    // A change ended a quiet run: adapts how long the next one spins.
    void changed_after_quiet();
    // Sleeps on the other end's count while it still equals seen, at most
    // max, with this end's sleeper word set.
    void sleep_on_peer(uint32_t seen, std::chrono::nanoseconds max);
    // After a change: wakes the other end if its sleeper word is set.
    void wake_if_sleeping();
    // Tells events, once, when the file has been cut short.
    void check_cut();

    std::shared_ptr<CableBlock> block_;
    CableSide side_;
    const Events events_;
    std::atomic<bool> told_cut_{false};
    uint32_t *const own_count_, *const peer_count_;
    uint32_t *const own_sleeper_, *const peer_sleeper_;
    SpinLock pull_lock_;     // serialises changes of this end's state
    uint32_t count_ = 0;     // this end's change count, under pull_lock_
    std::atomic<uint8_t> own_{0};     // what this end pulls low
    std::atomic<bool> released_{false};
    // A change whose wake-up is still to be looked after. The fence and the
    // look at the other end's sleeper word come when this end's reads have
    // been quiet for a few in a row (or before it sleeps, or lets go): the
    // other end, if it sleeps, is then what this end waits for. Right after
    // the change they would hold this end up until the change had reached
    // the other end, whose answer could then be there before this end's next
    // read: the receiver's release loop, which reads right after its write
    // to see both lines high, would miss that moment and run all its 255
    // writes. In a read they cost a cache miss on the other end's log.
    std::atomic<bool> wake_due_{false};
    std::atomic<uint32_t> seen_{0};   // the other end's count consumed so far
    // The quiet run: reads in a row that found nothing new, with no pull,
    // the time it began (steady clock, ns), and whether it has slept; how
    // long a run spins before it sleeps (ns).
    std::atomic<uint32_t> quiet_reads_{0};
    std::atomic<int64_t> quiet_since_{0};
    std::atomic<bool> slept_{false};
    std::atomic<int64_t> spin_ns_;
};

// A parallel port wired to a two-wire cable as kParallelWiring says: data
// bit 0 drives line A, bit 1 line B (0 pulls low); status 0x20 (paper out)
// set = line A high, 0x10 (select) set = line B high. The other status bits
// read as on an idle port whose unused inputs float high: 0x80, 0x40, 0x08
// and 0x07 set (kStatusOther). Control writes are kept by the port model and
// have no effect on the cable.
class TwoWireParallel : public ParallelLines {
public:
    static constexpr uint8_t kStatusOther =
        static_cast<uint8_t>(~(kParallelWiring.sense_a | kParallelWiring.sense_b));

    explicit TwoWireParallel(TwoWireEnd &end) : end_(end) {}
    void write_data(uint8_t value) override;
    uint8_t read_status() override;
    void write_control(uint8_t value) override;

private:
    TwoWireEnd &end_;
};

// A UART's modem lines wired to a two-wire cable as kModemWiring says: MCR
// DTR drives line A, RTS line B (0 pulls low); MSR DSR set = line A high, CTS
// set = line B high; DCD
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
// a UART's modem lines, on the computer's end of the cable.
OpenResult<Connection> connect_cable(const std::string &path, bool uart, Events events);

}  // namespace pc

#endif
