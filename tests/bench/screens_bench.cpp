// The burner redraws the progress screen after every block, so a whole progress screen (form set-up,
// background picture, the three bars, the compose) is what an upgrade pays per block on the UI side.
// The flush composes into memory and writes what changed, as lcd_flush does: the backlight commands and
// the refresh request are not measured.
#include "basicUI/form.h"
#include "basicUI/lcd.h"
#include "basicUI/screens.h"

#include <benchmark/benchmark.h>

#include <vector>

static std::vector<uint8_t> bench_frame(LCD_FRAME_BYTES);

static int bench_flush(void)
{
    lcd_update_frame(bench_frame.data());
    return 0;
}

static void BM_ProgressScreen(benchmark::State &state)
{
    lcd_reset();
    form_context_reset();
    for (size_t i = 0; i < LCD_FRAME_BYTES; i++)
        lcd_progress_picture[i] = static_cast<uint8_t>(i * 7 + 1);
    form_flush = bench_flush;
    int percent = 0;
    for (auto _ : state) {
        screen_show_progress(percent);
        percent = (percent + 1) % 101;
        benchmark::DoNotOptimize(bench_frame.data());
        benchmark::ClobberMemory();
    }
    form_flush = lcd_flush;
}
BENCHMARK(BM_ProgressScreen);

// The same without the compose: the form's own share.
static int no_flush(void)
{
    return 0;
}

static void BM_ProgressFormOnly(benchmark::State &state)
{
    lcd_reset();
    form_context_reset();
    for (size_t i = 0; i < LCD_FRAME_BYTES; i++)
        lcd_progress_picture[i] = static_cast<uint8_t>(i * 7 + 1);
    form_flush = no_flush;
    int percent = 0;
    for (auto _ : state) {
        screen_show_progress(percent);
        percent = (percent + 1) % 101;
        benchmark::ClobberMemory();
    }
    form_flush = lcd_flush;
}
BENCHMARK(BM_ProgressFormOnly);
