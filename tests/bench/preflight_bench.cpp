// devsim check: one device (a throwaway root laid out, entered, checked and removed) and a fleet of
// 100 distinct devices over 1 and over every CPU's job, with the roots devsim check itself makes (the
// small profile, no installed upgrader). tests/bench/fleet_bench.sh measures the whole command on
// large fleets against jq.
#include "tests/support/e2e.h"
#include "tests/support/sandbox.h"
#include "tools/devsim/preflight/preflight.h"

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

// A fleet of 100 distinct devices through devsim check's own path (a file read as a stream, each
// worker keeping its root), over 1 job and over every CPU's (Arg 0).
void BM_PreflightFleet100(benchmark::State &state)
{
    if (!sandbox::available()) return state.SkipWithError("needs the device sandbox");
    const std::vector<uint8_t> image = build(e2e_recipe());
    char path[] = "/tmp/preflight-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return state.SkipWithError("no temporary file");
    std::string lines;
    for (int i = 0; i < 100; ++i)
        lines += "{\"name\": \"d" + std::to_string(i) + "\", \"hwver\": \"" + E2E_HWVER +
                 "\", \"rom_version\": \"40.1.3." + std::to_string(i) + ".1\"}\n";
    bool written = write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
    close(fd);
    if (!written) return state.SkipWithError("cannot write the fleet file");
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    fleet_options opts;
    opts.json = true;
    opts.jobs = state.range(0) ? static_cast<int>(state.range(0)) : static_cast<int>(cpus > 0 ? cpus : 1);
    FILE *out = fopen("/dev/null", "w");
    for (auto _ : state) {
        fleet_outcome o;
        std::string why;
        if (fleet_check_file(path, image, bench_device(), opts, out, &o, &why) < 0 || o.distinct != 100)
            state.SkipWithError(why.c_str());
    }
    fclose(out);
    unlink(path);
    state.counters["jobs"] = opts.jobs;
}

} // namespace

BENCHMARK(BM_PreflightOneDevice)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreflightFleet100)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
