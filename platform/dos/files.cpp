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

// Only "wb" (create or truncate for writing, binary being all DOS has).
FILE *fopen(const char *path, const char *mode) {
    if (strcmp(mode, "wb") != 0) return nullptr;
    FILE *f = nullptr;
    for (FILE &slot : files)
        if (!slot.open) f = &slot;
    if (!f) {
        last_error = kTooManyOpenFiles;
        return nullptr;
    }
    bios::Regs r;
    r.ax = 0x3C00;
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

}  // namespace dos
