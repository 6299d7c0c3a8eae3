// What the consoles of both targets share: the program's scanf formats read
// from a stream of bytes, and the blanks between words. Plain C++ with no
// library, so that it builds for Linux and for MS-DOS alike. (sscanf, which
// needs no stream, is defined once in scan.cpp for both.)
#ifndef GRABVAR_PLATFORM_COMMON_SCAN_H
#define GRABVAR_PLATFORM_COMMON_SCAN_H

namespace dos {
namespace scan {

bool is_blank(int c);     // a space, tab, line end, vertical tab or form feed
bool is_line_end(int c);  // '\n' or '\r'

// scanf's work for "%c", "%s" and "%Ns" on the bytes that next() gives (EOF
// at the end): 1 when a character or word was stored, EOF at the end of
// input, 0 for any other format.
int word(const char *format, char *word, int (*next)());

}  // namespace scan
}  // namespace dos

#endif
