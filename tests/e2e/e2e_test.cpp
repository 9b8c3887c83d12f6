// Whole runs of the upgrader in a device root, one per way a run ends: the successful burns in each
// mode, the runs that end with 0 or a code without a screen, and every failure that ends on the
// failure or the countdown screen, with the key or timer that reboots the device.
#include "libupgrader/devinfo/cipher.h"
#include "tests/support/e2e.h"
#include "upgrader/blocks.h"
#include "upgrader/upgrader.h"
#include "upgrader_settings.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

#define NEED_SANDBOX()                                                                                       \
    do {                                                                                                     \
        if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";                               \
    } while (0)

enum run_mode { FILE_MODE, SHM_MODE, DIRECT_MODE };

std::vector<std::string> command_for(run_mode mode)
{
    if (mode == SHM_MODE) return {E2E_UPGRADER};
    if (mode == DIRECT_MODE) return {E2E_UPGRADER, E2E_PACKAGE, "now"};
    return {E2E_UPGRADER, E2E_PACKAGE};
}

// Puts the package in the root and, for shared-memory mode, in the segment with state.
void load(e2e_device &dev, const std::vector<uint8_t> &image, run_mode mode, int32_t state)
{
    if (mode == SHM_MODE)
        dev.put_shm_package(image, state);
    else
        dev.put_package(image);
}

// Whether /dev/mtdN holds data from its start and only erased bytes after it.
bool holds(const e2e_device &dev, int id, const std::vector<uint8_t> &data)
{
    const std::string flash = dev.flash(id);
    if (flash.size() < data.size() ||
        flash.compare(0, data.size(), std::string(data.begin(), data.end())) != 0)
        return false;
    return flash.find_first_not_of('\xFF', data.size()) == std::string::npos;
}

std::vector<int> changed_devices(const e2e_device &dev)
{
    std::vector<int> ids;
    for (const devsim_mtd_change &c : dev.box().last_run().mtd_changes)
        ids.push_back(c.id);
    return ids;
}

#define EXPECT_IN_ORDER(lines, ...)                                                                          \
    do {                                                                                                     \
        std::string why_;                                                                                    \
        EXPECT_TRUE(e2e_in_order((lines), __VA_ARGS__, &why_)) << why_ << "\n" << e2e_join(lines);           \
    } while (0)

// The status of a command that returned a negative code.
int status_of(int code)
{
    return code & 0xFF;
}

// A store document without the mac parameter: the store refuses to start on it.
std::string broken_store(void)
{
    std::string region = "<?xml version=\"1.0\"?><config version=\"1.16\"><param name=\"id\" value=\"\"/>"
                         "<exten/></config>";
    region.append((8 - region.size() % 8) % 8, '\0');
    region.append(8, '\0');
    auto *p = reinterpret_cast<uint8_t *>(region.data());
    devinfo_encipher(p, region.size(), p, DEVINFO_CIPHER_KEY, 8);
    return std::string(256, '\0') + region;
}

} // namespace

// ---- successful burns ---------------------------------------------------------------------------------

struct success_case {
    const char *name;
    run_mode mode;
    int32_t state;
    uint32_t package_version;
    bool killapps;
    std::vector<std::string> ipc;
    std::vector<std::string> lines; // in this order
    std::vector<std::string> absent;
    bool linekey8_unused; // the post-upgrade fix ran
};

// A burn from a file is the driver suite's own case; here the other modes, against each other.
TEST(E2eSuccess, EachModeWritesThePackageAndRequestsTheReboot)
{
    NEED_SANDBOX();
    const std::vector<std::string> shm_lines = {
        "argc:1 argv:/basic/bin/upgrader", "locked upgrader_process",      "mem_addr:0x",
        "wait lock memory_semid",          "locked memory_semid",          "rom_addr:",
        "locked burn_flash_semid",         "config_deleteLineKey8 excute", "Do reboot, reboot_copy_state:0",
        "detach the shared memory",        "upgrader-1 completed!"};
    const std::vector<std::string> direct_lines = {
        "argc:3 argv:/basic/bin/upgrader /tmp/p.rom", "start:", "Init basicUI, Version 2.0.0.11",
        "rom upgrader completed!", "Do reboot, reboot_copy_state:0"};
    const std::vector<std::string> direct_absent = {"UPGRADER_BIN", "wait lock", "kernel_support is",
                                                    "mtd_config", "Do ShowUpgradingFailedInfo"};
    const success_case cases[] = {
        {"shm state 0", SHM_MODE, 0, E2E_PACKAGE_VERSION, true, {"4/2"}, shm_lines, {}, true},
        {"shm state 1", SHM_MODE, 1, E2E_PACKAGE_VERSION, true, {"4/2"}, shm_lines, {}, true},
        {"shm state 2: the applications keep running",
         SHM_MODE,
         2,
         E2E_PACKAGE_VERSION,
         false,
         {"4/2"},
         shm_lines,
         {},
         true},
        {"shm state -3: the applications keep running",
         SHM_MODE,
         -3,
         E2E_PACKAGE_VERSION,
         false,
         {"4/2"},
         shm_lines,
         {},
         true},
        {"direct", DIRECT_MODE, 0, E2E_PACKAGE_VERSION, true, {}, direct_lines, direct_absent, false},
        {"direct, the installed version all the same",
         DIRECT_MODE,
         0,
         E2E_INSTALLED_VERSION,
         true,
         {},
         direct_lines,
         direct_absent,
         false},
    };
    for (const success_case &c : cases) {
        SCOPED_TRACE(c.name);
        e2e_device dev;
        rompack_recipe recipe = e2e_recipe();
        recipe.rom_version = c.package_version;
        load(dev, build(recipe), c.mode, c.state);
        dev.box().write("/config/upgrader_autop", "1\n");

        EXPECT_EQ(dev.run(command_for(c.mode)), 0);
        const std::vector<std::string> log = dev.syslog();
        EXPECT_IN_ORDER(log, c.lines);
        for (const std::string &a : c.absent)
            EXPECT_FALSE(e2e_has(log, a)) << a;
        EXPECT_EQ(dev.reboots(), std::vector<std::string>{"/tmp/reboot2 -f"});
        EXPECT_EQ(dev.ipc(), c.ipc);
        EXPECT_EQ(dev.killapps_ran(), c.killapps);
        EXPECT_TRUE(holds(dev, 2, recipe.partitions[0].data));
        EXPECT_EQ(changed_devices(dev), std::vector<int>{2});
        EXPECT_EQ(dev.box().last_run().violations, 0);
        EXPECT_NE(dev.box().read("/config/Phone/General/Setting.conf").find("UpgradeSync=1"),
                  std::string::npos);
        // The autoprovision marker goes after a burn in file and shared-memory mode only.
        EXPECT_EQ(dev.box().read("/config/upgrader_autop").empty(), c.mode != DIRECT_MODE);
        const std::string keys = dev.box().read("/config/Phone/Key/ProgramableKey.conf");
        EXPECT_EQ(keys.find("LINEKEY8_NOUSED") != std::string::npos, c.linekey8_unused) << keys;
        EXPECT_FALSE(e2e_has(log, "UPDRADER_ERROR"));
    }
}

TEST(E2eSuccess, WithoutACopyOfReboot2TheRebootIsPlain)
{
    NEED_SANDBOX();
    e2e_device dev;
    load(dev, build(e2e_recipe()), FILE_MODE, 0);
    ASSERT_EQ(unlink(dev.box().path("/sbin/reboot2").c_str()), 0);
    EXPECT_EQ(dev.run(command_for(FILE_MODE)), 0);
    EXPECT_TRUE(e2e_has(dev.syslog(), "Do reboot, reboot_copy_state:-1"));
    EXPECT_EQ(dev.reboots(), std::vector<std::string>{"/sbin/reboot"});
    EXPECT_TRUE(holds(dev, 2, e2e_recipe().partitions[0].data));
    // From a file the LINEKEY8 fix never runs, though the installed version asks for it.
    EXPECT_FALSE(e2e_has(dev.syslog(), "config_deleteLineKey8"));
    EXPECT_EQ(dev.box().read("/config/Phone/Key/ProgramableKey.conf").find("LINEKEY8_NOUSED"),
              std::string::npos);
}

TEST(E2eSuccess, AMapTheKernelCannotRepairWritesTheKernelPartitionOnly)
{
    NEED_SANDBOX();
    e2e_device dev;
    rompack_recipe recipe = e2e_recipe();
    recipe.partitions.push_back(e2e_flash_partition(1, 3000, 7));
    recipe.partitions.push_back(e2e_map_partition(e2e_map_text()));
    load(dev, build(recipe), FILE_MODE, 0);
    EXPECT_EQ(dev.run(command_for(FILE_MODE)), 0);
    EXPECT_IN_ORDER(dev.syslog(), {"kernel_support is :0", "MTD CONFIG ppartition_addr->partition_type:2",
                                   "mtd_config", "kernel_support is UNAVAILABLE",
                                   "upgrader_kernel_only is AVAILABLE", "upgrader-1 completed!"});
    EXPECT_TRUE(holds(dev, 1, recipe.partitions[1].data));
    EXPECT_TRUE(dev.flash_erased(2));
    EXPECT_EQ(changed_devices(dev), std::vector<int>{1});
    EXPECT_EQ(dev.reboots(), std::vector<std::string>{"/tmp/reboot2 -f"});
}

// ---- runs that end without a screen -------------------------------------------------------------------

struct quiet_case {
    const char *name;
    std::vector<std::string> argv;
    run_mode mode;
    std::function<void(sandbox_options &, rompack_recipe &)> prepare;
    std::function<void(e2e_device &)> setup;
    int status;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
    bool killapps;
    size_t written; // bytes of the kernel found on mtd2 afterwards, from its start
};

TEST(E2eQuietEnd, RefusalsAndDirectFailuresEndWithoutAScreenOrAReboot)
{
    NEED_SANDBOX();
    const std::vector<std::string> bare_file = {"sh", "-c", "PATH=/basic/bin:$PATH exec upgrader /tmp/p.rom"};
    const std::vector<std::string> bare_shm = {"sh", "-c", "PATH=/basic/bin:$PATH exec upgrader"};
    const std::vector<std::string> relative = {"sh", "-c", "cd /basic/bin && exec ./upgrader /tmp/p.rom"};
    auto no_prepare = [](sandbox_options &, rompack_recipe &) {};
    const quiet_case cases[] = {
        {"argv[0] without a folder, file mode",
         bare_file,
         FILE_MODE,
         no_prepare,
         nullptr,
         0,
         {"UPGRADER_BIN /basic/bin/upgrader argv[0] upgrader", "upgrader path error"},
         {"start:", "kernel_support is", "locked"},
         false,
         0},
        {"argv[0] without a folder, shm mode",
         bare_shm,
         SHM_MODE,
         no_prepare,
         nullptr,
         0,
         {"argc:1 argv:upgrader", "upgrader path error"},
         {"mem_addr", "UPGRADER_BIN", "locked"},
         false,
         0},
        {"relative argv[0]",
         relative,
         FILE_MODE,
         no_prepare,
         nullptr,
         0,
         {"UPGRADER_BIN /basic/bin/upgrader argv[0] ./upgrader", "upgrader path error"},
         {"start:"},
         false,
         0},
        {"package missing, file mode",
         {E2E_UPGRADER, "/tmp/none.rom"},
         FILE_MODE,
         no_prepare,
         nullptr,
         status_of(-196),
         {"locked upgrader_process", "/tmp/none.rom File open failed!"},
         {},
         false,
         0},
        {"package empty, file mode",
         command_for(FILE_MODE),
         FILE_MODE,
         no_prepare,
         [](e2e_device &d) { d.box().write(E2E_PACKAGE, ""); },
         status_of(-195),
         {"memory map failed!"},
         {},
         false,
         0},
        {"package missing, direct mode",
         {E2E_UPGRADER, "/tmp/none.rom", "now"},
         DIRECT_MODE,
         no_prepare,
         nullptr,
         status_of(-196),
         {"/tmp/none.rom File open failed!"},
         {"locked"},
         false,
         0},
        {"package empty, direct mode",
         command_for(DIRECT_MODE),
         DIRECT_MODE,
         no_prepare,
         [](e2e_device &d) { d.box().write(E2E_PACKAGE, ""); },
         status_of(-195),
         {"memory map failed!"},
         {},
         false,
         0},
        {"direct mode, check refused",
         command_for(DIRECT_MODE),
         DIRECT_MODE,
         [](sandbox_options &, rompack_recipe &r) { r.device_id = 51; },
         nullptr,
         status_of(-194),
         {"hardware_version:32 prom_header->device_id:33", "rom pack check failed!"},
         {"killapps failed!"},
         false,
         0},
        {"direct mode, killapps fails",
         command_for(DIRECT_MODE),
         DIRECT_MODE,
         [](sandbox_options &o, rompack_recipe &) { o.killapps_status = 1; },
         nullptr,
         status_of(-194),
         {"killapps failed!"},
         {"burn flash failed!"},
         true,
         0},
        {"direct mode, burn fails after the first piece",
         command_for(DIRECT_MODE),
         DIRECT_MODE,
         [](sandbox_options &o, rompack_recipe &) { o.mtd[2].write_fail = "1"; },
         nullptr,
         status_of(-194),
         {"UPD_MSG_FLASH_WRITE_ERR", "burn flash failed!"},
         {"rom upgrader completed!"},
         true,
         0x10000},
    };
    for (const quiet_case &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox_options opts = e2e_options();
        rompack_recipe recipe = e2e_recipe();
        c.prepare(opts, recipe);
        e2e_device dev(opts);
        load(dev, build(recipe), c.mode, 0);
        if (c.setup) c.setup(dev);

        EXPECT_EQ(dev.run(c.argv), c.status);
        const std::vector<std::string> log = dev.syslog();
        EXPECT_IN_ORDER(log, c.lines);
        for (const std::string &a : c.absent)
            EXPECT_FALSE(e2e_has(log, a)) << a;
        EXPECT_FALSE(e2e_has(log, "Do ShowUpgradingFailedInfo"));
        EXPECT_FALSE(e2e_has(log, "Do ShowUpgradingAutop2FailedInfoWithID"));
        EXPECT_TRUE(dev.reboots().empty());
        EXPECT_TRUE(dev.ipc().empty());
        EXPECT_EQ(dev.killapps_ran(), c.killapps);
        const std::vector<uint8_t> &kernel = recipe.partitions[0].data;
        if (c.written == 0) {
            EXPECT_TRUE(changed_devices(dev).empty());
        } else {
            const std::string flash = dev.flash(2);
            EXPECT_EQ(flash.compare(0, c.written, std::string(kernel.begin(), kernel.begin() + c.written)),
                      0);
            EXPECT_NE(flash.compare(0, kernel.size(), std::string(kernel.begin(), kernel.end())), 0);
        }
    }
}

// ---- failures that end on a screen ---------------------------------------------------------------------

struct screen_case {
    const char *name;
    run_mode mode;
    int32_t state;
    std::function<void(sandbox_options &, rompack_recipe &)> prepare;
    std::vector<std::string> argv; // empty: the mode's command
    const char *hwver;
    const char *text; // the failure screen's text; null for the countdown screen
    int code;
    std::vector<std::string> lines;
    std::vector<std::string> ipc;
    bool killapps;
    int key = 0; // 0: 225 on the failure screen, 35 on the countdown screen
    std::function<void(e2e_device &)> setup = nullptr;
};

// The package check, the partition map and the burn: every failure shows its screen and reboots on
// the key (225 on the failure screen, 35 on the countdown screen), through /tmp/reboot2.
TEST(E2eFailureScreen, EachFailureShowsItsScreenAndRebootsOnTheKey)
{
    NEED_SANDBOX();
    auto no_prepare = [](sandbox_options &, rompack_recipe &) {};
    auto installed = [](sandbox_options &, rompack_recipe &r) { r.rom_version = E2E_INSTALLED_VERSION; };
    auto other_model = [](sandbox_options &, rompack_recipe &r) { r.device_id = 51; };
    auto erase_fails = [](sandbox_options &o, rompack_recipe &) { o.mtd[2].erase_fail = "0"; };
    auto moved_map = [](sandbox_options &o, rompack_recipe &r) {
        o.mtd[0].repair_probe = true;
        r.partitions.push_back(e2e_map_partition(e2e_map_text()));
    };
    const screen_case cases[] = {
        {"/bin not copied: a folder stands where /tmp/bin/cat goes",
         FILE_MODE,
         0,
         no_prepare,
         {},
         E2E_HWVER,
         "Upgrade Failed!",
         -189,
         {"copy_bins failed!"},
         {"3/0"},
         false,
         0,
         [](e2e_device &d) {
             // /tmp/bin is this program's own folder, so it is kept, and cp cannot put cat there.
             ASSERT_EQ(mkdir(d.box().path("/tmp/bin").c_str(), 0755), 0);
             ASSERT_EQ(mkdir(d.box().path("/tmp/bin/cat").c_str(), 0755), 0);
             d.box().write("/tmp/bin/cat/x", "in the way\n");
         }},
        // The store's own line says why; the run stops before it takes any lock.
        {"store does not start",
         FILE_MODE,
         0,
         no_prepare,
         {},
         E2E_HWVER,
         "Upgrade Failed!",
         -190,
         {"find mac node fail", "kiv_devinfo_init error", "device-information store unusable"},
         {"3/0"},
         false,
         0,
         [](e2e_device &d) { d.box().write("/dev/configdata", broken_store()); }},
        {"three arguments",
         FILE_MODE,
         0,
         no_prepare,
         {E2E_UPGRADER, E2E_PACKAGE, "a", "b"},
         E2E_HWVER,
         "Upgrade Failed!",
         -200,
         {"argc:4 argv:/basic/bin/upgrader /tmp/p.rom",
          "usage: /basic/bin/upgrader  or  /basic/bin/upgrader rom_file"},
         {"3/0"},
         false},
        {"no segment",
         SHM_MODE,
         0,
         no_prepare,
         {},
         E2E_HWVER,
         "Get shm Failed!",
         -198,
         {"locked upgrader_process", "upgrader_state:0"},
         {"3/0"},
         false,
         0,
         [](e2e_device &d) { d.box().options().shm_package.clear(); }}, // no segment is made
        {"state word -1",
         SHM_MODE,
         -1,
         no_prepare,
         {},
         E2E_HWVER,
         "Load Rom Failed!",
         -199,
         {"locked memory_semid", "upgrader_state is failed", "upgrader_state:ffffffff"},
         {"3/0"},
         false},
        {"state word -2: countdown",
         SHM_MODE,
         -2,
         no_prepare,
         {},
         E2E_HWVER,
         nullptr,
         -199,
         {"upgrader_state is failed", "upgrader_state:fffffffe"},
         {"3/0"},
         false},
        {"installed version, shm state 0",
         SHM_MODE,
         0,
         installed,
         {},
         E2E_HWVER,
         "Same Rom Version!",
         -86,
         {"rom_version_cmp:1.3.0.1 rom_version:40.1.3.0.1", "UPD_MSG_ROM_VERSION_SAME", "UPDRADER_ERROR_3",
          "detach the shared memory", "upgrader_state:0"},
         {"4/6", "3/0"},
         false},
        {"check refused, file mode",
         FILE_MODE,
         0,
         other_model,
         {},
         E2E_HWVER,
         "Rom check Failed!",
         -95,
         {"UPD_MSG_MACHINE_ID_ERR", "rom pack check failed! ID:-95", "UPDRADER_ERROR_3"},
         {"4/1", "3/0"},
         false},
        {"check refused, shm state 1: countdown",
         SHM_MODE,
         1,
         other_model,
         {},
         E2E_HWVER,
         nullptr,
         -95,
         {"rom pack check failed! ID:-95", "upgrader_state:1"},
         {"4/1", "3/0"},
         false},
        {"old ROM on old hardware",
         FILE_MODE,
         0,
         [](sandbox_options &, rompack_recipe &r) {
             r.device_id = MODEL_QP3;
             r.rom_version = 0x04030002;
         },
         {},
         "3.79.0.0.1.0.0.1",
         "Pleace check ROM version!",
         -74,
         {"rom pack check failed! ID:-74"},
         {"4/1", "3/0"},
         false},
        {"partition map without mtd5",
         FILE_MODE,
         0,
         [](sandbox_options &, rompack_recipe &r) {
             r.partitions.push_back(e2e_map_partition(e2e_map_text(5)));
         },
         {},
         E2E_HWVER,
         "Upgrade Failed!",
         -188,
         {"mtd_config", "mtd_config failed!", "UPDRADER_ERROR_3"},
         {"3/0"},
         false},
        // The check record has no mtd5 entry, so a map that moved anything fails there once the
        // kernel can repair: the blocks are saved by then, and the unmount and write-back never come.
        {"partition map that moves the blocks",
         FILE_MODE,
         0,
         moved_map,
         {},
         E2E_HWVER,
         "Upgrade Failed!",
         -188,
         {"kernel_support is :1", "mtd_diffrent_deal mtd3",
          "shellcmd:/tmp/bin/cat /dev/mtdblock/4 > /tmp/mtdblock4", "mtd_diffrent_deal mtd4",
          "mtd5 isnot exist!", "mtd_config failed!", "UPDRADER_ERROR_3"},
         {"3/0"},
         false},
        {"burn fails, shm state 0",
         SHM_MODE,
         0,
         erase_fails,
         {},
         E2E_HWVER,
         "Burn Flash Failed!",
         -82,
         {"locked burn_flash_semid", "UPD_MSG_FLASH_ERASE_ERR", "burn flash failed!", "UPDRADER_ERROR_4",
          "UPDRADER_ERROR_3", "detach the shared memory", "upgrader_state:0"},
         {"4/2", "4/4", "3/0"},
         true},
        {"burn fails, shm state 1: countdown",
         SHM_MODE,
         1,
         erase_fails,
         {},
         E2E_HWVER,
         nullptr,
         -82,
         {"burn flash failed!", "upgrader_state:1"},
         {"4/2", "4/4", "3/0"},
         true,
         225},
    };
    for (const screen_case &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox_options opts = e2e_options();
        rompack_recipe recipe = e2e_recipe();
        c.prepare(opts, recipe);
        const bool countdown = c.text == nullptr;
        const int key = c.key ? c.key : countdown ? 35 : 225;
        opts.keys = {std::to_string(key) + "@when-log-matches:" +
                     (countdown ? "Do ShowUpgradingAutop2FailedInfoWithID" : "Do ShowUpgradingFailedInfo")};
        e2e_device dev(opts, c.hwver);
        load(dev, build(recipe), c.mode, c.state);
        if (c.setup) c.setup(dev);

        dev.run(c.argv.empty() ? command_for(c.mode) : c.argv);
        EXPECT_TRUE(dev.box().last_run().rebooted);
        const std::vector<std::string> log = dev.syslog();
        EXPECT_IN_ORDER(log, c.lines);
        std::vector<std::string> ending = {"UPDRADER_ERROR_1"};
        if (!countdown) ending.push_back(c.text);
        ending.push_back(countdown ? "Do ShowUpgradingAutop2FailedInfoWithID" : "Do ShowUpgradingFailedInfo");
        ending.push_back("Do reboot, reboot_copy_state:0");
        EXPECT_IN_ORDER(log, ending);
        EXPECT_EQ(dev.reboots(), std::vector<std::string>{"/tmp/reboot2 -f"});
        EXPECT_EQ(dev.ipc(), c.ipc);
        EXPECT_EQ(dev.killapps_ran(), c.killapps);
        EXPECT_TRUE(changed_devices(dev).empty()); // nothing reached the flash
        if (countdown)
            EXPECT_TRUE(dev.drew_countdown_screen(c.code));
        else
            EXPECT_TRUE(dev.drew_failure_screen(c.text, c.code));
        if (!countdown) {
            EXPECT_TRUE(dev.drew_message_over_failure("Rebooting...", c.text, c.code));
        }
    }
}

// ---- saved blocks written back -------------------------------------------------------------------------

struct blocks_case {
    const char *name;
    std::function<void(sandbox_options &)> prepare;
    bool unmount_before; // /config is gone before the run, so its unmount fails
    const char *text;    // the failure screen; null: the run succeeds
    int code;
    const char *line;
};

// With both blocks saved (as a partition map that moves them leaves the flags), the burn stage writes
// block 4 (0x80000 bytes, after /config is unmounted) and then block 3 (0x10000 bytes) back before the
// burn. An unmount that fails ends with -187, a block that is not written with -191; the burn never
// comes then.
TEST(E2eBlocks, SavedBlocksGoBackInOrderBeforeTheBurn)
{
    NEED_SANDBOX();
    auto none = [](sandbox_options &) {};
    const blocks_case cases[] = {
        {"both blocks", none, false, nullptr, 0, "upgrader-1 completed!"},
        {"/config does not unmount", none, true, "Upgrade Failed!", -187, "config unmount failed!"},
        {"block 4 is not written", [](sandbox_options &o) { o.mtd[4].write_fail = "0"; }, false,
         "Burn Flash Failed!", -191, "config mtd_write failed!"},
        {"block 3 is not written", [](sandbox_options &o) { o.mtd[3].write_fail = "0"; }, false,
         "Burn Flash Failed!", -191, "env mtd_write failed!"},
    };
    const std::vector<uint8_t> config_copy = e2e_data(CONFIG_BLOCK_SIZE, 4),
                               env_copy = e2e_data(ENV_BLOCK_SIZE, 3);
    for (const blocks_case &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox_options opts = e2e_options();
        c.prepare(opts);
        opts.keys = {"225@when-log-matches:Do ShowUpgradingFailedInfo"};
        if (!c.text) opts.reboot_grace_s = 30; // the driver returns by itself
        e2e_device dev(opts);
        const rompack_recipe recipe = e2e_recipe();
        dev.put_package(build(recipe));
        dev.put(CONFIG_BLOCK_COPY, config_copy);
        dev.put(ENV_BLOCK_COPY, env_copy);
        dev.run_driver({E2E_UPGRADER, E2E_PACKAGE}, [&c]() {
            config_block_changed = env_block_changed = 1;
            if (c.unmount_before) umount2("/config", MNT_DETACH);
        });
        const std::vector<std::string> log = dev.syslog();
        EXPECT_IN_ORDER(log, {"locked burn_flash_semid", c.line});
        const std::vector<std::string> devices = dev.box().device_log();
        auto first = [&](const std::string &head) {
            for (size_t i = 0; i < devices.size(); ++i)
                if (devices[i].rfind(head, 0) == 0) return static_cast<long>(i);
            return -1L;
        };
        if (!c.text) {
            EXPECT_EQ(dev.flash(4).substr(0, CONFIG_BLOCK_SIZE),
                      std::string(config_copy.begin(), config_copy.end()));
            EXPECT_EQ(dev.flash(3).substr(0, ENV_BLOCK_SIZE), std::string(env_copy.begin(), env_copy.end()));
            EXPECT_TRUE(holds(dev, 2, recipe.partitions[0].data));
            EXPECT_GE(first("mtd4 write"), 0);
            EXPECT_LT(first("mtd4 write"), first("mtd3 write"));
            EXPECT_LT(first("mtd3 write"), first("mtd2 erase"));
            continue;
        }
        EXPECT_TRUE(dev.drew_failure_screen(c.text, c.code));
        EXPECT_EQ(first("mtd2 erase"), -1) << "the burn never comes";
        EXPECT_EQ(dev.ipc(), (std::vector<std::string>{"4/2", "3/0"}));
    }
}
