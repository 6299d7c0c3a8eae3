// The DOS API's hardware calls on Linux: port I/O, the interrupt flag and the
// vectors go to the machine the platform runs the program on.
#include "platform/dos.h"

#include "platform/linux/notices.h"
#include "platform/linux/pc.h"

#include <chrono>
#include <thread>

namespace dos {

uint8_t inportb(uint16_t port) { return host::machine().in(port); }
void outportb(uint16_t port, uint8_t value) { host::machine().out(port, value); }

void disable() { host::machine().cli(); }
void enable() { host::machine().sti(); }

isr_t getvect(int vector) { return host::machine().getvect(vector); }
void setvect(int vector, isr_t handler) { host::machine().setvect(vector, handler); }

void delay(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void report_overflow() {
    host::tell_waiting(host::Waiting::lost_input,
                       "the serial port's receive buffer was full and received bytes were lost, "
                       "so the transfer cannot end (the console may be too slow for the link).");
}

}  // namespace dos
