// Child processes for tests: the real binaries, or a body of test code run
// in a forked child (for code that ends the process, and for the other end
// of a cable), each with a stdin pipe and captured output.
#ifndef GRABVAR_TESTS_SUPPORT_PROCESS_H
#define GRABVAR_TESTS_SUPPORT_PROCESS_H

#include <chrono>
#include <cstdint>
#include <functional>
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
    // to remove from the inherited environment; before_exec: run in the child
    // just before the program starts (limits, privileges), async-signal-safe
    // calls only.
    Process(const std::vector<std::string> &argv, const std::string &cwd,
            const std::map<std::string, std::string> &env = {},
            const std::vector<std::string> &unset = {},
            const std::function<void()> &before_exec = {});
    // Runs body in a forked child, which ends with _exit(body()), so nothing
    // of the test process (gtest, static destructors) runs twice. input is
    // written to its stdin, which close_input then ends; stdin_fd: when not
    // -1, the child's stdin is this descriptor instead of the pipe.
    explicit Process(const std::function<int()> &body, const std::string &input = {},
                     bool close_input = true, int stdin_fd = -1);
    ~Process();  // kills the child if it still runs
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    void write_stdin(const std::string &text);
    void close_stdin();
    // The console pipe holds only bytes (the system rounds up to a page), so
    // that a test that stops reading stalls the child's output soon.
    void set_output_capacity(int bytes);
    // Stops reading the child's stdout: its writes then fail (EPIPE).
    void close_output();
    void signal(int sig);
    pid_t pid() const { return pid_; }
    bool running();

    // Waits until the child's main thread sleeps in a system call, that is
    // until a read it is about to make has really blocked.
    bool wait_until_blocked(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Waits until stdout (stderr) contains text; false on timeout or exit.
    bool wait_for_output(const std::string &text,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool wait_for_error(const std::string &text,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::string output();  // stdout so far
    std::string error();   // stderr so far

    // Waits for the end; kills it (SIGKILL) after timeout.
    Exit wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    // Makes the pipes, forks and runs child() in the child with them as its
    // standard descriptors; child must not return.
    // Returns how much of input is already in the child's stdin.
    size_t start(const std::function<void()> &child, int stdin_fd, const std::string &input);
    void pump(int timeout_ms);
    bool wait_for(const std::string &text, const std::string &stream, const int &fd,
                  std::chrono::milliseconds timeout);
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
