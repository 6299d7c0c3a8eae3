// What `cmake --install` and the Debian package put on a machine: the three
// programs stripped, their manual pages, the README, the udev rules, the
// changelog and the copyright file, and nothing else; the package also the
// lintian override of the program's misspellings and the USB link cable's
// rule where udev reads it, and lintian finds nothing wrong with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::set<std::string> kInstalled = {
    "bin/calcsim",
    "bin/grabvar",
    "bin/linkcheck",
    "share/doc/grabvar/70-calculator.rules",
    "share/doc/grabvar/70-grabvar-usb-cable.rules",
    "share/doc/grabvar/README.md",
    "share/doc/grabvar/changelog.gz",
    "share/doc/grabvar/copyright",
    "share/man/man1/calcsim.1.gz",
    "share/man/man1/grabvar.1.gz",
    "share/man/man1/linkcheck.1.gz",
};
// The package's own, besides: the lintian override, and the USB link cable's
// udev rule where udev reads it.
const char *const kPackaged[] = {"share/lintian/overrides/grabvar",
                                 "lib/udev/rules.d/70-grabvar-usb-cable.rules"};
const char *const kPrograms[] = {"bin/calcsim", "bin/grabvar", "bin/linkcheck"};
const char *const kPages[] = {"grabvar", "calcsim", "linkcheck"};

// Runs a program found on PATH, or at the path given.
support::Exit run(const std::vector<std::string> &argv) {
    std::vector<std::string> through_env{"/usr/bin/env"};
    through_env.insert(through_env.end(), argv.begin(), argv.end());
    support::Process p(through_env, "/");
    return p.wait(120s);
}

bool on_path(const std::string &program) {
    return run({"sh", "-c", "command -v " + program}).status == 0;
}

// The regular files under root, as paths relative to it.
std::set<std::string> files_under(const std::string &root) {
    std::set<std::string> files;
    for (const auto &e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files.insert(fs::relative(e.path(), root).string());
    return files;
}

// No symbol table and no debugging sections left.
void expect_stripped(const std::string &path) {
    const support::Exit e = run({"readelf", "-S", "--wide", path});
    ASSERT_EQ(e.status, 0) << "readelf (binutils) on " << path << ": " << e.err;
    EXPECT_NE(e.out.find(".text"), std::string::npos) << e.out;
    EXPECT_EQ(e.out.find(".symtab"), std::string::npos) << path << " is not stripped";
    EXPECT_EQ(e.out.find(".debug_"), std::string::npos) << path << " keeps debugging sections";
}

// Each page formats without a warning and is the page of its program.
void expect_pages_render(const std::string &man1) {
    for (const char *page : kPages) {
        const std::string file = man1 + "/" + page + ".1.gz";
        const support::Exit e = run(
            {"sh", "-c", "gzip -dc '" + file + "' | groff -t -man -Tutf8 -ww 2>&1 >/dev/null"});
        EXPECT_EQ(e.status, 0) << page;
        EXPECT_EQ(e.out, "") << page << ": groff (package groff-base) warns";
        const support::Exit text =
            run({"sh", "-c", "gzip -dc '" + file + "' | groff -t -man -Tutf8 -P-cbou"});
        EXPECT_TRUE(std::regex_search(text.out, std::regex("NAME\n +" + std::string(page) + " +- ")))
            << page << ":\n" << text.out.substr(0, 400);
    }
}

TEST(Install, PutsTheProgramsPagesAndDocumentsInPlace) {
    support::TempDir prefix;
    const support::Exit e =
        run({CMAKE_BIN, "--install", BUILD_DIR, "--prefix", prefix.path(), "--strip"});
    ASSERT_EQ(e.status, 0) << e.out << e.err;
    EXPECT_EQ(files_under(prefix.path()), kInstalled);
    for (const char *program : kPrograms) expect_stripped(prefix.file(program));
    expect_pages_render(prefix.file("share/man/man1"));
    // The installed programs run from where they were put.
    for (const char *program : kPrograms)
        EXPECT_EQ(run({prefix.file(program), "--version"}).status, 0) << program;
}

// The package, made once for the tests below, in a folder of its own.
class Package : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!on_path("dpkg-deb") || !on_path("dpkg-shlibdeps")) return;
        folder_ = new support::TempDir;
        made_ = new support::Exit(run({CPACK_BIN, "--config", BUILD_DIR "/CPackConfig.cmake", "-G",
                                       "DEB", "-B", folder_->path()}));
        const std::string arch = run({"dpkg", "--print-architecture"}).out;
        deb_ = folder_->file("grabvar_" PACKAGE_VERSION "_" + arch.substr(0, arch.find('\n')) +
                             ".deb");
    }
    static void TearDownTestSuite() {
        delete made_;
        delete folder_;
    }
    void SetUp() override {
        if (!folder_)
            GTEST_SKIP() << "the Debian package needs dpkg-deb and dpkg-shlibdeps (package dpkg-dev)";
        ASSERT_EQ(made_->status, 0) << made_->out << made_->err;
        ASSERT_TRUE(support::file_exists(deb_)) << made_->out;
    }
    static inline support::TempDir *folder_ = nullptr;
    static inline support::Exit *made_ = nullptr;
    static inline std::string deb_;
};

TEST_F(Package, DebHoldsTheInstalledFilesWithTheirDependencies) {
    // Its contents list: the installed files under /usr, nothing more.
    const support::Exit listed = run({"dpkg-deb", "--contents", deb_});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::set<std::string> files;
    size_t from = 0;
    for (size_t end; (end = listed.out.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string line = listed.out.substr(from, end - from);
        if (line.empty() || line[0] != '-') continue;  // directories
        const size_t path = line.find("./usr/");
        ASSERT_NE(path, std::string::npos) << line;
        files.insert(line.substr(path + 6));
    }
    std::set<std::string> packaged = kInstalled;
    packaged.insert(std::begin(kPackaged), std::end(kPackaged));
    EXPECT_EQ(files, packaged);

    const support::Exit fields =
        run({"dpkg-deb", "--field", deb_, "Package", "Version", "Maintainer", "Depends"});
    EXPECT_NE(fields.out.find("Package: grabvar\n"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("Version: " PACKAGE_VERSION "\n"), std::string::npos)
        << fields.out;
    EXPECT_TRUE(std::regex_search(fields.out, std::regex("\nMaintainer: [^<\n]+ <[^@>\n]+@[^>\n]+>\n")))
        << fields.out;
    EXPECT_NE(fields.out.find("libc6 (>="), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("libstdc++6 (>="), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("libusb-1.0-0 (>="), std::string::npos) << fields.out;

    const std::string root = folder_->file("root");
    ASSERT_EQ(run({"dpkg-deb", "--extract", deb_, root}).status, 0);
    for (const char *program : kPrograms) expect_stripped(root + "/usr/" + program);
    expect_pages_render(root + "/usr/share/man/man1");
}

// lintian, Debian's package checker, reports no error and no warning, and
// none of the notes on hardening, stray sections and spelling that it gives
// a package built without care (the misspellings that are the program's
// fixed text are overridden, with the reason).
TEST_F(Package, LintianFindsNothingWrong) {
    if (!on_path("lintian")) GTEST_SKIP() << "lintian is not installed (package lintian)";
    const support::Exit e = run({"lintian", "--info", "--pedantic", deb_});
    EXPECT_EQ(e.status, 0) << e.out << e.err;
    const std::regex unwanted("^(E|W): |hardening-|binary-has-unneeded-section|spelling-error");
    std::istringstream lines(e.out);
    for (std::string line; std::getline(lines, line);)
        EXPECT_FALSE(std::regex_search(line, unwanted)) << line;
}

}  // namespace
