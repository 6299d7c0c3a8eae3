// Throughput of whole transfers: the real grabvar receiving one large
// variable from calcsim, flat out, over a virtual cable (two-wire, through
// the parallel port and through a UART's modem lines) and over a
// pseudo-terminal (Graph link). Reports received bytes per second.
//
//   ./build/bench/transfer_bench [--benchmark_repetitions=3]

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr int kDataBytes = 30000;

pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env,
            const std::string &cwd, const std::string &out) {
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
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_APPEND, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int wait_status(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// One transfer; false when either side failed.
bool transfer(const std::string &t8, const std::string &port, bool serial, const fs::path &dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string device = serial ? (dir / "tty").string() : (dir / "cable").string();
    std::vector<std::string> calc = {CALCSIM_BIN, "--model", "83"};
    if (serial)
        calc.insert(calc.end(), {"--serial", "--link", device});
    else
        calc.insert(calc.end(), {"--cable", device});
    calc.insert(calc.end(), {"--var", "5:BENCH:" + std::to_string(kDataBytes)});

    pid_t c = spawn(calc, {}, dir.string(), (dir / "calcsim.out").string());
    if (serial) {
        // The receiver binds the pty by its link, which calcsim makes first.
        for (int k = 0; k < 500 && !fs::exists(device); ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The Graph link's UART unpaced: at its line rate it would only show 960 bytes/s.
    const std::string binding = port + "=" + (serial ? device + ":unpaced" : "cable:" + device);
    pid_t g = spawn({GRABVAR_BIN}, {"T8=" + t8, "GRABVAR_PORTS=" + binding}, dir.string(),
                    (dir / "grabvar.out").string());
    const bool ok = c > 0 && g > 0 && wait_status(c) == 0 && wait_status(g) == 0;
    return ok && fs::file_size(dir / "BENCH.83P") > kDataBytes;
}

void run(benchmark::State &state, const std::string &t8, const std::string &port, bool serial) {
    const fs::path dir = fs::temp_directory_path() / ("grabvar-bench-" + t8);
    for (auto _ : state) {
        if (!transfer(t8, port, serial, dir)) {
            state.SkipWithError("transfer failed; see the .out files in the bench folder");
            return;
        }
    }
    state.counters["bytes_per_second"] = benchmark::Counter(
        static_cast<double>(kDataBytes) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
    fs::remove_all(dir);
}

void BM_ParallelLinkCable(benchmark::State &s) { run(s, "LPT1", "LPT1", false); }
void BM_SerialLinkCable(benchmark::State &s) { run(s, "COM2", "COM2", false); }
void BM_GraphLinkPty(benchmark::State &s) { run(s, "G1", "COM1", true); }

}  // namespace

BENCHMARK(BM_ParallelLinkCable)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SerialLinkCable)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_GraphLinkPty)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
