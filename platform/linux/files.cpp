// The DOS API's environment and file calls on Linux.
//
// File operations are break-check points while break checking is on, as DOS
// checks Ctrl-C at every system call under BREAK ON.
//
// While a file call runs the program waits on its storage, not on the
// calculator (a slow disk may hold a write up for seconds).
//
// A file is created without following a symbolic link in its last component
// (a name received from the calculator may be a dangling link in the folder
// that points elsewhere), and without waiting for a reader when the name is
// a FIFO. Each open file is known, so that an end by a signal or a fatal
// error can still write out what the program has written to it. A call that
// fails keeps its reason for file_error, since the program prints its own
// message first, and that may change errno.
#include "platform/dos.h"

#include "platform/linux/break.h"
#include "platform/linux/files.h"
#include "platform/linux/notices.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace host {
namespace {

std::mutex open_files_mutex;
std::vector<FILE *> open_files;

// Why the last file call that failed failed (the program's thread only).
struct Failure {
    const char *what = "use";  // "create" or "write"
    int error = 0;             // errno, or 0 when the system gave none
    bool symbolic_link = false;
};
Failure last_failure;

void failed(const char *what, int error, bool symbolic_link = false) {
    last_failure = Failure{what, error, symbolic_link};
}

// "r", "w", "a", each with an optional "+" and "b" (and "x", exclusive).
bool open_flags(const char *mode, int &flags) {
    switch (mode[0]) {
    case 'r': flags = O_RDONLY; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    default: return false;
    }
    for (const char *p = mode + 1; *p; ++p) {
        if (*p == '+') flags = (flags & ~O_ACCMODE) | O_RDWR;
        else if (*p == 'x') flags |= O_EXCL;
        else if (*p != 'b') return false;
    }
    return true;
}

}  // namespace

void flush_open_files() {
    std::lock_guard<std::mutex> lock(open_files_mutex);
    for (FILE *f : open_files) {
        // Left locked: a write the program's thread tries after this waits
        // until the process has ended.
        flockfile(f);
        fflush_unlocked(f);
    }
}

}  // namespace host

namespace dos {

const char *getenv(const char *name) { return std::getenv(name); }

// A name exists when there is a directory entry for it, a symbolic link
// included, whether or not it points anywhere.
int access(const char *path, int mode) {
    brk::check(brk::Point::system);
    host::OwnWait waiting;
    if (mode == 0) {
        struct stat st {};
        return ::lstat(path, &st);
    }
    return ::access(path, mode);
}

FILE *fopen(const char *path, const char *mode) {
    brk::check(brk::Point::system);
    host::OwnWait waiting;
    int flags = 0;
    if (!host::open_flags(mode, flags)) {
        host::failed("open", EINVAL);
        errno = EINVAL;
        return nullptr;
    }
    const char *what = (flags & O_CREAT) ? "create" : "open";
    const int fd = ::open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        host::failed(what, err, err == ELOOP && ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode));
        errno = err;
        return nullptr;
    }
    const int status = ::fcntl(fd, F_GETFL);
    FILE *f = status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0 ? nullptr
                                                                           : ::fdopen(fd, mode);
    if (!f) {
        const int err = errno;
        host::failed(what, err);
        ::close(fd);
        errno = err;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(host::open_files_mutex);
    host::open_files.push_back(f);
    return f;
}

size_t fwrite(const void *data, size_t size, size_t count, FILE *file) {
    brk::check(brk::Point::system);
    host::OwnWait waiting;
    errno = 0;
    const size_t written = std::fwrite(data, size, count, file);
    if (written != count) host::failed("write", errno);
    return written;
}

int fseek(FILE *file, long offset, int whence) {
    brk::check(brk::Point::system);
    host::OwnWait waiting;
    errno = 0;
    const int result = std::fseek(file, offset, whence);
    if (result != 0) host::failed("write", errno);
    return result;
}

int fclose(FILE *file) {
    brk::check(brk::Point::system);
    host::OwnWait waiting;
    {
        std::lock_guard<std::mutex> lock(host::open_files_mutex);
        auto &files = host::open_files;
        files.erase(std::remove(files.begin(), files.end(), file), files.end());
    }
    errno = 0;
    const int result = std::fclose(file);
    if (result != 0) host::failed("write", errno);
    return result;
}

void file_error(const char *path) {
    const host::Failure &f = host::last_failure;
    std::string why;
    if (f.symbolic_link) why = "it is a symbolic link, which Grabvar does not write through";
    else if (f.error) why = std::strerror(f.error);
    else why = "the system gave no reason";
    host::say(std::string("cannot ") + f.what + " " + path + ": " + why);
}

// One step, so that the name always holds either the old file or the new.
int rename(const char *from, const char *to) {
    brk::check(brk::Point::system);
    host::OwnWait waiting;
    const int result = ::rename(from, to);
    if (result != 0) host::failed("write", errno);
    return result;
}

}  // namespace dos
