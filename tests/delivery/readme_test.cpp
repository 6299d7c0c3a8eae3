// The README's shell examples, run as written: each in a fresh home folder,
// two-terminal examples side by side, every example's terminals ending with
// status 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

struct Example {
    std::string name;
    std::map<int, std::string> terminals;  // by number, the blocks in order
    int line = 0;                          // where its first block starts
};

struct Readme {
    std::string setup;
    std::vector<Example> examples;
    std::vector<std::string> problems;  // blocks without a mark, marks without a block
};

// Reads the marked sh blocks. A mark is the comment line just above a block
// (blank lines between are allowed).
Readme parse(const std::string &path) {
    std::ifstream in(path);
    Readme r;
    const std::regex example_mark(R"(^<!-- example: (.+?)(, terminal ([0-9]+))? -->\s*$)");
    const std::regex not_run_mark(R"(^<!-- not run: .+ -->\s*$)");
    std::string line, mark;
    int mark_line = 0, number = 0;
    while (std::getline(in, line)) {
        ++number;
        const size_t indent = line.find_first_not_of(' ');
        const std::string text = indent == std::string::npos ? "" : line.substr(indent);
        if (text.rfind("```", 0) == 0) {
            const bool sh = text == "```sh";
            std::string body;
            const int start = number;
            while (std::getline(in, line)) {
                ++number;
                const size_t i = line.find_first_not_of(' ');
                if (i != std::string::npos && line.compare(i, 3, "```") == 0) break;
                body += line + "\n";
            }
            if (sh && mark.empty()) {
                r.problems.push_back("line " + std::to_string(start) +
                                     ": a sh block with no <!-- example: NAME --> or "
                                     "<!-- not run: why --> just above it");
            }
            std::smatch m;
            if (sh && std::regex_match(mark, m, example_mark)) {
                const std::string name = m[1];
                const int terminal = m[3].matched ? std::stoi(m[3]) : 1;
                if (name == "setup") {
                    r.setup += body;
                } else {
                    auto it = std::find_if(r.examples.begin(), r.examples.end(),
                                           [&](const Example &e) { return e.name == name; });
                    if (it == r.examples.end()) {
                        r.examples.push_back(Example{name, {}, start});
                        it = r.examples.end() - 1;
                    }
                    it->terminals[terminal] += body;
                }
            } else if (!sh && !mark.empty()) {
                r.problems.push_back("line " + std::to_string(mark_line) +
                                     ": a mark above a block that is not sh");
            }
            mark.clear();
            continue;
        }
        if (std::regex_match(text, example_mark) || std::regex_match(text, not_run_mark)) {
            mark = text;
            mark_line = number;
        } else if (!text.empty()) {
            if (!mark.empty())
                r.problems.push_back("line " + std::to_string(mark_line) +
                                     ": a mark with no block just below it");
            mark.clear();
        }
    }
    if (!mark.empty())
        r.problems.push_back("line " + std::to_string(mark_line) +
                             ": a mark with no block just below it");
    return r;
}

std::string report(const Example &e, const std::map<int, support::Exit> &ends) {
    std::string text = "example '" + e.name + "' (README line " + std::to_string(e.line) + ")";
    for (const auto &[terminal, end] : ends) {
        text += "\n--- terminal " + std::to_string(terminal) + ": " +
                (end.timed_out ? "did not end: killed" : "status " + std::to_string(end.status)) +
                "\n$ " + e.terminals.at(terminal) + end.out + end.err;
    }
    return text;
}

// Waits for a terminal to end; after limit it is killed with everything it
// started (it runs in a process group of its own).
support::Exit finish(support::Process &terminal, std::chrono::milliseconds limit) {
    support::Exit end;
    if (!support::eventually(
            [&] {
                terminal.output();  // keeps its pipes from filling
                return !terminal.running();
            },
            limit)) {
        ::kill(-terminal.pid(), SIGKILL);
        end = terminal.wait(10s);
        end.timed_out = true;
        return end;
    }
    return terminal.wait(10s);
}

TEST(Readme, ExamplesRunAsWritten) {
    const Readme readme = parse(SOURCE_DIR "/README.md");
    for (const std::string &problem : readme.problems) ADD_FAILURE() << "README.md " << problem;
    ASSERT_FALSE(readme.setup.empty()) << "no <!-- example: setup --> block";
    ASSERT_FALSE(readme.examples.empty()) << "no example blocks";

    // The examples start in a checkout: one whose build/ is this build.
    support::TempDir checkout, home;
    std::filesystem::create_directory_symlink(BUILD_DIR, checkout.file("build"));
    const std::map<std::string, std::string> env{{"HOME", home.path()}};
    const std::vector<std::string> clean{"T8", "GRABVAR_PORTS"};

    for (const Example &e : readme.examples) {
        std::map<int, std::unique_ptr<support::Process>> running;
        for (const auto &[terminal, script] : e.terminals) {
            if (!running.empty()) {
                // The next terminal once the one before has shown something.
                auto &before = *running.rbegin()->second;
                before.wait_for_output("\n", 30s);
            }
            running[terminal] = std::make_unique<support::Process>(
                std::vector<std::string>{"/usr/bin/env", "bash", "-e", "-c", readme.setup + script},
                checkout.path(), env, clean);
        }
        // The last terminal first: when it fails, the ones before it (a
        // grabvar still waiting) are given a moment only.
        std::map<int, support::Exit> ends;
        bool ok = true;
        for (auto it = running.rbegin(); it != running.rend(); ++it) {
            const support::Exit end = finish(*it->second, ok ? 60s : 5s);
            ok = ok && end.status == 0 && !end.timed_out;
            ends[it->first] = end;
        }
        EXPECT_TRUE(ok) << report(e, ends);
    }
}

}  // namespace
