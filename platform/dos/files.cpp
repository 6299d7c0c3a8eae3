// Files through DOS handles (int 21h): existence, creation, writing,
// positioning, closing. Nothing is buffered: every fwrite is a DOS write.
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
    if (!f) return nullptr;
    bios::Regs r;
    r.ax = 0x3C00;
    r.cx = 0;  // normal attributes
    r.dx = near(path);
    r = bios::int21(r);
    if (r.carry) return nullptr;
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
        if (r.carry) break;
        done += r.ax;
        if (r.ax != piece) break;
    }
    return done / size;
}

int fseek(FILE *file, long offset, int whence) {
    bios::Regs r;
    r.ax = uint16_t(0x4200 | (whence & 0xFF));
    r.bx = file->handle;
    r.cx = uint16_t(uint32_t(offset) >> 16);
    r.dx = uint16_t(uint32_t(offset) & 0xFFFF);
    return bios::int21(r).carry ? -1 : 0;
}

int fclose(FILE *file) {
    bios::Regs r;
    r.ax = 0x3E00;
    r.bx = file->handle;
    file->open = false;
    return bios::int21(r).carry ? EOF : 0;
}

}  // namespace dos
