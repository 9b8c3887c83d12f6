// Burning a 12 MiB partition into the modelled flash, beside dd writing the same bytes into the same
// flash file in the same run: the burner's own cost over a plain copy is the device model (each write
// ANDs the data into the old cells for the NOR rule, each erase fills the block) plus the per-block
// requests and log lines. Burns with no UI and with the real UI on the host framebuffer, and the progress
// redraws alone, show what share of a burn the bar takes; one redraw is split into the three backlight
// commands its flush runs in the backlight's shell and the rest (drawing, compose, turn, refresh request).
//
// The burner opens /dev/mtd3 and the UI /dev/fb0, so everything is timed inside a device sandbox;
// the figures come back as manual times.
#include "basicUI/basicui.h"
#include "basicUI/display.h"
#include "basicUI/form.h"
#include "basicUI/lcd.h"
#include "libipc/log.h"
#include "tests/bench/figures.h"
#include "tests/support/sandbox.h"
#include "upgrader/burner.h"
#include "upgrader/rom.h"
#include "upgrader/upgrader.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr uint32_t PARTITION_BYTES = 12u << 20;
constexpr uint32_t IMAGE_OFFSET = 4096; // the data sits behind the headers, as in a package
constexpr int PAIRS = 15;               // burn and dd in turns; their medians, so a busy moment moves neither
constexpr int ROUNDS = 3;               // burns with the UI, and their redraws

int redraws; // progress reports of one burn

void count_redraw(int)
{
    ++redraws;
}

// lcd_flush without the backlight commands.
int flush_without_shell(void)
{
    if (lcd_fb) lcd_update_frame(lcd_fb);
    return glcd_refresh();
}

struct figures {
    double burn_s = 0, burn_ui_s = 0, dd_s = 0, redraws_s = 0; // per burn, or per copy
    double shell_s = 0, rest_s = 0;                            // per redraw
    int redraws = 0;
    bool ok = false;
};

figures measure(void)
{
    figures out;
    if (!sandbox::available()) return out;
    sandbox box; // default profile: mtd3 is 0xC50000 bytes with 64 KiB blocks
    int status = box.run([&]() {
        log_open("upgrader", 7, LOG_TO_SYSLOG, nullptr); // the driver's own level and sink
        std::vector<uint8_t> image(IMAGE_OFFSET + PARTITION_BYTES);
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<uint8_t>(i * 31 + (i >> 16));
        FILE *raw = fopen("/tmp/partition.bin", "wb");
        if (!raw || fwrite(image.data() + IMAGE_OFFSET, 1, PARTITION_BYTES, raw) != PARTITION_BYTES) return 3;
        fclose(raw);

        RomCheckInfo table{};
        snprintf(table.entries[0].name, sizeof table.entries[0].name, "mtd3");
        rom_check_entry_set_range(&table.entries[0], 0, PARTITION_BYTES);
        PartitionHeader part{};
        part.partition_id = 3;
        part.partition_size = PARTITION_BYTES;
        part.partition_offset = IMAGE_OFFSET;
        int flag = 1;
        BasicUI ui;
        ui.Init();

        std::vector<double> burns, dds;
        for (int r = 0; r < PAIRS; ++r) {
            redraws = 0;
            burn_progress_observer = count_redraw;
            double start = bench_now_s();
            if (burn_flash(image.data(), &table, 1, &part, &flag, nullptr) != 0) return 4;
            burns.push_back(bench_now_s() - start);
            burn_progress_observer = nullptr;

            // dd needs no erase: the burn before it left the same bytes, and a file takes any write.
            start = bench_now_s();
            if (system("dd if=/tmp/partition.bin of=/dev/mtd3 bs=65536 conv=notrunc 2>/dev/null") != 0)
                return 6;
            dds.push_back(bench_now_s() - start);
        }
        double t_ui = 0;
        for (int r = 0; r < ROUNDS; ++r) {
            double start = bench_now_s();
            if (burn_flash(image.data(), &table, 1, &part, &flag, &ui) != 0) return 5;
            t_ui += bench_now_s() - start;
        }
        // The same redraws as one burn makes, with nothing else.
        double start = bench_now_s();
        for (int r = 0; r < ROUNDS; ++r)
            for (int i = 0; i < redraws; ++i)
                ui.ShowUpgradingProgress(15 + 85 * i / redraws);
        double t_redraws = bench_now_s() - start;
        // One redraw taken apart: the backlight commands alone, then the redraw without them.
        start = bench_now_s();
        for (int i = 0; i < redraws; ++i)
            backlight_set_level(BACKLIGHT_FLUSH_LEVEL);
        double t_shell = (bench_now_s() - start) / redraws;
        form_flush = flush_without_shell;
        start = bench_now_s();
        for (int i = 0; i < redraws; ++i)
            ui.ShowUpgradingProgress(15 + 85 * i / redraws);
        double t_rest = (bench_now_s() - start) / redraws;
        form_flush = lcd_flush;
        ui.Deinit();
        log_close();

        FILE *f = fopen("/tmp/figures.txt", "w");
        fprintf(f, "%.9f %.9f %.9f %.9f %d %.9f %.9f\n", bench_median(burns), t_ui / ROUNDS,
                bench_median(dds), t_redraws / ROUNDS, redraws, t_shell, t_rest);
        fclose(f);
        return 0;
    });
    out.ok = status == 0 &&
             sscanf(box.read("/tmp/figures.txt").c_str(), "%lf %lf %lf %lf %d %lf %lf", &out.burn_s,
                    &out.burn_ui_s, &out.dd_s, &out.redraws_s, &out.redraws, &out.shell_s, &out.rest_s) == 7;
    if (!out.ok) fprintf(stderr, "burn_bench: run status %d\n", status);
    return out;
}

const figures &measured(void)
{
    static const figures f = measure();
    return f;
}

void report(benchmark::State &state, double seconds)
{
    const figures &f = measured();
    if (!bench_report_time(state, f.ok, seconds, "needs the device sandbox")) return;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PARTITION_BYTES);
    state.counters["vs_dd"] = seconds / f.dd_s;
    state.counters["redraws"] = f.redraws;
}

void BM_Burn12MiBNoUi(benchmark::State &state)
{
    report(state, measured().burn_s);
}

void BM_Burn12MiBBasicUi(benchmark::State &state)
{
    report(state, measured().burn_ui_s);
    if (measured().ok) state.counters["redraw_share"] = measured().redraws_s / measured().burn_ui_s;
}

void BM_Dd12MiB(benchmark::State &state)
{
    report(state, measured().dd_s);
}

// The progress redraws of one burn on their own.
void BM_ProgressRedrawsOfOneBurn(benchmark::State &state)
{
    report(state, measured().redraws_s);
}

// One progress redraw, whole and split: its flush's three backlight commands through the shell, and
// everything else (form, picture, bars, compose, turn, frame copies, refresh request).
void report_redraw(benchmark::State &state, double seconds)
{
    const figures &f = measured();
    if (!bench_report_time(state, f.ok, seconds, "needs the device sandbox")) return;
    const double whole = f.redraws_s / f.redraws;
    state.counters["shell_share"] = f.shell_s / whole;
    state.counters["rest_share"] = f.rest_s / whole;
}

void BM_OneRedraw(benchmark::State &state)
{
    report_redraw(state, measured().redraws_s / (measured().redraws ? measured().redraws : 1));
}

void BM_OneRedrawShellCommands(benchmark::State &state)
{
    report_redraw(state, measured().shell_s);
}

void BM_OneRedrawWithoutShell(benchmark::State &state)
{
    report_redraw(state, measured().rest_s);
}

} // namespace

BENCHMARK(BM_Burn12MiBNoUi)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Burn12MiBBasicUi)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dd12MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgressRedrawsOfOneBurn)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneRedraw)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneRedrawShellCommands)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneRedrawWithoutShell)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
