// The PC: I/O bus, processor interrupt flag, vector table and the thread
// that delivers hardware interrupts.
//
// The interrupt thread and the locks it takes, and how they nest with the
// devices' locks, are in doc/threads.md. No lock is held while a handler
// runs, so a handler uses the bus like the program does.
#include "machine/machine.h"

#include "platform/registers.h"

#include <algorithm>
#include <pthread.h>

namespace pc {

namespace {

// The machine whose interrupt thread this is; null on every other thread.
// Default handlers use it to acknowledge the controller that delivered.
thread_local Machine *delivering_machine = nullptr;


// The BIOS handlers of IRQ 0-7: acknowledge the controller and return. One
// function per vector, so that a test can tell which vector holds which.
// Called by the program rather than delivered, they acknowledge the current
// machine.
template <int Vector>
void bios_irq_handler() {
    static_assert(Vector >= hw::PIC_VECTOR_BASE && Vector < hw::PIC_VECTOR_BASE + hw::PIC_IRQS, "IRQ vector");
    Machine *m = delivering_machine ? delivering_machine : current_machine();
    if (m) m->out(hw::PIC_PORT + hw::PIC_CMD, hw::PIC_EOI);
}

constexpr isr_t kBiosIrqHandlers[8] = {
    bios_irq_handler<0x08>, bios_irq_handler<0x09>, bios_irq_handler<0x0A>,
    bios_irq_handler<0x0B>, bios_irq_handler<0x0C>, bios_irq_handler<0x0D>,
    bios_irq_handler<0x0E>, bios_irq_handler<0x0F>,
};

std::atomic<Machine *> the_current_machine{nullptr};

}  // namespace

struct Machine::FlagState {
    std::mutex mutex;
    std::condition_variable cv;  // flag released, IRQ raised, stopping
    bool program_holds_flag = false;
    bool handler_running = false;
    // cli() calls waiting for a handler to return. They go before the next
    // interrupt, as the processor runs an instruction after each return from
    // interrupt: a stream of requests cannot keep the program out.
    int program_waiting = 0;
    bool stopping = false;

    // Taking the lock orders this wake-up after the interrupt thread's last
    // look at the controller, so a request raised just then is not missed.
    void wake() {
        { std::lock_guard<std::mutex> lock(mutex); }
        cv.notify_all();
    }
};

// --- Construction --------------------------------------------------------

Machine::Machine() : flag_(std::make_shared<FlagState>()) {
    for (int v = 0; v < 256; ++v) vectors_[v].store(default_handler(v));
    pic_ = std::make_shared<Pic8259>([flag = flag_] { flag->wake(); });
    map(hw::PIC_PORT, hw::PIC_PORTS, pic_);
    interrupt_thread_ = std::thread([this] { interrupt_loop(); });
}

Machine::~Machine() {
    {
        std::lock_guard<std::mutex> lock(flag_->mutex);
        flag_->stopping = true;
    }
    flag_->cv.notify_all();
    interrupt_thread_.join();
    Machine *self = this;
    the_current_machine.compare_exchange_strong(self, nullptr);
}

// --- Bus -------------------------------------------------------------------

void Machine::map(uint16_t base, uint16_t count, std::shared_ptr<IoDevice> device) {
    std::lock_guard<std::mutex> lock(map_mutex_);
    bindings_.push_back(std::make_unique<const Binding>(Binding{device.get(), base}));
    const Binding *binding = bindings_.back().get();
    devices_.push_back(std::move(device));
    const uint32_t end = std::min<uint32_t>(uint32_t{base} + count, 0x10000);
    for (uint32_t port = base; port < end; ++port) {
        std::atomic<Page *> &slot = pages_[port >> 8];
        Page *page = slot.load(std::memory_order_relaxed);
        if (!page) {
            page_store_.push_back(std::make_unique<Page>());
            page = page_store_.back().get();
            slot.store(page, std::memory_order_release);
        }
        page->ports[port & 0xFF].store(binding, std::memory_order_release);
    }
}

void Machine::on_unmapped(std::function<void(uint16_t port)> hook) { unmapped_ = std::move(hook); }

// --- IRQ lines ---------------------------------------------------------------

void Machine::irq_line(int irq, bool level) { pic_->set_line(irq, level); }

std::function<void(bool)> Machine::irq_wire(int irq) {
    return [pic = pic_, irq](bool level) { pic->set_line(irq, level); };
}

// --- Interrupt flag ------------------------------------------------------------

bool Machine::on_interrupt_thread() const { return delivering_machine == this; }

void Machine::cli() {
    if (on_interrupt_thread()) return;
    std::unique_lock<std::mutex> lock(flag_->mutex);
    ++flag_->program_waiting;
    flag_->cv.wait(lock, [this] { return !flag_->handler_running; });
    --flag_->program_waiting;
    flag_->program_holds_flag = true;
}

void Machine::sti() {
    if (on_interrupt_thread()) return;
    {
        std::lock_guard<std::mutex> lock(flag_->mutex);
        flag_->program_holds_flag = false;
    }
    flag_->cv.notify_all();
}

bool Machine::interrupts_enabled() const {
    if (on_interrupt_thread()) return false;
    std::lock_guard<std::mutex> lock(flag_->mutex);
    return !flag_->program_holds_flag;
}

// --- Vector table -----------------------------------------------------------

isr_t Machine::getvect(int vector) const {
    return vectors_.at(static_cast<size_t>(vector)).load();
}

void Machine::setvect(int vector, isr_t handler) {
    vectors_.at(static_cast<size_t>(vector)).store(handler);
}

isr_t Machine::default_handler(int vector) {
    if (vector < hw::PIC_VECTOR_BASE || vector >= hw::PIC_VECTOR_BASE + hw::PIC_IRQS) return nullptr;
    return kBiosIrqHandlers[vector - hw::PIC_VECTOR_BASE];
}

// --- Interrupt thread ---------------------------------------------------------

void Machine::interrupt_loop() {
    pthread_setname_np(pthread_self(), "irq");  // doc/threads.md
    delivering_machine = this;
    FlagState &flag = *flag_;
    std::unique_lock<std::mutex> lock(flag.mutex);
    for (;;) {
        flag.cv.wait(lock, [&] {
            return flag.stopping || (!flag.program_holds_flag && flag.program_waiting == 0 &&
                                     pic_->pending() >= 0);
        });
        if (flag.stopping) return;
        int irq = pic_->acknowledge();
        if (irq < 0) continue;

        // The processor clears the flag on entry: the program's cli() waits
        // until the handler has returned.
        flag.handler_running = true;
        lock.unlock();
        // A vector without a handler leaves the IRQ in service, like a
        // handler that never acknowledges.
        if (isr_t handler = vectors_[hw::PIC_VECTOR_BASE + irq].load()) handler();
        delivered_.fetch_add(1);
        lock.lock();
        flag.handler_running = false;
        flag.cv.notify_all();
    }
}

// --- Current machine ----------------------------------------------------------

Machine *current_machine() { return the_current_machine.load(); }

void set_current_machine(Machine *m) { the_current_machine.store(m); }

ScopedMachine::ScopedMachine(Machine &m) : previous_(current_machine()) {
    set_current_machine(&m);
}

ScopedMachine::~ScopedMachine() { set_current_machine(previous_); }

}  // namespace pc
