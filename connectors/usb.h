// A UART's data path on the calculator maker's USB link cable (vendor
// 0x0451, product 0xE001), through libusb-1.0. The cable speaks the
// calculator's two-wire protocol on its jack and carries the same bytes as
// the Graph link over its two bulk endpoints, so the program drives it as a
// Graph link. It has no modem lines (DCD, DSR and CTS read present) and no
// line settings: its two-wire side sets the pace, and its bytes move into
// the UART as they come.
#ifndef GRABVAR_CONNECTORS_USB_H
#define GRABVAR_CONNECTORS_USB_H

#include "connectors/lines.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pc {

constexpr uint16_t kUsbCableVendor = 0x0451;
constexpr uint16_t kUsbCableProduct = 0xE001;

// The udev rule that gives the cable to the logged-in user and the group
// plugdev, as the package installs it.
extern const char kUsbCableRule[];

// A cable on the bus.
struct UsbCable {
    int number = 0;  // from 1, in the order of bus and address
    uint8_t bus = 0, address = 0;
    // With find_usb_cables(..., try_open): 0 when it could be opened and its
    // interface claimed now, else the libusb error (LIBUSB_ERROR_ACCESS,
    // LIBUSB_ERROR_BUSY ...).
    int open_error = 0;
};

// "bus 1 address 5"
std::string usb_place(const UsbCable &cable);
// What an open_error means for the user: "ok", "no permission (...)", ...
std::string usb_open_state(int open_error);

// The cables plugged in now, from a fresh libusb context each time, so that
// a cable plugged in again is found without udev. With try_open, each is
// opened and its interface claimed for a moment, to say whether it can be.
// False with *error when libusb cannot start.
bool find_usb_cables(std::vector<UsbCable> &cables, bool try_open, std::string *error);

// The cable's bulk endpoints once it is open and its interface claimed: the
// seam between the line and libusb, where tests put a scripted cable.
// Results are libusb error codes (0: done); *done is the number of bytes
// moved, which a timeout may carry too.
class UsbPipe {
public:
    virtual ~UsbPipe() = default;
    // wMaxPacketSize of the bulk IN endpoint.
    virtual int packet_size() const = 0;
    virtual int read(uint8_t *data, int length, int *done, std::chrono::milliseconds timeout) = 0;
    virtual int write(const uint8_t *data, int length, int *done,
                      std::chrono::milliseconds timeout) = 0;
    // Releases the interface and closes the device. Called once, while no
    // transfer is in flight.
    virtual void close() = 0;
};

// The line on an open cable; failures once it is in use go to events. A
// reader thread ("usb-reader") reads exactly one packet at a time, so that
// no packet is cut short (a shorter read loses the rest of it), with a
// timeout of kReadTimeout so that it notices a stop; bytes that come with a
// timeout are data, and a zero-length packet is read past. It hands each
// byte to the sink at once and holds no more than the packet it reads: while
// nobody reads, the cable holds the calculator. (doc/threads.md has its
// waits and locks.)
//
// A cable pulled out fails the transfer in flight with LIBUSB_ERROR_IO and,
// once the system has seen it go, every later one with
// LIBUSB_ERROR_NO_DEVICE. The line then releases the interface, closes the
// device and reports its failure, once.
class UsbLine : public SerialLine {
public:
    static constexpr std::chrono::milliseconds kReadTimeout{250};
    static constexpr std::chrono::milliseconds kWriteTimeout{1500};
    static constexpr std::chrono::milliseconds kIoGrace{500};
    static constexpr std::chrono::milliseconds kIoPause{10};

    // place: where the cable is, for a line that names it ("bus 1 address 5").
    UsbLine(std::unique_ptr<UsbPipe> pipe, Events events, std::string place = {});
    ~UsbLine() override;
    UsbLine(const UsbLine &) = delete;
    UsbLine &operator=(const UsbLine &) = delete;

    void attach(Sink sink) override;
    // One bulk-OUT transfer, no zero-length packet; one that times out is
    // made again (the cable takes bytes at the calculator's pace), until
    // the line is released.
    void transmit(uint8_t byte) override;
    // The cable has no line settings and no modem lines.
    void configure(const LineSettings &) override {}
    void set_outputs(uint8_t) override {}
    uint8_t inputs() override;

    // Stops the reader and closes the device once no transfer is in flight
    // (the reader's ends within kReadTimeout, a byte being sent within
    // kWriteTimeout). Safe from any thread, the reader's too, and more than
    // once.
    void release();
    const std::string &place() const { return place_; }
    int packet_size() const { return packet_size_; }

private:
    class Use;

    void reader_loop();
    // A run of transfers that failed with LIBUSB_ERROR_IO, and since when.
    struct IoRun {
        std::optional<std::chrono::steady_clock::time_point> since;
    };
    // The failure of a transfer that returned result (a libusb error), or
    // empty when the line goes on: a run of LIBUSB_ERROR_IO (then tried
    // again after kIoPause) fails only once it has lasted kIoGrace.
    static std::string failure(const char *call, int result, IoRun &io);
    void fail(const std::string &reason);
    void close_pipe();

    std::unique_ptr<UsbPipe> pipe_;
    const int packet_size_;
    const std::string place_;
    Sink sink_;
    const Events events_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> failed_{false};
    std::thread reader_;

    // Transfers in flight; the pipe is closed only when there are none.
    std::mutex use_mutex_;
    std::condition_variable idle_;
    int users_ = 0;
    bool closed_ = false;
};

// Opens cable number (from 1, as find_usb_cables numbers them): reads its
// active configuration and sets configuration 1 only when another is active
// (setting it again resets the cable's function and aborts a pending read),
// lets libusb detach a kernel driver, claims interface 0, clears a halt on
// both bulk endpoints, and takes the endpoints and the packet size from the
// descriptors. A refused permission is EACCES, a cable that is not there
// ENODEV, one that another program has EBUSY.
OpenResult<std::unique_ptr<UsbLine>> open_usb_line(int number, Events events);

// Why opening cable number would fail, found by opening it and claiming its
// interface for a moment; nothing when it would open.
std::optional<OpenError> probe_usb_cable(int number);

}  // namespace pc

#endif
