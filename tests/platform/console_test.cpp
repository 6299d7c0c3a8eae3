// The console: unbuffered printf, and getche, kbhit and scanf sharing one
// input stream, on pipes and on a terminal.
#include "support/process.h"
#include "support/terminal.h"
#include "platform/dos.h"
#include "platform/linux/process.h"

#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using Child = support::Process;
using namespace std::chrono_literals;

// Runs a script of console reads in a child: g = getche, s = scanf("%s"),
// w = scanf("%5s"), c = scanf("%c") (shown as its code), k = kbhit. Each read is followed by its result, so the
// output shows echoes and results in order.
int run_script(const char *script) {
    for (const char *op = script; *op; ++op) {
        char word[64] = "";
        switch (*op) {
        case 'g': {
            const int c = dos::getche();
            dos::printf("{%d}", c);
            break;
        }
        case 's':
        case 'w': {
            const int n = dos::scanf(*op == 's' ? "%s" : "%5s", word);
            dos::printf("(%d:%s)", n, word);
            break;
        }
        case 'c': {
            char c = '?';
            const int n = dos::scanf("%c", &c);
            dos::printf("[%d:%d]", n, c);
            break;
        }
        case 'k':
            dos::printf("<%d>", dos::kbhit());
            break;
        }
    }
    return 0;
}

struct Script {
    const char *input;
    const char *script;
    const char *output;
};

const Script kScripts[] = {
    // The overwrite question answered n, then the new name.
    {"n\nNEW.82P\n", "gs", "n{110}(1:NEW.82P)"},
    {"n\nNEW.82P\nY", "gsg", "n{110}(1:NEW.82P)Y{89}"},
    // Scripted keys come one per line: the line ends are not keys.
    {"y\ny\n", "gg", "y{121}y{121}"},
    {"yn", "gg", "y{121}n{110}"},
    // Leading blanks and line ends are skipped; a word ends at a blank.
    {"  \n\t WORD  more\n", "ss", "(1:WORD)(1:more)"},
    {"A B\n", "sg", "(1:A)B{66}"},
    // A width limits the word; the rest is read next.
    {"ABCDEFGH\n", "ws", "(1:ABCDE)(1:FGH)"},
    {"ABCDE\nF\n", "ws", "(1:ABCDE)(1:F)"},
    // One character, blanks and line ends included, where a word left off.
    {"ABCDEF G\n", "wccccs", "(1:ABCDE)[1:70][1:32][1:71][1:10](-1:)"},
    {"ABCDE", "wc", "(1:ABCDE)[-1:63]"},
    // End of input.
    {"", "gs", "{-1}(-1:)"},
    {" \n \n", "s", "(-1:)"},
    {"LAST", "ss", "(1:LAST)(-1:)"},
    {"\n\n", "g", "{-1}"},
    // kbhit does not consume what it finds; at the end there is no key.
    {"x", "kkgk", "<1><1>x{120}<0>"},
    {"AB\n", "ks", "<1>(1:AB)"},
    {"", "k", "<0>"},
};

TEST(DosConsole, GetcheAndScanfShareTheInput) {
    for (const Script &s : kScripts) {
        Child child([&] { return run_script(s.script); }, s.input);
        const support::Exit end = child.wait();
        EXPECT_GE(end.status, 0) << s.script << " on \"" << s.input << '"';
        EXPECT_EQ(child.output(), s.output) << s.script << " on \"" << s.input << '"';
    }
}

TEST(DosConsole, ScanfRefusesOtherFormats) {
    Child child(
        [] {
            char word[16] = "untouched";
            for (const char *format : {"%d", "%0s", "%s%s", "x%s", "%5c"}) {
                if (dos::scanf(format, word) != 0) return 1;
            }
            // Nothing was read by the refused calls.
            dos::scanf("%s", word);
            dos::printf("%s", word);
            return 0;
        },
        "WORD\n");
    const support::Exit end = child.wait();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(child.output(), "WORD");
}

TEST(DosConsole, PrintfWritesAtOnceWithoutNewline) {
    const std::string long_text(200000, '#');
    Child child(
        [&] {
            const int n = dos::printf("%s|", long_text.c_str());
            dos::printf("%d Waiting...", n);
            dos::getche();  // stays here until the test writes a key
            return 0;
        },
        "", false);
    ASSERT_TRUE(child.wait_for_output("Waiting...")) << child.output().size() << " bytes read";
    EXPECT_TRUE(child.running());
    EXPECT_EQ(child.output(), long_text + "|200001 Waiting...");
    child.write_stdin("z");
    ASSERT_TRUE(child.wait_for_output("z"));
    EXPECT_EQ(child.wait().status, 0);
}

TEST(DosConsole, KbhitSeesAKeyWhenItArrives) {
    Child child(
        [] {
            dos::printf("<%d>", dos::kbhit());
            while (!dos::kbhit()) dos::delay(1);
            dos::printf("{%d}", dos::getche());
            return 0;
        },
        "", false);
    ASSERT_TRUE(child.wait_for_output("<0>"));
    child.write_stdin("q");
    const support::Exit end = child.wait();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(child.output(), "<0>q{113}");
}

TEST(DosSprintf, FormatsTheProgramsConversions) {
    char buffer[128];
    const int n = dos::sprintf(buffer, "%s.%s %d %i 0x%X %2ld%%", "PROG", "82P", -5, 7, 0x3bc, 5L);
    EXPECT_STREQ(buffer, "PROG.82P -5 7 0x3BC  5%");
    EXPECT_EQ(n, static_cast<int>(std::strlen(buffer)));
}

// --- On a terminal --------------------------------------------------------

class DosTerminal : public ::testing::Test {
protected:
    void SetUp() override {
    }
    support::Terminal pty;
};

TEST_F(DosTerminal, GetcheTakesOneKeyAndScanfALine) {
    Child child(
        [] {
            const int c = dos::getche();
            termios t{};
            ::tcgetattr(0, &t);
            dos::printf("{%d}%s", c, (t.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO) ? "restored" : "raw");
            char word[32] = "";
            const int n = dos::scanf("%s", word);
            dos::printf("(%d:%s)", n, word);
            return 0;
        },
        "", true, pty.slave());
    ASSERT_TRUE(pty.wait_until_raw());
    pty.type("k");  // no Enter
    ASSERT_TRUE(child.wait_for_output("restored")) << child.output();
    pty.type("WO\x7fORD\n");  // the terminal's line editing: WO, erase, ORD
    const support::Exit end = child.wait();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(child.output(), "k{107}restored(1:WORD)");
    EXPECT_TRUE(pty.canonical());
}

TEST_F(DosTerminal, KbhitLooksWithoutTakingTheKey) {
    Child child(
        [] {
            dos::printf("<%d>", dos::kbhit());
            while (!dos::kbhit()) dos::delay(1);
            dos::printf("<%d>", dos::kbhit());
            dos::printf("{%d}", dos::getche());
            return 0;
        },
        "", true, pty.slave());
    ASSERT_TRUE(child.wait_for_output("<0>"));
    pty.type("m");  // a key without Enter counts at once
    const support::Exit end = child.wait();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(child.output(), "<0><1>m{109}");
    EXPECT_TRUE(pty.canonical());
}

// The console's output on a terminal: the program's end leaves the cursor
// at the start of a line, so that the shell's prompt, or a line on stderr,
// does not follow the program's last text on the same line. The terminal
// shows each line end as CR LF.
struct LineEnd {
    const char *name;
    std::function<void()> end;
    std::string shown;  // what the terminal shows, stdout and stderr on it
};

TEST_F(DosTerminal, TheEndOfTheProgramEndsTheLine) {
    const std::string name = program_invocation_short_name;
    const std::vector<LineEnd> cases = {
        {"exit in the middle of a line", [] {
             dos::printf("\n\nUser interrupt.");
             dos::exit(dos::kExitInterrupted);
         }, "\r\n\r\nUser interrupt.\r\n"},
        {"exit after a line end", [] {
             dos::printf(" Done.\n\n");
             dos::exit(0);
         }, " Done.\r\n\r\n"},
        {"fatal error in the middle of a line", [] {
             dos::printf("Recieving PROG.82P... 45%% ");
             host::fatal("COM1 (0x3F8): /dev/ttyUSB0 failed");
         }, "Recieving PROG.82P... 45% \r\n" + name + ": COM1 (0x3F8): /dev/ttyUSB0 failed\r\n"},
    };
    for (const LineEnd &c : cases) {
        SCOPED_TRACE(c.name);
        Child child([&] {
            ::dup2(pty.slave(), 1);
            ::dup2(pty.slave(), 2);
            c.end();
            return 1;
        });
        EXPECT_EQ(pty.read_master(c.shown.size()), c.shown);
        child.wait();
        pollfd more{pty.master(), POLLIN, 0};
        EXPECT_EQ(::poll(&more, 1, 100), 0) << "more than one line end";
    }
}

}  // namespace
