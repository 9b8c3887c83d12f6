// devsim's readers of a root after a run: the bar on the panel (the live status line) and the flash
// compared with a package (devsim verify).
#include "basicUI/basicui.h"
#include "basicUI/display.h"
#include "basicUI/font.h"
#include "basicUI/form.h"
#include "basicUI/lang.h"
#include "basicUI/lcd.h"
#include "libipc/log.h"
#include "tests/support/packages.h"
#include "tests/support/sandbox.h"
#include "tests/support/ui_process.h"
#include "tools/devsim/device/device.h"
#include "tools/devsim/sandbox/sandbox.h"
#include "tools/rompack/rompack.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> framebuffer(void)
{
    std::vector<unsigned char> fb(DEVSIM_FB_SIZE);
    std::ifstream in("/dev/fb0", std::ios::binary);
    in.read(reinterpret_cast<char *>(fb.data()), static_cast<std::streamsize>(fb.size()));
    EXPECT_TRUE(in.good());
    return fb;
}

rompack_partition_recipe partition(uint32_t id, size_t size, uint8_t seed)
{
    rompack_partition_recipe p;
    p.partition_id = id;
    p.data.resize(size);
    for (size_t i = 0; i < size; ++i)
        p.data[i] = static_cast<uint8_t>((i * 13 + seed) % 251); // never 0xFF, so erased flash differs
    return p;
}

void put_flash(const sandbox &sb, int id, const std::vector<uint8_t> &data, size_t at)
{
    std::fstream f(sb.path("/dev/mtd" + std::to_string(id)), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good());
    f.seekp(static_cast<std::streamoff>(at));
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

} // namespace

TEST(DevsimPanel, ReadsTheBarTheScreensDraw)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    sandbox sb;
    EXPECT_EQ(sb.run_test([]() {
        ui_fresh_process("upgrader");
        std::vector<unsigned char> blank = framebuffer();
        EXPECT_EQ(devsim_panel_progress(blank.data(), blank.size()), -1);

        BasicUI ui;
        ASSERT_EQ(ui.Init(), 0);
        ui.ShowMessage("Rebooting...");
        std::vector<unsigned char> message = framebuffer();
        EXPECT_EQ(devsim_panel_progress(message.data(), message.size()), -1);
        for (int percent : {0, 1, 15, 57, 99, 100}) {
            SCOPED_TRACE(percent);
            ui.ShowUpgradingProgress(percent);
            std::vector<unsigned char> fb = framebuffer();
            EXPECT_EQ(devsim_panel_progress(fb.data(), fb.size()), percent);
            EXPECT_EQ(devsim_panel_progress(fb.data(), fb.size() - 1), -1); // less than a frame
        }
    }),
              0);
}

TEST(DevsimVerify, ComparesEachFlashPartitionFromTheDeviceStart)
{
    // Roots are read through openat2, as devsim does; the sandbox probe says whether this machine has it.
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    sandbox_options opts;
    opts.install_upgrader = false;
    sandbox sb(opts);
    rompack_recipe recipe;
    recipe.partitions.push_back(partition(2, 70000, 1));
    rompack_partition_recipe tool = partition(255, 100, 2); // a special partition is not flash
    tool.partition_type = PARTITION_TYPE_UPGRADER_TOOL;
    recipe.partitions.push_back(tool);
    recipe.partitions.push_back(partition(6, 5000, 3));
    const std::vector<uint8_t> image = build(recipe);
    put_flash(sb, 2, recipe.partitions[0].data, 0);

    std::vector<devsim_verify_row> rows;
    char err[256] = "";
    ASSERT_EQ(devsim_verify(sb.root().c_str(), image.data(), image.size(), &rows, err, sizeof err), 1) << err;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].index, 0u);
    EXPECT_EQ(rows[0].id, 2u);
    EXPECT_EQ(rows[0].size, 70000u);
    EXPECT_EQ(rows[0].differing, 0u);
    EXPECT_EQ(rows[0].first_differs, -1);
    EXPECT_EQ(rows[1].index, 2u);
    EXPECT_EQ(rows[1].id, 6u);
    EXPECT_EQ(rows[1].differing, 5000u); // still erased
    EXPECT_EQ(rows[1].first_differs, 0);

    put_flash(sb, 6, recipe.partitions[2].data, 0);
    put_flash(sb, 2, {0xFF, 0xFF}, 69998);
    ASSERT_EQ(devsim_verify(sb.root().c_str(), image.data(), image.size(), &rows, err, sizeof err), 1) << err;
    EXPECT_EQ(rows[0].differing, 2u);
    EXPECT_EQ(rows[0].first_differs, 69998);
    EXPECT_EQ(rows[1].differing, 0u);

    put_flash(sb, 2, recipe.partitions[0].data, 0);
    EXPECT_EQ(devsim_verify(sb.root().c_str(), image.data(), image.size(), &rows, err, sizeof err), 0) << err;

    // Data written one block on is not the package either: the place counts, not only the bytes.
    sandbox moved(opts);
    put_flash(moved, 2, recipe.partitions[0].data, 0x10000);
    put_flash(moved, 6, recipe.partitions[2].data, 0);
    EXPECT_EQ(devsim_verify(moved.root().c_str(), image.data(), image.size(), &rows, err, sizeof err), 1);
}

TEST(DevsimVerify, RefusesWhatIsNotAWholePackage)
{
    // Roots are read through openat2, as devsim does; the sandbox probe says whether this machine has it.
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    sandbox_options opts;
    opts.install_upgrader = false;
    sandbox sb(opts);
    rompack_recipe recipe;
    recipe.partitions.push_back(partition(2, 1000, 1));
    const std::vector<uint8_t> image = build(recipe);
    std::vector<devsim_verify_row> rows;
    char err[256] = "";
    EXPECT_EQ(devsim_verify(sb.root().c_str(), image.data(), 100, &rows, err, sizeof err), -1);
    EXPECT_NE(std::string(err), "");
    rompack_recipe past = recipe;
    past.partitions[0].partition_offset = static_cast<uint32_t>(image.size()); // data past the end
    const std::vector<uint8_t> cut = build(past);
    EXPECT_EQ(devsim_verify(sb.root().c_str(), cut.data(), cut.size(), &rows, err, sizeof err), -1);
    EXPECT_TRUE(rows.empty());
}
