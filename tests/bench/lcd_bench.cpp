// The progress screen is redrawn after every erased and written block, so a flush's compose, turn and
// copy is the upgrade's hottest UI path. Compared with the floor: three plain copies of a frame. The
// vs_copies counter is the ratio of the two, timed side by side in turns in the same run.
#include "basicUI/lcd.h"
#include "tests/bench/figures.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

void progress_layers(void)
{
    lcd_reset();
    for (size_t i = 0; i < LCD_FRAME_BYTES; i++)
        lcd_background_layer[i] = static_cast<uint8_t>(i * 7);
    lcd_fill_rect(35, 324, 202, 20, 1); // a progress screen's worth of dots
    lcd_fill_rect(36, 325, 200, 18, 0);
    lcd_fill_rect(37, 326, 120, 16, 1);
}

struct three_copies {
    std::vector<uint8_t> a = std::vector<uint8_t>(LCD_FRAME_BYTES, 1),
                         b = std::vector<uint8_t>(LCD_FRAME_BYTES),
                         fb = std::vector<uint8_t>(LCD_FRAME_BYTES);
    void run()
    {
        memcpy(b.data(), a.data(), LCD_FRAME_BYTES);
        memcpy(fb.data(), b.data(), LCD_FRAME_BYTES);
        memcpy(fb.data(), b.data(), LCD_FRAME_BYTES);
        benchmark::DoNotOptimize(fb.data());
        benchmark::ClobberMemory();
    }
};

// Compose time over copy time: rounds of each in turn, the median of the rounds' ratios.
double compose_vs_copies(void)
{
    constexpr int ROUNDS = 31, RUNS = 200;
    progress_layers();
    std::vector<uint8_t> fb(LCD_FRAME_BYTES);
    three_copies copies;
    std::vector<double> ratios;
    for (int r = 0; r < ROUNDS; r++) {
        double start = bench_now_s();
        for (int i = 0; i < RUNS; i++) {
            lcd_compose_frame(fb.data());
            benchmark::DoNotOptimize(fb.data());
            benchmark::ClobberMemory();
        }
        double compose = bench_now_s() - start;
        start = bench_now_s();
        for (int i = 0; i < RUNS; i++)
            copies.run();
        ratios.push_back(compose / (bench_now_s() - start));
    }
    return bench_median(ratios);
}

double measured_ratio(void)
{
    static const double ratio = compose_vs_copies();
    return ratio;
}

void BM_LcdComposeFrame(benchmark::State &state)
{
    const double ratio = measured_ratio();
    progress_layers();
    std::vector<uint8_t> fb(LCD_FRAME_BYTES);
    for (auto _ : state) {
        lcd_compose_frame(fb.data());
        benchmark::DoNotOptimize(fb.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(LCD_FRAME_BYTES));
    state.counters["vs_copies"] = ratio;
}

void BM_ThreePlainFrameCopies(benchmark::State &state)
{
    const double ratio = measured_ratio();
    three_copies copies;
    for (auto _ : state)
        copies.run();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(LCD_FRAME_BYTES));
    state.counters["vs_copies"] = ratio;
}

} // namespace

BENCHMARK(BM_LcdComposeFrame);
BENCHMARK(BM_ThreePlainFrameCopies);
