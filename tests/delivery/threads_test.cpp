// doc/threads.md is the map of the platform's threads: every thread that a
// waiting grabvar runs, on each link, is named in its table by the name the
// system shows for it.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "support/eventually.h"
#include "support/process.h"
#include "support/terminal.h"

namespace {

using namespace std::chrono_literals;

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The names in the first column of the map's table of threads.
std::set<std::string> mapped_threads() {
    std::set<std::string> names;
    std::istringstream doc(read_text(std::string(SOURCE_DIR) + "/doc/threads.md"));
    bool in_table = false;
    for (std::string line; std::getline(doc, line);) {
        if (line.rfind("| name |", 0) == 0) in_table = true;
        else if (in_table && line.rfind("| `", 0) == 0)
            names.insert(line.substr(3, line.find('`', 3) - 3));
        else if (in_table && line.rfind("|---", 0) != 0) in_table = false;
    }
    return names;
}

std::set<std::string> threads_of(pid_t pid) {
    std::set<std::string> names;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto &task : std::filesystem::directory_iterator(tasks)) {
        std::string name = read_text(task.path().string() + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        names.insert(name);
    }
    return names;
}

TEST(ThreadMap, NamesEveryThreadOfAWaitingGrabvar) {
    const std::set<std::string> mapped = mapped_threads();
    ASSERT_TRUE(mapped.count("grabvar") && mapped.count("irq")) << "the map's table was not found";
    support::TempDir dir;
    support::Terminal pty;
    const struct {
        const char *t8;
        std::string ports;
    } links[] = {
        {"LPT1", "LPT1=cable:" + dir.file("cable")},
        {"COM1", "COM1=cable:" + dir.file("cable")},
        {"G1", "COM1=" + pty.name()},
    };
    for (const auto &link : links) {
        SCOPED_TRACE(link.t8);
        support::Process grab({GRABVAR_BIN}, dir.path(), {{"T8", link.t8}, {"GRABVAR_PORTS", link.ports}});
        ASSERT_TRUE(grab.wait_for_output("Waiting...", 20s)) << grab.error();
        // The threads a port's first touch starts are there once it waits.
        std::set<std::string> seen;
        EXPECT_TRUE(support::eventually([&] {
            seen = threads_of(grab.pid());
            return seen.count("quiet-watch") == 1;
        }));
        for (const std::string &name : seen) EXPECT_TRUE(mapped.count(name)) << name << " is not in doc/threads.md";
        grab.signal(SIGTERM);
        grab.wait(20s);
    }
}

}  // namespace
