// The machine the DOS API uses, and its devices that open on first touch.
//
// The platform also watches the program's port traffic for waits that cannot
// end by themselves, and says once on stderr what it found: a port where no
// device is, a Graph link without carrier, a pty whose other end closed, a
// calculator gone quiet in the middle of a transfer. A device that fails
// once in use ends the program with one line.
#include "platform/linux/pc.h"

#include "connectors/poll_backoff.h"
#include "machine/parallel.h"
#include "machine/uart8250.h"
#include "platform/linux/notices.h"
#include "platform/linux/process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

// How long the calculator may send nothing in the middle of a transfer
// before the platform says so. A calculator that sends waits far less than
// this for each answer.
constexpr auto kQuiet = std::chrono::seconds(5);
constexpr auto kQuietCheck = std::chrono::milliseconds(250);

class LazyDevice;

// The devices in use, watched for a calculator that stopped sending.
struct Watch {
    std::mutex mutex;
    std::vector<LazyDevice *> devices;
};
Watch &watch() {
    static Watch *const w = new Watch;  // never destroyed: the watcher outlives statics
    return *w;
}
void start_quiet_watcher();

// What a device in use reports: a failure ends the program, a hang-up is
// said once.
class DeviceEvents : public pc::LineEvents {
public:
    explicit DeviceEvents(std::string where) : where_(std::move(where)) {}
    void failed(const std::string &why) override { fatal("%s failed: %s", where_.c_str(), why.c_str()); }
    void hung_up(const std::string &why) override {
        tell_waiting(Waiting::hang_up, where_ + ": " + why + ": nothing more can arrive.");
    }

private:
    const std::string where_;
};

// A device model whose connector is opened when the program first touches
// one of its ports; a device that cannot be opened, or that fails later,
// ends the program.
class LazyDevice : public pc::IoDevice {
public:
    LazyDevice(pc::PortBinding binding, std::function<void(bool)> irq)
        : binding_(std::move(binding)), irq_(std::move(irq)),
          where_(pc::port_label(binding_.base) + ": " + binding_.device()) {}
    ~LazyDevice() override {
        if (cleanup_id_) unregister_cleanup(cleanup_id_);
        std::lock_guard<std::mutex> lock(watch().mutex);
        auto &d = watch().devices;
        d.erase(std::remove(d.begin(), d.end(), this), d.end());
    }

    uint8_t read(uint16_t offset) override {
        const uint8_t value = device(offset).read(offset);
        watch_read(offset, value);
        return value;
    }
    void write(uint16_t offset, uint8_t value) override {
        watch_write(offset, value);
        device(offset).write(offset, value);
    }

    // Whether the calculator has sent something and then nothing for
    // kQuiet, counted from when the program last waited on its console or
    // its files.
    // Called by the watcher only, under the watch's mutex: it notes the time
    // of a change in the count of activity it sees, to within one look.
    bool quiet(Clock::time_point now, Clock::time_point own_since) {
        const uint64_t seen = activity_.load(std::memory_order_relaxed);
        if (seen == 0) return false;
        if (seen != watched_activity_) {
            watched_activity_ = seen;
            last_activity_ = now;
        }
        return now - std::max(last_activity_, own_since) >= kQuiet;
    }

private:
    // The model, opened at the program's first access (at offset).
    pc::IoDevice &device(uint16_t offset) {
        if (pc::IoDevice *d = ready_.load(std::memory_order_acquire)) return *d;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!model_) {
            refuse_two_wire_use(offset);
            {
                // The connector's and the model's threads take no signals.
                SignalsHeld held;
                pc::OpenResult<pc::Connection> opened =
                    pc::connect(binding_, std::make_shared<DeviceEvents>(where_));
                if (!opened) refuse("%s", pc::open_failure_line(binding_, opened.error()).c_str());
                connection_ = std::move(opened.value());
                cleanup_id_ = register_cleanup(connection_.release);
                if (connection_.parallel) {
                    model_ = std::make_unique<pc::ParallelPort>(*connection_.parallel);
                } else {
                    const bool unpaced = binding_.unpaced || binding_.has(pc::kOwnRate);
                    model_ = std::make_unique<pc::Uart8250>(
                        *connection_.serial, irq_,
                        unpaced ? pc::Uart8250::Pacing::none : pc::Uart8250::Pacing::line_rate);
                }
            }
            if (connection_.serial && two_wire_use(offset) && !connection_.serial->has_modem_lines()) {
                tell_waiting(Waiting::no_modem_lines,
                             where_ + " has no modem lines (a pseudo-terminal has none), and the "
                                      "two-wire cable on a serial port (T8=COMn) needs them, so no "
                                      "calculator can answer.");
            }
            {
                std::lock_guard<std::mutex> w(watch().mutex);
                watch().devices.push_back(this);
            }
            start_quiet_watcher();
            ready_.store(model_.get(), std::memory_order_release);
        }
        return *model_;
    }

    // A program that touches a UART's modem lines first (the MCR, the MSR)
    // uses them as the two-wire cable's lines; the Graph link sets the line
    // up first.
    bool two_wire_use(uint16_t first_offset) const {
        return binding_.model == pc::Model::Uart &&
               (first_offset == hw::UART_MCR || first_offset == hw::UART_MSR);
    }

    // A binding that cannot carry the two-wire cable's lines is refused at
    // once rather than left to wait for ever.
    void refuse_two_wire_use(uint16_t first_offset) const {
        if (!two_wire_use(first_offset)) return;
        if (!binding_.has(pc::kModemLines)) {
            refuse("%s: %s carries bytes, not the two-wire cable's lines: T8=COMn cannot use it, "
                  "T8=Gn (the Graph link) can",
                  where_.c_str(), binding_.kind->what);
        }
        if (binding_.local) {
            refuse("%s: :local leaves the modem lines unread, and the two-wire cable on them "
                  "(T8=COMn) needs them read: bind it without :local",
                  where_.c_str());
        }
    }

    // --- Watching the program's accesses -------------------------------------

    // Counted, not timed: a line changes tens of times a byte, and a clock
    // read on each would cost the transfer a tenth of its speed. Nor is the
    // count a read-modify-write: on x86 that is a locked instruction, which
    // would hold up the program's answer to every change it sees until its
    // earlier stores (the last line change) had reached the other end. The
    // watcher only needs to see the count move: a step lost to two threads
    // counting at once is one of many.
    void activity() {
        activity_.store(activity_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    // The link lines as the program senses them: the parallel port's status,
    // a UART's modem status (Serial Link). Their first reading is where the
    // lines stand; every change after it is the link at work.
    void sensed(uint8_t lines) {
        const int before = sensed_.load(std::memory_order_relaxed);
        if (before == lines) return;
        sensed_.store(lines, std::memory_order_relaxed);
        if (before >= 0) activity();
    }

    void watch_read(uint16_t offset, uint8_t value) {
        if (binding_.model == pc::Model::Parallel) {
            // The two-wire cable's lines A and B.
            if (offset == hw::LPT_STATUS)
                sensed(value & (hw::PARPORT_STATUS_PAPEROUT | hw::PARPORT_STATUS_SELECT));
            return;
        }
        if (offset == hw::UART_RX && !(lcr_.load(std::memory_order_relaxed) & hw::UART_LCR_DLAB)) {
            activity();  // a received byte taken
        } else if (offset == hw::UART_MSR) {
            sensed(value & (hw::UART_MSR_DSR | hw::UART_MSR_CTS));
            const bool receiving = (ier_.load(std::memory_order_relaxed) & hw::UART_IER_RDI) &&
                                   (mcr_.load(std::memory_order_relaxed) & hw::UART_MCR_OUT2);
            if (receiving && !(value & hw::UART_MSR_DCD)) {
                std::string text = where_ + ": no carrier (DCD): the Graph link neither sends nor "
                                            "reads without it.";
                if (binding_.has(pc::kLocal)) {
                    pc::PortBinding local = binding_;
                    local.local = true;
                    text += " The cable or adapter does not drive DCD; binding the port with :local "
                            "ignores it (GRABVAR_PORTS=" +
                            local.text() + ").";
                }
                tell_waiting(Waiting::no_carrier, text);
            }
        }
    }

    // Relaxed: the registers are notes for the messages, and a sequentially
    // consistent store is a locked instruction on x86, in the path of every
    // line change of the Serial Link.
    void watch_write(uint16_t offset, uint8_t value) {
        if (binding_.model != pc::Model::Uart) return;
        constexpr auto relaxed = std::memory_order_relaxed;
        if (offset == hw::UART_LCR) lcr_.store(value, relaxed);
        if (offset == hw::UART_IER && !(lcr_.load(relaxed) & hw::UART_LCR_DLAB))
            ier_.store(value, relaxed);
        if (offset == hw::UART_MCR) mcr_.store(value, relaxed);
    }

    const pc::PortBinding binding_;
    const std::function<void(bool)> irq_;
    const std::string where_;  // "COM1 (0x3F8): /dev/ttyUSB0"
    std::mutex mutex_;
    int cleanup_id_ = 0;
    pc::Connection connection_;
    std::unique_ptr<pc::IoDevice> model_;  // goes before the connection it uses
    std::atomic<pc::IoDevice *> ready_{nullptr};

    // The UART registers the watch needs, as the program last wrote them.
    std::atomic<uint8_t> lcr_{0}, ier_{0}, mcr_{0};
    std::atomic<int> sensed_{-1};
    std::atomic<uint64_t> activity_{0};
    // The watcher's own: the count it last saw, and when it saw it change.
    uint64_t watched_activity_ = 0;
    Clock::time_point last_activity_;
};

void watch_for_quiet() {
    pthread_setname_np(pthread_self(), "quiet-watch");  // doc/threads.md
    for (;;) {
        std::this_thread::sleep_for(kQuietCheck);
        if (told_waiting() || own_waiting()) continue;
        const Clock::time_point now = Clock::now();
        const Clock::time_point own = own_wait_ended();
        bool quiet = false;
        {
            std::lock_guard<std::mutex> lock(watch().mutex);
            for (LazyDevice *d : watch().devices) quiet = d->quiet(now, own) || quiet;
        }
        if (quiet) {
            tell_waiting(Waiting::quiet,
                         "the calculator has sent nothing for 5 seconds in the middle of a "
                         "transfer; Grabvar waits for it (Ctrl-C acts once it sends again).");
        }
    }
}

void start_quiet_watcher() {
    static const bool started = [] {
        SignalsHeld held;
        std::thread(watch_for_quiet).detach();
        return true;
    }();
    (void)started;
}

// A port no binding and no default device serves: the program waits there
// for a calculator that cannot reach it. It is said once; as nothing there
// can change, each later access first sleeps, a little longer the longer
// the wait, so that the wait costs next to nothing.
void tell_no_device(uint16_t port) {
    static std::atomic<int64_t> first_ns{0};
    const int64_t now = pc::steady_ns();
    int64_t first = 0;
    if (!first_ns.compare_exchange_strong(first, now)) {
        const std::chrono::nanoseconds waited(now - first);
        if (waited >= std::chrono::milliseconds(1))
            std::this_thread::sleep_for(pc::woken_sleep_bound(waited, std::chrono::milliseconds(50)));
        return;
    }
    std::string label;
    for (const pc::StandardPort *p = pc::standard_ports_begin(); p != pc::standard_ports_end(); ++p) {
        if (port >= p->base && port < p->base + pc::port_count(p->model)) label = pc::port_label(p->base);
    }
    if (label.empty()) {
        char text[16];
        std::snprintf(text, sizeof text, "port 0x%X", port);
        label = text;
    }
    tell_waiting(Waiting::no_device, label + ": no device is there (GRABVAR_PORTS binds none), "
                                             "so no calculator can answer.");
}

}  // namespace

void bind_ports(pc::Machine &m, const std::vector<pc::PortBinding> &bindings) {
    for (const pc::PortBinding &b : bindings) {
        std::function<void(bool)> irq = [](bool) {};
        if (b.model == pc::Model::Uart && pc::uart_irq(b.base) >= 0) {
            irq = m.irq_wire(pc::uart_irq(b.base));
        }
        m.map(b.base, pc::port_count(b.model), std::make_shared<LazyDevice>(b, std::move(irq)));
    }
}

void bind_ports_from_env(pc::Machine &m) {
    std::vector<pc::PortBinding> bindings;
    const char *text = std::getenv("GRABVAR_PORTS");
    std::string error;
    if (text && !pc::parse_port_bindings(text, bindings, &error)) refuse("%s", error.c_str());
    bind_ports(m, pc::with_defaults(std::move(bindings)));
    m.on_unmapped(tell_no_device);
}

namespace {

// The machine's interrupt thread takes no signals.
pc::Machine &new_machine() {
    SignalsHeld held;
    static pc::Machine m;
    return m;
}

}  // namespace

pc::Machine &machine() {
    if (pc::Machine *m = pc::current_machine()) return *m;
    static pc::Machine &the_machine = new_machine();
    static const bool bound = [] {
        bind_ports_from_env(the_machine);
        pc::set_current_machine(&the_machine);
        return true;
    }();
    (void)bound;
    return the_machine;
}

}  // namespace host
