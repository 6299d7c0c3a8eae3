// A pseudo-terminal for tests: the test types at the master and looks at the
// slave's settings; the code under test opens the slave by name or gets its
// descriptor.
#ifndef GRABVAR_TESTS_SUPPORT_TERMINAL_H
#define GRABVAR_TESTS_SUPPORT_TERMINAL_H

#include <chrono>
#include <string>
#include <termios.h>

namespace support {

class Terminal {
public:
    // With the system's settings, or initial. Throws std::runtime_error when
    // no pty can be made.
    explicit Terminal(const termios *initial = nullptr);
    ~Terminal();
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    const std::string &name() const { return name_; }
    int master() const { return master_; }
    int slave() const { return slave_; }

    termios attr() const;
    void set_attr(const termios &t);
    // Whether the terminal edits lines, as a reader of the slave sees it.
    bool canonical() const { return (attr().c_lflag & ICANON) != 0; }
    // Waits until a reader has switched line editing off.
    bool wait_until_raw(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    // Types at the master (throws on a short write).
    void type(const std::string &keys);
    // Reads n bytes from the master within a generous time; fewer on timeout.
    std::string read_master(size_t n);
    // Closes the master, as the far end of a line going away: the slave
    // hangs up.
    void close_master();

private:
    int master_ = -1, slave_ = -1;
    std::string name_;
};

bool same_termios(const termios &a, const termios &b);

}  // namespace support

#endif
