// GRABVAR.EXE, the program built for MS-DOS, run in DOSBox (a PC emulator
// with its own 8250 and 8259) against calcsim, which DOSBox's serial port
// reaches over TCP. The program's folder is drive C:, its output is
// redirected to a file; every file it writes is checked byte for byte and
// its console text as a whole (the CR LF that DOS writes for a line end
// read as one line end), and the serial interrupt vectors and the 8259's
// mask after it must be what they were before (SHOWVEC.COM).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "calc/synth.h"
#include "calc/varfile.h"
#include "platform/exit_status.h"
#include "support/expected.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using calc::Model;
using namespace expected;

// --- Expected text and files -------------------------------------------------

std::string crlf_as_lf(const std::string &s) {
    std::string out;
    for (size_t k = 0; k < s.size(); ++k) {
        if (s[k] == '\r' && k + 1 < s.size() && s[k + 1] == '\n') continue;
        out += s[k];
    }
    return out;
}

std::string text_of(const std::string &path) {
    const Bytes b = support::read_file(path);
    return std::string(b.begin(), b.end());
}

// dosbox's path on PATH, or empty.
std::string dosbox_path() {
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    for (size_t from = 0; from <= dirs.size();) {
        const size_t to = std::min(dirs.find(':', from), dirs.size());
        const std::string file = dirs.substr(from, to - from) + "/dosbox";
        if (access(file.c_str(), X_OK) == 0) return file;
        from = to + 1;
    }
    return {};
}

// The batch file tells exit statuses from 0 to this one; a larger one reads
// as this.
constexpr int kMaxStatus = 9;

// The batch lines that write GRABVAR.EXE's exit status to E:\STATUS.TXT.
// "if errorlevel N" holds for N and above, so the tests go from the top;
// DOSBox's shell makes a redirection's file even for an if that does not
// run, so each status is told by a jump.
std::string status_lines() {
    std::string lines;
    for (int n = kMaxStatus; n >= 1; --n)
        lines += "if errorlevel " + std::to_string(n) + " goto s" + std::to_string(n) + "\n";
    lines += "echo 0 > e:\\status.txt\ngoto end\n";
    for (int n = 1; n <= kMaxStatus; ++n)
        lines += ":s" + std::to_string(n) + "\necho " + std::to_string(n) +
                 " > e:\\status.txt\ngoto end\n";
    return lines + ":end\n";
}

// --- A run of GRABVAR.EXE in DOSBox ------------------------------------------------

// How DOSBox's COM1 meets calcsim.
enum class Wire {
    GraphLink,  // the data path: nullmodem transparent:1 usedtr:1 (DCD reads 1)
    TwoWire,    // the modem lines: nullmodem transparent:0, lines as escapes
};

struct Session {
    Session(std::string t8_, Model model_, std::vector<std::string> send_)
        : t8(std::move(t8_)), model(model_), send(std::move(send_)) {}
    std::string t8;
    Model model;
    std::vector<std::string> send;  // calcsim's variables
    Wire wire = Wire::GraphLink;
    int com = 1;                    // DOSBox's serial port that calcsim is on
    int cycles = 20000;             // DOSBox's fixed speed, instructions per ms
    std::string keys;               // standard input, one key or word per line
    bool ctrl_c = false;            // BRKCHK.COM: Ctrl-C after the 100th console write
    int calc_timeout = 60;          // seconds calcsim waits for each answer
};

struct Result {
    std::string console;  // OUT.TXT, CR LF read as \n
    int status = -1;      // GRABVAR.EXE's exit status as DOS's errorlevel tells it (up to
                          // kMaxStatus), or -1 when the batch file told none
    std::string vectors_before, vectors_after;  // SHOWVEC.COM's lines
    support::Exit calc;
    support::Exit dosbox;
};

class DosBox : public ::testing::Test {
protected:
    void SetUp() override {
        dosbox_ = dosbox_path();
        if (dosbox_.empty()) GTEST_SKIP() << "dosbox is not installed";
        if (!support::file_exists(GRABVAR_EXE))
            GTEST_SKIP() << GRABVAR_EXE << " was not built";
    }

    std::string out(const std::string &name) const { return work_.file(name); }
    std::vector<std::string> written() const { return support::list_files(work_.path()); }

    Result run(const Session &r) {
        Result result;
        std::vector<std::string> argv{CALCSIM_BIN, "--model", calc::model_option(r.model), "--pace",
                                      "fast", "--timeout", std::to_string(r.calc_timeout)};
        if (r.wire == Wire::GraphLink) {
            argv.insert(argv.end(), {"--serial", "--tcp-listen", "127.0.0.1:0"});
        } else {
            argv.insert(argv.end(), {"--nullmodem", "127.0.0.1:0"});
        }
        argv.insert(argv.end(), r.send.begin(), r.send.end());
        support::Process sim(argv, aux_.path());
        const std::string listening = "calcsim: listening on 127.0.0.1:";
        if (!sim.wait_for_output(listening, 20s) || !sim.wait_for_output("\n", 5s)) {
            result.calc = sim.wait(5s);
            ADD_FAILURE() << "calcsim does not listen: " << result.calc.out << result.calc.err;
            return result;
        }
        const std::string said = sim.output();
        const std::string port = said.substr(said.find(listening) + listening.size(),
                                             said.find('\n') - said.find(listening) -
                                                 listening.size());

        const std::string serial =
            r.wire == Wire::GraphLink
                ? "nullmodem server:127.0.0.1 port:" + port + " transparent:1 usedtr:1 txdelay:0"
                : "nullmodem server:127.0.0.1 port:" + port + " transparent:0 txdelay:0";
        std::string conf = "[sdl]\nfullscreen=false\n"
                           "[dosbox]\nmemsize=4\n"
                           "[cpu]\ncore=normal\ncycles=fixed " + std::to_string(r.cycles) + "\n"
                           "[mixer]\nnosound=true\n"
                           "[speaker]\npcspeaker=false\ntandy=off\ndisney=false\n"
                           "[sblaster]\nsbtype=none\n[gus]\ngus=false\n"
                           "[serial]\n";
        for (int n = 1; n <= 4; ++n)
            conf += "serial" + std::to_string(n) + "=" + (n == r.com ? serial : "disabled") + "\n";
        conf += "[autoexec]\n"
                "mount c \"" + work_.path() + "\"\n"
                "mount d \"" + std::filesystem::path(GRABVAR_EXE).parent_path().string() + "\"\n"
                "mount e \"" + aux_.path() + "\"\n"
                "mount f \"" HELPERS_DIR "\"\n"
                "c:\n"
                "set T8=" + r.t8 + "\n"
                "f:\\showvec.com > e:\\vec1.txt\n" +
                (r.ctrl_c ? "f:\\brkchk.com\n" : "") +
                "d:\\grabvar.exe < e:\\keys.txt > e:\\out.txt\n" +
                status_lines() +
                "f:\\showvec.com > e:\\vec2.txt\n"
                "exit\n";
        support::write_file(aux_.file("dosbox.conf"), Bytes(conf.begin(), conf.end()));
        std::string keys;
        for (char c : r.keys) keys += c == '\n' ? std::string("\r\n") : std::string(1, c);
        support::write_file(aux_.file("KEYS.TXT"), Bytes(keys.begin(), keys.end()));

        // DOSBox keeps its own settings under HOME: a private one here.
        support::Process box({dosbox_, "-conf", aux_.file("dosbox.conf")}, aux_.path(),
                             {{"HOME", aux_.path()},
                              {"SDL_VIDEODRIVER", "dummy"},
                              {"SDL_AUDIODRIVER", "dummy"}});
        result.dosbox = box.wait(180s);
        result.calc = sim.wait(30s);
        if (support::file_exists(aux_.file("OUT.TXT")))
            result.console = crlf_as_lf(text_of(aux_.file("OUT.TXT")));
        if (support::file_exists(aux_.file("STATUS.TXT")))
            result.status = std::atoi(text_of(aux_.file("STATUS.TXT")).c_str());
        if (support::file_exists(aux_.file("VEC1.TXT")))
            result.vectors_before = text_of(aux_.file("VEC1.TXT"));
        if (support::file_exists(aux_.file("VEC2.TXT")))
            result.vectors_after = text_of(aux_.file("VEC2.TXT"));
        EXPECT_NE(result.vectors_before, "");
        EXPECT_EQ(result.vectors_after, result.vectors_before)
            << "interrupt vectors 0Bh, 0Ch and the 8259 mask not as they were";
        EXPECT_FALSE(result.dosbox.timed_out) << result.console << result.dosbox.out;
        return result;
    }

    static void expect_ok(const Result &r, int status = dos::kExitReceived) {
        EXPECT_EQ(r.calc.status, 0) << r.calc.out << r.calc.err;
        EXPECT_NE(r.calc.out.find("calcsim: done"), std::string::npos) << r.calc.out << r.calc.err;
        EXPECT_EQ(r.status, status) << "exit status";
    }

    void expect_file(const std::string &name, Model m, const calc::Variable &v) {
        ASSERT_TRUE(support::file_exists(out(name))) << name << " not written";
        EXPECT_EQ(support::read_file(out(name)), whole(m, v)) << name;
    }

    std::string dosbox_;
    support::TempDir work_;  // drive C:, the program's current folder
    support::TempDir aux_;   // drive E:: settings, keys, console, status
};

const std::string kCom1 = "Using Graph link at COM1. Press ^C to cancle.\n\n";
const std::string kCom2 = "Using Graph link at COM2. Press ^C to cancle.\n\n";

// --- Graph link -----------------------------------------------------------------------

TEST_F(DosBox, GraphLinkTypicalTransferAndSeveralVariables) {
    const Result r = run(Session("G1", Model::TI82,
                                 {"--var", "5:PROG:20", "--var", "1:\\x5D\\x00:40", "--var",
                                  "7:\\x60\\x01:756"}));
    expect_ok(r);
    EXPECT_EQ(r.console, kBanner + kCom1 + "Waiting..." + received("PROG.82P", 20) +
                             received("L0.82L", 40) + received("PIC1.82I", 756) +
                             "\n Done.\n\n");
    EXPECT_EQ(written(), (std::vector<std::string>{"L0.82L", "PIC1.82I", "PROG.82P"}));
    expect_file("PROG.82P", Model::TI82, synth(Model::TI82, 5, "PROG", 20));
    expect_file("L0.82L", Model::TI82, synth(Model::TI82, 1, std::string("\x5D\x00", 2), 40));
    expect_file("PIC1.82I", Model::TI82, synth(Model::TI82, 7, "\x60\x01", 756));
}

// A TI-83 Plus: answered with machine ID 0x23 (calcsim checks), its files
// with the **TI83F* signature (DOS keeps the names in upper case), and a
// Flash application declined with the skip reply.
TEST_F(DosBox, GraphLinkTi83Plus) {
    Session s("G1", Model::TI83P, {"--var", "5:HELLO:40", "--var", "0x24::100", "--archived",
                                   "0x15:APPV:20"});
    const Result r = run(s);
    expect_ok(r, dos::kExitFailed);  // not every variable was received
    EXPECT_EQ(r.console, kBanner + kCom1 + "Waiting..." + received("HELLO.8xp", 40) +
                             "\rRecieving ...\rSkipping a Flash application (type 0x24): "
                             "Grabvar cannot store it.\n" +
                             received("APPV.8xv", 20) + "\n Done.\n\n");
    EXPECT_EQ(written(), (std::vector<std::string>{"APPV.8XV", "HELLO.8XP"}));
    expect_file("HELLO.8XP", Model::TI83P, synth(Model::TI83P, 5, "HELLO", 40));
    calc::Variable appvar = synth(Model::TI83P, 0x15, "APPV", 20);
    std::string why;
    ASSERT_TRUE(calc::archive(appvar, &why)) << why;
    expect_file("APPV.8XV", Model::TI83P, appvar);
}

// On COM2 (IRQ 3): a backup of each model, one run each, as a backup ends
// the transfer.
TEST_F(DosBox, GraphLinkBackupOfEachModelOnCom2) {
    struct Case {
        Model model;
        std::string name;
    };
    for (const Case &c : {Case{Model::TI82, "BACKUP.82B"}, Case{Model::TI83, "BACKUP.83B"},
                          Case{Model::TI85, "BACKUP.85B"}}) {
        SCOPED_TRACE(c.name);
        for (const std::string &name : written()) std::filesystem::remove(out(name));
        Session s("G2", c.model, {"--backup", "300:120:40"});
        s.com = 2;
        const Result r = run(s);
        expect_ok(r);
        // The program names the TI-85's "Backup.85B"; DOS keeps names in
        // upper case.
        const std::string named = c.model == Model::TI85 ? "Backup.85B" : c.name;
        EXPECT_EQ(r.console, kBanner + kCom2 + "Waiting...\rRecieving ...\rRecieving " + named +
                                 "..." + percent(300) + percent(120) + percent(40) +
                                 "OK  \n\n Done.\n\n");
        EXPECT_EQ(written(), std::vector<std::string>{c.name});
        expect_file(c.name, c.model, calc::make_backup(c.model, 300, 120, 40));
    }
}

// Real TI-85 files with lower-case names; DOS stores the names in upper
// case, so no two of these may meet as one name.
TEST_F(DosBox, GraphLinkCorpusPart) {
    const std::filesystem::path dir = std::filesystem::path(CORPUS_DIR) / "85";
    if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no corpus at " << CORPUS_DIR;
    std::vector<std::string> files;
    std::map<std::string, Bytes> expected;  // DOS name -> file bytes
    std::string console = kBanner + kCom1 + "Waiting...";
    for (const char *f : {"Rom85.85s", "world85.85s", "P.85S", "SIMPLE.85S"}) {
        const std::string path = (dir / f).string();
        calc::VarFile vf;
        std::string error;
        ASSERT_TRUE(calc::read_var_file(path, vf, &error)) << error;
        for (const calc::Variable &v : vf.vars) {
            const std::string name = calc::display_name(Model::TI85, v) + ".85S";
            std::string upper = name;
            for (char &ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
            expected[upper] = calc::make_var_file(Model::TI85, {v});
            size_t size = 0;
            for (const auto &d : v.data) size += d.size();
            console += received(name, int(size));
        }
        files.push_back(path);
    }
    const Result r = run(Session("G1", Model::TI85, files));
    expect_ok(r);
    EXPECT_EQ(r.console, console + "\n Done.\n\n");
    std::vector<std::string> names;
    for (const auto &[name, bytes] : expected) {
        names.push_back(name);
        ASSERT_TRUE(support::file_exists(out(name))) << name;
        EXPECT_EQ(support::read_file(out(name)), bytes) << name;
    }
    EXPECT_EQ(written(), names);
}

// DOS keeps 8 characters of a name and 3 of its extension: a TI-85 name
// longer than 8 characters is cut, and a name that DOS already has is asked
// about (answered here from the keys file). A name with a character that
// DOS does not allow in file names (here the TI-83's theta, '[') cannot be
// created, which ends the program as any failed creation does, with DOS's
// reason after the message.
TEST_F(DosBox, GraphLinkNamesUnderDosRules) {
    Session s("G1", Model::TI85, {"--var", "0x12:LongName12:30", "--var", "0x12:LONGNAME:30"});
    s.keys = "N\nSECOND.85P\n";
    const Result r = run(s);
    expect_ok(r);
    EXPECT_EQ(r.console, kBanner + kCom1 + "Waiting..." + received("LongName12.85P", 30) +
                             "\rRecieving ...'LONGNAME.85P' exist. Overwrite(Y/N)?N Enter name:" +
                             "\rRecieving...\t\t\t\t\t\t\t\t" + "\rRecieving SECOND.85P..." +
                             percent(30) + "OK  \n" + "\n Done.\n\n");
    EXPECT_EQ(written(), (std::vector<std::string>{"LONGNAME.85P", "SECOND.85P"}));
    expect_file("LONGNAME.85P", Model::TI85, synth(Model::TI85, 0x12, "LongName12", 30));
    expect_file("SECOND.85P", Model::TI85, synth(Model::TI85, 0x12, "LONGNAME", 30));

    for (const std::string &name : written()) std::filesystem::remove(out(name));
    const Result refused = run(Session("G1", Model::TI83, {"--var", "5:A\\x5B:10"}));
    EXPECT_NE(refused.calc.status, 0) << "the calculator waits for a CTS that never comes";
    EXPECT_EQ(refused.status, dos::kExitFailed) << "exit status";
    EXPECT_EQ(refused.console, kBanner + kCom1 +
                                   "Waiting...\rRecieving ...Unable to create A[.83P.\n"
                                   "Path not found (DOS error 3).\n");
    EXPECT_EQ(written(), std::vector<std::string>{});
}

// A T8 that the program refuses ends it before the port is touched, with
// the status of a refused configuration.
TEST_F(DosBox, T8RefusedEndsWithItsStatus) {
    Session s("G5", Model::TI82, {"--var", "5:PROG:20"});
    s.calc_timeout = 2;  // nothing answers it
    const Result r = run(s);
    EXPECT_NE(r.calc.status, 0);
    EXPECT_EQ(r.status, dos::kExitRefused) << "exit status";
    EXPECT_EQ(r.console, kBanner + "Port number for grapf link must be between 1-4.\n\n");
    EXPECT_EQ(written(), std::vector<std::string>{});
}

// Names that DOS takes for its devices whatever follows the dot: each
// variable is written as a file, its name with '_' before it, and the
// console says so. (Opened as a name, NUL, PRN and CON would swallow the
// file, and AUX and COM1 send it down the Graph link's own port.)
TEST_F(DosBox, GraphLinkDeviceNamesAreWrittenAsFiles) {
    const std::vector<std::string> devices = {"NUL", "PRN", "CON", "AUX", "COM1", "LPT1", "CLOCK$"};
    std::vector<std::string> send, files;
    std::string console = kBanner + kCom1 + "Waiting...";
    for (const std::string &name : devices) {
        send.insert(send.end(), {"--var", "5:" + name + ":20"});
        console += "\rRecieving ...\r" + name + " is a DOS device name: written as _" + name +
                   ".82P\n" + received("_" + name + ".82P", 20).substr(std::string("\rRecieving ...").size());
        files.push_back("_" + name + ".82P");
    }
    const Result r = run(Session("G1", Model::TI82, send));
    expect_ok(r);
    EXPECT_EQ(r.console, console + "\n Done.\n\n");
    std::sort(files.begin(), files.end());
    EXPECT_EQ(written(), files);
    for (const std::string &name : devices)
        expect_file("_" + name + ".82P", Model::TI82, synth(Model::TI82, 5, name, 20));
}

// An overwrite answered Y writes a new copy beside the old file and puts it
// in the old one's place once complete (DOS has no replacing rename: delete,
// then rename). Broken off by Ctrl-C, the old file stays as it was, the copy
// stays under its own name, and the console says both.
TEST_F(DosBox, GraphLinkOverwriteReplacesOnlyACompleteFile) {
    const Bytes old(5, 0xEE);
    support::write_file(out("PROG.82P"), old);
    support::write_file(out("BIG.82P"), old);
    Session s("G1", Model::TI82, {"--var", "5:PROG:20", "--var", "5:BIG:3000"});
    s.keys = "Y\nY\n";
    s.ctrl_c = true;
    const Result r = run(s);
    EXPECT_NE(r.calc.status, 0) << "the calculator must see the transfer broken off";
    EXPECT_EQ(r.status, dos::kExitInterrupted) << "exit status";
    // Each question is three more console writes: the break comes 6 writes
    // earlier in the data than without them, after its 63rd byte.
    const std::string shown = percent_to(3000, 63);
    const std::string blank = "\rRecieving..." + std::string(8, '\t');
    EXPECT_EQ(r.console, kBanner + kCom1 + "Waiting...\rRecieving ...'PROG.82P' exist. Overwrite(Y/N)?Y" +
                             blank + "\rRecieving PROG.82P..." + percent(20) + "OK  \n" +
                             "\rRecieving ...'BIG.82P' exist. Overwrite(Y/N)?Y" + blank +
                             "\rRecieving BIG.82P..." + shown + "\n\nUser interrupt.\n" +
                             "BIG.82P is left as it was; what was received is in BIG.82~.\n");
    EXPECT_EQ(written(), (std::vector<std::string>{"BIG.82P", "BIG.82~", "PROG.82P"}));
    expect_file("PROG.82P", Model::TI82, synth(Model::TI82, 5, "PROG", 20));
    EXPECT_EQ(support::read_file(out("BIG.82P")), old);
    EXPECT_EQ(support::read_file(out("BIG.82~")),
              partial(Model::TI82, synth(Model::TI82, 5, "BIG", 3000), 0));
}

// --- Serial Link on the modem lines -------------------------------------------------------

// Each bit is a round of line changes, each of which DOSBox takes in at its
// millisecond poll; the receiver's release loop of at most 255 port writes
// must outlast that round trip, which a slow fixed speed ensures (at 3000
// instructions a millisecond a 400-byte variable already broke off; at 1000
// the handshake moves about 30 bytes a second).
TEST_F(DosBox, SerialLinkOnTheModemLines) {
    Session s("COM1", Model::TI83, {"--var", "5:AB:12", "--var", "1:L1:4"});
    s.wire = Wire::TwoWire;
    s.cycles = 1000;
    const Result r = run(s);
    expect_ok(r);
    EXPECT_EQ(r.console, kBanner + "Using COM1 at address 0x3FC. Press ^C to cancle.\n\n" +
                             "Waiting..." + received("AB.83P", 12) + received("L49.83L", 4) +
                             "\n Done.\n\n");
    EXPECT_EQ(written(), (std::vector<std::string>{"AB.83P", "L49.83L"}));
    expect_file("AB.83P", Model::TI83, synth(Model::TI83, 5, "AB", 12));
    expect_file("L49.83L", Model::TI83, synth(Model::TI83, 1, "L1", 4));
}

// --- Ctrl-C --------------------------------------------------------------------------------

// DOSBox 0.74's DOS never acts on a Ctrl-C (it keeps the break flag of
// AX=3301h but checks nothing), so BRKCHK.COM does what DOS does with
// BREAK=ON, and types the key after the program's 100th console write: in
// the second variable's data, after the display for its 69th byte. The
// break is acted on at the next DOS call: the first file is complete, the
// second keeps its head and header entry, the port is shut down (vectors
// and mask as before), and the program ends with the status of an interrupt.
TEST_F(DosBox, CtrlCDuringATransfer) {
    Session s("G1", Model::TI82, {"--var", "5:PROG:20", "--var", "5:BIG:3000"});
    s.ctrl_c = true;
    const Result r = run(s);
    EXPECT_NE(r.calc.status, 0) << "the calculator must see the transfer broken off";
    EXPECT_EQ(r.status, dos::kExitInterrupted) << "exit status";
    std::string shown = "    ";
    for (int j = 0; j <= 68; ++j) {
        const std::string value = std::to_string(j * 100 / 3000);
        shown += "\b\b\b\b" + std::string(value.size() < 2 ? 1 : 0, ' ') + value + "% ";
    }
    EXPECT_EQ(r.console, kBanner + kCom1 + "Waiting..." + received("PROG.82P", 20) +
                             "\rRecieving ...\rRecieving BIG.82P..." + shown +
                             "\n\nUser interrupt.");
    EXPECT_EQ(written(), (std::vector<std::string>{"BIG.82P", "PROG.82P"}));
    expect_file("PROG.82P", Model::TI82, synth(Model::TI82, 5, "PROG", 20));
    EXPECT_EQ(support::read_file(out("BIG.82P")),
              partial(Model::TI82, synth(Model::TI82, 5, "BIG", 3000), 0));
}

}  // namespace
