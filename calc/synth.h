// Variables made from command-line arguments, with deterministic contents so
// that a test can compute the file a receiver must write.
#ifndef GRABVAR_CALC_SYNTH_H
#define GRABVAR_CALC_SYNTH_H

#include <cstdint>
#include <string>

#include "calc/varfile.h"

namespace calc {

// A variable of type_id named name (TI-82/83/83 Plus: up to 8 bytes,
// zero-padded; TI-85: up to 255 bytes, sent with its length byte) with size
// data bytes: byte k is (k * 7 + seed) & 0xFF, seed the sum of the name
// bytes. A program (types 5 and 6 on the TI-82/83/83 Plus, 0x12 on the
// TI-85) starts with its token length size - 2, as a real one does. The
// TI-83 Plus's header ends in a version byte of 0 and a flag byte of 0 (not
// archived); its types 0x23 (an OS) and 0x24 (a Flash application) get the
// 10-byte Flash header instead, which holds no name. Returns false with a
// message when the name does not fit.
bool make_variable(Model model, uint8_t type_id, const std::string &name, uint16_t size,
                   Variable &out, std::string *error);

// The TI-83 Plus's flag byte of an archived variable.
constexpr uint8_t kArchived = 0x80;

// v archived: its TI-83 Plus header's flag byte set to kArchived. Returns
// false with a message when the header has no flag byte.
bool archive(Variable &v, std::string *error);

// A memory backup with parts of the given sizes: header words size1 at 0,
// type ID at 2, size2 at 3, size3 at 5.
Variable make_backup(Model model, uint16_t size1, uint16_t size2, uint16_t size3);

}  // namespace calc

#endif
