// One 8250-family serial port with interrupt-driven reception into a ring
// buffer, carrier-gated byte I/O, stream-style operators and simple modem
// control. Only one port is served at a time: the port address, the ring and
// the saved vectors are module state; an object carries a status word and a
// flag.
#ifndef GRABVAR_SERIAL_SERIAL_H
#define GRABVAR_SERIAL_SERIAL_H

#include "platform/dos.h"
#include "platform/registers.h"
#include "platform/shared_word.h"

namespace dos {

class serial {
public:
    // 0 when the port was set up; -1 when a setting was refused, and then
    // nothing was started and the object's operations touch no port.
    int16_t flag;
    uint8_t no_chk;  // non-zero: the carrier test is skipped and reads present

    int16_t SetOthers(int16_t Parity, int16_t Bits, int16_t StopBit);
    int16_t SetSpeed(int32_t Speed);
    int16_t SetPort(int16_t Port);
    void init_serial();
    void comm_off();

    serial(int16_t Port, int32_t Speed, int16_t Parity, int16_t Bits, int16_t StopBit);
    ~serial();
    serial(const serial &) = delete;
    serial &operator=(const serial &) = delete;

    // `new serial(...)` gives null when there is no storage, and then no
    // constructor runs; the caller tests the pointer.
    static void *operator new(size_t size) noexcept {
        return ::operator new(size, std::nothrow);
    }
    static void operator delete(void *p) noexcept { ::operator delete(p); }

    // Byte I/O and the receive ring.
    serial &operator<<(int8_t ch);
    serial &operator>>(int8_t &ch);
    int16_t kbhit();
    void flush();
    int16_t GetState(int16_t prt, uint8_t opt);

    // Text, numbers, line input, single characters, modem control.
    serial &operator<<(const char *str);
    serial &operator<<(int16_t val);
    serial &operator<<(uint8_t ch);
    // Reads one line up to a carriage return; never writes past str and
    // always ends the text with a zero byte.
    template <size_t N>
    serial &operator>>(char (&str)[N]) {
        return read_line(str, N);
    }
    int16_t getch();
    int16_t getche();
    void discon();
    int16_t wait_call(int16_t debug);
    void SetModem(const char *str);

private:
    serial &read_line(char *str, size_t size);
    bool take_byte(int8_t &ch);  // getch/getche: false when no byte was read
    // The UART registers as this object sees them: an object whose settings
    // were refused (flag -1) touches no port, reads 0 and drops writes, so it
    // behaves as a port without carrier whose transmitter never gets ready.
    uint8_t reg_in(int16_t offset);
    void reg_out(int16_t offset, uint8_t value);
};

void setvects();
void resvects();
void i_enable(int16_t pnum);
void i_disable();
void comm_on();
void com_int();

constexpr uint16_t kRingSize = 16384;  // a power of two: indices wrap with one AND
extern uint8_t ccbuf[kRingSize];
extern shared_word startbuf;  // oldest unread byte; advanced only by readers
extern shared_word endbuf;    // where the next byte goes; advanced only by com_int
extern int16_t portbase;
extern isr_t oldvects[2];
extern int16_t SError;
extern int16_t Conn;

}  // namespace dos

#endif
