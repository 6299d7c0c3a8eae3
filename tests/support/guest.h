// A Linux guest for tests that need a kernel's own drivers (a USB gadget on
// dummy_hcd, an 8250 on an emulated serial port): Debian's stock kernel in
// QEMU under TCG, booted from a small initramfs made here with busybox,
// cpio, the programs under test with the shared libraries they need, and
// the kernel modules asked for with what they depend on.
//
// The guest takes shell scripts from the host through a shared folder (9p
// over virtio) and runs each in a folder of its own on a tmpfs; its output,
// the files it leaves and its notes come back through the same folder. One
// boot serves many scripts, also several at once.
#ifndef GRABVAR_TESTS_SUPPORT_GUEST_H
#define GRABVAR_TESTS_SUPPORT_GUEST_H

#include "support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace support {

// What goes into the guest's initramfs.
class GuestImage {
public:
    // busybox, and the modules of the shared folder.
    GuestImage();

    // A program at guest_path, with the shared libraries it needs (ldd) at
    // their own paths.
    void add_program(const std::string &host_path, const std::string &guest_path);
    void add_text(const std::string &guest_path, const std::string &text, mode_t mode = 0644);
    // A module of the guest's kernel, loaded at boot after those it
    // depends on (modules.dep); params as insmod takes them ("num=2").
    void add_module(const std::string &name, const std::string &params = "");
    // Shell commands the guest runs once its modules are loaded, before it
    // takes scripts.
    void add_setup(const std::string &commands);

private:
    friend class Guest;
    std::map<std::string, std::string> files_;  // guest path -> host path
    std::map<std::string, std::pair<std::string, mode_t>> texts_;
    std::vector<std::pair<std::string, std::string>> modules_;  // name, params; in load order
    std::string setup_;
};

struct GuestOptions {
    int memory_mb = 1024;
    int cpus = 2;
    // Serial ports beside the console (ttyS0): the guest's ttyS1, ttyS2 ...,
    // each an emulated 16550 that Guest::wire_serial connects.
    int serial_ports = 0;
    // More QEMU arguments: devices and their back-ends.
    std::vector<std::string> qemu_args;
};

class Guest;

// A script running in the guest.
class GuestScript {
public:
    // Waits until its stdout (stderr) holds text; false on timeout or end.
    bool wait_for_output(const std::string &text,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));
    bool wait_for_error(const std::string &text,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));
    std::string output() const;
    std::string error() const;
    bool running() const;
    // Waits for its end: status (or -1 with timed_out, after timeout).
    Exit wait(std::chrono::milliseconds timeout = std::chrono::seconds(120));
    // The regular files it left in its folder and the folders below, by
    // their paths from there ("PROG.83P", "sub/PROG.83P"), read once it has
    // ended.
    std::map<std::string, std::vector<uint8_t>> files() const;
    // What it wrote to $NOTES/name: a folder beside its own for what is not
    // its output (a second program's console, timings).
    std::string note(const std::string &name) const;

private:
    friend class Guest;
    GuestScript(std::string dir) : dir_(std::move(dir)) {}
    bool wait_for(const std::string &file, const std::string &text, std::chrono::milliseconds timeout);
    std::string dir_;  // on the host: the script, out, err, status, files/
};

class Guest {
public:
    // Why no guest can boot here (no qemu-system-x86_64, no kernel with its
    // modules, no busybox or cpio), or empty when one can.
    static std::string unavailable();

    // Boots and waits until the guest takes scripts. Null with *error (the
    // console's last lines among it) when it did not come up.
    static std::unique_ptr<Guest> boot(const GuestImage &image, const GuestOptions &options,
                                       std::string *error);
    ~Guest();  // ends QEMU
    Guest(const Guest &) = delete;
    Guest &operator=(const Guest &) = delete;

    // Starts script (busybox sh) in a fresh folder of its own, stdin
    // /dev/null.
    GuestScript start(const std::string &script);
    // Runs it to its end.
    Exit run(const std::string &script, std::chrono::milliseconds timeout = std::chrono::seconds(120));

    // Wires the guest's serial port ttyS<n> (1 to serial_ports) to a TCP
    // listener at "HOST:PORT" (calcsim --serial --tcp-listen): bytes go both
    // ways on a thread of the guest's until it ends. False with *error when
    // either end cannot be reached.
    bool wire_serial(int n, const std::string &host_port, std::string *error);

    // The guest's console (ttyS0) so far: kernel messages and what the
    // init says.
    std::string console() const;
    // How long the boot took, to the first script.
    std::chrono::milliseconds boot_time() const { return boot_time_; }

private:
    struct Key {};

public:
    explicit Guest(Key);

private:
    class Relay;

    std::unique_ptr<TempDir> dir_;  // the initramfs, the shared folder, the console log
    std::unique_ptr<Process> qemu_;
    std::vector<std::unique_ptr<Relay>> relays_;  // end before QEMU does
    int next_ = 0;
    std::chrono::milliseconds boot_time_{0};
};

// A test suite's one guest, booted before its first test from
// Suite::image() and Suite::options() and ended after its last. A test skips
// with a message where no guest can run, and fails where one did not boot.
template <class Suite>
class GuestSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        unavailable_ = Guest::unavailable();
        if (!unavailable_.empty()) return;
        guest_ = Guest::boot(Suite::image(), Suite::options(), &boot_error_);
        if (guest_) std::printf("guest booted in %.1f s\n", guest_->boot_time().count() / 1000.0);
    }
    static void TearDownTestSuite() { guest_.reset(); }
    void SetUp() override {
        if (!unavailable_.empty()) GTEST_SKIP() << "no guest: " << unavailable_;
        ASSERT_TRUE(guest_) << boot_error_;
    }
    // A test that failed shows what the guest's kernel said meanwhile.
    void TearDown() override {
        if (!guest_) return;
        const std::string console = guest_->console();
        if (HasFailure())
            std::printf("the guest's console since the test began:\n%s\n",
                        console.substr(std::min(console.size(), console_at_)).c_str());
        console_at_ = console.size();
    }
    static Guest &guest() { return *guest_; }

private:
    static inline std::string unavailable_, boot_error_;
    static inline std::unique_ptr<Guest> guest_;
    static inline size_t console_at_ = 0;  // what the console held when the test began
};

}  // namespace support

#endif
