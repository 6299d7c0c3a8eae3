// End-to-end transfers: the real grabvar binary in a fresh folder, with T8
// and GRABVAR_PORTS set as a user sets them, against calcsim on a virtual
// cable file. Every written file is checked byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "calc/synth.h"
#include "calc/varfile.h"
#include "platform/exit_status.h"
#include "support/expected.h"
#include "support/process.h"
#include "support/terminal.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using calc::Model;
using namespace expected;

// --- Running a transfer ----------------------------------------------------------

// How the user selects a link: T8, and the port the cable is bound to.
struct Link {
    std::optional<std::string> t8;  // unset when empty
    std::string port;               // GRABVAR_PORTS key
    std::string message;            // what link selection prints
};

void PrintTo(const Link &link, std::ostream *os) { *os << link.t8.value_or("(unset)"); }

const Link kLpt1{"LPT1", "LPT1", "Using LPT1 at address 0x378. Press ^C to cancle.\n\n"};
const Link kCom2{"COM2", "COM2", "Using COM2 at address 0x2FC. Press ^C to cancle.\n\n"};

struct Outcome {
    support::Exit grab;
    support::Exit calc;
};

class Transfer : public ::testing::Test {
protected:
    std::string cable() const { return aux_.file("cable"); }
    std::string out(const std::string &name) const { return work_.file(name); }
    std::vector<std::string> written() const { return support::list_files(work_.path()); }
    void clear() {
        for (const std::string &name : written()) std::filesystem::remove(out(name));
    }

    // Starts grabvar in the work folder; input is everything the user types.
    // device: what the port is bound to; the cable file unless given.
    // close_input false leaves stdin open for answers typed as it runs.
    std::unique_ptr<support::Process> start(const Link &link, const std::string &input = "",
                                            const std::string &device = "",
                                            bool close_input = true) {
        std::map<std::string, std::string> env{
            {"GRABVAR_PORTS", link.port + "=" + (device.empty() ? "cable:" + cable() : device)}};
        std::vector<std::string> unset;
        if (link.t8)
            env["T8"] = *link.t8;
        else
            unset.push_back("T8");
        auto p = std::make_unique<support::Process>(std::vector<std::string>{GRABVAR_BIN},
                                                    work_.path(), env, unset);
        p->write_stdin(input);
        if (close_input) p->close_stdin();
        return p;
    }

    std::unique_ptr<support::Process> start_calc(Model m, const std::vector<std::string> &args,
                                                 int timeout_s = 60) {
        std::vector<std::string> argv{CALCSIM_BIN, "--model", calc::model_option(m),
                                      "--cable",   cable(),   "--pace",
                                      "fast",      "--timeout", std::to_string(timeout_s)};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<support::Process>(argv, aux_.path());
    }

    // A whole transfer: grabvar waits, calcsim sends, both end.
    Outcome transfer(const Link &link, Model m, const std::vector<std::string> &args,
                 const std::string &input = "", int calc_timeout_s = 60) {
        auto grab = start(link, input);
        Outcome r;
        if (!grab->wait_for_output("Waiting...", 30s)) {
            r.grab = grab->wait(10s);
            ADD_FAILURE() << "grabvar did not get to Waiting...: " << r.grab.out << r.grab.err;
            return r;
        }
        auto sim = start_calc(m, args, calc_timeout_s);
        // grabvar first: its console is read while it runs, so that a long
        // percentage display never fills the pipe. It ends by itself on
        // every path these tests take.
        r.grab = grab->wait(300s);
        r.calc = sim->wait(std::chrono::seconds(calc_timeout_s + 60));
        return r;
    }

    // A transfer over the Graph link on COM1 with the UART unpaced, whose
    // bytes then move much faster than the two-wire handshake: for the large
    // transfers.
    Outcome graph_transfer(Model m, const std::vector<std::string> &args, int calc_timeout_s) {
        const std::string tty = aux_.file("ttyCALC");
        std::vector<std::string> argv{CALCSIM_BIN, "--model", calc::model_option(m), "--serial",
                                      "--link", tty, "--pace", "fast", "--timeout",
                                      std::to_string(calc_timeout_s)};
        argv.insert(argv.end(), args.begin(), args.end());
        support::Process sim(argv, aux_.path());
        Outcome r;
        if (!sim.wait_for_output("calcsim: serial line at", 30s)) {
            r.calc = sim.wait(10s);
            ADD_FAILURE() << "calcsim made no serial line: " << r.calc.out << r.calc.err;
            return r;
        }
        auto grab = start(Link{"G1", "COM1", ""}, "", tty + ":unpaced");
        r.grab = grab->wait(300s);
        r.calc = sim.wait(std::chrono::seconds(calc_timeout_s + 60));
        return r;
    }

    // The calculator saw every variable acknowledged; grabvar ended by
    // itself with status (all received, unless a checksum failed).
    static void expect_ok(const Outcome &r, int status = dos::kExitReceived) {
        EXPECT_EQ(r.calc.status, 0) << r.calc.err;
        EXPECT_NE((r.calc.out + r.calc.err).find("calcsim: done"), std::string::npos)
            << r.calc.out << r.calc.err;
        EXPECT_EQ(r.grab.status, status) << r.grab.err;
        EXPECT_FALSE(r.grab.timed_out) << r.grab.out;
    }

    void expect_file(const std::string &name, Model m, const calc::Variable &v) {
        ASSERT_TRUE(support::file_exists(out(name))) << name << " not written";
        EXPECT_EQ(support::read_file(out(name)), whole(m, v)) << name;
    }

    // Writes vars as a variable file in the helper folder, for calcsim to send.
    std::string source(const std::string &name, Model m, const std::vector<calc::Variable> &vars) {
        const std::string path = aux_.file(name);
        support::write_file(path, calc::make_var_file(m, vars));
        return path;
    }

    // Each variable sent in one session over the cable arrives under its
    // file name, with the console saying so.
    using Named = std::vector<std::pair<calc::Variable, std::string>>;
    void expect_arriving_as(Model m, const Named &cases) {
        std::vector<calc::Variable> vars;
        std::string console;
        for (const auto &[v, name] : cases) {
            vars.push_back(v);
            console += received(name, static_cast<int>(v.data[0].size()));
        }
        Outcome r = transfer(kLpt1, m, {source("all.8xg", m, vars)});
        expect_ok(r);
        EXPECT_EQ(r.grab.out, kBanner + kLpt1.message + "Waiting..." + console + "\n Done.\n\n");
        for (const auto &[v, name] : cases) expect_file(name, m, v);
    }

    support::TempDir work_;  // grabvar's current directory: holds only what it writes
    support::TempDir aux_;   // the cable file and source files
};

// --- The typical transfer ------------------------------------------------------------

TEST_F(Transfer, TypicalProgramOverLpt1) {
    Outcome r = transfer(kLpt1, Model::TI82, {"--var", "5:PROG:20"});
    expect_ok(r);
    EXPECT_EQ(r.grab.out, kBanner + kLpt1.message + "Waiting..." + received("PROG.82P", 20) +
                              "\n Done.\n\n");
    ASSERT_EQ(written(), std::vector<std::string>{"PROG.82P"});
    const Bytes f = support::read_file(out("PROG.82P"));
    ASSERT_EQ(f.size(), 92u);
    Bytes head = {'*', '*', 'T', 'I', '8', '2', '*', '*', 0x1A, 0x0A, 0x00};
    head.resize(53, 0);  // the empty comment
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 53), head);
    EXPECT_EQ(f[53], 0x23);
    EXPECT_EQ(f[54], 0x00);
    unsigned sum = 0;
    for (size_t k = 55; k < 90; ++k) sum += f[k];
    EXPECT_EQ(f[90] + 256u * f[91], sum & 0xFFFF);
    expect_file("PROG.82P", Model::TI82, synth(Model::TI82, 5, "PROG", 20));
}

// --- Transfers over both line links -------------------------------------------------

class LineLink : public Transfer, public ::testing::WithParamInterface<Link> {};

TEST_P(LineLink, TwoVariablesWithLeftoverLengthBytes) {
    // Real calculators leave bytes in the length fields of their ACK and EOT;
    // the receiver only counts them.
    Outcome r = transfer(GetParam(), Model::TI83,
                     {"--leftovers", "--var", "5:ALPHA:300", "--var", "1:L1:40"});
    expect_ok(r);
    EXPECT_EQ(r.grab.out, kBanner + GetParam().message + "Waiting..." +
                              received("ALPHA.83P", 300) + received("L49.83L", 40) +
                              "\n Done.\n\n");
    EXPECT_EQ(written(), (std::vector<std::string>{"ALPHA.83P", "L49.83L"}));
    expect_file("ALPHA.83P", Model::TI83, synth(Model::TI83, 5, "ALPHA", 300));
    expect_file("L49.83L", Model::TI83, synth(Model::TI83, 1, "L1", 40));
}

TEST_P(LineLink, BackupOfEachModel) {
    struct Case {
        Model model;
        std::string name;
    };
    for (const Case &c : {Case{Model::TI82, "BACKUP.82B"}, Case{Model::TI83, "BACKUP.83B"},
                          Case{Model::TI85, "Backup.85B"}}) {
        SCOPED_TRACE(c.name);
        clear();
        Outcome r = transfer(GetParam(), c.model, {"--backup", "100:30:7"});
        expect_ok(r);
        // Three DATA packets, each with its own percentage field, then no EOT.
        EXPECT_EQ(r.grab.out, kBanner + GetParam().message + "Waiting...\rRecieving ...\rRecieving " +
                                  c.name + "..." + percent(100) + percent(30) + percent(7) +
                                  "OK  \n\n Done.\n\n");
        EXPECT_EQ(written(), std::vector<std::string>{c.name});
        expect_file(c.name, c.model, calc::make_backup(c.model, 100, 30, 7));
    }
}

TEST_P(LineLink, DataPacketOfLengthZero) {
    Outcome r = transfer(GetParam(), Model::TI85, {"--var", "12:S:0", "--var", "0:X:10"});
    expect_ok(r);
    EXPECT_EQ(r.grab.out, kBanner + GetParam().message + "Waiting..." + received("S.85S", 0) +
                              received("X.85N", 10) + "\n Done.\n\n");
    const Bytes f = support::read_file(out("S.85S"));
    // The data entry is just its two length bytes, before the checksum.
    ASSERT_GE(f.size(), 4u);
    EXPECT_EQ(Bytes(f.end() - 4, f.end() - 2), (Bytes{0x00, 0x00}));
    expect_file("S.85S", Model::TI85, synth(Model::TI85, 12, "S", 0));
    expect_file("X.85N", Model::TI85, synth(Model::TI85, 0, "X", 10));
}

INSTANTIATE_TEST_SUITE_P(Ports, LineLink, ::testing::Values(kLpt1, kCom2),
                         [](const auto &info) { return info.param.port; });

// --- Link selection ---------------------------------------------------------------------

// Each accepted T8 value, with the cable bound only to the port it must pick:
// a transfer that completes proves the port.
TEST_F(Transfer, T8SelectsThePortTheCableIsOn) {
    const std::vector<Link> cases = {
        {"lpt2", "LPT2", "Using LPT2 at address 0x278. Press ^C to cancle.\n\n"},
        {"PRN", "LPT0", "Using LPT0 at address 0x3BC. Press ^C to cancle.\n\n"},
        {" LPT1", "LPT0", "Using LPT0 at address 0x3BC. Press ^C to cancle.\n\n"},
        {"MYLPT1", "LPT0", "Using LPT0 at address 0x3BC. Press ^C to cancle.\n\n"},
        {"LPT0x3BC", "0x3BC", "Using Parallel Link at address 0x3BC. Press ^C to cancle.\n\n"},
        {"LPT3", "LPT3", "Using LPT3 at address 0x478. Press ^C to cancle.\n\n"},
        {std::nullopt, "0x378",
         "\n\nUse T8=  LPTx for parallel link and COMx and Gx for Graphlink.\n"
         "\n\nNo settings available, using default:\n\n"
         "Using Parallel Port at 0x378. Press ^C to cancle.\n\n"},
        {"COM1", "COM1", "Using COM1 at address 0x3FC. Press ^C to cancle.\n\n"},
        {"com4", "COM4", "Using COM4 at address 0x2EC. Press ^C to cancle.\n\n"},
        {"COM0x2F8", "0x2F8", "Using Serial Link at address 0x2FC. Press ^C to cancle.\n\n"},
    };
    for (const Link &link : cases) {
        SCOPED_TRACE(link.t8.value_or("(unset)"));
        clear();
        Outcome r = transfer(link, Model::TI82, {"--var", "0:A:9"});
        expect_ok(r);
        EXPECT_EQ(r.grab.out, kBanner + link.message + "Waiting..." + received("UNKNOWN.82_", 9) +
                                  "\n Done.\n\n");
        expect_file("UNKNOWN.82_", Model::TI82, synth(Model::TI82, 0, "A", 9));
    }
}

TEST_F(Transfer, T8RefusedEndsWithItsMessage) {
    const std::string grapf = "Port number for grapf link must be between 1-4.\n\n";
    const std::string parallel = "Port number for parallel link must be between 0-3.\n\n";
    const std::string serial = "Port number for serial link must be between 1-4.\n\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"G5", grapf},       {"G0", grapf},         {"X", grapf},      {"", grapf},
        {"g-1", grapf},      {"LPT4", parallel},    {"LPT-1", parallel}, {"lpt-0x10", parallel},
        {"COM0", serial},    {"COM-2", serial},     {"COMX", serial},
    };
    for (const auto &[t8, message] : cases) {
        SCOPED_TRACE("T8=" + t8);
        auto grab = start(Link{t8, "LPT1", ""});
        support::Exit e = grab->wait(30s);
        EXPECT_EQ(e.status, dos::kExitRefused) << e.err;
        EXPECT_EQ(e.out, kBanner + message);
        EXPECT_TRUE(written().empty());
    }
}

// --- File naming -------------------------------------------------------------------------

TEST_F(Transfer, ReceivedNamesStayInTheCurrentFolder) {
    auto var85 = [](uint8_t type, const std::string &name, Bytes data) {
        calc::Variable v;
        v.header.resize(4 + name.size());
        v.header[0] = static_cast<uint8_t>(data.size());
        v.header[1] = static_cast<uint8_t>(data.size() >> 8);
        v.header[2] = type;
        v.header[3] = static_cast<uint8_t>(name.size());
        std::copy(name.begin(), name.end(), v.header.begin() + 4);
        v.data.push_back(std::move(data));
        return v;
    };
    const Named cases = {
        {var85(0x12, "a/b", {1, 2, 3}), "a_b.85P"},
        {var85(0x00, "..", {4}), "__.85N"},
        {var85(0x00, ".", {5}), "_.85N"},
        {var85(0x0C, "", {6}), "_.85S"},
        {var85(0x0C, std::string("C:\\\x01\x7F" "x", 6), {7}), "C____x.85S"},
        {var85(0x1E, "T30", {8}), "T30.85_"},
        {var85(0xFF, "T255", {9}), "T255.85_"},
        {var85(0x12, std::string(70, 'N'), {10}), std::string(59, 'N') + ".85P"},
        {var85(0x12, "\xC4\xE9", {11}), "\xC4\xE9.85P"},  // other bytes as they arrive
    };
    expect_arriving_as(Model::TI85, cases);
}

TEST_F(Transfer, Ti82And83Names) {
    struct Case {
        Model model;
        uint8_t type;
        std::string name;
        std::string file;
    };
    const std::vector<Case> cases = {
        {Model::TI82, 1, std::string("\x5D\x00", 2), "L0.82L"},
        {Model::TI82, 2, std::string("\x5C\x00", 2), "M0.82L"},
        {Model::TI82, 7, std::string("\x60\x02", 2), "PIC2.82I"},
        {Model::TI82, 8, std::string("\x61\x03", 2), "GDB3.82G"},
        {Model::TI82, 6, "ABCDEFGH", "ABCDEFGH.82P"},
        {Model::TI82, 5, "..", "__.82P"},
        {Model::TI82, 0x0E, "Q", "UNKNOWN.82_"},
        {Model::TI83, 3, std::string("\x5D\x10", 2), "L16.83L"},
        {Model::TI83, 2, "M", "UNKNOWN.83_"},
        // The TI-83's Window settings come as one packet.
        {Model::TI83, 0x0F, "WINDOW", "UNKNOWN.83_"},
        {Model::TI83, 6, "P/Q", "P_Q.83P"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        clear();
        calc::Variable v = synth(c.model, c.type, c.name, 5);
        Outcome r = transfer(kLpt1, c.model, {source("v.8xg", c.model, {v})});
        expect_ok(r);
        EXPECT_EQ(r.grab.out, kBanner + kLpt1.message + "Waiting..." + received(c.file, 5) +
                                  "\n Done.\n\n");
        expect_file(c.file, c.model, v);
    }
}

// --- The overwrite question -----------------------------------------------------------------

TEST_F(Transfer, OverwriteAnsweredYes) {
    support::write_file(out("PROG.82P"), Bytes(500, 0xEE));
    Outcome r = transfer(kLpt1, Model::TI82, {"--var", "5:PROG:20"}, "y\n");
    expect_ok(r);
    EXPECT_EQ(r.grab.out, kBanner + kLpt1.message + "Waiting...\rRecieving ..."
                              "'PROG.82P' exist. Overwrite(Y/N)?y"
                              "\rRecieving...\t\t\t\t\t\t\t\t\rRecieving PROG.82P..." +
                              percent(20) + "OK  \n\n Done.\n\n");
    EXPECT_EQ(written(), std::vector<std::string>{"PROG.82P"});
    expect_file("PROG.82P", Model::TI82, synth(Model::TI82, 5, "PROG", 20));
}

TEST_F(Transfer, OverwriteAnsweredNoWithANewName) {
    const Bytes old(500, 0xEE);
    support::write_file(out("PROG.82P"), old);
    support::write_file(out("NEW.82P"), old);  // a typed name is used even if it exists
    Outcome r = transfer(kLpt1, Model::TI82, {"--var", "5:PROG:20"}, "n\nNEW.82P\n");
    expect_ok(r);
    EXPECT_EQ(r.grab.out, kBanner + kLpt1.message + "Waiting...\rRecieving ..."
                              "'PROG.82P' exist. Overwrite(Y/N)?n Enter name:"
                              "\rRecieving...\t\t\t\t\t\t\t\t\rRecieving NEW.82P..." +
                              percent(20) + "OK  \n\n Done.\n\n");
    EXPECT_EQ(support::read_file(out("PROG.82P")), old);
    expect_file("NEW.82P", Model::TI82, synth(Model::TI82, 5, "PROG", 20));
}

// A typed name is read up to 59 characters. The rest of its line is dropped,
// with a word when the name went on, so that it cannot answer the next
// question: here the second variable's, answered y.
TEST_F(Transfer, TypedNameLongerThanTheBufferIsCut) {
    const std::string kept(59, 'W');
    for (const std::string &typed : {std::string(80, 'W'), kept}) {
        SCOPED_TRACE(typed.size());
        clear();
        const Bytes old(5, 0xEE);
        support::write_file(out("PROG.82P"), old);
        support::write_file(out("UNKNOWN.82_"), old);
        Outcome r = transfer(kLpt1, Model::TI82, {"--var", "5:PROG:20", "--var", "0:A:9"},
                             "n\n" + typed + "\ny\n");
        expect_ok(r);
        const std::string told = typed.size() > 59 ? "\nName too long, cut to " + kept + "\n" : "";
        EXPECT_EQ(r.grab.out, kBanner + kLpt1.message + "Waiting...\rRecieving ..."
                                  "'PROG.82P' exist. Overwrite(Y/N)?n Enter name:" + told +
                                  "\rRecieving...\t\t\t\t\t\t\t\t\rRecieving " + kept + "..." +
                                  percent(20) + "OK  \n\rRecieving ..."
                                  "'UNKNOWN.82_' exist. Overwrite(Y/N)?y"
                                  "\rRecieving...\t\t\t\t\t\t\t\t\rRecieving UNKNOWN.82_..." +
                                  percent(9) + "OK  \n\n Done.\n\n");
        EXPECT_EQ(support::read_file(out("PROG.82P")), old);
        expect_file(kept, Model::TI82, synth(Model::TI82, 5, "PROG", 20));
        expect_file("UNKNOWN.82_", Model::TI82, synth(Model::TI82, 0, "A", 9));
    }
}

TEST_F(Transfer, NoTypedNameEndsLikeAFailedCreation) {
    support::write_file(out("PROG.82P"), Bytes(5, 0xEE));
    Outcome r = transfer(kLpt1, Model::TI82, {"--var", "5:PROG:20"}, "n\n", 5);
    EXPECT_EQ(r.grab.status, dos::kExitFailed);
    EXPECT_EQ(r.grab.out, kBanner + kLpt1.message + "Waiting...\rRecieving ..."
                              "'PROG.82P' exist. Overwrite(Y/N)?n Enter name:\nNo name entered.\n");
    EXPECT_NE(r.calc.status, 0);  // left waiting for its clear-to-send
    EXPECT_EQ(written(), std::vector<std::string>{"PROG.82P"});
}

// A name in the folder that is a symbolic link exists, whether or not it
// points anywhere: the overwrite question comes, and answered y the new file
// takes the link's place in the folder; nothing is written through the link
// into another folder.
TEST_F(Transfer, ANameThatIsASymbolicLinkIsNeverWrittenThrough) {
    const std::string outside = aux_.file("outside.82P");
    const Bytes old(7, 0xEE);
    for (bool dangling : {true, false}) {
        SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
        std::filesystem::remove(outside);
        std::filesystem::remove(out("PROG.82P"));
        if (!dangling) support::write_file(outside, old);
        ASSERT_EQ(symlink(outside.c_str(), out("PROG.82P").c_str()), 0);
        Outcome r = transfer(kLpt1, Model::TI82, {"--var", "5:PROG:20"}, "y\n", 2);
        expect_ok(r);
        EXPECT_EQ(r.grab.out, kBanner + kLpt1.message + "Waiting...\rRecieving ..."
                                  "'PROG.82P' exist. Overwrite(Y/N)?y"
                                  "\rRecieving...\t\t\t\t\t\t\t\t\rRecieving PROG.82P..." +
                                  percent(20) + "OK  \n\n Done.\n\n");
        EXPECT_EQ(r.grab.err, "");
        EXPECT_EQ(support::file_exists(outside), !dangling);
        if (!dangling) {
            EXPECT_EQ(support::read_file(outside), old);
        }
        // The folder holds the new file, no longer a link, and nothing else.
        EXPECT_FALSE(std::filesystem::is_symlink(out("PROG.82P")));
        EXPECT_EQ(written(), std::vector<std::string>{"PROG.82P"});
        expect_file("PROG.82P", Model::TI82, synth(Model::TI82, 5, "PROG", 20));
    }
}

// --- Failures ----------------------------------------------------------------------------------

TEST_F(Transfer, WriteFailureEndsLikeAFailedCreation) {
    if (!support::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    support::write_file(out("PROG.82P"), Bytes(5, 0xEE));
    Outcome r = transfer(kLpt1, Model::TI82, {"--var", "5:PROG:20"}, "n\n/dev/full\n", 5);
    EXPECT_EQ(r.grab.status, dos::kExitFailed);
    EXPECT_NE(r.grab.out.find("Unable to write /dev/full.\n"), std::string::npos) << r.grab.out;
    EXPECT_EQ(r.grab.err, "grabvar: cannot write /dev/full: No space left on device\n");
    EXPECT_EQ(r.grab.out.find("OK"), std::string::npos) << r.grab.out;
    EXPECT_EQ(r.grab.out.find("Done"), std::string::npos) << r.grab.out;
}

TEST_F(Transfer, CreationFailure) {
    // A typed name in a folder that does not exist cannot be created.
    support::write_file(out("PROG.82P"), Bytes(5, 0xEE));
    Outcome r = transfer(kLpt1, Model::TI82, {"--var", "5:PROG:20"}, "n\nnone/NEW.82P\n", 5);
    EXPECT_EQ(r.grab.status, dos::kExitFailed);
    EXPECT_EQ(r.grab.out, kBanner + kLpt1.message + "Waiting...\rRecieving ..."
                              "'PROG.82P' exist. Overwrite(Y/N)?n Enter name:"
                              "\rRecieving...\t\t\t\t\t\t\t\tUnable to create none/NEW.82P.\n");
    EXPECT_EQ(r.grab.err, "grabvar: cannot create none/NEW.82P: No such file or directory\n");
}

TEST_F(Transfer, BadChecksumsAreReportedAndCounted) {
    struct Case {
        int packet;  // counted from 1 over the VAR and DATA packets sent
        bool first_bad, second_bad;
    };
    for (const Case &c : {Case{1, true, false}, Case{2, true, false}, Case{4, false, true}}) {
        SCOPED_TRACE("packet " + std::to_string(c.packet));
        clear();
        Outcome r = transfer(kLpt1, Model::TI82,
                         {"--bad-checksum", std::to_string(c.packet), "--var", "5:PROG:20",
                          "--var", "0:A:9"});
        expect_ok(r, dos::kExitFailed);  // the exchange is unchanged
        auto status = [](bool bad) { return bad ? std::string("checksum error\n") : "OK  \n"; };
        EXPECT_EQ(r.grab.out, kBanner + kLpt1.message + "Waiting...\rRecieving ...\rRecieving PROG.82P..." +
                                  percent(20) + status(c.first_bad) +
                                  "\rRecieving ...\rRecieving UNKNOWN.82_..." + percent(9) +
                                  status(c.second_bad) + "\n Done.\n\n 1 variable failed the checksum.\n\n");
        // Stored as received.
        expect_file("PROG.82P", Model::TI82, synth(Model::TI82, 5, "PROG", 20));
        expect_file("UNKNOWN.82_", Model::TI82, synth(Model::TI82, 0, "A", 9));
    }
}

TEST_F(Transfer, PacketLongerThanTheBufferEndsTheTransfer) {
    Outcome r = transfer(kLpt1, Model::TI83, {"--var", "4:S:32000"}, "", 5);
    EXPECT_EQ(r.grab.status, dos::kExitFailed);
    EXPECT_EQ(r.grab.out, kBanner + kLpt1.message + "Waiting...\rRecieving ...\rRecieving UNKNOWN.83_..."
                              "\nUNKNOWN.83_: packet of 32000 bytes does not fit (at most 31998). "
                              "Transfer ended.\n");
    EXPECT_NE(r.calc.status, 0);
    // The file stays as far as it was written: head and header entry.
    EXPECT_EQ(support::read_file(out("UNKNOWN.83_")),
              partial(Model::TI83, synth(Model::TI83, 4, "S", 32000), 0));
}

// Suites named Slow* move long runs of bytes; the ThreadSanitizer run of
// run-tests leaves them out, since it makes the program's port polling some
// fifty times slower and the interrupt path is covered by the other runs.
class SlowTransfer : public Transfer {};

TEST_F(SlowTransfer, BackupTooLongForTheLengthWordEndsTheTransfer) {
    // 11 + 30002 + 30002 bytes fit the 16-bit length word; the third part
    // would take the data section to 90017 bytes.
    Outcome r = graph_transfer(Model::TI82, {"--backup", "30000:30000:30000"}, 5);
    EXPECT_EQ(r.grab.status, dos::kExitFailed);
    const std::string tail =
        "\nBACKUP.82B: data section of 90017 bytes does not fit a file (at most 65535). "
        "Transfer ended.\n";
    ASSERT_GE(r.grab.out.size(), tail.size()) << r.grab.out;
    EXPECT_EQ(r.grab.out.substr(r.grab.out.size() - tail.size()), tail);
    EXPECT_NE(r.calc.status, 0);
    // Head, header entry and the two parts that fitted; no checksum.
    EXPECT_EQ(support::read_file(out("BACKUP.82B")),
              partial(Model::TI82, calc::make_backup(Model::TI82, 30000, 30000, 30000), 2));
}

// --- Ctrl-C ----------------------------------------------------------------------------------------

TEST_F(Transfer, BreakInTheMiddleOfAVariable) {
    auto grab = start(kLpt1);
    ASSERT_TRUE(grab->wait_for_output("Waiting...", 30s));
    // The calculator pauses after 50 of the 100 data bytes.
    auto sim = start_calc(Model::TI82, {"--stall", "50:3000", "--var", "5:PROG:100"}, 10);
    ASSERT_TRUE(grab->wait_for_output("\b\b\b\b49% ", 60s)) << grab->output();
    grab->signal(SIGINT);
    support::Exit e = grab->wait(60s);
    sim->wait(60s);
    EXPECT_EQ(e.status, dos::kExitInterrupted) << e.err;
    const std::string tail = "49% \n\nUser interrupt.";
    ASSERT_GE(e.out.size(), tail.size());
    EXPECT_EQ(e.out.substr(e.out.size() - tail.size()), tail) << e.out;
    // The partial file: its length word still the header entry's, no checksum.
    EXPECT_EQ(support::read_file(out("PROG.82P")),
              partial(Model::TI82, synth(Model::TI82, 5, "PROG", 100), 0));
}

TEST_F(Transfer, BreakWhileWaitingTakesEffectWhenTheCalculatorSends) {
    auto grab = start(kLpt1);
    ASSERT_TRUE(grab->wait_for_output("Waiting...", 30s));
    grab->signal(SIGINT);
    // The wait for the first bit makes no system call: the break stays
    // pending, and stderr says why nothing happens, once.
    const std::string notice = "grabvar: Ctrl-C noted: Grabvar stops as soon as the calculator "
                               "sends again; Ctrl-\\ quits now\n";
    EXPECT_TRUE(grab->wait_for_error(notice, 10s));
    grab->signal(SIGINT);
    EXPECT_FALSE(grab->wait_for_output("User interrupt", 500ms));
    auto sim = start_calc(Model::TI82, {"--var", "5:PROG:20"}, 5);
    support::Exit e = grab->wait(60s);
    sim->wait(60s);
    EXPECT_EQ(e.status, dos::kExitInterrupted) << e.err;
    EXPECT_EQ(e.out, kBanner + kLpt1.message + "Waiting...\n\nUser interrupt.");
    EXPECT_EQ(e.err, notice);
    EXPECT_TRUE(written().empty());
}

// On a terminal the console's last line is ended when the program ends in
// the middle of it, so that the shell's prompt does not follow
// "User interrupt.": the terminal shows each line end as CR LF.
TEST_F(Transfer, BreakOnATerminalEndsTheLastLine) {
    support::Terminal console;
    support::Process grab([&]() -> int {
        if (::dup2(console.slave(), 1) < 0 || ::chdir(work_.path().c_str()) != 0) return 126;
        ::setenv("T8", "LPT1", 1);
        ::setenv("GRABVAR_PORTS", ("LPT1=cable:" + cable()).c_str(), 1);
        ::execl(GRABVAR_BIN, GRABVAR_BIN, static_cast<char *>(nullptr));
        return 127;
    });
    auto shown = [](const std::string &text) {
        std::string s;
        for (char c : text) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return s;
    };
    const std::string waiting = shown(kBanner + kLpt1.message + "Waiting...");
    ASSERT_EQ(console.read_master(waiting.size()), waiting);
    grab.signal(SIGINT);
    ASSERT_TRUE(grab.wait_for_error("Ctrl-C noted", 10s)) << grab.error();
    auto sim = start_calc(Model::TI82, {"--var", "5:PROG:20"}, 5);
    const std::string end = shown("\n\nUser interrupt.\n");
    EXPECT_EQ(console.read_master(end.size()), end);
    const support::Exit e = grab.wait(60s);
    sim->signal(SIGTERM);  // it waits for answers that do not come
    sim->wait(60s);
    EXPECT_EQ(e.status, dos::kExitInterrupted) << e.err;
}

// --- The TI-83 Plus family -----------------------------------------------------------------------

// A TI-83 Plus (or TI-84 Plus) sends machine ID 0x73; calcsim checks that
// every reply carries 0x23. Each file has the **TI83F* signature and the
// header entry as it came, version and flag included. Every case runs on the
// cable file (LPT1) and on a pseudo-terminal (the Graph link).
struct PlusLink {
    const char *name;
    bool pty;
};

void PrintTo(const PlusLink &link, std::ostream *os) { *os << link.name; }

class Plus : public Transfer, public ::testing::WithParamInterface<PlusLink> {
protected:
    Outcome send(const std::vector<std::string> &args) {
        return GetParam().pty ? graph_transfer(Model::TI83P, args, 60)
                              : transfer(kLpt1, Model::TI83P, args);
    }
    std::string using_link() const {
        return GetParam().pty ? "Using Graph link at COM1. Press ^C to cancle.\n\n" : kLpt1.message;
    }
};

calc::Variable plus(uint8_t type, const std::string &name, uint16_t size) {
    return synth(Model::TI83P, type, name, size);
}

std::string skipping(const std::string &what, const std::string &type) {
    return "\rRecieving ...\rSkipping " + what + " (type " + type + "): Grabvar cannot store it.\n";
}

// What people send, several variables in one session: programs (one
// archived, one with a version byte, one from an older system with an
// 11-byte header), a list, a string, a picture, two AppVars and a type the
// program does not know.
TEST_P(Plus, SeveralVariablesInOneSession) {
    calc::Variable archived = plus(5, "CLOCK", 12);
    std::string why;
    ASSERT_TRUE(calc::archive(archived, &why)) << why;
    calc::Variable versioned = plus(6, "ASM", 16);
    versioned.header[11] = 0x0A;
    versioned.header[12] = calc::kArchived;
    calc::Variable old = plus(5, "OLD", 6);
    old.header.resize(11);
    const std::vector<std::pair<std::string, calc::Variable>> files = {
        {"HELLO.8xp", plus(5, "HELLO", 40)},
        {"CLOCK.8xp", archived},
        {"L0.8xl", plus(1, std::string("\x5D\x00", 2), 30)},
        {"STR1.8xs", plus(4, "\xAA\x01", 9)},
        {"PIC0.8xi", plus(7, std::string("\x60\x00", 2), 756)},
        {"APPV.8xv", plus(0x15, "APPV", 20)},
        {"NOTES.8xv", plus(0x15, "NOTES", 5)},
        {"UNKNOWN.8x_", plus(0x42, "ODD", 3)},
        {"ASM.8xp", versioned},
        {"OLD.8xp", old},
    };
    Outcome r = send({"--var", "5:HELLO:40", "--archived", "5:CLOCK:12", "--var", "1:\\x5D\\x00:30",
                      "--var", "4:\\xAA\\x01:9", "--var", "7:\\x60\\x00:756", "--var",
                      "0x15:APPV:20", "--var", "0x15:NOTES:5", "--var", "0x42:ODD:3",
                      source("g.8xg", Model::TI83P, {versioned, old})});
    expect_ok(r);
    std::string console = kBanner + using_link() + "Waiting...";
    for (const auto &[name, v] : files) console += received(name, static_cast<int>(v.data[0].size()));
    EXPECT_EQ(r.grab.out, console + "\n Done.\n\n");
    std::vector<std::string> names;
    for (const auto &[name, v] : files) {
        expect_file(name, Model::TI83P, v);
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(written(), names);
    // The header entry of the file as it came: 13 bytes, version and flag.
    const Bytes f = support::read_file(out("ASM.8xp"));
    ASSERT_GT(f.size(), 70u);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 8), "**TI83F*");
    EXPECT_EQ(f[55], 0x0D);
    EXPECT_EQ(f[68], 0x0A);
    EXPECT_EQ(f[69], 0x80);
}

// An operating system and a Flash application come with a header the
// program cannot store: each is declined with the skip reply, and the
// calculator goes on with its next variable. A backup of an unknown layout
// is declined too and ends the transfer; the known one (a 9-byte header) is
// received.
TEST_P(Plus, OsAndFlashApplicationsAreDeclined) {
    Outcome r = send({"--var", "5:A:10", "--var", "0x23::300", "--var", "0x24::200", "--var",
                      "5:B:10"});
    // Not every variable was received: the status says so.
    expect_ok(r, dos::kExitFailed);
    EXPECT_EQ(r.grab.out, kBanner + using_link() + "Waiting..." + received("A.8xp", 10) +
                              skipping("an operating system", "0x23") +
                              skipping("a Flash application", "0x24") + received("B.8xp", 10) +
                              "\n Done.\n\n");
    EXPECT_NE(r.calc.out.find("calcsim: OS (type 0x23) skipped: the receiver declined it\n"
                              "calcsim: Flash application (type 0x24) skipped: the receiver "
                              "declined it\n"),
              std::string::npos)
        << r.calc.out;
    EXPECT_EQ(written(), (std::vector<std::string>{"A.8xp", "B.8xp"}));
    expect_file("A.8xp", Model::TI83P, plus(5, "A", 10));
    expect_file("B.8xp", Model::TI83P, plus(5, "B", 10));

    clear();
    calc::Variable newer = calc::make_backup(Model::TI83P, 100, 20, 5);
    newer.header.resize(12, 0);
    newer.header[11] = 0x06;
    r = send({source("newer.8xb", Model::TI83P, {newer})});
    expect_ok(r, dos::kExitFailed);
    EXPECT_EQ(r.grab.out, kBanner + using_link() + "Waiting..." +
                              skipping("a backup of unknown layout", "0x13") + "\n Done.\n\n");
    EXPECT_TRUE(written().empty());

    r = send({"--backup", "100:20:5"});
    expect_ok(r);
    EXPECT_EQ(r.grab.out, kBanner + using_link() + "Waiting...\rRecieving ...\rRecieving BACKUP.8xb..." +
                              percent(100) + percent(20) + percent(5) + "OK  \n\n Done.\n\n");
    EXPECT_EQ(written(), std::vector<std::string>{"BACKUP.8xb"});
    expect_file("BACKUP.8xb", Model::TI83P, calc::make_backup(Model::TI83P, 100, 20, 5));
}

INSTANTIATE_TEST_SUITE_P(Links, Plus,
                         ::testing::Values(PlusLink{"Cable", false}, PlusLink{"Pty", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Every type of the TI-83 Plus, in one session over the cable: lists,
// matrices, Y-variables, strings, pictures and graph databases numbered by
// the second name byte, the settings by a fixed name, the rest by their
// name bytes, cleaned as any received name is.
TEST_F(Transfer, Ti83PlusNames) {
    const Named cases = {
        {plus(0x00, "A", 9), "A.8xn"},
        {plus(0x01, std::string("\x5D\x05", 2), 12), "L5.8xl"},
        {plus(0x0D, std::string("\x5D\x01", 2), 21), "L1.8xl"},  // a complex list
        {plus(0x02, std::string("\x5C\x00", 2), 20), "M0.8xm"},
        {plus(0x03, std::string("\x5E\x10", 2), 8), "Y16.8xy"},
        {plus(0x04, std::string("\xAA\x00", 2), 4), "STR0.8xs"},
        {plus(0x05, "P/Q", 5), "P_Q.8xp"},
        {plus(0x06, "ABCDEFGH", 5), "ABCDEFGH.8xp"},
        {plus(0x07, std::string("\x60\x09", 2), 7), "PIC9.8xi"},
        {plus(0x08, std::string("\x61\x02", 2), 6), "GDB2.8xd"},
        {plus(0x0C, "Z", 18), "Z.8xc"},
        {plus(0x0F, "", 5), "WINDOW.8xw"},
        {plus(0x10, "", 5), "ZOOM.8xz"},
        {plus(0x11, "", 5), "TABLE.8xt"},
        {plus(0x15, "..", 5), "__.8xv"},
        {plus(0x17, "GROUP", 5), "GROUP.8xg"},
        {plus(0x0E, "X", 3), "UNKNOWN.8x_"},
    };
    expect_arriving_as(Model::TI83P, cases);
}

// --- The corpus ------------------------------------------------------------------------------------

// Answers each overwrite question grab asks, until it ends, with N and a
// fresh name of the same extension.
void answer_overwrites(support::Process &grab) {
    const std::string question = "' exist. Overwrite(Y/N)?";
    size_t answered = 0;  // where the next question may start in the output
    int fresh = 0;
    while (grab.running()) {
        const std::string out = grab.output();
        const size_t at = out.find(question, answered);
        if (at == std::string::npos) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        const std::string name = out.substr(0, at).substr(out.rfind('\'', at - 1) + 1);
        grab.write_stdin("N\nFRESH" + std::to_string(++fresh) + name.substr(name.rfind('.')) +
                         "\n");
        answered = at + question.size();
    }
}

// Every corpus file through one link: a transfer per model, the files in
// name order. Where a name repeats, the overwrite question is answered N
// with a fresh name. Every variable arrives as a file with exactly its bytes
// (the names are the naming tests' business), and nothing else is written.
class SlowCorpus : public Transfer, public ::testing::WithParamInterface<Link> {};

TEST_P(SlowCorpus, EveryFileArrivesAsItsVariables) {
    const std::filesystem::path dir(CORPUS_DIR);
    if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no corpus at " << CORPUS_DIR;
    for (const auto &[sub, model] :
         {std::pair{"82", Model::TI82}, {"83", Model::TI83}, {"85", Model::TI85}}) {
        SCOPED_TRACE(std::string("model ") + sub);
        std::vector<std::string> files;
        for (const auto &e : std::filesystem::directory_iterator(dir / sub))
            if (e.is_regular_file()) files.push_back(e.path().string());
        std::sort(files.begin(), files.end());

        std::multiset<Bytes> expected;
        for (const std::string &path : files) {
            calc::VarFile vf;
            std::string error;
            if (!calc::read_var_file(path, vf, &error)) {
                ADD_FAILURE() << error;
                continue;
            }
            EXPECT_EQ(vf.model, model) << path;
            for (const calc::Variable &v : vf.vars) expected.insert(whole(model, v));
        }
        auto grab = start(GetParam(), "", "", false);
        ASSERT_TRUE(grab->wait_for_output("Waiting...", 30s)) << grab->output();
        auto sim = start_calc(model, files);
        answer_overwrites(*grab);
        Outcome r;
        r.grab = grab->wait(30s);
        r.calc = sim->wait(60s);
        expect_ok(r);
        size_t oks = 0;
        for (size_t at = 0; (at = r.grab.out.find("OK  \n", at)) != std::string::npos; ++at) ++oks;
        EXPECT_EQ(oks, expected.size());
        EXPECT_EQ(r.grab.out.find("checksum error"), std::string::npos);
        std::multiset<Bytes> got;
        for (const std::string &name : written()) got.insert(support::read_file(out(name)));
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "the files written are not the variables sent";
        clear();
    }
}

INSTANTIATE_TEST_SUITE_P(Ports, SlowCorpus, ::testing::Values(kLpt1, kCom2),
                         [](const auto &info) { return info.param.port; });

}  // namespace
