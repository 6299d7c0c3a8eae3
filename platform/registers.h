// The PC's I/O registers and their bits: the 8250 UART, the 8259 interrupt
// controller and the parallel port, with the names of the chips' data sheets
// as Linux's serial_reg.h and parport.h spell them. One vocabulary for the
// program, the machine that models the chips, the connectors, the simulator
// and the tests. Constants only, so that it builds for any target.
#ifndef GRABVAR_PLATFORM_REGISTERS_H
#define GRABVAR_PLATFORM_REGISTERS_H

#include <stdint.h>

namespace hw {

// --- 8250 UART: register offsets from its base ----------------------------

constexpr uint16_t UART_RX = 0;   // receive buffer (read, DLAB 0)
constexpr uint16_t UART_TX = 0;   // transmit holding (write, DLAB 0)
constexpr uint16_t UART_DLL = 0;  // divisor latch low (DLAB 1)
constexpr uint16_t UART_IER = 1;  // interrupt enable (DLAB 0)
constexpr uint16_t UART_DLM = 1;  // divisor latch high (DLAB 1)
constexpr uint16_t UART_IIR = 2;  // interrupt identification (read only on the 8250)
constexpr uint16_t UART_LCR = 3;  // line control
constexpr uint16_t UART_MCR = 4;  // modem control
constexpr uint16_t UART_LSR = 5;  // line status
constexpr uint16_t UART_MSR = 6;  // modem status
constexpr uint16_t UART_SCR = 7;  // scratch
constexpr uint16_t UART_PORTS = 8;

constexpr uint32_t UART_CLOCK = 115200;  // bits per second at divisor 1 (1.8432 MHz / 16)

constexpr uint8_t UART_IER_RDI = 0x01;   // received data available
constexpr uint8_t UART_IER_THRI = 0x02;  // transmitter holding register empty
constexpr uint8_t UART_IER_RLSI = 0x04;  // receiver line status
constexpr uint8_t UART_IER_MSI = 0x08;   // modem status

constexpr uint8_t UART_IIR_NO_INT = 0x01;  // no interrupt pending
constexpr uint8_t UART_IIR_ID = 0x06;      // the cause (the 16550 adds bit 3), when one is pending:
constexpr uint8_t UART_IIR_MSI = 0x00;     //   modem status
constexpr uint8_t UART_IIR_THRI = 0x02;    //   transmitter holding register empty
constexpr uint8_t UART_IIR_RDI = 0x04;     //   received data available
constexpr uint8_t UART_IIR_RLSI = 0x06;    //   receiver line status

constexpr uint8_t UART_LCR_DLAB = 0x80;    // divisor latch access
constexpr uint8_t UART_LCR_SBC = 0x40;     // set break
constexpr uint8_t UART_LCR_SPAR = 0x20;    // stick parity
constexpr uint8_t UART_LCR_EPAR = 0x10;    // even parity (with UART_LCR_PARITY)
constexpr uint8_t UART_LCR_PARITY = 0x08;  // parity enable
constexpr uint8_t UART_LCR_STOP = 0x04;    // two stop bits (1.5 at 5 bits)
constexpr uint8_t UART_LCR_WLEN5 = 0x00;   // word length
constexpr uint8_t UART_LCR_WLEN6 = 0x01;
constexpr uint8_t UART_LCR_WLEN7 = 0x02;
constexpr uint8_t UART_LCR_WLEN8 = 0x03;
constexpr uint8_t UART_LCR_WLEN = 0x03;    // the word-length field

constexpr uint8_t UART_MCR_DTR = 0x01;
constexpr uint8_t UART_MCR_RTS = 0x02;
constexpr uint8_t UART_MCR_OUT1 = 0x04;
constexpr uint8_t UART_MCR_OUT2 = 0x08;  // on a PC, gates the UART's interrupt line
constexpr uint8_t UART_MCR_LOOP = 0x10;

constexpr uint8_t UART_LSR_DR = 0x01;    // a received byte waits
constexpr uint8_t UART_LSR_OE = 0x02;    // overrun
constexpr uint8_t UART_LSR_PE = 0x04;    // parity error
constexpr uint8_t UART_LSR_FE = 0x08;    // framing error
constexpr uint8_t UART_LSR_BI = 0x10;    // break
constexpr uint8_t UART_LSR_THRE = 0x20;  // transmitter holding register empty
constexpr uint8_t UART_LSR_TEMT = 0x40;  // transmitter empty

constexpr uint8_t UART_MSR_DCTS = 0x01;  // delta bits: the input changed since MSR was read
constexpr uint8_t UART_MSR_DDSR = 0x02;
constexpr uint8_t UART_MSR_TERI = 0x04;  // RI's trailing edge
constexpr uint8_t UART_MSR_DDCD = 0x08;
constexpr uint8_t UART_MSR_ANY_DELTA = 0x0F;
constexpr uint8_t UART_MSR_CTS = 0x10;  // input levels
constexpr uint8_t UART_MSR_DSR = 0x20;
constexpr uint8_t UART_MSR_RI = 0x40;
constexpr uint8_t UART_MSR_DCD = 0x80;  // carrier detect

// --- 8259 interrupt controller ---------------------------------------------

constexpr uint16_t PIC_PORT = 0x20;  // the PC's (master) controller
constexpr uint16_t PIC_CMD = 0;      // offset: command (OCW2, OCW3), reads IRR or ISR
constexpr uint16_t PIC_IMR = 1;      // offset: interrupt mask register
constexpr uint16_t PIC_PORTS = 2;

constexpr uint8_t PIC_ICW1 = 0x10;      // command kinds, by bits 3 and 4: initialisation,
constexpr uint8_t PIC_OCW3 = 0x08;      // OCW3, else OCW2
constexpr uint8_t PIC_OCW2_EOI = 0x20;  // end of interrupt
constexpr uint8_t PIC_OCW2_SL = 0x40;   // specific: the level in bits 0-2
constexpr uint8_t PIC_OCW2_LEVEL = 0x07;
constexpr uint8_t PIC_OCW3_RR = 0x02;   // read register: ISR (with RIS) or IRR
constexpr uint8_t PIC_OCW3_RIS = 0x01;
constexpr uint8_t PIC_EOI = PIC_OCW2_EOI;  // the non-specific end of interrupt

constexpr int PIC_IRQS = 8;
constexpr int PIC_VECTOR_BASE = 0x08;  // IRQ n arrives on vector 8 + n, as the BIOS sets it
// IRQ n's bit in the mask, request and in-service registers.
constexpr uint8_t pic_irq_bit(int irq) { return uint8_t(1u << irq); }

// --- Parallel port: register offsets from its base ------------------------

constexpr uint16_t LPT_DATA = 0;     // data pins D0-D7
constexpr uint16_t LPT_STATUS = 1;   // status pins
constexpr uint16_t LPT_CONTROL = 2;  // control pins
constexpr uint16_t LPT_PORTS = 3;

constexpr uint8_t PARPORT_STATUS_ERROR = 0x08;    // pin 15
constexpr uint8_t PARPORT_STATUS_SELECT = 0x10;   // pin 13
constexpr uint8_t PARPORT_STATUS_PAPEROUT = 0x20; // pin 12
constexpr uint8_t PARPORT_STATUS_ACK = 0x40;      // pin 10
constexpr uint8_t PARPORT_STATUS_BUSY = 0x80;     // pin 11, inverted by the port

}  // namespace hw

#endif
