// vm_burn: the partition burner on its own against the VM's real MTD drivers, for what a package
// cannot reach (ids 7 and 8, which the check refuses) and for the yardstick.
//
//   vm_burn ID RANGE_END FILE        burns FILE into /dev/mtdID with the range 0..RANGE_END; prints
//                                    "rc N" and "progress P P ..."
//   vm_burn bench ID FILE ROUNDS CMD times ROUNDS burns of FILE into /dev/mtdID without a UI and
//                                    with the progress screen, and ROUNDS runs of the shell line CMD
//                                    (the same job done by other tools); prints one line of figures,
//                                    with the time the progress redraws of one burn take alone,
//                                    and a second line with where one redraw's time goes
//
// Built for the device; it only ever runs inside the VM.
#include "basicUI/basicui.h"
#include "basicUI/display.h"
#include "basicUI/form.h"
#include "basicUI/lcd.h"
#include "libipc/log.h"
#include "upgrader/burner.h"
#include "upgrader/rom.h"
#include "upgrader/upgrader.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint32_t IMAGE_OFFSET = 4096; // the data sits behind the headers, as in a package

struct burn_input {
    std::vector<uint8_t> image;
    RomCheckInfo table{};
    PartitionHeader part{};
    int flag = 1;
};

bool load(const char *path, uint32_t id, uint32_t range_end, burn_input *in)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        perror(path);
        return false;
    }
    in->image.assign(IMAGE_OFFSET, 0);
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        in->image.insert(in->image.end(), buf, buf + n);
    fclose(f);
    snprintf(in->table.entries[0].name, sizeof in->table.entries[0].name, "mtd%u", id);
    rom_check_entry_set_range(&in->table.entries[0], 0, range_end);
    in->part.partition_id = id;
    in->part.partition_size = static_cast<uint32_t>(in->image.size() - IMAGE_OFFSET);
    in->part.partition_offset = IMAGE_OFFSET;
    return true;
}

int burn(burn_input *in, BasicUI *ui)
{
    return burn_flash(in->image.data(), &in->table, 1, &in->part, &in->flag, ui);
}

std::string progress;

void note_progress(int percent)
{
    progress += " " + std::to_string(percent);
}

double now_s(void)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int bench(uint32_t id, const char *path, int rounds, const char *command)
{
    burn_input in;
    if (!load(path, id, 0, &in)) return 1;
    rom_check_entry_set_range(&in.table.entries[0], 0, in.part.partition_size);
    BasicUI ui;
    ui.Init();
    double t_burn = 0, t_ui = 0, t_other = 0;
    for (int r = 0; r < rounds; ++r) {
        progress.clear();
        burn_progress_observer = note_progress;
        double start = now_s();
        if (burn(&in, nullptr) != 0) return 4;
        t_burn += now_s() - start;
        burn_progress_observer = nullptr;
        start = now_s();
        if (burn(&in, &ui) != 0) return 5;
        t_ui += now_s() - start;
        start = now_s();
        if (system(command) != 0) return 6;
        t_other += now_s() - start;
    }
    // The redraws one burn makes, with nothing else.
    int redraws = 0;
    for (char c : progress)
        redraws += c == ' ';
    double start = now_s();
    for (int i = 0; i < redraws; ++i)
        ui.ShowUpgradingProgress(BURN_PROGRESS_BASE + 85 * i / redraws);
    double t_redraws = now_s() - start;
    // Where a redraw's time goes: the drawing into the layers alone, then the three steps of a flush.
    constexpr int PARTS = 50;
    int (*flush)(void) = form_flush;
    form_flush = [] { return 0; };
    start = now_s();
    for (int i = 0; i < PARTS; ++i)
        ui.ShowUpgradingProgress(BURN_PROGRESS_BASE + 85 * i / PARTS);
    double t_draw = now_s() - start;
    form_flush = flush;
    start = now_s();
    for (int i = 0; i < PARTS; ++i)
        if (lcd_fb) lcd_compose_frame(lcd_fb);
    double t_frame = now_s() - start;
    // As a flush writes it: only what changed since the last frame (here nothing) goes in.
    start = now_s();
    for (int i = 0; i < PARTS; ++i)
        if (lcd_fb) lcd_update_frame(lcd_fb);
    double t_frame_parts = now_s() - start;
    start = now_s();
    for (int i = 0; i < PARTS; ++i)
        backlight_set_level(BACKLIGHT_FLUSH_LEVEL);
    double t_backlight = now_s() - start;
    start = now_s();
    for (int i = 0; i < PARTS; ++i)
        glcd_refresh();
    double t_refresh = now_s() - start;
    ui.Deinit();
    printf("bench mtd%u %u bytes, %d rounds: burn %.3f s, burn with the progress screen %.3f s, "
           "other tools %.3f s; ratios %.3f and %.3f; %d redraws alone %.3f s\n",
           id, in.part.partition_size, rounds, t_burn / rounds, t_ui / rounds, t_other / rounds,
           t_burn / t_other, t_ui / t_other, redraws, t_redraws);
    printf("bench one redraw: draw %.2f ms, frame %.2f ms whole or %.2f ms in parts, backlight %.2f ms, "
           "refresh %.2f ms\n",
           t_draw * 1e3 / PARTS, t_frame * 1e3 / PARTS, t_frame_parts * 1e3 / PARTS,
           t_backlight * 1e3 / PARTS, t_refresh * 1e3 / PARTS);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    log_open("vm_burn", 7, LOG_TO_SYSLOG, nullptr);
    if (argc == 6 && std::string(argv[1]) == "bench")
        return bench(static_cast<uint32_t>(strtoul(argv[2], nullptr, 0)), argv[3],
                     atoi(argv[4]) > 0 ? atoi(argv[4]) : 1, argv[5]);
    if (argc != 4) {
        fprintf(stderr, "usage: vm_burn ID RANGE_END FILE | vm_burn bench ID FILE ROUNDS CMD\n");
        return 2;
    }
    burn_input in;
    if (!load(argv[3], static_cast<uint32_t>(strtoul(argv[1], nullptr, 0)),
              static_cast<uint32_t>(strtoul(argv[2], nullptr, 0)), &in))
        return 1;
    burn_progress_observer = note_progress;
    int rc = burn(&in, nullptr);
    printf("rc %d\nprogress%s\n", rc, progress.c_str());
    log_close();
    return 0;
}
