// The package check against prepared devices, each case in a fresh sandbox: the store, the
// hardware-version slot, /app/version.conf and /tmp are the device's own fixed paths.
#include "libipc/log.h"
#include "libupgrader/devinfo/devinfo.h"
#include "tests/support/packages.h"
#include "tests/support/sandbox.h"
#include "tools/rompack/rompack.h"
#include "upgrader/check.h"
#include "upgrader/fileops.h"
#include "upgrader/hwversion.h"
#include "upgrader/mtdmap.h"
#include "upgrader/tool.h"
#include "upgrader_settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// What the device holds before the check runs.
struct device_setup {
    std::string hwver = "9.79.0.0.1.0.0.0"; // model 9 (TW9), OEM 79, match id 1
    std::map<std::string, std::string> vars;
    std::string installed = "9.1.3.1.9"; // a.b.c.d.e; c is the platform id
    bool tool_exists = false;
    bool store_unwritable = false; // the store device turns into a folder once set up: reads and writes fail
};

// What the check left behind, read back on the host.
struct check_outcome {
    int rc = -9999;
    std::string log;
    std::string out;                         // standard output (the variable wrappers' lines)
    std::map<std::string, std::string> vars; // SW_protect, MID_VERSION after the check
    std::string hwver;
    int flags[16] = {};
    int mtd_config_pending = 0;
    std::vector<std::string> data_lines; // "ppart_data_addr:ADDRESS" of each partition read
};

void write_inside(const char *path, const std::string &text)
{
    FILE *f = fopen(path, "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// Prepares the device, runs the check once on image (cut to len when given) and reports.
check_outcome run_check(const device_setup &dev, std::vector<uint8_t> image, size_t len = SIZE_MAX)
{
    check_outcome out;
    if (len < image.size()) image.resize(len);
    sandbox box;
    int status = box.run([&]() {
        if (system("cp /bin/ /tmp/ -rf") != 0) return 3;
        if (kiv_devinfo_init() != 0) return 4;
        for (const auto &[name, value] : dev.vars)
            kiv_devinfo_set_exten_variable(name.c_str(), value.c_str());
        std::string slot = dev.hwver;
        kiv_devinfo_set_hwver_key(slot.c_str(), static_cast<int>(slot.size() + 1));
        write_inside("/app/version.conf", dev.installed.empty()
                                              ? std::string("[Version]\n")
                                              : "[Version]\nRomVersion=" + dev.installed + "\n");
        if (dev.tool_exists) write_inside("/tmp/upgrader_tool", "old");
        if (dev.store_unwritable && (unlink(devinfo_state.path) != 0 || mkdir(devinfo_state.path, 0755) != 0))
            return 6;
        if (!freopen("/tmp/stdout.txt", "w", stdout)) return 5;

        log_open("upgrader", 7, LOG_TO_FILE, "/tmp/check.log");
        RomCheckInfo table{};
        RomHeader header{};
        PartitionHeader parts[16]{};
        int flags[16];
        for (int &f : flags)
            f = -1;
        mtd_config_pending = 0;
        upgrader_tool_version = 0;
        int rc = upgrader_rompack_check(image.data(), image.size(), &table, &header, parts, flags);
        log_close();
        fflush(stdout);

        FILE *r = fopen("/tmp/result.txt", "w");
        fprintf(r, "%d %d\n", rc, mtd_config_pending);
        for (int f : flags)
            fprintf(r, "%d ", f);
        fprintf(r, "\n");
        for (const char *name : {"SW_protect", "MID_VERSION"}) {
            char value[100] = {};
            if (kiv_devinfo_get_exten_variable(name, value, sizeof value) < 0)
                snprintf(value, sizeof value, "-");
            fprintf(r, "%s\n", value);
        }
        char slot_now[129] = {};
        kiv_devinfo_get_hwver_key(slot_now, 128);
        fprintf(r, "%s\n", slot_now);
        fclose(r);
        // Where each partition's data lie in memory: the package's address plus the record's offset.
        FILE *a = fopen("/tmp/data_lines.txt", "w");
        for (uint32_t j = 0; rc >= 0 && j < header.partition_num && j < 16; ++j)
            fprintf(a, "ppart_data_addr:%" PRIxPTR "\n",
                    reinterpret_cast<uintptr_t>(image.data()) + parts[j].partition_offset);
        fclose(a);
        return 0;
    });
    EXPECT_EQ(status, 0);
    out.log = box.read("/tmp/check.log");
    out.out = box.read("/tmp/stdout.txt");
    std::string result = box.read("/tmp/result.txt");
    char sw[100] = {}, mid[100] = {}, hw[130] = {};
    const char *p = result.c_str();
    int used = 0;
    if (sscanf(p, "%d %d%n", &out.rc, &out.mtd_config_pending, &used) == 2) {
        p += used;
        for (int &f : out.flags) {
            if (sscanf(p, "%d%n", &f, &used) != 1) break;
            p += used;
        }
        sscanf(p, " %99[^\n] %99[^\n] %129[^\n]", sw, mid, hw);
    }
    std::string data_lines = box.read("/tmp/data_lines.txt");
    for (size_t at = 0, end; (end = data_lines.find('\n', at)) != std::string::npos; at = end + 1)
        out.data_lines.push_back(data_lines.substr(at, end - at));
    out.vars["SW_protect"] = sw;
    out.vars["MID_VERSION"] = mid;
    out.hwver = hw;
    return out;
}

// Inside a root: /tmp/bin, the store, hardware 9.79.0.0.1.0.0.0 and RomVersion 9.1.3.1.9. Returns
// false when the copy or the store cannot be made.
bool model9_device()
{
    if (system("cp /bin/ /tmp/ -rf") != 0 || kiv_devinfo_init() != 0) return false;
    kiv_devinfo_set_hwver_key("9.79.0.0.1.0.0.0", 17);
    write_inside("/app/version.conf", "[Version]\nRomVersion=9.1.3.1.9\n");
    return true;
}

// The package check's status, with no map pending before it; the check table and the partitions'
// marks go where asked.
int check_only(const std::vector<uint8_t> &image, RomCheckInfo *table = nullptr, int *flags = nullptr)
{
    RomCheckInfo own_table{};
    RomHeader header{};
    PartitionHeader parts[16]{};
    int own_flags[16]{};
    mtd_config_pending = 0;
    return upgrader_rompack_check(image.data(), image.size(), table ? table : &own_table, &header, parts,
                                  flags ? flags : own_flags);
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

class CheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    }
};

} // namespace

TEST_F(CheckTest, AcceptsAValidPackageAndMarksItsFlashPartitions)
{
    rompack_recipe recipe = valid_recipe();
    recipe.partitions.push_back(flash_partition(3, 70000));
    check_outcome out = run_check({}, build(recipe));
    EXPECT_EQ(out.rc, 0) << out.log;
    EXPECT_EQ(out.flags[0], 1);
    EXPECT_EQ(out.flags[1], 1);
    EXPECT_EQ(out.flags[2], -1) << "flags past partition_num are not the check's";
    EXPECT_TRUE(has(out.log, "mtd2 start_addr:0 end_addr:240000\n"));
    EXPECT_TRUE(has(out.log, "hw_version: 9.79.0.0.1.0.0.0\n"));
    EXPECT_TRUE(has(out.log, "rom_version_cmp:1.3.2.0 rom_version:9.1.3.1.9\n"));
    ASSERT_EQ(out.data_lines.size(), 2u);
    for (const std::string &line : out.data_lines)
        EXPECT_TRUE(has(out.log, " " + line + "\n")) << line << "\n" << out.log;
}

// One named fault on a valid package (or device), the code it must give, and a line of the log.
TEST_F(CheckTest, RefusesEachFaultWithItsCode)
{
    struct row {
        const char *what;
        void (*fault)(rompack_recipe &, device_setup &);
        int code;
        const char *line;
    };
    const row rows[] = {
        {"oem 78", [](rompack_recipe &s, device_setup &) { s.oem_id = 78; }, -96,
         "UPD_MSG_OEM_VERSION_ERR\n"},
        {"17 partitions", [](rompack_recipe &s, device_setup &) { s.partition_num = 17; }, -79,
         "UPD_MSG_PART_NUM_ERR\n"},
        {"second magic", [](rompack_recipe &s, device_setup &) { s.second_magic = 0x11223344; }, -99,
         "UPD_MSG_ROM_HEADER_RROM_ERR\n"},
        {"header word", [](rompack_recipe &s, device_setup &) { s.break_header_checksum = true; }, -98,
         "UPD_MSG_ROM_HEADER_CHECKSUM_ERR\n"},
        {"rom word", [](rompack_recipe &s, device_setup &) { s.break_rom_checksum = true; }, -97,
         "UPD_MSG_ROM_CHECKSUM_ERR\n"},
        {"record magic", [](rompack_recipe &s, device_setup &) { s.partitions[0].magic_num = 0x1234; }, -93,
         "UPD_MSG_PART_HEADER_RPAT_ERR\n"},
        {"record word",
         [](rompack_recipe &s, device_setup &) { s.partitions[0].break_header_checksum = true; }, -92,
         "UPD_MSG_PART_HEADER_CHECKSUM_ERR\n"},
        {"data word", [](rompack_recipe &s, device_setup &) { s.partitions[0].break_checksum = true; }, -91,
         "partition_checksum_cal:"},
        {"id 9", [](rompack_recipe &s, device_setup &) { s.partitions[0].partition_id = 9; }, -90,
         "UPD_MSG_PARTITION_ID_ERROR\n"},
        {"flash type 2", [](rompack_recipe &s, device_setup &) { s.partitions[0].partition_type = 2; }, -89,
         "UPD_MSG_PARTITION_TYPE_ERROR\n"},
        {"id 5", [](rompack_recipe &s, device_setup &) { s.partitions[0].partition_id = 5; }, -85,
         "mtd5 isnot exist!\n"},
        {"id 7", [](rompack_recipe &s, device_setup &) { s.partitions[0].partition_id = 7; }, -85,
         "mtd7 isnot exist!\n"},
        {"mtd1 4097", [](rompack_recipe &s, device_setup &) { s.partitions[0] = flash_partition(1, 4097); },
         -84, "UPD_MSG_MTD_ADDR_ERR\n"},
        {"model", [](rompack_recipe &s, device_setup &) { s.device_id = 19 + 100; }, -95,
         "hardware_version:9 prom_header->device_id:77\n"},
        {"match id", [](rompack_recipe &s, device_setup &) { s.match_list[0] = 2; }, -94, "match_id:1\n"},
        {"four numbers", [](rompack_recipe &, device_setup &d) { d.installed = "9.1.3.1"; }, -73,
         "UPD_MSG_ROM_VERSION_ERR\n"},
        {"platform", [](rompack_recipe &, device_setup &d) { d.installed = "9.1.4.1.9"; }, -72,
         "UPD_MSG_PLATFORMID_NOT_SAME Current:4, New:3\n"},
        {"same version", [](rompack_recipe &, device_setup &d) { d.installed = "9.1.3.2.0"; }, -86,
         "UPD_MSG_ROM_VERSION_SAME\n"},
        {"locked", [](rompack_recipe &, device_setup &d) { d.vars["LCOK_NMS"] = "1"; }, -73,
         "failed by lock"},
        {"unreadable hw", [](rompack_recipe &, device_setup &d) { d.hwver = "9.79.0.0.1.0.0"; }, -87,
         "UPD_MSG_READ_HWVERSION_FAILED\n"},
        {"old rom",
         [](rompack_recipe &s, device_setup &d) {
             d.hwver = "40.79.0.0.1.0.0.1";
             s.device_id = 40;
             s.rom_version = 0x010305C7; // version1 5, version2 199
         },
         -74, "rom_upgrade_check"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        rompack_recipe recipe = valid_recipe();
        device_setup dev;
        r.fault(recipe, dev);
        check_outcome out = run_check(dev, build(recipe));
        EXPECT_EQ(out.rc, r.code) << out.log;
        if (r.code == -74)
            EXPECT_FALSE(has(out.log, r.line)) << "the old-ROM rule comes before the partitions";
        else
            EXPECT_TRUE(has(out.log, r.line)) << out.log;
    }
}

// A word of partition 0's data changed, and the same bits changed in partition 1's, so the ROM word
// still holds: partition 0 is refused by its own data word wherever in its data the change lies.
TEST_F(CheckTest, RefusesChangedPartitionDataThoughTheRomWordHolds)
{
    rompack_recipe recipe = valid_recipe();
    recipe.partitions = {flash_partition(3, 300000), flash_partition(2, 300000)};
    rompack_layout layout{};
    std::vector<uint8_t> image;
    char err[160];
    ASSERT_EQ(rompack_build(recipe, &image, &layout, err, sizeof err), 0) << err;
    ASSERT_EQ(run_check({}, image).rc, 0);
    struct row {
        const char *what;
        uint64_t at; // from the start of partition 0's data
    };
    const row rows[] = {{"first word", 0}, {"middle", 150000}, {"last word", 300000 - 4}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> changed = image;
        changed[layout.data_offset[0] + r.at] ^= 0x40;
        changed[layout.data_offset[1] + 8] ^= 0x40;
        check_outcome out = run_check({}, changed);
        EXPECT_EQ(out.rc, -91) << out.log;
        EXPECT_TRUE(has(out.log, "partition_checksum_cal:")) << out.log;
    }
}

// Each rule at its edge: the old-ROM rule (models QP3, PAIR1 and LEGACY with hardware flag 1 refuse
// up to 5.199), the same-version rule, the mtd1 range and the partition count.
TEST_F(CheckTest, RulesAtTheirEdges)
{
    struct row {
        const char *what;
        int model, hw7; // hw[0] and hw[7]; the package's device_id is the model
        int version1, version2;
        void (*change)(rompack_recipe &, device_setup &);
        int code;
    };
    auto none = [](rompack_recipe &, device_setup &) {};
    const row rows[] = {
        {"legacy 5.199", MODEL_LEGACY, 1, 5, 199, none, -74},
        {"legacy 5.200", MODEL_LEGACY, 1, 5, 200, none, 0},
        {"legacy 4.255", MODEL_LEGACY, 1, 4, 255, none, -74},
        {"legacy 6.0", MODEL_LEGACY, 1, 6, 0, none, 0},
        {"legacy 5.199, flag 0", MODEL_LEGACY, 0, 5, 199, none, 0},
        {"legacy 5.199, flag 2", MODEL_LEGACY, 2, 5, 199, none, 0},
        {"QP3 5.199", MODEL_QP3, 1, 5, 199, none, -74},
        {"QP3 5.200", MODEL_QP3, 1, 5, 200, none, 0},
        {"PAIR1 5.199", MODEL_PAIR1, 1, 5, 199, none, -74},
        {"PAIR1 5.200", MODEL_PAIR1, 1, 5, 200, none, 0},
        {"TW9 5.199, flag 1", MODEL_TW9, 1, 5, 199, none, 0},
        {"installed differs in its second number only", MODEL_TW9, 0, 2, 0,
         [](rompack_recipe &, device_setup &d) { d.installed = "9.2.3.2.0"; }, 0},
        {"installed the same", MODEL_TW9, 0, 2, 0,
         [](rompack_recipe &, device_setup &d) { d.installed = "9.1.3.2.0"; }, -86},
        {"mtd1 of 4096 bytes", MODEL_TW9, 0, 2, 0,
         [](rompack_recipe &s, device_setup &) { s.partitions[0] = flash_partition(1, 4096); }, 0},
        {"16 partitions", MODEL_TW9, 0, 2, 0,
         [](rompack_recipe &s, device_setup &) { s.partitions.assign(16, flash_partition(2, 100)); }, 0},
        {"no partition", MODEL_TW9, 0, 2, 0, [](rompack_recipe &s, device_setup &) { s.partitions.clear(); },
         0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        rompack_recipe recipe = valid_recipe();
        recipe.device_id = static_cast<uint32_t>(r.model);
        recipe.rom_version =
            0x01030000u | static_cast<uint32_t>(r.version1 << 8) | static_cast<uint32_t>(r.version2);
        device_setup dev;
        dev.hwver = std::to_string(r.model) + ".79.0.0.1.0.0." + std::to_string(r.hw7);
        r.change(recipe, dev);
        check_outcome out = run_check(dev, build(recipe));
        EXPECT_EQ(out.rc, r.code) << out.log;
        for (size_t j = 0; j < recipe.partitions.size() && r.code == 0; ++j)
            EXPECT_EQ(out.flags[j], 1) << j;
        EXPECT_EQ(has(out.log, "rom_upgrade_check start"), r.code != -74);
    }
}

// Device variables that cannot be read count as "0", and every failed read or write of one prints
// the wrappers' line. A store that takes no write fails the hardware-version rewrite with -81.
TEST_F(CheckTest, VariableWrappersAndAFailedHardwareVersionRewrite)
{
    const std::string line = "kiv devinfo get varibale failed;\n";
    rompack_recipe recipe = valid_recipe();
    recipe.mid_version = 1; // mid "0" and swp "0" (unread): SW_protect becomes "1"
    recipe.sw_protect = 0;
    check_outcome out = run_check({}, build(recipe));
    EXPECT_EQ(out.rc, 0) << out.log;
    EXPECT_EQ(out.out, line + line); // SW_protect and MID_VERSION, both absent
    EXPECT_EQ(out.vars["SW_protect"], "1");
    EXPECT_EQ(out.vars["MID_VERSION"], "1");

    // The slot is unreadable too, so the hardware version is the default one: its OEM is 0, and the
    // rewrite follows the SW_protect set.
    recipe.device_id = MODEL_DEFAULT;
    device_setup dev;
    dev.store_unwritable = true;
    out = run_check(dev, build(recipe));
    EXPECT_EQ(out.rc, -81) << out.log;
    EXPECT_TRUE(has(out.log, "kiv_devinfo_set_hwver_key error\n"));
    EXPECT_TRUE(has(out.log, "UPD_MSG_FLASH_WRITE_ERR\n"));
    EXPECT_EQ(out.out, line + line + line); // the two reads and the SW_protect set
}

TEST_F(CheckTest, LockVariablesCountOnlyWhenExactlyOne)
{
    struct row {
        const char *value;
        uint32_t version1;
        int code;
    };
    const row rows[] = {{"1 ", 3, 0}, {"01", 3, 0}, {"0", 3, 0}, {"1", 3, -73}, {"1", 11, -73}, {"1", 12, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(std::string("'") + r.value + "' version1 " + std::to_string(r.version1));
        rompack_recipe recipe = valid_recipe();
        recipe.rom_version = 0x01030000 | (r.version1 << 8);
        device_setup dev;
        dev.vars["LCOK_SIP"] = r.value;
        EXPECT_EQ(run_check(dev, build(recipe)).rc, r.code);
    }
}

TEST_F(CheckTest, ModelTablePairsAndRefusals)
{
    struct row {
        const char *hwver;
        uint32_t device_id;
        int code;
        const char *line;
    };
    const row rows[] = {
        {"9.79.0.0.1.0.0.0", 8, 0, "Upgrade TW8 rom on TW9 device."},
        {"9.79.0.0.1.0.0.0", 20, 0, "Upgrade WBK rom on TW9 device."},
        {"9.79.0.0.1.0.0.0", 7, -95, "hardware_version:9 prom_header->device_id:7\n"},
        {"21.79.0.0.1.0.0.0", 33, 0, "Upgrade TW0 rom on TW1 device."},
        {"25.79.0.0.1.0.0.0", 27, 0, "Upgrade TW7 rom on TW5 device."},
        {"1.79.0.0.1.0.0.0", 2, 0, "hardware_version is 1\n"},
        {"3.79.0.0.1.0.0.0", 7, 0, "Upgrade QP7 rom on QP3 device."},
        {"7.79.0.0.1.0.0.0", 3, -95, "prom_header->device_id:3\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.hwver) + " / " + std::to_string(r.device_id));
        rompack_recipe recipe = valid_recipe();
        recipe.device_id = r.device_id;
        device_setup dev;
        dev.hwver = r.hwver;
        check_outcome out = run_check(dev, build(recipe));
        EXPECT_EQ(out.rc, r.code) << out.log;
        EXPECT_TRUE(has(out.log, r.line)) << out.log;
    }
}

// Each row of the OEM rules with the variables and the hardware-version slot it leaves behind.
TEST_F(CheckTest, OemRulesTable)
{
    struct row {
        const char *mid, *swp; // device variables
        uint32_t r_mid, r_swp; // package
        const char *hwver;     // device slot; OEM (second number) 79 means the same OEM
        int code;
        const char *sw_after, *mid_after, *hw_after;
    };
    const char *same = "9.79.0.0.1.0.0.0", *other = "9.60.0.0.1.0.0.0", *none = "9.0.0.0.1.0.0.0";
    const row rows[] = {
        {"1", "0", 1, 0, same, 0, "0", "1", same},
        {"1", "0", 1, 0, other, -78, "0", "1", other},
        {"1", "1", 0, 1, same, 0, "1", "0", same},
        {"1", "1", 0, 0, same, -76, "1", "1", same},
        {"1", "0", 0, 0, other, 0, "0", "0", "9.79.0.0.1.0.0.0"},
        {"1", "0", 0, 1, same, -75, "0", "1", same},
        {"0", "0", 0, 0, other, 0, "0", "0", "9.79.0.0.1.0.0.0"},
        {"0", "0", 1, 0, none, 0, "1", "1", "9.79.0.0.1.0.0.0"},
        {"0", "0", 1, 0, other, -75, "0", "0", other},
        {"0", "0", 1, 0, same, 0, "1", "1", same},
        {"0", "1", 0, 1, same, 0, "1", "0", same},
        {"0", "1", 0, 0, same, -76, "1", "0", same},
        {"0", "1", 1, 1, same, 0, "0", "1", same},
        {"0", "1", 1, 1, other, -76, "1", "0", other},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string("mid ") + r.mid + " swp " + r.swp + " R.mid " + std::to_string(r.r_mid) +
                     " R.swp " + std::to_string(r.r_swp) + " hw " + r.hwver);
        rompack_recipe recipe = valid_recipe();
        recipe.mid_version = r.r_mid;
        recipe.sw_protect = r.r_swp;
        device_setup dev;
        dev.hwver = r.hwver;
        dev.vars["MID_VERSION"] = r.mid;
        dev.vars["SW_protect"] = r.swp;
        check_outcome out = run_check(dev, build(recipe));
        EXPECT_EQ(out.rc, r.code) << out.log;
        EXPECT_EQ(out.vars["SW_protect"], r.sw_after);
        EXPECT_EQ(out.vars["MID_VERSION"], r.mid_after);
        EXPECT_EQ(out.hwver, r.hw_after);
    }
}

TEST_F(CheckTest, ShortHeaderRefusesSwProtectedDevices)
{
    rompack_recipe recipe = valid_recipe();
    recipe.rom_header_size = 127;
    device_setup dev;
    dev.vars["SW_protect"] = "1";
    EXPECT_EQ(run_check(dev, build(recipe)).rc, -77);
    dev.vars["SW_protect"] = "0";
    check_outcome out = run_check(dev, build(recipe));
    EXPECT_EQ(out.rc, 0) << out.log;
    EXPECT_TRUE(has(out.log, "ignore aes decrypt, invalid rom header size 127.\n"));
}

TEST_F(CheckTest, UpgraderToolPartitionIsSavedOnceAndStopsTheCheck)
{
    rompack_recipe recipe = valid_recipe();
    rompack_partition_recipe tool;
    tool.partition_type = PARTITION_TYPE_UPGRADER_TOOL;
    tool.partition_id = 255;
    tool.partition_version = 0x01000040; // 1.0.0.64
    tool.data = {'#', '!', 't', 'o', 'o', 'l'};
    recipe.partitions.insert(recipe.partitions.begin(), tool);
    recipe.partitions[1].break_checksum = true; // never looked at once the tool is saved

    check_outcome out = run_check({}, build(recipe));
    EXPECT_EQ(out.rc, 11) << out.log;
    EXPECT_EQ(out.flags[0], 0);
    EXPECT_FALSE(has(out.log, "rom_upgrade_check start"));

    device_setup dev;
    dev.tool_exists = true;
    out = run_check(dev, build(recipe));
    EXPECT_EQ(out.rc, 11) << "a file found at the tool path is replaced, not taken for the tool";
    EXPECT_EQ(out.flags[1], 0);

    recipe.partitions[0].partition_version = 0x0100003E; // this version
    recipe.partitions[1].break_checksum = false;
    out = run_check({}, build(recipe));
    EXPECT_EQ(out.rc, 0);
    EXPECT_TRUE(has(out.log, "upgrader version same! version:1.0.0.62 1.0.0.62\n"));
}

TEST_F(CheckTest, SavesThePartitionMapAndConfigurationChangeFiles)
{
    rompack_recipe recipe = valid_recipe();
    rompack_partition_recipe map, change;
    map.partition_type = PARTITION_TYPE_PARTITION_MAP;
    map.partition_id = 300;
    const std::string map_text = "[mtd]\nmtd0=0,0x4F000\n";
    map.data.assign(map_text.begin(), map_text.end());
    change.partition_type = PARTITION_TYPE_CONFIG_CHANGE;
    change.partition_id = 255;
    change.data = {'x', '=', '1', '\n'};
    recipe.partitions.push_back(map);
    recipe.partitions.push_back(change);

    sandbox box;
    std::vector<uint8_t> image = build(recipe);
    int status = box.run([&]() {
        if (!model9_device()) return 3;
        write_inside("/config/config_modify", "an older and much longer configuration change\n");
        int flags[16]{};
        int rc = check_only(image, nullptr, flags);
        return rc == 0 && mtd_config_pending == 1 && flags[1] == 0 && flags[2] == 0 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(box.read("/tmp/mtd.conf"), map_text);
    EXPECT_EQ(box.read("/config/config_modify"), "x=1\n") << "the older file's tail is not kept";
}

// Writes to /tmp/mtd.conf fail (ENOSPC) or stop half way; every other file is written as usual.
int map_fd = -1;
bool map_write_short = false;

int map_open(const char *path, int flags)
{
    int fd = FILE_OPS_SYSTEM.open(path, flags);
    if (strcmp(path, "/tmp/mtd.conf") == 0) map_fd = fd;
    return fd;
}

ssize_t map_write(int fd, const void *buf, size_t len)
{
    if (fd != map_fd) return FILE_OPS_SYSTEM.write(fd, buf, len);
    if (map_write_short) return FILE_OPS_SYSTEM.write(fd, buf, len / 2);
    errno = ENOSPC;
    return -1;
}

// The valid package with a partition map of one line, for the map's own save.
static const std::string MAP_TEXT = "[mtd]\nmtd0=0,0x4F000\n";

static rompack_recipe recipe_with_map()
{
    rompack_recipe recipe = valid_recipe();
    rompack_partition_recipe map;
    map.partition_type = PARTITION_TYPE_PARTITION_MAP;
    map.partition_id = 300;
    map.data.assign(MAP_TEXT.begin(), MAP_TEXT.end());
    recipe.partitions.push_back(map);
    return recipe;
}

// A map that could not be written leaves no map behind, neither an older one nor part of the new:
// the file is emptied, so mtd_config fails (the driver's -188) instead of applying a map the
// package does not carry.
TEST_F(CheckTest, AMapThatCannotBeWrittenLeavesNoMapToApply)
{
    const std::vector<uint8_t> image = build(recipe_with_map());
    for (bool short_write : {false, true}) {
        SCOPED_TRACE(short_write ? "a short write" : "a failed write");
        sandbox box;
        int status = box.run([&]() {
            if (!model9_device()) return 3;
            // A whole map of an earlier package, one that mtd_config would apply.
            std::string earlier = "[mtd]\n";
            for (unsigned i = 0; i < 9; i++) {
                char line[64];
                snprintf(line, sizeof line, "mtd%u=0x%x,0x%x\n", i, 0x90000000u + i * 0x10000u,
                         0x90010000u + i * 0x10000u);
                earlier += line;
            }
            write_inside("/tmp/mtd.conf", earlier);
            file_ops failing = FILE_OPS_SYSTEM;
            failing.open = map_open;
            failing.write = map_write;
            map_write_short = short_write;
            file_ops_route = &failing;
            RomCheckInfo table{};
            int rc = check_only(image, &table);
            file_ops_route = &FILE_OPS_SYSTEM;
            if (rc != 0 || mtd_config_pending != 1) return 4;
            return mtd_config(&table) == -1 ? 0 : 5;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(box.read("/tmp/mtd.conf"), "");
    }
}

// The saved map is burnt as root after the check, so nothing another user put at its path in /tmp may
// take the write elsewhere or leave the map open to rewriting: a link, a second name of another file
// and a folder are each dealt with, and the file saved is the map, mode 0644, with one name.
TEST_F(CheckTest, ThePartitionMapIsNeverSavedThroughAnotherFile)
{
    const std::vector<uint8_t> image = build(recipe_with_map());
    struct row {
        const char *name;
        int (*place)(void); // puts it at /tmp/mtd.conf, with /tmp/victim made
        bool saved;
    };
    const row rows[] = {
        {"a link to another file", [] { return symlink("/tmp/victim", "/tmp/mtd.conf"); }, true},
        {"a second name of another file", [] { return link("/tmp/victim", "/tmp/mtd.conf"); }, true},
        {"a folder with a file in it", [] {
             return mkdir("/tmp/mtd.conf", 0777) == 0 ? symlink("/tmp/victim", "/tmp/mtd.conf/x") : -1;
         },
         true},
        {"an earlier map of this program's", [] {
             write_inside("/tmp/mtd.conf", "[mtd]\nmtd0=0,0x10000\nmtd1=0x10000,0x20000\n");
             return chmod("/tmp/mtd.conf", 0666);
         },
         true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sandbox box;
        int status = box.run([&]() {
            if (!model9_device()) return 3;
            write_inside("/tmp/victim", "not a map\n");
            if (chmod("/tmp/victim", 0600) != 0 || r.place() != 0) return 4;
            if (check_only(image) != 0) return 5;
            struct stat victim {}, saved {};
            if (stat("/tmp/victim", &victim) != 0 || (victim.st_mode & 07777) != 0600) return 6;
            if (!r.saved) return lstat("/tmp/mtd.conf", &saved) == 0 && S_ISDIR(saved.st_mode) ? 0 : 7;
            if (lstat("/tmp/mtd.conf", &saved) != 0 || !S_ISREG(saved.st_mode) || saved.st_nlink != 1) return 8;
            return (saved.st_mode & 07777) == 0644 ? 0 : 9;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(box.read("/tmp/victim"), "not a map\n");
        if (r.saved) {
            EXPECT_EQ(box.read("/tmp/mtd.conf"), MAP_TEXT);
        }
    }
}

TEST_F(CheckTest, ForcedUpgradeSkipsTheVersionRules)
{
    rompack_recipe recipe = valid_recipe();
    recipe.process_type = 1;
    device_setup dev;
    dev.installed = "9.1.4.1.9"; // another platform
    check_outcome out = run_check(dev, build(recipe));
    EXPECT_EQ(out.rc, 0);
    EXPECT_TRUE(has(out.log, "rom force upgrader!\n"));
    dev.installed = "";
    recipe.process_type = 0;
    out = run_check(dev, build(recipe));
    EXPECT_EQ(out.rc, 0);
    EXPECT_TRUE(has(out.log, "RomVersion env isnot exist!\n"));
}

// The image length bounds every read: a package cut short is refused at the step that needs the bytes.
TEST_F(CheckTest, RefusesPackagesCutShort)
{
    rompack_layout layout{};
    rompack_recipe recipe = valid_recipe();
    std::vector<uint8_t> image;
    char err[160];
    ASSERT_EQ(rompack_build(recipe, &image, &layout, err, sizeof err), 0);
    struct row {
        const char *what;
        size_t len;
        int code;
    };
    const row rows[] = {
        {"shorter than the header", 139, -100},
        {"rom region cut", image.size() - 1, -97},
        {"empty", 0, -100},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(run_check({}, image, r.len).rc, r.code);
    }
    recipe.rom_header_size = 132;
    EXPECT_EQ(run_check({}, build(recipe)).rc, -99) << "headers above 128 are refused";
}
