// The bare two-wire handshake between two processes over a cable file: what
// the cable itself costs, with nothing of a PC, a device model or a program
// around it. It is the benchmark's baseline for Grabvar's line links.
//
//   bare_handshake send CABLE BYTES
//   bare_handshake receive CABLE BYTES [SECONDS]
//   bare_handshake first-bit CABLE ROUNDS SECONDS [unwoken]
//   bare_handshake first-bit-modem FILE ROUNDS SECONDS
//
// The sender plays the calculator (its end of the file) and sends BYTES bytes
// (byte k is k mod 251); the receiver plays the computer with the receiver's
// bit loop: wait for a line to go low, acknowledge on the other line, wait
// for the release, then let go with the release loop of at most 255 writes.
// The receiver stops after SECONDS if it is given, checks every byte and
// prints "BYTES_RECEIVED SECONDS_TAKEN". Each end only loads and stores
// (acquire/release, plain moves on x86): no lock, no sleep, no wake-up, no
// system call while the bytes flow, so it spins for as long as it waits.
//
// The file is the cable file Grabvar uses: per end a state byte (0, 1), a
// change count (4, 8) and a change log of 64 entries (16, 80); an end that
// changes its state stores it in log entry count+1 mod 64 and in its state
// byte, then publishes count+1 with release; the other end consumes the log
// one entry per read, skipping to the oldest kept entry when more than 64
// are unread.
//
// first-bit plays a calculator that starts to send after a long wait, against
// a receiver (Grabvar) on the computer's end: ROUNDS times it waits SECONDS,
// pulls the line of the next bit of 0x83 (a TI-83's machine ID) and spins
// until the receiver answers, then lets go and waits for the answer to end.
// After each change it wakes the computer's end if its sleeper word (144) is
// set, as the cable file's ends do; with unwoken it never wakes anyone, as a
// peer that knows nothing of sleeper words. It prints each answer's time
// from the pull, in microseconds, one line per round. first-bit-modem does
// the same on the far end of the modem lines that slow_modem_lines gives a
// pseudo-terminal (SLOW_MODEM_CABLE=FILE): lines that tell nobody of a
// change.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <linux/futex.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr size_t kBlockSize = 4096;
constexpr uint32_t kLogEntries = 64;
constexpr uint8_t kLineA = 1, kLineB = 2;

struct End {
    size_t state, count, log, sleeper;
};
constexpr End kComputer{0, 4, 16, 144};
constexpr End kCalculator{1, 8, 80, 148};

using Clock = std::chrono::steady_clock;

class Cable {
public:
    Cable(uint8_t *block, const End &mine, const End &theirs)
        : b_(block), mine_(mine), theirs_(theirs) {
        count_ = load_count(mine_);
        seen_ = load_count(theirs_);
        own_ = 0xFF;  // so that the first pull logs a release
        pull(0);
    }

    void pull(uint8_t lines) {
        if (lines == own_) return;
        const uint32_t n = count_ + 1;
        __atomic_store_n(b_ + mine_.log + n % kLogEntries, lines, __ATOMIC_RELAXED);
        __atomic_store_n(b_ + mine_.state, lines, __ATOMIC_RELAXED);
        __atomic_store_n(reinterpret_cast<uint32_t *>(b_ + mine_.count), n, __ATOMIC_RELEASE);
        count_ = n;
        own_ = lines;
    }

    // After a change: wakes the other end if it sleeps on this end's count.
    // The fence keeps the count published above from passing the look at
    // the sleeper word.
    void wake() {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (__atomic_load_n(reinterpret_cast<uint32_t *>(b_ + theirs_.sleeper), __ATOMIC_RELAXED))
            syscall(SYS_futex, b_ + mine_.count, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }

    uint8_t low() {
        const uint32_t c = load_count(theirs_);
        if (c != seen_) {
            if (c - seen_ > kLogEntries) seen_ = c - kLogEntries;
            ++seen_;
        }
        const uint8_t peer =
            __atomic_load_n(b_ + theirs_.log + seen_ % kLogEntries, __ATOMIC_RELAXED);
        return (own_ | peer) & (kLineA | kLineB);
    }

private:
    uint32_t load_count(const End &e) const {
        return __atomic_load_n(reinterpret_cast<uint32_t *>(b_ + e.count), __ATOMIC_ACQUIRE);
    }

    uint8_t *b_;
    End mine_, theirs_;
    uint32_t count_ = 0, seen_ = 0;
    uint8_t own_ = 0;
};

// The far end of slow_modem_lines's two-wire cable: the word at 0 holds the
// lines this end pulls low, the word at 4 the computer's DTR and RTS, each
// set while it does not pull its line.
class ModemFile {
public:
    explicit ModemFile(uint8_t *block) : words_(reinterpret_cast<uint32_t *>(block)) {}
    void pull(uint8_t lines) {
        own_ = lines;
        __atomic_store_n(&words_[0], lines, __ATOMIC_RELEASE);
    }
    void wake() {}
    uint8_t low() const {
        const uint32_t out = __atomic_load_n(&words_[1], __ATOMIC_ACQUIRE);
        return static_cast<uint8_t>(own_ | (out & TIOCM_DTR ? 0 : kLineA) |
                                    (out & TIOCM_RTS ? 0 : kLineB));
    }

private:
    uint32_t *words_;
    uint8_t own_ = 0;
};

uint8_t *map_cable(const char *path) {
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 || ftruncate(fd, kBlockSize) != 0) return nullptr;
    void *p = mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
}

uint8_t pattern(unsigned long k) { return static_cast<uint8_t>(k % 251); }

// The calculator's side: a 1 bit pulls A and waits for B, a 0 bit the other
// way round; then it lets go and waits for the acknowledgement to end.
void send(Cable &c, unsigned long bytes) {
    for (unsigned long k = 0; k < bytes; ++k) {
        uint8_t byte = pattern(k);
        for (int bit = 0; bit < 8; ++bit, byte >>= 1) {
            const uint8_t signal = (byte & 1) ? kLineA : kLineB;
            const uint8_t ack = signal == kLineA ? kLineB : kLineA;
            c.pull(signal);
            while (!(c.low() & ack)) {
            }
            c.pull(0);
            while (c.low() & ack) {
            }
        }
    }
}

// The receiver's bit loop, on line states (a set bit: the line is low).
bool receive_byte(Cable &c, uint8_t &out, std::chrono::steady_clock::time_point stop) {
    uint8_t data = 0;
    for (int bit = 0; bit < 8; ++bit) {
        uint8_t low;
        unsigned spins = 0;
        while ((low = c.low()) == 0) {
            if (++spins % 4096 == 0 && std::chrono::steady_clock::now() >= stop) return false;
        }
        if (low == kLineA) {
            data = static_cast<uint8_t>((data >> 1) | 0x80);
            c.pull(kLineB);
            while (c.low() & kLineA) {
            }
        } else {
            data = static_cast<uint8_t>(data >> 1);
            c.pull(kLineA);
            while (c.low() & kLineB) {
            }
        }
        for (int count = 255; c.low() != 0 && count; --count) c.pull(0);
    }
    out = data;
    return true;
}

// Spins until done(lines low) holds, or gives up after limit.
template <class Lines, class Done>
bool spin_until(Lines &c, Done done, Clock::duration limit) {
    const auto stop = Clock::now() + limit;
    for (unsigned spins = 1; !done(c.low()); ++spins) {
        if (spins % 4096 == 0 && Clock::now() >= stop) return false;
    }
    return true;
}

template <class Lines>
int first_bit(Lines &c, unsigned long rounds, double seconds, bool wake) {
    constexpr uint8_t kFirstByte = 0x83;
    constexpr auto kAnswerLimit = std::chrono::seconds(10);
    for (unsigned long k = 0; k < rounds; ++k) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const uint8_t signal = (kFirstByte >> (k % 8)) & 1 ? kLineA : kLineB;
        const uint8_t ack = signal == kLineA ? kLineB : kLineA;
        const auto start = Clock::now();
        c.pull(signal);
        if (wake) c.wake();
        if (!spin_until(c, [&](uint8_t low) { return (low & ack) != 0; }, kAnswerLimit)) {
            std::fprintf(stderr, "bare_handshake: no answer to bit %lu\n", k);
            return 1;
        }
        const std::chrono::duration<double, std::micro> took = Clock::now() - start;
        c.pull(0);
        if (wake) c.wake();
        if (!spin_until(c, [&](uint8_t low) { return (low & ack) == 0; }, kAnswerLimit)) {
            std::fprintf(stderr, "bare_handshake: the answer to bit %lu does not end\n", k);
            return 1;
        }
        std::printf("%.1f\n", took.count());
        std::fflush(stdout);
    }
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: bare_handshake send CABLE BYTES\n"
                 "       bare_handshake receive CABLE BYTES [SECONDS]\n"
                 "       bare_handshake first-bit CABLE ROUNDS SECONDS [unwoken]\n"
                 "       bare_handshake first-bit-modem FILE ROUNDS SECONDS\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4 || argc > 6) return usage();
    const std::string mode = argv[1];
    const unsigned long bytes = std::strtoul(argv[3], nullptr, 10);
    uint8_t *block = map_cable(argv[2]);
    if (!block) {
        std::fprintf(stderr, "bare_handshake: %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    if (mode == "first-bit-modem" && argc == 5) {
        ModemFile lines(block);
        lines.pull(0);
        return first_bit(lines, bytes, std::strtod(argv[4], nullptr), false);
    }
    if (mode == "first-bit" && argc >= 5) {
        if (argc == 6 && std::string(argv[5]) != "unwoken") return usage();
        Cable c(block, kCalculator, kComputer);
        return first_bit(c, bytes, std::strtod(argv[4], nullptr), argc == 5);
    }
    if (argc > 5) return usage();
    if (mode == "send" && argc == 4) {
        Cable c(block, kCalculator, kComputer);
        send(c, bytes);
        c.pull(0);
        return 0;
    }
    if (mode != "receive") return usage();
    const double seconds = argc == 5 ? std::strtod(argv[4], nullptr) : 1e9;
    Cable c(block, kComputer, kCalculator);
    const auto start = std::chrono::steady_clock::now();
    const auto stop = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(seconds));
    unsigned long k = 0;
    for (uint8_t b; k < bytes && receive_byte(c, b, stop); ++k) {
        if (b != pattern(k)) {
            std::fprintf(stderr, "bare_handshake: byte %lu is 0x%02X, not 0x%02X\n", k, b,
                         pattern(k));
            return 1;
        }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%lu %.6f\n", k, took.count());
    return 0;
}
