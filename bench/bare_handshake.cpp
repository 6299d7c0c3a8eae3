// The bare two-wire handshake between two processes over a cable file: what
// the cable itself costs, with nothing of a PC, a device model or a program
// around it. It is the benchmark's baseline for Grabvar's line links.
//
//   bare_handshake send CABLE BYTES
//   bare_handshake receive CABLE BYTES [SECONDS]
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

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr size_t kBlockSize = 4096;
constexpr uint32_t kLogEntries = 64;
constexpr uint8_t kLineA = 1, kLineB = 2;

struct End {
    size_t state, count, log;
};
constexpr End kComputer{0, 4, 16};
constexpr End kCalculator{1, 8, 80};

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

int usage() {
    std::fprintf(stderr,
                 "usage: bare_handshake send CABLE BYTES\n"
                 "       bare_handshake receive CABLE BYTES [SECONDS]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4 || argc > 5) return usage();
    const std::string mode = argv[1];
    const unsigned long bytes = std::strtoul(argv[3], nullptr, 10);
    uint8_t *block = map_cable(argv[2]);
    if (!block) {
        std::fprintf(stderr, "bare_handshake: %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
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
