// A libFuzzer target: the real receiver (receiver/grabvar.cpp, serial/) run
// in-process against a calculator that sends whatever the input holds, over
// a two-wire line simulated bit by bit, with its files in memory and write,
// seek, close, create and rename failures, typed names and a Ctrl-C injected
// where the input says.
//
// Input: 8 control bytes (missing ones read as 0), the typed line, then
// every byte the calculator sends, in order:
//   0     flags: 0x01 T8=COM1 (the Serial Link) instead of LPT1; 0x02 every
//         name already exists (as an old file, made when the program first
//         asks about it); 0x04 the overwrite question is answered Y (else
//         N); 0x08 the console is at its end (no key, no name); 0x10 every
//         rename fails
//   1     the fwrite call that fails (counted from 1; 0: none)
//   2     the fseek call that fails
//   3     the fclose call that fails
//   4     the fopen call that fails
//   5, 6  the check point (console or file call, little-endian, from 1) at
//         which a pending Ctrl-C is acted on; 0: none
//   7     length of the typed line that follows
//
// Oracles, besides the sanitizers: every name created from the calculator's
// bytes is a plain name in the folder, and never a DOS device's; every "OK  "
// or "checksum error" comes after a file was closed, under its name, that
// holds exactly the variable the calculator sent (head, entries, length
// word, checksum), and the status says truly whether every checksum
// matched; what the program sends is only ACK and CTS packets, and to a
// TI-83 Plus the skip reply for exactly the variables it cannot store (an
// OS, a Flash application, a backup of unknown layout), of which no file is
// reported; an end of the program with a file unfinished comes with a
// message, and a failed file call with its reason; the exit status is 0
// only when every variable arrived, and stored, with its checksum held, and
// otherwise the one for how it ended. An existing file is never truncated
// for a received name: the new copy is made as a new file, and takes the
// old one's place only when closed and complete; an end that leaves it
// under its own name says both names.

#include "platform/common/scan.h"
#include "platform/dos.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// The program's module state (program_state.h, program_state.ld).
extern "C" unsigned char grabvar_state_start[], grabvar_state_end[];

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void oracle_failed(const char *what, const std::string &detail = "") {
    std::fprintf(stderr, "oracle: %s %s\n", what, detail.c_str());
    std::abort();
}

// How a session ends without returning from main.
struct Ended {
    bool exited;  // exit() or a break; otherwise the calculator stopped sending
    int status;   // the exit status, when exited
};

// --- The session's world --------------------------------------------------------

struct MemFile {
    std::string name;
    Bytes bytes;
    long pos = 0;
    bool open = true;
    bool typed = false;  // named by the user
    bool copy = false;   // created only where no file was ("wbx")
    bool renamed = false;
};

struct Session {
    // Control.
    uint8_t flags = 0;
    unsigned fail_fwrite = 0, fail_fseek = 0, fail_fclose = 0, fail_fopen = 0, break_at = 0;
    std::string typed;  // the typed line, without its line end
    size_t typed_pos = 0;
    // The calculator's bytes.
    const uint8_t *stream = nullptr;
    size_t stream_size = 0;

    // Counters of the calls.
    unsigned fwrites = 0, fseeks = 0, fcloses = 0, fopens = 0, checks = 0;
    bool break_pending = false, in_handler = false, check_all = false;
    int (*handler)() = nullptr;

    std::string console;
    // What the program said, told by its formats (a received or typed name
    // may hold any text).
    bool said_interrupt = false, said_file_failed = false, said_other_failure = false,
         said_done = false, said_checksum_error = false;
    std::vector<std::unique_ptr<MemFile>> files;  // in creation order; later ones win by name
    MemFile *last_created = nullptr;
    bool call_failed = false;   // a file call failed
    bool reason_told = false;   // file_error was called after it
    bool word_typed = false;  // a name has been typed
    std::string last_typed_word;
    size_t statuses = 0;  // "OK" and "checksum error" lines so far
    size_t skips = 0;     // variables declined so far
    std::vector<std::string> told_copies;  // unfinished copies the program named
};

Session *S = nullptr;

MemFile *find_file(const std::string &name) {
    for (auto it = S->files.rbegin(); it != S->files.rend(); ++it)
        if ((*it)->name == name) return it->get();
    return nullptr;
}

// --- The calculator's end of the two-wire line -------------------------------------

// The simulation of the world is left without coverage: the receiver polls
// the line thousands of times a byte, and only the receiver's paths are of
// interest to the fuzzer.
#define WORLD __attribute__((no_sanitize("coverage")))

// Bit by bit as a calculator does it, moved on by each read of the status
// port: a line the computer pulls is a bit from it, acknowledged on the other
// line; a byte of the stream goes out only while the computer pulls nothing.
struct Calculator {
    enum State { idle, sent_wait_ack, sent_wait_release, gap, recv_wait_release } state = idle;
    uint8_t own = 0;       // lines the calculator pulls: bit 0 A, bit 1 B
    uint8_t computer = 0;  // lines the computer pulls
    size_t next = 0;       // next stream byte
    int bit = 0;           // bits of the byte done
    uint8_t out_byte = 0, in_byte = 0;
    int in_bits = 0;
    uint8_t recv_line = 0;  // the line the computer signals its bit on
    unsigned idle_reads = 0;
    Bytes received;  // what the computer sent
    Bytes packet;    // the computer's packet so far

    static constexpr uint8_t A = 1, B = 2;

    WORLD uint8_t status() const {
        const uint8_t low = own | computer;
        uint8_t s = 0xCF;  // the other inputs of an idle port
        if (!(low & A)) s |= 0x20;
        if (!(low & B)) s |= 0x10;
        return s;
    }

    void computer_byte(uint8_t b);

    WORLD uint8_t read() {
        switch (state) {
        case idle:
            if (computer) {
                recv_line = computer & A ? A : B;
                own = recv_line == A ? B : A;
                state = recv_wait_release;
                idle_reads = 0;
            } else if (next < S->stream_size) {
                if (bit == 0) out_byte = S->stream[next];
                own = (out_byte >> bit) & 1 ? A : B;
                state = sent_wait_ack;
                idle_reads = 0;
            } else if (++idle_reads > 64) {
                throw Ended{false, 0};  // the calculator has nothing more to send
            }
            break;
        case sent_wait_ack:
            if (computer & (own == A ? B : A)) {
                own = 0;
                state = sent_wait_release;
            }
            break;
        case sent_wait_release:
            if (!computer) {
                if (++bit == 8) {
                    bit = 0;
                    ++next;
                }
                state = gap;
            }
            break;
        case gap:
            // A read with both lines let go between two bits sent, so that
            // the computer's release loop ends; a bit from the computer is
            // taken at once.
            state = idle;
            if (computer) return read();
            break;
        case recv_wait_release:
            if (!(computer & recv_line)) {
                own = 0;
                in_byte = static_cast<uint8_t>((in_byte >> 1) | (recv_line == A ? 0x80 : 0));
                if (++in_bits == 8) {
                    computer_byte(in_byte);
                    in_bits = 0;
                    in_byte = 0;
                }
                state = idle;
            }
            break;
        }
        return status();
    }
};

Calculator *C = nullptr;

constexpr uint8_t kPlus = 0x23;  // the computer's machine ID for a TI-83 Plus

uint8_t machine_id_answer(uint8_t first) {
    if (first == 0x85 || first == 0x05) return 5;
    if (first == 0x82 || first == 0x02) return 2;
    if (first == 0x73) return kPlus;
    return 3;
}

void check_skip();

// The computer sends ACK and CTS (machine ID, command, a zero length) and,
// to a TI-83 Plus, SKP with rejection code 2 (skip).
void Calculator::computer_byte(uint8_t b) {
    static const uint8_t kSkip[7] = {kPlus, 0x36, 0x01, 0x00, 0x02, 0x02, 0x00};
    received.push_back(b);
    packet.push_back(b);
    if (S->stream_size == 0) oracle_failed("sent before anything was received");
    const uint8_t id = machine_id_answer(S->stream[0]);
    const size_t at = packet.size() - 1;
    if (packet.size() >= 2 && packet[1] == 0x36) {
        if (id != kPlus || b != kSkip[at]) oracle_failed("the computer sent a wrong skip reply");
        if (packet.size() == sizeof kSkip) {
            packet.clear();
            check_skip();
        }
        return;
    }
    if ((at == 0 && b != id) || (at == 1 && b != 0x56 && b != 0x09) || (at >= 2 && b != 0))
        oracle_failed("the computer sent a byte that is no part of an ACK, CTS or SKP");
    if (packet.size() == 4) packet.clear();
}

// --- What the calculator sent, as the receiver should store it --------------------

struct Expected {
    Bytes file;
    bool bad = false;       // a checksum did not match
    bool declined = false;  // a TI-83 Plus variable the program cannot store
};

uint16_t word_at(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The variables in the stream, as far as they are complete. Mirrors the
// exchange: after the first two bytes, a header packet (length, payload,
// checksum), the calculator's ACK, one DATA packet (three for a backup), and
// two bytes that are the next packet's machine ID and command. A declined
// variable is its header packet alone, then the calculator's ACK of the
// skip and the next two bytes; a declined backup ends the stream.
std::vector<Expected> expected_files(const uint8_t *s, size_t n) {
    std::vector<Expected> out;
    if (n < 2) return out;
    const uint8_t id = machine_id_answer(s[0]);
    size_t p = 2;
    auto need = [&](size_t k) { return p + k <= n; };
    for (;;) {
        Expected e;
        Bytes section;
        if (!need(2)) return out;
        const uint16_t hlen = word_at(s + p);
        if (hlen > 31998 || !need(2u + hlen + 2)) return out;
        uint16_t sum = 0;
        for (size_t k = 0; k < hlen; ++k) sum = static_cast<uint16_t>(sum + s[p + 2 + k]);
        if (sum != word_at(s + p + 2 + hlen)) e.bad = true;
        section.insert(section.end(), s + p, s + p + 2 + hlen);
        Bytes header(s + p + 2, s + p + 2 + hlen);
        header.resize(std::max<size_t>(header.size(), 3), 0);
        p += 2u + hlen + 2;
        const uint8_t type = header[2];
        if (id == kPlus && (type == 0x23 || type == 0x24 || (type == 0x13 && hlen != 9))) {
            e.declined = true;
            out.push_back(std::move(e));
            if (type == 0x13 || !need(4 + 2)) return out;
            p += 4;  // the calculator's ACK of the skip
            if (s[p + 1] == 0x92) return out;
            p += 2;
            continue;
        }
        const bool backup = (id == 5 && type == 0x1D) || (id == 2 && type == 15) ||
                            ((id == 3 || id == kPlus) && type == 0x13);
        if (!need(4)) return out;
        p += 4;  // the calculator's ACK
        for (int part = 0; part < (backup ? 3 : 1); ++part) {
            if (!need(4)) return out;
            const uint16_t dlen = word_at(s + p + 2);
            if (dlen > 31998 || section.size() + 2u + dlen > 0xFFFF) return out;
            p += 4;
            if (!need(dlen + 2u)) return out;
            sum = 0;
            for (size_t k = 0; k < dlen; ++k) sum = static_cast<uint16_t>(sum + s[p + k]);
            if (sum != word_at(s + p + dlen)) e.bad = true;
            section.push_back(static_cast<uint8_t>(dlen & 0xFF));
            section.push_back(static_cast<uint8_t>(dlen >> 8));
            section.insert(section.end(), s + p, s + p + dlen);
            p += dlen + 2u;
        }
        const char *sig = id == 5       ? "**TI85**"
                          : id == 2     ? "**TI82**"
                          : id == kPlus ? "**TI83F*"
                                        : "**TI83**";
        e.file.assign(sig, sig + 8);
        e.file.push_back(0x1A);
        e.file.push_back(id == 5 ? 0x0C : 0x0A);
        e.file.push_back(0x00);
        e.file.resize(53, 0);
        e.file.push_back(static_cast<uint8_t>(section.size() & 0xFF));
        e.file.push_back(static_cast<uint8_t>(section.size() >> 8));
        e.file.insert(e.file.end(), section.begin(), section.end());
        uint16_t check = 0;
        for (uint8_t c : section) check = static_cast<uint16_t>(check + c);
        e.file.push_back(static_cast<uint8_t>(check & 0xFF));
        e.file.push_back(static_cast<uint8_t>(check >> 8));
        out.push_back(std::move(e));
        if (backup) return out;
        if (!need(2)) return out;
        if (s[p + 1] == 0x92) return out;  // EOT
        p += 2;
    }
}

// A status line: the file just finished holds exactly the next variable.
void check_status(bool ok) {
    const std::vector<Expected> expected = expected_files(S->stream, S->stream_size);
    const size_t k = S->statuses++ + S->skips;
    if (k >= expected.size()) oracle_failed("a status for a variable that was not sent whole");
    if (expected[k].declined) oracle_failed("a status for a variable that must be declined");
    const MemFile *f = S->last_created;
    if (!f || f->open) oracle_failed("a status with no finished file");
    if (f->copy && !f->renamed) oracle_failed("a status for a copy not in the old file's place", f->name);
    if (find_file(f->name) != f) oracle_failed("a status for a file not under its name", f->name);
    if (f->bytes != expected[k].file) oracle_failed("the file differs from what was sent", f->name);
    if (ok == expected[k].bad) oracle_failed(ok ? "OK for a bad checksum" : "checksum error for good ones");
}

// What DOS opens as a device whatever the extension: the name before its
// first dot, blanks after it dropped, in any case.
bool dos_device(const std::string &name) {
    std::string base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char &c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CLOCK$")
        return true;
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
           base[3] >= '1' && base[3] <= '9';
}

// A skip reply: the next variable is one the program cannot store.
void check_skip() {
    const std::vector<Expected> expected = expected_files(S->stream, S->stream_size);
    const size_t k = S->statuses + S->skips++;
    if (k >= expected.size() || !expected[k].declined)
        oracle_failed("declined a variable that can be stored");
}

// A name made from received bytes is a plain name in the folder.
void check_name(const std::string &name, bool typed) {
    if (typed) return;  // the user may type any path
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == ".." ||
        name.find('\0') != std::string::npos)
        oracle_failed("a received name that leaves the folder", name);
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) oracle_failed("a control byte in a received name", name);
    if (dos_device(name)) oracle_failed("a received name that is a DOS device's", name);
}

// Where Ctrl-C is acted on, as the platform does at its check points.
WORLD void check_point(bool console) {
    if (!console && !S->check_all) return;
    if (++S->checks == S->break_at) S->break_pending = true;
    if (!S->break_pending || S->in_handler || !S->handler) return;
    S->break_pending = false;
    S->in_handler = true;
    const int carry_on = S->handler();
    S->in_handler = false;
    if (carry_on == 0) throw Ended{true, dos::kExitInterrupted};
}

}  // namespace

// --- The DOS API over the session -------------------------------------------------

namespace dos {

// The ports T8 selects: LPT1's data and status registers, or COM1's MCR
// and MSR.
WORLD bool serial_link() { return (S->flags & 0x01) != 0; }

WORLD uint8_t inportb(uint16_t port) {
    if (port == (serial_link() ? 0x3FE : 0x379)) return C->read();
    return 0xFF;
}

WORLD void outportb(uint16_t port, uint8_t value) {
    if (port != (serial_link() ? 0x3FC : 0x378)) return;
    // The parallel port's data bits and the UART's DTR/RTS both drive A by
    // bit 0 and B by bit 1, a 0 pulling the line.
    C->computer = static_cast<uint8_t>(~value & 3);
}

void disable() {}
void enable() {}
isr_t vectors[256];
isr_t getvect(int vector) { return vectors[vector & 0xFF]; }
void setvect(int vector, isr_t handler) { vectors[vector & 0xFF] = handler; }
void delay(unsigned) {}
void report_overflow() {}
// One thread: no wait here ever needs to sleep.
void shared_word_loading() {}
void shared_word_stored() {}

WORLD int printf(const char *format, ...) {
    check_point(true);
    char text[4096];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) oracle_failed("an overlong console line");
    S->console.append(text, static_cast<size_t>(n));
    if (std::strcmp(format, "OK  \n") == 0) check_status(true);
    if (std::strcmp(format, "checksum error\n") == 0) {
        check_status(false);
        S->said_checksum_error = true;
    }
    if (std::strstr(format, "User interrupt.")) S->said_interrupt = true;
    if (std::strstr(format, "Unable to create") || std::strstr(format, "Unable to write"))
        S->said_file_failed = true;
    if (std::strstr(format, "does not fit") || std::strstr(format, "No name entered"))
        S->said_other_failure = true;
    if (std::strstr(format, "Done.")) S->said_done = true;
    // Where an unfinished copy is: its name from the program's own line,
    // not from the console, which received names may have written into.
    if (std::strstr(format, " is left as it was; what was received is in ")) {
        va_start(args, format);
        va_arg(args, const char *);  // what goes before the line
        va_arg(args, const char *);  // the old file
        S->told_copies.push_back(va_arg(args, const char *));
        va_end(args);
    }
    return n;
}

WORLD int sprintf(char *buffer, const char *format, ...) {
    va_list args;
    va_start(args, format);
    char text[512];
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Every buffer the program formats into is fname (255 bytes).
    if (n < 0 || n >= 255) oracle_failed("a formatted name longer than fname");
    std::memcpy(buffer, text, static_cast<size_t>(n) + 1);
    return n;
}

WORLD int getche() {
    check_point(true);
    if (S->flags & 0x08) return EOF;
    const int key = (S->flags & 0x04) ? 'y' : 'n';
    S->console += static_cast<char>(key);
    return key;
}

WORLD int kbhit() {
    check_point(true);
    return 0;
}

WORLD int typed_char() {
    if (S->flags & 0x08) return EOF;
    if (S->typed_pos < S->typed.size()) return static_cast<unsigned char>(S->typed[S->typed_pos++]);
    if (S->typed_pos == S->typed.size()) {
        ++S->typed_pos;
        return '\n';
    }
    return EOF;
}

WORLD int scanf(const char *format, char *word) {
    check_point(true);
    const int result = scan::word(format, word, typed_char);
    if (result == 1 && std::strcmp(format, "%c") != 0) {
        S->word_typed = true;
        S->last_typed_word = word;
    }
    return result;
}

WORLD const char *getenv(const char *name) {
    if (std::strcmp(name, "T8") == 0) return serial_link() ? "COM1" : "LPT1";
    return nullptr;
}

WORLD int access(const char *path, int) {
    check_point(false);
    if ((S->flags & 0x02) && !find_file(path)) {
        auto old = std::make_unique<MemFile>();
        old->name = path;
        old->bytes.assign(old->name.begin(), old->name.end());
        old->open = false;
        S->files.push_back(std::move(old));
    }
    return find_file(path) ? 0 : -1;
}

WORLD FILE *fopen(const char *path, const char *mode) {
    check_point(false);
    const bool typed = S->word_typed && S->last_typed_word == path;
    const bool copy = std::strcmp(mode, "wbx") == 0;
    if (!copy && std::strcmp(mode, "wb") != 0) oracle_failed("an unexpected fopen mode", mode);
    check_name(path, typed);
    if (++S->fopens == S->fail_fopen) {
        S->call_failed = true;
        return nullptr;
    }
    if (copy && find_file(path)) return nullptr;
    if (!copy && !typed && find_file(path))
        oracle_failed("an existing file truncated for a received name", path);
    auto f = std::make_unique<MemFile>();
    f->name = path;
    f->typed = typed;
    f->copy = copy;
    S->last_created = f.get();
    S->files.push_back(std::move(f));
    return reinterpret_cast<FILE *>(S->last_created);
}

// Only a finished copy of exactly the next variable takes an old file's
// place.
WORLD int rename(const char *from, const char *to) {
    check_point(false);
    MemFile *f = find_file(from);
    if (!f || !f->copy || f->open) oracle_failed("a rename of what is not a closed new copy", from);
    const std::vector<Expected> expected = expected_files(S->stream, S->stream_size);
    // The variables so far: those reported and those declined.
    const size_t k = S->statuses + S->skips;
    if (k >= expected.size() || f->bytes != expected[k].file)
        oracle_failed("an old file replaced by an incomplete copy", to);
    if (S->flags & 0x10) {
        S->call_failed = true;
        return -1;
    }
    if (MemFile *old = find_file(to)) old->name.clear();
    f->name = to;
    f->renamed = true;
    return 0;
}

WORLD MemFile *mem(FILE *file) {
    MemFile *f = reinterpret_cast<MemFile *>(file);
    if (!f || !f->open) oracle_failed("a call on a file that is not open");
    return f;
}

WORLD size_t fwrite(const void *data, size_t size, size_t count, FILE *file) {
    check_point(false);
    MemFile *f = mem(file);
    if (++S->fwrites == S->fail_fwrite) {
        S->call_failed = true;
        return 0;
    }
    const size_t n = size * count;
    if (f->bytes.size() < static_cast<size_t>(f->pos) + n) f->bytes.resize(static_cast<size_t>(f->pos) + n);
    std::memcpy(f->bytes.data() + f->pos, data, n);
    f->pos += static_cast<long>(n);
    return count;
}

WORLD int fseek(FILE *file, long offset, int whence) {
    check_point(false);
    MemFile *f = mem(file);
    if (++S->fseeks == S->fail_fseek) {
        S->call_failed = true;
        return -1;
    }
    const long base = whence == SEEK_END ? static_cast<long>(f->bytes.size()) : 0;
    if (whence == SEEK_CUR || base + offset < 0) oracle_failed("an unexpected seek");
    f->pos = base + offset;
    return 0;
}

WORLD int fclose(FILE *file) {
    check_point(false);
    MemFile *f = mem(file);
    f->open = false;
    if (++S->fcloses != S->fail_fclose) return 0;
    S->call_failed = true;
    return EOF;
}

WORLD void file_error(const char *) {
    if (!S->call_failed) oracle_failed("a reason asked for with no file call failed");
    S->reason_told = true;
}

[[noreturn]] void exit(int status) { throw Ended{true, status}; }

void ctrlbrk(int (*handler)()) { S->handler = handler; }
void setcbrk(int on) { S->check_all = on != 0; }

}  // namespace dos

// --- One session ------------------------------------------------------------------------

namespace {

// The program's module state as at its start: taken before the first run,
// put back before each. The copy is plain bytes, the padding that
// AddressSanitizer puts between globals included, so it is not checked.
__attribute__((no_sanitize("address", "coverage"))) void copy_state(volatile unsigned char *to,
                                                        const volatile unsigned char *from) {
    for (size_t k = 0, n = static_cast<size_t>(grabvar_state_end - grabvar_state_start); k < n; ++k)
        to[k] = from[k];
}

void reset_program() {
    static const std::vector<unsigned char> initial = [] {
        std::vector<unsigned char> state(static_cast<size_t>(grabvar_state_end - grabvar_state_start));
        copy_state(state.data(), grabvar_state_start);
        return state;
    }();
    copy_state(grabvar_state_start, initial.data());
}

// An end by exit or a break says why on the console, a failed file call
// with its reason, and an unfinished copy where it and the old file are;
// the status says how it ended.
void check_end(const Session &s, int status) {
    // A copy the end names is there, under that name.
    for (const std::string &name : s.told_copies) {
        const MemFile *f = find_file(name);
        if (!f || !f->copy || f->renamed) oracle_failed("the end names a copy that is not there", name);
    }
    // A copy left under its own name: the end says where it and the old file are.
    for (const auto &f : s.files) {
        if (f->copy && !f->renamed &&
            std::find(s.told_copies.begin(), s.told_copies.end(), f->name) == s.told_copies.end())
            oracle_failed("an unfinished copy not told of", f->name);
    }
    if (s.said_file_failed && !s.reason_told) oracle_failed("a failed file call without its reason");
    int want;
    if (s.said_interrupt) want = dos::kExitInterrupted;
    else if (s.said_file_failed || s.said_other_failure) want = dos::kExitFailed;
    else if (s.said_done)
        want = s.said_checksum_error || s.skips ? dos::kExitFailed : dos::kExitReceived;
    else oracle_failed("the program ended without a word", s.console.substr(s.console.size() > 80 ? s.console.size() - 80 : 0));
    if (status != want)
        oracle_failed("the exit status is not how the program ended", std::to_string(status));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Session session;
    Calculator calculator;
    S = &session;
    C = &calculator;
    auto control = [&](size_t k) -> uint8_t { return k < size ? data[k] : 0; };
    session.flags = control(0);
    session.fail_fwrite = control(1);
    session.fail_fseek = control(2);
    session.fail_fclose = control(3);
    session.fail_fopen = control(4);
    session.break_at = control(5) | control(6) << 8;
    const size_t typed_len = control(7);
    const size_t typed_from = std::min<size_t>(8, size);
    const size_t typed_end = std::min(size, typed_from + typed_len);
    session.typed.assign(reinterpret_cast<const char *>(data) + typed_from, typed_end - typed_from);
    // A line ends at its first line end: the rest of the typed bytes is not typed.
    session.typed = session.typed.substr(0, session.typed.find_first_of("\r\n"));
    session.stream = data + typed_end;
    session.stream_size = size - typed_end;

    reset_program();
    bool exited = false;
    int status = 0;
    try {
        char name[] = "grabvar";
        char *argv[] = {name, nullptr};
        status = dos::main(1, argv);
        exited = true;
        if (!session.said_done) oracle_failed("returned without Done");
    } catch (const Ended &e) {
        exited = e.exited;
        status = e.status;
    }
    if (exited) check_end(session, status);
    S = nullptr;
    C = nullptr;
    return 0;
}
