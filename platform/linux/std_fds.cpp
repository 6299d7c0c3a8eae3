// The standard descriptors of the Linux programs (grabvar, calcsim,
// linkcheck), made sure of before anything else runs.
//
// A program started with fd 0, 1 or 2 closed (`<&-`, `>&-`) would give that
// number to the first pipe, device or file it opens: the console would then
// read the program's own break pipe, or its messages go down the cable. So
// each closed one is opened on /dev/null before any static object is made:
// a closed stdin reads as at its end, a closed stdout or stderr loses only
// what is written there. Linked as an object into each program, so that the
// constructor is always part of it.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace host {
namespace {

__attribute__((constructor(101))) void open_closed_standard_fds() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number: fd itself, as those below it are open.
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

}  // namespace
}  // namespace host
