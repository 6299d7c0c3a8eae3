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
//
// Built for real MS-DOS (platform/dos/), the same calls reach the PC
// itself, and the few C library functions the program uses come from the
// platform too: nothing of a host's library is seen.
#ifndef GRABVAR_PLATFORM_DOS_H
#define GRABVAR_PLATFORM_DOS_H

// The nothrow allocation that the serial port object uses: on DOS the
// platform's own (platform/dos/include), from a fixed pool.
#include <new>

// The program's exit statuses.
#include "platform/exit_status.h"

// The target's types: FILE, isr_t, and what the program uses of the C
// library. platform/linux/include or platform/dos/include, by the build.
#include <dos_target.h>

namespace dos {

// --- PC hardware ---------------------------------------------------------

uint8_t inportb(uint16_t port);
void outportb(uint16_t port, uint8_t value);

// Processor interrupt flag (cli/sti). No hardware interrupt handler runs
// between disable() and enable(). Not nesting, as on the processor.
void disable();
void enable();

// An interrupt handler (isr_t, the target's): entered with further
// interrupts held off.
isr_t getvect(int vector);
void setvect(int vector, isr_t handler);

// Waits about ms milliseconds.
void delay(unsigned ms);

// A byte that arrived was dropped because the program's receive buffer was
// full: what the program waits for may never come. The platform tells the
// user once, apart from the console output (which may be what held the
// program up). Callable from an interrupt handler.
void report_overflow();

// --- Console ---------------------------------------------------------------

// Formatted output of any length, written to the console (fd 1) at once, in
// one piece (no buffering); on a terminal a tab is written as the spaces to
// the next tab stop, as a DOS console shows it. printf is a break-check
// point.
// Conversions used: %s %d %i %X %2ld %% (and what the host printf has).
int printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int sprintf(char *buffer, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Console input is standard input (fd 0), read one byte at a time and shared
// by getche, kbhit and scanf: none of them takes input ahead that the others
// would miss. Each is a break-check point, also while it waits.

// One key, no Enter needed, echoed; returns it (0-255). From a terminal the
// key is read without line editing and the terminal's settings are restored
// afterwards (also when the program ends meanwhile); line ends typed before
// the call are skipped, and an escape sequence (an arrow key) is one key,
// ESC, not echoed. From a pipe or file the
// next byte, where line ends are skipped: scripted keys come one per line.
// Returns EOF (-1) at end of input.
int getche();

// Non-zero when a key is waiting at the console; does not consume it. A
// terminal's key counts before Enter; a pipe or file at its end has none.
int kbhit();

// "%s" or "%Ns" (N: at most N characters, word needs N + 1 bytes): one
// blank-delimited word from standard input; leading blanks and line ends are
// skipped. The blank or line end that ends the word is consumed; after N
// characters the rest stays for the next read. "%c": the next character,
// whatever it is, stored without a terminating zero. A terminal in canonical
// mode gives the user its line editing. Returns 1 when a word or character
// was read, EOF at end of input, 0 (nothing read) for any other format.
int scanf(const char *format, char *word);

// "LPT%i", "COM%i", "G%i" style: the letters must match from the first
// character; then blanks are skipped and an optionally signed number is read
// (decimal, octal with a leading 0, hexadecimal with 0x/0X) and stored in
// 16 bits (the low 16 bits of any longer number). Returns 1 when a number
// was stored; the target is unchanged otherwise: 0 when the letters or the
// number do not match, EOF when the text ends first, as C's sscanf. The
// format must be letters followed by %i; any other format gives 0.
int sscanf(const char *text, const char *format, int16_t *target);

// --- Environment, files, program end --------------------------------------

const char *getenv(const char *name);
// access and the file calls are break-check points under setcbrk(1).
int access(const char *path, int mode);

// "wb": creates a file, or truncates the one there; "wbx": creates a file
// only where no file of that name is.
FILE *fopen(const char *path, const char *mode);
size_t fwrite(const void *data, size_t size, size_t count, FILE *file);
int fseek(FILE *file, long offset, int whence);
int fclose(FILE *file);
// Gives the closed file from the name to, in place of a file of that name;
// 0 on success. DOS has no such call: there the old file is deleted and the
// new one renamed at once after, with no Ctrl-C acted on between the two.
int rename(const char *from, const char *to);

// Tells the user why the last of these file calls that failed (fopen,
// fwrite, fseek, fclose) failed, as the system gave it; called after the
// program's own message about the failure, with the file's name. On Linux
// one line on stderr ("grabvar: cannot create NAME: Permission denied"); on
// DOS a line on the console, the meaning of DOS's error code ("Access
// denied (DOS error 5).").
void file_error(const char *path);

// Ends the program: open files are flushed, the platform releases its
// devices (terminal settings, claimed ports), then the process exits with
// status (exit_status.h). No atexit handlers or static destructors run.
[[noreturn]] void exit(int status);

// The program's entry, which the platform's start-up calls with the command
// line; its result is the exit status.
int main(int argc, char **argv);

// Ctrl-Break / Ctrl-C. Until ctrlbrk is called SIGINT keeps its default
// action. Afterwards SIGINT only records the break; the handler runs at the
// program's next check point (console calls, and under setcbrk(1) the file
// calls and access) and is not entered again by its own calls; a break that
// arrives while it runs is dropped. When it returns 0 the program ends at
// once with exit status kExitInterrupted (devices released, files neither
// flushed nor closed, no exit-time processing); otherwise the program
// carries on.
// ctrlbrk(nullptr) gives SIGINT its default action back.
void ctrlbrk(int (*handler)());
// Break checking at every system call (1) or only at console I/O (0, the
// setting at start, as DOS's BREAK OFF).
void setcbrk(int on);

}  // namespace dos

#endif
