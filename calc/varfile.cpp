#include "calc/varfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace calc {

namespace {

constexpr size_t kHeadSize = 55;       // signature, marks, comment, length word
constexpr size_t kLengthOffset = 53;
constexpr size_t kCommentSize = 42;
constexpr size_t kBackupHeaderSize = 9;
// A TI-83 Plus backup from a newer system adds three bytes, the last its
// version.
constexpr size_t kLongBackupHeaderSize = 12;
constexpr size_t kTi8xHeaderSize = 11;  // size, type ID, 8-byte name

uint16_t word_at(const std::vector<uint8_t> &b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

void put_word(std::vector<uint8_t> &b, uint16_t w) {
    b.push_back(static_cast<uint8_t>(w & 0xFF));
    b.push_back(static_cast<uint8_t>(w >> 8));
}

// What tells the models apart.
struct ModelFacts {
    Model model;
    uint8_t pc_id;          // the computer's machine ID in its replies
    const char *name;
    const char *option;     // calcsim --model
    const char *signature;  // of its variable files
};

constexpr ModelFacts kModels[] = {
    {Model::TI82, 0x02, "TI-82", "82", "**TI82**"},
    {Model::TI83, 0x03, "TI-83", "83", "**TI83**"},
    {Model::TI83P, 0x23, "TI-83 Plus", "83p", "**TI83F*"},
    {Model::TI85, 0x05, "TI-85", "85", "**TI85**"},
};

const ModelFacts &facts(Model m) {
    for (const ModelFacts &f : kModels)
        if (f.model == m) return f;
    return kModels[1];
}

bool backup_header_size_fits(Model m, size_t size) {
    if (m == Model::TI83P) return size >= kBackupHeaderSize && size <= kLongBackupHeaderSize;
    return size == kBackupHeaderSize;
}

// A file reader that names the file and the offset in every complaint.
class Walker {
public:
    Walker(const std::string &path, const std::vector<uint8_t> &bytes, size_t end,
           std::string *error)
        : path_(path), b_(bytes), end_(end), error_(error) {}

    bool fail(const std::string &what) {
        if (error_) *error_ = path_ + ": " + what;
        return false;
    }
    // The 2-byte word at pos, which must lie inside the data section.
    bool word(size_t pos, const char *what, uint16_t &w) {
        if (pos + 2 > end_)
            return fail(std::string("truncated: ") + what + " at offset " +
                        std::to_string(pos) + " lies beyond the data section");
        w = word_at(b_, pos);
        return true;
    }
    bool span(size_t pos, size_t n, const char *what) {
        if (pos + n > end_)
            return fail(std::string("truncated: ") + what + " of " + std::to_string(n) +
                        " bytes at offset " + std::to_string(pos) +
                        " runs past the end of the data section (offset " +
                        std::to_string(end_) + ")");
        return true;
    }
    std::vector<uint8_t> bytes(size_t pos, size_t n) const {
        return std::vector<uint8_t>(b_.begin() + static_cast<long>(pos),
                                    b_.begin() + static_cast<long>(pos + n));
    }

private:
    const std::string &path_;
    const std::vector<uint8_t> &b_;
    size_t end_;
    std::string *error_;
};

}  // namespace

uint8_t pc_id(Model m) { return facts(m).pc_id; }
const char *model_name(Model m) { return facts(m).name; }
const char *model_option(Model m) { return facts(m).option; }

bool parse_model_option(const std::string &option, Model &out) {
    for (const ModelFacts &f : kModels) {
        if (option == f.option) {
            out = f.model;
            return true;
        }
    }
    return false;
}

uint8_t backup_type(Model m) {
    switch (m) {
    case Model::TI82: return 0x0F;
    case Model::TI85: return 0x1D;
    case Model::TI83:
    case Model::TI83P: break;
    }
    return 0x13;  // on the TI-83, 0x0F is the Window settings variable
}

bool is_flash_header(Model m, const std::vector<uint8_t> &header) {
    return m == Model::TI83P && header.size() == kFlashHeaderSize &&
           (header[2] == 0x23 || header[2] == 0x24);
}

bool read_var_file(const std::string &path, VarFile &out, std::string *error) {
    std::vector<uint8_t> b;
    {
        // Through stdio, whose errno says why a file cannot be read.
        std::unique_ptr<std::FILE, int (*)(std::FILE *)> in(std::fopen(path.c_str(), "rb"),
                                                              std::fclose);
        if (!in) {
            if (error) *error = path + ": cannot open: " + std::strerror(errno);
            return false;
        }
        uint8_t chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, in.get())) > 0)
            b.insert(b.end(), chunk, chunk + n);
        if (std::ferror(in.get())) {
            if (error) *error = path + ": cannot read: " + std::strerror(errno);
            return false;
        }
    }
    Walker w(path, b, b.size(), error);
    if (b.size() < kHeadSize)
        return w.fail("truncated: " + std::to_string(b.size()) +
                      " bytes, shorter than the 55-byte file head");

    VarFile f;
    const std::string sig(b.begin(), b.begin() + 8);
    const auto known = std::find_if(std::begin(kModels), std::end(kModels),
                                    [&](const ModelFacts &m) { return sig == m.signature; });
    if (known == std::end(kModels))
        return w.fail("not a TI-82, TI-83, TI-83 Plus or TI-85 variable file "
                      "(no **TI8x** signature)");
    f.model = known->model;
    if (b[8] != 0x1A) return w.fail("garbled head: byte 8 is not 0x1A");

    const size_t flen = word_at(b, kLengthOffset);
    const size_t end = kHeadSize + flen;
    if (end + 2 > b.size())
        return w.fail("truncated: the length word says " + std::to_string(flen) +
                      " bytes of data and a checksum, the file has " +
                      std::to_string(b.size() - kHeadSize) + " bytes after its head");
    uint16_t sum = 0;
    for (size_t k = kHeadSize; k < end; ++k) sum = static_cast<uint16_t>(sum + b[k]);
    if (sum != word_at(b, end)) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "garbled: checksum is 0x%04X, the data sums to 0x%04X",
                      word_at(b, end), sum);
        return w.fail(msg);
    }

    Walker s(path, b, end, error);
    size_t pos = kHeadSize;
    while (pos < end) {
        uint16_t hlen;
        if (!s.word(pos, "header length word", hlen)) return false;
        pos += 2;
        if (hlen < 3) return s.fail("garbled: header of " + std::to_string(hlen) +
                                    " bytes at offset " + std::to_string(pos - 2));
        if (!s.span(pos, hlen, "variable header")) return false;
        Variable v;
        const uint16_t size = word_at(b, pos);
        const uint8_t type = b[pos + 2];

        if (type == backup_type(f.model)) {
            if (!backup_header_size_fits(f.model, hlen))
                return s.fail("garbled: backup header of " + std::to_string(hlen) +
                              " bytes at offset " + std::to_string(pos - 2) +
                              (f.model == Model::TI83P ? ", a backup header has 9 to 12"
                                                       : ", a backup header has 9"));
            // Part sizes: words at header offsets 0, 3 and 5.
            const uint16_t parts[3] = {size, word_at(b, pos + 3), word_at(b, pos + 5)};
            v.header = s.bytes(pos, hlen);
            pos += hlen;
            for (int k = 0; k < 3; ++k) {
                uint16_t dlen;
                if (!s.word(pos, "backup part length word", dlen)) return false;
                if (dlen != parts[k])
                    return s.fail("garbled: backup part " + std::to_string(k + 1) + " is " +
                                  std::to_string(dlen) + " bytes, its header says " +
                                  std::to_string(parts[k]));
                pos += 2;
                if (!s.span(pos, dlen, "backup part")) return false;
                v.data.push_back(s.bytes(pos, dlen));
                pos += dlen;
            }
            f.vars.push_back(std::move(v));
            continue;
        }

        size_t header_len = hlen;
        uint16_t dlen = 0;
        if (pos + hlen + 2 <= end) dlen = word_at(b, pos + hlen);
        // Some tools write a header length of 12 for an 11-byte TI-82/83
        // header; the data length word then sits right after the 11 bytes.
        // It is recognised by that word matching the variable's size.
        if ((f.model == Model::TI82 || f.model == Model::TI83) && hlen != kTi8xHeaderSize &&
            dlen != size &&
            pos + kTi8xHeaderSize + 2 <= end && word_at(b, pos + kTi8xHeaderSize) == size)
            header_len = kTi8xHeaderSize;
        v.header = s.bytes(pos, header_len);
        pos += header_len;
        if (!s.word(pos, "data length word", dlen)) return false;
        pos += 2;
        if (!s.span(pos, dlen, "variable data")) return false;
        v.data.push_back(s.bytes(pos, dlen));
        pos += dlen;
        f.vars.push_back(std::move(v));
    }
    if (f.vars.empty()) return w.fail("holds no variable");
    out = std::move(f);
    return true;
}

std::string display_name(Model model, const Variable &v) {
    if (v.backup()) return "backup";
    const auto &h = v.header;
    if (is_flash_header(model, h)) return h[2] == 0x23 ? "OS" : "Flash application";
    size_t from = 3, to = h.size();
    if (model == Model::TI85) {
        if (h.size() < 4) return "";
        to = std::min(to, from + 1 + h[3]);
        ++from;
    } else if (h.size() >= 5 && h[4] < 10) {
        char token[8] = "";
        switch (h[3]) {
        case 0x5C: std::snprintf(token, sizeof token, "[%c]", 'A' + h[4]); break;
        case 0x5D: std::snprintf(token, sizeof token, "L%d", h[4] + 1); break;
        case 0x60: std::snprintf(token, sizeof token, "Pic%d", h[4] + 1); break;
        case 0x61: std::snprintf(token, sizeof token, "GDB%d", h[4] + 1); break;
        case 0xAA:  // Str1 to Str9, then Str0
            if (model == Model::TI83P) std::snprintf(token, sizeof token, "Str%d", (h[4] + 1) % 10);
            break;
        default: break;
        }
        if (token[0]) return token;
    }
    std::string name;
    for (size_t k = from; k < to; ++k) {
        const uint8_t c = h[k];
        if (model != Model::TI85 && c == 0) break;
        if (c >= 0x20 && c < 0x7F) {
            name += static_cast<char>(c);
        } else {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            name += esc;
        }
    }
    return name;
}

std::vector<uint8_t> make_var_file(Model model, const std::vector<Variable> &vars) {
    std::vector<uint8_t> section;
    for (const Variable &v : vars) {
        put_word(section, static_cast<uint16_t>(v.header.size()));
        section.insert(section.end(), v.header.begin(), v.header.end());
        for (const auto &d : v.data) {
            put_word(section, static_cast<uint16_t>(d.size()));
            section.insert(section.end(), d.begin(), d.end());
        }
    }
    const char *signature = facts(model).signature;
    std::vector<uint8_t> file(signature, signature + 8);
    file.push_back(0x1A);
    file.push_back(model == Model::TI85 ? 0x0C : 0x0A);
    file.push_back(0x00);
    file.insert(file.end(), kCommentSize, 0);
    put_word(file, static_cast<uint16_t>(section.size()));
    file.insert(file.end(), section.begin(), section.end());
    uint16_t sum = 0;
    for (uint8_t c : section) sum = static_cast<uint16_t>(sum + c);
    put_word(file, sum);
    return file;
}

}  // namespace calc
