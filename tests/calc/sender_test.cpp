// The calculator's packet sequence against a computer side scripted in the
// test, over an in-process two-wire cable.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "calc/computer.h"
#include "calc/link.h"
#include "calc/sender.h"
#include "calc/synth.h"
#include "doubles/byteline.h"
#include "connectors/cable.h"
#include "doubles/cable_pair.h"

using namespace std::chrono_literals;
using calc::Model;
using calctest::Packet;

namespace {

constexpr auto kGenerous = 20s;  // only bounds a failing test

calc::Variable var(Model m, uint8_t type, const std::string &name, uint16_t size) {
    calc::Variable v;
    std::string why;
    EXPECT_TRUE(calc::make_variable(m, type, name, size, v, &why)) << why;
    return v;
}

// A calculator sending on its own thread, and the test as the computer.
class Exchange {
public:
    explicit Exchange(Model model, calc::SendOptions options = {})
        : model_(model), options_(options), link_(pair_.calculator()),
          computer_(pair_.computer(), std::chrono::duration_cast<std::chrono::milliseconds>(kGenerous)) {}

    void start(std::vector<calc::Variable> vars) {
        vars_ = std::move(vars);
        result_ = std::async(std::launch::async, [this] {
            return calc::send_variables(
                link_, model_, vars_, options_, [this](const calc::Variable &) { ++acknowledged_; },
                [this](const calc::Variable &) { ++declined_; });
        });
    }
    calc::SendResult result() { return result_.get(); }
    calctest::TwoWireComputer &computer() { return computer_; }
    int acknowledged() const { return acknowledged_; }
    int declined() const { return declined_; }

private:
    Model model_;
    calc::SendOptions options_;
    doubles::CablePair pair_;
    calc::TwoWireLink link_;
    calctest::TwoWireComputer computer_;
    std::vector<calc::Variable> vars_;
    std::atomic<int> acknowledged_{0};
    std::atomic<int> declined_{0};
    std::future<calc::SendResult> result_;
};

void expect_var(const Packet &p, Model m, const calc::Variable &v) {
    EXPECT_EQ(p.id, static_cast<uint8_t>(m));
    EXPECT_EQ(p.cmd, 0x06);
    EXPECT_EQ(p.length, v.header.size());
    EXPECT_EQ(p.payload, v.header);
    EXPECT_EQ(p.checksum, calctest::sum16(v.header));
}

void expect_data(const Packet &p, Model m, const std::vector<uint8_t> &data) {
    EXPECT_EQ(p.id, static_cast<uint8_t>(m));
    EXPECT_EQ(p.cmd, 0x15);
    EXPECT_EQ(p.length, data.size());
    EXPECT_EQ(p.payload, data);
    EXPECT_EQ(p.checksum, calctest::sum16(data));
}

void expect_short(const Packet &p, Model m, uint8_t cmd) {
    EXPECT_EQ(p.id, static_cast<uint8_t>(m));
    EXPECT_EQ(p.cmd, cmd);
    EXPECT_EQ(p.length, 0);
}

struct ModelCase {
    Model model;
    uint8_t pc_id;
    uint8_t program_type;
    uint8_t backup_type;
};

class EachModel : public ::testing::TestWithParam<ModelCase> {};

INSTANTIATE_TEST_SUITE_P(Models, EachModel,
                         ::testing::Values(ModelCase{Model::TI82, 0x02, 0x05, 0x0F},
                                           ModelCase{Model::TI83, 0x03, 0x05, 0x13},
                                           ModelCase{Model::TI83P, 0x23, 0x05, 0x13},
                                           ModelCase{Model::TI85, 0x05, 0x12, 0x1D}));

}  // namespace

TEST_P(EachModel, OneAndTwoVariablesFollowTheSequenceAndEndWithEot) {
    const ModelCase c = GetParam();
    for (size_t count : {1, 2}) {
        SCOPED_TRACE(count);
        std::vector<calc::Variable> vars = {var(c.model, c.program_type, "PROG", 20)};
        if (count == 2) vars.push_back(var(c.model, 0x00, "X", 0));  // an empty DATA packet
        Exchange x(c.model);
        x.start(vars);
        const auto t = calctest::receive_all(x.computer(), c.pc_id, c.backup_type);
        const auto r = x.result();
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(t.error, "");
        EXPECT_EQ(x.acknowledged(), static_cast<int>(count));
        // Per variable: VAR, the calculator's ACK after CTS, DATA; then EOT.
        ASSERT_EQ(t.packets.size(), 3 * count + 1);
        for (size_t k = 0; k < count; ++k) {
            expect_var(t.packets[3 * k], c.model, vars[k]);
            expect_short(t.packets[3 * k + 1], c.model, 0x56);
            expect_data(t.packets[3 * k + 2], c.model, vars[k].data[0]);
        }
        expect_short(t.packets.back(), c.model, 0x92);
    }
}

TEST_P(EachModel, BackupSendsThreeDataPacketsAndNoEot) {
    const ModelCase c = GetParam();
    const calc::Variable b = calc::make_backup(c.model, 300, 40, 7);
    ASSERT_EQ(b.type_id(), c.backup_type);
    Exchange x(c.model);
    x.start({b});
    const auto t = calctest::receive_all(x.computer(), c.pc_id, c.backup_type);
    const auto r = x.result();
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(t.error, "");
    ASSERT_EQ(t.packets.size(), 5u);
    expect_var(t.packets[0], c.model, b);
    EXPECT_EQ(t.packets[0].length, 9);
    expect_short(t.packets[1], c.model, 0x56);
    for (int k = 0; k < 3; ++k) expect_data(t.packets[2 + k], c.model, b.data[k]);
    EXPECT_EQ(t.packets[2].length, 300);
    EXPECT_EQ(t.packets[3].length, 40);
    EXPECT_EQ(t.packets[4].length, 7);
    // Nothing follows the last ACK: the calculator has finished.
    EXPECT_EQ(x.acknowledged(), 1);
}

TEST(Sender, WrongRepliesNameWhatWasExpectedAndWhatCame) {
    struct Case {
        const char *what;
        std::vector<uint8_t> reply;  // the receiver's answer to VAR
        const char *message;
    };
    const Case cases[] = {
        {"CTS for ACK", {0x02, 0x09, 0x00, 0x00},
         "expected ACK 02 56 00 00 after VAR of PROG, got 02 09 00 00"},
        {"wrong machine ID", {0x03, 0x56, 0x00, 0x00},
         "expected ACK 02 56 00 00 after VAR of PROG, got 03 56 00 00"},
        {"length not zero", {0x02, 0x56, 0x01, 0x00},
         "expected ACK 02 56 00 00 after VAR of PROG, got 02 56 01 00"},
        {"ACK where CTS is due", {0x02, 0x56, 0x00, 0x00, 0x02, 0x56, 0x00, 0x00},
         "expected CTS 02 09 00 00 after VAR of PROG, got 02 56 00 00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Exchange x(Model::TI82);
        x.start({var(Model::TI82, 0x05, "PROG", 20)});
        Packet p;
        ASSERT_TRUE(calctest::read_packet(x.computer(), p));
        for (uint8_t b : c.reply) ASSERT_TRUE(x.computer().put(b));
        const auto r = x.result();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.message);
    }
}

namespace {

// The computer's SKP: machine ID 0x23, command, length 1, the rejection
// code and its checksum.
bool write_skip(calctest::ByteIo &io, uint8_t code, uint8_t checksum) {
    for (uint8_t b : {uint8_t{0x23}, uint8_t{0x36}, uint8_t{0x01}, uint8_t{0x00}, code, checksum,
                      uint8_t{0x00}})
        if (!io.put(b)) return false;
    return true;
}

}  // namespace

// In place of CTS the computer declines a variable with SKP: the calculator
// acknowledges it and, for code 2 (skip), sends the next variable; a
// declined backup ends the transfer.
TEST(Sender, SkipDeclinesOneVariableAndGoesOn) {
    const calc::Variable app = var(Model::TI83P, 0x24, "", 40);
    const calc::Variable prog = var(Model::TI83P, 0x05, "PROG", 20);
    Exchange x(Model::TI83P);
    x.start({app, prog});
    Packet p;
    ASSERT_TRUE(calctest::read_packet(x.computer(), p));
    expect_var(p, Model::TI83P, app);
    EXPECT_EQ(p.length, 10);
    ASSERT_TRUE(calctest::write_short(x.computer(), 0x23, 0x56));
    ASSERT_TRUE(write_skip(x.computer(), 0x02, 0x02));
    ASSERT_TRUE(calctest::read_packet(x.computer(), p));
    expect_short(p, Model::TI83P, 0x56);
    // The rest runs as usual: the program, then EOT.
    const auto t = calctest::receive_all(x.computer(), 0x23, 0x13);
    const auto r = x.result();
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(t.error, "");
    ASSERT_EQ(t.packets.size(), 4u);
    expect_var(t.packets[0], Model::TI83P, prog);
    expect_data(t.packets[2], Model::TI83P, prog.data[0]);
    expect_short(t.packets[3], Model::TI83P, 0x92);
    EXPECT_EQ(x.declined(), 1);
    EXPECT_EQ(x.acknowledged(), 1);

    Exchange b(Model::TI83P);
    b.start({calc::make_backup(Model::TI83P, 30, 2, 1)});
    ASSERT_TRUE(calctest::read_packet(b.computer(), p));
    ASSERT_TRUE(calctest::write_short(b.computer(), 0x23, 0x56));
    ASSERT_TRUE(write_skip(b.computer(), 0x02, 0x02));
    ASSERT_TRUE(calctest::read_packet(b.computer(), p));
    expect_short(p, Model::TI83P, 0x56);
    const auto rb = b.result();
    EXPECT_TRUE(rb.ok) << rb.error;
    EXPECT_EQ(b.declined(), 1);
    b.computer().set_timeout(200ms);
    uint8_t byte;
    EXPECT_FALSE(b.computer().get(byte)) << "nothing follows a declined backup";
}

TEST(Sender, OtherSkipRepliesEndTheTransferOrAreWrong) {
    struct Case {
        uint8_t code, checksum;
        bool acknowledged;  // the calculator answers the SKP
        const char *error;
    };
    const Case cases[] = {
        {0x01, 0x01, true,
         "the computer ended the transfer at PROG (SKP, rejection code 1: exit)"},
        {0x03, 0x03, true,
         "the computer ended the transfer at PROG (SKP, rejection code 3: out of memory)"},
        {0x02, 0x05, false,
         "SKP after VAR of PROG with a wrong checksum: 23 36 01 00 02 05 00"},
        {0x07, 0x07, false,
         "SKP after VAR of PROG with rejection code 7, not 1 to 3: 23 36 01 00 07 07 00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        Exchange x(Model::TI83P);
        x.start({var(Model::TI83P, 0x05, "PROG", 20), var(Model::TI83P, 0x05, "NEXT", 2)});
        Packet p;
        ASSERT_TRUE(calctest::read_packet(x.computer(), p));
        ASSERT_TRUE(calctest::write_short(x.computer(), 0x23, 0x56));
        ASSERT_TRUE(write_skip(x.computer(), c.code, c.checksum));
        if (c.acknowledged) {
            ASSERT_TRUE(calctest::read_packet(x.computer(), p));
            expect_short(p, Model::TI83P, 0x56);
        }
        const auto r = x.result();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(x.declined(), 0);
        x.computer().set_timeout(200ms);
        uint8_t byte;
        EXPECT_FALSE(x.computer().get(byte)) << "nothing more is sent";
    }
}

TEST(Sender, SilentReceiverTimesOutWithinTheTimeout) {
    calc::SendOptions o;
    o.timeout = 1000ms;
    Exchange x(Model::TI83, o);
    const auto start = calctest::Clock::now();
    x.start({var(Model::TI83, 0x05, "PROG", 20)});
    Packet p;
    ASSERT_TRUE(calctest::read_packet(x.computer(), p));
    const auto r = x.result();
    const auto took = calctest::Clock::now() - start;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "timed out after 1 s waiting for ACK 03 56 00 00 after VAR of PROG");
    EXPECT_GE(took, 1000ms);
    EXPECT_LT(took, 15s);
}

TEST(Sender, ReceiverThatStopsTakingBitsTimesOut) {
    calc::SendOptions o;
    o.timeout = 1000ms;
    Exchange x(Model::TI82, o);
    x.start({var(Model::TI82, 0x05, "PROG", 20)});
    uint8_t b;
    ASSERT_TRUE(x.computer().get(b));
    ASSERT_TRUE(x.computer().get(b));
    const auto r = x.result();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "timed out after 1 s sending VAR of PROG: the receiver took 2 of 17 bytes");
}

TEST(Sender, TimeoutWaitingForCtsAfterAck) {
    // The computer may take long between its ACK and CTS, but not for ever.
    calc::SendOptions o;
    o.timeout = 1000ms;
    Exchange x(Model::TI85, o);
    x.start({var(Model::TI85, 0x12, "PROG", 20)});
    Packet p;
    ASSERT_TRUE(calctest::read_packet(x.computer(), p));
    ASSERT_TRUE(calctest::write_short(x.computer(), 0x05, 0x56));
    const auto r = x.result();
    EXPECT_EQ(r.error, "timed out after 1 s waiting for CTS 05 09 00 00 after VAR of PROG");
}

TEST(Sender, BadChecksumBreaksOnlyThePacketNamed) {
    const std::vector<calc::Variable> vars = {var(Model::TI83, 0x05, "ONE", 30),
                                              var(Model::TI83, 0x06, "TWO", 12)};
    // Packets the calculator checksums, in order: VAR 1, DATA 1, VAR 2, DATA 2.
    const std::vector<uint8_t> payload_of[] = {vars[0].header, vars[0].data[0], vars[1].header,
                                               vars[1].data[0]};
    for (int bad = 1; bad <= 4; ++bad) {
        SCOPED_TRACE(bad);
        calc::SendOptions o;
        o.faults.bad_checksum_packet = bad;
        Exchange x(Model::TI83, o);
        x.start(vars);
        const auto t = calctest::receive_all(x.computer(), 0x03, 0x13);
        ASSERT_TRUE(x.result().ok);
        int seen = 0;
        for (const Packet &p : t.packets) {
            if (p.cmd != 0x06 && p.cmd != 0x15) continue;
            ++seen;
            EXPECT_EQ(p.payload, payload_of[seen - 1]);
            if (seen == bad)
                EXPECT_NE(p.checksum, calctest::sum16(p.payload));
            else
                EXPECT_EQ(p.checksum, calctest::sum16(p.payload));
        }
        EXPECT_EQ(seen, 4);
    }
}

TEST(Sender, LeftoversFillTheLengthFieldsOfAckAndEot) {
    calc::SendOptions o;
    o.faults.leftovers = true;
    Exchange x(Model::TI82, o);
    x.start({var(Model::TI82, 0x05, "PROG", 20)});
    const auto t = calctest::receive_all(x.computer(), 0x02, 0x0F);
    ASSERT_TRUE(x.result().ok);
    ASSERT_EQ(t.packets.size(), 4u);
    EXPECT_EQ(t.packets[1].cmd, 0x56);
    EXPECT_NE(t.packets[1].length, 0);
    EXPECT_EQ(t.packets[3].cmd, 0x92);
    EXPECT_NE(t.packets[3].length, 0);
    // VAR and DATA keep their true lengths.
    EXPECT_EQ(t.packets[0].length, 11);
    EXPECT_EQ(t.packets[2].length, 20);
}

TEST(Sender, StallPausesAfterTheGivenDataBytesThenGoesOn) {
    calc::SendOptions o;
    o.faults.stall_after = 25;  // 20 bytes of the first DATA, 5 of the second
    o.faults.stall_pause = 1000ms;
    const std::vector<calc::Variable> vars = {var(Model::TI82, 0x05, "ONE", 20),
                                              var(Model::TI82, 0x05, "TWO", 20)};
    Exchange x(Model::TI82, o);
    x.start(vars);
    const auto t = calctest::receive_all(x.computer(), 0x02, 0x0F);
    ASSERT_TRUE(x.result().ok);
    ASSERT_EQ(t.error, "");
    // Bytes of the second DATA packet: 4 head bytes, then payload. The gap
    // falls between its payload bytes 5 and 6.
    const auto &at = x.computer().arrivals;
    // ONE: VAR 17, ACK 4, DATA 26; TWO: VAR 17, ACK 4, then DATA head 4.
    const size_t second_data = 17 + 4 + 26 + 17 + 4 + 4;
    ASSERT_GT(at.size(), second_data + 6);
    size_t widest = 1;
    for (size_t k = 1; k < at.size(); ++k)
        if (at[k] - at[k - 1] > at[widest] - at[widest - 1]) widest = k;
    EXPECT_EQ(widest, second_data + 5);
    EXPECT_GE(at[widest] - at[widest - 1], 990ms);
}

// A calculator that stops 7 bytes into a DATA packet: one that stalls ends
// in its timeout and sends nothing more; one that hangs up ends at once.
TEST(Sender, StoppingInTheMiddleOfDataSaysWhere) {
    struct Case {
        const char *what;
        void (*fault)(calc::SendOptions &);
        const char *error;
    };
    const Case cases[] = {
        {"stall",
         [](calc::SendOptions &o) {
             o.timeout = 1000ms;
             o.faults.stall_after = 7;
         },
         "timed out after 1 s: stalled after 7 data bytes, in DATA of PROG"},
        {"hang-up", [](calc::SendOptions &o) { o.faults.hang_up_after = 7; },
         "hung up after 7 data bytes, in DATA of PROG"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        calc::SendOptions o;
        c.fault(o);
        Exchange x(Model::TI83, o);
        x.start({var(Model::TI83, 0x05, "PROG", 20)});
        Packet var_packet;
        ASSERT_TRUE(calctest::read_packet(x.computer(), var_packet));
        ASSERT_TRUE(calctest::write_short(x.computer(), 0x03, 0x56));
        ASSERT_TRUE(calctest::write_short(x.computer(), 0x03, 0x09));
        Packet ack;
        ASSERT_TRUE(calctest::read_packet(x.computer(), ack));
        uint8_t b;
        for (int k = 0; k < 4 + 7; ++k) ASSERT_TRUE(x.computer().get(b)) << k;  // head, 7 bytes
        const auto r = x.result();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        x.computer().set_timeout(100ms);
        EXPECT_FALSE(x.computer().get(b));
    }
}

TEST(Sender, WrongLengthSaysItButSendsTheRealPayload) {
    calc::SendOptions o;
    o.timeout = 1000ms;
    o.faults.wrong_length_packet = 1;  // the VAR
    o.faults.wrong_length = 0xFFFF;
    Exchange x(Model::TI83, o);
    const calc::Variable v = var(Model::TI83, 0x05, "PROG", 20);
    x.start({v});
    uint8_t head[4];
    for (uint8_t &b : head) ASSERT_TRUE(x.computer().get(b));
    EXPECT_EQ(head[2] | head[3] << 8, 0xFFFF);
    std::vector<uint8_t> payload(v.header.size());
    for (uint8_t &b : payload) ASSERT_TRUE(x.computer().get(b));
    EXPECT_EQ(payload, v.header);
    EXPECT_FALSE(x.result().ok);  // no ACK comes
}

TEST(Sender, RefusesABackupThatIsNotLast) {
    doubles::CablePair pair;
    calc::TwoWireLink link(pair.calculator());
    const auto r = calc::send_variables(
        link, Model::TI82, {calc::make_backup(Model::TI82, 1, 1, 1), var(Model::TI82, 5, "P", 2)},
        {});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("backup"), std::string::npos);
}

namespace {

// The computer's end of an in-process serial line, as a UART would use it.
class SerialComputer : public calctest::ByteIo {
public:
    explicit SerialComputer(pc::SerialLine &line) : line_(line) {
        line_.attach([this](uint8_t b) {
            std::lock_guard<std::mutex> lock(mutex_);
            bytes_.push_back(b);
            arrived_.notify_all();
        });
    }
    bool put(uint8_t byte) override {
        line_.transmit(byte);
        return true;
    }
    bool get(uint8_t &byte) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!arrived_.wait_for(lock, kGenerous, [&] { return !bytes_.empty(); })) return false;
        byte = bytes_.front();
        bytes_.pop_front();
        return true;
    }

private:
    pc::SerialLine &line_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<uint8_t> bytes_;
};

}  // namespace

TEST(Sender, SameConversationOverASerialByteLine) {
    doubles::ByteLinePair line;
    SerialComputer computer(line.computer());
    doubles::ByteLineLink link(line);
    const std::vector<calc::Variable> vars = {var(Model::TI85, 0x12, "prog", 40),
                                              calc::make_backup(Model::TI85, 30, 20, 10)};
    auto result = std::async(std::launch::async, [&] {
        return calc::send_variables(link, Model::TI85, vars, {});
    });
    const auto t = calctest::receive_all(computer, 0x05, 0x1D);
    const auto r = result.get();
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(t.error, "");
    ASSERT_EQ(t.packets.size(), 3u + 5u);
    expect_var(t.packets[0], Model::TI85, vars[0]);
    expect_data(t.packets[2], Model::TI85, vars[0].data[0]);
    expect_var(t.packets[3], Model::TI85, vars[1]);
    for (int k = 0; k < 3; ++k) expect_data(t.packets[5 + k], Model::TI85, vars[1].data[k]);

    // A wrong machine ID on this line is caught as on the cable.
    doubles::ByteLinePair line2;
    SerialComputer computer2(line2.computer());
    doubles::ByteLineLink link2(line2);
    calc::SendOptions o;
    o.timeout = 2s;
    auto wrong = std::async(std::launch::async, [&] {
        return calc::send_variables(link2, Model::TI85, {vars[0]}, o);
    });
    Packet p;
    ASSERT_TRUE(calctest::read_packet(computer2, p));
    ASSERT_TRUE(calctest::write_short(computer2, 0x03, 0x56));
    EXPECT_EQ(wrong.get().error, "expected ACK 05 56 00 00 after VAR of prog, got 03 56 00 00");
}
