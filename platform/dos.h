// The DOS runtime and PC that the program is written for.
//
// The program (receiver/, serial/) is written inside namespace dos, so its
// unqualified calls (printf, fopen, exit ...) reach these functions and not
// the host C library's: every console and file operation is a point where a
// pending Ctrl-C is acted on, as DOS does with break checking on.
//
// Port I/O and interrupt vectors go to the current machine (machine.h), whose
// ports are bound to device models, to a calculator simulator in another
// process or to real hardware.
#ifndef GRABVAR_PLATFORM_DOS_H
#define GRABVAR_PLATFORM_DOS_H

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace dos {

using ::FILE;

// --- PC hardware ---------------------------------------------------------

uint8_t inportb(uint16_t port);
void outportb(uint16_t port, uint8_t value);

// Processor interrupt flag (cli/sti). No hardware interrupt handler runs
// between disable() and enable(). Not nesting, as on the processor.
void disable();
void enable();

// An interrupt handler: entered with further interrupts held off.
using isr_t = void (*)();
isr_t getvect(int vector);
void setvect(int vector, isr_t handler);

// Waits about ms milliseconds.
void delay(unsigned ms);

// --- Console ---------------------------------------------------------------

// Formatted output, written to the console at once (no buffering).
// Conversions used: %s %d %i %X %2ld %% (and what the host printf has).
int printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int sprintf(char *buffer, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// One key, no Enter needed, echoed. From a terminal in non-canonical mode,
// from a pipe or file one byte. Returns EOF (-1) at end of input.
int getche();

// Non-zero when a key is waiting at the console; does not consume it.
int kbhit();

// "%s" or "%Ns": one blank-delimited word from standard input; leading blanks
// and line ends are skipped. Returns 1 when a word was read, EOF at end of
// input. Shares its input with getche().
int scanf(const char *format, char *word);

// "LPT%i", "COM%i", "G%i" style: the letters must match from the first
// character; then blanks are skipped and an optionally signed number is read
// (decimal, octal with a leading 0, hexadecimal with 0x/0X) and stored in
// 16 bits. Returns 1 when a number was stored; the target is unchanged
// otherwise.
int sscanf(const char *text, const char *format, int16_t *target);

// --- Environment, files, program end --------------------------------------

const char *getenv(const char *name);
int access(const char *path, int mode);

FILE *fopen(const char *path, const char *mode);
size_t fwrite(const void *data, size_t size, size_t count, FILE *file);
int fseek(FILE *file, long offset, int whence);
int fclose(FILE *file);

// Ends the program: the platform releases its devices (terminal settings,
// claimed ports), then the process exits with status.
[[noreturn]] void exit(int status);

// Ctrl-Break / Ctrl-C. The handler runs at the program's next console or file
// call after SIGINT arrives; when it returns 0 the program ends at once with
// exit status 0 (devices released, no exit-time processing of the program).
void ctrlbrk(int (*handler)());
// Break checking at every system call (1) or only at console I/O (0).
void setcbrk(int on);

}  // namespace dos

#endif
