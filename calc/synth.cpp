#include "calc/synth.h"

namespace calc {

namespace {

constexpr size_t kTi8xNameSize = 8;
constexpr size_t kPlusHeaderSize = 13;  // size, type ID, name, version, flag

void put_word(std::vector<uint8_t> &b, uint16_t w) {
    b.push_back(static_cast<uint8_t>(w & 0xFF));
    b.push_back(static_cast<uint8_t>(w >> 8));
}

std::vector<uint8_t> contents(size_t size, unsigned seed) {
    std::vector<uint8_t> d(size);
    for (size_t k = 0; k < size; ++k) d[k] = static_cast<uint8_t>((k * 7 + seed) & 0xFF);
    return d;
}

bool is_program(Model model, uint8_t type_id) {
    return model == Model::TI85 ? type_id == 0x12 : type_id == 0x05 || type_id == 0x06;
}

// The Flash header: size in two words, type, flag, offset and page (all 0).
std::vector<uint8_t> flash_header(uint8_t type_id, uint16_t size) {
    std::vector<uint8_t> h;
    put_word(h, size);
    h.push_back(type_id);
    h.resize(kFlashHeaderSize, 0);
    return h;
}

}  // namespace

bool make_variable(Model model, uint8_t type_id, const std::string &name, uint16_t size,
                   Variable &out, std::string *error) {
    const size_t limit = model == Model::TI85 ? 255 : kTi8xNameSize;
    if (name.size() > limit) {
        if (error)
            *error = "name of " + std::to_string(name.size()) + " bytes, at most " +
                     std::to_string(limit) + " fit";
        return false;
    }
    Variable v;
    if (model == Model::TI83P && (type_id == 0x23 || type_id == 0x24)) {
        if (!name.empty()) {
            if (error) *error = "a Flash header holds no name";
            return false;
        }
        v.header = flash_header(type_id, size);
    } else {
        put_word(v.header, size);
        v.header.push_back(type_id);
        if (model == Model::TI85) v.header.push_back(static_cast<uint8_t>(name.size()));
        v.header.insert(v.header.end(), name.begin(), name.end());
        if (model != Model::TI85) v.header.resize(3 + kTi8xNameSize, 0);
        if (model == Model::TI83P) v.header.resize(kPlusHeaderSize, 0);
    }

    unsigned seed = 0;
    for (unsigned char c : name) seed += c;
    std::vector<uint8_t> data = contents(size, seed);
    if (is_program(model, type_id) && size >= 2) {
        data[0] = static_cast<uint8_t>((size - 2) & 0xFF);
        data[1] = static_cast<uint8_t>((size - 2) >> 8);
    }
    v.data.push_back(std::move(data));
    out = std::move(v);
    return true;
}

bool archive(Variable &v, std::string *error) {
    if (v.header.size() != kPlusHeaderSize) {
        if (error) *error = "only a TI-83 Plus variable's header has a flag byte";
        return false;
    }
    v.header.back() = kArchived;
    return true;
}

Variable make_backup(Model model, uint16_t size1, uint16_t size2, uint16_t size3) {
    Variable v;
    put_word(v.header, size1);
    v.header.push_back(backup_type(model));
    put_word(v.header, size2);
    put_word(v.header, size3);
    put_word(v.header, 0);  // an address in the calculator's memory; nothing reads it
    v.data.push_back(contents(size1, 1));
    v.data.push_back(contents(size2, 2));
    v.data.push_back(contents(size3, 3));
    return v;
}

}  // namespace calc
