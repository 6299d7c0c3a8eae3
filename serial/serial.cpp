// The serial port driver: one 8250-family UART, received bytes taken by the
// interrupt handler com_int into a ring, carrier-gated byte I/O, stream-style
// operators and simple modem control.
#include "serial/serial.h"

namespace dos {

// --- Registers and bits ------------------------------------------------------

namespace {

using namespace hw;

constexpr uint8_t kMcrOn = UART_MCR_OUT2 | UART_MCR_RTS | UART_MCR_DTR;  // 0x0B

// The parity values SetOthers takes are the line-control bits themselves.
constexpr int16_t kParityNone = 0;
constexpr int16_t kParityOdd = UART_LCR_PARITY;
constexpr int16_t kParityEven = UART_LCR_PARITY | UART_LCR_EPAR;

// The 8259 and the two interrupt lines a serial port can use.
constexpr uint16_t kPicCommand = PIC_PORT + PIC_CMD;
constexpr uint16_t kPicMask = PIC_PORT + PIC_IMR;
constexpr int kIrq3 = 3;  // COM2 to COM4
constexpr int kIrq4 = 4;  // COM1
constexpr int kVectorIrq3 = PIC_VECTOR_BASE + kIrq3;  // 0x0B
constexpr int kVectorIrq4 = PIC_VECTOR_BASE + kIrq4;  // 0x0C

constexpr uint16_t kRingMask = kRingSize - 1;
constexpr uint8_t kCr = 0x0D;
constexpr uint16_t kSendPolls = 65535;
constexpr unsigned kPollMs = 5;
constexpr uint16_t kDrainMs = 10;  // ten character times at 9600 baud

constexpr int16_t kComBase[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

uint16_t reg(int16_t offset) { return uint16_t(portbase + offset); }

}  // namespace

// --- Module state --------------------------------------------------------------

uint8_t ccbuf[kRingSize];
shared_word startbuf;
shared_word endbuf;
int16_t portbase = 0;
isr_t oldvects[2] = {nullptr, nullptr};
int16_t SError = 0;
int16_t Conn = 0;

// --- The port object: settings, start and stop ------------------------------

int16_t serial::SetOthers(int16_t Parity, int16_t Bits, int16_t StopBit) {
    if (portbase == 0) return -1;
    if (Bits < 5 || Bits > 8) return -1;
    if (StopBit != 1 && StopBit != 2) return -1;
    if (Parity != kParityNone && Parity != kParityOdd && Parity != kParityEven) return -1;

    uint8_t lcr = uint8_t(Bits - 5);
    if (StopBit == 2) lcr |= UART_LCR_STOP;
    lcr |= uint8_t(Parity);
    disable();
    outportb(reg(UART_LCR), lcr);  // also clears DLAB and break
    enable();
    return 0;
}

int16_t serial::SetSpeed(int32_t Speed) {
    if (Speed == 0) return -1;
    const uint16_t divisor = uint16_t(int32_t(UART_CLOCK) / Speed);
    if (portbase == 0) return -1;

    disable();
    const uint8_t lcr = inportb(reg(UART_LCR));
    outportb(reg(UART_LCR), lcr | UART_LCR_DLAB);
    outportb(reg(UART_DLL), uint8_t(divisor & 0xFF));
    outportb(reg(UART_DLM), uint8_t(divisor >> 8));
    outportb(reg(UART_LCR), lcr);
    enable();
    return 0;
}

int16_t serial::SetPort(int16_t Port) {
    if (Port < 1 || Port > 4) return -1;
    portbase = kComBase[Port - 1];
    return 0;
}

void serial::init_serial() {
    if (flag != 0) return;  // nothing of a refused port is started
    startbuf = 0;
    endbuf = 0;
    setvects();
    comm_on();
}

// The last byte written must leave the line before DTR and RTS drop: the
// far end may take the drop as the end of the connection, and a Graph link
// cable takes its power from those lines. The wait is bounded, so that a
// dead UART cannot hold up the end.
void serial::comm_off() {
    if (flag != 0) return;
    for (uint16_t ms = 0; ms < kDrainMs && !GetState(UART_LSR, UART_LSR_TEMT); ++ms) delay(1);
    i_disable();
    outportb(reg(UART_MCR), 0);
}

// Makes no console or file call, so a Ctrl-C cannot be acted on half-way:
// it waits for the caller's next such call, when the object is complete.
serial::serial(int16_t Port, int32_t Speed, int16_t Parity, int16_t Bits, int16_t StopBit) {
    flag = 0;
    if (SetPort(Port) != 0) flag = -1;
    if (SetSpeed(Speed) != 0) flag = -1;
    if (SetOthers(Parity, Bits, StopBit) != 0) flag = -1;
    if (flag == 0) init_serial();
    no_chk = 0;
}

// A refused object hooked nothing, so it has nothing to restore.
serial::~serial() {
    if (flag != 0) return;
    comm_off();
    resvects();
}

// --- Byte I/O and the receive ring -------------------------------------------

uint8_t serial::reg_in(int16_t offset) {
    if (flag != 0) return 0;
    return inportb(reg(offset));
}

void serial::reg_out(int16_t offset, uint8_t value) {
    if (flag != 0) return;
    outportb(reg(offset), value);
}

serial &serial::operator<<(int8_t ch) {
    reg_out(UART_MCR, kMcrOn);
    Conn = GetState(UART_MSR, UART_MSR_DCD);
    if (Conn == 0) return *this;

    for (uint16_t n = kSendPolls; n != 0; --n) {
        if (GetState(UART_LSR, UART_LSR_THRE) != 0) {
            disable();
            reg_out(UART_TX, uint8_t(ch));
            enable();
            return *this;
        }
    }
    return *this;  // the transmitter never got ready: the byte is dropped
}

serial &serial::operator>>(int8_t &ch) {
    Conn = GetState(UART_MSR, UART_MSR_DCD);
    if (Conn == 0) return *this;

    const uint16_t start = startbuf;
    if (start == endbuf) {
        ch = int8_t(0xFF);
        return *this;
    }
    ch = int8_t(ccbuf[start]);
    startbuf = uint16_t((start + 1) % kRingSize);
    return *this;
}

int16_t serial::kbhit() { return endbuf != startbuf ? 1 : 0; }

void serial::flush() { startbuf = endbuf.load(); }

int16_t serial::GetState(int16_t prt, uint8_t opt) {
    if (opt == UART_MSR_DCD && no_chk != 0) return 1;
    return reg_in(prt) & opt;
}

// --- Text, numbers, line input, single characters, modem control -------------

serial &serial::operator<<(const char *str) {
    for (; *str != 0; ++str) *this << int8_t(*str);
    return *this;
}

serial &serial::operator<<(int16_t val) {
    *this << int8_t(val & 0xFF);
    Conn = GetState(UART_MSR, UART_MSR_DCD);
    if (Conn != 0) {
        *this << int8_t((val >> 8) & 0xFF);
        Conn = GetState(UART_MSR, UART_MSR_DCD);
    }
    return *this;
}

serial &serial::operator<<(uint8_t ch) {
    *this << int8_t(ch);
    Conn = GetState(UART_MSR, UART_MSR_DCD);
    return *this;
}

// Copies bytes up to a carriage return, which is consumed. The carrier is
// tested only while the ring is empty, so buffered bytes are still taken
// after it has dropped. A line longer than the buffer ends at size - 1
// bytes when the next byte is not the carriage return; the rest stays in
// the ring.
serial &serial::read_line(char *str, size_t size) {
    size_t pos = 0;
    for (;;) {
        while (kbhit() == 0) {
            Conn = GetState(UART_MSR, UART_MSR_DCD);
            if (Conn == 0) {
                str[pos] = 0;
                return *this;
            }
            delay(kPollMs);
        }
        const uint16_t start = startbuf;
        const uint8_t byte = ccbuf[start];
        if (byte == kCr) {
            startbuf = uint16_t((start + 1) % kRingSize);
            str[pos] = 0;
            return *this;
        }
        if (pos + 1 >= size) {
            str[pos] = 0;
            return *this;
        }
        str[pos++] = char(byte);
        startbuf = uint16_t((start + 1) % kRingSize);
    }
}

// Waits for a byte and takes it. False when none could be read: the carrier
// was absent at the start, dropped during the wait, or dropped between the
// wait and the byte input (which then consumes nothing).
bool serial::take_byte(int8_t &ch) {
    Conn = GetState(UART_MSR, UART_MSR_DCD);
    if (Conn == 0) return false;
    while (kbhit() == 0) {
        Conn = GetState(UART_MSR, UART_MSR_DCD);
        if (Conn == 0) return false;
        delay(kPollMs);
    }
    *this >> ch;
    return Conn != 0;
}

int16_t serial::getch() {
    int8_t ch = 0;
    if (!take_byte(ch)) return 0;
    return ch;
}

int16_t serial::getche() {
    int8_t ch = 0;
    if (!take_byte(ch)) return 0;
    ch = int8_t(toupper(uint8_t(ch)));
    *this << ch;
    return ch;
}

void serial::discon() {
    reg_out(UART_MCR, 0);
    delay(500);
    reg_out(UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
    SetModem("+++");
    SetModem("ATH");
}

int16_t serial::wait_call(int16_t debug) {
    no_chk = debug != 0 ? 1 : 0;
    while (GetState(UART_MSR, UART_MSR_DCD) == 0) {
        if (dos::kbhit() != 0) return -1;  // the console's key, left unread
        delay(250);
    }
    delay(750);
    flush();
    Conn = GetState(UART_MSR, UART_MSR_DCD);
    return Conn;
}

void serial::SetModem(const char *str) {
    no_chk = 0;
    Conn = GetState(UART_MSR, UART_MSR_DCD);
    if (Conn != 0) return;
    no_chk = 1;  // lets the command pass the carrier gate
    *this << str;
    *this << int8_t(kCr);
    no_chk = 0;
}

// --- Vectors, interrupt enable, the interrupt handler --------------------------

void setvects() {
    oldvects[0] = getvect(kVectorIrq3);
    oldvects[1] = getvect(kVectorIrq4);
    setvect(kVectorIrq3, com_int);
    setvect(kVectorIrq4, com_int);
}

void resvects() {
    setvect(kVectorIrq3, oldvects[0]);
    setvect(kVectorIrq4, oldvects[1]);
}

void i_enable(int16_t pnum) {
    disable();
    outportb(reg(UART_MCR), inportb(reg(UART_MCR)) | UART_MCR_OUT2);
    outportb(reg(UART_IER), UART_IER_RDI);
    const uint8_t irq = pic_irq_bit(pnum == 1 ? kIrq4 : kIrq3);
    outportb(kPicMask, inportb(kPicMask) & uint8_t(~irq));
    enable();
}

void i_disable() {
    disable();
    outportb(kPicMask, inportb(kPicMask) | pic_irq_bit(kIrq3) | pic_irq_bit(kIrq4));
    outportb(reg(UART_IER), 0);
    outportb(reg(UART_MCR), inportb(reg(UART_MCR)) & uint8_t(~UART_MCR_OUT2));
    enable();
}

void comm_on() {
    int16_t pnum = 0;
    for (int16_t n = 0; n < 4; ++n) {
        if (kComBase[n] == portbase) pnum = int16_t(n + 1);
    }
    i_enable(pnum);
    outportb(reg(UART_MCR), inportb(reg(UART_MCR)) | UART_MCR_DTR | UART_MCR_RTS);
}

// One byte per interrupt. Only the UART at portbase is examined, whichever
// line raised the interrupt; the replaced handlers are never chained.
void com_int() {
    disable();
    if ((inportb(reg(UART_IIR)) & (UART_IIR_ID | UART_IIR_NO_INT)) == UART_IIR_RDI) {
        const uint8_t byte = inportb(reg(UART_RX));
        const uint16_t end = endbuf;
        const uint16_t next = uint16_t((end + 1) & kRingMask);
        if (next == startbuf) {
            SError = 1;  // ring full: the buffered bytes stay, the new one is dropped
            report_overflow();
        } else {
            ccbuf[end] = byte;
            endbuf = next;
        }
    }
    outportb(kPicCommand, PIC_EOI);
    enable();
}

}  // namespace dos
