// The console through DOS: formatted output on standard output (handle 1),
// keys and words from standard input (handle 0), and sprintf. Every call
// into DOS is where DOS, with break checking on, acts on a pending Ctrl-C.
#include "platform/dos.h"

#include <stdarg.h>

#include "platform/common/scan.h"
#include "platform/dos/bios.h"

namespace dos {
namespace {

constexpr uint16_t kIn = 0;
constexpr uint16_t kOut = 1;

// --- Formatting ----------------------------------------------------------------

// Where formatted text goes, a piece at a time.
struct Sink {
    virtual void put(const char *text, size_t n) = 0;
};

// Converts an unsigned value; digits come out backwards into buf.
size_t digits(char *buf, unsigned long v, unsigned base, bool upper) {
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    size_t n = 0;
    do {
        buf[n++] = set[v % base];
        v /= base;
    } while (v);
    return n;
}

// The conversions %d %i %u %x %X %c %s %% with the flags '-' and '0', a
// width, a precision for %s, and the length modifiers h and l (an int and a
// long are both 32 bits here).
int format(Sink &out, const char *f, va_list args) {
    int total = 0;
    auto put = [&](const char *text, size_t n) {
        out.put(text, n);
        total += int(n);
    };
    while (*f) {
        if (*f != '%') {
            const char *from = f;
            while (*f && *f != '%') f++;
            put(from, size_t(f - from));
            continue;
        }
        f++;
        bool left = false, zero = false;
        for (;; f++) {
            if (*f == '-') left = true;
            else if (*f == '0') zero = true;
            else break;
        }
        long width = 0;
        for (; *f >= '0' && *f <= '9'; f++) width = width * 10 + (*f - '0');
        long precision = -1;
        if (*f == '.') {
            precision = 0;
            for (f++; *f >= '0' && *f <= '9'; f++) precision = precision * 10 + (*f - '0');
        }
        while (*f == 'l' || *f == 'h') f++;

        char buf[12];
        const char *text = buf;
        size_t n = 0;
        bool negative = false;
        switch (*f) {
        case 'd':
        case 'i': {
            const long v = va_arg(args, long);
            negative = v < 0;
            n = digits(buf, negative ? 0ul - (unsigned long)v : (unsigned long)v, 10, false);
            break;
        }
        case 'u': n = digits(buf, va_arg(args, unsigned long), 10, false); break;
        case 'x': n = digits(buf, va_arg(args, unsigned long), 16, false); break;
        case 'X': n = digits(buf, va_arg(args, unsigned long), 16, true); break;
        case 'c':
            buf[0] = char(va_arg(args, int));
            n = 1;
            break;
        case 's':
            text = va_arg(args, const char *);
            if (!text) text = "(null)";
            while (text[n] && (precision < 0 || long(n) < precision)) n++;
            break;
        case '%':
            buf[0] = '%';
            n = 1;
            break;
        default:  // not a conversion: shown as written
            put(f - 1, *f ? 2 : 1);
            if (*f) f++;
            continue;
        }
        const bool number = *f != 's' && *f != 'c' && *f != '%';
        f++;
        if (number) {  // the digits are backwards
            for (size_t a = 0, b = n - 1; a < b; a++, b--) {
                const char t = buf[a];
                buf[a] = buf[b];
                buf[b] = t;
            }
        }
        const long fill = width - long(n) - (negative ? 1 : 0);
        auto pad = [&](char c) {
            for (long k = 0; k < fill; k++) put(&c, 1);
        };
        if (!left && !(zero && number)) pad(' ');
        if (negative) put("-", 1);
        if (!left && zero && number) pad('0');
        put(text, n);
        if (left) pad(' ');
    }
    return total;
}

// --- Output ------------------------------------------------------------------------

// Writes to a handle, all of it; false when DOS writes less.
bool write_handle(uint16_t handle, const char *data, uint16_t n) {
    if (n == 0) return true;  // a write of 0 bytes would truncate a file
    bios::Regs r;
    r.ax = 0x4000;
    r.bx = handle;
    r.cx = n;
    r.dx = uint16_t(reinterpret_cast<uintptr_t>(data));
    r = bios::int21(r);
    return !r.carry && r.ax == n;
}

// Console text with each \n written as CR LF, in pieces of a small buffer,
// so that one printf is one or a few writes.
struct ConsoleSink : Sink {
    char buf[128];
    uint16_t used = 0;
    bool ok = true;
    void flush() {
        ok = write_handle(kOut, buf, used) && ok;
        used = 0;
    }
    void put(const char *text, size_t n) override {
        for (size_t k = 0; k < n; k++) {
            if (size_t(used) + 2 > sizeof buf) flush();
            if (text[k] == '\n') buf[used++] = '\r';
            buf[used++] = text[k];
        }
    }
};

// Set by report_overflow, in the interrupt handler, where DOS must not be
// called: the notice goes out with the program's next console output.
volatile bool overflow_to_tell = false;
bool overflow_told = false;

void tell_overflow() {
    if (!overflow_to_tell || overflow_told) return;
    overflow_told = true;
    static const char kText[] =
        "GRABVAR: the serial port's receive buffer was full and received bytes were lost, "
        "so the transfer cannot end.\r\n";
    write_handle(2, kText, sizeof kText - 1);
}

struct BufferSink : Sink {
    char *to;
    void put(const char *text, size_t n) override {
        memcpy(to, text, n);
        to += n;
    }
};

// --- Input -----------------------------------------------------------------------------

// One byte from standard input; EOF at its end.
int read_byte() {
    char c;
    bios::Regs r;
    r.ax = 0x3F00;
    r.bx = kIn;
    r.cx = 1;
    r.dx = uint16_t(reinterpret_cast<uintptr_t>(&c));
    r = bios::int21(r);
    if (r.carry || r.ax != 1) return EOF;
    return uint8_t(c);
}

// Standard input is the console (a character device), not a file.
bool input_is_device() {
    bios::Regs r;
    r.ax = 0x4400;
    r.bx = kIn;
    r = bios::int21(r);
    return !r.carry && (r.dx & 0x80);
}

}  // namespace

int printf(const char *f, ...) {
    tell_overflow();
    ConsoleSink out;
    va_list args;
    va_start(args, f);
    const int n = format(out, f, args);
    va_end(args);
    out.flush();
    return out.ok ? n : EOF;
}

void report_overflow() { overflow_to_tell = true; }

int sprintf(char *buffer, const char *f, ...) {
    BufferSink out;
    out.to = buffer;
    va_list args;
    va_start(args, f);
    const int n = format(out, f, args);
    va_end(args);
    *out.to = 0;
    return n;
}

// At the console DOS reads the key and echoes it (AH = 01h). From a file the
// next byte, where line ends are skipped: scripted keys come one per line.
int getche() {
    if (input_is_device()) {
        bios::Regs r;
        r.ax = 0x0100;
        return bios::int21(r).ax & 0xFF;
    }
    int c;
    do {
        c = read_byte();
    } while (scan::is_line_end(c));
    if (c == EOF) return EOF;
    const char echo = char(c);
    write_handle(kOut, &echo, 1);
    return c;
}

int kbhit() {
    bios::Regs r;
    r.ax = 0x0B00;
    return (bios::int21(r).ax & 0xFF) != 0 ? 1 : 0;
}

// Reads a byte at a time, so nothing is taken ahead of getche. At the
// console DOS gives the user its line editing and echo until Enter.
int scanf(const char *f, char *word) { return scan::word(f, word, read_byte); }

}  // namespace dos
