// What `cmake --install` and the Debian package put on a machine: the three
// programs stripped, their manual pages, the README and the example udev
// rule, the USB link cable's udev rule, and nothing else.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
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
    "lib/udev/rules.d/70-grabvar-usb-cable.rules",
    "share/doc/grabvar/70-calculator.rules",
    "share/doc/grabvar/README.md",
    "share/man/man1/calcsim.1.gz",
    "share/man/man1/grabvar.1.gz",
    "share/man/man1/linkcheck.1.gz",
};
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
    EXPECT_EQ(run({prefix.file("bin/calcsim"), "--help"}).status, 0);
    EXPECT_EQ(run({prefix.file("bin/linkcheck"), "--help"}).status, 0);
}

TEST(Package, DebHoldsTheInstalledFilesWithTheirDependencies) {
    if (!on_path("dpkg-deb") || !on_path("dpkg-shlibdeps"))
        GTEST_SKIP() << "the Debian package needs dpkg-deb and dpkg-shlibdeps (package dpkg-dev)";
    support::TempDir out;
    const support::Exit made = run(
        {CPACK_BIN, "--config", BUILD_DIR "/CPackConfig.cmake", "-G", "DEB", "-B", out.path()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const std::string arch = run({"dpkg", "--print-architecture"}).out;
    const std::string deb =
        out.file("grabvar_" PACKAGE_VERSION "_" + arch.substr(0, arch.find('\n')) + ".deb");
    ASSERT_TRUE(support::file_exists(deb)) << made.out;

    // Its contents list: the installed files under /usr, nothing more.
    const support::Exit listed = run({"dpkg-deb", "--contents", deb});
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
    EXPECT_EQ(files, kInstalled);

    const support::Exit fields =
        run({"dpkg-deb", "--field", deb, "Package", "Version", "Depends"});
    EXPECT_NE(fields.out.find("Package: grabvar\n"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("Version: " PACKAGE_VERSION "\n"), std::string::npos)
        << fields.out;
    EXPECT_NE(fields.out.find("libc6 (>="), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("libstdc++6 (>="), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("libusb-1.0-0 (>="), std::string::npos) << fields.out;

    const std::string root = out.file("root");
    ASSERT_EQ(run({"dpkg-deb", "--extract", deb, root}).status, 0);
    for (const char *program : kPrograms) expect_stripped(root + "/usr/" + program);
    expect_pages_render(root + "/usr/share/man/man1");
}

}  // namespace
