// The DOS API's environment and file calls on Linux.
//
// File operations are break-check points while break checking is on, as DOS
// checks Ctrl-C at every system call under BREAK ON.
#include "platform/dos.h"

#include "platform/linux/break.h"

#include <cstdlib>
#include <unistd.h>

namespace dos {

const char *getenv(const char *name) { return std::getenv(name); }

int access(const char *path, int mode) {
    brk::check(brk::Point::system);
    return ::access(path, mode);
}

FILE *fopen(const char *path, const char *mode) {
    brk::check(brk::Point::system);
    return std::fopen(path, mode);
}

size_t fwrite(const void *data, size_t size, size_t count, FILE *file) {
    brk::check(brk::Point::system);
    return std::fwrite(data, size, count, file);
}

int fseek(FILE *file, long offset, int whence) {
    brk::check(brk::Point::system);
    return std::fseek(file, offset, whence);
}

int fclose(FILE *file) {
    brk::check(brk::Point::system);
    return std::fclose(file);
}

}  // namespace dos
