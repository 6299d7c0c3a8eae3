// What one port access costs when nothing changes, next to a plain load:
// the receiver's poll loops run on these. The ports are those of the
// program's API (dos::inportb/outportb) on a machine whose parallel port and
// UART are wired to the two ends of an in-process cable.
//
//   ./build/bench/port_bench

#include "connectors/cable.h"
#include "machine/machine.h"
#include "machine/parallel.h"
#include "machine/uart8250.h"
#include "platform/dos.h"
#include "platform/shared_word.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

namespace {

constexpr uint16_t kLpt = 0x378, kCom = 0x3F8;

// A machine with a parallel port at 0x378 and a UART at 0x3F8, each on its
// own cable whose far end stays still.
struct Pc {
    Pc() {
        lpt_end = std::make_unique<pc::CableEnd>(lpt_block, pc::CableSide::Computer);
        com_end = std::make_unique<pc::CableEnd>(com_block, pc::CableSide::Computer);
        lpt_lines = std::make_unique<pc::TwoWireParallel>(*lpt_end);
        com_lines = std::make_unique<pc::TwoWireModem>(*com_end);
        machine.map(kLpt, 3, std::make_shared<pc::ParallelPort>(*lpt_lines));
        machine.map(kCom, 8, std::make_shared<pc::Uart8250>(*com_lines, [](bool) {}));
        dos::outportb(kLpt, 3);
        dos::outportb(kCom + hw::UART_MCR, 3);
    }
    std::shared_ptr<pc::CableBlock> lpt_block = pc::CableBlock::anonymous().value();
    std::shared_ptr<pc::CableBlock> com_block = pc::CableBlock::anonymous().value();
    std::unique_ptr<pc::CableEnd> lpt_end, com_end;
    std::unique_ptr<pc::TwoWireParallel> lpt_lines;
    std::unique_ptr<pc::TwoWireModem> com_lines;
    pc::Machine machine;
    pc::ScopedMachine current{machine};
};

Pc &the_pc() {
    static Pc pc;
    return pc;
}

void BM_PlainLoad(benchmark::State &state) {
    std::atomic<uint8_t> word{0x30};
    for (auto _ : state) benchmark::DoNotOptimize(word.load(std::memory_order_acquire));
}

// A quiet cable puts a reader to sleep after a while; a write in between,
// as in the receiver's release loop, keeps it awake.
void BM_LptStatusRead(benchmark::State &state) {
    the_pc();
    for (auto _ : state) {
        dos::outportb(kLpt, 3);
        benchmark::DoNotOptimize(dos::inportb(kLpt + 1));
    }
}

void BM_LptDataRewrite(benchmark::State &state) {
    the_pc();
    for (auto _ : state) dos::outportb(kLpt, 3);
}

void BM_UartMsrRead(benchmark::State &state) {
    the_pc();
    for (auto _ : state) {
        dos::outportb(kCom + hw::UART_MCR, 3);
        benchmark::DoNotOptimize(dos::inportb(kCom + hw::UART_MSR));
    }
}

void BM_UartMcrRewrite(benchmark::State &state) {
    the_pc();
    for (auto _ : state) dos::outportb(kCom + hw::UART_MCR, 3);
}

// The receive ring's index, as the Graph-link wait reads it (with a store
// now and then, as the interrupt handler makes them).
void BM_SharedWordLoad(benchmark::State &state) {
    dos::shared_word word;
    unsigned n = 0;
    for (auto _ : state) {
        if (++n % 1024 == 0) word = static_cast<uint16_t>(n);
        benchmark::DoNotOptimize(word.load());
    }
}

}  // namespace

BENCHMARK(BM_PlainLoad);
BENCHMARK(BM_LptStatusRead);
BENCHMARK(BM_LptDataRewrite);
BENCHMARK(BM_UartMsrRead);
BENCHMARK(BM_UartMcrRewrite);
BENCHMARK(BM_SharedWordLoad);

BENCHMARK_MAIN();
