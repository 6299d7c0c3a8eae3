// The console of the DOS API: unbuffered printf, getche, kbhit and scanf on
// file descriptors 0 and 1, and sprintf.
//
// Input is read from fd 0 one byte at a time, never through stdio, so getche
// and scanf see one stream and neither loses what the other has not read.
// The one byte of pushback holds what kbhit had to take from a pipe or file
// to find out whether a key is there.
#include "platform/dos.h"

#include "platform/common/scan.h"
#include "platform/linux/break.h"
#include "platform/linux/console.h"
#include "platform/linux/notices.h"
#include "platform/linux/process.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace dos {
namespace {

constexpr int kIn = 0;
constexpr int kOut = 1;

int pushback = -1;

// --- Output -----------------------------------------------------------------

// Set while the output on a terminal stands in the middle of a line.
std::atomic<bool> mid_line{false};

void note_output(const char *data, size_t size) {
    static const bool terminal =
        ::isatty(kOut) == 1 && (host::register_cleanup(host::end_console_line), true);
    if (terminal && size > 0) mid_line.store(data[size - 1] != '\n');
}

// A console that is gone (a closed pipe) fails the write; a slow one holds
// the program up here.
bool write_all(int fd, const char *data, size_t size) {
    host::ConsoleWait waiting;
    note_output(data, size);
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, -1);
        } else if (!(n < 0 && errno == EINTR)) {
            return false;
        }
    }
    return true;
}

std::string vformat(const char *format, va_list args) {
    char small[256];
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    std::string text;
    if (length < 0) {
        va_end(again);
        return text;
    }
    if (static_cast<size_t>(length) < sizeof small) {
        text.assign(small, static_cast<size_t>(length));
    } else {
        std::vector<char> large(static_cast<size_t>(length) + 1);
        std::vsnprintf(large.data(), large.size(), format, again);
        text.assign(large.data(), static_cast<size_t>(length));
    }
    va_end(again);
    return text;
}

// --- Terminal mode ----------------------------------------------------------

// The terminal's own settings, put back by a cleanup however the process
// ends while a key read has the terminal in non-canonical mode.
std::mutex mode_mutex;
termios original_mode{};
bool mode_changed = false;

void restore_mode() {
    std::lock_guard<std::mutex> lock(mode_mutex);
    if (mode_changed) {
        ::tcsetattr(kIn, TCSANOW, &original_mode);
        mode_changed = false;
    }
}

// One key without Enter and without the terminal's echo, for the lifetime of
// the object. vmin 0 makes reads return at once (for kbhit's look).
class KeyMode {
public:
    explicit KeyMode(int vmin) {
        static const bool registered = (host::register_cleanup(restore_mode), true);
        (void)registered;
        termios current{};
        if (::tcgetattr(kIn, &current) != 0) return;
        termios raw = current;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = static_cast<cc_t>(vmin);
        raw.c_cc[VTIME] = 0;
        std::lock_guard<std::mutex> lock(mode_mutex);
        original_mode = current;
        mode_changed = ::tcsetattr(kIn, TCSANOW, &raw) == 0;
    }
    ~KeyMode() { restore_mode(); }
    KeyMode(const KeyMode &) = delete;
    KeyMode &operator=(const KeyMode &) = delete;
};

// --- Input ------------------------------------------------------------------

// Waits until fd 0 has a byte or its end; a break that arrives meanwhile is
// acted on (and, when the handler lets the program go on, the wait goes on).
void wait_for_input() {
    host::ConsoleWait waiting;
    for (;;) {
        pollfd fds[2] = {{kIn, POLLIN, 0}, {brk::wakeup_fd(), POLLIN, 0}};
        const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
        const int ready = ::poll(fds, count, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;  // let the read report what is wrong
        }
        if (count == 2 && (fds[1].revents & POLLIN)) {
            brk::check(brk::Point::console);
            continue;
        }
        if (fds[0].revents) return;
    }
}

// The next byte of fd 0 (after the pushback), or EOF at its end.
int read_byte() {
    if (pushback >= 0) {
        const int c = pushback;
        pushback = -1;
        return c;
    }
    for (;;) {
        wait_for_input();
        unsigned char c;
        const ssize_t n = ::read(kIn, &c, 1);
        if (n == 1) return c;
        if (n == 0) return EOF;
        if (errno != EINTR && errno != EAGAIN) return EOF;
    }
}

}  // namespace

// --- Output -----------------------------------------------------------------

int printf(const char *format, ...) {
    brk::check(brk::Point::console);
    va_list args;
    va_start(args, format);
    const std::string text = vformat(format, args);
    va_end(args);
    if (!write_all(kOut, text.data(), text.size())) return EOF;
    return static_cast<int>(text.size());
}

int sprintf(char *buffer, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int n = std::vsprintf(buffer, format, args);
    va_end(args);
    return n;
}

// --- Input ------------------------------------------------------------------

int getche() {
    brk::check(brk::Point::console);
    int c;
    if (pushback < 0 && ::isatty(kIn)) {
        KeyMode key(1);
        c = read_byte();
    } else {
        // Scripted answers come one per line: a line end is not a key.
        do {
            c = read_byte();
        } while (scan::is_line_end(c));
    }
    if (c == EOF) return EOF;
    const char echo = static_cast<char>(c);
    write_all(kOut, &echo, 1);
    return c;
}

int kbhit() {
    brk::check(brk::Point::console);
    if (pushback >= 0) return 1;
    pollfd p{kIn, POLLIN, 0};
    if (::isatty(kIn)) {
        // A canonical terminal shows nothing before Enter; without line
        // editing the key is readable at once, and stays unread.
        KeyMode look(0);
        return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) ? 1 : 0;
    }
    // A readable pipe or file may be at its end, which is no key: take the
    // byte to find out, and keep it for the next read.
    if (::poll(&p, 1, 0) <= 0) return 0;
    unsigned char c;
    ssize_t n;
    do {
        n = ::read(kIn, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return 0;
    pushback = c;
    return 1;
}

int scanf(const char *format, char *word) {
    brk::check(brk::Point::console);
    return scan::word(format, word, read_byte);
}

}  // namespace dos

namespace host {

void end_console_line() {
    if (!dos::mid_line.exchange(false)) return;
    const char end = '\n';
    [[maybe_unused]] ssize_t n = ::write(dos::kOut, &end, 1);
}

}  // namespace host
