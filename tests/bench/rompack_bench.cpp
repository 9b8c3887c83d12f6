// rompack verify of a 32 MiB, 16-partition package as a whole process, beside cat of the same file
// to /dev/null: the verify should cost about one read of the package. Both are started in turns from
// here (start to exit, as a release engineer's shell sees them); vs_cat is the median of the pairs'
// ratios.
#include "tests/bench/figures.h"
#include "tests/bench/package_32mib.h"
#include "tests/support/files.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

extern char **environ;

namespace {

constexpr int PAIRS = 31;

// Runs argv with its output to /dev/null; the wall time to its exit, or -1 when it did not exit 0.
double run_once(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const double start = bench_now_s();
    pid_t pid = -1;
    int status = -1;
    const bool ran = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
                     waitpid(pid, &status, 0) == pid;
    const double took = bench_now_s() - start;
    posix_spawn_file_actions_destroy(&actions);
    return ran && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

struct figures {
    double verify_s = 0, cat_s = 0, ratio = 0;
    bool ok = false;
};

figures measure(void)
{
    figures out;
    const std::string rompack = std::string(UPGRADER_BINARY_DIR) + "/tools/rompack/rompack";
    const std::string path = temp_file("rompack-bench");
    const std::vector<uint8_t> image = package_32mib();
    if (access(rompack.c_str(), X_OK) != 0 || path.empty() || image.empty() ||
        !file_put(path, std::string(image.begin(), image.end())))
        return out;
    std::vector<double> verify, cat, ratio;
    run_once({"/bin/cat", path}); // the file into the page cache, as for a package just built
    for (int i = 0; i < PAIRS; ++i) {
        verify.push_back(run_once({rompack, "verify", path}));
        cat.push_back(run_once({"/bin/cat", path}));
        ratio.push_back(verify.back() / cat.back());
    }
    unlink(path.c_str());
    out.ok =
        *std::min_element(verify.begin(), verify.end()) > 0 && *std::min_element(cat.begin(), cat.end()) > 0;
    out.verify_s = bench_median(verify);
    out.cat_s = bench_median(cat);
    out.ratio = bench_median(ratio);
    return out;
}

const figures &measured(void)
{
    static const figures f = measure();
    return f;
}

void report(benchmark::State &state, double seconds)
{
    if (!bench_report_time(state, measured().ok, seconds, "rompack or the package file is missing")) return;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(PACKAGE_BYTES));
    state.counters["vs_cat"] = measured().ratio;
}

void BM_RompackVerify32MiB(benchmark::State &state)
{
    report(state, measured().verify_s);
}

void BM_Cat32MiB(benchmark::State &state)
{
    report(state, measured().cat_s);
}

} // namespace

BENCHMARK(BM_RompackVerify32MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cat32MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
