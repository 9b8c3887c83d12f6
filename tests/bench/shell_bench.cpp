// Cost of one shell command through system_ex against plain system(3). With a time-out the first poll
// comes right after fork, so a command that has not ended by then costs one whole tick (1 s on the
// device); here the tick is scaled down to 1 ms. Only harmless commands run.
#include "upgrader/shell.h"

#include "libipc/log.h"

#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

static void set_scale(void)
{
    setenv("DEVSIM_TIME_SCALE", "0.001", 1);
    log_open("shell_bench", -1, LOG_TO_STDOUT, nullptr); // threshold -1: nothing is written
}

static void BM_SystemExNoTimeout(benchmark::State &state)
{
    set_scale();
    for (auto _ : state)
        benchmark::DoNotOptimize(system_ex("true", 0, 0));
}
BENCHMARK(BM_SystemExNoTimeout)->Unit(benchmark::kMillisecond);

static void BM_SystemExWithTimeout(benchmark::State &state)
{
    set_scale();
    for (auto _ : state)
        benchmark::DoNotOptimize(system_ex("true", 3, 3));
}
BENCHMARK(BM_SystemExWithTimeout)->Unit(benchmark::kMillisecond);

static void BM_PlainSystem(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(system("true"));
}
BENCHMARK(BM_PlainSystem)->Unit(benchmark::kMillisecond);

// The same while the process holds a 32 MiB package mapping, read through as the check does: a start
// that copied the address space would pay for its page tables at every command.
static void BM_SystemExBesidePackage(benchmark::State &state)
{
    set_scale();
    constexpr size_t PACKAGE = 32u << 20;
    void *map = mmap(nullptr, PACKAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        state.SkipWithError("no mapping");
        return;
    }
    memset(map, 1, PACKAGE);
    for (auto _ : state)
        benchmark::DoNotOptimize(system_ex("true", 0, 0));
    munmap(map, PACKAGE);
}
BENCHMARK(BM_SystemExBesidePackage)->Unit(benchmark::kMillisecond);
