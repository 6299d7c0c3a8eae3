// Reading a port number from T8's text: "LPT%i", "COM%i", "G%i".
#include "platform/dos.h"

#include <gtest/gtest.h>

namespace {

constexpr int16_t kUntouched = -99;

struct Case {
    const char *text;
    const char *format;
    int result;
    int16_t value;  // kUntouched: the target keeps its value
};

const Case kCases[] = {
    // The letters must stand at the very start, in the case given.
    {"LPT2", "LPT%i", 1, 2},
    {"lpt2", "LPT%i", 0, kUntouched},
    {" LPT1", "LPT%i", 0, kUntouched},
    {"MYLPT1", "LPT%i", 0, kUntouched},
    {"PRN", "LPT%i", 0, kUntouched},
    {"COMP", "LPT%i", 0, kUntouched},
    {"COM1", "COM%i", 1, 1},
    {"G2", "G%i", 1, 2},
    {"G5", "G%i", 1, 5},
    {"G0", "G%i", 1, 0},
    {"X", "G%i", 0, kUntouched},
    // Text that ends before a number is the end of input.
    {"", "G%i", EOF, kUntouched},
    {"G", "G%i", EOF, kUntouched},
    {"LP", "LPT%i", EOF, kUntouched},
    {"LPT \t", "LPT%i", EOF, kUntouched},
    // Blanks between the letters and the number are skipped.
    {"LPT 3", "LPT%i", 1, 3},
    {"LPT\t\n 3", "LPT%i", 1, 3},
    // Signs.
    {"G-1", "G%i", 1, -1},
    {"G+4", "G%i", 1, 4},
    {"G-", "G%i", 0, kUntouched},
    {"G- 1", "G%i", 0, kUntouched},
    {"G+x", "G%i", 0, kUntouched},
    // Bases as C's %i reads them; reading stops at the first other character.
    {"LPT0x3BC", "LPT%i", 1, 0x3BC},
    {"COM0x2F8", "COM%i", 1, 0x2F8},
    {"LPT0X1F", "LPT%i", 1, 0x1F},
    {"LPT-0x10", "LPT%i", 1, -16},
    {"LPT010", "LPT%i", 1, 8},
    {"LPT08", "LPT%i", 1, 0},
    {"LPT0", "LPT%i", 1, 0},
    {"LPT0x", "LPT%i", 1, 0},
    {"LPT0xG", "LPT%i", 1, 0},
    {"LPT12AB", "LPT%i", 1, 12},
    {"LPTx", "LPT%i", 0, kUntouched},
    // A 16-bit int keeps the low 16 bits, however long the number.
    {"LPT65537", "LPT%i", 1, 1},
    {"LPT40000", "LPT%i", 1, -25536},
    {"LPT-32768", "LPT%i", 1, -32768},
    {"LPT0xFFFF", "LPT%i", 1, -1},
    {"LPT0x12345", "LPT%i", 1, 0x2345},
    {"LPT4294967297", "LPT%i", 1, 1},
    {"LPT0177777", "LPT%i", 1, -1},
};

TEST(DosSscanf, ReadsPortNumbersAsDosDoes) {
    for (const Case &c : kCases) {
        int16_t target = kUntouched;
        const int result = dos::sscanf(c.text, c.format, &target);
        EXPECT_EQ(result, c.result) << '"' << c.text << "\" with " << c.format;
        EXPECT_EQ(target, c.value) << '"' << c.text << "\" with " << c.format;
    }
}

TEST(DosSscanf, RefusesOtherFormats) {
    for (const char *format : {"LPT%d", "LPT %i", "%s", "LPT%i%i", "LPT%ix", "L-T%i", "LPT"}) {
        int16_t target = kUntouched;
        EXPECT_EQ(dos::sscanf("LPT1", format, &target), 0) << format;
        EXPECT_EQ(target, kUntouched) << format;
    }
}

}  // namespace
