// Cost of one shell command through system_ex against plain system(3). With a time-out the first poll
// comes right after fork, so a command that has not ended by then costs one whole tick (1 s on the
// device); here the tick is scaled down to 1 ms. Only harmless commands run.
#include "upgrader/shell.h"

#include "libipc/log.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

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
