// The 8250 UART. Transmission is instant: a byte written to THR goes to the
// line at once and THR is empty again. Reception keeps to the line rate: a
// byte moves into RBR no sooner than one character time after the one before
// it, however fast the connector hands bytes over (a pty or an in-process
// line has no rate of its own). The line has no change notification for its
// modem inputs, so they are sampled when MSR is read. The Serial Link's
// accesses (MSR reads, MCR writes that move only DTR and RTS) take no lock
// but the one that orders register accesses, and make no other locked
// instruction: each would hold up the program's answer to a line change.
#include "machine/uart8250.h"

#include <pthread.h>

namespace pc {

using namespace hw;

namespace {

constexpr uint8_t UART_IER_MASK = 0x0F;
constexpr uint8_t UART_MCR_MASK = 0x1F;
constexpr uint8_t UART_LSR_ERRORS = UART_LSR_OE | UART_LSR_PE | UART_LSR_FE | UART_LSR_BI;
// Inputs whose every change sets a delta bit; RI sets TERI only on its
// trailing edge.
constexpr uint8_t UART_MSR_LEVELS = UART_MSR_CTS | UART_MSR_DSR | UART_MSR_DCD;
// Each input's delta bit sits four places below it.
constexpr int kDeltaShift = 4;
// The MCR bits that only drive the modem outputs.
constexpr uint8_t UART_MCR_OUTPUTS = UART_MCR_DTR | UART_MCR_RTS;

// MSR after the inputs are sampled as inputs: their levels, and the delta
// bits it held with those of the changes since it was last sampled.
uint8_t msr_with_inputs(uint8_t msr, uint8_t inputs) {
    inputs &= UART_MSR_LEVELS | UART_MSR_RI;
    const uint8_t changed = ((msr ^ inputs) & UART_MSR_LEVELS) | (msr & ~inputs & UART_MSR_RI);
    return static_cast<uint8_t>(inputs | (msr & UART_MSR_ANY_DELTA) | (changed >> kDeltaShift));
}

// In loopback the outputs feed the inputs: DTR to DSR, RTS to CTS, OUT1 to RI
// and OUT2 to DCD.
uint8_t loopback_inputs(uint8_t mcr) {
    return ((mcr & UART_MCR_DTR) ? UART_MSR_DSR : 0) | ((mcr & UART_MCR_RTS) ? UART_MSR_CTS : 0) |
           ((mcr & UART_MCR_OUT1) ? UART_MSR_RI : 0) | ((mcr & UART_MCR_OUT2) ? UART_MSR_DCD : 0);
}

bool same(const LineSettings &a, const LineSettings &b) {
    return a.baud == b.baud && a.divisor == b.divisor && a.lcr == b.lcr;
}

}  // namespace

struct Uart8250::Attachment {
    std::mutex mutex;
    Uart8250 *uart;
};

// What a register write has to tell the line, done once mutex_ is released.
struct Uart8250::LineChanges {
    bool configure = false;
    LineSettings settings;
    bool outputs = false;
    uint8_t output_bits = 0;
    bool transmit = false;
    uint8_t byte = 0;
};

Uart8250::Uart8250(SerialLine &line, std::function<void(bool)> irq, Pacing pacing)
    : line_(line), irq_(std::move(irq)), attachment_(std::make_shared<Attachment>()),
      pacing_(pacing) {
    if (pacing_ == Pacing::line_rate) pacer_ = std::thread([this] { pacer_loop(); });
    attachment_->uart = this;
    line_.attach([attachment = attachment_](uint8_t byte) {
        std::lock_guard<std::mutex> lock(attachment->mutex);
        if (attachment->uart) attachment->uart->receive(byte);
    });
}

Uart8250::~Uart8250() {
    {
        std::lock_guard<std::mutex> lock(attachment_->mutex);
        attachment_->uart = nullptr;
    }
    if (pacer_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        pacer_cv_.notify_all();
        pacer_.join();
    }
}

std::chrono::nanoseconds Uart8250::character_time(uint16_t divisor, uint8_t lcr) {
    const unsigned data_bits = 5 + (lcr & UART_LCR_WLEN);
    // Counted in half bits: at 5 data bits the second stop bit is a half.
    unsigned half_bits = 2 * (1 + data_bits);
    if (lcr & UART_LCR_PARITY) half_bits += 2;
    half_bits += !(lcr & UART_LCR_STOP) ? 2 : data_bits == 5 ? 3 : 4;
    return std::chrono::nanoseconds(static_cast<int64_t>(half_bits) * divisor * 1000000000 /
                                    (2 * int64_t{UART_CLOCK}));
}

// --- Interrupt state ----------------------------------------------------------

// IIR by priority: line status, received data, transmitter empty, modem
// status. The interrupt output reaches the controller through the OUT2 pin,
// which loopback holds inactive.
void Uart8250::update_irq_locked() {
    if ((ier_ & UART_IER_RLSI) && (lsr_ & UART_LSR_ERRORS)) {
        iir_ = UART_IIR_RLSI;
    } else if ((ier_ & UART_IER_RDI) && (lsr_ & UART_LSR_DR)) {
        iir_ = UART_IIR_RDI;
    } else if ((ier_ & UART_IER_THRI) && thri_pending_) {
        iir_ = UART_IIR_THRI;
    } else if ((ier_ & UART_IER_MSI) && (msr_ & UART_MSR_ANY_DELTA)) {
        iir_ = UART_IIR_MSI;
    } else {
        iir_ = UART_IIR_NO_INT;
    }
    const uint8_t mcr = mcr_.load(std::memory_order_relaxed);
    bool level = iir_ != UART_IIR_NO_INT && (mcr & UART_MCR_OUT2) && !(mcr & UART_MCR_LOOP);
    if (level != irq_level_) {
        irq_level_ = level;
        irq_(level);
    }
}

// --- Receive path ---------------------------------------------------------------

void Uart8250::receive(uint8_t byte) {
    std::lock_guard<std::mutex> lock(mutex_);
    receive_locked(byte);
}

void Uart8250::receive_locked(uint8_t byte) {
    pending_.push_back(byte);
    fill_rbr_locked();
}

// RBR holds one byte; the rest wait until it has been read and their turn on
// the line has come. A byte whose turn is still to come is left to the pacer.
void Uart8250::fill_rbr_locked() {
    if ((lsr_ & UART_LSR_DR) || pending_.empty()) return;
    if (pacing_ == Pacing::line_rate) {
        const auto now = std::chrono::steady_clock::now();
        if (now < next_rx_) {
            pacer_cv_.notify_one();
            return;
        }
        // Characters follow each other on the line one character time apart:
        // one moved in a little late (the pacer woke late) does not put off
        // those after it; after a pause the line starts afresh.
        const auto ct = character_time(static_cast<uint16_t>(dlm_ << 8 | dll_), lcr_);
        next_rx_ = (now - next_rx_ < ct ? next_rx_ : now) + ct;
    }
    rbr_ = pending_.front();
    pending_.pop_front();
    lsr_ |= UART_LSR_DR;
    update_irq_locked();
}

void Uart8250::pacer_loop() {
    pthread_setname_np(pthread_self(), "uart-pacer");  // doc/threads.md
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (!(lsr_ & UART_LSR_DR) && !pending_.empty()) {
            if (std::chrono::steady_clock::now() >= next_rx_) {
                fill_rbr_locked();
            } else {
                pacer_cv_.wait_until(lock, next_rx_);
            }
        } else {
            pacer_cv_.wait(lock);
        }
    }
}

// --- Modem inputs -------------------------------------------------------------

// Called with access_lock_ held, under which alone mcr_ changes.
uint8_t Uart8250::sample_inputs() {
    const uint8_t mcr = mcr_.load(std::memory_order_relaxed);
    return (mcr & UART_MCR_LOOP) ? loopback_inputs(mcr) : line_.inputs();
}

void Uart8250::apply_inputs_locked(uint8_t inputs) { msr_ = msr_with_inputs(msr_, inputs); }

// While MSR is quiet, quiet_msr_ holds it and a lock-free read may move it
// on; a locked path takes it back into msr_ before it uses msr_'s levels,
// and publishes it again when done.
void Uart8250::claim_msr_locked() {
    const uint16_t quiet = quiet_msr_.exchange(kNoQuietMsr, std::memory_order_acq_rel);
    if (quiet != kNoQuietMsr) msr_ = static_cast<uint8_t>(quiet);
}

void Uart8250::publish_msr_locked() {
    const bool quiet = !(msr_ & UART_MSR_ANY_DELTA) &&
                       !(mcr_.load(std::memory_order_relaxed) & UART_MCR_LOOP);
    quiet_msr_.store(quiet ? msr_ : kNoQuietMsr, std::memory_order_release);
}

// A quiet MSR holds no delta bits, and loopback is off. A read of it that
// finds the inputs unchanged changes nothing; one that finds them changed
// returns them with the delta bits of the change and clears those bits at
// once, so that MSR is quiet again with the new inputs and the interrupt
// state, which only delta bits could move, is as it was. Neither needs a
// lock: one compare-exchange moves quiet_msr_ on, and fails only when a
// locked path has claimed it meanwhile (the sample then goes to read_msr).
// False when MSR is not quiet.
bool Uart8250::read_quiet_msr(uint8_t &value) {
    uint16_t quiet = quiet_msr_.load(std::memory_order_acquire);
    if (quiet == kNoQuietMsr) return false;
    const uint8_t inputs = line_.inputs() & (UART_MSR_LEVELS | UART_MSR_RI);
    value = msr_with_inputs(static_cast<uint8_t>(quiet), inputs);
    if (inputs == quiet ||
        quiet_msr_.compare_exchange_strong(quiet, inputs, std::memory_order_acq_rel))
        return true;
    value = read_msr(inputs);
    return true;
}

// The line's inputs are sampled once per read (sampled, or now when it is
// -1): a cable hands each state of the other end to one read, so a sample
// is applied, never taken again.
uint8_t Uart8250::read_msr(int sampled) {
    std::lock_guard<SpinLock> access(access_lock_);
    // Loopback may have been switched on since the sample was taken.
    const uint8_t inputs = sampled < 0 || (mcr_.load(std::memory_order_relaxed) & UART_MCR_LOOP)
                               ? sample_inputs()
                               : static_cast<uint8_t>(sampled);
    std::lock_guard<std::mutex> lock(mutex_);
    claim_msr_locked();
    apply_inputs_locked(inputs);
    const uint8_t value = msr_;
    msr_ &= static_cast<uint8_t>(~UART_MSR_ANY_DELTA);
    update_irq_locked();
    publish_msr_locked();
    return value;
}

// --- Line settings and outputs ------------------------------------------------

void Uart8250::settings_change_locked(LineChanges &changes) {
    LineSettings settings;
    settings.divisor = static_cast<uint16_t>(dlm_ << 8 | dll_);
    settings.baud = settings.divisor ? UART_CLOCK / settings.divisor : 0;
    settings.lcr = lcr_ & static_cast<uint8_t>(~UART_LCR_DLAB);
    if (same(settings, configured_)) return;
    configured_ = settings;
    changes.configure = true;
    changes.settings = settings;
}

// Every MCR write drives the pins again, as on the chip, also when DTR and
// RTS stay as they were: a connector that watches for activity sees the
// program at work, and one for which a write costs (a tty) skips repeats.
void Uart8250::outputs_change_locked(LineChanges &changes) {
    // Loopback holds the outputs inactive.
    const uint8_t mcr = mcr_.load(std::memory_order_relaxed);
    changes.outputs = true;
    changes.output_bits = (mcr & UART_MCR_LOOP) ? 0 : mcr & kModemOutputs;
}

// An MCR write that moves only DTR and RTS, with loopback off, changes
// neither the interrupt line (OUT2 and loopback gate it) nor MSR: it sets
// the register and drives the pins, without mutex_. Called with
// access_lock_ held.
bool Uart8250::write_outputs_only(uint8_t value) {
    value &= UART_MCR_MASK;
    const uint8_t mcr = mcr_.load(std::memory_order_relaxed);
    if ((mcr & UART_MCR_LOOP) || ((mcr ^ value) & ~UART_MCR_OUTPUTS)) return false;
    mcr_.store(value, std::memory_order_relaxed);
    line_.set_outputs(value & kModemOutputs);
    return true;
}

void Uart8250::tell_line(const LineChanges &changes) {
    if (changes.configure) line_.configure(changes.settings);
    if (changes.outputs) line_.set_outputs(changes.output_bits);
    if (changes.transmit) line_.transmit(changes.byte);
}

// --- Registers --------------------------------------------------------------------

uint8_t Uart8250::read(uint16_t offset) {
    if (offset == UART_MSR) {
        uint8_t value = 0;
        return read_quiet_msr(value) ? value : read_msr(-1);
    }
    std::lock_guard<SpinLock> access(access_lock_);
    std::lock_guard<std::mutex> lock(mutex_);
    bool dlab = lcr_ & UART_LCR_DLAB;
    uint8_t value = 0xFF;
    switch (offset) {
    case UART_RX:  // UART_DLL
        if (dlab) {
            value = dll_;
            break;
        }
        value = rbr_;
        lsr_ &= static_cast<uint8_t>(~UART_LSR_DR);
        update_irq_locked();
        fill_rbr_locked();
        break;
    case UART_IER:  // UART_DLM
        value = dlab ? dlm_ : ier_;
        break;
    case UART_IIR:
        value = iir_;
        if (iir_ == UART_IIR_THRI) {
            thri_pending_ = false;
            update_irq_locked();
        }
        break;
    case UART_LCR:
        value = lcr_;
        break;
    case UART_MCR:
        value = mcr_.load(std::memory_order_relaxed);
        break;
    case UART_LSR:
        value = lsr_;
        lsr_ &= static_cast<uint8_t>(~UART_LSR_ERRORS);
        update_irq_locked();
        break;
    case UART_SCR:
        value = scr_;
        break;
    }
    return value;
}

void Uart8250::write(uint16_t offset, uint8_t value) {
    std::lock_guard<SpinLock> access(access_lock_);
    if (offset == UART_MCR && write_outputs_only(value)) return;
    LineChanges changes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bool dlab = lcr_ & UART_LCR_DLAB;
        switch (offset) {
        case UART_TX:  // UART_DLL
            if (dlab) {
                dll_ = value;
                settings_change_locked(changes);
                break;
            }
            // Writing THR acknowledges the transmitter interrupt.
            thri_pending_ = false;
            update_irq_locked();
            if (mcr_.load(std::memory_order_relaxed) & UART_MCR_LOOP) {
                receive_locked(value);
                thri_pending_ = true;
                update_irq_locked();
            } else {
                changes.transmit = true;
                changes.byte = value;
            }
            break;
        case UART_IER: {  // UART_DLM
            if (dlab) {
                dlm_ = value;
                settings_change_locked(changes);
                break;
            }
            uint8_t enabled = value & UART_IER_MASK & static_cast<uint8_t>(~ier_);
            ier_ = value & UART_IER_MASK;
            // Enabling the transmitter interrupt with THR empty raises it.
            if ((enabled & UART_IER_THRI) && (lsr_ & UART_LSR_THRE)) thri_pending_ = true;
            update_irq_locked();
            break;
        }
        case UART_LCR:
            lcr_ = value;
            settings_change_locked(changes);
            break;
        case UART_MCR: {
            const uint8_t mcr = value & UART_MCR_MASK;
            mcr_.store(mcr, std::memory_order_relaxed);
            claim_msr_locked();
            if (mcr & UART_MCR_LOOP) apply_inputs_locked(loopback_inputs(mcr));
            update_irq_locked();
            publish_msr_locked();
            outputs_change_locked(changes);
            break;
        }
        case UART_SCR:
            scr_ = value;
            break;
        default:  // IIR (no FIFO on the 8250), LSR and MSR are read-only
            break;
        }
    }
    tell_line(changes);
    if (changes.transmit) {
        // The byte has left: THR is empty again.
        std::lock_guard<std::mutex> lock(mutex_);
        thri_pending_ = true;
        update_irq_locked();
    }
}

}  // namespace pc
