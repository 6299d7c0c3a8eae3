// The three programs' --help and --version, held to their manual pages:
// every option that --help names is in the page's OPTIONS section, and
// every option that section names is in --help.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/exit_status.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Options = std::set<std::string>;

struct Program {
    std::string name;
    std::string binary;
};

const Program kPrograms[] = {
    {"grabvar", GRABVAR_BIN},
    {"calcsim", CALCSIM_BIN},
    {"linkcheck", LINKCHECK_BIN},
};

// None of these runs gets as far as writing a file.
support::Exit run(const std::vector<std::string> &argv,
                  const std::map<std::string, std::string> &env = {}) {
    support::Process p(argv, "/", env);
    p.close_stdin();
    return p.wait(30s);
}

// The long options (--name) a text names.
Options long_options(const std::string &text) {
    Options found;
    const std::regex option("--[a-z]+(-[a-z]+)*");
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
        found.insert(it->str());
    return found;
}

// The OPTIONS section of a manual page's source, its escaped hyphens (\-)
// as plain ones.
std::string options_section(const std::string &page) {
    std::ifstream in(std::string(SOURCE_DIR) + "/doc/" + page + ".1");
    std::string line, section;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind(".SH", 0) == 0) inside = line == ".SH OPTIONS";
        else if (inside) section += line + "\n";
    }
    return std::regex_replace(section, std::regex(R"(\\-)"), "-");
}

TEST(Manual, EveryOptionOfHelpIsInThePageAndTheOtherWayRound) {
    for (const Program &p : kPrograms) {
        SCOPED_TRACE(p.name);
        const support::Exit help = run({p.binary, "--help"});
        EXPECT_EQ(help.status, 0) << help.err;
        EXPECT_EQ(help.err, "");
        const Options told = long_options(help.out);
        EXPECT_TRUE(told.count("--help") && told.count("--version")) << help.out;
        const std::string section = options_section(p.name);
        ASSERT_FALSE(section.empty()) << "doc/" << p.name << ".1 has no OPTIONS section";
        EXPECT_EQ(told, long_options(section)) << "--help and the manual page's OPTIONS differ";
    }
}

TEST(Manual, VersionIsTheProjectsVersion) {
    for (const Program &p : kPrograms) {
        SCOPED_TRACE(p.name);
        const support::Exit e = run({p.binary, "--version"});
        EXPECT_EQ(e.status, 0) << e.err;
        EXPECT_EQ(e.out, p.name + " " PACKAGE_VERSION "\n");
        EXPECT_EQ(e.err, "");
    }
}

// grabvar answers --help and --version before it opens anything: a device
// that cannot be opened is not even tried, and no banner is printed. Any
// other argument is ignored, and the program runs.
TEST(Manual, GrabvarAnswersItsOptionsBeforeOpeningAnything) {
    const std::map<std::string, std::string> env{{"T8", "LPT1"},
                                                 {"GRABVAR_PORTS", "LPT1=/nonexistent/parport0"}};
    for (const char *option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        const support::Exit e = run({GRABVAR_BIN, "extra", option}, env);
        EXPECT_EQ(e.status, 0) << e.err;
        EXPECT_EQ(e.err, "");
        EXPECT_EQ(e.out.find("Grabvar v1.5"), std::string::npos) << e.out;
    }
    const support::Exit ignored = run({GRABVAR_BIN, "-h", "extra"}, env);
    EXPECT_EQ(ignored.status, dos::kExitRefused);
    EXPECT_EQ(ignored.out, "Grabvar v1.5 - by the Grabvar authors\n\n"
                           "Using LPT1 at address 0x378. Press ^C to cancle.\n\n");
    EXPECT_NE(ignored.err.find("cannot open /nonexistent/parport0"), std::string::npos)
        << ignored.err;
}

}  // namespace
