// The watchers: a poll loop that prints every change it sees with the time
// since the start, and explains a state once it has lasted kSteady.
#include "linkcheck/watch.h"

#include "platform/registers.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace linkcheck {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kSteady = 500ms;        // a state this old gets its explanation
constexpr auto kPollPause = 100us;     // between reads that found no change
constexpr int kChangesPerSecond = 100; // printed at most; the rest are counted
constexpr auto kDrivePhase = 300ms;    // --drive: pull A, release, pull B, release
constexpr auto kBurstGap = 300ms;      // bytes after a quiet gap start a new burst
constexpr auto kDriveByteEvery = 1s;
constexpr uint8_t kDriveByte = 0x55;

// Time-stamped output, and when to stop.
class Log {
public:
    Log(FILE *out, const WatchOptions &options)
        : out_(out), options_(options), start_(Clock::now()) {}

    bool done(Clock::time_point now) const {
        if (options_.stop && options_.stop->load()) return true;
        return options_.duration.count() > 0 && now - start_ >= options_.duration;
    }
    void line(Clock::time_point at, const std::string &text) const {
        std::fprintf(out_, "%9.3f  %s\n", seconds(at), text.c_str());
        std::fflush(out_);
    }
    void note(const std::string &text) const {
        std::fprintf(out_, "           %s\n", text.c_str());
        std::fflush(out_);
    }
    void say(const std::string &text) const {
        std::fprintf(out_, "linkcheck: %s\n", text.c_str());
        std::fflush(out_);
    }
    double seconds(Clock::time_point at) const {
        return std::chrono::duration<double>(at - start_).count();
    }
    Clock::time_point start() const { return start_; }

private:
    FILE *out_;
    const WatchOptions &options_;
    Clock::time_point start_;
};

// Keeps a flood of changes (a floating input, noise) from scrolling
// everything else away.
class RateLimit {
public:
    bool allow(Clock::time_point now) {
        if (now - window_ >= 1s) {
            window_ = now;
            printed_ = 0;
        }
        if (printed_ < kChangesPerSecond) {
            ++printed_;
            return true;
        }
        ++held_;
        return false;
    }
    // A line for the changes not printed, if any.
    void flush(const Log &log) {
        if (held_ == 0) return;
        log.note("(" + std::to_string(held_) + " more changes not shown)");
        held_ = 0;
    }

private:
    Clock::time_point window_{};
    int printed_ = 0;
    long held_ = 0;
};

std::string counted(long n, const char *noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::string levels(uint8_t low) {
    return std::string("A ") + (low & kLineA ? "low " : "high") + "  B " +
           (low & kLineB ? "low" : "high");
}

const char *line_name(uint8_t line) { return line == kLineA ? "A" : "B"; }

// --- Two-wire lines on a parallel port and on a UART's modem lines ----------

// As Grabvar drives and senses them (kParallelWiring, kModemWiring).
class ParallelTwoWire : public TwoWire {
public:
    explicit ParallelTwoWire(pc::ParallelLines &pins) : pins_(pins) {}
    void pull(uint8_t lines) override { pins_.write_data(pc::kParallelWiring.drive(lines)); }
    uint8_t low() override { return pc::kParallelWiring.low_in(pins_.read_status()); }

private:
    pc::ParallelLines &pins_;
};

class ModemTwoWire : public TwoWire {
public:
    explicit ModemTwoWire(pc::SerialLine &line) : line_(line) {}
    void pull(uint8_t lines) override { line_.set_outputs(pc::kModemWiring.drive(lines)); }
    uint8_t low() override { return pc::kModemWiring.low_in(line_.inputs()); }

private:
    pc::SerialLine &line_;
};

// --- Drive: this end pulls each line in turn --------------------------------

class Driver {
public:
    explicit Driver(TwoWire &lines) : lines_(lines) {}

    // Moves to the next phase when the current one has run its time; a pull
    // phase that ends is judged by the last reading.
    void step(Clock::time_point now, uint8_t last_low, const Log &log) {
        if (started_ && now - phase_start_ < kDrivePhase) return;
        if (started_ && pulled() != 0) {
            const std::string finding = drive_finding(pulled(), last_low);
            std::string &previous = pulled() == kLineA ? said_a_ : said_b_;
            if (finding != previous) log.note(finding);
            previous = finding;
        }
        phase_ = started_ ? (phase_ + 1) % 4 : 0;
        started_ = true;
        phase_start_ = now;
        lines_.pull(pulled());
    }

private:
    uint8_t pulled() const { return phase_ == 0 ? kLineA : phase_ == 2 ? kLineB : 0; }

    TwoWire &lines_;
    bool started_ = false;
    int phase_ = 0;
    Clock::time_point phase_start_{};
    std::string said_a_, said_b_;
};

}  // namespace

std::unique_ptr<TwoWire> two_wire_on(pc::Connection &connection) {
    if (connection.parallel) return std::make_unique<ParallelTwoWire>(*connection.parallel);
    return std::make_unique<ModemTwoWire>(*connection.serial);
}

const char *lines_finding(uint8_t low) {
    switch (low & (kLineA | kLineB)) {
    case 0:
        return "both lines high: the cable is idle; press Send on the calculator and a line "
               "must go low";
    case kLineA:
        return "only line A low: the calculator has started to send and waits for an answer "
               "(the cable works: start Grabvar), or line A is shorted to ground";
    case kLineB:
        return "only line B low: the calculator has started to send and waits for an answer "
               "(the cable works: start Grabvar), or line B is shorted to ground";
    default:
        return "both lines low: the cable is not in the calculator, or its wires are swapped";
    }
}

std::string drive_finding(uint8_t pulled, uint8_t low) {
    const uint8_t other = pulled == kLineA ? kLineB : kLineA;
    const std::string x = line_name(pulled), y = line_name(other);
    low &= kLineA | kLineB;
    if (low == pulled) return "pulling line " + x + " reads it low: line " + x + " is wired right";
    if (low == other)
        return "pulling line " + x + " reads line " + y + " low: lines A and B are swapped";
    if (low == 0)
        return "pulling line " + x + " reads nothing low: line " + x +
               " does not reach the port's input (an open wire or a wrong pin)";
    return "pulling line " + x + " reads both lines low: A and B are shorted together, or the "
           "other end pulls line " + y;
}

std::string bytes_finding(const std::vector<uint8_t> &burst) {
    const char *model = nullptr;
    if (!burst.empty()) {
        switch (burst[0]) {
        case 0x82: case 0x02: model = "TI-82"; break;
        case 0x83: case 0x03: model = "TI-83"; break;
        case 0x73: case 0x23: model = "TI-83 Plus or TI-84 Plus"; break;
        case 0x85: case 0x05: model = "TI-85"; break;
        default: break;
        }
    }
    if (!model || burst.size() < 2)
        return "bytes arrive, but not as a calculator's packet starts: a wrong speed, noise, or "
               "another device on the port";
    const std::string m = model;
    switch (burst[1]) {
    case 0x06: return "a " + m + " sends a variable header: the cable works; start Grabvar to receive";
    case 0x92: return "a " + m + " ends its transmission";
    default: {
        char cmd[8];
        std::snprintf(cmd, sizeof cmd, "0x%02X", burst[1]);
        return "a " + m + " sends a packet (command " + cmd + "): the cable works";
    }
    }
}

void watch_two_wire(TwoWire &lines, const WatchOptions &options, FILE *out) {
    const Log log(out, options);
    lines.pull(0);
    std::fprintf(out, "     time  lines\n");
    Clock::time_point now = Clock::now();
    uint8_t last = lines.low();
    log.line(now, levels(last));
    Clock::time_point since = now;
    bool explained = false;
    long changes = 0;
    long went_low[2] = {0, 0};
    RateLimit limit;
    Driver driver(lines);

    while (!log.done(now = Clock::now())) {
        if (options.drive) driver.step(now, last, log);
        const uint8_t low = lines.low();
        now = Clock::now();
        if (low != last) {
            ++changes;
            if ((low & kLineA) && !(last & kLineA)) ++went_low[0];
            if ((low & kLineB) && !(last & kLineB)) ++went_low[1];
            if (limit.allow(now)) log.line(now, levels(low));
            last = low;
            since = now;
            explained = false;
            continue;
        }
        if (!explained && now - since >= kSteady) {
            limit.flush(log);
            if (!options.drive) log.note(lines_finding(low));
            explained = true;
        }
        std::this_thread::sleep_for(kPollPause);
    }
    lines.pull(0);
    limit.flush(log);

    char summary[160];
    std::snprintf(summary, sizeof summary, "%s in %.1f s; line A went low %s, line B %s",
                  counted(changes, "change").c_str(), log.seconds(now),
                  counted(went_low[0], "time").c_str(), counted(went_low[1], "time").c_str());
    log.say(summary);
    if (changes == 0 && !options.drive)
        log.say("no line changed: if the calculator sent, its signal does not reach this port "
                "(check T8 and GRABVAR_PORTS; linkcheck --list shows the ports)");
}

namespace {

std::string modem_levels(uint8_t msr) {
    auto on = [&](uint8_t bit) { return msr & bit ? "on " : "off"; };
    std::string text = std::string("DCD ") + on(hw::UART_MSR_DCD) + "  DSR " +
                       on(hw::UART_MSR_DSR) + "  CTS " + on(hw::UART_MSR_CTS);
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

std::string hex_bytes(const std::vector<uint8_t> &bytes, size_t from, size_t to) {
    std::string text;
    char b[4];
    for (size_t k = from; k < to; ++k) {
        std::snprintf(b, sizeof b, "%s%02X", k == from ? "" : " ", bytes[k]);
        text += b;
    }
    return text;
}

// Bytes from the line's reader thread; shared, since the reader may outlive
// the watch.
struct Inbox {
    std::mutex mutex;
    std::vector<uint8_t> bytes;
};

}  // namespace

void watch_graph_link(pc::SerialLine &line, const GraphLinkInfo &info,
                      const WatchOptions &options, FILE *out) {
    const Log log(out, options);
    auto inbox = std::make_shared<Inbox>();
    line.attach([inbox](uint8_t byte) {
        std::lock_guard<std::mutex> lock(inbox->mutex);
        inbox->bytes.push_back(byte);
    });
    // 9600 baud (divisor 12), 8 data bits, no parity, 1 stop bit; DTR and
    // RTS raised, as Grabvar sets the port up.
    line.configure({hw::UART_CLOCK / 12, 12, hw::UART_LCR_WLEN8});
    line.set_outputs(pc::kModemOutputs);

    constexpr uint8_t kWatched = hw::UART_MSR_DCD | hw::UART_MSR_DSR | hw::UART_MSR_CTS;
    std::fprintf(out, "     time  modem lines, and bytes received (<-) or sent (->)\n");
    Clock::time_point now = Clock::now();
    uint8_t last = line.inputs() & kWatched;
    log.line(now, modem_levels(last));
    Clock::time_point since = now;
    bool explained = false;
    std::vector<uint8_t> burst;
    bool burst_explained = false;
    Clock::time_point last_byte{};
    Clock::time_point last_sent = now - kDriveByteEvery;
    long received = 0;

    while (!log.done(now = Clock::now())) {
        const uint8_t msr = line.inputs() & kWatched;
        if (msr != last) {
            log.line(now, modem_levels(msr));
            last = msr;
            since = now;
            explained = false;
        } else if (!explained && now - since >= kSteady) {
            if (!(msr & hw::UART_MSR_DCD)) {
                if (info.local)
                    log.note("no carrier (DCD off), which :local makes Grabvar read as present");
                else if (!info.local_hint.empty())
                    log.note("no carrier (DCD off): Grabvar sends nothing without it; bind the "
                             "port with :local (" + info.local_hint + ")");
                else
                    log.note("no carrier (DCD off): Grabvar sends nothing without it");
            }
            explained = true;
        }

        std::vector<uint8_t> got;
        {
            std::lock_guard<std::mutex> lock(inbox->mutex);
            got.swap(inbox->bytes);
        }
        if (!got.empty()) {
            if (burst.empty() || now - last_byte >= kBurstGap) {
                burst.clear();
                burst_explained = false;
            }
            last_byte = now;
            received += static_cast<long>(got.size());
            for (size_t k = 0; k < got.size(); k += 16)
                log.line(now, "<- " + hex_bytes(got, k, std::min(got.size(), k + 16)));
            burst.insert(burst.end(), got.begin(), got.end());
            if (!burst_explained && burst.size() >= 2) {
                log.note(bytes_finding(burst));
                burst_explained = true;
            }
        }

        if (options.drive && now - last_sent >= kDriveByteEvery) {
            line.transmit(kDriveByte);
            log.line(now, "-> " + hex_bytes({kDriveByte}, 0, 1));
            last_sent = now;
        }
        std::this_thread::sleep_for(1ms);
    }

    char summary[96];
    std::snprintf(summary, sizeof summary, "%s received in %.1f s",
                  counted(received, "byte").c_str(), log.seconds(now));
    log.say(summary);
    if (received == 0)
        log.say("nothing arrived: if the calculator sent, its bytes do not reach this port "
                "(check T8 and GRABVAR_PORTS; linkcheck --list shows the ports)");
}

}  // namespace linkcheck
