// Files through DOS handles (int 21h): existence, creation, writing,
// positioning, closing. Nothing is buffered: every fwrite is a DOS write. A
// call that fails keeps DOS's error code for file_error.
#include "platform/dos.h"

#include "platform/dos/bios.h"

namespace dos {

struct FILE {
    uint16_t handle;
    bool open;
};

namespace {

FILE files[4];

uint16_t near(const void *p) { return uint16_t(reinterpret_cast<uintptr_t>(p)); }

// DOS's error code of the last call that failed; kDiskFull for a write that
// DOS took only in part, which it reports with no code.
constexpr uint16_t kDiskFull = 0;
constexpr uint16_t kTooManyOpenFiles = 4;
uint16_t last_error = kDiskFull;

// The codes that creating, writing, positioning and closing a file give,
// with the critical errors that DOS turns into codes when the user answers
// Fail.
struct Meaning {
    uint16_t code;
    const char *text;
};
const Meaning kMeanings[] = {
    {kDiskFull, "Disk full"},
    {2, "File not found"},
    {3, "Path not found"},
    {kTooManyOpenFiles, "Too many open files"},
    {5, "Access denied"},
    {6, "Invalid handle"},
    {15, "Invalid drive"},
    {19, "Disk is write-protected"},
    {21, "Drive not ready"},
    {29, "Write fault"},
    {31, "General failure"},
    {32, "Sharing violation"},
    {83, "Fail on the critical error"},
};

}  // namespace

// A name that DOS finds attributes for exists (a file or a folder).
int access(const char *path, int) {
    bios::Regs r;
    r.ax = 0x4300;
    r.dx = near(path);
    return bios::int21(r).carry ? -1 : 0;
}

// "wb" creates or truncates (3Ch), "wbx" creates only where no file is
// (5Bh); binary is all DOS has.
FILE *fopen(const char *path, const char *mode) {
    const bool only_new = strcmp(mode, "wbx") == 0;
    if (!only_new && strcmp(mode, "wb") != 0) return nullptr;
    FILE *f = nullptr;
    for (FILE &slot : files)
        if (!slot.open) f = &slot;
    if (!f) {
        last_error = kTooManyOpenFiles;
        return nullptr;
    }
    bios::Regs r;
    r.ax = only_new ? 0x5B00 : 0x3C00;
    r.cx = 0;  // normal attributes
    r.dx = near(path);
    r = bios::int21(r);
    if (r.carry) {
        last_error = r.ax;
        return nullptr;
    }
    f->handle = r.ax;
    f->open = true;
    return f;
}

// In pieces DOS takes (up to 65535 bytes, never 0: a write of 0 bytes
// truncates); stops at the first short write.
size_t fwrite(const void *data, size_t size, size_t count, FILE *file) {
    if (size == 0) return 0;
    const auto *p = static_cast<const uint8_t *>(data);
    const size_t total = size * count;
    size_t done = 0;
    while (done < total) {
        const size_t left = total - done;
        const uint16_t piece = left > 0xFFF0 ? 0xFFF0 : uint16_t(left);
        bios::Regs r;
        r.ax = 0x4000;
        r.bx = file->handle;
        r.cx = piece;
        r.dx = near(p + done);
        r = bios::int21(r);
        if (r.carry) {
            last_error = r.ax;
            break;
        }
        done += r.ax;
        if (r.ax != piece) {
            last_error = kDiskFull;
            break;
        }
    }
    return done / size;
}

int fseek(FILE *file, long offset, int whence) {
    bios::Regs r;
    r.ax = uint16_t(0x4200 | (whence & 0xFF));
    r.bx = file->handle;
    r.cx = uint16_t(uint32_t(offset) >> 16);
    r.dx = uint16_t(uint32_t(offset) & 0xFFFF);
    r = bios::int21(r);
    if (r.carry) last_error = r.ax;
    return r.carry ? -1 : 0;
}

int fclose(FILE *file) {
    bios::Regs r;
    r.ax = 0x3E00;
    r.bx = file->handle;
    file->open = false;
    r = bios::int21(r);
    if (r.carry) last_error = r.ax;
    return r.carry ? EOF : 0;
}

// On the console, after the program's message: "Access denied (DOS error
// 5)." The short write that DOS gives no code for is "Disk full.".
void file_error(const char *) {
    for (const Meaning &m : kMeanings) {
        if (m.code != last_error) continue;
        if (m.code == kDiskFull) printf("%s.\n", m.text);
        else printf("%s (DOS error %u).\n", m.text, unsigned(m.code));
        return;
    }
    printf("DOS error %u.\n", unsigned(last_error));
}

// DOS renames only to a name that is free (56h): the old file is deleted
// (41h) first. Break checking is off between the two, so that a Ctrl-C
// cannot end the program with neither file under the name; the previous
// setting comes back after them.
int rename(const char *from, const char *to) {
    bios::Regs r;
    r.ax = 0x3300;
    const uint16_t was = bios::int21(r).dx & 0xFF;
    r.ax = 0x3301;
    r.dx = 0;
    bios::int21(r);
    r.ax = 0x4100;
    r.dx = near(to);
    r = bios::int21(r);
    bool failed = r.carry && r.ax != 2;  // 2: no file there, nothing to replace
    if (!failed) {
        r.ax = 0x5600;
        r.dx = near(from);
        r.di = near(to);
        r = bios::int21(r);
        failed = r.carry;
    }
    if (failed) last_error = r.ax;  // for file_error
    r.ax = 0x3301;
    r.dx = was;
    bios::int21(r);
    return failed ? -1 : 0;
}

}  // namespace dos
