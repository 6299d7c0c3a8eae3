// 8250 UART model: registers +0 to +7 with the divisor latch, interrupt
// identification by priority, line and modem status with delta bits, and
// MCR OUT2 gating the interrupt line. The data path and modem lines go to a
// SerialLine connector.
#ifndef GRABVAR_PLATFORM_UART8250_H
#define GRABVAR_PLATFORM_UART8250_H

#include "platform/lines.h"
#include "platform/machine.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace pc {

// Register offsets and bits, with the names the chip's documentation uses.
namespace uart {
constexpr uint16_t UART_RX = 0;   // receive buffer (read, DLAB 0)
constexpr uint16_t UART_TX = 0;   // transmit holding (write, DLAB 0)
constexpr uint16_t UART_DLL = 0;  // divisor latch low (DLAB 1)
constexpr uint16_t UART_IER = 1;
constexpr uint16_t UART_DLM = 1;  // divisor latch high (DLAB 1)
constexpr uint16_t UART_IIR = 2;
constexpr uint16_t UART_LCR = 3;
constexpr uint16_t UART_MCR = 4;
constexpr uint16_t UART_LSR = 5;
constexpr uint16_t UART_MSR = 6;
constexpr uint16_t UART_SCR = 7;

constexpr uint8_t UART_IER_RDI = 0x01;   // received data available
constexpr uint8_t UART_IER_THRI = 0x02;  // transmitter holding register empty
constexpr uint8_t UART_IER_RLSI = 0x04;  // receiver line status
constexpr uint8_t UART_IER_MSI = 0x08;   // modem status

constexpr uint8_t UART_IIR_NO_INT = 0x01;
constexpr uint8_t UART_IIR_MSI = 0x00;
constexpr uint8_t UART_IIR_THRI = 0x02;
constexpr uint8_t UART_IIR_RDI = 0x04;
constexpr uint8_t UART_IIR_RLSI = 0x06;

constexpr uint8_t UART_LCR_DLAB = 0x80;
constexpr uint8_t UART_LCR_SBC = 0x40;   // set break
constexpr uint8_t UART_LCR_PARITY = 0x08;
constexpr uint8_t UART_LCR_EPAR = 0x10;
constexpr uint8_t UART_LCR_STOP = 0x04;
constexpr uint8_t UART_LCR_WLEN_MASK = 0x03;

constexpr uint8_t UART_MCR_DTR = 0x01;
constexpr uint8_t UART_MCR_RTS = 0x02;
constexpr uint8_t UART_MCR_OUT1 = 0x04;
constexpr uint8_t UART_MCR_OUT2 = 0x08;
constexpr uint8_t UART_MCR_LOOP = 0x10;

constexpr uint8_t UART_LSR_DR = 0x01;
constexpr uint8_t UART_LSR_OE = 0x02;
constexpr uint8_t UART_LSR_PE = 0x04;
constexpr uint8_t UART_LSR_FE = 0x08;
constexpr uint8_t UART_LSR_BI = 0x10;
constexpr uint8_t UART_LSR_THRE = 0x20;
constexpr uint8_t UART_LSR_TEMT = 0x40;

constexpr uint8_t UART_MSR_DCTS = 0x01;
constexpr uint8_t UART_MSR_DDSR = 0x02;
constexpr uint8_t UART_MSR_TERI = 0x04;
constexpr uint8_t UART_MSR_DDCD = 0x08;
constexpr uint8_t UART_MSR_CTS = 0x10;
constexpr uint8_t UART_MSR_DSR = 0x20;
constexpr uint8_t UART_MSR_RI = 0x40;
constexpr uint8_t UART_MSR_DCD = 0x80;
}  // namespace uart

class Uart8250 : public IoDevice {
public:
    // irq drives the interrupt line (Machine::irq_wire). The line is attached
    // to the model's receive path by the constructor.
    Uart8250(SerialLine &line, std::function<void(bool)> irq);
    ~Uart8250() override;

    uint8_t read(uint16_t offset) override;
    void write(uint16_t offset, uint8_t value) override;

    // A byte from the connector; buffered until RBR is free. Any thread.
    void receive(uint8_t byte);

private:
    struct Attachment;
    struct LineChanges;

    void update_irq_locked();  // the one place that derives IIR and the line
    void receive_locked(uint8_t byte);
    void apply_inputs_locked(uint8_t inputs);
    uint8_t sample_inputs();
    void settings_change_locked(LineChanges &changes);
    void outputs_change_locked(LineChanges &changes);
    void tell_line(const LineChanges &changes);

    SerialLine &line_;
    std::function<void(bool)> irq_;
    // Lets the line's sink outlive the model: bytes that arrive after the
    // destructor are dropped.
    std::shared_ptr<Attachment> attachment_;

    // Register accesses are serialised by access_mutex_, which is held while
    // the line is told about them (transmit, configure, outputs, inputs).
    // The registers themselves are guarded by mutex_, which receive() also
    // takes; it is never held while the line is called, so a line may hand
    // over bytes from inside transmit() or while holding its own locks.
    std::mutex access_mutex_;
    std::mutex mutex_;
    std::deque<uint8_t> pending_;  // bytes waiting to move into RBR
    uint8_t rbr_ = 0, ier_ = 0, iir_ = uart::UART_IIR_NO_INT, lcr_ = 0, mcr_ = 0;
    uint8_t lsr_ = uart::UART_LSR_THRE | uart::UART_LSR_TEMT, msr_ = 0, scr_ = 0;
    uint8_t dll_ = 0, dlm_ = 0;
    bool thri_pending_ = false;  // THR became empty, not yet acknowledged
    bool irq_level_ = false;
    LineSettings configured_;  // what the line was last told
    uint8_t outputs_ = 0;      // DTR/RTS as the line was last told
    bool outputs_told_ = false;
};

}  // namespace pc

#endif
