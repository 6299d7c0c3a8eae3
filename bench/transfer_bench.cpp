// Whole transfers of the real grabvar from calcsim, against the bare
// two-wire handshake (bare_handshake) over the same cable file, printed as
// one table: the line links (each end on a processor of its own), both ends
// on one processor, the processor time of a grabvar that waits, how soon it
// answers the first bit after a long wait, the Graph link at a real
// calculator's pace and flat out, the Graph link on a tty whose modem-line
// reads are slow, and peak RSS. See the README's section on the benchmark
// for how to read it.
//
//   transfer_bench [--pairs N] [--grabvar PATH] [--calcsim PATH] [--rows LIST]
//
// --pairs     runs of each alternating pair, at least 1 (default 5); figures are medians
// --grabvar, --calcsim   the binaries to measure (default: those of this build)
// --rows      a comma-separated subset of lines,onecore,wait,first,graph,modem (default all)
//
// KB is 1000 bytes. Progress goes to stderr, the table to stdout.

#include "calc/synth.h"
#include "calc/varfile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sched.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// --- Settings ----------------------------------------------------------------------

// The line links: a 60 KB backup, as a calculator sends its whole memory.
constexpr uint16_t kBackupPart = 20000;
constexpr double kLineBytes = 3.0 * kBackupPart;
// Both processes on one core: a smaller program, and the bare handshake
// stopped after a few seconds (it spins, so it crawls there).
constexpr uint16_t kOneCoreBytes = 10000;
constexpr double kBareOneCoreSeconds = 3;
// Waiting for a calculator that does not send.
constexpr double kWaitSeconds = 5;
// The first bit (or, on the Graph link, the first packet) after this long a
// wait: long enough for every sleep of a waiting grabvar to reach its bound.
constexpr double kFirstWaitSeconds = 2;
// The Graph link at a real calculator's pace (960 bytes/s) and flat out.
constexpr uint16_t kPacedBytes = 4800;
constexpr double kSerialRealRate = 960;
// A tty whose every modem-line read is slow: a paced program of 3000 bytes
// at no cost and at 1 ms per read; then 20000 bytes at 2 ms per read, with
// the calculator waiting at most 2 s for each reply.
constexpr uint16_t kModemBytes = 3000;
constexpr uint16_t kModemLongBytes = 20000;
constexpr const char *kModemReplyTimeout = "2";

constexpr auto kRunLimit = std::chrono::seconds(300);  // bounds a hung run

struct Options {
    int pairs = 5;
    std::string grabvar = GRABVAR_BIN;
    std::string calcsim = CALCSIM_BIN;
    std::set<std::string> rows = {"lines", "onecore", "wait", "first", "graph", "modem"};
};

// --- Child processes ---------------------------------------------------------------

struct Child {
    pid_t pid = -1;
    Clock::time_point started;
};

struct Ended {
    bool ok = false;  // exited with status 0
    Seconds took{0};  // from spawn to exit
    long max_rss_kb = 0;
};

// Starts argv in cwd with extra environment, stdout to out and stderr to
// err (empty: to out as well).
Child spawn(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env,
            const fs::path &cwd, const fs::path &out, const fs::path &err = {}, int cpu = -1) {
    cpu_set_t saved;
    if (cpu >= 0) {
        sched_getaffinity(0, sizeof saved, &saved);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    std::vector<std::string> env_text;
    for (char **e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char *> envp, args;
    for (auto &e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto &a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err.empty()) {
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    Child c;
    c.started = Clock::now();
    if (posix_spawn(&c.pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (cpu >= 0) sched_setaffinity(0, sizeof saved, &saved);
    return c;
}

// A process's peak resident size so far (VmHWM), in kB; 0 once it is gone.
// The rusage of a child is no use for this: a child made by posix_spawn
// shares this process's memory until it runs its program, and the kernel
// keeps that peak as the child's.
long peak_rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 6, "VmHWM:") == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// Waits for the children, each one's time taken when it is seen to end
// (polled every millisecond) and its peak resident size sampled every few
// milliseconds. A child still running after kRunLimit is killed, and so is
// every other one a few seconds after one has failed.
std::vector<Ended> wait_all(const std::vector<Child> &children) {
    constexpr unsigned kPollsPerRssSample = 5;
    std::vector<Ended> ended(children.size());
    std::vector<bool> running(children.size());
    for (size_t k = 0; k < children.size(); ++k) running[k] = children[k].pid > 0;
    const auto limit = Clock::now() + kRunLimit;
    Clock::time_point give_up = limit;
    for (unsigned polls = 0;; ++polls) {
        bool any = false;
        for (size_t k = 0; k < children.size(); ++k) {
            if (!running[k]) continue;
            if (polls % kPollsPerRssSample == 0)
                ended[k].max_rss_kb = std::max(ended[k].max_rss_kb, peak_rss_kb(children[k].pid));
            int status = 0;
            const pid_t r = waitpid(children[k].pid, &status, WNOHANG);
            if (r == 0 || (r < 0 && errno == EINTR)) {
                any = true;
                continue;
            }
            running[k] = false;
            Ended &e = ended[k];
            e.took = Clock::now() - children[k].started;
            e.ok = r > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            if (!e.ok) give_up = std::min(give_up, Clock::now() + std::chrono::seconds(5));
        }
        if (!any) return ended;
        if (Clock::now() >= give_up) {
            for (size_t k = 0; k < children.size(); ++k) {
                if (running[k]) kill(children[k].pid, SIGKILL);
            }
            give_up = Clock::time_point::max();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Ended wait_for(const Child &c) { return wait_all({c})[0]; }

void stop(const Child &c) {
    if (c.pid < 0) return;
    kill(c.pid, SIGTERM);
    wait_for(c);
}

std::string read_text(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> read_bytes(const fs::path &p) {
    const std::string s = read_text(p);
    return std::vector<uint8_t>(s.begin(), s.end());
}

bool wait_for_text(const fs::path &p, const std::string &text, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (read_text(p).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// CPU time of a process so far (all its threads), from /proc: the
// scheduler's nanosecond count of each thread where the kernel keeps it,
// else utime + stime in clock ticks.
double cpu_seconds(pid_t pid) {
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    double ns = 0;
    bool precise = false;
    for (const fs::directory_entry &task : fs::directory_iterator(tasks, error)) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long run = 0;
        if (!(in >> run)) {
            precise = false;
            break;
        }
        ns += static_cast<double>(run);
        precise = true;
    }
    if (precise) return ns / 1e9;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long utime = 0, stime = 0;
    for (int k = 3; k <= 15 && fields >> f; ++k) {
        if (k == 14) utime = std::stoul(f);
        if (k == 15) stime = std::stoul(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The processors the benchmark may use.
std::vector<int> allowed_cpus() {
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

// Where the two processes of a line-link run go: the calculator's end on the
// first processor, the computer's on the second, so that a comparison is
// made on the same two processors whatever the host does with them. -1:
// wherever the system puts them.
struct Placement {
    int calculator = -1, computer = -1;
};

Placement two_cores() {
    const std::vector<int> cpus = allowed_cpus();
    if (cpus.size() < 2) return {};
    return {cpus[0], cpus[1]};
}

// Runs the rest of the scope on one processor (children inherit it).
class OneCore {
public:
    OneCore() {
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &one);
                cpu_ = cpu;
                break;
            }
        }
        sched_setaffinity(0, sizeof one, &one);
    }
    ~OneCore() { sched_setaffinity(0, sizeof saved_, &saved_); }
    int cpu() const { return cpu_; }

private:
    cpu_set_t saved_;
    int cpu_ = -1;
};

// --- The runs ----------------------------------------------------------------------------

struct Sample {
    bool ok = false;
    double bytes_per_second = 0;
    long max_rss_kb = 0;
    std::string note;
};

fs::path fresh_dir(const std::string &name) {
    const fs::path dir = fs::temp_directory_path() / ("grabvar-bench-" + std::to_string(getpid())) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A failed run's folder is kept for a look at its output files.
bool g_kept_a_failure = false;

std::string failure(const fs::path &dir) {
    g_kept_a_failure = true;
    return "failed; see " + dir.string();
}

// What calcsim is told to send, and the file grabvar must then write.
struct Payload {
    std::vector<std::string> args;
    std::string file;
    std::vector<uint8_t> bytes;
    double data_bytes;
};

Payload backup_payload() {
    const std::string part = std::to_string(kBackupPart);
    return {{"--backup", part + ":" + part + ":" + part},
            "BACKUP.83B",
            calc::make_var_file(calc::Model::TI83,
                                {calc::make_backup(calc::Model::TI83, kBackupPart, kBackupPart,
                                                   kBackupPart)}),
            kLineBytes};
}

Payload program_payload(uint16_t size) {
    calc::Variable v;
    calc::make_variable(calc::Model::TI83, 5, "BENCH", size, v, nullptr);
    return {{"--var", "5:BENCH:" + std::to_string(size)},
            "BENCH.83P",
            calc::make_var_file(calc::Model::TI83, {v}),
            static_cast<double>(size)};
}

// Where grabvar's console goes: /dev/null, so that the write it makes after
// every byte counts and not what a file system adds to it; or a file.
enum class Console { Null, File };

fs::path console_path(Console console, const fs::path &dir) {
    return console == Console::Null ? fs::path("/dev/null") : dir / "grabvar.out";
}

// grabvar receiving payload from calcsim over a cable file (t8 LPT1 or COM1).
Sample cable_transfer(const Options &o, const std::string &t8, const Payload &p,
                      Placement where, Console console = Console::Null) {
    const fs::path dir = fresh_dir(t8);
    const std::string cable = (dir / "cable").string();
    std::vector<std::string> calc = {o.calcsim, "--model", "83", "--cable", cable};
    calc.insert(calc.end(), p.args.begin(), p.args.end());
    const Child c = spawn(calc, {}, dir, dir / "calcsim.out", {}, where.calculator);
    const Child g = spawn({o.grabvar}, {"T8=" + t8, "GRABVAR_PORTS=" + t8 + "=cable:" + cable}, dir,
                          console_path(console, dir), dir / "grabvar.err", where.computer);
    const std::vector<Ended> e = wait_all({g, c});
    const Ended &ge = e[0], &ce = e[1];
    Sample s;
    s.ok = ge.ok && ce.ok && read_bytes(dir / p.file) == p.bytes;
    if (!s.ok) {
        s.note = failure(dir);
        return s;
    }
    s.bytes_per_second = p.data_bytes / ge.took.count();
    s.max_rss_kb = ge.max_rss_kb;
    fs::remove_all(dir);
    return s;
}

// The bare handshake: bytes from its sender to its receiver, stopped after
// seconds if given.
Sample bare_transfer(double bytes, Placement where, double seconds = 0) {
    const fs::path dir = fresh_dir("bare");
    const std::string cable = (dir / "cable").string();
    const std::string n = std::to_string(static_cast<unsigned long>(bytes));
    const Child sender = spawn({BARE_BIN, "send", cable, n}, {}, dir, dir / "send.out", {},
                               where.calculator);
    std::vector<std::string> argv = {BARE_BIN, "receive", cable, n};
    if (seconds > 0) argv.push_back(std::to_string(seconds));
    const Child receiver = spawn(argv, {}, dir, dir / "receive.out", {}, where.computer);
    const Ended re = wait_for(receiver);
    if (seconds > 0) kill(sender.pid, SIGKILL);
    const Ended se = wait_for(sender);
    Sample s;
    unsigned long got = 0;
    double took = 0;
    std::istringstream(read_text(dir / "receive.out")) >> got >> took;
    s.ok = re.ok && (seconds > 0 || (se.ok && got == static_cast<unsigned long>(bytes)));
    if (!s.ok) {
        s.note = failure(dir);
        return s;
    }
    s.bytes_per_second = static_cast<double>(got) / re.took.count();
    fs::remove_all(dir);
    return s;
}

// grabvar over the Graph link (G1 on a pty that calcsim makes); from
// calcsim's start, which begins the line's time, to grabvar's exit. Flat
// out (not paced) the UART is bound :unpaced, since at its line rate it
// would show only the 960 bytes/s of 9600 baud.
Sample graph_transfer(const Options &o, const Payload &p, bool paced,
                      const std::vector<std::string> &grabvar_env = {},
                      const std::vector<std::string> &calcsim_extra = {}) {
    const fs::path dir = fresh_dir("graph");
    const std::string tty = (dir / "tty").string();
    std::vector<std::string> calc = {o.calcsim, "--model", "83", "--serial", "--link", tty};
    if (paced) calc.insert(calc.end(), {"--pace", "real"});
    calc.insert(calc.end(), calcsim_extra.begin(), calcsim_extra.end());
    calc.insert(calc.end(), p.args.begin(), p.args.end());
    const Child c = spawn(calc, {}, dir, dir / "calcsim.out");
    Sample s;
    if (!wait_for_text(dir / "calcsim.out", "calcsim: serial line at", std::chrono::seconds(30))) {
        stop(c);
        s.note = failure(dir);
        return s;
    }
    std::vector<std::string> env = {"T8=G1", "GRABVAR_PORTS=COM1=" + tty + (paced ? "" : ":unpaced")};
    env.insert(env.end(), grabvar_env.begin(), grabvar_env.end());
    const Child g = spawn({o.grabvar}, env, dir, console_path(Console::Null, dir), dir / "grabvar.err");
    const std::vector<Ended> e = wait_all({g, c});
    const Ended &ge = e[0], &ce = e[1];
    s.ok = ge.ok && ce.ok && read_bytes(dir / p.file) == p.bytes;
    if (!s.ok) {
        const std::string said = read_text(dir / "calcsim.out");
        const size_t at = said.find("calcsim: ", said.find_last_of('\n', said.size() - 2) + 1);
        s.note = failure(dir);
        if (at != std::string::npos) s.note = said.substr(at, said.find('\n', at) - at);
        return s;
    }
    const double from_calcsim = std::chrono::duration<double>(ge.took).count() +
                                Seconds(g.started - c.started).count();
    s.bytes_per_second = p.data_bytes / (paced ? from_calcsim : ge.took.count());
    s.max_rss_kb = ge.max_rss_kb;
    fs::remove_all(dir);
    return s;
}

// The links a grabvar waits on: LPT1 and COM1 on a cable file, G1 on a pty
// nobody writes to, and kPolledCom1, COM1 on a pty whose modem lines
// slow_modem_lines makes a two-wire cable that tells nobody of a change (as
// a real port's lines, or ppdev's), so that grabvar has to poll them.
const std::string kPolledCom1 = "COM1 on a tty";

// The environment that binds grabvar's port to link in dir (G1 :unpaced if
// asked); the pty's master end, if it needs one, stays open until the
// binding goes. far_end: the file that the calculator's end of a two-wire
// link uses.
class Binding {
public:
    Binding(const std::string &link, const fs::path &dir, bool unpaced = false) {
        const bool polled = link == kPolledCom1;
        if (link != "G1" && !polled) {
            far_end = (dir / "cable").string();
            env = {"T8=" + link, "GRABVAR_PORTS=" + link + "=cable:" + far_end};
            return;
        }
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        const std::string ports = std::string("GRABVAR_PORTS=COM1=") + ptsname(master_);
        if (!polled) {
            env = {"T8=G1", ports + (unpaced ? ":unpaced" : "")};
            return;
        }
        far_end = (dir / "modem-lines").string();
        env = {"T8=COM1", ports, std::string("LD_PRELOAD=") + SLOW_MODEM_LIB,
               "SLOW_MODEM_CABLE=" + far_end};
    }
    ~Binding() {
        if (master_ >= 0) close(master_);
    }
    Binding(const Binding &) = delete;
    Binding &operator=(const Binding &) = delete;

    bool ok() const { return !env.empty(); }
    int master() const { return master_; }

    std::vector<std::string> env;
    std::string far_end;

private:
    int master_ = -1;
};

// CPU seconds per second of a grabvar that waits on link for a calculator
// that does not send.
double waiting_cpu(const Options &o, const std::string &link, std::string &note) {
    const fs::path dir = fresh_dir("wait");
    const Binding binding(link, dir);
    if (!binding.ok()) {
        note = "no pseudo-terminal";
        return -1;
    }
    const Child g = spawn({o.grabvar}, binding.env, dir, dir / "grabvar.out");
    double used = -1;
    if (wait_for_text(dir / "grabvar.out", "Waiting...", std::chrono::seconds(30))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double before = cpu_seconds(g.pid);
        const auto start = Clock::now();
        std::this_thread::sleep_for(Seconds(kWaitSeconds));
        const double after = cpu_seconds(g.pid);
        used = (after - before) / Seconds(Clock::now() - start).count();
    } else {
        note = failure(dir);
    }
    stop(g);
    if (used >= 0) fs::remove_all(dir);
    return used;
}

// How soon a grabvar that has waited kFirstWaitSeconds on a two-wire link
// (LPT1, COM1 or kPolledCom1) answers the calculator's first bit, in
// microseconds, once for each of rounds: bare_handshake first-bit plays the
// calculator, waking the computer's end of a cable file as its ends do, or
// (woken false) never waking it, as a peer that knows nothing of sleeper
// words.
std::vector<double> first_bit_us(const Options &o, const std::string &link, bool woken, int rounds,
                                 Placement where, std::string &note) {
    const fs::path dir = fresh_dir("first");
    const Binding binding(link, dir);
    if (!binding.ok()) {
        note = "no pseudo-terminal";
        return {};
    }
    const Child g = spawn({o.grabvar}, binding.env, dir, dir / "grabvar.out", {}, where.computer);
    std::vector<double> us;
    if (wait_for_text(dir / "grabvar.out", "Waiting...", std::chrono::seconds(30))) {
        std::vector<std::string> argv = {BARE_BIN, link == kPolledCom1 ? "first-bit-modem" : "first-bit",
                                         binding.far_end, std::to_string(rounds),
                                         std::to_string(kFirstWaitSeconds)};
        if (!woken && link != kPolledCom1) argv.push_back("unwoken");
        const Ended e = wait_for(spawn(argv, {}, dir, dir / "first.out", dir / "first.err",
                                       where.calculator));
        std::istringstream lines(read_text(dir / "first.out"));
        for (double v; lines >> v;) us.push_back(v);
        if (!e.ok || us.size() != static_cast<size_t>(rounds)) us.clear();
    }
    stop(g);
    if (us.empty()) {
        note = failure(dir);
    } else {
        fs::remove_all(dir);
    }
    return us;
}

// How soon a grabvar that has waited kFirstWaitSeconds on the Graph link (a
// pty, bound :unpaced so that the line's 9600 baud does not count) sends
// the ACK of the calculator's first packet, a variable header written at
// once, in microseconds from the write to the ACK's last byte.
double first_packet_us(const Options &o, std::string &note) {
    const fs::path dir = fresh_dir("first");
    const Binding binding("G1", dir, true);
    if (!binding.ok()) {
        note = "no pseudo-terminal";
        return -1;
    }
    const int master = binding.master();
    calc::Variable v;
    calc::make_variable(calc::Model::TI83, 5, "FIRST", 20, v, nullptr);
    // A TI-83's VAR packet: machine ID, command, length, header, checksum.
    std::vector<uint8_t> packet = {0x83, 0x06, static_cast<uint8_t>(v.header.size()), 0};
    uint16_t sum = 0;
    for (uint8_t b : v.header) {
        packet.push_back(b);
        sum = static_cast<uint16_t>(sum + b);
    }
    packet.push_back(static_cast<uint8_t>(sum & 0xFF));
    packet.push_back(static_cast<uint8_t>(sum >> 8));
    const Child g = spawn({o.grabvar}, binding.env, dir, dir / "grabvar.out");
    double us = -1;
    if (wait_for_text(dir / "grabvar.out", "Waiting...", std::chrono::seconds(30))) {
        std::this_thread::sleep_for(Seconds(kFirstWaitSeconds));
        const auto start = Clock::now();
        if (write(master, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size())) {
            const std::vector<uint8_t> ack = {0x03, 0x56, 0, 0};  // a TI-83's ACK from the computer
            std::vector<uint8_t> got;
            while (got.size() < ack.size() && Clock::now() - start < std::chrono::seconds(10)) {
                pollfd p{master, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                uint8_t b[16];
                const ssize_t n = read(master, b, std::min(sizeof b, ack.size() - got.size()));
                if (n > 0) got.insert(got.end(), b, b + n);
            }
            if (got == ack) us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        }
    }
    stop(g);
    if (us < 0) {
        note = failure(dir);
    } else {
        fs::remove_all(dir);
    }
    return us;
}

// --- Figures -----------------------------------------------------------------------------

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Series {
    std::vector<double> values;
    std::string failed;  // the first failure, if any
    void add(const Sample &s) {
        if (s.ok) {
            values.push_back(s.bytes_per_second);
        } else if (failed.empty()) {
            failed = s.note;
        }
    }
    double med() const { return median(values); }
};

std::string fmt(const char *format, double v) {
    char s[64];
    std::snprintf(s, sizeof s, format, v);
    return s;
}

std::string kbps(const Series &s) {
    if (s.values.empty()) return "failed";
    const double kb = s.med() / 1000;
    return fmt(kb >= 100 ? "%.0f KB/s" : kb >= 10 ? "%.1f KB/s" : "%.2f KB/s", kb) +
           (s.failed.empty() ? "" : " *");
}

void progress(const std::string &what, const Sample &s) {
    std::fprintf(stderr, "  %-48s %s\n", what.c_str(),
                 s.ok ? fmt("%.0f B/s", s.bytes_per_second).c_str() : s.note.c_str());
}

struct Row {
    std::string name, grabvar, other, ratio;
};

void print_table(const std::vector<Row> &rows) {
    size_t w[4] = {0, 7, 14, 5};
    for (const Row &r : rows) {
        w[0] = std::max(w[0], r.name.size());
        w[1] = std::max(w[1], r.grabvar.size());
        w[2] = std::max(w[2], r.other.size());
        w[3] = std::max(w[3], r.ratio.size());
    }
    auto line = [&](const std::string &a, const std::string &b, const std::string &c,
                    const std::string &d) {
        std::printf("| %-*s | %-*s | %-*s | %-*s |\n", int(w[0]), a.c_str(), int(w[1]), b.c_str(),
                    int(w[2]), c.c_str(), int(w[3]), d.c_str());
    };
    line("", "grabvar", "bare handshake", "ratio");
    std::printf("|%s|%s|%s|%s|\n", std::string(w[0] + 2, '-').c_str(),
                std::string(w[1] + 2, '-').c_str(), std::string(w[2] + 2, '-').c_str(),
                std::string(w[3] + 2, '-').c_str());
    for (const Row &r : rows) line(r.name, r.grabvar, r.other, r.ratio);
}

Options parse(int argc, char **argv) {
    Options o;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        const bool has_value = k + 1 < argc;
        if (a == "--pairs" && has_value) {
            o.pairs = std::max(1, std::atoi(argv[++k]));
        } else if (a == "--grabvar" && has_value) {
            o.grabvar = fs::absolute(argv[++k]).string();
        } else if (a == "--calcsim" && has_value) {
            o.calcsim = fs::absolute(argv[++k]).string();
        } else if (a == "--rows" && has_value) {
            o.rows.clear();
            std::istringstream list(argv[++k]);
            for (std::string r; std::getline(list, r, ',');) o.rows.insert(r);
        } else {
            std::fprintf(stderr,
                         "usage: transfer_bench [--pairs N] [--grabvar PATH] [--calcsim PATH]\n"
                         "                      [--rows lines,onecore,wait,first,graph,modem]\n");
            std::exit(2);
        }
    }
    return o;
}

}  // namespace

int main(int argc, char **argv) {
    const Options o = parse(argc, argv);
    std::vector<Row> rows;
    std::vector<std::string> notes;
    long max_rss_kb = 0;
    auto rss = [&](const Sample &s) { max_rss_kb = std::max(max_rss_kb, s.max_rss_kb); };
    std::fprintf(stderr, "grabvar %s\ncalcsim %s\n%d pairs\n", o.grabvar.c_str(),
                 o.calcsim.c_str(), o.pairs);

    if (o.rows.count("lines")) {
        const Payload backup = backup_payload();
        const Placement where = two_cores();
        // Each grabvar run is followed by a bare run, and its ratio is taken
        // to that one: the host may move the two processors between cores
        // that share a cache and cores that do not while a row runs.
        struct Line {
            const char *name, *t8;
            Console console;
            Series grabvar, bare;
            std::vector<double> ratios;
        };
        Line lines[] = {{"LPT1, a core each", "LPT1", Console::Null, {}, {}, {}},
                        {"COM1 (modem lines), a core each", "COM1", Console::Null, {}, {}, {}},
                        {"LPT1, a core each, console to a file", "LPT1", Console::File, {}, {}, {}}};
        Series all_bare;
        for (int k = 1; k <= o.pairs; ++k) {
            std::fprintf(stderr, "line links on cpus %d and %d, pair %d\n", where.calculator,
                         where.computer, k);
            for (Line &l : lines) {
                const Sample g = cable_transfer(o, l.t8, backup, where, l.console);
                progress(std::string("grabvar ") + l.name, g);
                rss(g);
                const Sample b = bare_transfer(kLineBytes, where);
                progress("bare handshake", b);
                l.grabvar.add(g);
                l.bare.add(b);
                all_bare.add(b);
                if (g.ok && b.ok) l.ratios.push_back(g.bytes_per_second / b.bytes_per_second);
            }
        }
        for (const Line &l : lines) {
            rows.push_back({l.name, kbps(l.grabvar), kbps(l.bare),
                            l.ratios.empty() ? "-" : fmt("%.3f", median(l.ratios))});
        }
        if (!all_bare.values.empty()) {
            const auto [lo, hi] = std::minmax_element(all_bare.values.begin(), all_bare.values.end());
            if (*hi > 1.5 * *lo)
                notes.push_back("The bare handshake ran at " + fmt("%.0f", *lo / 1000) + " to " +
                                fmt("%.0f", *hi / 1000) +
                                " KB/s in the line-link rows: the host moved the two processors "
                                "meanwhile; see the single runs.");
        }
    }

    if (o.rows.count("onecore")) {
        const Payload program = program_payload(kOneCoreBytes);
        Series grab, bare;
        int cpu = -1;
        for (int k = 1; k <= o.pairs; ++k) {
            OneCore pinned;
            cpu = pinned.cpu();
            std::fprintf(stderr, "both on cpu %d, pair %d\n", cpu, k);
            Sample s = cable_transfer(o, "LPT1", program, Placement{});
            progress("grabvar LPT1", s);
            grab.add(s);
            rss(s);
            s = bare_transfer(kLineBytes, Placement{}, kBareOneCoreSeconds);
            progress("bare handshake", s);
            bare.add(s);
        }
        rows.push_back({"both on one core (LPT1)", kbps(grab), kbps(bare), "- (bare spins)"});
    }

    if (o.rows.count("wait")) {
        auto waiting = [&](const std::string &link) {
            std::fprintf(stderr, "waiting on %s, %.0f s\n", link.c_str(), kWaitSeconds);
            std::string note;
            const double used = waiting_cpu(o, link, note);
            if (used < 0) std::fprintf(stderr, "  %s\n", note.c_str());
            return used < 0 ? std::string("failed") : fmt("%.2f %%", used * 100);
        };
        const std::string lpt = waiting("LPT1"), com = waiting("COM1"), graph = waiting("G1");
        rows.push_back({"waiting, LPT1 / COM1 / G1 (of a core)", lpt + " / " + com + " / " + graph,
                        "", ""});
        rows.push_back({"waiting, " + kPolledCom1 + " (polled)", waiting(kPolledCom1), "", ""});
    }

    if (o.rows.count("first")) {
        const Placement where = two_cores();
        // The median and the largest of the answer times, in microseconds.
        auto answers = [](const std::vector<double> &us) {
            if (us.empty()) return std::string("failed");
            const double top = *std::max_element(us.begin(), us.end());
            return top >= 10000 ? fmt("%.1f ms", median(us) / 1000) + fmt(" (max %.1f)", top / 1000)
                                : fmt("%.0f us", median(us)) + fmt(" (max %.0f)", top);
        };
        auto first_bits = [&](const std::string &link, bool woken) {
            std::fprintf(stderr, "first bit on %s after %.0f s of waiting, %s, %d rounds\n",
                         link.c_str(), kFirstWaitSeconds, woken ? "woken" : "never woken", o.pairs);
            std::string note;
            const std::vector<double> us = first_bit_us(o, link, woken, o.pairs, where, note);
            for (double v : us) std::fprintf(stderr, "  answered after %.1f us\n", v);
            if (us.empty()) std::fprintf(stderr, "  %s\n", note.c_str());
            return answers(us);
        };
        const std::string lpt = first_bits("LPT1", true), com = first_bits("COM1", true);
        const std::string after = fmt("after %.0f s", kFirstWaitSeconds);
        rows.push_back({"first bit " + after + " of waiting, LPT1 / COM1", lpt + " / " + com, "", ""});
        rows.push_back({"the same, a peer that wakes nobody (LPT1)", first_bits("LPT1", false), "",
                        ""});
        rows.push_back({"the same, " + kPolledCom1 + " (polled)", first_bits(kPolledCom1, false), "",
                        ""});
        std::vector<double> packet_us;
        for (int k = 1; k <= o.pairs; ++k) {
            std::fprintf(stderr, "G1 first packet after %.0f s of waiting, run %d\n",
                         kFirstWaitSeconds, k);
            std::string note;
            const double us = first_packet_us(o, note);
            std::fprintf(stderr, "  %s\n", us < 0 ? note.c_str() : fmt("ACK after %.1f us", us).c_str());
            if (us >= 0) packet_us.push_back(us);
        }
        rows.push_back({"G1, first packet's ACK " + after + " (:unpaced)", answers(packet_us), "", ""});
    }

    if (o.rows.count("graph")) {
        const Payload paced_program = program_payload(kPacedBytes);
        const Payload backup = backup_payload();
        Series paced, flat;
        for (int k = 1; k <= o.pairs; ++k) {
            std::fprintf(stderr, "Graph link, run %d\n", k);
            Sample s = graph_transfer(o, paced_program, true);
            progress("G1 --pace real", s);
            paced.add(s);
            s = graph_transfer(o, backup, false);
            progress("G1 flat out", s);
            flat.add(s);
            rss(s);
        }
        rows.push_back({"G1, --pace real", paced.values.empty() ? "failed" : fmt("%.0f B/s", paced.med()),
                        "960 B/s (line)", paced.values.empty() ? "-" : fmt("%.3f", paced.med() / kSerialRealRate)});
        rows.push_back({"G1, flat out (:unpaced)", kbps(flat), "", ""});
    }

    if (o.rows.count("modem")) {
        const fs::path count_file = fs::temp_directory_path() /
                                    ("grabvar-bench-" + std::to_string(getpid())) / "modem-count";
        auto modem_env = [&](long us) {
            return std::vector<std::string>{std::string("LD_PRELOAD=") + SLOW_MODEM_LIB,
                                            "SLOW_MODEM_US=" + std::to_string(us),
                                            "SLOW_MODEM_COUNT=" + count_file.string()};
        };
        auto calls = [&] {
            const std::vector<uint8_t> b = read_bytes(count_file);
            uint64_t n = 0;
            for (size_t i = 0; i < b.size() && i < 8; ++i) n |= uint64_t(b[i]) << (8 * i);
            return static_cast<double>(n);
        };
        const Payload program = program_payload(kModemBytes);
        const std::vector<std::string> reply_timeout = {"--timeout", kModemReplyTimeout};
        Series free_reads, slow_reads;
        std::vector<double> per_byte;
        for (int k = 1; k <= o.pairs; ++k) {
            std::fprintf(stderr, "G1 on a tty with modem lines, pair %d\n", k);
            fs::remove(count_file);
            Sample s = graph_transfer(o, program, true, modem_env(0), reply_timeout);
            progress("modem-line read free", s);
            free_reads.add(s);
            fs::remove(count_file);
            s = graph_transfer(o, program, true, modem_env(1000), reply_timeout);
            progress("modem-line read 1 ms", s);
            slow_reads.add(s);
            if (s.ok) per_byte.push_back(calls() / kModemBytes);
        }
        std::fprintf(stderr, "G1, 20000 bytes, modem-line read 2 ms\n");
        fs::remove(count_file);
        const Payload long_program = program_payload(kModemLongBytes);
        const Sample s = graph_transfer(o, long_program, true, modem_env(2000), reply_timeout);
        progress("modem-line read 2 ms", s);
        const double long_calls = s.ok ? calls() / kModemLongBytes : 0;
        rows.push_back({"G1, modem-line read 1 ms: time", "3000 B, x" +
                        (free_reads.values.empty() || slow_reads.values.empty()
                             ? std::string("?")
                             : fmt("%.3f", free_reads.med() / slow_reads.med())) +
                        " of free reads", "", ""});
        rows.push_back({"G1, modem-line reads per byte", per_byte.empty() ? "-" : fmt("%.3f", median(per_byte)),
                        "", ""});
        rows.push_back({"G1, modem-line read 2 ms, 20000 B", s.ok ? "exact, every reply within " +
                        std::string(kModemReplyTimeout) + " s (" + fmt("%.3f", long_calls) + " reads/B)" : s.note,
                        "", ""});
        fs::remove(count_file);
    }

    rows.push_back({"peak RSS", max_rss_kb ? fmt("%.1f MB", max_rss_kb / 1000.0) : "-", "", ""});
    std::printf("\n");
    print_table(rows);
    for (const std::string &n : notes) std::printf("\n%s\n", n.c_str());
    if (!g_kept_a_failure)
        fs::remove_all(fs::temp_directory_path() / ("grabvar-bench-" + std::to_string(getpid())));
    return 0;
}
