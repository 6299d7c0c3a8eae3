// The DOS API's types on real MS-DOS, where the program sees no C library:
// the few string functions it uses come from the platform (runtime.cpp), a
// file is a DOS handle, and a vector holds a far address. Included by
// platform/dos.h alone; the DOS build puts this folder on the include path.
#ifndef GRABVAR_DOS_DOS_TARGET_H
#define GRABVAR_DOS_DOS_TARGET_H

#include <stddef.h>
#include <stdint.h>

#define EOF (-1)
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2

namespace dos {

// An open file: a DOS file handle.
struct FILE;

size_t strlen(const char *s);
char *strcpy(char *to, const char *from);
char *strncpy(char *to, const char *from, size_t n);
int strcmp(const char *a, const char *b);
char *strchr(const char *s, int c);
char *strstr(const char *s, const char *part);
extern "C" void *memcpy(void *to, const void *from, size_t n);
extern "C" void *memset(void *to, int c, size_t n);
int toupper(int c);

// A vector's content, a far address. One made from a function of the
// program is the address of an entry stub that saves every register, loads
// the program's data segment, switches to a private stack, calls the
// function and returns with iret; any other is kept exactly as read.
struct isr_t {
    constexpr isr_t(decltype(nullptr) = nullptr) : offset(0), segment(0) {}
    isr_t(void (*handler)());
    uint16_t offset;
    uint16_t segment;
};

}  // namespace dos

#endif
