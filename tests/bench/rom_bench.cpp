// The ROM and partition check words over a 32 MiB image, beside plain reads of the same buffer: the
// check words are meant to run at memory speed, as the device checks whole packages before writing.
#include "upgrader/rom.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr size_t IMAGE_LEN = 32u << 20;
constexpr uint32_t HEADER_SIZE = 128;
constexpr size_t REGION_START = HEADER_SIZE + 12;

// One image shared by every benchmark: a header, then 32 MiB of data that never holds a zero byte
// (so the memchr read must scan all of it).
const std::vector<uint8_t> &image()
{
    static const std::vector<uint8_t> img = [] {
        std::vector<uint8_t> v(REGION_START + IMAGE_LEN);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<uint8_t>((i * 131 + 7) % 255 + 1);
        return v;
    }();
    return img;
}

void BM_PlainReadMemchr(benchmark::State &state)
{
    const std::vector<uint8_t> &img = image();
    for (auto _ : state) {
        const void *hit = memchr(img.data() + REGION_START, 0, IMAGE_LEN);
        benchmark::DoNotOptimize(hit);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * IMAGE_LEN);
}

void BM_PlainReadWordSum(benchmark::State &state)
{
    const std::vector<uint8_t> &img = image();
    for (auto _ : state) {
        const uint8_t *p = img.data() + REGION_START;
        uint64_t sum = 0;
        for (size_t i = 0; i < IMAGE_LEN; i += 8) {
            uint64_t w;
            memcpy(&w, p + i, sizeof w);
            sum += w;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * IMAGE_LEN);
}

void BM_RomCheckWord(benchmark::State &state)
{
    const std::vector<uint8_t> &img = image();
    const rom_image view{img.data(), img.size()};
    RomHeader h{};
    h.rom_header_size = HEADER_SIZE;
    h.rom_size = IMAGE_LEN;
    for (auto _ : state) {
        int rc = rom_checksum_verify(&view, &h);
        benchmark::DoNotOptimize(rc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * IMAGE_LEN);
}

void BM_PartitionCheckWord(benchmark::State &state)
{
    const std::vector<uint8_t> &img = image();
    const rom_image view{img.data(), img.size()};
    PartitionHeader p{};
    p.partition_offset = REGION_START;
    p.partition_size = IMAGE_LEN;
    for (auto _ : state) {
        int rc = partition_checksum_verify(&view, &p);
        benchmark::DoNotOptimize(rc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * IMAGE_LEN);
}

} // namespace

BENCHMARK(BM_PlainReadMemchr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainReadWordSum)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RomCheckWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartitionCheckWord)->Unit(benchmark::kMillisecond);
