// What the program prints and writes, for tests to compare with: its console
// texts (the percentage field, the status line of a variable) and the files
// it leaves, as the simulator's own file maker builds them.
#ifndef GRABVAR_TESTS_SUPPORT_EXPECTED_H
#define GRABVAR_TESTS_SUPPORT_EXPECTED_H

#include "calc/synth.h"
#include "calc/varfile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace expected {

using Bytes = std::vector<uint8_t>;

// The banner and its blank line.
inline const std::string kBanner = "Grabvar v1.5 - by the Grabvar authors\n\n";

// The four-character percentage field of an n-byte packet after the first k
// bytes (no closing backspaces), and after all of them.
std::string percent_to(int n, int k);
std::string percent(int n);
// The status line of a variable named name, up to its percentage field.
std::string receiving(const std::string &name);
// The console lines of one variable of one data packet of size bytes
// received without trouble.
std::string received(const std::string &name, int size);

// Fails the test when a console text is not as wanted, showing where they
// part: console texts run to tens of kilobytes.
void expect_text(const std::string &got, const std::string &want);
// Lines of text in order, each matched in full by a regular expression.
::testing::AssertionResult has_lines_in_order(const std::string &text,
                                              const std::vector<std::string> &patterns);

// A made-up variable, as calcsim --var makes it; fails the test when the
// name does not fit.
calc::Variable synth(calc::Model m, uint8_t type, const std::string &name, uint16_t size);
// The file the program writes for v.
Bytes whole(calc::Model m, const calc::Variable &v);
// The file a broken transfer leaves: the head, the header entry and the first
// parts data entries; the length word still the header entry's size, and no
// checksum.
Bytes partial(calc::Model m, const calc::Variable &v, size_t parts);

}  // namespace expected

#endif
