// Graph-link transfers of the real program against the calculator simulator
// in another process, over a pseudo-terminal: T8=Gn, with COMn bound to the
// simulator's terminal through GRABVAR_PORTS. Every byte the program sends
// is checked by the simulator; every file it writes is compared with the
// file the variables make.
#include "calc/synth.h"
#include "calc/varfile.h"
#include "support/expected.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using expected::expect_text;

constexpr auto kRunTimeout = 180s;  // bounds failures only

calc::Variable variable(calc::Model model, uint8_t type, const std::string &name, uint16_t size) {
    calc::Variable v;
    std::string why;
    EXPECT_TRUE(calc::make_variable(model, type, name, size, v, &why)) << why;
    return v;
}

std::string model_arg(calc::Model m) {
    char s[4];
    std::snprintf(s, sizeof s, "%X", static_cast<unsigned>(m));
    return s;
}

// The console text of one variable received without an overwrite question:
// the status line with the percentage field rewritten after every data byte.
std::string receiving_text(const std::string &fname, const std::vector<size_t> &packet_sizes) {
    std::string text = "\rRecieving ...\rRecieving " + fname + "...";
    for (size_t n : packet_sizes) {
        text += "    ";
        for (size_t j = 0; j < n; ++j) {
            char field[16];
            std::snprintf(field, sizeof field, "\b\b\b\b%2ld%% ", long(j * 100 / n));
            text += field;
        }
        text += "\b\b\b\b";
    }
    return text + "OK  \n";
}

struct Transfer {
    support::Exit grabvar;
    support::Exit calcsim;
    size_t renamed = 0;  // overwrite questions answered
};

// How fast the UART takes in what the simulator sends: at 9600 baud, as the
// hardware does, or as fast as it comes, for the transfers of many kilobytes.
enum class Pace { line, unpaced };

// One transfer: the simulator sends calcsim_args (variables, files) as model;
// the program runs with T8=G<port> in out; each overwrite question is
// answered N and the next of new_names (a question beyond them is left
// unanswered, and the run fails).
Transfer transfer(calc::Model model, const std::vector<std::string> &calcsim_args, int port,
             const std::string &out, Pace pace = Pace::line,
             const std::vector<std::string> &new_names = {}) {
    support::TempDir link_dir;
    const std::string tty = link_dir.file("ttyCALC");
    std::vector<std::string> argv = {CALCSIM_BIN, "--model", model_arg(model), "--serial",
                                     "--link", tty, "--timeout", "60"};
    argv.insert(argv.end(), calcsim_args.begin(), calcsim_args.end());
    support::Process calcsim(argv, link_dir.path());
    Transfer run;
    if (!calcsim.wait_for_output("calcsim: serial line at", 60s)) {
        run.calcsim = calcsim.wait(1s);
        ADD_FAILURE() << "calcsim did not start: " << run.calcsim.err;
        return run;
    }
    const std::string com = "COM" + std::to_string(port);
    const std::string binding = com + "=" + tty + (pace == Pace::unpaced ? ":unpaced" : "");
    support::Process grabvar({GRABVAR_BIN}, out,
                             {{"T8", "G" + std::to_string(port)}, {"GRABVAR_PORTS", binding}});

    const std::string question = "exist. Overwrite(Y/N)?";
    size_t answered = 0;
    const auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
    std::chrono::steady_clock::time_point calcsim_done;
    for (;;) {
        const std::string text = grabvar.output();
        if (text.find("\n Done.\n\n") != std::string::npos) break;
        size_t asked = 0;
        for (size_t at = text.find(question); at != std::string::npos;
             at = text.find(question, at + 1))
            ++asked;
        if (asked > answered) {
            if (answered >= new_names.size()) break;
            grabvar.write_stdin("N\n" + new_names[answered] + "\n");
            ++answered;
        }
        if (std::chrono::steady_clock::now() > deadline) break;
        if (calcsim_done == std::chrono::steady_clock::time_point() &&
            calcsim.output().find("calcsim: done") != std::string::npos)
            calcsim_done = std::chrono::steady_clock::now();
        // The final ACK has gone out by then: the program has only to print.
        if (calcsim_done != std::chrono::steady_clock::time_point() &&
            std::chrono::steady_clock::now() - calcsim_done > 20s)
            break;
        grabvar.wait_for_output("\n Done.\n\n", 20ms);
    }
    run.grabvar = grabvar.wait(30s);
    run.calcsim = calcsim.wait(30s);
    run.renamed = answered;
    return run;
}

void expect_clean(const Transfer &run) {
    EXPECT_FALSE(run.grabvar.timed_out) << "grabvar output:\n" << run.grabvar.out;
    EXPECT_EQ(run.grabvar.status, 0) << run.grabvar.err;
    EXPECT_EQ(run.calcsim.status, 0) << "calcsim: " << run.calcsim.err;
    EXPECT_EQ(run.grabvar.err, "");
}

// The text the program prints before the link message: its banner.
std::string after_banner(const std::string &out) {
    const size_t at = out.find("Using ");
    if (at == std::string::npos) return out;
    EXPECT_EQ(out.compare(0, 12, "Grabvar v1.5"), 0) << out;
    EXPECT_EQ(out.compare(at - 2, 2, "\n\n"), 0) << out;
    return out.substr(at);
}

TEST(GraphLink, TypicalTransferOfAProgram) {
    support::TempDir out;
    const calc::Variable prog = variable(calc::Model::TI82, 5, "PROG", 20);
    const Transfer run = transfer(calc::Model::TI82, {"--var", "5:PROG:20"}, 1, out.path());
    expect_clean(run);
    expect_text(after_banner(run.grabvar.out),
              "Using Graph link at COM1. Press ^C to cancle.\n\nWaiting..." +
                  receiving_text("PROG.82P", {20}) + "\n Done.\n\n");
    ASSERT_EQ(support::list_files(out.path()), std::vector<std::string>{"PROG.82P"});
    const Bytes file = support::read_file(out.file("PROG.82P"));
    EXPECT_EQ(file, calc::make_var_file(calc::Model::TI82, {prog}));
    EXPECT_EQ(file.size(), 55u + 35u + 2u);
}

// Each port number picks its base address, and COM2 to COM4 share IRQ 3.
TEST(GraphLink, EveryPortNumberCarriesATransfer) {
    for (int port = 1; port <= 4; ++port) {
        SCOPED_TRACE("G" + std::to_string(port));
        support::TempDir out;
        const Transfer run = transfer(calc::Model::TI83, {"--var", "6:P:300"}, port, out.path());
        expect_clean(run);
        EXPECT_NE(run.grabvar.out.find("Using Graph link at COM" + std::to_string(port) +
                                       ". Press ^C to cancle.\n\n"),
                  std::string::npos);
        EXPECT_EQ(support::read_file(out.file("P.83P")),
                  calc::make_var_file(calc::Model::TI83,
                                      {variable(calc::Model::TI83, 6, "P", 300)}));
    }
}

TEST(GraphLink, SeveralVariablesInOneTransfer) {
    const calc::Model m = calc::Model::TI83;
    struct Expected {
        const char *arg;
        uint8_t type;
        const char *name;
        uint16_t size;
        const char *file;
    };
    const Expected vars[] = {
        {"5:ABC:100", 5, "ABC", 100, "ABC.83P"},
        {"1:\\x5D\\x02:56", 1, "\x5D\x02", 56, "L2.83L"},
        {"7:\\x60\\x03:758", 7, "\x60\x03", 758, "PIC3.83I"},
        {"5:BIG:20000", 5, "BIG", 20000, "BIG.83P"},
        {"0:X:9", 0, "X", 9, "UNKNOWN.83_"},
    };
    std::vector<std::string> args;
    std::string console;
    for (const Expected &e : vars) {
        args.insert(args.end(), {"--var", e.arg});
        console += receiving_text(e.file, {e.size});
    }
    support::TempDir out;
    const Transfer run = transfer(m, args, 2, out.path(), Pace::unpaced);
    expect_clean(run);
    expect_text(after_banner(run.grabvar.out),
              "Using Graph link at COM2. Press ^C to cancle.\n\nWaiting..." + console +
                  "\n Done.\n\n");
    std::vector<std::string> names;
    for (const Expected &e : vars) {
        SCOPED_TRACE(e.file);
        names.push_back(e.file);
        EXPECT_EQ(support::read_file(out.file(e.file)),
                  calc::make_var_file(m, {variable(m, e.type, e.name, e.size)}));
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(support::list_files(out.path()), names);
}

TEST(GraphLink, BackupOfEachModel) {
    struct Case {
        calc::Model model;
        const char *file;
        uint16_t s1, s2, s3;
    };
    for (const Case &c : {Case{calc::Model::TI82, "BACKUP.82B", 1000, 3000, 200},
                          Case{calc::Model::TI83, "BACKUP.83B", 27000, 400, 2},
                          Case{calc::Model::TI85, "Backup.85B", 500, 20000, 10}}) {
        SCOPED_TRACE(c.file);
        support::TempDir out;
        const std::string sizes =
            std::to_string(c.s1) + ":" + std::to_string(c.s2) + ":" + std::to_string(c.s3);
        const Transfer run = transfer(c.model, {"--backup", sizes}, 3, out.path(), Pace::unpaced);
        expect_clean(run);
        expect_text(after_banner(run.grabvar.out),
                  "Using Graph link at COM3. Press ^C to cancle.\n\nWaiting..." +
                      receiving_text(c.file, {c.s1, c.s2, c.s3}) + "\n Done.\n\n");
        ASSERT_EQ(support::list_files(out.path()), std::vector<std::string>{c.file});
        EXPECT_EQ(support::read_file(out.file(c.file)),
                  calc::make_var_file(c.model, {calc::make_backup(c.model, c.s1, c.s2, c.s3)}));
    }
}

// Every variable of the shared corpus, one transfer per model with all of its
// files. Names that repeat are answered N with a new name; every variable's
// file must then be among those written, byte for byte.
TEST(GraphLink, Corpus) {
    const std::filesystem::path corpus(CORPUS_DIR);
    if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << CORPUS_DIR;
    const std::map<std::string, calc::Model> models = {
        {"82", calc::Model::TI82}, {"83", calc::Model::TI83}, {"85", calc::Model::TI85}};
    for (const auto &[dir, model] : models) {
        SCOPED_TRACE("corpus " + dir);
        std::vector<std::string> files;
        for (const auto &e : std::filesystem::directory_iterator(corpus / dir))
            if (e.is_regular_file()) files.push_back(e.path().string());
        std::sort(files.begin(), files.end());
        if (files.empty()) continue;

        std::vector<Bytes> expected;
        for (const std::string &f : files) {
            calc::VarFile vf;
            std::string why;
            ASSERT_TRUE(calc::read_var_file(f, vf, &why)) << why;
            ASSERT_EQ(vf.model, model) << f;
            for (const calc::Variable &v : vf.vars) {
                ASSERT_FALSE(v.backup()) << f << ": a backup would end the transfer";
                expected.push_back(calc::make_var_file(model, {v}));
            }
        }
        std::vector<std::string> new_names;
        for (size_t k = 0; k < expected.size(); ++k)
            new_names.push_back("DUP" + std::to_string(k) + ".BIN");

        support::TempDir out;
        const Transfer run = transfer(model, files, 4, out.path(), Pace::unpaced, new_names);
        expect_clean(run);
        const std::vector<std::string> written = support::list_files(out.path());
        ASSERT_EQ(written.size(), expected.size()) << "one file per variable";
        for (size_t k = 0; k < run.renamed; ++k)
            EXPECT_TRUE(support::file_exists(out.file(new_names[k]))) << new_names[k];
        std::vector<Bytes> got;
        for (const std::string &name : written) got.push_back(support::read_file(out.file(name)));
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_TRUE(got == expected) << "the files written differ from the variables sent";
    }
}

}  // namespace
