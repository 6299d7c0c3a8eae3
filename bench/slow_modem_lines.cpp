// Preloaded into grabvar by the benchmark (LD_PRELOAD): gives a
// pseudo-terminal the modem lines of a USB serial adapter, whose every
// modem-line read is a slow round trip.
//
// TIOCMGET, TIOCMBIS and TIOCMBIC that the terminal refuses (a pty has no
// modem lines) are answered here instead: carrier, DSR and CTS present, DTR
// and RTS as last set. Each TIOCMGET first waits SLOW_MODEM_US microseconds
// and is counted in the 8-byte file SLOW_MODEM_COUNT (little-endian), which
// the benchmark reads afterwards; the count survives an exit that skips
// destructors.
//
// With SLOW_MODEM_CABLE set to a file, the modem lines are a two-wire cable
// on DTR/RTS and DSR/CTS whose far end is that file, as bare_handshake's
// first-bit-modem plays it: its 32-bit word at 0 holds the lines the far end
// pulls low (bit 0 line A, bit 1 line B), the word at 4 the outputs set here
// (TIOCM_DTR, TIOCM_RTS). A line reads high (DSR for A, CTS for B) while
// neither end pulls it; carrier reads present. Nothing tells grabvar of a
// change: it has to poll, as on a real port.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

namespace {

using IoctlFn = int (*)(int, unsigned long, ...);

std::atomic<int> outputs{0};  // DTR/RTS as set through this shim

// The far end of SLOW_MODEM_CABLE: the lines it pulls, and the outputs.
uint32_t *cable() {
    static uint32_t *const words = [] () -> uint32_t * {
        const char *path = std::getenv("SLOW_MODEM_CABLE");
        if (!path) return nullptr;
        const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ftruncate(fd, 2 * sizeof(uint32_t)) != 0) return nullptr;
        void *p = mmap(nullptr, 2 * sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        return p == MAP_FAILED ? nullptr : static_cast<uint32_t *>(p);
    }();
    return words;
}

// DSR and CTS as the two-wire cable gives them.
int cable_inputs(const uint32_t *words, int out) {
    const uint32_t far = __atomic_load_n(&words[0], __ATOMIC_ACQUIRE);
    return ((far & 1) || !(out & TIOCM_DTR) ? 0 : TIOCM_DSR) |
           ((far & 2) || !(out & TIOCM_RTS) ? 0 : TIOCM_CTS);
}

uint64_t *counter() {
    static uint64_t *const word = [] () -> uint64_t * {
        const char *path = std::getenv("SLOW_MODEM_COUNT");
        if (!path) return nullptr;
        const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ftruncate(fd, sizeof(uint64_t)) != 0) return nullptr;
        void *p = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        return p == MAP_FAILED ? nullptr : static_cast<uint64_t *>(p);
    }();
    return word;
}

void wait_cost() {
    static const long us = [] {
        const char *text = std::getenv("SLOW_MODEM_US");
        return text ? std::strtol(text, nullptr, 10) : 0L;
    }();
    if (us <= 0) return;
    timespec t{us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) __THROW {
    static const IoctlFn real = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    const bool modem = request == TIOCMGET || request == TIOCMBIS || request == TIOCMBIC;
    if (request == TIOCMGET) {
        wait_cost();
        if (uint64_t *n = counter()) __atomic_fetch_add(n, 1, __ATOMIC_RELAXED);
    }
    const int result = real(fd, request, arg);
    if (result == 0 || !modem || (errno != EINVAL && errno != ENOTTY)) return result;
    int *bits = static_cast<int *>(arg);
    uint32_t *const words = cable();
    if (request == TIOCMGET) {
        const int out = outputs;
        *bits = TIOCM_CAR | out | (words ? cable_inputs(words, out) : TIOCM_DSR | TIOCM_CTS);
        return 0;
    }
    const int out = request == TIOCMBIS ? outputs.fetch_or(*bits & (TIOCM_DTR | TIOCM_RTS)) |
                                              (*bits & (TIOCM_DTR | TIOCM_RTS))
                                        : outputs.fetch_and(~*bits) & ~*bits;
    if (words) __atomic_store_n(&words[1], static_cast<uint32_t>(out), __ATOMIC_RELEASE);
    return 0;
}
