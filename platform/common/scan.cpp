#include "platform/common/scan.h"

#include "platform/dos.h"

namespace dos {
namespace scan {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "%s" or "%Ns": the word's maximum length (0 for none), or -1 for any other
// format.
long word_width(const char *format) {
    if (format[0] != '%') return -1;
    const char *p = format + 1;
    long width = 0;
    while (is_digit(*p)) {
        width = width * 10 + (*p - '0');
        if (width > 1000000) return -1;
        ++p;
    }
    if (p != format + 1 && width == 0) return -1;
    if (p[0] != 's' || p[1] != '\0') return -1;
    return width;
}

// "<letters>%i": the number of letters, or -1 for any other format.
long literal_length(const char *format) {
    long n = 0;
    while (is_letter(format[n])) ++n;
    if (format[n] != '%' || format[n + 1] != 'i' || format[n + 2] != '\0') return -1;
    return n;
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

}  // namespace

bool is_blank(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_line_end(int c) { return c == '\n' || c == '\r'; }

int word(const char *format, char *word, int (*next)()) {
    if (format[0] == '%' && format[1] == 'c' && format[2] == '\0') {
        const int c = next();
        if (c == EOF) return EOF;
        *word = char(c);
        return 1;
    }
    const long width = word_width(format);
    if (width < 0) return 0;
    int c;
    do {
        c = next();
    } while (is_blank(c));
    if (c == EOF) return EOF;
    long n = 0;
    for (;;) {
        word[n++] = char(c);
        if (n == width) break;  // the rest stays for the next read
        c = next();
        if (c == EOF || is_blank(c)) break;  // the delimiter is consumed
    }
    word[n] = '\0';
    return 1;
}

}  // namespace scan

// As C's %i, stored in 16 bits as a 16-bit int takes it: the value is kept
// modulo 2^16 while it is read, so any number of digits truncates the same.
int sscanf(const char *text, const char *format, int16_t *target) {
    const long letters = scan::literal_length(format);
    if (letters < 0) return 0;
    const char *p = text;
    for (long k = 0; k < letters; ++k, ++p) {
        if (*p == '\0') return EOF;
        if (*p != format[k]) return 0;
    }
    while (scan::is_blank((unsigned char)*p)) ++p;
    if (*p == '\0') return EOF;

    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int base = 10;
    if (*p == '0') {
        // "0x" without a hex digit after it is the number 0 followed by x.
        if ((p[1] == 'x' || p[1] == 'X') && scan::digit_value(p[2]) < 16) {
            base = 16;
            p += 2;
        } else {
            base = 8;
        }
    }
    if (scan::digit_value(*p) >= base) return 0;
    uint16_t value = 0;
    for (; scan::digit_value(*p) < base; ++p) value = uint16_t(value * base + scan::digit_value(*p));
    if (negative) value = uint16_t(0u - value);
    *target = int16_t(value);
    return 1;
}

}  // namespace dos
