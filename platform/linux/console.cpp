// The console of the DOS API: unbuffered printf, getche, kbhit and scanf on
// file descriptors 0 and 1, and sprintf.
//
// Input is read from fd 0 one byte at a time, never through stdio, so getche
// and scanf see one stream and neither loses what the other has not read.
// The one byte of pushback holds what kbhit had to take from a pipe or file
// to find out whether a key is there.
//
// On a terminal the console behaves as DOS's does where a terminal would
// differ: a tab overwrites with spaces, and a key is one key press (an
// arrow's escape sequence, not three bytes).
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
    host::OwnWait waiting;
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

// On a terminal, a tab is shown as the DOS console shows it: spaces up to
// the next tab stop (every 8 columns), which overwrite what stood there; a
// terminal would only move over it, and "\rRecieving...\t..." would leave
// the overwrite question readable behind it. The column counts from the
// last carriage return or line end. Piped output is left as it is.
bool output_is_terminal() {
    static const bool terminal = ::isatty(kOut) == 1;
    return terminal;
}

int column = 0;

std::string as_shown(const std::string &text) {
    if (!output_is_terminal()) return text;
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        if (c == '\t') {
            const int spaces = 8 - column % 8;
            shown.append(static_cast<size_t>(spaces), ' ');
            column += spaces;
            continue;
        }
        if (c == '\r' || c == '\n') {
            column = 0;
        } else if (c == '\b') {
            if (column > 0) --column;
        } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) {
            ++column;
        }
        shown += c;
    }
    return shown;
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
    host::OwnWait waiting;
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

// A byte that has arrived on fd 0 already, or -1 when none comes within
// wait_ms.
int byte_within(int wait_ms) {
    pollfd p{kIn, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0 || !(p.revents & POLLIN)) return -1;
    unsigned char c;
    return ::read(kIn, &c, 1) == 1 ? c : -1;
}

// What an escape key starts: the bytes of its sequence, which a terminal
// sends together (an arrow: ESC [ A; Alt and a key: ESC and the key). They
// are taken with it, so that the question gets one key and the name that
// may follow none of them.
constexpr int kEscape = 0x1B;
constexpr int kSequenceGapMs = 50;

void take_escape_sequence() {
    const int first = byte_within(kSequenceGapMs);
    if (first != '[' && first != 'O') return;  // none, or Alt and one key
    if (first == 'O') {
        byte_within(kSequenceGapMs);  // SS3: one final byte
        return;
    }
    // CSI: parameter and intermediate bytes, up to a final byte 0x40-0x7E.
    for (int c; (c = byte_within(kSequenceGapMs)) >= 0;)
        if (c >= 0x40 && c <= 0x7E) return;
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
    const std::string shown = as_shown(text);
    if (!write_all(kOut, shown.data(), shown.size())) return EOF;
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
        // Enter pressed after the previous answer's key is still waiting:
        // it is no answer to this question.
        do {
            c = byte_within(0);
        } while (scan::is_line_end(c));
        if (c < 0) c = read_byte();
        if (c == kEscape) {
            take_escape_sequence();
            return c;  // not echoed: the terminal would take it for a command
        }
    } else {
        // Scripted answers come one per line: a line end is not a key.
        do {
            c = read_byte();
        } while (scan::is_line_end(c));
    }
    if (c == EOF) return EOF;
    const std::string echo = as_shown(std::string(1, static_cast<char>(c)));
    write_all(kOut, echo.data(), echo.size());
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
