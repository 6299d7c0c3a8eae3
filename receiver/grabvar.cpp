// Grabvar: receives variables from a TI-82, TI-83, TI-83 Plus (or TI-84
// Plus) or TI-85 over a link cable and stores each one as a variable file in
// the current directory.
//
// The program reads top-down: the module state, the byte transport (bit-level
// handshake on the line links, whole bytes on the Graph link), the file
// writer, file naming, the receive protocol, link selection, and the transfer
// driver with its break handler.
//
// The console texts, misspellings included, are the program's fixed output.
#include "platform/dos.h"
#include "serial/serial.h"

namespace dos {

// --- Module state -----------------------------------------------------------

// Transfer driver.
uint8_t pc2ti = 2;       // machine ID we send: 5 TI-85, 2 TI-82, 3 TI-83,
                         // 0x23 TI-83 Plus and TI-84 Plus
int16_t done = 0;        // 0 another variable follows, 1 EOT seen, 2 backup taken
FILE *Fd = nullptr;      // the variable file being written, or null
uint8_t Buf[60];         // packet heads, checksums, names

// Link selection.
uint8_t Gl = 0;            // 1 in Graph-link mode
serial *Gport = nullptr;   // the Graph-link port, or null
uint16_t lpt_out = 0;      // drives the two link lines (line links)
uint16_t lpt_in = 0;       // senses the two link lines (line links)
char *ptr = nullptr;       // T8, upper-cased (a copy: the environment stays as it is)
int16_t i = 0;             // port number; later the DATA packet counter
const int16_t lpt_ports[4] = {0x3BC, 0x378, 0x278, 0x478};
const int16_t com_ports[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
char t8[256];              // where ptr points

// Receive protocol.
constexpr int16_t kDataSize = 32000;
constexpr uint16_t kRoom = kDataSize - 2;  // payload room after the length field
uint8_t Data[kDataSize];   // length field and payload of the packet being stored
int16_t len = 0;           // payload length; after a DATA packet the entry length
int16_t flen = 0;          // data-section length so far; read as unsigned 16 bits,
                           // since a backup's can pass 32767
uint16_t chksum = 0;       // sum of the data-section bytes
int16_t parts = 1;         // DATA packets after the header: 1, or 3 for a backup
int16_t backup = 0;        // 1 once a backup header was seen
int16_t a = 0;             // byte counter
int16_t skip = 0;          // 1 when the variable is declined: nothing of it is stored
int16_t skipped = 0;       // variables declined in this run

// A packet whose checksum does not match is still stored as received; the
// variable's status line and the end of the run report it.
int16_t badsum = 0;        // the current variable failed its checksum
int16_t failed = 0;        // variables that failed their checksum in this run

// File naming.
char fname[255];
int16_t device = 0;        // the received name was a DOS device's, and was changed
int16_t replace = 0;       // the overwrite question was answered Y
// An overwrite is written under a name of its own and takes the old file's
// place only once complete; this is that file's name from its creation
// until then, else empty.
char tname[64];
const char *const extens[30] = {
    "85N", "85C", "85V", "85V", "85L", "85L", "85M", "85M", "85K", "85K",
    "85E", "85R", "85S", "85D", "85D", "85D", "85D", "85I", "85P", "85R",
    "85_", "85R", "85R", "85R", "85R", "85R", "85R", "85R", "85_", "85B",
};

// --- Ending the program -------------------------------------------------------

// The file functions are called as dos:: ones: FILE is the host's type, so
// argument-dependent lookup would find the host's stdio functions as well.

constexpr uint8_t kRelease = 3;  // written to lpt_out: both link lines let go

// Shuts the serial port down and frees it, so that no vector points into an
// ended program. Gport is cleared first, so that a break arriving meanwhile
// does not do it twice.
void CloseSerial() {
    if (Gport) {
        serial *port = Gport;
        Gport = nullptr;
        delete port;
    }
}

// Once a line link is set up, lets go of both lines.
void ReleaseLines() {
    if (!Gl && lpt_out) outportb(lpt_out, kRelease);
}

// Leaves the link and the file as a broken transfer must: the serial port
// shut down first, the open file closed (what it holds stays on disk), the
// lines released.
void Release() {
    CloseSerial();
    if (Fd) {
        FILE *f = Fd;
        Fd = nullptr;
        dos::fclose(f);
    }
    ReleaseLines();
}

// After an overwrite that did not finish: where the old file and the new
// one are. lead goes before the line.
void TellKept(const char *lead) {
    if (tname[0])
        printf("%s%s is left as it was; what was received is in %s.\n", lead, fname, tname);
}

// Ends the program after a failure that leaves the transfer unfinished.
[[noreturn]] void Quit() {
    Release();
    TellKept("");
    exit(kExitFailed);
}

// --- Byte transport -----------------------------------------------------------

// What lpt_in reads of the two link lines (a set bit: the line is high), and
// what lpt_out drives (a clear bit pulls the line low).
constexpr uint8_t kSenseA = 0x20;
constexpr uint8_t kSenseB = 0x10;
constexpr uint8_t kSenseBoth = kSenseA | kSenseB;
constexpr uint8_t kPullA = 2;
constexpr uint8_t kPullB = 1;

// Line links: a 1 bit is signalled by pulling line A and acknowledged on
// line B, a 0 bit the other way round; least significant bit first. The
// calculator sets the pace, so no wait has a time limit.
void Put82(int8_t data) {
    if (Gl) {
        *Gport << data;
        return;
    }
    uint8_t bits = (uint8_t)data;
    for (int16_t bit = 0; bit < 8; bit++, bits >>= 1) {
        if (bits & 1) {
            outportb(lpt_out, kPullA);
            while (inportb(lpt_in) & kSenseB) {
            }
            outportb(lpt_out, kRelease);
            while (!(inportb(lpt_in) & kSenseB)) {
            }
        } else {
            outportb(lpt_out, kPullB);
            while (inportb(lpt_in) & kSenseA) {
            }
            outportb(lpt_out, kRelease);
            while (!(inportb(lpt_in) & kSenseA)) {
            }
        }
    }
}

uint8_t Get82() {
    if (Gl) {
        // Without carrier the byte input reads nothing (Conn 0) and the byte
        // stays in the ring: the wait goes on, in 5 ms steps, until the
        // carrier lets it be read.
        for (;;) {
            while (!Gport->kbhit()) {
            }
            int8_t c = 0;
            *Gport >> c;
            if (Conn) return (uint8_t)c;
            delay(5);
        }
    }
    uint8_t data = 0;
    for (int16_t bit = 0; bit < 8; bit++) {
        uint8_t v;
        while ((v = inportb(lpt_in) & kSenseBoth) == kSenseBoth) {
        }
        if (v == kSenseB) {  // line A low: a 1 bit
            data = (uint8_t)((data >> 1) | 0x80);
            outportb(lpt_out, kPullB);
            while (!(inportb(lpt_in) & kSenseA)) {
            }
        } else {
            data = (uint8_t)(data >> 1);
            outportb(lpt_out, kPullA);
            while (!(inportb(lpt_in) & kSenseB)) {
            }
        }
        // Let go of the acknowledging line until both read high, at most 255 times.
        for (int16_t count = 255; (inportb(lpt_in) & kSenseBoth) != kSenseBoth && count; count--)
            outportb(lpt_out, kRelease);
    }
    return data;
}

void GetBytes(uint8_t *buf, int16_t n, int16_t dis) {
    if (!dis) {
        for (int16_t j = 0; j < n; j++) buf[j] = Get82();
        return;
    }
    printf("    ");
    for (int16_t j = 0; j < n; j++) {
        buf[j] = Get82();
        printf("\b\b\b\b%2ld%% ", (long)((int32_t)j * 100 / n));
    }
    printf("\b\b\b\b");
}

// Packet command IDs.
constexpr uint8_t kCmdCts = 0x09;
constexpr uint8_t kCmdAck = 0x56;
constexpr uint8_t kCmdEot = 0x92;

// ACK and CTS: machine ID, command ID, a zero length.
void SendPacket(uint8_t command) {
    Put82((int8_t)pc2ti);
    Put82((int8_t)command);
    Put82(0);
    Put82(0);
}

void SendAck() { SendPacket(kCmdAck); }

// --- Variable file writer -------------------------------------------------------

// Every write is checked: a file that could not be written completely must
// not be reported as received.
[[noreturn]] void WriteFailed() {
    printf("\nUnable to write %s.\n", fname);
    file_error(fname);
    Quit();
}

void Write(const void *bytes, size_t n) {
    if (n && dos::fwrite(bytes, 1, n, Fd) != n) WriteFailed();
}

void WriteWord(uint16_t value) {
    uint8_t word[2] = {(uint8_t)(value & 0xFF), (uint8_t)(value >> 8)};
    Write(word, 2);
}

void Seek(long offset, int whence) {
    if (dos::fseek(Fd, offset, whence) != 0) WriteFailed();
}

// An overwrite goes to a new file beside the old one, named like it with
// its last character '~' (then its last two "~1" to "~9", while such names
// are taken), which DOS's 8.3 names keep apart from the old one too. It is
// created only where nothing is, and its name is kept once it exists.
[[noreturn]] void CreateFailed(const char *name) {
    printf("Unable to create %s.\n", name);
    file_error(name);
    Quit();
}

void CreateFile() {
    if (!replace) {
        Fd = fopen(fname, "wb");
        if (!Fd) CreateFailed(fname);
        return;
    }
    char copy[sizeof tname];
    const size_t n = strlen(fname);
    if (n < 2 || n >= sizeof copy) {
        printf("Unable to create %s.\n", fname);
        Quit();
    }
    strcpy(copy, fname);
    for (int16_t k = 0; k < 10; k++) {
        if (k == 0) {
            copy[n - 1] = '~';
        } else {
            copy[n - 2] = '~';
            copy[n - 1] = (char)('0' + k);
        }
        Fd = fopen(copy, "wbx");
        if (Fd || access(copy, 0) != 0) break;
    }
    if (!Fd) CreateFailed(copy);
    strcpy(tname, copy);
}

// Signature, marker bytes, empty comment, the length word as it stands now
// (the header entry's size), then the header entry.
void WriteHead() {
    const char *sig = pc2ti == 5      ? "**TI85**"
                      : pc2ti == 2    ? "**TI82**"
                      : pc2ti == 0x23 ? "**TI83F*"
                                      : "**TI83**";
    Write(sig, 8);
    const uint8_t marks[3] = {0x1A, (uint8_t)(pc2ti == 5 ? 0x0C : 0x0A), 0x00};
    Write(marks, 3);
    const uint8_t comment[42] = {};
    Write(comment, 42);
    WriteWord((uint16_t)flen);
    Write(Data, (uint16_t)flen);
}

void FinishFile() {
    Seek(53, SEEK_SET);
    WriteWord((uint16_t)flen);
    Seek(0, SEEK_END);
    WriteWord(chksum);
    FILE *f = Fd;
    Fd = nullptr;
    if (dos::fclose(f) != 0) WriteFailed();
    // The new copy is complete: now it takes the old one's place.
    if (tname[0]) {
        if (dos::rename(tname, fname) != 0) WriteFailed();
        tname[0] = 0;
    }
}

// --- File naming ------------------------------------------------------------------

// Whether DOS takes name for one of its devices: CON, PRN, AUX, NUL,
// COM1-COM9, LPT1-LPT9 or CLOCK$ in any case, before a dot or blanks.
int16_t IsDevice(const char *name) {
    size_t n = 0;
    while (name[n] && name[n] != '.') n++;
    while (n && name[n - 1] == ' ') n--;
    if (n < 3 || n > 6) return 0;
    char base[7];
    for (size_t k = 0; k < n; k++) base[k] = (char)toupper((uint8_t)name[k]);
    base[n] = 0;
    if (n == 4 && base[3] >= '1' && base[3] <= '9') {
        base[3] = 0;
        return !strcmp(base, "COM") || !strcmp(base, "LPT");
    }
    return !strcmp(base, "CON") || !strcmp(base, "PRN") || !strcmp(base, "AUX") ||
           !strcmp(base, "NUL") || !strcmp(base, "CLOCK$");
}

// Makes a received name in Buf a plain file name in the current directory:
// bytes that would select a directory or drive, control bytes and DEL
// become '_'; an empty name becomes "_", and "." and ".." become "_" and
// "__". A DOS device's name gets a '_' before it (at the longest, in place
// of its last byte), on both systems, so that both write the same file.
void CleanName(char *name) {
    if (name[0] == '\0') {
        strcpy(name, "_");
        return;
    }
    if (!strcmp(name, ".") || !strcmp(name, "..")) {
        for (char *p = name; *p; p++) *p = '_';
        return;
    }
    for (char *p = name; *p; p++) {
        uint8_t c = (uint8_t)*p;
        if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) *p = '_';
    }
    if (IsDevice(name)) {
        device = 1;
        size_t n = strlen(name);
        if (n == sizeof Buf - 1) n--;
        name[n + 1] = 0;
        for (; n; n--) name[n] = name[n - 1];
        name[0] = '_';
    }
}

// The received name into Buf: at most n bytes from Data[from], cut at the
// first zero byte, never more than the payload holds.
void TakeName(int16_t from, int16_t n) {
    int16_t avail = len + 2 - from;
    if (n > avail) n = avail;
    if (n < 0) n = 0;
    memcpy(Buf, Data + from, (size_t)n);
    Buf[n] = 0;
    CleanName((char *)Buf);
}

// After a typed name that filled Buf: the rest of its line is read and
// dropped, so that it cannot answer the next question, and when the name
// went on the user is told where it was cut.
void DropRestOfLine() {
    char c = '\n';
    if (scanf("%c", &c) == 1 && c != '\n' && c != '\r' && c != ' ' && c != '\t')
        printf("\nName too long, cut to %s\n", (char *)Buf);
    while (c != '\n' && scanf("%c", &c) == 1) {
    }
}

void NameFile() {
    device = 0;
    uint8_t type = Data[4];
    int number = Data[6];
    if (pc2ti == 5) {
        if (type == 0x1D) {
            sprintf(fname, "Backup.%s", extens[0x1D]);
            backup = 1;
            parts = 3;
        } else {
            TakeName(6, Data[5] < 59 ? Data[5] : 59);
            sprintf(fname, "%s.%s", (char *)Buf, type < 30 ? extens[type] : "85_");
        }
    } else if (pc2ti == 2) {
        switch (type) {
        case 1: sprintf(fname, "L%d.82L", number); break;
        case 2: sprintf(fname, "M%d.82L", number); break;
        case 5:
        case 6:
            TakeName(5, 8);
            sprintf(fname, "%s.82P", (char *)Buf);
            break;
        case 7: sprintf(fname, "PIC%d.82I", number); break;
        case 8: sprintf(fname, "GDB%d.82G", number); break;
        case 15:
            strcpy(fname, "BACKUP.82B");
            parts = 3;
            backup = 1;
            break;
        default: strcpy(fname, "UNKNOWN.82_"); break;
        }
    } else if (pc2ti == 0x23) {
        // The TI-83's rules with the TI-83 Plus's extensions. Lists, matrices,
        // Y-variables, strings, pictures and graph databases are named by
        // their number; the name bytes of the others are their name.
        const char *named = nullptr;
        switch (type) {
        case 0x00: named = "8xn"; break;
        case 0x01:
        case 0x0D: sprintf(fname, "L%d.8xl", number); break;
        case 0x02: sprintf(fname, "M%d.8xm", number); break;
        case 0x03: sprintf(fname, "Y%d.8xy", number); break;
        case 0x04: sprintf(fname, "STR%d.8xs", number); break;
        case 0x05:
        case 0x06: named = "8xp"; break;
        case 0x07: sprintf(fname, "PIC%d.8xi", number); break;
        case 0x08: sprintf(fname, "GDB%d.8xd", number); break;
        case 0x0C: named = "8xc"; break;
        case 0x0F: strcpy(fname, "WINDOW.8xw"); break;
        case 0x10: strcpy(fname, "ZOOM.8xz"); break;
        case 0x11: strcpy(fname, "TABLE.8xt"); break;
        case 0x13:
            // A backup with the 9-byte header (three part sizes and an
            // address) is the one whose layout is known.
            if (len != 9) {
                skip = 1;
                return;
            }
            strcpy(fname, "BACKUP.8xb");
            parts = 3;
            backup = 1;
            break;
        case 0x15: named = "8xv"; break;
        case 0x17: named = "8xg"; break;
        case 0x23:  // an operating system
        case 0x24:  // a Flash application
            skip = 1;
            return;
        default: strcpy(fname, "UNKNOWN.8x_"); break;
        }
        if (named) {
            TakeName(5, 8);
            sprintf(fname, "%s.%s", (char *)Buf, named);
        }
    } else {
        switch (type) {
        case 1:
        case 3: sprintf(fname, "L%d.83L", number); break;
        case 5:
        case 6:
            TakeName(5, 8);
            sprintf(fname, "%s.83P", (char *)Buf);
            break;
        case 7: sprintf(fname, "PIC%d.83I", number); break;
        case 8: sprintf(fname, "GDB%d.83G", number); break;
        // The TI-83 sends its memory backup as type 0x13; its 0x0F is the
        // one-packet Window variable.
        case 0x13:
            strcpy(fname, "BACKUP.83B");
            parts = 3;
            backup = 1;
            break;
        default: strcpy(fname, "UNKNOWN.83_"); break;
        }
    }

    if (device) printf("\r%s is a DOS device name: written as %s\n", (char *)Buf + 1, fname);

    replace = 0;
    if (access(fname, 0) == 0) {
        printf("'%s' exist. Overwrite(Y/N)?", fname);
        if (toupper(getche()) == 'Y') {
            replace = 1;
        } else {
            printf(" Enter name:");
            if (scanf("%59s", (char *)Buf) != 1) {
                printf("\nNo name entered.\n");
                Quit();
            }
            if (strlen((char *)Buf) == 59) DropRestOfLine();
            strcpy(fname, (char *)Buf);
        }
        printf("\rRecieving...\t\t\t\t\t\t\t\t");
    }
}

// --- Receive protocol -------------------------------------------------------------

// Unsigned arithmetic throughout: 256 * 255 would overflow a 16-bit int.
uint16_t Word(const uint8_t *p) { return (uint16_t)(p[0] | (unsigned)p[1] << 8); }

// Compares the received checksum in Buf[0..1] with the sum of the payload
// in Data.
void CheckSum(uint16_t n) {
    uint16_t sum = 0;
    for (uint16_t k = 0; k < n; k++) sum = (uint16_t)(sum + Data[2 + k]);
    if (sum != Word(Buf)) badsum = 1;
}

// A packet that does not fit ends the transfer; nothing of it is read.
[[noreturn]] void TooLong(const char *what, uint16_t length) {
    printf("\n%s: packet of %u bytes does not fit (at most %u). Transfer ended.\n", what,
           (unsigned)length, (unsigned)kRoom);
    Quit();
}

// The two bytes that follow a variable: EOT, or the next variable's header.
void NextPacket() {
    GetBytes(Buf, 2, 0);
    done = Buf[1] == kCmdEot ? 1 : 0;
}

// A variable that cannot be stored (an operating system, a Flash
// application, a backup of another layout) is declined with SKP, rejection
// code 2 (skip), in place of CTS: the calculator acknowledges it and goes on
// with its next variable, or ends when it was sending a backup.
constexpr uint8_t kCmdSkip = 0x36;
constexpr uint8_t kRejectSkip = 2;

void Decline() {
    uint8_t type = Data[4];
    printf("\rSkipping %s (type 0x%X): Grabvar cannot store it.\n",
           type == 0x23   ? "an operating system"
           : type == 0x24 ? "a Flash application"
                          : "a backup of unknown layout",
           (unsigned)type);
    Put82((int8_t)pc2ti);
    Put82((int8_t)kCmdSkip);
    Put82(1);  // the length, then the code and its checksum
    Put82(0);
    Put82((int8_t)kRejectSkip);
    Put82((int8_t)kRejectSkip);
    Put82(0);
    GetBytes(Buf, 4, 0);  // the calculator's ACK
    if (type == 0x13)
        done = 2;
    else
        NextPacket();
}

void RecieveFile() {
    printf("\rRecieving ...");
    chksum = 0;
    badsum = 0;
    skip = 0;

    GetBytes(Buf, 2, 0);
    uint16_t length = Word(Buf);
    if (length > kRoom) TooLong("Variable header", length);
    len = (int16_t)length;
    Data[0] = Buf[0];
    Data[1] = Buf[1];
    GetBytes(Data + 2, len, 0);
    // Fields that a short header does not hold read as zero when naming.
    memset(Data + 2 + len, 0, (size_t)(kDataSize - 2 - len < 64 ? kDataSize - 2 - len : 64));
    GetBytes(Buf, 2, 0);
    CheckSum(length);
    flen = (int16_t)(len + 2);
    SendAck();

    NameFile();
    if (skip) {
        skipped++;
        Decline();
        return;
    }
    CreateFile();
    printf("\rRecieving %s...", fname);
    WriteHead();
    for (a = 0; a < flen; a++) chksum = (uint16_t)(chksum + Data[a]);
    SendPacket(kCmdCts);
    GetBytes(Buf, 4, 0);

    for (i = 0; i < parts; i++) {
        GetBytes(Buf, 4, 0);
        length = Word(Buf + 2);
        if (length > kRoom) TooLong(fname, length);
        // The file's length word is 16 bits: a data section that would not
        // fit it ends the transfer like a packet that does not fit.
        uint32_t total = (uint32_t)(uint16_t)flen + length + 2;
        if (total > 0xFFFF) {
            printf("\n%s: data section of %lu bytes does not fit a file (at most 65535). "
                   "Transfer ended.\n",
                   fname, (unsigned long)total);
            Quit();
        }
        len = (int16_t)length;
        Data[0] = Buf[2];
        Data[1] = Buf[3];
        GetBytes(Data + 2, len, 1);
        GetBytes(Buf, 2, 0);
        CheckSum(length);
        len = (int16_t)(len + 2);
        flen = (int16_t)(uint16_t)((uint16_t)flen + (uint16_t)len);
        Write(Data, (uint16_t)len);
        for (a = 0; a < len; a++) chksum = (uint16_t)(chksum + Data[a]);
        if (backup) SendAck();
    }

    FinishFile();
    if (!backup) SendAck();
    if (badsum) {
        failed++;
        printf("checksum error\n");
    } else {
        printf("OK  \n");
    }

    if (backup) {
        done = 2;
    } else {
        NextPacket();
    }
}

// --- Link selection -----------------------------------------------------------------

void SelectLink() {
    const char *value = getenv("T8");
    if (!value) {
        printf("\n\nUse T8=  LPTx for parallel link and COMx and Gx for Graphlink.\n");
        lpt_out = 0x378;
        lpt_in = 0x379;
        printf("\n\nNo settings available, using default:\n\n");
        printf("Using Parallel Port at 0x%X. Press ^C to cancle.\n\n", (unsigned)lpt_out);
        return;
    }
    strncpy(t8, value, sizeof t8 - 1);
    ptr = t8;
    for (char *p = ptr; *p; p++) *p = (char)toupper((uint8_t)*p);

    if (strchr(ptr, 'P')) {
        sscanf(ptr, "LPT%i", &i);
        if (i > 4) {
            lpt_out = (uint16_t)i;
            lpt_in = (uint16_t)(lpt_out + 1);
            printf("Using Parallel Link at address 0x%X. Press ^C to cancle.\n\n",
                   (unsigned)lpt_out);
        } else if (i < 0 || i > 3) {
            printf("Port number for parallel link must be between 0-3.\n\n");
            exit(kExitRefused);
        } else {
            lpt_out = (uint16_t)lpt_ports[i];
            lpt_in = (uint16_t)(lpt_out + 1);
            printf("Using LPT%i at address 0x%X. Press ^C to cancle.\n\n", i,
                   (unsigned)lpt_out);
        }
    } else if (strstr(ptr, "COM")) {
        sscanf(ptr, "COM%i", &i);
        if (i > 4) {
            lpt_out = (uint16_t)(i + 4);
            lpt_in = (uint16_t)(lpt_out + 2);
            printf("Using Serial Link at address 0x%X. Press ^C to cancle.\n\n",
                   (unsigned)lpt_out);
        } else if (i < 1) {
            printf("Port number for serial link must be between 1-4.\n\n");
            exit(kExitRefused);
        } else {
            lpt_out = (uint16_t)(com_ports[i - 1] + 4);
            lpt_in = (uint16_t)(com_ports[i - 1] + 6);
            printf("Using COM%i at address 0x%X. Press ^C to cancle.\n\n", i,
                   (unsigned)lpt_out);
        }
    } else {
        sscanf(ptr, "G%i", &i);
        if (i < 1 || i > 4) {
            printf("Port number for grapf link must be between 1-4.\n\n");
            exit(kExitRefused);
        }
        Gport = new serial(i, 9600, 0, 8, 1);
        if (!Gport) {
            printf("Not enough memory for the serial port.\n\n");
            exit(kExitFailed);
        }
        Gl = 1;
        printf("Using Graph link at COM%d. Press ^C to cancle.\n\n", i);
    }
}

// --- Transfer driver -------------------------------------------------------------------

int c_break() {
    printf("\n\nUser interrupt.");
    Release();
    TellKept("\n");
    return 0;
}

int main(int, char **) {
    printf("Grabvar v1.5 - by the Grabvar authors\n\n");
    ctrlbrk(c_break);
    setcbrk(1);
    SelectLink();
    ReleaseLines();
    printf("Waiting...");

    GetBytes(Buf, 2, 0);
    if (Buf[0] == 0x85 || Buf[0] == 0x05)
        pc2ti = 5;
    else if (Buf[0] == 0x82 || Buf[0] == 0x02)
        pc2ti = 2;
    else if (Buf[0] == 0x73)
        pc2ti = 0x23;
    else
        pc2ti = 3;

    while (done == 0) RecieveFile();
    if (done != 2) {
        GetBytes(Buf, 2, 0);
        SendAck();
    }
    printf("\n Done.\n\n");
    if (failed)
        printf(" %d variable%s failed the checksum.\n\n", failed, failed == 1 ? "" : "s");
    ReleaseLines();
    CloseSerial();
    // A variable declined was not received either.
    return failed || skipped ? kExitFailed : kExitReceived;
}

}  // namespace dos
