// Calculator variable files (.82P, .83G, .85B ...): a 55-byte head, a data
// section of entries, a 16-bit checksum. Each entry is a 2-byte length and
// that many bytes; one variable is a header entry (size, type ID, name) and a
// data entry; a backup is a 9-byte header entry and three data entries.
#ifndef GRABVAR_CALC_VARFILE_H
#define GRABVAR_CALC_VARFILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace calc {

enum class Model : uint8_t { TI82 = 0x82, TI83 = 0x83, TI85 = 0x85 };

// The machine ID a computer answers this model with (0x02, 0x03, 0x05).
uint8_t pc_id(Model m);

// The type ID of a memory backup: 0x0F on the TI-82, 0x13 on the TI-83 (whose
// 0x0F is the Window settings variable), 0x1D on the TI-85.
uint8_t backup_type(Model m);

struct Variable {
    std::vector<uint8_t> header;             // VAR packet payload
    std::vector<std::vector<uint8_t>> data;  // DATA packet payloads: 1, or 3 for a backup
    bool backup() const { return data.size() == 3; }
    uint8_t type_id() const { return header.size() > 2 ? header[2] : 0; }
};

struct VarFile {
    Model model = Model::TI83;
    std::vector<Variable> vars;  // a group file holds several; a backup one
};

// Reads a variable file. Returns false with a message naming the file and
// the fault when it is not one.
bool read_var_file(const std::string &path, VarFile &out, std::string *error);

// The variable's name for messages: printable ASCII as is, other bytes as
// \xnn; TI-82/83 list, matrix, picture and graph-database tokens as L1,
// [A], Pic1, GDB1; "backup" for a backup.
std::string display_name(Model model, const Variable &v);

// The bytes of a variable file holding vars, as a receiver writes them.
std::vector<uint8_t> make_var_file(Model model, const std::vector<Variable> &vars);

}  // namespace calc

#endif
