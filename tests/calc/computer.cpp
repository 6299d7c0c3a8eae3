#include "calc/computer.h"

#include <cstdio>

namespace calctest {

namespace {
constexpr uint8_t A = pc::TwoWireEnd::kLineA;
constexpr uint8_t B = pc::TwoWireEnd::kLineB;
}  // namespace

bool TwoWireComputer::until(const std::function<bool(uint8_t)> &cond,
                            Clock::time_point deadline) {
    while (!cond(end_.low())) {
        if (Clock::now() > deadline) return false;
        end_.wait_change(std::chrono::microseconds(1000));
    }
    return true;
}

bool TwoWireComputer::put(uint8_t byte) {
    const auto deadline = Clock::now() + timeout_;
    for (int k = 0; k < 8; ++k, byte >>= 1) {
        const uint8_t mine = (byte & 1) ? A : B;
        const uint8_t theirs = mine == A ? B : A;
        end_.pull(mine);
        const bool acked = until([&](uint8_t low) { return (low & theirs) != 0; }, deadline);
        end_.pull(0);
        if (!acked || !until([&](uint8_t low) { return (low & theirs) == 0; }, deadline))
            return false;
    }
    return true;
}

bool TwoWireComputer::get(uint8_t &byte) {
    const auto deadline = Clock::now() + timeout_;
    uint8_t data = 0;
    for (int k = 0; k < 8; ++k) {
        uint8_t seen = 0;
        if (!until([&](uint8_t low) { return (seen = low) != 0; }, deadline)) return false;
        const bool one = seen == A;
        data = static_cast<uint8_t>((data >> 1) | (one ? 0x80 : 0));
        end_.pull(one ? B : A);
        const uint8_t theirs = one ? A : B;
        const bool released = until([&](uint8_t low) { return (low & theirs) == 0; }, deadline);
        end_.pull(0);
        if (!released) return false;
    }
    byte = data;
    arrivals.push_back(Clock::now());
    return true;
}

uint16_t sum16(const std::vector<uint8_t> &bytes) {
    uint16_t s = 0;
    for (uint8_t b : bytes) s = static_cast<uint16_t>(s + b);
    return s;
}

bool read_packet(ByteIo &io, Packet &p) {
    uint8_t h[4];
    for (uint8_t &b : h)
        if (!io.get(b)) return false;
    p = Packet{};
    p.id = h[0];
    p.cmd = h[1];
    p.length = static_cast<uint16_t>(h[2] | h[3] << 8);
    if (p.cmd != 0x06 && p.cmd != 0x15) return true;
    p.payload.resize(p.length);
    for (uint8_t &b : p.payload)
        if (!io.get(b)) return false;
    uint8_t c[2];
    if (!io.get(c[0]) || !io.get(c[1])) return false;
    p.checksum = static_cast<uint16_t>(c[0] | c[1] << 8);
    return true;
}

bool write_short(ByteIo &io, uint8_t id, uint8_t cmd, uint8_t len0, uint8_t len1) {
    return io.put(id) && io.put(cmd) && io.put(len0) && io.put(len1);
}

Transcript receive_all(ByteIo &io, uint8_t pc_id, uint8_t backup_type) {
    Transcript t;
    auto fail = [&](const char *what) {
        t.error = what;
        return t;
    };
    auto read = [&](uint8_t want_cmd) {
        Packet p;
        if (!read_packet(io, p)) return false;
        t.packets.push_back(p);
        return p.cmd == want_cmd;
    };
    Packet first;
    if (!read_packet(io, first)) return fail("no first packet");
    t.packets.push_back(first);
    for (;;) {
        const Packet var = t.packets.back();
        if (var.cmd == 0x92) {
            if (!write_short(io, pc_id, 0x56)) return fail("calculator did not take ACK of EOT");
            return t;
        }
        if (var.cmd != 0x06) return fail("expected VAR or EOT");
        const bool backup = var.payload.size() > 2 && var.payload[2] == backup_type;
        if (!write_short(io, pc_id, 0x56)) return fail("calculator did not take ACK of VAR");
        if (!write_short(io, pc_id, 0x09)) return fail("calculator did not take CTS");
        if (!read(0x56)) return fail("expected the calculator's ACK after CTS");
        for (int k = 0; k < (backup ? 3 : 1); ++k) {
            if (!read(0x15)) return fail("expected DATA");
            if (!write_short(io, pc_id, 0x56)) return fail("calculator did not take ACK of DATA");
        }
        if (backup) return t;
        Packet next;
        if (!read_packet(io, next)) return fail("nothing after DATA");
        t.packets.push_back(next);
    }
}

}  // namespace calctest
