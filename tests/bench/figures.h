#pragma once
// Helpers of the benchmarks whose figures are taken once, side by side in turns, and reported as
// manual times.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <vector>

inline double bench_now_s(void)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double bench_median(std::vector<double> v)
{
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// Reports seconds as the benchmark's time. False, with the benchmark skipped for why, when the
// figures could not be taken.
inline bool bench_report_time(benchmark::State &state, bool ok, double seconds, const char *why)
{
    if (!ok) {
        state.SkipWithError(why);
        return false;
    }
    for (auto _ : state)
        state.SetIterationTime(seconds);
    return true;
}
