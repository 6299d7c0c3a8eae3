// The USB link cable: finding and opening it with libusb, and the line on
// its bulk endpoints.
#include "connectors/usb.h"

#include "connectors/kinds.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <libusb.h>
#include <pthread.h>
#include <tuple>
#include <variant>

namespace pc {

const char kUsbCableRule[] = "/usr/lib/udev/rules.d/70-grabvar-usb-cable.rules";

namespace {

constexpr int kInterface = 0;
constexpr int kConfiguration = 1;
constexpr uint16_t kRootHubVendor = 0x1d6b;  // the Linux Foundation's root hubs

std::string error_name(int result) { return libusb_error_name(result); }

std::string permission_advice() {
    return std::string("the udev rule ") + kUsbCableRule +
           " gives the cable to the logged-in user and the group plugdev: install it (it comes "
           "with the grabvar package), then plug the cable in again";
}

// A libusb context of its own, and the device list it found.
struct Session {
    libusb_context *context = nullptr;
    libusb_device **list = nullptr;
    ssize_t count = 0;

    ~Session() {
        if (list) libusb_free_device_list(list, 1);
        if (context) libusb_exit(context);
    }
    // False with *error when libusb cannot start or list the devices.
    bool start(std::string *error) {
        int r = libusb_init(&context);
        if (r == 0) {
            count = libusb_get_device_list(context, &list);
            if (count >= 0) return true;
            r = static_cast<int>(count);
        }
        if (error) *error = "libusb cannot list the USB devices: " + error_name(r);
        return false;
    }
    // The link cables in the order of bus and address.
    std::vector<libusb_device *> cables() const {
        std::vector<libusb_device *> found;
        for (ssize_t k = 0; k < count; ++k) {
            libusb_device_descriptor d{};
            if (libusb_get_device_descriptor(list[k], &d) == 0 && d.idVendor == kUsbCableVendor &&
                d.idProduct == kUsbCableProduct)
                found.push_back(list[k]);
        }
        std::sort(found.begin(), found.end(), [](libusb_device *a, libusb_device *b) {
            return std::make_tuple(libusb_get_bus_number(a), libusb_get_device_address(a)) <
                   std::make_tuple(libusb_get_bus_number(b), libusb_get_device_address(b));
        });
        return found;
    }
    // Every other device but the root hubs, as lsusb names them ("046d:c52b").
    std::vector<std::string> others() const {
        std::vector<std::string> ids;
        for (ssize_t k = 0; k < count; ++k) {
            libusb_device_descriptor d{};
            if (libusb_get_device_descriptor(list[k], &d) != 0 || d.idVendor == kRootHubVendor ||
                (d.idVendor == kUsbCableVendor && d.idProduct == kUsbCableProduct))
                continue;
            char id[10];
            std::snprintf(id, sizeof id, "%04x:%04x", d.idVendor, d.idProduct);
            ids.push_back(id);
        }
        return ids;
    }
};

UsbCable describe(libusb_device *device, int number) {
    UsbCable c;
    c.number = number;
    c.bus = libusb_get_bus_number(device);
    c.address = libusb_get_device_address(device);
    return c;
}

// The cable's interface and its two bulk endpoints, from the active
// configuration's descriptors.
struct Endpoints {
    uint8_t in = 0, out = 0;
    int packet_size = 0;
};

bool find_endpoints(libusb_device *device, Endpoints &e, int *result) {
    libusb_config_descriptor *config = nullptr;
    *result = libusb_get_active_config_descriptor(device, &config);
    if (*result != 0) return false;
    for (uint8_t k = 0; k < config->bNumInterfaces; ++k) {
        const libusb_interface &interface = config->interface[k];
        if (interface.num_altsetting < 1 || interface.altsetting[0].bInterfaceNumber != kInterface)
            continue;
        const libusb_interface_descriptor &alt = interface.altsetting[0];
        for (uint8_t j = 0; j < alt.bNumEndpoints; ++j) {
            const libusb_endpoint_descriptor &ep = alt.endpoint[j];
            if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
            if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN) {
                if (e.in) continue;
                e.in = ep.bEndpointAddress;
                e.packet_size = ep.wMaxPacketSize & 0x7FF;
            } else if (!e.out) {
                e.out = ep.bEndpointAddress;
            }
        }
    }
    libusb_free_config_descriptor(config);
    return e.in && e.out && e.packet_size > 0;
}

// Whether the device can be opened and its interface claimed now, which
// they are for a moment: 0, or the libusb error of the step that failed
// (*step).
int try_claim(libusb_device *device, const char **step) {
    libusb_device_handle *handle = nullptr;
    *step = "opening it";
    int r = libusb_open(device, &handle);
    if (r != 0) return r;
    *step = "claiming interface 0";
    r = libusb_claim_interface(handle, kInterface);
    if (r == 0) libusb_release_interface(handle, kInterface);
    libusb_close(handle);
    return r;
}

// An open cable with its interface claimed. Its transfers are made, handled
// and freed on a thread of its own ("usb-events"): the reader's and the
// program's calls hand it theirs and wait for the end. (libusb lets each
// caller handle events itself, but a transfer made on one thread would then
// be finished on another by way of the kernel, where no race detector can
// follow it.)
class LibusbPipe : public UsbPipe {
public:
    LibusbPipe(std::unique_ptr<Session> session, libusb_device_handle *handle, const Endpoints &e)
        : session_(std::move(session)), handle_(handle), endpoints_(e) {
        events_ = std::thread([this] { run(); });
    }
    ~LibusbPipe() override { close(); }

    int packet_size() const override { return endpoints_.packet_size; }
    int read(uint8_t *data, int length, int *done, std::chrono::milliseconds timeout) override {
        return transfer(endpoints_.in, data, length, done, timeout);
    }
    int write(const uint8_t *data, int length, int *done,
              std::chrono::milliseconds timeout) override {
        // libusb takes one buffer for both directions; an OUT transfer only
        // reads it. No zero-length packet follows.
        return transfer(endpoints_.out, const_cast<uint8_t *>(data), length, done, timeout);
    }
    void close() override {
        if (!handle_) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        libusb_interrupt_event_handler(session_->context);
        events_.join();
        // The kernel driver libusb detached, if any, is attached again.
        libusb_release_interface(handle_, kInterface);
        libusb_close(handle_);
        handle_ = nullptr;
        session_.reset();
    }

private:
    // One bulk transfer asked for, and how it ended.
    struct Request {
        LibusbPipe *pipe;
        uint8_t endpoint;
        uint8_t *data;
        int length;
        unsigned timeout_ms;
        bool done = false;
        int result = 0;  // a libusb error code, as the synchronous calls give them
        int actual = 0;
    };

    int transfer(uint8_t endpoint, uint8_t *data, int length, int *done,
                 std::chrono::milliseconds timeout) {
        Request r{this, endpoint, data, length, static_cast<unsigned>(timeout.count())};
        std::unique_lock<std::mutex> lock(mutex_);
        if (closing_) {
            *done = 0;
            return LIBUSB_ERROR_NO_DEVICE;
        }
        asked_.push_back(&r);
        lock.unlock();
        libusb_interrupt_event_handler(session_->context);
        lock.lock();
        finished_.wait(lock, [&] { return r.done; });
        *done = r.actual;
        return r.result;
    }

    // The transfer status as the error code libusb's synchronous calls give.
    static int result_of(libusb_transfer_status status) {
        switch (status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return 0;
        case LIBUSB_TRANSFER_TIMED_OUT:
            return LIBUSB_ERROR_TIMEOUT;
        case LIBUSB_TRANSFER_STALL:
            return LIBUSB_ERROR_PIPE;
        case LIBUSB_TRANSFER_NO_DEVICE:
            return LIBUSB_ERROR_NO_DEVICE;
        case LIBUSB_TRANSFER_OVERFLOW:
            return LIBUSB_ERROR_OVERFLOW;
        case LIBUSB_TRANSFER_CANCELLED:
            return LIBUSB_ERROR_INTERRUPTED;
        default:
            return LIBUSB_ERROR_IO;
        }
    }

    // On the events thread, inside libusb's handling of events.
    static void LIBUSB_CALL finished(libusb_transfer *t) {
        auto *r = static_cast<Request *>(t->user_data);
        r->pipe->end(r, result_of(t->status), t->actual_length);
        libusb_free_transfer(t);
    }
    void end(Request *r, int result, int actual) {
        --in_flight_;
        std::lock_guard<std::mutex> lock(mutex_);
        r->result = result;
        r->actual = actual;
        r->done = true;
        finished_.notify_all();
    }

    // Starts what is asked for and handles events, until closed with
    // nothing in flight.
    void run() {
        pthread_setname_np(pthread_self(), "usb-events");
        for (;;) {
            std::vector<Request *> asked;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (closing_ && in_flight_ == 0 && asked_.empty()) return;
                asked.swap(asked_);
            }
            for (Request *r : asked) {
                libusb_transfer *t = libusb_alloc_transfer(0);
                if (!t) {
                    end(r, LIBUSB_ERROR_NO_MEM, 0);
                    continue;
                }
                libusb_fill_bulk_transfer(t, handle_, r->endpoint, r->data, r->length, finished, r,
                                          r->timeout_ms);
                ++in_flight_;
                const int e = libusb_submit_transfer(t);
                if (e != 0) {
                    libusb_free_transfer(t);
                    end(r, e, 0);
                }
            }
            // Woken at once by a new transfer or the close.
            timeval wait{0, 200000};
            libusb_handle_events_timeout_completed(session_->context, &wait, nullptr);
        }
    }

    std::unique_ptr<Session> session_;
    libusb_device_handle *handle_;
    const Endpoints endpoints_;
    std::thread events_;
    int in_flight_ = 0;  // the events thread's own

    std::mutex mutex_;  // guards the three below and each Request's result
    std::condition_variable finished_;
    std::vector<Request *> asked_;
    bool closing_ = false;
};

}  // namespace

std::string usb_place(const UsbCable &cable) {
    return "bus " + std::to_string(cable.bus) + " address " + std::to_string(cable.address);
}

std::string usb_open_state(int open_error) {
    switch (open_error) {
    case 0:
        return "ok";
    case LIBUSB_ERROR_ACCESS:
        return "no permission (" + permission_advice() + ")";
    case LIBUSB_ERROR_BUSY:
        return "in use by another program";
    case LIBUSB_ERROR_NO_DEVICE:
        return "gone (unplugged)";
    default:
        return "cannot be opened: " + error_name(open_error);
    }
}

bool find_usb_cables(std::vector<UsbCable> &cables, bool try_open, std::string *error) {
    Session session;
    if (!session.start(error)) return false;
    cables.clear();
    int number = 0;
    for (libusb_device *device : session.cables()) {
        UsbCable c = describe(device, ++number);
        const char *step;
        if (try_open) c.open_error = try_claim(device, &step);
        cables.push_back(c);
    }
    return true;
}

namespace {

// What the user reads for an error of step on the cable at where, and the
// errno it stands for.
OpenError usb_error(const std::string &where, const std::string &step, int result) {
    switch (result) {
    case LIBUSB_ERROR_ACCESS:
        return {where + ": permission denied (LIBUSB_ERROR_ACCESS); " + permission_advice(), EACCES};
    case LIBUSB_ERROR_BUSY:
        return {where + ": " + step + ": another program has the cable (LIBUSB_ERROR_BUSY)", EBUSY};
    case LIBUSB_ERROR_NO_DEVICE:
        return {where + ": it was unplugged (LIBUSB_ERROR_NO_DEVICE)", ENODEV};
    default:
        return {where + ": " + step + ": " + error_name(result), EIO};
    }
}

// Cable number among those a session starting now finds, or why it is not
// there.
std::variant<libusb_device *, OpenError> find_cable(Session &session, int number) {
    std::string why;
    if (!session.start(&why)) return OpenError{why, EIO};
    const std::vector<libusb_device *> cables = session.cables();
    if (cables.empty()) {
        const std::vector<std::string> others = session.others();
        std::string text = "no USB link cable (vendor 0x0451, product 0xE001) is plugged in";
        if (others.empty()) {
            text += ", nor any other USB device";
        } else {
            text += "; the USB devices here are";
            for (const std::string &id : others) text += " " + id;
            text += " (vendor:product, as lsusb shows them)";
        }
        return OpenError{text, ENODEV};
    }
    if (number < 1 || static_cast<size_t>(number) > cables.size()) {
        std::string text = "there is no USB link cable " + std::to_string(number) + ": " +
                           std::to_string(cables.size()) + (cables.size() == 1 ? " is" : " are") +
                           " plugged in (";
        for (size_t k = 0; k < cables.size(); ++k)
            text += (k ? ", " : "") + std::to_string(k + 1) + ": " +
                    usb_place(describe(cables[k], static_cast<int>(k + 1)));
        return OpenError{text + ")", ENODEV};
    }
    return cables[static_cast<size_t>(number - 1)];
}

}  // namespace

OpenResult<std::unique_ptr<UsbLine>> open_usb_line(int number, Events events) {
    auto session = std::make_unique<Session>();
    auto found = find_cable(*session, number);
    if (auto *error = std::get_if<OpenError>(&found)) return *error;
    libusb_device *device = std::get<libusb_device *>(found);
    const std::string where = usb_place(describe(device, number));

    libusb_device_handle *handle = nullptr;
    int r = libusb_open(device, &handle);
    if (r != 0) return usb_error(where, "opening it", r);
    bool claimed = false;
    auto refuse = [&](const std::string &step, int result) {
        if (claimed) libusb_release_interface(handle, kInterface);
        libusb_close(handle);
        return usb_error(where, step, result);
    };
    int config = 0;
    r = libusb_get_configuration(handle, &config);
    if (r != 0) return refuse("reading its configuration", r);
    if (config != kConfiguration) {
        r = libusb_set_configuration(handle, kConfiguration);
        if (r != 0) return refuse("setting configuration 1", r);
    }
    // Not every system can detach a driver; one that is bound then makes
    // the claim fail, and says so.
    libusb_set_auto_detach_kernel_driver(handle, 1);
    r = libusb_claim_interface(handle, kInterface);
    if (r != 0) return refuse("claiming interface 0", r);
    claimed = true;
    Endpoints endpoints;
    if (!find_endpoints(device, endpoints, &r)) {
        if (r != 0) return refuse("reading its descriptors", r);
        libusb_release_interface(handle, kInterface);
        libusb_close(handle);
        return OpenError{where + ": interface 0 has no bulk IN and OUT endpoints: not a link cable",
                         ENODEV};
    }
    for (uint8_t ep : {endpoints.in, endpoints.out}) {
        r = libusb_clear_halt(handle, ep);
        if (r != 0) return refuse("clearing a halt", r);
    }
    return std::make_unique<UsbLine>(
        std::make_unique<LibusbPipe>(std::move(session), handle, endpoints), std::move(events),
        where);
}

std::optional<OpenError> probe_usb_cable(int number) {
    Session session;
    auto found = find_cable(session, number);
    if (auto *error = std::get_if<OpenError>(&found)) return *error;
    libusb_device *device = std::get<libusb_device *>(found);
    const char *step = "";
    const int r = try_claim(device, &step);
    if (r != 0) return usb_error(usb_place(describe(device, number)), step, r);
    return std::nullopt;
}

// --- The line ----------------------------------------------------------------

// A transfer in flight: while one lives, the pipe stays open. False when it
// is closed already.
class UsbLine::Use {
public:
    explicit Use(UsbLine &line) : line_(line) {
        std::lock_guard<std::mutex> lock(line_.use_mutex_);
        open_ = !line_.closed_;
        if (open_) ++line_.users_;
    }
    ~Use() {
        if (!open_) return;
        std::lock_guard<std::mutex> lock(line_.use_mutex_);
        if (--line_.users_ == 0) line_.idle_.notify_all();
    }
    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;
    explicit operator bool() const { return open_; }

private:
    UsbLine &line_;
    bool open_ = false;
};

UsbLine::UsbLine(std::unique_ptr<UsbPipe> pipe, Events events, std::string place)
    : pipe_(std::move(pipe)), packet_size_(pipe_->packet_size()), place_(std::move(place)),
      events_(std::move(events)) {}

UsbLine::~UsbLine() {
    stopping_.store(true);
    if (reader_.joinable()) reader_.join();
    close_pipe();
}

void UsbLine::attach(Sink sink) {
    sink_ = std::move(sink);
    reader_ = std::thread([this] { reader_loop(); });
}

uint8_t UsbLine::inputs() { return hw::UART_MSR_DCD | hw::UART_MSR_DSR | hw::UART_MSR_CTS; }

std::string UsbLine::failure(const char *call, int result, IoRun &io) {
    if (result != LIBUSB_ERROR_IO) io.since.reset();
    switch (result) {
    case LIBUSB_SUCCESS:
    case LIBUSB_ERROR_TIMEOUT:
    case LIBUSB_ERROR_INTERRUPTED:
        return "";
    case LIBUSB_ERROR_IO: {
        // A pulled cable fails the transfer in flight, and those made in
        // the moment before the system has seen it go.
        const auto now = std::chrono::steady_clock::now();
        if (!io.since) io.since = now;
        if (now - *io.since < kIoGrace) return "";
        break;
    }
    case LIBUSB_ERROR_NO_DEVICE:
        return "the cable was unplugged (LIBUSB_ERROR_NO_DEVICE)";
    case LIBUSB_ERROR_OVERFLOW:
        return std::string(call) +
               ": the cable sent a packet larger than its endpoint's, and its bytes were lost "
               "(LIBUSB_ERROR_OVERFLOW)";
    default:
        break;
    }
    return std::string(call) + ": " + error_name(result);
}

void UsbLine::reader_loop() {
    pthread_setname_np(pthread_self(), "usb-reader");
    std::vector<uint8_t> packet(static_cast<size_t>(packet_size_));
    IoRun io;
    while (!stopping_.load()) {
        int got = 0;
        int result;
        {
            Use use(*this);
            if (!use) return;
            result = pipe_->read(packet.data(), packet_size_, &got, kReadTimeout);
        }
        for (int k = 0; k < got; ++k) sink_(packet[static_cast<size_t>(k)]);
        const std::string why = failure("read", result, io);
        if (!why.empty()) {
            fail(why);
            return;
        }
        if (io.since) std::this_thread::sleep_for(kIoPause);
    }
}

void UsbLine::transmit(uint8_t byte) {
    IoRun io;
    while (!stopping_.load() && !failed_.load()) {
        int sent = 0;
        int result;
        {
            Use use(*this);
            if (!use) return;
            result = pipe_->write(&byte, 1, &sent, kWriteTimeout);
        }
        if (sent == 1) return;
        const std::string why = failure("write", result, io);
        if (!why.empty()) {
            fail(why);
            return;
        }
        if (io.since) std::this_thread::sleep_for(kIoPause);
    }
}

void UsbLine::fail(const std::string &reason) {
    if (failed_.exchange(true)) return;
    stopping_.store(true);
    close_pipe();
    events_->failed(reason);
}

void UsbLine::release() {
    stopping_.store(true);
    close_pipe();
}

void UsbLine::close_pipe() {
    std::unique_lock<std::mutex> lock(use_mutex_);
    if (closed_) return;
    closed_ = true;
    idle_.wait(lock, [this] { return users_ == 0; });
    pipe_->close();
}

// --- As a kind of binding -------------------------------------------------------

namespace {

Model uart(uint16_t) { return Model::Uart; }

// The parser has made the path the cable's number.
int cable_number(const PortBinding &b) { return std::atoi(b.path.c_str()); }

OpenResult<Connection> open_usb(const PortBinding &b, Events events) {
    return connection_to(open_usb_line(cable_number(b), std::move(events)));
}

std::optional<OpenError> probe_usb(const PortBinding &b) { return probe_usb_cable(cable_number(b)); }

}  // namespace

const ConnectorKind kUsbKind = {
    .name = "usb",
    .prefix = "usb:",
    .noun = "USB link cable ",
    .what = "a USB link cable",
    .can = kByteLine | kOwnRate | kFound,
    .claims = nullptr,
    .model_at = uart,
    .open = open_usb,
    .probe = probe_usb,
};

}  // namespace pc
