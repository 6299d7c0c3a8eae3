// Program end, Ctrl-Break, the environment, the one allocation, and the few
// C library functions the program uses.
#include "platform/dos.h"

#include <new>

#include "platform/dos/bios.h"
#include "platform/dos/runtime.h"

namespace dos {

uint16_t dos_psp;

void terminate(uint8_t status) {
    bios::Regs r;
    r.ax = uint16_t(0x4C00 | status);
    bios::int21(r);
    __builtin_unreachable();
}

void fatal(const char *text) {
    printf("%s", text);
    terminate(kExitFailed);
}

void exit(int status) { terminate(uint8_t(status)); }

// --- Ctrl-Break ------------------------------------------------------------------

namespace {
int (*break_handler)() = nullptr;
bool in_break = false;
isr_t dos_break_vector;  // int 23h as DOS had it, while ours is in place
constexpr int kBreakVector = 0x23;
}  // namespace

extern "C" void dos_break_entry();

// Called by the int 23h stub. Returning lets DOS carry on with the call it
// was in; a break during the handler's own calls is dropped.
extern "C" void dos_break() {
    if (in_break) return;
    in_break = true;
    const int carry_on = break_handler();
    in_break = false;
    if (!carry_on) terminate(kExitInterrupted);
}

void ctrlbrk(int (*handler)()) {
    if (handler && !break_handler) {
        dos_break_vector = getvect(kBreakVector);
        isr_t entry;
        entry.offset = uint16_t(reinterpret_cast<uintptr_t>(&dos_break_entry));
        entry.segment = bios::code_segment();
        setvect(kBreakVector, entry);
    } else if (!handler && break_handler) {
        setvect(kBreakVector, dos_break_vector);
    }
    break_handler = handler;
}

void setcbrk(int on) {
    bios::Regs r;
    r.ax = 0x3301;
    r.dx = on ? 1 : 0;
    bios::int21(r);
}

// --- Environment -------------------------------------------------------------------

// The environment block (its segment at PSP:2Ch) holds NAME=value strings,
// each ended by a zero byte, and a zero byte after the last. The value is
// copied into the data segment; a later call overwrites it.
const char *getenv(const char *name) {
    static char value[256];
    const uint16_t env = bios::peekw(dos_psp, 0x2C);
    uint16_t at = 0;
    while (bios::peekb(env, at) != 0) {
        uint16_t k = 0;
        while (name[k] && bios::peekb(env, uint16_t(at + k)) == uint8_t(name[k])) k++;
        at = uint16_t(at + k);
        const bool match = name[k] == 0 && bios::peekb(env, at) == '=';
        if (match) {
            at++;
            size_t n = 0;
            for (uint8_t c; (c = bios::peekb(env, at)) != 0; at++)
                if (n + 1 < sizeof value) value[n++] = char(c);
            value[n] = 0;
            return value;
        }
        while (bios::peekb(env, at) != 0) at++;
        at++;
    }
    return nullptr;
}

// --- Strings -----------------------------------------------------------------------

size_t strlen(const char *s) {
    size_t n = 0;
    while (s[n]) n++;
    return n;
}

char *strcpy(char *to, const char *from) {
    char *p = to;
    while ((*p++ = *from++) != 0) {
    }
    return to;
}

char *strncpy(char *to, const char *from, size_t n) {
    size_t k = 0;
    for (; k < n && from[k]; k++) to[k] = from[k];
    for (; k < n; k++) to[k] = 0;
    return to;
}

int strcmp(const char *a, const char *b) {
    while (*a && *a == *b) a++, b++;
    return int(uint8_t(*a)) - int(uint8_t(*b));
}

char *strchr(const char *s, int c) {
    for (;; s++) {
        if (*s == char(c)) return const_cast<char *>(s);
        if (!*s) return nullptr;
    }
}

char *strstr(const char *s, const char *part) {
    const size_t n = strlen(part);
    for (; *s; s++) {
        size_t k = 0;
        while (k < n && s[k] == part[k]) k++;
        if (k == n) return const_cast<char *>(s);
    }
    return n == 0 ? const_cast<char *>(s) : nullptr;
}

extern "C" void *memcpy(void *to, const void *from, size_t n) {
    auto *d = static_cast<uint8_t *>(to);
    const auto *s = static_cast<const uint8_t *>(from);
    while (n--) *d++ = *s++;
    return to;
}

extern "C" void *memset(void *to, int c, size_t n) {
    auto *d = static_cast<uint8_t *>(to);
    while (n--) *d++ = uint8_t(c);
    return to;
}

int toupper(int c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

}  // namespace dos

// The entry that start.S calls: the program's own main.
int main(int argc, char **argv) { return dos::main(argc, argv); }

// --- The one allocation ---------------------------------------------------------------

// Room for one small object (the serial port object) at a time.
namespace {
alignas(4) unsigned char pool[16];
bool pool_used = false;
}  // namespace

const std::nothrow_t std::nothrow{};

void *operator new(size_t size, const std::nothrow_t &) noexcept {
    if (pool_used || size > sizeof pool) return nullptr;
    pool_used = true;
    return pool;
}

void operator delete(void *p) noexcept {
    if (p == pool) pool_used = false;
}
