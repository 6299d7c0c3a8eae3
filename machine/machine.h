// The PC behind the DOS API: I/O bus, processor interrupt flag, interrupt
// vector table, 8259 interrupt controller and the thread that delivers
// hardware interrupts.
//
// Hardware interrupts arrive on the machine's own interrupt thread, as on a
// PC asynchronously to the program: a handler may run between any two
// statements of the program while the interrupt flag is set, never while it
// is clear. The program's thread keeps running while a handler runs, so the
// flag is a lock that the program holds between cli() and sti() and the
// interrupt thread holds while a handler runs.
#ifndef GRABVAR_MACHINE_MACHINE_H
#define GRABVAR_MACHINE_MACHINE_H

#include "machine/io_device.h"
#include "machine/pic8259.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pc {

using isr_t = void (*)();

class Machine {
public:
    Machine();
    ~Machine();
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    // --- Bus: ports no device owns read 0xFF and ignore writes. ---
    // Ports base to base + count - 1 go to device from now on (a later map
    // takes over the ports it covers). Every device mapped stays alive as
    // long as the machine, so that an access racing with map() still finds
    // the device it looked up whole.
    void map(uint16_t base, uint16_t count, std::shared_ptr<IoDevice> device);
    // A port access is two table look-ups and the device's own call: no
    // lock, no search, no reference count.
    uint8_t in(uint16_t port) {
        const Binding *b = binding_at(port);
        if (b) return b->device->read(static_cast<uint16_t>(port - b->base));
        if (unmapped_) unmapped_(port);
        return 0xFF;
    }
    void out(uint16_t port, uint8_t value) {
        const Binding *b = binding_at(port);
        if (b) {
            b->device->write(static_cast<uint16_t>(port - b->base), value);
        } else if (unmapped_) {
            unmapped_(port);
        }
    }
    // Called with the port at every access to a port no device owns, from the
    // accessing thread; set before the first access.
    void on_unmapped(std::function<void(uint16_t port)> hook);

    // --- 8259 (ports 0x20/0x21, mapped by the constructor). ---
    // Sets the level of IRQ line irq (0-7); a rising edge requests the
    // interrupt. Callable from any thread.
    void irq_line(int irq, bool level);
    // A callable that drives IRQ line irq, for device models.
    std::function<void(bool)> irq_wire(int irq);
    Pic8259 &pic() { return *pic_; }

    // --- Processor interrupt flag. ---
    // cli/sti from the program's thread; on the interrupt thread (inside a
    // handler, which runs with the flag clear) both are no-ops.
    void cli();
    void sti();
    bool interrupts_enabled() const;

    // --- Vector table: 256 entries; 0x08-0x0F start with handlers that
    // acknowledge the 8259 (non-specific EOI). ---
    isr_t getvect(int vector) const;
    void setvect(int vector, isr_t handler);
    static isr_t default_handler(int vector);

    // Number of hardware interrupts delivered so far (for tests).
    uint64_t interrupts_delivered() const { return delivered_.load(); }

private:
    void interrupt_loop();
    bool on_interrupt_thread() const;

    // The bus: 256 pages of 256 ports, a page made when a device is first
    // mapped into it; each port points at the binding of the device that
    // owns it. Bindings and pages are never changed once published, only
    // replaced, and live as long as the machine.
    struct Binding {
        IoDevice *device;
        uint16_t base;
    };
    struct Page {
        std::array<std::atomic<const Binding *>, 256> ports{};
    };
    const Binding *binding_at(uint16_t port) const {
        const Page *page = pages_[port >> 8].load(std::memory_order_acquire);
        return page ? page->ports[port & 0xFF].load(std::memory_order_acquire) : nullptr;
    }
    std::array<std::atomic<Page *>, 256> pages_{};
    std::mutex map_mutex_;  // map() calls, and the stores below
    std::vector<std::unique_ptr<Page>> page_store_;
    std::vector<std::unique_ptr<const Binding>> bindings_;
    std::vector<std::shared_ptr<IoDevice>> devices_;
    std::function<void(uint16_t)> unmapped_;

    std::shared_ptr<Pic8259> pic_;

    // Handlers are called through this table on the interrupt thread while
    // the program may replace them, so each entry is atomic.
    std::array<std::atomic<isr_t>, 256> vectors_;

    // The interrupt flag. The program holds it between cli() and sti(); the
    // interrupt thread holds it while a handler runs. It is state under a
    // mutex rather than a mutex itself, so that no lock is held while a
    // handler runs (a handler takes device locks) and so that cli() and sti()
    // need not come from the same thread. Shared with the controller's
    // wake-up and the IRQ wires, so a device that outlives the machine can
    // still raise its line harmlessly.
    struct FlagState;
    std::shared_ptr<FlagState> flag_;

    std::atomic<uint64_t> delivered_{0};
    std::thread interrupt_thread_;
};

// The machine set as current, or null.
Machine *current_machine();
void set_current_machine(Machine *m);

// Makes m the current machine for its lifetime (tests); restores the previous.
class ScopedMachine {
public:
    explicit ScopedMachine(Machine &m);
    ~ScopedMachine();
    ScopedMachine(const ScopedMachine &) = delete;
    ScopedMachine &operator=(const ScopedMachine &) = delete;

private:
    Machine *previous_;
};

}  // namespace pc

#endif
