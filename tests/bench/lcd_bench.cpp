// The progress screen is redrawn after every erased and written block, so a flush's compose, turn and
// copy is the upgrade's hottest UI path. Compared with the floor: three plain copies of a frame.
#include "basicUI/lcd.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

static void BM_LcdComposeFrame(benchmark::State &state)
{
    lcd_reset();
    for (size_t i = 0; i < LCD_FRAME_BYTES; i++)
        lcd_background_layer[i] = static_cast<uint8_t>(i * 7);
    lcd_fill_rect(35, 324, 202, 20, 1); // a progress screen's worth of dots
    lcd_fill_rect(36, 325, 200, 18, 0);
    lcd_fill_rect(37, 326, 120, 16, 1);
    std::vector<uint8_t> fb(LCD_FRAME_BYTES);
    for (auto _ : state) {
        lcd_compose_frame(fb.data());
        benchmark::DoNotOptimize(fb.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(LCD_FRAME_BYTES));
}
BENCHMARK(BM_LcdComposeFrame);

static void BM_ThreePlainFrameCopies(benchmark::State &state)
{
    std::vector<uint8_t> a(LCD_FRAME_BYTES, 1), b(LCD_FRAME_BYTES), fb(LCD_FRAME_BYTES);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), LCD_FRAME_BYTES);
        memcpy(fb.data(), b.data(), LCD_FRAME_BYTES);
        memcpy(fb.data(), b.data(), LCD_FRAME_BYTES);
        benchmark::DoNotOptimize(fb.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(LCD_FRAME_BYTES));
}
BENCHMARK(BM_ThreePlainFrameCopies);
