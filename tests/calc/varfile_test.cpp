// Reading and writing variable files, against files made here and the corpus
// of real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "calc/synth.h"
#include "calc/varfile.h"
#include "support/process.h"

using calc::Model;
using calc::Variable;

namespace {

Variable var(Model m, uint8_t type, const std::string &name, uint16_t size) {
    Variable v;
    std::string why;
    EXPECT_TRUE(calc::make_variable(m, type, name, size, v, &why)) << why;
    return v;
}

uint16_t word(const std::vector<uint8_t> &b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

void set_word(std::vector<uint8_t> &b, size_t at, uint16_t w) {
    b[at] = static_cast<uint8_t>(w & 0xFF);
    b[at + 1] = static_cast<uint8_t>(w >> 8);
}

// Recomputes the checksum after a test has edited the data section.
void fix_checksum(std::vector<uint8_t> &b) {
    const size_t end = 55 + word(b, 53);
    uint16_t sum = 0;
    for (size_t k = 55; k < end; ++k) sum = static_cast<uint16_t>(sum + b[k]);
    set_word(b, end, sum);
}

bool read_bytes(const std::vector<uint8_t> &bytes, calc::VarFile &f, std::string *why) {
    support::TempDir dir;
    support::write_file(dir.file("v.8xp"), bytes);
    return calc::read_var_file(dir.file("v.8xp"), f, why);
}

void expect_same(const std::vector<Variable> &a, const std::vector<Variable> &b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t k = 0; k < a.size(); ++k) {
        EXPECT_EQ(a[k].header, b[k].header) << k;
        EXPECT_EQ(a[k].data, b[k].data) << k;
    }
}

}  // namespace

TEST(VarFile, LayoutOfATi82Program) {
    const Variable v = var(Model::TI82, 0x05, "PROG", 20);
    const auto f = calc::make_var_file(Model::TI82, {v});
    ASSERT_EQ(f.size(), 92u);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 8), "**TI82**");
    EXPECT_EQ(f[8], 0x1A);
    EXPECT_EQ(f[9], 0x0A);
    EXPECT_EQ(f[10], 0x00);
    for (size_t k = 11; k < 53; ++k) EXPECT_EQ(f[k], 0) << k;
    EXPECT_EQ(word(f, 53), 0x23);
    EXPECT_EQ(word(f, 55), 11);                      // header entry length
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 57, f.begin() + 68), v.header);
    EXPECT_EQ(word(f, 68), 20);                      // data entry length
    uint16_t sum = 0;
    for (size_t k = 55; k < 90; ++k) sum = static_cast<uint16_t>(sum + f[k]);
    EXPECT_EQ(word(f, 90), sum);
}

// The TI-83 Plus's file: its signature, the head of the TI-83's, and a
// header entry of 13 bytes that ends in the version and flag bytes.
TEST(VarFile, LayoutOfATi83PlusArchivedProgram) {
    Variable v = var(Model::TI83P, 0x05, "CLOCK", 20);
    std::string why;
    ASSERT_TRUE(calc::archive(v, &why)) << why;
    v.header[11] = 0x0A;  // a version
    const auto f = calc::make_var_file(Model::TI83P, {v});
    ASSERT_EQ(f.size(), 55u + 2 + 13 + 2 + 20 + 2);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 8), "**TI83F*");
    EXPECT_EQ(f[8], 0x1A);
    EXPECT_EQ(f[9], 0x0A);
    EXPECT_EQ(f[10], 0x00);
    EXPECT_EQ(word(f, 53), 2 + 13 + 2 + 20);
    EXPECT_EQ(word(f, 55), 0x0D);  // header entry length
    EXPECT_EQ(word(f, 57), 20);    // size
    EXPECT_EQ(f[59], 0x05);        // type
    EXPECT_EQ(std::string(f.begin() + 60, f.begin() + 68), std::string("CLOCK\0\0\0", 8));
    EXPECT_EQ(f[68], 0x0A);        // version
    EXPECT_EQ(f[69], 0x80);        // flag: archived
    EXPECT_EQ(word(f, 70), 20);    // data entry length
    uint16_t sum = 0;
    for (size_t k = 55; k < f.size() - 2; ++k) sum = static_cast<uint16_t>(sum + f[k]);
    EXPECT_EQ(word(f, f.size() - 2), sum);
}

TEST(VarFile, HeadMarksAndChecksumWrap) {
    Variable big;
    big.header = {0x2C, 0x01, 0x05, 'B', 'I', 'G', 0, 0, 0, 0, 0};
    big.data = {std::vector<uint8_t>(300, 0xFF)};  // sums past 65535
    for (Model m : {Model::TI82, Model::TI83, Model::TI85}) {
        const auto f = calc::make_var_file(m, {big});
        EXPECT_EQ(f[9], m == Model::TI85 ? 0x0C : 0x0A);
        uint32_t sum = 0;
        for (size_t k = 55; k < f.size() - 2; ++k) sum += f[k];
        ASSERT_GT(sum, 0xFFFFu);
        EXPECT_EQ(word(f, f.size() - 2), sum & 0xFFFF);
    }
    for (Model m : {Model::TI83, Model::TI85}) {
        const auto f = calc::make_var_file(m, {big});
        EXPECT_EQ(std::string(f.begin(), f.begin() + 8), m == Model::TI83 ? "**TI83**" : "**TI85**");
    }
}

TEST(VarFile, RoundTripsEveryModelGroupsAndBackups) {
    struct Case {
        Model model;
        std::vector<Variable> vars;
    };
    const Case cases[] = {
        {Model::TI82, {var(Model::TI82, 0x05, "PROG", 20)}},
        {Model::TI83, {var(Model::TI83, 0x06, "ABCDEFGH", 300), var(Model::TI83, 0x00, "X", 9),
                       var(Model::TI83, 0x05, "EMPTY", 0)}},
        {Model::TI85, {var(Model::TI85, 0x12, "prog", 55), var(Model::TI85, 0x0C, "Str1", 3)}},
        {Model::TI82, {calc::make_backup(Model::TI82, 1000, 20, 3)}},
        {Model::TI83, {calc::make_backup(Model::TI83, 700, 0, 9)}},
        {Model::TI85, {calc::make_backup(Model::TI85, 12, 34, 56)}},
        {Model::TI83P, {var(Model::TI83P, 0x15, "APPV", 30), var(Model::TI83P, 0x05, "P", 4)}},
        {Model::TI83P, {calc::make_backup(Model::TI83P, 50, 6, 0)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(calc::display_name(c.model, c.vars[0]));
        calc::VarFile f;
        std::string why;
        ASSERT_TRUE(read_bytes(calc::make_var_file(c.model, c.vars), f, &why)) << why;
        EXPECT_EQ(f.model, c.model);
        expect_same(f.vars, c.vars);
        EXPECT_EQ(f.vars[0].backup(), c.vars[0].backup());
    }
}

TEST(VarFile, Ti83WindowVariableIsNotABackup) {
    // Type 0x0F is a backup on the TI-82 only; on the TI-83 it is Window.
    const Variable window = var(Model::TI83, 0x0F, "\x10", 100);
    calc::VarFile f;
    std::string why;
    ASSERT_TRUE(read_bytes(calc::make_var_file(Model::TI83, {window}), f, &why)) << why;
    ASSERT_EQ(f.vars.size(), 1u);
    EXPECT_FALSE(f.vars[0].backup());
}

// A TI-83 Plus header without version and flag is 11 bytes; a backup from a
// newer system has a 12-byte header. Both are read as they stand.
TEST(VarFile, Ti83PlusHeadersOfOtherLengths) {
    Variable short_header = var(Model::TI83P, 0x05, "OLD", 8);
    short_header.header.resize(11);
    Variable long_backup = calc::make_backup(Model::TI83P, 40, 5, 3);
    long_backup.header.resize(12, 0);
    long_backup.header[11] = 0x06;
    for (const Variable &v : {short_header, long_backup}) {
        SCOPED_TRACE(v.header.size());
        calc::VarFile f;
        std::string why;
        ASSERT_TRUE(read_bytes(calc::make_var_file(Model::TI83P, {v}), f, &why)) << why;
        EXPECT_EQ(f.model, Model::TI83P);
        expect_same(f.vars, {v});
        EXPECT_EQ(f.vars[0].backup(), v.backup());
    }
    Variable too_long = long_backup;
    too_long.header.resize(13, 0);
    calc::VarFile f;
    std::string why;
    EXPECT_FALSE(read_bytes(calc::make_var_file(Model::TI83P, {too_long}), f, &why));
    EXPECT_NE(why.find("backup header of 13 bytes at offset 55, a backup header has 9 to 12"),
              std::string::npos)
        << why;
}

TEST(VarFile, HeaderLengthOfTwelveForAnElevenByteHeader) {
    const Variable v = var(Model::TI83, 0x06, "DEMOPROJ", 104);
    auto bytes = calc::make_var_file(Model::TI83, {v});
    set_word(bytes, 55, 12);
    fix_checksum(bytes);
    calc::VarFile f;
    std::string why;
    ASSERT_TRUE(read_bytes(bytes, f, &why)) << why;
    expect_same(f.vars, {v});
}

TEST(VarFile, TruncatedFilesAreRefusedAtEveryLength) {
    const auto whole = calc::make_var_file(
        Model::TI83, {var(Model::TI83, 0x05, "A", 5), var(Model::TI83, 0x05, "B", 3)});
    for (size_t n = 0; n < whole.size(); ++n) {
        calc::VarFile f;
        std::string why;
        EXPECT_FALSE(read_bytes({whole.begin(), whole.begin() + static_cast<long>(n)}, f, &why))
            << n;
        EXPECT_NE(why.find("truncated"), std::string::npos) << n << ": " << why;
        EXPECT_NE(why.find("v.8xp"), std::string::npos) << why;
    }
}

TEST(VarFile, GarbledFilesAreRefusedWithTheReason) {
    const auto good = calc::make_var_file(Model::TI82, {var(Model::TI82, 0x05, "PROG", 20)});
    struct Case {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> edit;
        const char *reason;
    };
    const Case cases[] = {
        {"signature", [](auto &b) { b[4] = '9'; }, "signature"},
        {"checksum", [](auto &b) { b.back() ^= 1; }, "checksum"},
        {"data length past the section",
         [](auto &b) {
             set_word(b, 68, 21);
             fix_checksum(b);
         },
         "runs past"},
        {"header length past the section",
         [](auto &b) {
             set_word(b, 55, 200);
             fix_checksum(b);
         },
         "runs past"},
        {"empty data section",
         [](auto &b) {
             b.resize(57);
             set_word(b, 53, 0);
             set_word(b, 55, 0);
         },
         "no variable"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = good;
        c.edit(bytes);
        calc::VarFile f;
        std::string why;
        EXPECT_FALSE(read_bytes(bytes, f, &why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

TEST(VarFile, BackupPartsMustMatchTheirHeader) {
    auto bytes = calc::make_var_file(Model::TI85, {calc::make_backup(Model::TI85, 10, 20, 30)});
    set_word(bytes, 55 + 2 + 3, 21);  // header word size2
    fix_checksum(bytes);
    calc::VarFile f;
    std::string why;
    EXPECT_FALSE(read_bytes(bytes, f, &why));
    EXPECT_NE(why.find("backup part 2 is 20 bytes, its header says 21"), std::string::npos) << why;
}

TEST(VarFile, DisplayNames) {
    struct Case {
        Model model;
        uint8_t type;
        std::string name;
        const char *shown;
    };
    const Case cases[] = {
        {Model::TI82, 0x05, "PROG", "PROG"},      {Model::TI82, 0x01, "\x5D\x03", "L4"},
        {Model::TI82, 0x02, "\x5C\x03", "[D]"},   {Model::TI83, 0x07, "\x60\x01", "Pic2"},
        {Model::TI83, 0x08, "\x61\x00", "GDB1"},  {Model::TI82, 0x0B, "^\x81", "^\\x81"},
        {Model::TI85, 0x12, "prog", "prog"},      {Model::TI85, 0x00, "A\x01", "A\\x01"},
        {Model::TI83P, 0x04, std::string("\xAA\x00", 2), "Str1"},
        {Model::TI83P, 0x04, "\xAA\x09", "Str0"},
        {Model::TI83P, 0x01, "\x5D\x01", "L2"},
        {Model::TI83P, 0x15, "APPV", "APPV"},
        {Model::TI83P, 0x23, "", "OS"},
        {Model::TI83P, 0x24, "", "Flash application"},
        {Model::TI83, 0x04, std::string("\xAA\x00", 2), "\\xaa"},  // the TI-83's tokens differ
    };
    for (const Case &c : cases)
        EXPECT_EQ(calc::display_name(c.model, var(c.model, c.type, c.name, 1)), c.shown);
    EXPECT_EQ(calc::display_name(Model::TI83, calc::make_backup(Model::TI83, 1, 1, 1)), "backup");
}

// Every corpus file parses into the variables MANIFEST.tsv lists.
TEST(VarFile, CorpusMatchesManifest) {
    const std::string dir = CORPUS_DIR;
    std::ifstream manifest(dir + "/MANIFEST.tsv");
    if (!manifest) GTEST_SKIP() << "no corpus at " << dir;
    auto split = [](const std::string &s, char sep) {
        std::vector<std::string> out;
        std::stringstream in(s);
        for (std::string part; std::getline(in, part, sep);) out.push_back(part);
        return out;
    };
    std::string line;
    std::getline(manifest, line);
    const auto columns = split(line, '\t');
    auto column = [&](const char *name) {
        const auto at = std::find(columns.begin(), columns.end(), name);
        EXPECT_NE(at, columns.end()) << name;
        return static_cast<size_t>(at - columns.begin());
    };
    const size_t file_col = column("file"), count_col = column("num_variables"),
                 names_col = column("variable_names"), types_col = column("type_ids"),
                 sig_col = column("signature");
    int files = 0;
    while (std::getline(manifest, line)) {
        if (line.empty()) continue;
        const auto row = split(line, '\t');
        ASSERT_GT(row.size(), std::max({file_col, count_col, names_col, types_col, sig_col}));
        SCOPED_TRACE(row[file_col]);
        calc::VarFile f;
        std::string why;
        ASSERT_TRUE(calc::read_var_file(dir + "/" + row[file_col], f, &why)) << why;
        EXPECT_EQ(row[sig_col].substr(0, 8),
                  f.model == Model::TI82 ? "**TI82**" : f.model == Model::TI83 ? "**TI83**" : "**TI85**");
        ASSERT_EQ(f.vars.size(), std::stoul(row[count_col]));
        const auto names = split(row[names_col], ',');
        const auto types = split(row[types_col], ',');
        ASSERT_EQ(names.size(), f.vars.size());
        ASSERT_EQ(types.size(), f.vars.size());
        for (size_t k = 0; k < f.vars.size(); ++k) {
            EXPECT_EQ(calc::display_name(f.model, f.vars[k]), names[k]) << k;
            EXPECT_EQ(f.vars[k].type_id(), std::stoul(types[k], nullptr, 16)) << k;
            // A variable's data is as long as its header says.
            EXPECT_EQ(f.vars[k].data[0].size(), word(f.vars[k].header, 0)) << k;
        }
        // Written back, a file's data section and checksum are unchanged,
        // unless its header length word was wrong and has been corrected.
        const auto original = support::read_file(dir + "/" + row[file_col]);
        const auto rewritten = calc::make_var_file(f.model, f.vars);
        if (word(original, 55) == f.vars[0].header.size()) {
            EXPECT_EQ(std::vector<uint8_t>(rewritten.begin() + 53, rewritten.end()),
                      std::vector<uint8_t>(original.begin() + 53, original.end()));
        }
        ++files;
    }
    EXPECT_GT(files, 0);
}
