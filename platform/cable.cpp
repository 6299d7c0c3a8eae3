// The two-wire cable over a shared block: the change-log protocol, the cable
// file and the adapters that wire it to a parallel port or a UART's modem
// lines.
#include "platform/cable.h"

#include "platform/machine.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <system_error>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pc {

// --- The block -------------------------------------------------------------

// 4096 bytes mapped MAP_SHARED, from a file or anonymous; unmapped when the
// last end using it goes.
class CableBlock {
public:
    explicit CableBlock(uint8_t *bytes) : bytes_(bytes) {}
    ~CableBlock() { munmap(bytes_, cable::kBlockSize); }
    CableBlock(const CableBlock &) = delete;
    CableBlock &operator=(const CableBlock &) = delete;

    uint8_t *bytes() const { return bytes_; }
    uint32_t *count_word(CableSide side) const {
        return reinterpret_cast<uint32_t *>(bytes_ + cable::kCountOffset[index(side)]);
    }
    uint8_t *state_byte(CableSide side) const {
        return bytes_ + cable::kStateOffset[index(side)];
    }
    uint8_t *log_entry(CableSide side, uint32_t count) const {
        return bytes_ + cable::kLogOffset[index(side)] + count % cable::kLogEntries;
    }

    static size_t index(CableSide side) { return side == CableSide::Computer ? 0 : 1; }

private:
    uint8_t *bytes_;
};

namespace {

CableSide other(CableSide side) {
    return side == CableSide::Computer ? CableSide::Calculator : CableSide::Computer;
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

uint32_t load_count(const uint32_t *word) {
    return from_le(__atomic_load_n(word, __ATOMIC_ACQUIRE));
}
void store_count(uint32_t *word, uint32_t value) {
    __atomic_store_n(word, to_le(value), __ATOMIC_RELEASE);
}
uint8_t load_byte(const uint8_t *byte) { return __atomic_load_n(byte, __ATOMIC_RELAXED); }
void store_byte(uint8_t *byte, uint8_t value) {
    __atomic_store_n(byte, value, __ATOMIC_RELAXED);
}

// Shared futexes: the other end may be another process mapping the same file.
void futex_wait(uint32_t *word, uint32_t expected_raw, std::chrono::microseconds max) {
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(max.count() / 1000000);
    timeout.tv_nsec = static_cast<long>(max.count() % 1000000) * 1000;
    syscall(SYS_futex, word, FUTEX_WAIT, expected_raw, &timeout, nullptr, 0);
}
void futex_wake(uint32_t *word) { syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

constexpr std::chrono::microseconds kMaxSleep{1000};
// More than the 255 reads of the receiver's release loop, which polls a state
// that stays as it is until the loop gives up: sleeping there would cost a
// millisecond a read (its writes also count as activity, see pull()).
constexpr unsigned kIdleReadsBeforeSleep = 1000;

uint8_t *map_block(int fd) {
    void *p = mmap(nullptr, cable::kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
}

}  // namespace

// --- One end ---------------------------------------------------------------

CableEnd::CableEnd(std::shared_ptr<CableBlock> block, CableSide side)
    : block_(std::move(block)), side_(side) {
    std::lock_guard<std::mutex> lock(mutex_);
    count_ = load_count(block_->count_word(side_));
    seen_ = load_count(block_->count_word(other(side_)));
    // Whatever a crashed run left pulled is released as a logged change, so
    // the other end sees the release in order.
    if (load_byte(block_->state_byte(side_)) != 0 ||
        load_byte(block_->log_entry(side_, count_)) != 0) {
        const uint32_t n = count_ + 1;
        store_byte(block_->log_entry(side_, n), 0);
        store_byte(block_->state_byte(side_), 0);
        store_count(block_->count_word(side_), n);
        count_ = n;
        futex_wake(block_->count_word(side_));
    }
    cleanup_id_ = register_cleanup([this] { pull(0); });
}

// An end that goes away, or a process that ends, lets go of its lines, as
// unplugging the cable would.
CableEnd::~CableEnd() {
    unregister_cleanup(cleanup_id_);
    pull(0);
}

std::unique_ptr<CableEnd> CableEnd::open_file(const std::string &path, CableSide side,
                                              std::string *error) {
    auto fail = [&](int err) {
        if (error) *error = std::strerror(err);
        return std::unique_ptr<CableEnd>();
    };
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail(errno);
    struct stat st {};
    if (fstat(fd, &st) != 0 ||
        (st.st_size < static_cast<off_t>(cable::kBlockSize) &&
         ftruncate(fd, static_cast<off_t>(cable::kBlockSize)) != 0)) {
        const int err = errno;
        ::close(fd);
        return fail(err);
    }
    uint8_t *bytes = map_block(fd);
    const int err = errno;
    ::close(fd);  // the mapping keeps the file
    if (!bytes) return fail(err);
    return std::make_unique<CableEnd>(std::make_shared<CableBlock>(bytes), side);
}

void CableEnd::pull(uint8_t lines) {
    lines &= kLineA | kLineB;
    std::lock_guard<std::mutex> lock(mutex_);
    // An end that drives its lines is not waiting idly for the other end,
    // even when the value does not change (the receiver's release loop
    // rewrites it while the calculator waits for the loop to end).
    idle_reads_ = 0;
    if (lines == own_) return;  // rewriting the same value is not a change
    const uint32_t n = count_ + 1;
    store_byte(block_->log_entry(side_, n), lines);
    store_byte(block_->state_byte(side_), lines);
    store_count(block_->count_word(side_), n);  // publishes both stores above
    count_ = n;
    own_ = lines;
    futex_wake(block_->count_word(side_));
}

bool CableEnd::advance_locked() {
    const uint32_t c = load_count(block_->count_word(other(side_)));
    if (c == seen_) return false;
    // Entries older than the last 64 have been overwritten: skip to the
    // oldest one still in the log.
    if (c - seen_ > cable::kLogEntries) seen_ = c - cable::kLogEntries;
    ++seen_;
    return true;
}

uint8_t CableEnd::low() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (advance_locked()) {
        idle_reads_ = 0;
    } else if (++idle_reads_ >= kIdleReadsBeforeSleep) {
        const uint32_t seen = seen_;
        lock.unlock();
        sleep_on_peer(seen, kMaxSleep);
        lock.lock();
        if (advance_locked()) idle_reads_ = 0;
    }
    // Always the log entry, never the state byte: the state byte is stored
    // before the count that publishes it.
    const uint8_t peer = load_byte(block_->log_entry(other(side_), seen_));
    return (own_ | peer) & (kLineA | kLineB);
}

void CableEnd::wait_change(std::chrono::microseconds max) {
    const auto deadline = std::chrono::steady_clock::now() + max;
    uint32_t seen;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        seen = seen_;
    }
    for (;;) {
        if (load_count(block_->count_word(other(side_))) != seen) return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        sleep_on_peer(seen, std::min(left, kMaxSleep));
    }
}

void CableEnd::sleep_on_peer(uint32_t seen, std::chrono::microseconds max) {
    futex_wait(block_->count_word(other(side_)), to_le(seen), max);
}

// --- In-process pair -------------------------------------------------------

namespace {
std::shared_ptr<CableBlock> anonymous_block() {
    void *p = mmap(nullptr, cable::kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                   -1, 0);
    if (p == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "cable block");
    return std::make_shared<CableBlock>(static_cast<uint8_t *>(p));
}
}  // namespace

CablePair::CablePair()
    : block_(anonymous_block()),
      computer_(std::make_unique<CableEnd>(block_, CableSide::Computer)),
      calculator_(std::make_unique<CableEnd>(block_, CableSide::Calculator)) {}

const uint8_t *CablePair::bytes() const { return block_->bytes(); }

// --- Adapters --------------------------------------------------------------

void TwoWireParallel::write_data(uint8_t value) {
    end_.pull(static_cast<uint8_t>(~value) & (TwoWireEnd::kLineA | TwoWireEnd::kLineB));
}

uint8_t TwoWireParallel::read_status() {
    const uint8_t low = end_.low();
    uint8_t status = kStatusOther;
    if (!(low & TwoWireEnd::kLineA)) status |= kStatusA;
    if (!(low & TwoWireEnd::kLineB)) status |= kStatusB;
    return status;
}

void TwoWireParallel::write_control(uint8_t) {}

void TwoWireModem::attach(Sink) {}
void TwoWireModem::transmit(uint8_t) {}
void TwoWireModem::configure(const LineSettings &) {}

void TwoWireModem::set_outputs(uint8_t mcr_bits) {
    uint8_t pulled = 0;
    if (!(mcr_bits & modem::kDtr)) pulled |= TwoWireEnd::kLineA;
    if (!(mcr_bits & modem::kRts)) pulled |= TwoWireEnd::kLineB;
    end_.pull(pulled);
}

uint8_t TwoWireModem::inputs() {
    const uint8_t low = end_.low();
    uint8_t msr = 0;
    if (!(low & TwoWireEnd::kLineA)) msr |= modem::kDsr;
    if (!(low & TwoWireEnd::kLineB)) msr |= modem::kCts;
    return msr;
}

}  // namespace pc
