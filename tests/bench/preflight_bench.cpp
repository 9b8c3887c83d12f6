// devsim check: one device (a throwaway root laid out, entered, checked and removed) and a fleet of
// 100 devices over 1 and over every CPU's job, with the roots devsim check itself makes (the small
// profile, no installed upgrader).
#include "tests/support/e2e.h"
#include "tests/support/sandbox.h"
#include "tools/devsim/fleet.h"
#include "tools/devsim/preflight.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

device_desc bench_device(void)
{
    device_desc d = preflight_device();
    d.hwver = E2E_HWVER;
    device_desc_set_rom_version(&d, E2E_ROM_VERSION);
    return d;
}

void BM_PreflightOneDevice(benchmark::State &state)
{
    if (!sandbox::available()) return state.SkipWithError("needs the device sandbox");
    const std::vector<uint8_t> image = build(e2e_recipe());
    const device_desc d = bench_device();
    for (auto _ : state) {
        preflight_result r;
        preflight_check_device(image, d, {}, &r);
        if (r.verdict != PREFLIGHT_ACCEPTED) state.SkipWithError(r.reason.c_str());
    }
}

// Arg 0: one job per CPU.
void BM_PreflightFleet100(benchmark::State &state)
{
    if (!sandbox::available()) return state.SkipWithError("needs the device sandbox");
    const std::vector<uint8_t> image = build(e2e_recipe());
    std::vector<fleet_entry> fleet(100);
    for (size_t i = 0; i < fleet.size(); ++i) {
        fleet[i].line = static_cast<int>(i + 1);
        fleet[i].desc = bench_device();
    }
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    int jobs = state.range(0) ? static_cast<int>(state.range(0)) : static_cast<int>(cpus > 0 ? cpus : 1);
    for (auto _ : state) {
        std::vector<preflight_result> results = fleet_check(image, fleet, jobs, {});
        if (results.back().verdict != PREFLIGHT_ACCEPTED) state.SkipWithError(results.back().reason.c_str());
    }
    state.counters["jobs"] = jobs;
}

} // namespace

BENCHMARK(BM_PreflightOneDevice)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreflightFleet100)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
