// The partition burner against the modelled flash of a device root: what reaches each /dev/mtdN, in
// which order (devices.log), the progress it reports and the code it ends with.
#include "libipc/log.h"
#include "tests/support/sandbox.h"
#include "upgrader/burner.h"
#include "upgrader/rom.h"
#include "upgrader/upgrader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using lines = std::vector<std::string>;

struct range {
    uint32_t id;
    uint32_t start;
    uint32_t end;
};

// One partition of the package: its device and the bytes it carries.
struct part {
    uint32_t id;
    std::vector<uint8_t> data;
    int flag = 1;
};

std::vector<uint8_t> pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> data(size);
    // No two pieces alike, so a piece found on the device came from one place in the package.
    for (size_t i = 0; i < size; ++i) {
        uint64_t x = (i + (static_cast<uint64_t>(seed) << 32)) * 0x9E3779B97F4A7C15ull; // splitmix64
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        data[i] = static_cast<uint8_t>(x ^ (x >> 31));
    }
    return data;
}

struct burn_case {
    std::vector<part> parts;
    std::vector<range> table;
    int kernel_only = 0;
    bool null_image = false;
    std::function<void()> before; // inside the root, before the burn
};

struct burn_outcome {
    int rc = -9999;
    std::vector<int> progress;
    std::string setwps_at_first_progress = "-";
};

std::vector<int> seen_progress;
std::string setwps_seen = "-";

void record_progress(int percent)
{
    if (seen_progress.empty()) {
        FILE *f = fopen(SETWPS_PATH, "r");
        char c[4] = {};
        setwps_seen = f && fread(c, 1, 1, f) == 1 ? std::string(c) : std::string();
        if (f) fclose(f);
    }
    seen_progress.push_back(percent);
}

// Builds the image (data of each partition after a gap, as a package has its headers first), runs
// burn_flash inside box with the given table and reads back what it reported.
burn_outcome burn(sandbox &box, const burn_case &c)
{
    int status = box.run([&]() {
        log_open("upgrader", 7, LOG_TO_SYSLOG, nullptr);
        std::vector<uint8_t> image(512, 0);
        std::vector<PartitionHeader> headers;
        std::vector<int> flags;
        for (const part &p : c.parts) {
            PartitionHeader h{};
            h.partition_id = p.id;
            h.partition_size = static_cast<uint32_t>(p.data.size());
            h.partition_offset = static_cast<uint32_t>(image.size());
            image.insert(image.end(), p.data.begin(), p.data.end());
            headers.push_back(h);
            flags.push_back(p.flag);
        }
        RomCheckInfo table{};
        for (size_t i = 0; i < c.table.size(); ++i) {
            snprintf(table.entries[i].name, sizeof table.entries[i].name, "mtd%u", c.table[i].id);
            rom_check_entry_set_range(&table.entries[i], c.table[i].start, c.table[i].end);
        }
        if (c.before) c.before();
        upgrader_kernel_only = c.kernel_only;
        seen_progress.clear();
        burn_progress_observer = record_progress;
        int rc = burn_flash(c.null_image ? nullptr : image.data(), &table,
                            static_cast<uint32_t>(headers.size()), headers.data(), flags.data(), nullptr);
        FILE *out = fopen("/tmp/burn_result.txt", "w");
        fprintf(out, "%d s%s\n", rc, setwps_seen.c_str()); // "s" keeps an empty text a word
        for (int p : seen_progress)
            fprintf(out, "%d ", p);
        fclose(out);
        log_close();
        return 0;
    });
    EXPECT_EQ(status, 0);
    burn_outcome out;
    std::string text = box.read("/tmp/burn_result.txt");
    char setwps[8] = {};
    int used = 0;
    if (sscanf(text.c_str(), "%d %7s%n", &out.rc, setwps, &used) >= 1) {
        out.setwps_at_first_progress = setwps + 1;
        const char *p = text.c_str() + used;
        for (int value, n; sscanf(p, "%d%n", &value, &n) == 1; p += n)
            out.progress.push_back(value);
    }
    return out;
}

bool has_line(const lines &log, const std::string &text)
{
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

lines lines_of(const lines &log, const std::string &device)
{
    lines out;
    for (const std::string &l : log)
        if (l.rfind(device + " ", 0) == 0) out.push_back(l);
    return out;
}

size_t count_with(const lines &log, const std::string &text)
{
    return static_cast<size_t>(std::count_if(
        log.begin(), log.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; }));
}

std::string bytes(const std::vector<uint8_t> &data, size_t from = 0, size_t len = std::string::npos)
{
    len = std::min(len, data.size() - from);
    return std::string(data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(from + len));
}

class BurnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
        upgrader_kernel_only = 0;
        burn_progress_observer = nullptr;
    }
};

} // namespace

// 200,000 bytes into a four-block range of 64 KiB blocks: step 42, erase then write progress, and
// the device holds the data followed by erased flash up to the range end, and its old bytes beyond.
TEST_F(BurnerTest, BurnsOnePartitionWithTheProgressOfEachBlock)
{
    sandbox box;
    const std::string before(0x240000, '\x5A');
    box.write("/dev/mtd2", before);
    burn_case c;
    c.parts = {{2, pattern(200000, 7)}};
    c.table = {{2, 0, 0x40000}};
    burn_outcome out = burn(box, c);

    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.progress, (std::vector<int>{15, 25, 36, 46, 57, 71, 85, 100}));
    std::string flash = box.read("/dev/mtd2");
    ASSERT_EQ(flash.size(), before.size());
    EXPECT_TRUE(flash.compare(0, 200000, bytes(c.parts[0].data)) == 0);
    EXPECT_EQ(flash.substr(200000, 0x40000 - 200000), std::string(0x40000 - 200000, '\xFF'));
    EXPECT_EQ(flash.substr(0x40000), before.substr(0x40000));

    lines dev = box.device_log();
    EXPECT_EQ(count_with(dev, "violation"), 0u);
    EXPECT_EQ(
        lines_of(dev, "mtd2"),
        (lines{"mtd2 getinfo 0x240000 0x10000", "mtd2 unlock 0x0 0x240000", "mtd2 getinfo 0x240000 0x10000",
               "mtd2 erase 0x0 0x10000", "mtd2 getinfo 0x240000 0x10000", "mtd2 erase 0x10000 0x10000",
               "mtd2 getinfo 0x240000 0x10000", "mtd2 erase 0x20000 0x10000", "mtd2 getinfo 0x240000 0x10000",
               "mtd2 erase 0x30000 0x10000", "mtd2 write 0x0 0x10000", "mtd2 write 0x10000 0x10000",
               "mtd2 write 0x20000 0x10000", "mtd2 write 0x30000 0xd40"}));
    EXPECT_EQ(dev.size(), lines_of(dev, "mtd2").size()) << "no other device is touched";
    EXPECT_EQ(box.read(SETWPS_PATH), "") << "only partition 0 lifts the write protection";

    lines log = box.syslog_lines();
    EXPECT_TRUE(has_line(log, "mtd2 start_addr:0 end_addr:40000"));
    EXPECT_TRUE(has_line(log, "/dev/mtd2 start_block:0 end_block:4"));
    EXPECT_TRUE(has_line(log, "blocks :3 size:30d40"));
    EXPECT_TRUE(has_line(log, "last size:d40"));
}

TEST_F(BurnerTest, NoPartitionsOnlyCompletesTheBar)
{
    sandbox box;
    burn_outcome out = burn(box, {});
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.progress, std::vector<int>{100});
    EXPECT_EQ(box.device_log(), lines{});
}

// Only special partitions in the package: none is marked, and the bar has no step to divide by.
TEST_F(BurnerTest, NothingMarkedTouchesNoDevice)
{
    sandbox box;
    burn_case c;
    c.parts = {{2, pattern(1000, 1), 0}, {3, pattern(1000, 2), -1}};
    c.table = {{2, 0, 0x10000}, {3, 0, 0x10000}};
    burn_outcome out = burn(box, c);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.progress, std::vector<int>{100});
    EXPECT_EQ(box.device_log(), lines{});
}

// Kernel-only burning writes partition 1 alone, but the bar is still divided among both marked
// partitions: step 85 / 4 = 21, two 4 KiB blocks erased at 15 and 15 + 21 / 2.
TEST_F(BurnerTest, KernelOnlyWritesPartitionOneAndKeepsTheStepOfBoth)
{
    sandbox box;
    burn_case c;
    c.parts = {{1, pattern(5000, 3)}, {2, pattern(5000, 4)}};
    c.table = {{1, 0, 0x2000}, {2, 0, 0x10000}};
    c.kernel_only = 1;
    burn_outcome out = burn(box, c);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.progress, (std::vector<int>{15, 25, 100}));
    lines dev = box.device_log();
    EXPECT_EQ(lines_of(dev, "mtd2"), lines{});
    EXPECT_TRUE(has_line(dev, "mtd1 write 0x0 0x1388"));
    EXPECT_EQ(box.read("/dev/mtd1").substr(0, 5000), bytes(c.parts[0].data));
    lines log = box.syslog_lines();
    EXPECT_TRUE(has_line(log, "upgrader_kernel_only is AVAILABLE"));
    EXPECT_TRUE(has_line(log, "ppartition_addr->partition_id:2"));
}

// Partition 0 is write-protected until /proc/setwps gets '0': after the unlock, before the erase.
TEST_F(BurnerTest, PartitionZeroLiftsTheWriteProtectionAfterTheUnlock)
{
    sandbox box;
    burn_case c;
    c.parts = {{0, pattern(100, 5)}};
    c.table = {{0, 0, 0x2000}};
    burn_outcome out = burn(box, c);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.setwps_at_first_progress, "0") << "written by the time the first block is erased";
    EXPECT_EQ(box.read(SETWPS_PATH), "0");
    EXPECT_EQ(box.device_log(),
              (lines{"mtd0 getinfo 0x50000 0x1000", "mtd0 unlock 0x0 0x50000", "mtd0 getinfo 0x50000 0x1000",
                     "mtd0 erase 0x0 0x1000", "mtd0 getinfo 0x50000 0x1000", "mtd0 erase 0x1000 0x1000",
                     "mtd0 write 0x0 0x64"}));
}

// A failed unlock is only logged: the burn goes on.
TEST_F(BurnerTest, UnlockFailureIsOnlyLogged)
{
    sandbox_options opts;
    opts.mtd[5].unlock_fail = true;
    sandbox box(opts);
    burn_case c;
    c.parts = {{5, pattern(0x10000, 6)}};
    c.table = {{5, 0, 0x10000}};
    burn_outcome out = burn(box, c);
    EXPECT_EQ(out.rc, 0);
    EXPECT_TRUE(has_line(box.device_log(), "mtd5 unlock 0x0 0x10000 fail"));
    EXPECT_TRUE(has_line(box.syslog_lines(), "mtd5 unlock error"));
    EXPECT_EQ(box.read("/dev/mtd5"), bytes(c.parts[0].data));
}

// Each fatal failure stops the burn with its code and the code's message; nothing after it runs.
TEST_F(BurnerTest, FailsWithTheCodeOfTheFailingStep)
{
    struct row {
        const char *what;
        uint32_t id;
        uint32_t size; // also the range
        std::string erase_fail, write_fail;
        bool drop_entry, drop_device, null_image;
        int code;
        const char *message;
        const char *last_device_line; // empty: the device is never opened
        // The device, offset and errno of the failed request, on the line next to beside; empty: none.
        const char *cause, *beside;
    };
    const row rows[] = {
        {"no table entry", 5, 0x10000, "", "", true, false, false, -85, "UPD_MSG_MTD_ENV_LOSED", "", "", ""},
        {"no device", 5, 0x10000, "", "", false, true, false, -83, "UPD_MSG_MTD_DEV_OPEN_FAILED", "",
         "burn_flash: /dev/mtd5 open: No such file or directory (errno 2)", "/dev/mtd5 open failed!"},
        {"erase on id 5", 5, 0x10000, "0", "", false, false, false, -82, "UPD_MSG_FLASH_ERASE_ERR",
         "mtd5 erase 0x0 0x10000 fail", "burn_flash: /dev/mtd5 erase at 0x0: Input/output error (errno 5)",
         "UPD_MSG_FLASH_ERASE_ERR"},
        {"write on id 6", 6, 0x30000, "", "1", false, false, false, -81, "UPD_MSG_FLASH_WRITE_ERR",
         "mtd6 write 0x10000 0x10000 fail",
         "burn_flash: /dev/mtd6 write at 0x10000: Input/output error (errno 5)", "UPD_MSG_FLASH_WRITE_ERR"},
        {"null image", 5, 0x10000, "", "", false, false, true, -1, nullptr, "", "", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sandbox_options opts;
        opts.mtd[r.id].erase_fail = r.erase_fail;
        opts.mtd[r.id].write_fail = r.write_fail;
        sandbox box(opts);
        burn_case c;
        c.parts = {{r.id, pattern(r.size, 8)}, {2, pattern(100, 9)}};
        c.table = {{2, 0, 0x10000}};
        if (!r.drop_entry) c.table.push_back({r.id, 0, r.size});
        c.null_image = r.null_image;
        if (r.drop_device) c.before = [] { unlink("/dev/mtd5"); };
        burn_outcome out = burn(box, c);
        EXPECT_EQ(out.rc, r.code);
        lines dev = box.device_log();
        if (*r.last_device_line) {
            ASSERT_FALSE(dev.empty());
            EXPECT_EQ(dev.back(), r.last_device_line);
        } else {
            EXPECT_EQ(dev, lines{});
        }
        EXPECT_TRUE(out.progress.empty() || out.progress.back() != 100) << "the bar is not completed";
        lines log = box.syslog_lines();
        if (r.message) {
            EXPECT_TRUE(has_line(log, r.message));
        }
        if (*r.cause) {
            auto at = std::find_if(log.begin(), log.end(), [&](const std::string &l) {
                return l.find(r.cause) != std::string::npos;
            });
            ASSERT_NE(at, log.end()) << "no line names the device, offset and errno";
            bool beside = (at != log.begin() && at[-1].find(r.beside) != std::string::npos) ||
                          (at + 1 != log.end() && at[1].find(r.beside) != std::string::npos);
            EXPECT_TRUE(beside) << "not next to " << r.beside;
        }
    }
}

// Partition 7 passes over a block that will not erase and erases the next; no data is written onto
// the block left unerased (on NOR that would AND the data into its old bytes), it goes to the next
// good piece, and data with no room left fails the burn.
TEST_F(BurnerTest, EraseFailureOnIdSevenIsSkippedAndNoWriteLandsThere)
{
    struct row {
        const char *what;
        uint32_t range_end;
        int code;
        std::vector<int> piece_at; // device piece holding data piece i; -1 when nowhere
        std::vector<int> progress;
    };
    const row rows[] = {
        // step 42; the failed block reports nothing but still takes its share.
        {"room after the unerased block", 0x40000, 0, {0, 2}, {15, 36, 46, 57, 78, 100}},
        {"the range ends at the unerased block", 0x20000, -81, {0, -1}, {15, 57}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sandbox_options opts;
        opts.mtd[7].erase_fail = "1";
        sandbox box(opts);
        const std::vector<uint8_t> old = pattern(box.read("/dev/mtd7").size(), 12);
        box.write("/dev/mtd7", bytes(old));
        burn_case c;
        c.parts = {{7, pattern(0x20000, 10)}};
        c.table = {{7, 0, r.range_end}};
        burn_outcome out = burn(box, c);
        EXPECT_EQ(out.rc, r.code);
        EXPECT_EQ(out.progress, r.progress);
        lines dev = box.device_log();
        EXPECT_TRUE(has_line(dev, "mtd7 erase 0x10000 0x10000 fail"));
        EXPECT_EQ(has_line(dev, "mtd7 erase 0x30000 0x10000"), r.range_end == 0x40000);
        EXPECT_EQ(count_with(dev, "violation"), 0u);
        lines log = box.syslog_lines();
        EXPECT_TRUE(has_line(log, "Erase /dev/mtd7 Skipp bad block at 1, start_block:0 end_block:"));
        EXPECT_TRUE(has_line(log, "burn_flash: /dev/mtd7 erase at 0x10000: Input/output error (errno 5)"));
        EXPECT_TRUE(has_line(log, "Write /dev/mtd7 Skipp bad block at 1, start_block:0 end_block:"));
        EXPECT_EQ(has_line(log, "UPD_MSG_FLASH_WRITE_ERR"), r.code == -81);

        const std::string flash = box.read("/dev/mtd7");
        EXPECT_EQ(flash.substr(0x10000, 0x10000), bytes(old, 0x10000, 0x10000)) << "the unerased block";
        for (size_t i = 0; i < r.piece_at.size(); ++i) {
            SCOPED_TRACE(i);
            const std::string piece = bytes(c.parts[0].data, i * 0x10000, 0x10000);
            if (r.piece_at[i] < 0)
                EXPECT_EQ(flash.find(piece), std::string::npos) << "data piece written somewhere";
            else
                EXPECT_EQ(flash.substr(static_cast<size_t>(r.piece_at[i]) * 0x10000, piece.size()), piece);
        }
    }
}

// Any number of blocks may fail to erase on id 7: with 4 KiB blocks, blocks 0 to 69 fail, so the
// first five 64 KiB pieces each touch one and the data goes to the sixth.
TEST_F(BurnerTest, ManyBlocksThatDoNotEraseAreAllKeptOffTheData)
{
    sandbox_options opts;
    std::string failing;
    for (int b = 0; b < 70; ++b)
        failing += (b ? "," : "") + std::to_string(b);
    opts.mtd[7].erase_fail = failing;
    sandbox box(opts);
    std::string conf = box.read("/etc/devsim/devices.conf");
    const std::string section = "[mtd7]\nerasesize=65536\n";
    ASSERT_NE(conf.find(section), std::string::npos);
    conf.replace(conf.find(section), section.size(), "[mtd7]\nerasesize=4096\n");
    box.write("/etc/devsim/devices.conf", conf);

    burn_case c;
    c.parts = {{7, pattern(0x10000, 13)}};
    c.table = {{7, 0, 0x100000}};
    burn_outcome out = burn(box, c);
    EXPECT_EQ(out.rc, 0);
    lines dev = box.device_log();
    EXPECT_EQ(count_with(dev, "mtd7 erase"), 256u);
    EXPECT_EQ(count_with(dev, " 0x1000 fail"), 70u);
    EXPECT_EQ(count_with(dev, "violation"), 0u);
    const std::string flash = box.read("/dev/mtd7");
    EXPECT_EQ(flash.substr(0x50000, 0x10000), bytes(c.parts[0].data));
    EXPECT_EQ(flash.find(bytes(c.parts[0].data, 0, 0x1000)), 0x50000u) << "written nowhere else";
}

// Partition 8 passes over a piece that will not take a write and offers the same data at the next
// piece, until everything is written or the range ends; what is left then fails the burn.
TEST_F(BurnerTest, WriteFailureOnIdEightMovesTheDataToTheNextGoodPiece)
{
    struct row {
        const char *what;
        uint32_t range_end;
        size_t size;
        std::string write_fail;
        int code;
        std::vector<int> piece_at; // device piece holding data piece i; -1 when nowhere
        std::vector<int> progress;
    };
    const row rows[] = {
        {"room after the bad piece",
         0x50000,
         0x40000,
         "2",
         0,
         {0, 1, 3, 4},
         {15, 23, 31, 40, 48, 57, 67, 88, 88, 100}},
        {"range ends with one piece left",
         0x40000,
         0x40000,
         "2",
         -81,
         {0, 1, 3, -1},
         {15, 25, 36, 46, 57, 67, 88}},
        {"the tail moves too", 0x40000, 0x20100, "1", 0, {0, 2, 3}, {15, 25, 36, 46, 57, 78, 100}},
        {"no room for the tail", 0x30000, 0x20100, "1", -81, {0, 2, -1}, {15, 29, 43, 57, 78}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sandbox_options opts;
        opts.mtd[8].write_fail = r.write_fail;
        sandbox box(opts);
        burn_case c;
        c.parts = {{8, pattern(r.size, 11)}};
        c.table = {{8, 0, r.range_end}};
        burn_outcome out = burn(box, c);
        EXPECT_EQ(out.rc, r.code);
        EXPECT_EQ(out.progress, r.progress);

        const std::vector<uint8_t> &data = c.parts[0].data;
        std::string flash = box.read("/dev/mtd8");
        for (size_t i = 0; i < r.piece_at.size(); ++i) {
            SCOPED_TRACE(i);
            std::string piece = bytes(data, i * 0x10000, 0x10000);
            if (r.piece_at[i] < 0) {
                EXPECT_EQ(flash.find(piece), std::string::npos) << "data piece written somewhere";
                continue;
            }
            EXPECT_EQ(flash.substr(static_cast<size_t>(r.piece_at[i]) * 0x10000, piece.size()), piece);
        }
        size_t bad = strtoul(r.write_fail.c_str(), nullptr, 10);
        EXPECT_EQ(flash.substr(bad * 0x10000, 0x10000), std::string(0x10000, '\xFF')) << "the bad piece";
        lines log = box.syslog_lines();
        EXPECT_TRUE(has_line(log, "Write /dev/mtd8 Skipp bad block at " + r.write_fail +
                                      ", start_block:0 end_block:"));
        EXPECT_EQ(has_line(log, "UPD_MSG_FLASH_WRITE_ERR"), r.code == -81);
        EXPECT_EQ(count_with(box.device_log(), "violation"), 0u);
    }
}
