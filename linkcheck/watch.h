// Watching a cable as Grabvar would see it: the two link lines' levels and
// their changes, or the Graph link's modem lines and the bytes that arrive,
// each time-stamped, with a one-line explanation of what a steady state
// usually means.
#ifndef GRABVAR_LINKCHECK_WATCH_H
#define GRABVAR_LINKCHECK_WATCH_H

#include "connectors/lines.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace linkcheck {

constexpr uint8_t kLineA = pc::TwoWireEnd::kLineA;
constexpr uint8_t kLineB = pc::TwoWireEnd::kLineB;

struct WatchOptions {
    // Two-wire: pull line A, then line B, in turn; Graph link: send 0x55
    // once a second. Off, nothing is sent to the calculator.
    bool drive = false;
    std::chrono::milliseconds duration{0};  // 0: until stop is set
    const std::atomic<bool> *stop = nullptr;
};

// The two link lines of a two-wire cable, as Grabvar drives and senses them
// through a parallel port's pins or a UART's modem lines.
class TwoWire {
public:
    virtual ~TwoWire() = default;
    // The lines (kLineA | kLineB) this end pulls low from now on.
    virtual void pull(uint8_t lines) = 0;
    // The lines that read low now.
    virtual uint8_t low() = 0;
};

// The two-wire lines of an opened connection: its parallel pins, else its
// UART's modem lines.
std::unique_ptr<TwoWire> two_wire_on(pc::Connection &connection);

void watch_two_wire(TwoWire &lines, const WatchOptions &options, FILE *out);

struct GraphLinkInfo {
    bool local = false;        // the binding carries :local (DCD reads present for Grabvar)
    std::string local_hint;    // the binding to suggest when there is no carrier; empty when
                               // the binding takes no :local
};

void watch_graph_link(pc::SerialLine &line, const GraphLinkInfo &info,
                      const WatchOptions &options, FILE *out);

// What a steady state of the two lines usually means (low: the lines that
// read low).
const char *lines_finding(uint8_t low);
// What reading low while this end pulls the single line pulled means.
std::string drive_finding(uint8_t pulled, uint8_t low);
// What a burst of bytes from the Graph link is (at least its first two).
std::string bytes_finding(const std::vector<uint8_t> &burst);

}  // namespace linkcheck

#endif
