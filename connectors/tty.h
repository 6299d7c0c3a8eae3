// A UART wired to a tty: a serial port (/dev/ttyS*, /dev/ttyUSB*,
// /dev/ttyACM*) or a pseudo-terminal slave. Its modem lines serve the
// two-wire Serial Link, its data path the Graph link.
#ifndef GRABVAR_CONNECTORS_TTY_H
#define GRABVAR_CONNECTORS_TTY_H

#include "connectors/ioctl.h"
#include "connectors/lines.h"
#include "connectors/poll_backoff.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <termios.h>
#include <thread>

namespace pc {

struct TtyOptions {
    // Carrier (DCD) reads present whatever the line says, as `stty clocal`
    // does for a cable that never asserts it; the modem lines are then not
    // read at all, and DSR and CTS read present as well.
    bool local = false;
    // Modem-line requests (TIOCMGET, TIOCMBIS, TIOCMBIC) go through this.
    IoctlCall ioctl = system_ioctl;
};

// Opening takes the tty without making it the controlling terminal, without
// waiting for carrier and without discarding input already waiting; termios
// is left alone until configure() (the Serial Link uses only the modem
// lines). The tty is claimed for as long as it is open (an advisory lock,
// and TIOCEXCL against other opens): a second program is refused. Received bytes go to the sink from a reader thread as they arrive.
// close() and the destructor, and release() for exits that skip
// destructors, put termios and the modem outputs back as they were found.
//
// A tty with modem lines is a device: end-of-file, a hang-up or an error
// that says it is gone (device_gone) is reported as its failure, once. A
// tty without them (a pty) hangs up when its other end is closed, which may
// be opened again: a hang-up that lasts a second is reported as such, and
// the reader waits.
class TtyLine : public SerialLine {
    struct Key {};

public:
    // Failures once in use go to events.
    static OpenResult<std::unique_ptr<TtyLine>> open(const std::string &path,
                                                     const TtyOptions &options, Events events);

    TtyLine(Key, int fd, int stop_fd, const TtyOptions &options, Events events);
    ~TtyLine() override;
    TtyLine(const TtyLine &) = delete;
    TtyLine &operator=(const TtyLine &) = delete;

    void attach(Sink sink) override;
    // Writes the byte (waits while the line's output buffer is full).
    void transmit(uint8_t byte) override;
    // Raw mode: no echo, line editing, translation or flow control, receiver
    // on, modem lines ignored by the driver (CLOCAL: carrier is sensed
    // through inputs()); the nearest standard speed to settings.baud (kept
    // when the divisor is 0); word length, stop bits and parity from the LCR.
    void configure(const LineSettings &settings) override;
    // Changes only what differs from the last call (the first always).
    void set_outputs(uint8_t mcr_bits) override;
    // CTS/DSR/RI/DCD from TIOCMGET; none when TIOCMGET fails. A tty without
    // modem lines (a pty), or with the option local, reads DCD, DSR and CTS
    // present and makes no call. While bytes arrive (the last less than
    // kInputsKept ago), the lines read at most kInputsKept ago stand: on a
    // USB serial adapter each read is a round trip on the bus, and the
    // carrier of a line that is carrying bytes seldom changes. A line that
    // carries no bytes (the two-wire cable on the modem lines) is read at
    // every call; a poll that finds it unchanged for long backs off
    // (PollBackoff).
    uint8_t inputs() override;
    static constexpr std::chrono::milliseconds kInputsKept{50};

    bool has_modem_lines() const override { return has_modem_ && !options_.local; }

    // Stops the reader, restores and closes. Idempotent.
    void close();
    // Puts termios and the modem outputs back as they were found, once; the
    // line's settings and outputs are left alone afterwards. Safe from any
    // thread while the line is in use.
    void release();

    // The mapping, for tests and for configure().
    static speed_t nearest_speed(uint32_t baud);
    static int tiocm_from_mcr(uint8_t mcr_bits);   // TIOCM_DTR / TIOCM_RTS
    static uint8_t msr_from_tiocm(int tiocm);      // UART_MSR_* bits
    // termios t made raw with the framing of lcr and, if baud > 0, its speed.
    static void apply_settings(termios &t, const LineSettings &settings);

private:
    void reader_loop();
    // Reports the device's failure, once, when err says it is gone.
    void fail_if_gone(int err, const char *call);
    void fail(const std::string &reason);

    int fd_;
    int stop_fd_;  // eventfd that ends the reader thread
    TtyOptions options_;
    Sink sink_;
    const Events events_;
    std::atomic<bool> failed_{false};
    std::thread reader_;

    // The modem inputs as last read, when (steady_ns), and when the reader
    // last passed on a byte.
    std::atomic<uint8_t> inputs_{0};
    std::atomic<int64_t> inputs_read_at_;
    std::atomic<int64_t> byte_at_;
    PollBackoff backoff_;
    std::atomic<bool> configured_{false};  // configure() has set the data path up

    std::mutex mutex_;  // guards everything below
    termios saved_termios_{};
    bool termios_changed_ = false;
    LineSettings applied_;
    bool has_modem_ = false;
    int saved_modem_ = 0;
    bool modem_changed_ = false;
    int outputs_set_ = -1;  // the MCR bits last set, or -1 before the first
    bool restored_ = false;
    bool closed_ = false;
};

// A tty at path as a connector for a UART (its data path and modem lines).
OpenResult<Connection> connect_tty(const std::string &path, const TtyOptions &options,
                                   Events events);

}  // namespace pc

#endif
