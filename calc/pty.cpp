#include "calc/pty.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace calc {

std::unique_ptr<Pty> Pty::open(std::string *error) {
    auto p = std::make_unique<Pty>(Key{});
    auto fail = [&](const char *step) {
        if (error) *error = std::string(step) + ": " + std::strerror(errno);
        return nullptr;
    };
    p->master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (p->master_ < 0) return fail("posix_openpt");
    if (grantpt(p->master_) != 0) return fail("grantpt");
    if (unlockpt(p->master_) != 0) return fail("unlockpt");
    const char *name = ptsname(p->master_);
    if (!name) return fail("ptsname");
    p->slave_path_ = name;
    p->slave_ = ::open(name, O_RDWR | O_NOCTTY);
    if (p->slave_ < 0) return fail(name);
    termios t;
    if (tcgetattr(p->slave_, &t) != 0) return fail("tcgetattr");
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    if (tcsetattr(p->slave_, TCSANOW, &t) != 0) return fail("tcsetattr");
    return p;
}

// Bytes written reach the slave's queue a moment later, so the queue must
// stay empty for a while.
void Pty::wait_until_read(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int empty_for = 0;  // milliseconds
    int queued = 0;
    while (empty_for < 50 && std::chrono::steady_clock::now() < deadline &&
           ioctl(slave_, FIONREAD, &queued) == 0) {
        empty_for = queued > 0 ? 0 : empty_for + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Pty::~Pty() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
}

}  // namespace calc
