/*
 * Holds both ends of a pseudo-terminal so that a test can type at the master and inspect the
 * slave's settings. attr() reads them through the object's own slave descriptor, which stays open
 * until destruction, so they can still be checked after the code under test has closed its own.
 * canonical() and wait_until_raw() build on attr().
 */
#include "support/terminal.h"

#include "support/eventually.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <unistd.h>

namespace support {

Terminal::Terminal(const termios *initial) {
    char name[256];
    if (openpty(&master_, &slave_, name, initial, nullptr) != 0)
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    name_ = name;
}

Terminal::~Terminal() {
    if (master_ >= 0) ::close(master_);
    ::close(slave_);
}

void Terminal::close_master() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

termios Terminal::attr() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
}

void Terminal::set_attr(const termios &t) { tcsetattr(slave_, TCSANOW, &t); }

bool Terminal::wait_until_raw(std::chrono::milliseconds timeout) const {
    return eventually([this] { return !canonical(); }, timeout);
}

void Terminal::type(const std::string &keys) {
    if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
        throw std::runtime_error("write to terminal");
}

// The ten seconds apply to each wait for data, not to the whole call. No more than n bytes are
// taken: for n = 300 a full first read of 256 leaves at most 44 for the next.
std::string Terminal::read_master(size_t n) {
    std::string got;
    while (got.size() < n) {
        pollfd p = {master_, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        char buffer[256];
        const ssize_t r = ::read(master_, buffer, std::min(sizeof buffer, n - got.size()));
        if (r <= 0) break;
        got.append(buffer, static_cast<size_t>(r));
    }
    return got;
}

// Compares field by field, so padding bytes in the structure cannot make equal settings differ.
bool same_termios(const termios &a, const termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

}  // namespace support
