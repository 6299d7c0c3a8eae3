// Calculator variable files (.82P, .83G, .8xp, .85B ...): a 55-byte head, a
// data section of entries, a 16-bit checksum. Each entry is a 2-byte length
// and that many bytes; one variable is a header entry (size, type ID, name;
// on the TI-83 Plus also version and flag) and a data entry; a backup is a
// 9-byte header entry and three data entries.
#ifndef GRABVAR_CALC_VARFILE_H
#define GRABVAR_CALC_VARFILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace calc {

// Each model by the machine ID it sends; TI83P stands for the TI-83 Plus and
// the TI-84 Plus, which speak alike.
enum class Model : uint8_t { TI82 = 0x82, TI83 = 0x83, TI83P = 0x73, TI85 = 0x85 };

// The machine ID a computer answers this model with (0x02, 0x03, 0x23, 0x05).
uint8_t pc_id(Model m);

// "TI-83 Plus", and the value of calcsim's --model that selects it ("83p").
const char *model_name(Model m);
const char *model_option(Model m);
bool parse_model_option(const std::string &option, Model &out);

// The type ID of a memory backup: 0x0F on the TI-82, 0x13 on the TI-83 and
// TI-83 Plus (whose 0x0F is the Window settings variable), 0x1D on the TI-85.
uint8_t backup_type(Model m);

// The TI-83 Plus's header of an operating system (type 0x23) or a Flash
// application (0x24): 10 bytes (size, type, size high word, flag, offset,
// page), no name.
constexpr size_t kFlashHeaderSize = 10;
bool is_flash_header(Model m, const std::vector<uint8_t> &header);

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
// \xnn; TI-82/83/83 Plus list, matrix, picture and graph-database tokens as
// L1, [A], Pic1, GDB1, TI-83 Plus strings as Str1; "backup" for a backup,
// "OS" and "Flash application" for the TI-83 Plus's Flash headers.
std::string display_name(Model model, const Variable &v);

// The bytes of a variable file holding vars, as a receiver writes them.
std::vector<uint8_t> make_var_file(Model model, const std::vector<Variable> &vars);

}  // namespace calc

#endif
