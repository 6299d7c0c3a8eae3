// Seeds for the receiver's fuzz target: the bytes a calculator sends for each
// variable file given (and for a few made-up variables), after the target's
// eight control bytes, all zero.
//
//   make_seeds OUTDIR [FILE...]
#include "calc/synth.h"
#include "calc/varfile.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void put_packet(Bytes &out, uint8_t id, uint8_t cmd, const Bytes &payload) {
    out.insert(out.end(), {id, cmd, static_cast<uint8_t>(payload.size() & 0xFF),
                           static_cast<uint8_t>(payload.size() >> 8)});
    out.insert(out.end(), payload.begin(), payload.end());
    uint16_t sum = 0;
    for (uint8_t b : payload) sum = static_cast<uint16_t>(sum + b);
    out.push_back(static_cast<uint8_t>(sum & 0xFF));
    out.push_back(static_cast<uint8_t>(sum >> 8));
}

// A TI-83 Plus variable the receiver declines: an OS, a Flash application
// or a backup with a header of other than 9 bytes.
bool declined(calc::Model model, const calc::Variable &v) {
    return calc::is_flash_header(model, v.header) ||
           (model == calc::Model::TI83P && v.backup() && v.header.size() != 9);
}

// What the calculator sends for vars: per variable VAR, its ACK of the CTS
// (or of the receiver's skip) and the DATA packet(s); EOT after the last
// unless it is a backup.
Bytes stream(calc::Model model, const std::vector<calc::Variable> &vars) {
    const uint8_t id = static_cast<uint8_t>(model);
    Bytes out(8, 0);
    for (const calc::Variable &v : vars) {
        put_packet(out, id, 0x06, v.header);
        out.insert(out.end(), {id, 0x56, 0, 0});
        if (declined(model, v)) continue;
        for (const Bytes &d : v.data) put_packet(out, id, 0x15, d);
    }
    if (!vars.empty() && !vars.back().backup()) out.insert(out.end(), {id, 0x92, 0, 0});
    return out;
}

bool write(const std::string &path, const Bytes &bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_seeds OUTDIR [FILE...]\n");
        return 2;
    }
    const std::string dir = argv[1];
    int made = 0;
    auto save = [&](const Bytes &bytes) {
        if (!write(dir + "/seed-" + std::to_string(made++), bytes)) {
            std::fprintf(stderr, "make_seeds: cannot write in %s\n", dir.c_str());
            std::exit(1);
        }
    };
    // Made up: a program of each model, two variables, one name twice (the
    // overwrite question), a program named like a DOS device, a backup.
    for (calc::Model m :
         {calc::Model::TI82, calc::Model::TI83, calc::Model::TI83P, calc::Model::TI85}) {
        calc::Variable prog, list, device;
        std::string why;
        const uint8_t program = m == calc::Model::TI85 ? 0x12 : 5;
        calc::make_variable(m, program, "PROG", 40, prog, &why);
        calc::make_variable(m, m == calc::Model::TI85 ? 0x04 : 1, m == calc::Model::TI85 ? "L" : "\x5D\x01", 12, list, &why);
        calc::make_variable(m, program, "nul", 8, device, &why);
        save(stream(m, {prog}));
        save(stream(m, {prog, list}));
        save(stream(m, {prog, prog}));
        save(stream(m, {device}));
        save(stream(m, {calc::make_backup(m, 30, 10, 5)}));
    }
    // The TI-83 Plus: an archived program, a Flash application declined
    // between two variables, a backup of unknown layout.
    {
        const calc::Model m = calc::Model::TI83P;
        calc::Variable prog, app, appvar;
        std::string why;
        calc::make_variable(m, 5, "CLOCK", 30, prog, &why);
        calc::archive(prog, &why);
        calc::make_variable(m, 0x24, "", 50, app, &why);
        calc::make_variable(m, 0x15, "APPV", 9, appvar, &why);
        save(stream(m, {prog, app, appvar}));
        calc::Variable backup = calc::make_backup(m, 20, 10, 5);
        backup.header.resize(12, 0);
        save(stream(m, {backup}));
    }
    for (int k = 2; k < argc; ++k) {
        calc::VarFile f;
        std::string why;
        if (!calc::read_var_file(argv[k], f, &why)) {
            std::fprintf(stderr, "make_seeds: skipped %s\n", why.c_str());
            continue;
        }
        save(stream(f.model, f.vars));
    }
    std::printf("make_seeds: %d seeds in %s\n", made, dir.c_str());
    return 0;
}
