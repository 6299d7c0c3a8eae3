#include "support/guest.h"

#include "support/eventually.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/personality.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

namespace support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char kQemu[] = "qemu-system-x86_64";

// The first of names found on PATH, or empty.
std::string on_path(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::string &path, const std::string &text, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

// A kernel with its modules: the running one's version if it is in /boot,
// else the newest.
struct Kernel {
    std::string image, modules;  // /boot/vmlinuz-V, /lib/modules/V
};

std::optional<Kernel> find_kernel() {
    std::vector<std::string> versions;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator("/boot", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("vmlinuz-", 0) != 0) continue;
        const std::string version = name.substr(8);
        if (access(entry.path().c_str(), R_OK) == 0 &&
            fs::exists("/lib/modules/" + version + "/modules.dep"))
            versions.push_back(version);
    }
    if (versions.empty()) return std::nullopt;
    std::sort(versions.begin(), versions.end());
    utsname u{};
    std::string version = versions.back();
    if (uname(&u) == 0 && std::count(versions.begin(), versions.end(), u.release)) version = u.release;
    return Kernel{"/boot/vmlinuz-" + version, "/lib/modules/" + version};
}

std::string module_key(std::string name) {
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// modules.dep: each module's path (relative to the modules folder) and
// those it needs; modules.builtin: those built into the kernel.
struct ModuleIndex {
    std::map<std::string, std::pair<std::string, std::vector<std::string>>> modules;
    std::set<std::string> builtin;

    explicit ModuleIndex(const std::string &dir) {
        std::ifstream dep(dir + "/modules.dep");
        for (std::string line; std::getline(dep, line);) {
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::vector<std::string> needs;
            std::stringstream rest(line.substr(colon + 1));
            for (std::string d; rest >> d;) needs.push_back(key_of(d));
            modules[key_of(line.substr(0, colon))] = {line.substr(0, colon), needs};
        }
        std::ifstream built(dir + "/modules.builtin");
        for (std::string line; std::getline(built, line);) builtin.insert(key_of(line));
    }
    static std::string key_of(const std::string &path) {
        std::string name = fs::path(path).filename().string();
        return module_key(name.substr(0, name.find(".ko")));
    }
};

// The host's folder shared with the guest, and the guest's commands that
// run a script from it.
const char kInit[] = R"sh(#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mkdir -p /work && mount -t tmpfs tmpfs /work
while read -r module params; do
  insmod /lib/modules/guest/$module.ko $params || echo "guest: insmod $module failed"
done < /etc/guest/modules
# From here on the kernel's notices (a USB device connected, reset, gone)
# reach the console, for a test that fails to show.
echo 7 > /proc/sys/kernel/printk
mkdir -p /share
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 share /share || echo "guest: no shared folder"
. /etc/guest/setup
echo ready > /share/ready
n=0
while :; do
  if [ -e /share/$n/script ]; then
    /bin/guest-run $n &
    n=$((n+1))
  else
    usleep 10000
  fi
done
)sh";

// Output goes through pipes to the shared folder, so that a program's
// many small console writes cost it no round trip to the host each.
const char kRun[] = R"sh(#!/bin/sh
d=/share/$1 w=/work/$1
export NOTES=$d/notes
mkdir -p $w $d/files $NOTES
mkfifo /tmp/$1.o /tmp/$1.e
cat /tmp/$1.o > $d/out & o=$!
cat /tmp/$1.e > $d/err & e=$!
(cd $w && exec sh $d/script) > /tmp/$1.o 2> /tmp/$1.e < /dev/null
s=$?
wait $o $e
cp -a $w/. $d/files/
echo $s > $d/status.new && mv $d/status.new $d/status
)sh";

}  // namespace

// --- The image -----------------------------------------------------------------

GuestImage::GuestImage() {
    files_["/bin/busybox"] = on_path("busybox");
    for (const char *m : {"virtio_pci", "9pnet_virtio", "9p"}) add_module(m);
}

void GuestImage::add_program(const std::string &host_path, const std::string &guest_path) {
    files_[guest_path] = host_path;
    // ldd names each library with the path it was found at, and the loader.
    Process ldd({on_path("ldd"), host_path}, "");
    const Exit e = ldd.wait(30s);
    static const std::regex lib(R"((/[^ ]+) \(0x)");
    for (std::sregex_iterator m(e.out.begin(), e.out.end(), lib), end; m != end; ++m)
        files_[(*m)[1]] = (*m)[1];
}

void GuestImage::add_text(const std::string &guest_path, const std::string &text, mode_t mode) {
    texts_[guest_path] = {text, mode};
}

void GuestImage::add_module(const std::string &name, const std::string &params) {
    const std::string key = module_key(name);
    for (auto &[n, p] : modules_) {
        if (n == key) {
            if (!params.empty()) p = params;
            return;
        }
    }
    modules_.emplace_back(key, params);
}

void GuestImage::add_setup(const std::string &commands) { setup_ += commands + "\n"; }

// --- Scripts ---------------------------------------------------------------------

bool GuestScript::wait_for(const std::string &file, const std::string &text,
                           std::chrono::milliseconds timeout) {
    bool found = false;
    eventually(
        [&] {
            found = read_text(dir_ + "/" + file).find(text) != std::string::npos;
            return found || !running();
        },
        timeout);
    return found || read_text(dir_ + "/" + file).find(text) != std::string::npos;
}

bool GuestScript::wait_for_output(const std::string &text, std::chrono::milliseconds timeout) {
    return wait_for("out", text, timeout);
}

bool GuestScript::wait_for_error(const std::string &text, std::chrono::milliseconds timeout) {
    return wait_for("err", text, timeout);
}

std::string GuestScript::output() const { return read_text(dir_ + "/out"); }
std::string GuestScript::error() const { return read_text(dir_ + "/err"); }
bool GuestScript::running() const { return !fs::exists(dir_ + "/status"); }

Exit GuestScript::wait(std::chrono::milliseconds timeout) {
    Exit e;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    e.timed_out = running();
    if (!e.timed_out) e.status = std::atoi(read_text(dir_ + "/status").c_str());
    e.out = output();
    e.err = error();
    return e;
}

std::string GuestScript::note(const std::string &name) const { return read_text(dir_ + "/notes/" + name); }

std::map<std::string, std::vector<uint8_t>> GuestScript::files() const {
    std::map<std::string, std::vector<uint8_t>> out;
    const fs::path files = dir_ + "/files";
    std::error_code ec;
    for (const auto &entry : fs::recursive_directory_iterator(files, ec)) {
        if (entry.is_regular_file() && !entry.is_symlink())
            out[fs::relative(entry.path(), files).string()] = read_file(entry.path().string());
    }
    return out;
}

// --- The guest ----------------------------------------------------------------------

std::string Guest::unavailable() {
    if (on_path(kQemu).empty()) return std::string(kQemu) + " is not installed (qemu-system-x86)";
    if (!find_kernel()) return "no kernel with its modules in /boot and /lib/modules (linux-image-amd64)";
    if (on_path("busybox").empty()) return "busybox is not installed (busybox-static)";
    if (on_path("cpio").empty()) return "cpio is not installed";
    return "";
}

std::unique_ptr<Guest> Guest::boot(const GuestImage &image, const GuestOptions &options,
                                   std::string *error) {
    auto fail = [&](const std::string &why) {
        if (error) *error = why;
        return nullptr;
    };
    if (const std::string why = unavailable(); !why.empty()) return fail(why);
    const Kernel kernel = *find_kernel();
    auto g = std::make_unique<Guest>(Key{});
    g->dir_ = std::make_unique<TempDir>();
    const std::string root = g->dir_->file("root"), share = g->dir_->file("share");
    fs::create_directories(share);
    for (const char *d : {"dev", "proc", "sys", "tmp", "etc/guest", "lib/modules/guest"})
        fs::create_directories(root + "/" + d);

    // The modules in the order they load: each after those it needs.
    const ModuleIndex index(kernel.modules);
    std::vector<std::string> order;
    std::set<std::string> placed;
    std::function<bool(const std::string &, std::string *)> place = [&](const std::string &key,
                                                                        std::string *why) {
        if (placed.count(key) || index.builtin.count(key)) return true;
        const auto it = index.modules.find(key);
        if (it == index.modules.end()) {
            *why = "the kernel has no module " + key;
            return false;
        }
        for (const std::string &need : it->second.second)
            if (!place(need, why)) return false;
        placed.insert(key);
        order.push_back(key);
        return true;
    };
    std::string why;
    std::map<std::string, std::string> params;
    for (const auto &[key, p] : image.modules_) {
        params[key] = p;
        if (!place(key, &why)) return fail(why);
    }
    std::string load;
    for (const std::string &key : order) {
        const std::string from = kernel.modules + "/" + index.modules.at(key).first;
        const std::string to = root + "/lib/modules/guest/" + key + ".ko";
        // busybox's insmod takes a module as it is; a compressed one is
        // unpacked here.
        const std::string ext = fs::path(from).extension().string();
        const char *unpack = ext == ".xz" ? "xz" : ext == ".zst" ? "zstd" : ext == ".gz" ? "gzip" : nullptr;
        if (unpack) {
            Process p({"/bin/sh", "-c", std::string(unpack) + " -dc '" + from + "' > '" + to + "'"}, "");
            if (p.wait(60s).status != 0) return fail("cannot unpack " + from + " with " + unpack);
        } else {
            fs::copy_file(from, to);
        }
        load += key + " " + params[key] + "\n";
    }
    write_text(root + "/etc/guest/modules", load);
    write_text(root + "/etc/guest/setup", image.setup_);
    write_text(root + "/init", kInit, 0755);
    write_text(root + "/bin/guest-run", kRun, 0755);
    for (const auto &[to, from] : image.files_) {
        fs::create_directories(fs::path(root + to).parent_path());
        std::error_code ec;
        fs::copy_file(from, root + to, fs::copy_options::overwrite_existing, ec);
        if (ec) return fail("cannot put " + from + " into the guest: " + ec.message());
    }
    for (const auto &[to, text] : image.texts_) write_text(root + to, text.first, text.second);

    const std::string initramfs = g->dir_->file("initramfs.cpio");
    Process cpio({"/bin/sh", "-c", "cd '" + root + "' && find . | cpio -o -H newc --quiet > '" +
                                       initramfs + "'"},
                 "");
    if (const Exit e = cpio.wait(60s); e.status != 0) return fail("cpio: " + e.err);

    // A suite run without address-space randomisation (ThreadSanitizer's)
    // boots the guest without it as well.
    std::string append = "console=ttyS0 quiet panic=-1";
    if (personality(0xffffffff) & ADDR_NO_RANDOMIZE) append += " norandmaps";
    std::vector<std::string> argv{on_path(kQemu), "-accel", "tcg", "-nodefaults", "-display", "none",
                                  "-no-reboot", "-m", std::to_string(options.memory_mb), "-smp",
                                  std::to_string(options.cpus), "-kernel", kernel.image, "-initrd",
                                  initramfs, "-append", append, "-serial",
                                  "file:" + g->dir_->file("console.log"), "-virtfs",
                                  "local,path=" + share + ",mount_tag=share,security_model=none,id=share"};
    for (int n = 1; n <= options.serial_ports; ++n) {
        const std::string id = "serial" + std::to_string(n);
        argv.insert(argv.end(), {"-chardev",
                                 "socket,id=" + id + ",path=" + g->dir_->file(id) + ",server=on,wait=off",
                                 "-serial", "chardev:" + id});
    }
    argv.insert(argv.end(), options.qemu_args.begin(), options.qemu_args.end());
    const auto start = std::chrono::steady_clock::now();
    g->qemu_ = std::make_unique<Process>(argv, g->dir_->path());
    g->qemu_->close_stdin();
    const bool up = eventually([&] { return fs::exists(share + "/ready") || !g->qemu_->running(); },
                               180s);
    if (!up || !fs::exists(share + "/ready")) {
        const std::string console = g->console();
        return fail(std::string("the guest did not come up") + (up ? "" : " in 180 s") +
                    "; QEMU says: " + g->qemu_->error() + "; its console ends: " +
                    console.substr(console.size() > 2000 ? console.size() - 2000 : 0));
    }
    g->boot_time_ =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return g;
}

// Bytes both ways between two connected sockets, until either closes or the
// relay is stopped.
class Guest::Relay {
public:
    Relay(int a, int b) : a_(a), b_(b), stop_(eventfd(0, EFD_CLOEXEC)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        const uint64_t one = 1;
        ssize_t ignored = ::write(stop_, &one, sizeof one);
        (void)ignored;
        thread_.join();
        for (int fd : {a_, b_, stop_}) ::close(fd);
    }

private:
    void run() {
        pollfd fds[] = {{a_, POLLIN, 0}, {b_, POLLIN, 0}, {stop_, POLLIN, 0}};
        char buffer[4096];
        while (poll(fds, 3, -1) >= 0 || errno == EINTR) {
            if (fds[2].revents) return;
            for (int k = 0; k < 2; ++k) {
                if (!fds[k].revents) continue;
                const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
                if (n <= 0) return;
                for (ssize_t done = 0; done < n;) {
                    const ssize_t w = ::write(fds[1 - k].fd, buffer + done, static_cast<size_t>(n - done));
                    if (w <= 0) return;
                    done += w;
                }
            }
        }
    }

    int a_, b_, stop_;
    std::thread thread_;
};

Guest::Guest(Key) {}

Guest::~Guest() { relays_.clear(); }

bool Guest::wire_serial(int n, const std::string &host_port, std::string *error) {
    auto fail = [&](const std::string &why) {
        if (error) *error = why + ": " + std::strerror(errno);
        return false;
    };
    const int port = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un unix_address{};
    unix_address.sun_family = AF_UNIX;
    const std::string path = dir_->file("serial" + std::to_string(n));
    std::snprintf(unix_address.sun_path, sizeof unix_address.sun_path, "%s", path.c_str());
    if (port < 0 || ::connect(port, reinterpret_cast<sockaddr *>(&unix_address), sizeof unix_address) != 0) {
        if (port >= 0) ::close(port);
        return fail("the guest's serial port " + path);
    }
    const size_t colon = host_port.rfind(':');
    sockaddr_in tcp_address{};
    tcp_address.sin_family = AF_INET;
    tcp_address.sin_port = htons(static_cast<uint16_t>(std::atoi(host_port.c_str() + colon + 1)));
    const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (colon == std::string::npos ||
        inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &tcp_address.sin_addr) != 1 ||
        peer < 0 || ::connect(peer, reinterpret_cast<sockaddr *>(&tcp_address), sizeof tcp_address) != 0) {
        ::close(port);
        if (peer >= 0) ::close(peer);
        return fail(host_port);
    }
    relays_.push_back(std::make_unique<Relay>(port, peer));
    return true;
}

GuestScript Guest::start(const std::string &script) {
    const std::string dir = dir_->file("share/" + std::to_string(next_++));
    write_text(dir + "/script.new", script);
    fs::rename(dir + "/script.new", dir + "/script");
    return GuestScript(dir);
}

Exit Guest::run(const std::string &script, std::chrono::milliseconds timeout) {
    return start(script).wait(timeout);
}

std::string Guest::console() const { return read_text(dir_->file("console.log")); }

}  // namespace support
