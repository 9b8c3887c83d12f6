// The whole package check of a 32 MiB package with 16 partitions, beside two plain reads of the same
// buffer in the same process: the check reads the ROM region once for its check word and each
// partition once more, so it should cost little more than the two reads.
//
// The check works on the device's store and /tmp, so both are timed inside a device sandbox; the
// figures come back as manual times, and vs_two_reads is their ratio.
#include "libupgrader/devinfo/devinfo.h"
#include "tests/support/sandbox.h"
#include "tools/rompack/rompack.h"
#include "upgrader/check.h"

#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t PACKAGE_BYTES = 32u << 20;
constexpr int PARTITIONS = 16;
constexpr int ROUNDS = 21;

std::vector<uint8_t> build_package(void)
{
    std::vector<uint8_t> image;
    rompack_recipe recipe;
    recipe.device_id = 9;
    recipe.match_list[0] = 1;
    for (int i = 0; i < PARTITIONS; ++i) {
        rompack_partition_recipe p;
        p.partition_id = 3; // mtd3's range holds each 2 MiB piece
        p.data.resize(PACKAGE_BYTES / PARTITIONS - 1024);
        for (size_t b = 0; b < p.data.size(); ++b)
            p.data[b] = static_cast<uint8_t>(b * 31 + i);
        recipe.partitions.push_back(p);
    }
    char err[160];
    if (rompack_build(recipe, &image, nullptr, err, sizeof err) < 0)
        fprintf(stderr, "check_bench: %s\n", err);
    return image;
}

double now_s(void)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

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

double median(std::vector<double> v)
{
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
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
    std::vector<uint8_t> img = build_package();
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
            double start = now_s();
            if (upgrader_rompack_check(img.data(), img.size(), &table, &header, parts, flags) != 0) return 5;
            checks.push_back(now_s() - start);
            start = now_s();
            sink += read_once(img.data(), img.size());
            sink += read_once(img.data(), img.size());
            reads.push_back(now_s() - start);
        }
        const double check_s = median(checks), reads_s = median(reads);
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
    if (!measured().ok) {
        state.SkipWithError("needs the device sandbox");
        return;
    }
    for (auto _ : state)
        state.SetIterationTime(seconds);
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
