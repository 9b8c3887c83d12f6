// The whole package check of a 32 MiB package with 16 partitions, beside two plain reads of the same
// buffer in the same process: the check reads the ROM region once for its check word and takes each
// partition's data word from the marks it kept on the way, so it should cost about one of the reads.
//
// The check works on the device's store and /tmp, so both are timed inside a device sandbox; the
// figures come back as manual times, and vs_two_reads is their ratio.
#include "libupgrader/devinfo/devinfo.h"
#include "tests/bench/figures.h"
#include "tests/bench/package_32mib.h"
#include "tests/support/sandbox.h"
#include "upgrader/check.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int ROUNDS = 21;

// A plain read: every word of the buffer summed, so the compiler cannot drop it.
uint64_t read_once(const uint8_t *p, size_t len)
{
    uint64_t sum = 0;
    for (size_t i = 0; i + 8 <= len; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        sum += w;
    }
    return sum;
}

struct figures {
    double check_s = 0, reads_s = 0; // per round
    bool ok = false;
};

// Times ROUNDS checks and ROUNDS pairs of plain reads inside one sandbox run.
figures measure(void)
{
    figures out;
    if (!sandbox::available()) return out;
    std::vector<uint8_t> img = package_32mib();
    sandbox box;
    int status = box.run([&]() {
        if (kiv_devinfo_init() != 0) return 3;
        kiv_devinfo_set_hwver_key("9.79.0.0.1.0.0.0", 17);
        if (!freopen("/dev/null", "w", stdout)) return 4;
        RomCheckInfo table{};
        RomHeader header{};
        PartitionHeader parts[16]{};
        int flags[16]{};
        // In turns, so that a drift of the machine's speed moves both; the medians of the rounds.
        std::vector<double> checks, reads;
        uint64_t sink = 0;
        for (int i = 0; i < ROUNDS; ++i) {
            double start = bench_now_s();
            if (upgrader_rompack_check(img.data(), img.size(), &table, &header, parts, flags) != 0) return 5;
            checks.push_back(bench_now_s() - start);
            start = bench_now_s();
            sink += read_once(img.data(), img.size());
            sink += read_once(img.data(), img.size());
            reads.push_back(bench_now_s() - start);
        }
        const double check_s = bench_median(checks), reads_s = bench_median(reads);
        FILE *f = fopen("/tmp/figures.txt", "w");
        fprintf(f, "%.9f %.9f %llu\n", check_s, reads_s, static_cast<unsigned long long>(sink & 1));
        fclose(f);
        return 0;
    });
    out.ok = status == 0 &&
             sscanf(box.read("/tmp/figures.txt").c_str(), "%lf %lf", &out.check_s, &out.reads_s) == 2;
    return out;
}

const figures &measured(void)
{
    static const figures f = measure();
    return f;
}

void report(benchmark::State &state, double seconds)
{
    if (!bench_report_time(state, measured().ok, seconds, "needs the device sandbox")) return;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(PACKAGE_BYTES));
    state.counters["vs_two_reads"] = measured().check_s / measured().reads_s;
}

void BM_PackageCheck32MiB(benchmark::State &state)
{
    report(state, measured().check_s);
}

void BM_TwoPlainReads32MiB(benchmark::State &state)
{
    report(state, measured().reads_s);
}

} // namespace

BENCHMARK(BM_PackageCheck32MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoPlainReads32MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
