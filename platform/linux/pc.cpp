// The machine the DOS API uses, and its devices that open on first touch.
#include "platform/linux/pc.h"

#include "machine/parallel.h"
#include "machine/uart8250.h"
#include "platform/linux/process.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace host {

namespace {

// A device model whose connector is opened when the program first touches
// one of its ports; a device that cannot be opened ends the program.
class LazyDevice : public pc::IoDevice {
public:
    LazyDevice(pc::PortBinding binding, std::function<void(bool)> irq)
        : binding_(std::move(binding)), irq_(std::move(irq)) {}
    ~LazyDevice() override {
        if (cleanup_id_) unregister_cleanup(cleanup_id_);
    }

    uint8_t read(uint16_t offset) override { return device().read(offset); }
    void write(uint16_t offset, uint8_t value) override { device().write(offset, value); }

private:
    pc::IoDevice &device() {
        if (pc::IoDevice *d = ready_.load(std::memory_order_acquire)) return *d;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!model_) {
            std::string reason;
            connection_ = pc::connect(binding_, &reason);
            if (!connection_.parallel && !connection_.serial) {
                const int err = errno;
                fatal("%s", pc::open_failure_line(binding_, reason, err).c_str());
            }
            cleanup_id_ = register_cleanup(connection_.release);
            if (connection_.parallel) {
                model_ = std::make_unique<pc::ParallelPort>(*connection_.parallel);
            } else {
                model_ = std::make_unique<pc::Uart8250>(
                    *connection_.serial, irq_,
                    binding_.unpaced ? pc::Uart8250::Pacing::none : pc::Uart8250::Pacing::line_rate);
            }
            ready_.store(model_.get(), std::memory_order_release);
        }
        return *model_;
    }

    const pc::PortBinding binding_;
    const std::function<void(bool)> irq_;
    std::mutex mutex_;
    int cleanup_id_ = 0;
    pc::Connection connection_;
    std::unique_ptr<pc::IoDevice> model_;  // goes before the connection it uses
    std::atomic<pc::IoDevice *> ready_{nullptr};
};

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
    if (text && !pc::parse_port_bindings(text, bindings, &error)) fatal("%s", error.c_str());
    bind_ports(m, pc::with_defaults(std::move(bindings)));
}

pc::Machine &machine() {
    if (pc::Machine *m = pc::current_machine()) return *m;
    static pc::Machine the_machine;
    static const bool bound = [] {
        bind_ports_from_env(the_machine);
        pc::set_current_machine(&the_machine);
        return true;
    }();
    (void)bound;
    return the_machine;
}

}  // namespace host
