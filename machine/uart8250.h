// 8250 UART model: registers +0 to +7 with the divisor latch, interrupt
// identification by priority, line and modem status with delta bits, and
// MCR OUT2 gating the interrupt line. The data path and modem lines go to a
// SerialLine connector. Like the chip, the receiver takes in no more than one
// character per character time at the line rate that the divisor and LCR set.
#ifndef GRABVAR_MACHINE_UART8250_H
#define GRABVAR_MACHINE_UART8250_H

#include "connectors/lines.h"
#include "connectors/spin_lock.h"
#include "machine/io_device.h"
#include "platform/registers.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace pc {

class Uart8250 : public IoDevice {
public:
    // How fast bytes from the connector move into RBR: at the line rate, as
    // on the chip, or as soon as RBR is free (for tests that move many bytes).
    enum class Pacing { line_rate, none };

    // irq drives the interrupt line (Machine::irq_wire). The line is attached
    // to the model's receive path by the constructor.
    Uart8250(SerialLine &line, std::function<void(bool)> irq, Pacing pacing = Pacing::line_rate);
    ~Uart8250() override;

    uint8_t read(uint16_t offset) override;
    void write(uint16_t offset, uint8_t value) override;

    // A byte from the connector; buffered until RBR is free and its turn on
    // the line has come. Any thread.
    void receive(uint8_t byte);

    // One character on the line: start bit, data bits, parity and stop bits
    // at UART_CLOCK / divisor baud; zero for divisor 0 (no rate is set).
    static std::chrono::nanoseconds character_time(uint16_t divisor, uint8_t lcr);

private:
    struct Attachment;
    struct LineChanges;

    void update_irq_locked();  // the one place that derives IIR and the line
    void receive_locked(uint8_t byte);
    void fill_rbr_locked();
    void pacer_loop();
    void apply_inputs_locked(uint8_t inputs);
    uint8_t sample_inputs();
    bool read_quiet_msr(uint8_t &value);
    uint8_t read_msr(int sampled);
    void claim_msr_locked();
    void publish_msr_locked();
    bool write_outputs_only(uint8_t value);
    void settings_change_locked(LineChanges &changes);
    void outputs_change_locked(LineChanges &changes);
    void tell_line(const LineChanges &changes);

    SerialLine &line_;
    std::function<void(bool)> irq_;
    // Lets the line's sink outlive the model: bytes that arrive after the
    // destructor are dropped.
    std::shared_ptr<Attachment> attachment_;

    // Register accesses are serialised by access_lock_, which is held while
    // the line is told about them (transmit, configure, outputs, inputs). It
    // is a SpinLock: an MCR write that moves a modem line is followed at once
    // by an MSR read for the answer, and letting go of a mutex would hold
    // the program up until the change had reached the other end.
    // The registers themselves are guarded by mutex_, which receive() also
    // takes; it is never held while the line is called, so a line may hand
    // over bytes from inside transmit() or while holding its own locks.
    SpinLock access_lock_;
    std::mutex mutex_;
    std::deque<uint8_t> pending_;  // bytes waiting to move into RBR
    uint8_t rbr_ = 0, ier_ = 0, iir_ = hw::UART_IIR_NO_INT, lcr_ = 0;
    // Changes under access_lock_ alone when only DTR and RTS move; then
    // nothing that mutex_ guards depends on what changed.
    std::atomic<uint8_t> mcr_{0};
    uint8_t lsr_ = hw::UART_LSR_THRE | hw::UART_LSR_TEMT, msr_ = 0, scr_ = 0;
    uint8_t dll_ = 0, dlm_ = 0;
    // MSR while it holds no delta bits and loopback is off (quiet), else
    // kNoQuietMsr. An MSR read then takes no lock (read_quiet_msr) and may
    // move it on to new inputs; msr_ is behind it until a locked path takes
    // it back (claim_msr_locked). Published under mutex_.
    static constexpr uint16_t kNoQuietMsr = 0x100;
    std::atomic<uint16_t> quiet_msr_{kNoQuietMsr};
    bool thri_pending_ = false;  // THR became empty, not yet acknowledged
    bool irq_level_ = false;
    LineSettings configured_;  // what the line was last told

    // The receiver's clock: the next byte may move into RBR from next_rx_ on.
    // The pacer thread moves it in when that time comes.
    const Pacing pacing_;
    std::chrono::steady_clock::time_point next_rx_{};
    std::condition_variable pacer_cv_;  // with mutex_
    bool stopping_ = false;
    std::thread pacer_;
};

}  // namespace pc

#endif
