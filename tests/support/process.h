// Running the real binaries from tests: a child process with its own
// environment, working directory, stdin pipe and captured output.
#ifndef GRABVAR_TESTS_SUPPORT_PROCESS_H
#define GRABVAR_TESTS_SUPPORT_PROCESS_H

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace support {

struct Exit {
    int status = -1;     // exit status, or -1 when ended by a signal
    int signal = 0;      // the signal that ended it, or 0
    bool timed_out = false;
    std::string out;     // everything written to stdout
    std::string err;     // everything written to stderr
};

class Process {
public:
    // env: variables to set (an empty value sets it empty); unset: variables
    // to remove from the inherited environment.
    Process(const std::vector<std::string> &argv, const std::string &cwd,
            const std::map<std::string, std::string> &env = {},
            const std::vector<std::string> &unset = {});
    ~Process();  // kills the child if it still runs
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    void write_stdin(const std::string &text);
    void close_stdin();
    void signal(int sig);
    pid_t pid() const { return pid_; }

    // Waits until stdout contains text; false on timeout or exit.
    bool wait_for_output(const std::string &text, std::chrono::milliseconds timeout);
    std::string output();  // stdout so far

    // Waits for the end; kills it (SIGKILL) after timeout.
    Exit wait(std::chrono::milliseconds timeout);

private:
    void pump(int timeout_ms);
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string out_text_, err_text_;
    bool reaped_ = false;
    Exit exit_;
};

// A fresh temporary folder, removed with its contents at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::vector<uint8_t> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);
bool file_exists(const std::string &path);
// Names of the regular files in dir, sorted.
std::vector<std::string> list_files(const std::string &dir);

}  // namespace support

#endif
