// The DOS API's hardware, environment, file and program-end calls.
//
// Port I/O, the interrupt flag and the vectors go to the current machine.
// File operations are break-check points while break checking is on, as DOS
// checks Ctrl-C at every system call under BREAK ON.
#include "platform/dos.h"

#include "platform/dos_break.h"
#include "platform/machine.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace dos {

// --- PC hardware ---------------------------------------------------------

uint8_t inportb(uint16_t port) { return pc::machine().in(port); }
void outportb(uint16_t port, uint8_t value) { pc::machine().out(port, value); }

void disable() { pc::machine().cli(); }
void enable() { pc::machine().sti(); }

isr_t getvect(int vector) { return pc::machine().getvect(vector); }
void setvect(int vector, isr_t handler) { pc::machine().setvect(vector, handler); }

void delay(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// --- Environment, files, program end --------------------------------------

const char *getenv(const char *name) { return std::getenv(name); }

int access(const char *path, int mode) {
    brk::check(brk::Point::system);
    return ::access(path, mode);
}

FILE *fopen(const char *path, const char *mode) {
    brk::check(brk::Point::system);
    return std::fopen(path, mode);
}

size_t fwrite(const void *data, size_t size, size_t count, FILE *file) {
    brk::check(brk::Point::system);
    return std::fwrite(data, size, count, file);
}

int fseek(FILE *file, long offset, int whence) {
    brk::check(brk::Point::system);
    return std::fseek(file, offset, whence);
}

int fclose(FILE *file) {
    brk::check(brk::Point::system);
    return std::fclose(file);
}

// Open files are flushed, as DOS closes them at the end of a program; then
// the platform's devices are released. Nothing else runs: no atexit handlers
// and no static destructors, since the interrupt thread may be waiting on a
// lock that the program's thread holds, and tearing the machine down under it
// would hang or crash the exit.
void exit(int status) {
    std::fflush(nullptr);
    pc::run_cleanups();
    ::_exit(status);
}

}  // namespace dos
