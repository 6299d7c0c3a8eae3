// Work registered to run however the program ends, and fatal errors.
#include "platform/linux/process.h"

#include "platform/exit_status.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

TEST(Cleanups, RunInReverseOrderOnceEach) {
    std::string log;
    host::register_cleanup([&] { log += 'a'; });
    int b = host::register_cleanup([&] { log += 'b'; });
    host::register_cleanup([&] { log += 'c'; });
    host::unregister_cleanup(b);
    host::run_cleanups();
    EXPECT_EQ(log, "ca");
    host::run_cleanups();
    EXPECT_EQ(log, "ca");
}

TEST(Cleanups, CleanupThatEndsTheRunLetsTheRestRunOnce) {
    std::string log;
    host::register_cleanup([&] { log += 'a'; });
    host::register_cleanup([&] {
        log += 'b';
        host::run_cleanups();  // as a cleanup that hits a fatal error would
    });
    host::register_cleanup([&] { log += 'c'; });
    host::run_cleanups();
    EXPECT_EQ(log, "cba");
}

void say(const char *text) {
    ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

// A fatal error and a refused configuration end alike, with their own
// statuses.
TEST(FatalDeathTest, PrintsOneLineRunsCleanupsAndExitsWithItsStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            host::register_cleanup([] { say("first registered\n"); });
            host::register_cleanup([] { say("second registered\n"); });
            host::fatal("COM%d (0x%X): %s failed: %s", 1, 0x3F8, "/dev/ttyUSB0", "it hung up");
        },
        ::testing::ExitedWithCode(dos::kExitFailed),
        "^[^\n:]+: COM1 \\(0x3F8\\): /dev/ttyUSB0 failed: it hung up\n"
        "second registered\nfirst registered\n$");
    EXPECT_EXIT(
        {
            host::register_cleanup([] { say("registered\n"); });
            host::refuse("COM%d: cannot open %s: %s", 1, "/dev/ttyS0", "No such file or directory");
        },
        ::testing::ExitedWithCode(dos::kExitRefused),
        "^[^\n:]+: COM1: cannot open /dev/ttyS0: No such file or directory\nregistered\n$");
}

// A program killed from outside still puts its devices back: the cleanups
// run, then the signal ends the process as it would have.
TEST(CleanupsDeathTest, RunWhenTheProgramIsKilled) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
        EXPECT_EXIT(
            {
                const rlimit no_core{};  // SIGQUIT would leave a core file
                setrlimit(RLIMIT_CORE, &no_core);
                host::register_cleanup([] { say("restored\n"); });
                std::raise(sig);
                for (;;) pause();  // the watcher ends the process
            },
            ::testing::KilledBySignal(sig), "^restored\n$")
            << "signal " << sig;
    }
}

}  // namespace
