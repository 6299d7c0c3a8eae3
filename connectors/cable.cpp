// The two-wire cable over a shared block: the change-log protocol, the cable
// file and the adapters that wire it to a parallel port or a UART's modem
// lines.
#include "connectors/cable.h"

#include "connectors/kinds.h"
#include "connectors/poll_backoff.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pc {

namespace {

CableSide other(CableSide side) {
    return side == CableSide::Computer ? CableSide::Calculator : CableSide::Computer;
}

size_t index(CableSide side) { return side == CableSide::Computer ? 0 : 1; }

// The fields of one end in a block.
uint32_t *count_word(const CableBlock &b, CableSide side) {
    return reinterpret_cast<uint32_t *>(b.bytes() + cable::kCountOffset[index(side)]);
}
uint32_t *sleeper_word(const CableBlock &b, CableSide side) {
    return reinterpret_cast<uint32_t *>(b.bytes() + cable::kSleeperOffset[index(side)]);
}
uint8_t *state_byte(const CableBlock &b, CableSide side) {
    return b.bytes() + cable::kStateOffset[index(side)];
}
uint8_t *log_entry(const CableBlock &b, CableSide side, uint32_t count) {
    return b.bytes() + cable::kLogOffset[index(side)] + count % cable::kLogEntries;
}

// Counts are stored little-endian whatever the host's byte order.
uint32_t to_le(uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap32(v);
#else
    return v;
#endif
}
uint32_t from_le(uint32_t v) { return to_le(v); }

uint32_t load_count(const uint32_t *word, int order = __ATOMIC_ACQUIRE) {
    return from_le(__atomic_load_n(word, order));
}
uint8_t load_byte(const uint8_t *byte) { return __atomic_load_n(byte, __ATOMIC_RELAXED); }
void store_byte(uint8_t *byte, uint8_t value) {
    __atomic_store_n(byte, value, __ATOMIC_RELAXED);
}

// Shared futexes: the other end may be another process mapping the same file.
void futex_wait(uint32_t *word, uint32_t expected_raw, std::chrono::nanoseconds max) {
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(max.count() / 1000000000);
    timeout.tv_nsec = static_cast<long>(max.count() % 1000000000);
    syscall(SYS_futex, word, FUTEX_WAIT, expected_raw, &timeout, nullptr, 0);
}
void futex_wake(uint32_t *word) { syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

// Quiet reads before the first look at the clock, and between two looks (a
// read costs some ten nanoseconds, a look at the clock twice that).
constexpr uint32_t kReadsPerClockCheck = 16;

uint8_t *map_block(int fd) {
    void *p = mmap(nullptr, cable::kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
}

// Whether the block holds only what a cable may: its reserved bytes zero,
// and in each state byte and log entry no bit beyond the two lines.
bool looks_like_a_cable(const uint8_t *b) {
    auto zero = [b](size_t from, size_t to) {
        return std::all_of(b + from, b + to, [](uint8_t c) { return c == 0; });
    };
    auto lines_only = [b](size_t from, size_t to) {
        return std::all_of(b + from, b + to, [](uint8_t c) { return (c & ~3u) == 0; });
    };
    return lines_only(0, 2) && zero(2, 4) && zero(12, 16) && lines_only(16, 144) &&
           zero(152, cable::kBlockSize);
}

// --- Files cut short under their mapping ------------------------------------------
//
// A cable file truncated while mapped (by hand, or a disk that went away)
// makes the next access of its bytes fault with SIGBUS. The handler puts
// zeros in the file's place, so that the access that faulted goes on, and
// marks the block; the end tells its events at its next wait. A fault
// anywhere else is left to the action there was before.

constexpr int kMappedSlots = 16;
std::atomic<uint8_t *> mapped_start[kMappedSlots];
std::atomic<bool> mapped_cut[kMappedSlots];
struct sigaction bus_before;

void on_bus(int sig, siginfo_t *info, void *context) {
    const auto *at = static_cast<const uint8_t *>(info->si_addr);
    for (int k = 0; k < kMappedSlots; ++k) {
        uint8_t *start = mapped_start[k].load();
        if (start && at >= start && at < start + cable::kBlockSize) {
            // mmap is a plain system call here, safe in a handler.
            mmap(start, cable::kBlockSize, PROT_READ | PROT_WRITE,
                 MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            mapped_cut[k].store(true);
            return;
        }
    }
    if (bus_before.sa_flags & SA_SIGINFO) {
        bus_before.sa_sigaction(sig, info, context);
        return;
    }
    // The action there was before takes the fault when the access runs again.
    sigaction(SIGBUS, &bus_before, nullptr);
}

int watch_mapping(uint8_t *bytes) {
    static const bool installed = [] {
        struct sigaction act {};
        act.sa_sigaction = on_bus;
        act.sa_flags = SA_SIGINFO;
        sigemptyset(&act.sa_mask);
        return sigaction(SIGBUS, &act, &bus_before) == 0;
    }();
    if (!installed) return -1;
    for (int k = 0; k < kMappedSlots; ++k) {
        uint8_t *free_slot = nullptr;
        if (mapped_start[k].compare_exchange_strong(free_slot, bytes)) {
            mapped_cut[k].store(false);  // nothing has touched the new mapping yet
            return k;
        }
    }
    return -1;
}

}  // namespace

// --- The block ---------------------------------------------------------------

CableBlock::CableBlock(uint8_t *bytes, int fd)
    : bytes_(bytes), fd_(fd), slot_(fd >= 0 ? watch_mapping(bytes) : -1) {}

CableBlock::~CableBlock() {
    if (slot_ >= 0) mapped_start[slot_].store(nullptr);
    munmap(bytes_, cable::kBlockSize);
    if (fd_ >= 0) ::close(fd_);
}

OpenResult<std::shared_ptr<CableBlock>> CableBlock::map_file(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return open_error(errno);
    auto fail = [fd](OpenError error) {
        ::close(fd);
        return error;
    };
    struct stat st {};
    if (fstat(fd, &st) != 0) return fail(open_error(errno));
    if (!S_ISREG(st.st_mode)) return fail({"not a cable file (not a plain file)", EINVAL});
    const auto size = static_cast<off_t>(cable::kBlockSize);
    if (st.st_size != 0 && st.st_size != size) {
        return fail({"not a cable file (it holds " + std::to_string(st.st_size) +
                         " bytes; a cable file holds " + std::to_string(size) + ")",
                     EINVAL});
    }
    if (st.st_size == 0 && ftruncate(fd, size) != 0) return fail(open_error(errno));
    uint8_t *bytes = map_block(fd);
    if (!bytes) return fail(open_error(errno));
    // A file that another program may have just made holds zeros there.
    if (!looks_like_a_cable(bytes)) {
        munmap(bytes, cable::kBlockSize);
        return fail({"not a cable file (it holds something where a cable file keeps zeros)", EINVAL});
    }
    return std::make_shared<CableBlock>(bytes, fd);
}

OpenResult<std::shared_ptr<CableBlock>> CableBlock::anonymous() {
    void *p = mmap(nullptr, cable::kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                   -1, 0);
    if (p == MAP_FAILED) return open_error(errno);
    return std::make_shared<CableBlock>(static_cast<uint8_t *>(p), -1);
}

bool CableBlock::claim(CableSide side) {
    if (fd_ < 0) return true;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(cable::kStateOffset[index(side)]);
    lock.l_len = 1;
    // A process's lock, which its end lets go at once: an open-file lock
    // would last as long as the mapping, which an exiting process may keep
    // for a while after it has gone.
    return fcntl(fd_, F_SETLK, &lock) == 0;
}

bool CableBlock::cut() const { return slot_ >= 0 && mapped_cut[slot_].load(std::memory_order_relaxed); }

// --- One end ---------------------------------------------------------------

CableEnd::CableEnd(std::shared_ptr<CableBlock> block, CableSide side, Events events)
    : block_(std::move(block)),
      side_(side),
      events_(std::move(events)),
      own_count_(count_word(*block_, side_)),
      peer_count_(count_word(*block_, other(side_))),
      own_sleeper_(sleeper_word(*block_, side_)),
      peer_sleeper_(sleeper_word(*block_, other(side_))),
      spin_ns_(std::chrono::nanoseconds(kQuietBeforeSleep).count()) {
    std::lock_guard<SpinLock> lock(pull_lock_);
    count_ = load_count(own_count_);
    seen_.store(load_count(peer_count_), std::memory_order_relaxed);
    __atomic_store_n(own_sleeper_, 0, __ATOMIC_SEQ_CST);
    // Whatever a crashed run left pulled is released as a logged change, so
    // the other end sees the release in order.
    if (load_byte(state_byte(*block_, side_)) != 0 ||
        load_byte(log_entry(*block_, side_, count_)) != 0) {
        const uint32_t n = count_ + 1;
        store_byte(log_entry(*block_, side_, n), 0);
        store_byte(state_byte(*block_, side_), 0);
        __atomic_store_n(own_count_, to_le(n), __ATOMIC_SEQ_CST);
        count_ = n;
        if (__atomic_load_n(peer_sleeper_, __ATOMIC_SEQ_CST) != 0) futex_wake(own_count_);
    }
}

// An end that goes away lets go of its lines, as unplugging the cable would.
CableEnd::~CableEnd() {
    pull(0);
    wake_if_sleeping();
}

void CableEnd::release() {
    pull(0);
    wake_if_sleeping();
    released_.store(true, std::memory_order_release);
}

OpenResult<std::unique_ptr<CableEnd>> CableEnd::open_file(const std::string &path,
                                                          CableSide side, Events events) {
    OpenResult<std::shared_ptr<CableBlock>> block = CableBlock::map_file(path);
    if (!block) return block.error();
    if (!block.value()->claim(side)) {
        return OpenError{std::string("its ") +
                             (side == CableSide::Computer ? "computer's" : "calculator's") +
                             " end is in use by another program",
                         EBUSY};
    }
    return std::make_unique<CableEnd>(std::move(block.value()), side, std::move(events));
}

void CableEnd::check_cut() {
    if (!block_->cut() || told_cut_.exchange(true) || !events_) return;
    events_->failed("the cable file was cut short while in use");
}

void CableEnd::pull(uint8_t lines) {
    lines &= kLineA | kLineB;
    // An end that drives its lines is not waiting idly for the other end,
    // even when the value does not change (a poll loop may rewrite it while
    // the other end waits for the loop to end).
    quiet_reads_.store(0, std::memory_order_relaxed);
    // Rewriting the same value is not a change, and needs no lock.
    if (lines == own_.load(std::memory_order_relaxed)) return;
    std::lock_guard<SpinLock> lock(pull_lock_);
    if (released_.load(std::memory_order_acquire) || lines == own_.load(std::memory_order_relaxed))
        return;
    const uint32_t n = count_ + 1;
    store_byte(log_entry(*block_, side_, n), lines);
    store_byte(state_byte(*block_, side_), lines);
    // Publishes both stores above. No barrier follows it here: the look at
    // the sleeper word that must not pass it comes later, behind a fence.
    __atomic_store_n(own_count_, to_le(n), __ATOMIC_RELEASE);
    count_ = n;
    own_.store(lines, std::memory_order_relaxed);
    wake_due_.store(true, std::memory_order_relaxed);
}

void CableEnd::wake_if_sleeping() {
    if (!wake_due_.load(std::memory_order_relaxed)) return;
    wake_due_.store(false, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (__atomic_load_n(peer_sleeper_, __ATOMIC_RELAXED) != 0) futex_wake(own_count_);
}

bool CableEnd::advance(uint32_t &seen) {
    for (;;) {
        const uint32_t c = load_count(peer_count_);
        if (c == seen) return false;
        // Entries older than the last 64 have been overwritten: skip to the
        // oldest one still in the log.
        const uint32_t next = c - seen > cable::kLogEntries ? c - cable::kLogEntries + 1 : seen + 1;
        // Another thread reading this end may have moved first; then look
        // again from where it got to.
        if (seen_.compare_exchange_weak(seen, next, std::memory_order_relaxed)) {
            seen = next;
            return true;
        }
    }
}

void CableEnd::quiet_read(uint32_t &seen) {
    const uint32_t n = quiet_reads_.load(std::memory_order_relaxed) + 1;
    quiet_reads_.store(n, std::memory_order_relaxed);
    // A quiet run begins with the kReadsPerClockCheck-th quiet read in a
    // row: a loop that reads and pulls in turn, or whose other end answers
    // at once, never pays for the clock, nor for the look at the other end's
    // sleeper word that a change of this end calls for. That look comes here,
    // when this end is waiting for the other end's answer, which may be
    // asleep.
    if (n < kReadsPerClockCheck) return;
    if (n == kReadsPerClockCheck) {
        check_cut();
        wake_if_sleeping();
        quiet_since_.store(steady_ns(), std::memory_order_relaxed);
        slept_.store(false, std::memory_order_relaxed);
        return;
    }
    if (n % kReadsPerClockCheck != 0) return;
    const int64_t quiet = steady_ns() - quiet_since_.load(std::memory_order_relaxed);
    if (quiet < spin_ns_.load(std::memory_order_relaxed)) return;
    sleep_on_peer(seen, woken_sleep_bound(std::chrono::nanoseconds(quiet), kMaxSleep));
    slept_.store(true, std::memory_order_relaxed);
    if (advance(seen)) changed_after_quiet();
}

void CableEnd::changed_after_quiet() {
    const uint32_t n = quiet_reads_.load(std::memory_order_relaxed);
    quiet_reads_.store(0, std::memory_order_relaxed);
    if (n < kReadsPerClockCheck) return;  // no quiet run
    const int64_t spin = spin_ns_.load(std::memory_order_relaxed);
    const int64_t next = slept_.load(std::memory_order_relaxed)
                             ? std::max<int64_t>(spin / 2, std::chrono::nanoseconds(kMinSpin).count())
                             : std::min<int64_t>(spin * 2, std::chrono::nanoseconds(kQuietBeforeSleep).count());
    spin_ns_.store(next, std::memory_order_relaxed);
}

uint8_t CableEnd::low() {
    uint32_t seen = seen_.load(std::memory_order_relaxed);
    if (advance(seen)) {
        if (quiet_reads_.load(std::memory_order_relaxed) != 0) changed_after_quiet();
    } else {
        quiet_read(seen);
    }
    // Always the log entry, never the state byte: the state byte is stored
    // before the count that publishes it.
    const uint8_t peer = load_byte(log_entry(*block_, other(side_), seen));
    return (own_.load(std::memory_order_relaxed) | peer) & (kLineA | kLineB);
}

void CableEnd::wait_change(std::chrono::microseconds max) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + max;
    const uint32_t seen = seen_.load(std::memory_order_relaxed);
    for (;;) {
        if (load_count(peer_count_) != seen) return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return;
        sleep_on_peer(seen, std::min<std::chrono::nanoseconds>(
                                deadline - now, woken_sleep_bound(now - start, kMaxSleep)));
    }
}

void CableEnd::sleep_on_peer(uint32_t seen, std::chrono::nanoseconds max) {
    wake_if_sleeping();
    __atomic_store_n(own_sleeper_, to_le(1), __ATOMIC_RELAXED);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (load_count(peer_count_, __ATOMIC_RELAXED) == seen) futex_wait(peer_count_, to_le(seen), max);
    __atomic_store_n(own_sleeper_, 0, __ATOMIC_RELEASE);
}

// --- Adapters --------------------------------------------------------------

void TwoWireParallel::write_data(uint8_t value) { end_.pull(kParallelWiring.pulled_by(value)); }

uint8_t TwoWireParallel::read_status() { return kStatusOther | kParallelWiring.sense(end_.low()); }

void TwoWireParallel::write_control(uint8_t) {}

void TwoWireModem::attach(Sink) {}
void TwoWireModem::transmit(uint8_t) {}
void TwoWireModem::configure(const LineSettings &) {}

void TwoWireModem::set_outputs(uint8_t mcr_bits) { end_.pull(kModemWiring.pulled_by(mcr_bits)); }

uint8_t TwoWireModem::inputs() { return kModemWiring.sense(end_.low()); }

// --- The cable file as a connector --------------------------------------------

OpenResult<Connection> connect_cable(const std::string &path, bool uart, Events events) {
    OpenResult<std::unique_ptr<CableEnd>> end =
        CableEnd::open_file(path, CableSide::Computer, std::move(events));
    if (!end) return end.error();
    Connection c;
    CableEnd *const raw = end.value().get();
    if (uart) {
        c.serial = std::make_unique<TwoWireModem>(*raw);
    } else {
        c.parallel = std::make_unique<TwoWireParallel>(*raw);
    }
    c.release = [raw] { raw->release(); };
    c.cable = std::move(end.value());
    return c;
}

// --- As a kind of binding -------------------------------------------------------

namespace {

// A cable at a standard COM base is on a UART's modem lines, anywhere else
// on a parallel port's pins.
Model cable_model_at(uint16_t base) {
    const StandardPort *p = standard_port(base);
    return p && p->model == Model::Uart ? Model::Uart : Model::Parallel;
}

OpenResult<Connection> open_cable(const PortBinding &b, Events events) {
    return connect_cable(b.path, b.model == Model::Uart, std::move(events));
}

// A file that is not there yet is made when first opened. Mapping an
// existing file changes nothing in it.
std::optional<OpenError> probe_cable(const PortBinding &b) {
    if (::access(b.path.c_str(), F_OK) != 0) return std::nullopt;
    if (::access(b.path.c_str(), R_OK | W_OK) != 0) return open_error(errno);
    struct stat st {};
    if (::stat(b.path.c_str(), &st) == 0 && st.st_size == 0) return std::nullopt;
    OpenResult<std::shared_ptr<CableBlock>> block = CableBlock::map_file(b.path);
    if (!block) return block.error();
    return std::nullopt;
}

}  // namespace

const ConnectorKind kCableKind = {
    .name = "cable",
    .prefix = "cable:",
    .noun = "cable file ",
    .what = "a cable file",
    .can = kTwoWireLines | kModemLines | kFilePath,
    .claims = nullptr,
    .model_at = cable_model_at,
    .open = open_cable,
    .probe = probe_cable,
};

}  // namespace pc
