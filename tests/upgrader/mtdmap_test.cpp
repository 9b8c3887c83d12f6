// The partition map: the value rules in-process, and the repair probe and mtd_config in a device root
// (the map file, the devices and the block copies are fixed paths).
#include "libipc/log.h"
#include "tests/support/sandbox.h"
#include "upgrader/mtdmap.h"
#include "upgrader/upgrader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using lines = std::vector<std::string>;

size_t count_with(const lines &log, const std::string &text)
{
    return static_cast<size_t>(std::count_if(
        log.begin(), log.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; }));
}

} // namespace

TEST(MtdMapValue, AcceptsOnlyAlignedRangesInsideTheFlashWindow)
{
    struct row {
        const char *text;
        int rc;
        uint32_t start, end;
    };
    const row rows[] = {
        {"0x90000000,0x90010000", 0, 0x90000000, 0x90010000},
        {"90000000,90800000", 0, 0x90000000, 0x90800000}, // no prefix; the window's last address
        {"  0X907F0000, \t0x90800000", 0, 0x907F0000, 0x90800000},
        // Every blank "%x" passes over; a leading 0 that is no prefix.
        {" \t\n\v\f\r0x90000000,0x90010000", 0, 0x90000000, 0x90010000},
        {"090000000,090010000", 0, 0x90000000, 0x90010000},
        {"0x8FFFFFFG,0x90010000", -1, 0, 0}, // a letter past F ends the number: no 0x90000000 from "G" as 16
        {"0x90000000,0x90010000 ; boot", 0, 0x90000000, 0x90010000}, // a note after the value
        {"0x90800000,0x90810000", -1, 0, 0},                         // no start at the window end
        {"0x907F0000,0x90810000", -1, 0, 0},                         // end past the window
        {"0x8FFF0000,0x90010000", -1, 0, 0},                         // start below it
        {"0x90008000,0x90010000", -1, 0, 0},                         // start not on 64 KiB
        {"0x90000000,0x90018000", -1, 0, 0},                         // end not on 64 KiB
        {"0x90010000,0x90010000", -1, 0, 0},                         // empty range
        {"0x90020000,0x90010000", -1, 0, 0},                         // reversed
        {"0x90000000 ,0x90010000", -1, 0, 0},                        // blank before the comma
        {"0x90000000;0x90010000", -1, 0, 0},
        {"0x90000000,", -1, 0, 0},
        {"0x90000000", -1, 0, 0},
        {"", -1, 0, 0},
        {"0x,0x90010000", -1, 0, 0},
        {"-0x6FFF0000,0x90010000", -1, 0, 0},                        // a sign: would wrap to 0x90010000
        {"0x190000000,0x90010000", -1, 0, 0},                        // past 32 bits: would cut to 0x90000000
        {"0x90000000,0x000000090010000", 0, 0x90000000, 0x90010000}, // leading zeros are no overflow
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        uint32_t start = 1, end = 1;
        EXPECT_EQ(mtd_map_parse_value(r.text, &start, &end), r.rc);
        if (r.rc == 0) {
            EXPECT_EQ(start, r.start);
            EXPECT_EQ(end, r.end);
        } else {
            EXPECT_EQ(start, 1u) << "nothing set on a refusal";
            EXPECT_EQ(end, 1u);
        }
    }
    uint32_t start = 0, end = 0;
    EXPECT_EQ(mtd_map_parse_value(nullptr, &start, &end), -1);
}

namespace {

// Nine consecutive partitions of n 64 KiB blocks each from the window start, as the map file and the
// check record would both hold them.
struct layout {
    uint32_t start[MTD_MAP_ENTRIES];
    uint32_t end[MTD_MAP_ENTRIES];
};

layout contiguous(const std::vector<uint32_t> &blocks)
{
    layout l{};
    uint32_t at = MTD_WINDOW_START;
    for (int i = 0; i < MTD_MAP_ENTRIES; ++i) {
        l.start[i] = at;
        at += blocks[static_cast<size_t>(i)] * MTD_ALIGN;
        l.end[i] = at;
    }
    return l;
}

std::string map_file(const layout &l, int skip = -1)
{
    std::string text = "[mtd]\n";
    for (int i = 0; i < MTD_MAP_ENTRIES; ++i) {
        if (i == skip) continue;
        char line[64];
        snprintf(line, sizeof line, "mtd%d=0x%x,0x%x\n", i, l.start[i], l.end[i]);
        text += line;
    }
    return text;
}

// The check record after the check: unrelated entries first, then "mtd%d" for each index not skipped.
RomCheckInfo record_of(const layout &l, int skip = -1)
{
    RomCheckInfo table{};
    snprintf(table.entries[0].name, sizeof table.entries[0].name, "RomVersion");
    snprintf(table.entries[0].value, sizeof table.entries[0].value, "50.1.0.0.1");
    for (int i = 0; i < MTD_MAP_ENTRIES; ++i) {
        if (i == skip) continue;
        RomCheckEntry &e = table.entries[i + 1];
        snprintf(e.name, sizeof e.name, "mtd%d", i);
        rom_check_entry_set_range(&e, l.start[i], l.end[i]);
    }
    return table;
}

struct config_outcome {
    int rc = -9999;
    int kernel_only = -1, env_changed = -1, config_changed = -1, saved = -1;
    layout after{}; // the record's ranges after the call
};

const layout DEVICE = contiguous({2, 1, 36, 1, 8, 1, 4, 16, 16});

class MtdConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
        sandbox_options opts;
        opts.profile = "small";
        opts.install_upgrader = false;
        box_ = std::make_unique<sandbox>(opts);
    }

    // Runs mtd_config on table with map as /tmp/mtd.conf and kernel_support as given.
    config_outcome run(const std::string &map, const RomCheckInfo &table, int support,
                       const std::function<void()> &before = {})
    {
        int status = box_->run([&] {
            if (system("cp /bin/ /tmp/ -rf") != 0) return 3;
            log_open("upgrader", 7, LOG_TO_SYSLOG, nullptr);
            FILE *f = fopen(MTD_CONF_PATH, "w");
            fputs(map.c_str(), f);
            fclose(f);
            if (before) before();
            kernel_support = support;
            upgrader_kernel_only = env_block_changed = config_block_changed = blocks_saved = 0;
            RomCheckInfo copy = table;
            int rc = mtd_config(&copy);
            FILE *out = fopen("/tmp/config_result.txt", "w");
            fprintf(out, "%d %d %d %d %d\n", rc, upgrader_kernel_only, env_block_changed,
                    config_block_changed, blocks_saved);
            for (int i = 0; i < MTD_MAP_ENTRIES; ++i) {
                uint32_t start = 0, end = 0;
                char name[8];
                snprintf(name, sizeof name, "mtd%d", i);
                int index = -1;
                if (rom_check_info_find(&copy, name, &index) == 0)
                    rom_check_entry_range(&copy.entries[index], &start, &end);
                fprintf(out, "%x %x\n", start, end);
            }
            fclose(out);
            log_close();
            return 0;
        });
        EXPECT_EQ(status, 0);
        config_outcome out;
        std::string text = box_->read("/tmp/config_result.txt");
        const char *p = text.c_str();
        int used = 0;
        if (sscanf(p, "%d %d %d %d %d%n", &out.rc, &out.kernel_only, &out.env_changed, &out.config_changed,
                   &out.saved, &used) != 5)
            return out;
        p += used;
        for (int i = 0; i < MTD_MAP_ENTRIES; ++i) {
            if (sscanf(p, "%x %x%n", &out.after.start[i], &out.after.end[i], &used) != 2) break;
            p += used;
        }
        return out;
    }

    lines log() const { return box_->syslog_lines(); }

    std::unique_ptr<sandbox> box_;
};

void expect_layout(const layout &got, const layout &want)
{
    for (int i = 0; i < MTD_MAP_ENTRIES; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got.start[i], want.start[i]);
        EXPECT_EQ(got.end[i], want.end[i]);
    }
}

} // namespace

TEST_F(MtdConfigTest, SameMapChangesNothing)
{
    config_outcome out = run(map_file(DEVICE), record_of(DEVICE), 1);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.kernel_only, 0);
    EXPECT_EQ(out.env_changed + out.config_changed + out.saved, 0);
    expect_layout(out.after, DEVICE);
    lines l = log();
    EXPECT_EQ(count_with(l, "str_buf:0x"), 9u);
    EXPECT_EQ(count_with(l, "mtd8 start_addr:90450000 end_addr:90550000"), 1u);
    EXPECT_EQ(count_with(l, "shellcmd:"), 0u);
}

TEST_F(MtdConfigTest, RefusesAMapWithoutAKeyOrWithABadValue)
{
    EXPECT_EQ(run(map_file(DEVICE, 5), record_of(DEVICE), 1).rc, -1);
    EXPECT_EQ(count_with(log(), "str_buf:"), 6u) << "keys 0 to 4 read, then 5 missing";
    EXPECT_EQ(count_with(log(), "start_addr:"), 0u) << "nothing compared";

    std::string map = map_file(DEVICE);
    map.replace(map.find("mtd8=0x90450000"), 15, "mtd8=0x90458000");
    EXPECT_EQ(run(map, record_of(DEVICE), 1).rc, -1);
}

// The kernel cannot repair: at the first difference only partition 1 is to be written, and nothing
// after it is looked at (the record has no entry past mtd2 here, which would otherwise fail).
TEST_F(MtdConfigTest, FirstDifferenceWithoutKernelSupportSwitchesToKernelOnly)
{
    layout moved = contiguous({2, 1, 40, 1, 8, 1, 4, 16, 12});
    RomCheckInfo table = record_of(DEVICE);
    for (int i = 3; i < MTD_MAP_ENTRIES; ++i)
        table.entries[i + 1].name[0] = '\0';
    config_outcome out = run(map_file(moved), table, 0);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.kernel_only, 1);
    EXPECT_EQ(out.env_changed + out.config_changed + out.saved, 0);
    EXPECT_EQ(out.after.start[2], DEVICE.start[2]) << "the record is not changed";
    EXPECT_EQ(out.after.end[2], DEVICE.end[2]);
    lines l = log();
    EXPECT_EQ(count_with(l, "kernel_support is UNAVAILABLE"), 1u);
    EXPECT_EQ(count_with(l, "isnot exist!"), 0u);
    EXPECT_EQ(count_with(l, "mtd_diffrent_deal"), 0u);
}

// mtd3 and mtd4 both move: the blocks are copied once, both flags set, the record takes the map.
TEST_F(MtdConfigTest, MovedBlocksAreSavedOnceAndTheRecordUpdated)
{
    layout moved = contiguous({2, 1, 36, 2, 9, 1, 4, 16, 16});
    config_outcome out = run(map_file(moved), record_of(DEVICE), 1);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.kernel_only, 0);
    EXPECT_EQ(out.env_changed, 1);
    EXPECT_EQ(out.config_changed, 1);
    EXPECT_EQ(out.saved, 1);
    expect_layout(out.after, moved);
    lines l = log();
    EXPECT_EQ(count_with(l, "shellcmd:/tmp/bin/cat /dev/mtdblock/3"), 1u);
    EXPECT_EQ(count_with(l, "shellcmd:/tmp/bin/cat /dev/mtdblock/4"), 1u);
    EXPECT_EQ(count_with(l, "mtd_diffrent_deal mtd"), 6u) << "mtd3 to mtd8 moved with them";
    EXPECT_EQ(box_->read("/tmp/mtdblock4").size(), 0x80000u);
}

// Failures leave what was done before them: the moved entries stay overwritten.
TEST_F(MtdConfigTest, FailureKeepsTheEntriesAlreadyUpdated)
{
    layout moved = contiguous({2, 1, 38, 1, 8, 1, 4, 16, 14});
    config_outcome out = run(map_file(moved), record_of(DEVICE, 5), 1);
    EXPECT_EQ(out.rc, -1);
    EXPECT_EQ(out.after.end[2], moved.end[2]);
    EXPECT_EQ(out.after.start[4], moved.start[4]);
    EXPECT_EQ(out.config_changed, 1);
    EXPECT_EQ(count_with(log(), "mtd5 isnot exist!"), 1u);

    // A moved partition whose device does not open.
    out = run(map_file(moved), record_of(DEVICE), 1, [] { unlink("/dev/mtd6"); });
    EXPECT_EQ(out.rc, -1);
    EXPECT_EQ(out.after.start[5], moved.start[5]);
    EXPECT_EQ(out.after.start[6], DEVICE.start[6]);
    EXPECT_EQ(count_with(log(), "/dev/mtd6 open failed!"), 1u);
}

TEST_F(MtdConfigTest, DeviceCheckTakesOnlyTheNineDevices)
{
    EXPECT_EQ(box_->run_test([] {
        EXPECT_EQ(mtd_device_check(0), 0);
        EXPECT_EQ(mtd_device_check(8), 0);
        // A tenth device is never the map's, even where one exists.
        const int tenth = open("/dev/mtd9", O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        EXPECT_GE(tenth, 0);
        close(tenth);
        EXPECT_EQ(mtd_device_check(9), -1);
        EXPECT_EQ(mtd_device_check(-1), -1);
    }),
              0);
}

TEST(MtdRepairProbe, AsksMtdZeroThenMtdOne)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    struct row {
        const char *what;
        bool mtd0, mtd1, remove_mtd0;
        int result;
        lines device_log;
    };
    const row rows[] = {
        {"neither", false, false, false, 0, {"mtd0 probe -1", "mtd1 probe -1"}},
        {"mtd1 only", false, true, false, 1, {"mtd0 probe -1", "mtd1 probe 0"}},
        {"mtd0", true, true, false, 1, {"mtd0 probe 0"}},
        {"no mtd0", false, true, true, 0, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sandbox_options opts;
        opts.install_upgrader = false;
        opts.mtd[0].repair_probe = r.mtd0;
        opts.mtd[1].repair_probe = r.mtd1;
        sandbox box(opts);
        EXPECT_EQ(box.run_test([&] {
            log_open("upgrader", 7, LOG_TO_SYSLOG, nullptr);
            if (r.remove_mtd0) unlink("/dev/mtd0");
            EXPECT_EQ(kernel_support_mtd_repair_check(), r.result);
            log_close();
        }),
                  0);
        EXPECT_EQ(box.device_log(), r.device_log);
        lines l = box.syslog_lines();
        EXPECT_EQ(count_with(l, "/dev/mtd0 open failed!"), r.remove_mtd0 ? 1u : 0u);
        EXPECT_EQ(count_with(l, "/dev/mtd0 ioctl failed!"), r.mtd0 || r.remove_mtd0 ? 0u : 1u);
    }
}
