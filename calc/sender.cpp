#include "calc/sender.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace calc {

namespace {

// The length bytes a real calculator leaves in its ACK and EOT packets.
constexpr uint8_t kLeftovers[2] = {0xE8, 0x03};

// After a wrong byte the reply is known to be wrong; the rest of it is
// waited for only this long, for the message.
constexpr std::chrono::milliseconds kRestOfWrongReply{3000};

std::string hex(const uint8_t *b, size_t n) {
    std::string s;
    for (size_t k = 0; k < n; ++k) {
        char h[4];
        std::snprintf(h, sizeof h, k ? " %02X" : "%02X", b[k]);
        s += h;
    }
    return s;
}

std::string seconds(std::chrono::milliseconds t) {
    char s[32];
    std::snprintf(s, sizeof s, "%g s", static_cast<double>(t.count()) / 1000.0);
    return s;
}

class Conversation {
public:
    Conversation(Link &link, Model model, const SendOptions &options)
        : link_(link), model_(model), pc_(pc_id(model)), opt_(options) {}

    bool variable(const Variable &v);
    bool end_of_transmission();
    const std::string &error() const { return error_; }
    // The rejection code of the last variable's SKP; 0 when it was taken.
    uint8_t rejected() const { return rejected_; }

private:
    bool send_packet(uint8_t cmd, const std::vector<uint8_t> &payload, const std::string &what);
    bool send_short(uint8_t cmd, const std::string &what);
    bool send_bytes(const std::vector<uint8_t> &packet, const std::string &what,
                    size_t data_from, size_t data_to);
    bool stall(const std::string &what);
    bool expect(uint8_t cmd, const char *name, const std::string &after, bool skip_allowed = false);
    bool rest_of_skip(const std::string &after, Clock::time_point deadline);
    bool fail(const std::string &message) {
        error_ = message;
        return false;
    }

    Link &link_;
    Model model_;
    uint8_t pc_;
    const SendOptions &opt_;
    int packets_ = 0;       // VAR and DATA packets sent
    long data_bytes_ = 0;   // DATA payload bytes sent
    bool stalled_ = false;
    uint8_t rejected_ = 0;
    std::string error_;
};

const char *rejection(uint8_t code) {
    switch (code) {
    case kRejectExit: return "exit";
    case kRejectSkip: return "skip";
    case kRejectMemory: return "out of memory";
    default: return "unknown";
    }
}

bool Conversation::variable(const Variable &v) {
    const std::string name = display_name(model_, v);
    const std::string var = "VAR of " + name;
    if (!send_packet(kCmdVar, v.header, var)) return false;
    if (!expect(kCmdAck, "ACK", "after " + var)) return false;
    // The computer may ask its user about overwriting before this CTS, or
    // decline the variable.
    if (!expect(kCmdCts, "CTS", "after " + var, true)) return false;
    if (rejected_) return send_short(kCmdAck, "ACK of SKP for " + name);
    if (!send_short(kCmdAck, "ACK of CTS for " + name)) return false;
    for (size_t k = 0; k < v.data.size(); ++k) {
        const std::string data =
            (v.backup() ? "DATA " + std::to_string(k + 1) : std::string("DATA")) + " of " + name;
        if (!send_packet(kCmdData, v.data[k], data)) return false;
        if (!expect(kCmdAck, "ACK", "after " + data)) return false;
    }
    return true;
}

bool Conversation::end_of_transmission() {
    return send_short(kCmdEot, "EOT") && expect(kCmdAck, "ACK", "after EOT");
}

bool Conversation::send_packet(uint8_t cmd, const std::vector<uint8_t> &payload,
                               const std::string &what) {
    auto len = static_cast<uint16_t>(payload.size());
    ++packets_;
    if (packets_ == opt_.faults.wrong_length_packet) len = opt_.faults.wrong_length;
    std::vector<uint8_t> p = {static_cast<uint8_t>(model_), cmd,
                              static_cast<uint8_t>(len & 0xFF), static_cast<uint8_t>(len >> 8)};
    p.insert(p.end(), payload.begin(), payload.end());
    uint16_t sum = 0;
    for (uint8_t c : payload) sum = static_cast<uint16_t>(sum + c);
    if (packets_ == opt_.faults.bad_checksum_packet) sum ^= 0xFFFF;
    p.push_back(static_cast<uint8_t>(sum & 0xFF));
    p.push_back(static_cast<uint8_t>(sum >> 8));
    if (cmd == kCmdData) return send_bytes(p, what, 4, 4 + payload.size());
    return send_bytes(p, what, 0, 0);
}

bool Conversation::send_short(uint8_t cmd, const std::string &what) {
    const bool garbage = opt_.faults.leftovers;
    return send_bytes({static_cast<uint8_t>(model_), cmd, garbage ? kLeftovers[0] : uint8_t{0},
                       garbage ? kLeftovers[1] : uint8_t{0}},
                      what, 0, 0);
}

// Sends packet; bytes [data_from, data_to) are DATA payload, which counts
// towards a stall.
bool Conversation::send_bytes(const std::vector<uint8_t> &packet, const std::string &what,
                              size_t data_from, size_t data_to) {
    for (size_t k = 0; k < packet.size(); ++k) {
        const bool in_data = k >= data_from && k < data_to;
        // A stall may fall before any payload byte or right after the last.
        const bool fault_point = in_data || (k == data_to && data_to > data_from);
        if (fault_point && data_bytes_ == opt_.faults.hang_up_after)
            return fail("hung up after " + std::to_string(data_bytes_) + " data bytes, in " + what);
        if (fault_point && !stalled_ && data_bytes_ == opt_.faults.stall_after && !stall(what))
            return false;
        if (!link_.send(packet[k], Clock::now() + opt_.timeout)) {
            const std::string why = link_.failure();
            if (!why.empty()) return fail("sending " + what + ": " + why);
            return fail("timed out after " + seconds(opt_.timeout) + " sending " + what +
                        ": the receiver took " + std::to_string(k) + " of " +
                        std::to_string(packet.size()) + " bytes");
        }
        if (in_data) ++data_bytes_;
    }
    return true;
}

bool Conversation::stall(const std::string &what) {
    stalled_ = true;
    if (opt_.faults.stall_pause.count() > 0) {
        std::this_thread::sleep_for(opt_.faults.stall_pause);
        return true;
    }
    std::this_thread::sleep_for(opt_.timeout);
    return fail("timed out after " + seconds(opt_.timeout) + ": stalled after " +
                std::to_string(data_bytes_) + " data bytes, in " + what);
}

// Receives the computer's 4-byte reply: cmd with a zero length or, where
// skip_allowed, the head of SKP, whose rest is then read.
bool Conversation::expect(uint8_t cmd, const char *name, const std::string &after,
                          bool skip_allowed) {
    const uint8_t want[4] = {pc_, cmd, 0, 0};
    const uint8_t skip[4] = {pc_, kCmdSkp, 1, 0};
    uint8_t got[4];
    size_t n = 0;
    bool wrong = false, skipping = skip_allowed;
    rejected_ = 0;
    auto deadline = Clock::now() + opt_.timeout;
    while (n < 4 && link_.receive(got[n], deadline)) {
        if (got[n] != skip[n]) skipping = false;
        if (got[n] != want[n] && !skipping && !wrong) {
            wrong = true;
            deadline = std::min(deadline, Clock::now() + kRestOfWrongReply);
        }
        ++n;
    }
    if (n == 4 && skipping) return rest_of_skip(after, deadline);
    if (n == 4 && !wrong) return true;

    const std::string expected = std::string(name) + " " + hex(want, 4) + " " + after;
    const std::string why = link_.failure();
    if (!why.empty())
        return fail("expected " + expected + ", got " + (n ? hex(got, n) : "nothing") + " (" +
                    why + ")");
    if (n == 4) return fail("expected " + expected + ", got " + hex(got, 4));
    if (wrong) return fail("expected " + expected + ", got " + hex(got, n) + " and then nothing");
    return fail("timed out after " + seconds(opt_.timeout) + " waiting for " + expected +
                (n ? ", got " + hex(got, n) : std::string()));
}

// SKP's rejection code and checksum, after its head.
bool Conversation::rest_of_skip(const std::string &after, Clock::time_point deadline) {
    uint8_t rest[3];
    size_t n = 0;
    while (n < 3 && link_.receive(rest[n], deadline)) ++n;
    const uint8_t head[4] = {pc_, kCmdSkp, 1, 0};
    std::string got = hex(head, 4) + (n ? " " + hex(rest, n) : std::string());
    const std::string why = link_.failure();
    if (n < 3)
        return fail("timed out after " + seconds(opt_.timeout) + " waiting for the rest of SKP " +
                    after + ", got " + got + (why.empty() ? "" : " (" + why + ")"));
    if (rest[1] != rest[0] || rest[2] != 0)
        return fail("SKP " + after + " with a wrong checksum: " + got);
    if (rest[0] < kRejectExit || rest[0] > kRejectMemory)
        return fail("SKP " + after + " with rejection code " + std::to_string(rest[0]) +
                    ", not 1 to 3: " + got);
    rejected_ = rest[0];
    return true;
}

}  // namespace

SendResult send_variables(Link &link, Model model, const std::vector<Variable> &vars,
                          const SendOptions &options,
                          const std::function<void(const Variable &)> &sent,
                          const std::function<void(const Variable &)> &declined) {
    SendResult r;
    if (vars.empty()) {
        r.error = "nothing to send";
        return r;
    }
    for (size_t k = 0; k + 1 < vars.size(); ++k) {
        if (vars[k].backup()) {
            r.error = "a backup ends the transfer, so it must come last";
            return r;
        }
    }
    Conversation c(link, model, options);
    for (const Variable &v : vars) {
        if (!c.variable(v)) {
            r.error = c.error();
            return r;
        }
        if (!c.rejected()) {
            if (sent) sent(v);
            continue;
        }
        if (c.rejected() != kRejectSkip) {
            r.error = "the computer ended the transfer at " + display_name(model, v) +
                      " (SKP, rejection code " + std::to_string(c.rejected()) + ": " +
                      rejection(c.rejected()) + ")";
            return r;
        }
        if (declined) declined(v);
    }
    if (!vars.back().backup() && !c.end_of_transmission()) {
        r.error = c.error();
        return r;
    }
    r.ok = true;
    return r;
}

}  // namespace calc
