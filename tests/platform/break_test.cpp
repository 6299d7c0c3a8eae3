// Ctrl-C: recorded when it arrives, acted on at the program's next console
// or file call, with the handler deciding whether the program ends.
#include "support/process.h"
#include "support/terminal.h"
#include "platform/dos.h"
#include "platform/linux/process.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <thread>

namespace {

using Child = support::Process;
using Ended = support::Exit;

// Written without the DOS API, so that it is not itself a check point.
void say(const char *text) {
    [[maybe_unused]] ssize_t n = ::write(1, text, std::strlen(text));
}

int breaks = 0;
int ending_handler() {
    ++breaks;
    dos::printf("[handler]");
    return 0;
}
int continuing_handler() {
    ++breaks;
    dos::printf("[handler]");
    return 1;
}

// The child's end as the platform makes it: cleanups run, atexit handlers
// do not.
void arm(int (*handler)(), int check_all) {
    host::register_cleanup([] { say("[cleanup]"); });
    std::atexit([] { say("[atexit]"); });
    dos::ctrlbrk(handler);
    dos::setcbrk(check_all);
}

FILE *null_file() {
    static FILE *const file = std::fopen("/dev/null", "wb");
    return file;
}

struct CheckPoint {
    const char *name;
    bool console;  // checked with setcbrk(0) as well
    std::function<void()> call;
};

const std::vector<CheckPoint> &check_points() {
    static const std::vector<CheckPoint> points = {
        {"printf", true, [] { dos::printf("printed"); }},
        {"getche", true, [] { dos::getche(); }},
        {"kbhit", true, [] { dos::kbhit(); }},
        {"scanf", true, [] { char w[8]; dos::scanf("%7s", w); }},
        {"fopen", false, [] { if (FILE *f = dos::fopen("/dev/null", "wb")) std::fclose(f); }},
        {"fwrite", false, [] { dos::fwrite("x", 1, 1, null_file()); }},
        {"fseek", false, [] { dos::fseek(null_file(), 0, SEEK_SET); }},
        {"fclose", false, [] { dos::fclose(std::fopen("/dev/null", "rb")); }},
        {"access", false, [] { dos::access("/", 0); }},
    };
    return points;
}

TEST(DosBreak, WaitsForTheNextCheckPointThenEndsTheProgram) {
    for (const CheckPoint &point : check_points()) {
        Child child(
            [&] {
                arm(ending_handler, 1);
                std::raise(SIGINT);
                say(breaks == 0 ? "pending " : "ran early ");
                point.call();
                say("survived");
                return 1;
            },
            "key\n");
        const Ended end = child.wait();
        EXPECT_EQ(end.status, dos::kExitInterrupted) << point.name;
        EXPECT_EQ(child.output(), "pending [handler][cleanup]") << point.name;
        EXPECT_EQ(end.err, "") << point.name << ": a break taken at once needs no notice";
    }
}

// A break that stays pending (the program waits without a system call) is
// noted on stderr once, however many follow; stdout is left alone.
TEST(DosBreak, ABreakLeftPendingIsNotedOnceOnStderr) {
    Child child(
        [] {
            arm(ending_handler, 1);
            say("waiting");
            // A wait with no check point, until the test types something.
            pollfd in{0, POLLIN, 0};
            int ready;
            while ((ready = ::poll(&in, 1, 1)) == 0 || (ready < 0 && errno == EINTR)) {
            }
            dos::printf("sent");
            return 1;
        },
        "", false);
    ASSERT_TRUE(child.wait_for_output("waiting"));
    ASSERT_TRUE(child.wait_until_blocked());  // in its wait
    child.signal(SIGINT);
    const std::string notice = std::string(program_invocation_short_name) +
                               ": Ctrl-C noted: Grabvar stops as soon as the calculator sends "
                               "again; Ctrl-\\ quits now\n";
    ASSERT_TRUE(child.wait_for_error(notice)) << child.output();
    child.signal(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    child.write_stdin("x");
    const Ended end = child.wait();
    EXPECT_EQ(end.status, dos::kExitInterrupted);
    EXPECT_EQ(end.out, "waiting[handler][cleanup]");
    EXPECT_EQ(end.err, notice);
}

TEST(DosBreak, WithCheckingOffOnlyConsoleCallsAreCheckPoints) {
    for (const CheckPoint &point : check_points()) {
        Child child(
            [&] {
                arm(ending_handler, 0);
                std::raise(SIGINT);
                point.call();
                say(" call done ");
                dos::printf("printed");
                return 1;
            },
            "key\n");
        const Ended end = child.wait();
        EXPECT_EQ(end.status, dos::kExitInterrupted) << point.name;
        const std::string expected = point.console ? "[handler][cleanup]"
                                                   : " call done [handler][cleanup]";
        EXPECT_EQ(child.output(), expected) << point.name;
    }
}

TEST(DosBreak, AHandlerReturningNonZeroLetsTheProgramGoOn) {
    Child child([]() -> int {
        arm(continuing_handler, 1);
        std::raise(SIGINT);
        dos::printf("a");
        dos::printf("b");
        std::raise(SIGINT);
        dos::printf("c");
        dos::printf(" breaks=%d", breaks);
        dos::exit(7);
    });
    const Ended end = child.wait();
    EXPECT_EQ(end.status, 7);
    EXPECT_EQ(child.output(), "[handler]ab[handler]c breaks=2[cleanup]");
}

int handler_interrupted_itself() {
    ++breaks;
    std::raise(SIGINT);
    dos::printf("[handler]");
    return 1;
}

// Exit flushes what the program wrote to its files, as DOS does at the end
// of a program; the end after a break leaves open files as they are.
TEST(DosBreak, ExitFlushesOpenFilesAndABreakDoesNot) {
    char folder[] = "/tmp/dos_test.XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string by_exit = std::string(folder) + "/exit.bin";
    const std::string by_break = std::string(folder) + "/break.bin";
    for (const std::string &path : {by_exit, by_break}) {
        Child child([&]() -> int {
            arm(ending_handler, 1);
            FILE *file = dos::fopen(path.c_str(), "wb");
            dos::fwrite("DATA", 1, 4, file);
            if (path == by_break) {
                std::raise(SIGINT);
                dos::printf("end");
            }
            dos::exit(0);
        });
        EXPECT_EQ(child.wait().status, path == by_break ? dos::kExitInterrupted : 0) << path;
    }
    auto size_of = [](const std::string &path) {
        std::ifstream file(path, std::ios::binary | std::ios::ate);
        return static_cast<long>(file.tellg());
    };
    EXPECT_EQ(size_of(by_exit), 4);
    EXPECT_EQ(size_of(by_break), 0);
    ::unlink(by_exit.c_str());
    ::unlink(by_break.c_str());
    ::rmdir(folder);
}

TEST(DosBreak, ABreakWhileTheHandlerRunsIsIgnored) {
    Child child([] {
        arm(handler_interrupted_itself, 1);
        std::raise(SIGINT);
        dos::printf("a");
        dos::printf("b");
        dos::printf(" breaks=%d", breaks);
        return 0;
    });
    const Ended end = child.wait();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(child.output(), "[handler]ab breaks=1");
}

TEST(DosBreak, DefaultActionBeforeCtrlbrk) {
    Child child([] {
        std::raise(SIGINT);
        say("survived");
        return 0;
    });
    const Ended end = child.wait();
    EXPECT_EQ(end.signal, SIGINT);
    EXPECT_EQ(child.output(), "");
}

// A break during a console read that waits for a key: acted on at once,
// whichever thread of the process the signal is delivered to.
void wait_for_key_in_child(Child &child) {
    ASSERT_TRUE(child.wait_for_output("ready"));
    ASSERT_TRUE(child.wait_until_blocked());
    ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
}

TEST(DosBreak, WakesABlockedConsoleRead) {
    for (const char read : {'g', 's'}) {
        Child child(
            [read] {
                arm(ending_handler, 1);
                dos::printf("ready");
                char word[8];
                if (read == 'g') dos::getche();
                else dos::scanf("%7s", word);
                say("survived");
                return 1;
            },
            "", false);
        wait_for_key_in_child(child);
        const Ended end = child.wait();
        EXPECT_EQ(end.status, dos::kExitInterrupted) << read;
        EXPECT_EQ(child.output(), "ready[handler][cleanup]") << read;
        EXPECT_EQ(end.err, "") << read;
    }
}

TEST(DosBreak, WakesABlockedConsoleReadFromAnotherThread) {
    Child child(
        [] {
            arm(ending_handler, 1);
            // The signal can only reach the other thread, as it may reach
            // the machine's interrupt thread.
            std::mutex m;
            std::condition_variable never;
            std::thread other([&] {
                std::unique_lock<std::mutex> lock(m);
                never.wait(lock, [] { return false; });
            });
            sigset_t intr;
            sigemptyset(&intr);
            sigaddset(&intr, SIGINT);
            pthread_sigmask(SIG_BLOCK, &intr, nullptr);
            dos::printf("ready");
            dos::getche();
            say("survived");
            other.detach();
            return 1;
        },
        "", false);
    wait_for_key_in_child(child);
    const Ended end = child.wait();
    EXPECT_EQ(end.status, dos::kExitInterrupted);
    EXPECT_EQ(child.output(), "ready[handler][cleanup]");
}

TEST(DosBreak, AContinuedConsoleReadStillGetsTheKey) {
    Child child(
        [] {
            arm(continuing_handler, 1);
            dos::printf("ready");
            const int c = dos::getche();
            dos::printf("{%d} breaks=%d", c, breaks);
            return 0;
        },
        "", false);
    wait_for_key_in_child(child);
    ASSERT_TRUE(child.wait_for_output("[handler]"));
    child.write_stdin("k");
    const Ended end = child.wait();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(child.output(), "ready[handler]k{107} breaks=1");
}

TEST(DosBreak, EndingDuringAKeyReadGivesTheTerminalBackItsLineEditing) {
    support::Terminal pty;
    Child child(
        [] {
            arm(ending_handler, 1);
            dos::getche();
            say("survived");
            return 1;
        },
        "", true, pty.slave());
    ASSERT_TRUE(pty.wait_until_raw());
    ASSERT_TRUE(child.wait_until_blocked());  // in the key read itself
    ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
    const Ended end = child.wait();
    EXPECT_EQ(end.status, dos::kExitInterrupted);
    EXPECT_EQ(child.output(), "[handler][cleanup]");
    EXPECT_TRUE(pty.canonical());
}

}  // namespace
