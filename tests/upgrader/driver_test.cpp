// The upgrade driver. The rules that need no device run here (run modes, the path test and its
// locks, the state-word rules, mapping the package); whole runs of the program go through the device
// sandbox, since they copy /bin, stop the applications and ask for a reboot.
#include "libipc/log.h"
#include "libupgrader/devinfo/devinfo.h"
#include "semctrl/sem.h"
#include "tests/support/packages.h"
#include "tests/support/sandbox.h"
#include "tools/rompack/rompack.h"
#include "upgrader/driver.h"

#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = temp_dir("drivertest");
        ASSERT_FALSE(dir_.empty());
        log_path_ = dir_ + "/log";
        log_open("upgrader", 7, LOG_TO_FILE, log_path_.c_str());
    }
    void TearDown() override
    {
        log_close();
        log_config.level = 0;
        EXPECT_TRUE(remove_tree(dir_));
    }
    std::string write(const char *name, const std::vector<uint8_t> &data) const
    {
        const std::string p = dir_ + "/" + name;
        FILE *f = fopen(p.c_str(), "wb");
        if (f) {
            if (!data.empty()) fwrite(data.data(), 1, data.size(), f);
            fclose(f);
        }
        return p;
    }
    std::string log_text() const { return file_text(log_path_); }
    bool logged(const char *text) const { return log_text().find(text) != std::string::npos; }

    std::string dir_, log_path_;
};

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// The whole syslog of the last run, one message a line.
std::string syslog_text(const sandbox &sb)
{
    std::string all;
    for (const std::string &line : sb.syslog_lines())
        all += line + "\n";
    return all;
}

// Fails unless each text occurs in all, in this order.
void expect_in_order(const std::string &all, const std::vector<std::string> &texts)
{
    size_t at = 0;
    for (const std::string &t : texts) {
        SCOPED_TRACE(t);
        const size_t found = all.find(t, at);
        ASSERT_NE(found, std::string::npos) << all;
        at = found + t.size();
    }
}

// Whether the first reboot request of a run follows the watchdog's line "upgrader <line> reboot".
bool watchdog_asked_first(const std::vector<std::string> &lines)
{
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!has(lines[i], "Do reboot")) continue;
        if (i == 0) return false;
        const std::string &prev = lines[i - 1];
        const std::string head = ">]  upgrader ";
        const size_t at = prev.find(head);
        if (at == std::string::npos) return false;
        int source_line = 0;
        char tail[16] = {};
        return sscanf(prev.c_str() + at + head.size(), "%d %15s", &source_line, tail) == 2 &&
               source_line > 0 && strcmp(tail, "reboot") == 0;
    }
    return false;
}

// The (msg_type, param1) pairs that IPC id 2 received, in order.
std::vector<std::pair<int, int>> notices(const sandbox &sb)
{
    std::vector<std::pair<int, int>> out;
    const std::string log = sb.read("/var/log/devsim/ipc.log");
    size_t at = 0;
    while ((at = log.find("ipc 2 ", at)) != std::string::npos) {
        int type = 0, p1 = 0;
        const size_t t = log.find("type=", at), p = log.find("p1=", at);
        if (t != std::string::npos && p != std::string::npos) {
            sscanf(log.c_str() + t, "type=%d", &type);
            sscanf(log.c_str() + p, "p1=%d", &p1);
            out.emplace_back(type, p1);
        }
        ++at;
    }
    return out;
}

// A sandboxed device that accepts valid_recipe(): the hardware-version slot says model 9, OEM 79,
// match id 1, and 9.1.3.1.9 is installed. IPC id 2 records the broadcasts.
sandbox_options device_options()
{
    sandbox_options opts;
    opts.rom_version = "9.1.3.1.9";
    opts.listeners = {2};
    return opts;
}

void prepare_device(sandbox &sb, const std::vector<uint8_t> &package)
{
    EXPECT_EQ(sb.run([]() {
        if (kiv_devinfo_init() != 0) return 1;
        const std::string slot = "9.79.0.0.1.0.0.0";
        return kiv_devinfo_set_hwver_key(slot.c_str(), static_cast<int>(slot.size() + 1)) < 0 ? 2 : 0;
    }),
              0);
    sb.write("/tmp/pkg", std::string(package.begin(), package.end()));
}

class DriverRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    }
};

} // namespace

TEST(DriverMode, ChosenByTheArgumentCount)
{
    struct row {
        int argc;
        driver_mode mode;
    };
    const row rows[] = {{0, DRIVER_MODE_SHM},    {1, DRIVER_MODE_SHM},     {2, DRIVER_MODE_FILE},
                        {3, DRIVER_MODE_DIRECT}, {4, DRIVER_MODE_REFUSED}, {9, DRIVER_MODE_REFUSED}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.argc);
        EXPECT_EQ(driver_mode_for(r.argc), r.mode);
    }
}

TEST_F(DriverTest, ThePathChoosesTheProcessLock)
{
    struct row {
        const char *argv0;
        key_t key; // 0: refused
    };
    const row rows[] = {{"/basic/bin/upgrader", SEM_KEY_UPGRADER_PROCESS},
                        {"/tmp/upgrader_tool", SEM_KEY_UPGRADER_TOOL},
                        {"/tmp/upgrader_tool_x", SEM_KEY_UPGRADER_TOOL},
                        {"/tmp/upgrader_toolbox", SEM_KEY_UPGRADER_TOOL},
                        {"upgrader", 0},
                        {"/basic/bin/upgrader2", 0},
                        {"/tmp/upgrader_too", 0},
                        {"./basic/bin/upgrader", 0},
                        {"", 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.argv0);
        const process_lock *lock = driver_process_lock_for(r.argv0);
        if (r.key == 0) {
            EXPECT_EQ(lock, nullptr);
            continue;
        }
        ASSERT_NE(lock, nullptr);
        EXPECT_EQ(lock->key, r.key);
        EXPECT_STREQ(lock->name,
                     r.key == SEM_KEY_UPGRADER_PROCESS ? "upgrader_process" : "upgrader_tool_process");
    }
    EXPECT_TRUE(logged("upgrader path error\n"));
}

TEST(DriverStateWord, FailedHandOversAndStatesThatKeepTheApplications)
{
    struct row {
        int state;
        bool failed;
        bool stops_apps;
    };
    const row rows[] = {{0, false, true}, {1, false, true}, {2, false, false},  {3, false, true},
                        {-1, true, true}, {-2, true, true}, {-3, false, false}, {-4, false, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.state);
        EXPECT_EQ(driver_state_word_failed(r.state), r.failed);
        EXPECT_EQ(driver_state_word_stops_apps(r.state), r.stops_apps);
    }
}

TEST_F(DriverTest, PackageOpenFailuresGiveTheirCodes)
{
    const std::string empty = write("empty.pkg", {});
    struct row {
        std::string path;
        int rc;
        const char *line;
    };
    const row rows[] = {{dir_ + "/missing.pkg", -196, "missing.pkg File open failed!\n"},
                        {empty, -195, "memory map failed!\n"},
                        {dir_, -195, "memory map failed!\n"}}; // a folder opens but does not map
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        package_file file;
        EXPECT_EQ(package_file_open(r.path.c_str(), &file), r.rc);
        EXPECT_EQ(file.fd, -1);
        EXPECT_EQ(file.data, nullptr);
        EXPECT_TRUE(logged(r.line));
    }
}

TEST_F(DriverTest, MapsThePackageReadOnly)
{
    const std::vector<uint8_t> img = build(valid_recipe());
    const std::string pkg = write("p.pkg", img);
    package_file file;
    ASSERT_EQ(package_file_open(pkg.c_str(), &file), 0);
    EXPECT_GE(file.fd, 0);
    ASSERT_EQ(file.len, img.size());
    EXPECT_EQ(memcmp(file.data, img.data(), img.size()), 0);
    package_file_close(&file);
    EXPECT_EQ(file.data, nullptr);
    EXPECT_EQ(file.fd, -1);
}

// Start-up runs in its order before the package is even opened, and leaves the copies in /tmp, the
// sync flag, the IPC endpoint and the backlight behind.
TEST_F(DriverRunTest, StartsUpInOrderThenRefusesAMissingPackage)
{
    sandbox sb;
    EXPECT_EQ(sb.run_command({"/basic/bin/upgrader", "/tmp/none.pkg"}), 256 - 196);
    const std::string all = syslog_text(sb);
    expect_in_order(all, {"upgrader[", "Init upgrader, Version 1.0.0.62, Build at ",
                          "argc:2 argv:/basic/bin/upgrader /tmp/none.pkg",
                          "cfg_semid:", "UPGRADER_BIN /basic/bin/upgrader argv[0] /basic/bin/upgrader",
                          "wait lock upgrader_process", "locked upgrader_process", "kernel_support is :0 ",
                          "/tmp/none.pkg File open failed!"});
    EXPECT_FALSE(has(all, "UPDRADER_ERROR")) << "an unopened package ends without the failure screen";
    EXPECT_FALSE(has(all, "SEM_KEY_SAVE_FILE get failed")) << all;
    for (const char *copy : {"/tmp/sync", "/tmp/reboot2", "/tmp/bin/cp", "/tmp/bin/umount"}) {
        SCOPED_TRACE(copy);
        EXPECT_EQ(access(sb.path(copy).c_str(), F_OK), 0);
    }
    EXPECT_TRUE(has(sb.read("/config/Phone/General/Setting.conf"), "UpgradeSync=1\n"));
    EXPECT_EQ(access(sb.path("/var/ipc/6").c_str(), F_OK), 0);
    EXPECT_EQ(sb.read("/sys/class/pwm/pwmchip0/pwm1/duty_cycle"), "32000\n"); // level 4: 40 % of 80000
    EXPECT_TRUE(sb.last_run().reboot_requests.empty());
}

// A refused package keeps the failure screen up until key 225; the screen text and the broadcasts
// follow the check's code.
TEST_F(DriverRunTest, ARefusedPackageWaitsForTheRebootKey)
{
    struct row {
        const char *what;
        void (*fault)(rompack_recipe &);
        const char *installed;
        const char *reason; // the log line of the refusal
        int notice;         // param1 of the msg_type 4 broadcast
        const char *text;   // the failure screen's text, logged with it
    };
    const row rows[] = {
        {"oem", [](rompack_recipe &r) { r.oem_id = 78; }, "9.1.3.1.9", "rom pack check failed! ID:-96", 1,
         "Rom check Failed!"},
        {"installed version", [](rompack_recipe &) {}, "9.1.3.2.0", "UPD_MSG_ROM_VERSION_SAME", 6,
         "Same Rom Version!"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        rompack_recipe recipe = valid_recipe();
        r.fault(recipe);
        sandbox_options opts = device_options();
        opts.rom_version = r.installed;
        opts.keys = {"225@when-log-matches:UPDRADER_ERROR_1"};
        sandbox sb(opts);
        prepare_device(sb, build(recipe));
        sb.run_command({"/basic/bin/upgrader", "/tmp/pkg"});
        const std::string all = syslog_text(sb);
        expect_in_order(all, {r.reason, "UPDRADER_ERROR_3", "upgrader_state:0", "UPDRADER_ERROR_1", r.text,
                              "Do reboot, reboot_copy_state:0"});
        EXPECT_TRUE(sb.last_run().rebooted);
        ASSERT_FALSE(sb.last_run().reboot_requests.empty());
        EXPECT_TRUE(has(sb.last_run().reboot_requests[0], "/tmp/reboot2 -f"));
        const std::vector<std::pair<int, int>> want = {{4, r.notice}, {3, 0}};
        EXPECT_EQ(notices(sb), want);
        EXPECT_TRUE(sb.read("/var/log/devsim/killapps.log").empty()) << "the applications keep running";
        EXPECT_TRUE(sb.last_run().mtd_changes.empty());
    }
}

// With no key the watchdog reboots the device, by plain "reboot"; key 35 is not a reboot key here.
TEST_F(DriverRunTest, ThreeArgumentsEndInTheWatchdogRebootWithoutTheKey)
{
    sandbox_options opts;
    opts.listeners = {2};
    opts.keys = {"35@when-log-matches:UPDRADER_ERROR_1"};
    sandbox sb(opts);
    sb.run_command({"/basic/bin/upgrader", "a", "b", "c"});
    const std::string all = syslog_text(sb);
    expect_in_order(all, {"argc:4 argv:/basic/bin/upgrader a",
                          "usage: /basic/bin/upgrader  or  /basic/bin/upgrader rom_file", "UPDRADER_ERROR_1",
                          "Upgrade Failed!", "Do reboot, reboot_copy_state:1"});
    EXPECT_FALSE(has(all, "reboot_copy_state:0")) << "key 35 asked for a reboot";
    EXPECT_TRUE(watchdog_asked_first(sb.syslog_lines())) << all;
    ASSERT_FALSE(sb.last_run().reboot_requests.empty());
    for (const std::string &request : sb.last_run().reboot_requests)
        EXPECT_TRUE(has(request, "/sbin/reboot")) << request; // the watchdog asks again every 11 s
    const std::vector<std::pair<int, int>> want = {{3, 0}};
    EXPECT_EQ(notices(sb), want);
}

// The whole upgrade in file mode: the partition lands in its flash device, the broadcasts and the
// reboot request follow, and the autoprovision marker is gone.
TEST_F(DriverRunTest, FileModeWritesThePackageAndReboots)
{
    rompack_recipe recipe = valid_recipe();
    recipe.partitions.push_back(flash_partition(3, 70000)); // more than one 64 KiB piece
    sandbox sb(device_options());
    prepare_device(sb, build(recipe));
    sb.write("/config/upgrader_autop", "1\n");
    const int status = sb.run_command({"/basic/bin/upgrader", "/tmp/pkg"});

    const std::string all = syslog_text(sb);
    expect_in_order(all, {"locked upgrader_process", "kernel_support is :0 ",
                          "start:", "wait lock burn_flash_semid", "locked burn_flash_semid",
                          "Do reboot, reboot_copy_state:0"});
    EXPECT_FALSE(has(all, "UPDRADER_ERROR")) << all;
    // The program still runs for 10 s (scaled) after the request; devsim may end it first.
    if (!sb.last_run().rebooted) {
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(has(all, "upgrader-1 completed!")) << all;
    }
    ASSERT_FALSE(sb.last_run().reboot_requests.empty());
    EXPECT_TRUE(has(sb.last_run().reboot_requests[0], "/tmp/reboot2 -f"));
    const std::vector<std::pair<int, int>> want = {{4, 2}};
    EXPECT_EQ(notices(sb), want);
    EXPECT_FALSE(sb.read("/var/log/devsim/killapps.log").empty()) << "the applications were not stopped";
    EXPECT_EQ(access(sb.path("/config/upgrader_autop").c_str(), F_OK), -1);
    EXPECT_EQ(sb.last_run().violations, 0);

    for (const rompack_partition_recipe &p : recipe.partitions) {
        SCOPED_TRACE(p.partition_id);
        const std::string flash = sb.read("/dev/mtd" + std::to_string(p.partition_id));
        ASSERT_GE(flash.size(), p.data.size());
        EXPECT_EQ(flash.compare(0, p.data.size(), std::string(p.data.begin(), p.data.end())), 0);
        EXPECT_EQ(flash.find_first_not_of('\xff', p.data.size()), std::string::npos)
            << "written past the data";
    }
    for (const devsim_mtd_change &c : sb.last_run().mtd_changes)
        EXPECT_TRUE(c.id == 2 || c.id == 3) << "mtd" << c.id << " changed";
}

// A burn that fails after the applications were stopped: its own broadcast, then the failure screen
// until key 225.
TEST_F(DriverRunTest, AFailedBurnShowsTheBurnFailureAndWaitsForTheKey)
{
    sandbox_options opts = device_options();
    opts.mtd[2].erase_fail = "0";
    opts.keys = {"225@when-log-matches:UPDRADER_ERROR_1"};
    sandbox sb(opts);
    prepare_device(sb, build(valid_recipe()));
    sb.run_command({"/basic/bin/upgrader", "/tmp/pkg"});

    const std::string all = syslog_text(sb);
    expect_in_order(all, {"locked burn_flash_semid", "burn flash failed!", "UPDRADER_ERROR_4",
                          "UPDRADER_ERROR_3", "upgrader_state:0", "UPDRADER_ERROR_1", "Burn Flash Failed!",
                          "Do reboot, reboot_copy_state:0"});
    const std::vector<std::pair<int, int>> want = {{4, 2}, {4, 4}, {3, 0}};
    EXPECT_EQ(notices(sb), want);
    EXPECT_TRUE(sb.last_run().rebooted);
}
