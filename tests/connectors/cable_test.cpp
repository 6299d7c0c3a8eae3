// The virtual cable: its line logic across processes and threads, the change
// log with its overrun rule, and the file layout byte by byte.
#include "support/eventually.h"
#include "support/process.h"
#include "handshake.h"

#include "connectors/cable.h"
#include "doubles/cable_pair.h"
#include "doubles/line_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using support::TempDir;
using pc::CableEnd;
using doubles::CablePair;
using pc::CableSide;
using pc::TwoWireEnd;

constexpr uint8_t A = TwoWireEnd::kLineA;
constexpr uint8_t B = TwoWireEnd::kLineB;

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

void put_le32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::unique_ptr<CableEnd> open_end(const std::string &path, CableSide side) {
    auto end = CableEnd::open_file(path, side, doubles::event_log());
    EXPECT_TRUE(end) << end.error().reason;
    return end ? std::move(end.value()) : nullptr;
}

// --- Handshake across two processes ------------------------------------------

struct Jittery {
    bool calculator;
    bool computer;
};

class CableHandshake : public ::testing::TestWithParam<Jittery> {};

// 2000 bytes each way with the full four-phase handshake per bit: the
// calculator (child process, which may open the file first and start at
// once) sends, then the computer (this process) sends,
// while one end is descheduled at random moments. A missed short release
// leaves both ends waiting, which the deadlines turn into a failure.
TEST_P(CableHandshake, BytesBothWaysAcrossProcesses) {
    TempDir dir;
    const std::string path = dir.file("cable");
    const size_t n = 2000;
    const auto from_calc = handshake::pattern(n, 1);
    const auto from_computer = handshake::pattern(n, 2);
    const Jittery jittery = GetParam();

    support::Process calculator([&] {
        auto end = open_end(path, CableSide::Calculator);
        if (!end) return 10;
        handshake::Waiter wait(100s);
        handshake::Jitter jitter(jittery.calculator, 11);
        handshake::Calculator calc(*end, wait, jitter);
        for (uint8_t b : from_calc) {
            if (!calc.put(b)) return 11;
        }
        for (uint8_t expected : from_computer) {
            uint8_t b = 0;
            if (!calc.get(b)) return 12;
            if (b != expected) return 13;
        }
        return 0;
    });

    auto end = open_end(path, CableSide::Computer);
    ASSERT_TRUE(end);
    pc::TwoWireParallel port(*end);
    handshake::Waiter wait(100s);
    handshake::Jitter jitter(jittery.computer, 12);
    handshake::Computer computer([&](uint8_t v) { port.write_data(v); },
                                 [&] { return port.read_status(); }, wait, jitter);
    size_t received = 0;
    for (uint8_t expected : from_calc) {
        uint8_t b = 0;
        ASSERT_TRUE(computer.get(b)) << "stalled at byte " << received;
        ASSERT_EQ(b, expected) << "byte " << received;
        ++received;
    }
    for (uint8_t b : from_computer) ASSERT_TRUE(computer.put(b));
    const support::Exit r = calculator.wait(200s);
    EXPECT_EQ(r.status, 0) << "calculator end failed (10 open, 11 send, 12 receive, 13 wrong byte)";
}

INSTANTIATE_TEST_SUITE_P(, CableHandshake,
                         ::testing::Values(Jittery{true, false}, Jittery{false, true}),
                         [](const auto &info) {
                             return std::string(info.param.calculator ? "CalculatorDescheduled"
                                                                      : "ComputerDescheduled");
                         });

// --- Change log ----------------------------------------------------------------

// A release between two pulls that the reader did not look at in time is
// still handed over, in order.
TEST(CableLog, ShortReleaseIsSeenInOrder) {
    CablePair cable;
    cable.calculator().pull(A);
    cable.calculator().pull(0);
    cable.calculator().pull(A);
    cable.calculator().pull(B);
    EXPECT_EQ(cable.computer().low(), A);
    EXPECT_EQ(cable.computer().low(), 0);
    EXPECT_EQ(cable.computer().low(), A);
    EXPECT_EQ(cable.computer().low(), B);
    EXPECT_EQ(cable.computer().low(), B);  // nothing new: stays at the latest
}

TEST(CableLog, RewritingTheSameStateIsNoChange) {
    CablePair cable;
    cable.computer().pull(A);
    cable.computer().pull(A);
    cable.computer().pull(A | 0x04);  // bits other than A and B are not lines
    EXPECT_EQ(cable.bytes()[4], 1);
    EXPECT_EQ(cable.bytes()[0], A);
}

TEST(CableLog, LineIsLowWhileEitherEndPullsIt) {
    CablePair cable;
    cable.computer().pull(A);
    cable.calculator().pull(B);
    EXPECT_EQ(cable.computer().low(), A | B);
    EXPECT_EQ(cable.calculator().low(), A | B);
    cable.computer().pull(0);
    EXPECT_EQ(cable.computer().low(), B);
    EXPECT_EQ(cable.calculator().low(), B);
}

// State after change k of the writer in the overrun tests: consecutive
// values differ, so every step is a change.
uint8_t state_after(uint32_t k) { return static_cast<uint8_t>(1 + k % 3); }

// More than 64 unread changes: the reader skips to the oldest entry still in
// the log and then reads the rest in order.
TEST(CableLog, OverrunSkipsToTheOldestEntryKept) {
    CablePair cable;
    const uint32_t changes = 100;
    for (uint32_t k = 1; k <= changes; ++k) cable.calculator().pull(state_after(k));
    for (uint32_t k = changes - 63; k <= changes; ++k) {
        ASSERT_EQ(cable.computer().low(), state_after(k)) << "change " << k;
    }
    EXPECT_EQ(cable.computer().low(), state_after(changes));
}

// Exactly 64 unread changes are all still there.
TEST(CableLog, SixtyFourUnreadChangesAreAllRead) {
    CablePair cable;
    for (uint32_t k = 1; k <= 64; ++k) cable.calculator().pull(state_after(k));
    for (uint32_t k = 1; k <= 64; ++k) ASSERT_EQ(cable.computer().low(), state_after(k)) << k;
}

// Counts are unsigned 32-bit and never reset: reading goes on across the
// wrap from 0xFFFFFFFF to 0.
TEST(CableLog, CountsWrapAround) {
    TempDir dir;
    const std::string path = dir.file("cable");
    std::vector<uint8_t> bytes(4096, 0);
    put_le32(bytes, 8, 0xFFFFFFFEu);  // calculator's count
    write_file(path, bytes);
    auto computer = open_end(path, CableSide::Computer);
    auto calculator = open_end(path, CableSide::Calculator);
    const uint8_t states[] = {A, 0, B, A | B, 0, A};
    for (uint8_t s : states) calculator->pull(s);
    for (uint8_t s : states) EXPECT_EQ(computer->low(), s);
    EXPECT_EQ(le32(read_file(path), 8), 0xFFFFFFFEu + 6);
}

// --- File ------------------------------------------------------------------------

TEST(CableFile, LayoutAfterAFewChanges) {
    TempDir dir;
    const std::string path = dir.file("cable");
    auto computer = open_end(path, CableSide::Computer);
    auto calculator = open_end(path, CableSide::Calculator);
    computer->pull(A);
    computer->pull(A | B);
    computer->pull(B);
    calculator->pull(B);

    const std::vector<uint8_t> b = read_file(path);
    ASSERT_EQ(b.size(), 4096u);
    std::vector<uint8_t> expected(4096, 0);
    expected[0] = B;           // computer's state
    expected[1] = B;           // calculator's state
    put_le32(expected, 4, 3);  // computer's count
    put_le32(expected, 8, 1);  // calculator's count
    expected[16 + 1] = A;      // computer's log, entries 1-3
    expected[16 + 2] = A | B;
    expected[16 + 3] = B;
    expected[80 + 1] = B;      // calculator's log, entry 1
    for (size_t i = 0; i < b.size(); ++i) ASSERT_EQ(b[i], expected[i]) << "offset " << i;
}

TEST(CableFile, LogEntryIsCountModulo64) {
    TempDir dir;
    const std::string path = dir.file("cable");
    auto computer = open_end(path, CableSide::Computer);
    for (uint32_t k = 1; k <= 70; ++k) computer->pull(state_after(k));
    const std::vector<uint8_t> b = read_file(path);
    EXPECT_EQ(le32(b, 4), 70u);
    for (uint32_t k = 7; k <= 70; ++k) EXPECT_EQ(b[16 + k % 64], state_after(k)) << k;
}

// A crashed run left the computer's end pulling both lines. The next run
// opens the file and releases them, logged as a change that a calculator end
// already attached sees.
TEST(CableFile, OpeningReleasesAStaleState) {
    TempDir dir;
    const std::string path = dir.file("cable");
    std::vector<uint8_t> stale(4096, 0);
    stale[0] = A | B;
    put_le32(stale, 4, 5);
    stale[16 + 5] = A | B;
    write_file(path, stale);

    auto calculator = open_end(path, CableSide::Calculator);
    EXPECT_EQ(calculator->low(), A | B);
    auto computer = open_end(path, CableSide::Computer);
    EXPECT_EQ(calculator->low(), 0);
    const std::vector<uint8_t> b = read_file(path);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(le32(b, 4), 6u);
    EXPECT_EQ(b[16 + 6], 0);
}

// Opening starts reading from the other end's current count: old changes
// are not replayed.
TEST(CableFile, OpeningSkipsTheOtherEndsHistory) {
    TempDir dir;
    const std::string path = dir.file("cable");
    auto calculator = open_end(path, CableSide::Calculator);
    calculator->pull(A);
    calculator->pull(0);
    calculator->pull(B);
    auto computer = open_end(path, CableSide::Computer);
    EXPECT_EQ(computer->low(), B);
}

// A file that is not a cable (a typo in a binding names some other file) is
// refused and left exactly as it was; an empty one is made a cable.
TEST(CableFile, OnlyACableFileOrAnEmptyOneIsTaken) {
    std::vector<uint8_t> reserved_used(4096, 0);
    reserved_used[200] = 1;
    std::vector<uint8_t> state_not_lines(4096, 0);
    state_not_lines[0] = 0x40;
    const std::string text = "notes\n";
    const struct {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *reason;
    } refused[] = {
        {"a short file", std::vector<uint8_t>(12, 0),
         "not a cable file (it holds 12 bytes; a cable file holds 4096)"},
        {"a text file", std::vector<uint8_t>(text.begin(), text.end()),
         "not a cable file (it holds 6 bytes; a cable file holds 4096)"},
        {"reserved bytes in use", reserved_used,
         "not a cable file (it holds something where a cable file keeps zeros)"},
        {"a state that is no lines", state_not_lines,
         "not a cable file (it holds something where a cable file keeps zeros)"},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        const std::string path = dir.file("cable");
        write_file(path, r.bytes);
        auto end = CableEnd::open_file(path, CableSide::Computer, doubles::event_log());
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().reason, r.reason);
        EXPECT_EQ(read_file(path), r.bytes);
    }
    TempDir dir;
    auto folder = CableEnd::open_file(dir.path(), CableSide::Computer, doubles::event_log());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().reason, std::strerror(EISDIR));

    const std::string path = dir.file("empty");
    write_file(path, {});
    auto computer = open_end(path, CableSide::Computer);
    ASSERT_TRUE(computer);
    computer->pull(A);
    const std::vector<uint8_t> b = read_file(path);
    ASSERT_EQ(b.size(), 4096u);
    EXPECT_EQ(b[16 + 1], A);
}

// Each end of a cable file is claimed by one program at a time: a second
// computer (or calculator) is refused while the first goes on, and the end
// is free again once the first has let go.
TEST(CableFile, EachEndHasOneProgram) {
    TempDir dir;
    const std::string path = dir.file("cable");
    for (CableSide side : {CableSide::Computer, CableSide::Calculator}) {
        auto first = open_end(path, side);
        ASSERT_TRUE(first);
        support::Process second([&] {
            auto end = CableEnd::open_file(path, side, doubles::event_log());
            if (end) return 10;
            std::fprintf(stderr, "%s", end.error().reason.c_str());
            return end.error().err == EBUSY ? 0 : 11;
        });
        const support::Exit refused = second.wait(std::chrono::seconds(20));
        EXPECT_EQ(refused.status, 0);
        EXPECT_EQ(refused.err, side == CableSide::Computer
                                   ? "its computer's end is in use by another program"
                                   : "its calculator's end is in use by another program");
        first->pull(A);
        first.reset();
        support::Process later([&] { return CableEnd::open_file(path, side, doubles::event_log()) ? 0 : 12; });
        EXPECT_EQ(later.wait(std::chrono::seconds(20)).status, 0);
    }
}

// A cable file cut short while in use faults its mapping: the end reads a
// cable nobody pulls, and tells its events once, at its next wait.
TEST(CableFile, AFileCutShortInUseIsTheEndsFailure) {
    TempDir dir;
    const std::string path = dir.file("cable");
    const auto events = doubles::event_log();
    auto opened = CableEnd::open_file(path, CableSide::Computer, events);
    ASSERT_TRUE(opened);
    auto &computer = opened.value();
    auto calculator = open_end(path, CableSide::Calculator);
    calculator->pull(B);
    EXPECT_EQ(computer->low(), B);
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    for (int k = 0; k < 100; ++k) EXPECT_EQ(computer->low(), 0);
    EXPECT_EQ(events->failures(), std::vector<std::string>{"the cable file was cut short while in use"});
}

TEST(CableFile, ClosedEndLetsGoOfItsLines) {
    TempDir dir;
    const std::string path = dir.file("cable");
    auto calculator = open_end(path, CableSide::Calculator);
    auto computer = open_end(path, CableSide::Computer);
    computer->pull(A | B);
    EXPECT_EQ(calculator->low(), A | B);
    computer.reset();
    EXPECT_EQ(calculator->low(), 0);
}

// For an exit that skips destructors: release() lets go of the lines, as a
// logged change, and later pulls are ignored.
TEST(CableFile, ReleaseLetsGoOfTheLinesForGood) {
    TempDir dir;
    const std::string path = dir.file("cable");
    auto calculator = open_end(path, CableSide::Calculator);
    auto computer = open_end(path, CableSide::Computer);
    computer->pull(A);
    computer->release();
    computer->pull(B);
    EXPECT_EQ(calculator->low(), A);
    EXPECT_EQ(calculator->low(), 0);
    EXPECT_EQ(calculator->low(), 0);
}

TEST(CableFile, OpenFailureGivesTheSystemsReason) {
    TempDir dir;
    auto missing = CableEnd::open_file(dir.file("missing/cable"),
                                       CableSide::Computer, doubles::event_log());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().reason, std::strerror(ENOENT));
    EXPECT_EQ(missing.error().err, ENOENT);
}

// --- Waiting -----------------------------------------------------------------------

TEST(CableWait, WaitChangeWakesOnTheOtherEndsChange) {
    CablePair cable;
    std::thread later([&] {
        std::this_thread::sleep_for(20ms);
        cable.calculator().pull(A);
    });
    const auto start = std::chrono::steady_clock::now();
    while (cable.computer().low() != A) cable.computer().wait_change(10s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    later.join();
}

TEST(CableWait, WaitChangeReturnsAtOnceForAnUnreadChange) {
    CablePair cable;
    cable.calculator().pull(B);
    const auto start = std::chrono::steady_clock::now();
    cable.computer().wait_change(30s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(cable.computer().low(), B);
}

TEST(CableWait, WaitChangeIsBounded) {
    CablePair cable;
    cable.computer().wait_change(2ms);  // returns although nothing changes
    EXPECT_EQ(cable.computer().low(), 0);
}

// A long idle poll makes reads sleep on the other end's count; a change is
// still handed over by the next read, whether it came before the read or
// while it slept.
TEST(CableWait, IdlePollingStillSeesEveryChange) {
    CablePair cable;
    for (int i = 0; i < 1100; ++i) ASSERT_EQ(cable.computer().low(), 0);
    cable.calculator().pull(A);
    EXPECT_EQ(cable.computer().low(), A);
    for (int i = 0; i < 1100; ++i) ASSERT_EQ(cable.computer().low(), A);
    std::thread other([&] {
        cable.calculator().pull(0);
        cable.calculator().pull(B);
    });
    std::vector<uint8_t> seen;
    handshake::Waiter wait(60s);
    EXPECT_TRUE(wait.until([&] {
        const uint8_t now = cable.computer().low();
        if (now != A && (seen.empty() || seen.back() != now)) seen.push_back(now);
        return now == B;
    }));
    EXPECT_EQ(seen, (std::vector<uint8_t>{0, B}));  // the release was not skipped
    other.join();
}

// --- Sleeper words -------------------------------------------------------------------

// A foreign end on the raw block, as another program's implementation of the
// cable file would be: it sleeps on a count with the futex system call, with
// or without its sleeper word set, and changes its state without waking
// anyone.
class RawEnd {
public:
    RawEnd(const CablePair &cable, size_t count_at, size_t sleeper_at, size_t log_at, size_t state_at)
        : bytes_(const_cast<uint8_t *>(cable.bytes())),
          count_at_(count_at), sleeper_at_(sleeper_at), log_at_(log_at), state_at_(state_at) {}

    uint32_t *word(size_t at) const { return reinterpret_cast<uint32_t *>(bytes_ + at); }

    // Sleeps on the other end's count at other_count_at while it holds its
    // present value, at most timeout; the sleeper word says so if announce.
    // Returns 0 when woken, or the error (ETIMEDOUT; EAGAIN when the count
    // had already moved).
    int sleep(size_t other_count_at, bool announce, std::chrono::milliseconds timeout) {
        uint32_t *count = word(other_count_at);
        const uint32_t now = __atomic_load_n(count, __ATOMIC_SEQ_CST);
        if (announce) __atomic_store_n(word(sleeper_at_), 1, __ATOMIC_SEQ_CST);
        const long long ns = std::chrono::nanoseconds(timeout).count();
        timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        const long r = syscall(SYS_futex, count, FUTEX_WAIT, now, &t, nullptr, 0);
        const int err = r == 0 ? 0 : errno;
        __atomic_store_n(word(sleeper_at_), 0, __ATOMIC_SEQ_CST);
        return err;
    }

    // A logged change with no wake-up.
    void change(uint8_t state) {
        const uint32_t n = __atomic_load_n(word(count_at_), __ATOMIC_RELAXED) + 1;
        __atomic_store_n(bytes_ + log_at_ + n % 64, state, __ATOMIC_RELAXED);
        __atomic_store_n(bytes_ + state_at_, state, __ATOMIC_RELAXED);
        __atomic_store_n(word(count_at_), n, __ATOMIC_RELEASE);
    }

private:
    uint8_t *bytes_;
    size_t count_at_, sleeper_at_, log_at_, state_at_;
};

RawEnd raw_calculator(const CablePair &cable) { return RawEnd(cable, 8, 148, 80, 1); }

// An end that sleeps says so in its sleeper word (computer's at 144), and
// clears it when it wakes.
TEST(CableSleeper, SleepingEndSetsItsSleeperWord) {
    CablePair cable;
    RawEnd block = raw_calculator(cable);
    auto sleeper = [&](size_t at) { return __atomic_load_n(block.word(at), __ATOMIC_SEQ_CST); };
    std::atomic<bool> woke{false};
    std::thread waiting([&] {
        cable.computer().wait_change(30s);
        woke = true;
    });
    EXPECT_TRUE(support::eventually([&] { return sleeper(144) == 1; }));
    cable.calculator().pull(A);
    waiting.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(sleeper(144), 0u);
    EXPECT_EQ(sleeper(148), 0u) << "the calculator's end never slept";
}

// A change wakes the other end only when its sleeper word is set; the wake
// comes once the changing end waits for the answer (its reads find nothing
// new). Without the word the sleeper is left to its own bounded sleep.
TEST(CableSleeper, AChangeWakesOnlyAnAnnouncedSleeper) {
    for (const bool announce : {true, false}) {
        SCOPED_TRACE(announce ? "sleeper word set" : "sleeper word clear");
        CablePair cable;
        RawEnd calculator = raw_calculator(cable);
        int result = EAGAIN;
        uint8_t state = 0;
        // The change may come before the sleep begins; then try again.
        for (int attempt = 0; attempt < 50 && result == EAGAIN; ++attempt) {
            std::atomic<bool> finished{false};
            std::thread sleeping([&] {
                result = calculator.sleep(4, announce, announce ? 20000ms : 300ms);
                finished = true;
            });
            if (announce) {
                EXPECT_TRUE(support::eventually(
                    [&] { return __atomic_load_n(calculator.word(148), __ATOMIC_SEQ_CST) == 1; }));
            }
            std::this_thread::sleep_for(20ms);
            state = state == A ? B : A;
            cable.computer().pull(state);
            while (!finished) cable.computer().low();
            sleeping.join();
        }
        EXPECT_EQ(result, announce ? 0 : ETIMEDOUT);
    }
}

// A peer that never wakes anyone is still seen by an end that has gone to
// sleep on it, through its bounded sleeps: after a short quiet, and after
// one long enough for the bound to have grown to its largest.
TEST(CableSleeper, APeerThatNeverWakesIsStillSeen) {
    for (const std::chrono::milliseconds quiet : {20ms, 8 * CableEnd::kMaxSleep}) {
        SCOPED_TRACE(std::to_string(quiet.count()) + " ms quiet");
        CablePair cable;
        RawEnd calculator = raw_calculator(cable);
        const auto quiet_until = std::chrono::steady_clock::now() + quiet;
        while (std::chrono::steady_clock::now() < quiet_until) ASSERT_EQ(cable.computer().low(), 0);
        std::thread changing([&] {
            std::this_thread::sleep_for(5ms);
            calculator.change(B);
        });
        EXPECT_TRUE(support::eventually([&] { return cable.computer().low() == B; }));
        changing.join();
    }
}

// --- In-process pair ---------------------------------------------------------------

// The same handshake between two threads of one process, each end reading
// in a tight loop (which makes the idle reads sleep on the other's count).
TEST(CablePairHandshake, BytesBothWaysBetweenThreads) {
    CablePair cable;
    const size_t n = 500;
    const auto from_calc = handshake::pattern(n, 3);
    const auto from_computer = handshake::pattern(n, 4);
    int calc_result = -1;
    std::thread calculator([&] {
        handshake::Waiter wait(100s);
        handshake::Jitter jitter(true, 5);
        handshake::Calculator calc(cable.calculator(), wait, jitter);
        for (uint8_t b : from_calc) {
            if (!calc.put(b)) {
                calc_result = 1;
                return;
            }
        }
        std::vector<uint8_t> got(n);
        for (uint8_t &b : got) {
            if (!calc.get(b)) {
                calc_result = 2;
                return;
            }
        }
        calc_result = got == from_computer ? 0 : 3;
    });
    pc::TwoWireParallel port(cable.computer());
    handshake::Waiter wait(100s);
    handshake::Jitter jitter(false);
    handshake::Computer computer([&](uint8_t v) { port.write_data(v); },
                                 [&] { return port.read_status(); }, wait, jitter);
    std::vector<uint8_t> got(n);
    bool ok = true;
    for (uint8_t &b : got) ok = ok && computer.get(b);
    for (uint8_t b : from_computer) ok = ok && computer.put(b);
    calculator.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, from_calc);
    EXPECT_EQ(calc_result, 0);
}

TEST(CablePairHandshake, ForkedChildSharesTheBlock) {
    CablePair cable;
    support::Process child([&] {
        cable.calculator().pull(A);
        handshake::Waiter wait(60s);
        return wait.until([&] { return (cable.calculator().low() & B) != 0; }) ? 0 : 1;
    });
    handshake::Waiter wait(60s);
    EXPECT_TRUE(wait.until([&] { return cable.computer().low() == A; }));
    cable.computer().pull(B);
    EXPECT_EQ(child.wait().status, 0);
}

}  // namespace
