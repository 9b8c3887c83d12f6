// Whole runs beside other processes: two upgraders at once, a flash writer that holds the burn lock,
// and the hand-over to the upgrader a package carries (this same program, saved as /tmp/upgrader_tool).
#include "libupgrader/shm.h"
#include "platform/platform.h"
#include "semctrl/sem.h"
#include "tests/support/e2e.h"
#include "upgrader/upgrader.h"

#include <gtest/gtest.h>

#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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

#define EXPECT_IN_ORDER(lines, ...)                                                                          \
    do {                                                                                                     \
        std::string why_;                                                                                    \
        EXPECT_TRUE(e2e_in_order((lines), __VA_ARGS__, &why_)) << why_ << "\n" << e2e_join(lines);           \
    } while (0)

bool holds(const e2e_device &dev, int id, const std::vector<uint8_t> &data)
{
    const std::string flash = dev.flash(id);
    return flash.size() >= data.size() &&
           flash.compare(0, data.size(), std::string(data.begin(), data.end())) == 0 &&
           flash.find_first_not_of('\xFF', data.size()) == std::string::npos;
}

// The run goes on after the first upgrader ends, so what it started can finish; its status is kept.
std::vector<std::string> keep_running(const std::string &command)
{
    return {"sh", "-c", command + "; echo $? > /tmp/first.status; exec sleep 100"};
}

// The messages of one process ("upgrader[N]: ") of the log, by the order they first appear.
std::vector<std::string> pids_in(const std::vector<std::string> &log)
{
    std::vector<std::string> pids;
    for (const std::string &line : log) {
        size_t at = line.find("upgrader[");
        if (at == std::string::npos) continue;
        std::string pid = line.substr(at, line.find(']', at) - at + 1);
        if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
    }
    return pids;
}

std::vector<std::string> lines_of(const std::vector<std::string> &log, const std::string &pid)
{
    std::vector<std::string> out;
    for (const std::string &line : log)
        if (line.find(pid + ":") != std::string::npos) out.push_back(line);
    return out;
}

// A producer's segment under the upgrade key: state 0, then as much of the image as fits.
int put_segment(size_t size, const std::vector<uint8_t> &image)
{
    const int id = shmget(SHM_KEY_UPGRADE, size, IPC_CREAT | IPC_EXCL | 0666);
    if (id < 0) return -1;
    void *addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void *>(-1)) return -1;
    uint8_t *bytes = static_cast<uint8_t *>(addr);
    memset(bytes, 0, SHM_ROM_OFFSET);
    if (!image.empty())
        memcpy(bytes + SHM_ROM_OFFSET, image.data(), std::min(image.size(), size - SHM_ROM_OFFSET));
    shmdt(addr);
    return id;
}

// Starts the program of argv[0] with argv beside the caller.
pid_t start_program(const std::vector<const char *> &argv)
{
    std::vector<char *> args;
    for (const char *a : argv)
        args.push_back(const_cast<char *>(a));
    args.push_back(nullptr);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Inside the root: waits until the file has a line holding text (the run's time-out guards it).
bool wait_for_text(const char *file, const char *text)
{
    char command[256];
    const int n = snprintf(command, sizeof command,
                           "until grep -qF -- '%s' %s 2>/dev/null; do sleep 0.02; done", text, file);
    return n > 0 && static_cast<size_t>(n) < sizeof command && system(command) == 0;
}

bool wait_for_log(const char *text)
{
    return wait_for_text("/var/log/devsim/syslog.log", text);
}

// The value of the semaphore of key, or -1 when there is none.
int sem_value(key_t key)
{
    const int id = sem_open(key);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

// How many processes have the segment of the upgrade key attached; -1 when there is none.
long segment_attaches(void)
{
    const int id = shmget(SHM_KEY_UPGRADE, 0, 0);
    struct shmid_ds ds {};
    if (id < 0 || shmctl(id, IPC_STAT, &ds) < 0) return -1;
    return static_cast<long>(ds.shm_nattch);
}

// Inside the root: what a body found, for the test to read back.
void record(const std::string &text)
{
    std::ofstream("/tmp/result") << text;
}

} // namespace

// The downloader puts a larger segment under the key while the upgrader waits for the image: the
// upgrader reads only the segment it attached, as far as that one goes, and refuses the image cut
// there as running past its end.
TEST(E2eProcess, ASegmentReplacedDuringTheWaitIsReadOnlyAsFarAsTheOneAttached)
{
    NEED_SANDBOX();
    sandbox_options opts = e2e_options();
    opts.keys = {"225@when-log-matches:Do ShowUpgradingFailedInfo"};
    e2e_device dev(opts);
    const std::vector<uint8_t> package = build(e2e_recipe());
    ASSERT_GT(package.size(), 4096u);
    dev.box().run([&package]() {
        const int memory = sem_get(SEM_KEY_MEMORY);
        if (memory < 0 || sem_lock(memory) < 0) return 3;
        const int first = put_segment(4096, package);
        if (first < 0) return 4;
        const pid_t upgrader = start_program({E2E_UPGRADER});
        if (system(
                "until grep -q 'wait lock memory_semid' /var/log/devsim/syslog.log; do sleep 0.02; done") !=
            0)
            return 5;
        shmctl(first, IPC_RMID, nullptr);
        if (put_segment(1 << 20, package) < 0) return 6;
        sem_unlock(memory);
        waitpid(upgrader, nullptr, 0); // or the run ends at the reboot request
        return 0;
    });
    EXPECT_IN_ORDER(dev.syslog(),
                    {"Size of memory segment is 4096", "wait lock memory_semid", "locked memory_semid",
                     "rom pack check failed! ID:-97", "Do ShowUpgradingFailedInfo"});
    EXPECT_TRUE(dev.flash_erased(2));
}

// The program's own waits at the configuration lock, from its record of sleeps: the one-second
// sleeps right after the pause that follows the flash-start notice.
size_t waits_at_cfg_lock(const std::vector<std::string> &device_log)
{
    auto at = std::find(device_log.begin(), device_log.end(), "sleep 3000");
    if (at == device_log.end()) return SIZE_MAX;
    size_t waits = 0;
    while (++at != device_log.end() && *at == "sleep 1000")
        ++waits;
    return waits;
}

// A configuration saver holds 0xB012: the upgrader tries it 10 times, waiting 1 s after each refusal,
// and goes on either way. Its unlock at the end is undone when it exits, so the value left tells
// whether it took the lock after the saver let go (0) or not (1).
TEST(E2eProcess, TheSaversLockIsTriedTenTimesASecondApartAndTheRunGoesOn)
{
    NEED_SANDBOX();
    struct row {
        const char *what;
        int let_go_after; // the saver lets go once the upgrader waits for the n-th time; 0: never
        size_t waits;
        const char *value_after;
    };
    const row rows[] = {{"held throughout", 0, 10, "0\n"}, {"let go at the second wait", 2, 2, "0\n"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sandbox_options opts = e2e_options();
        opts.time_scale = 0.2;    // each wait 200 ms: room for the saver to let go within one
        opts.reboot_grace_s = 30; // the body ends by itself
        opts.env.push_back("DEVSIM_RECORD_SLEEPS=1");
        e2e_device dev(opts);
        const rompack_recipe recipe = e2e_recipe();
        dev.put_package(build(recipe));
        EXPECT_EQ(dev.box().run([&r]() {
            const int cfg = sem_get(SEM_KEY_SAVE_FILE);
            if (cfg < 0 || sem_trylock(cfg) != 0) return 3;
            const pid_t upgrader = start_program({E2E_UPGRADER, E2E_PACKAGE});
            if (r.let_go_after > 0) {
                // A sleep is recorded as it begins.
                const std::string until =
                    "until [ \"$(grep -c '^sleep 1000$' /var/log/devsim/devices.log)\" -ge " +
                    std::to_string(r.let_go_after) + " ]; do sleep 0.01; done";
                if (system(until.c_str()) != 0) return 4;
                if (sem_setval(cfg, 0, 1) != 0) return 5;
            }
            waitpid(upgrader, nullptr, 0);
            record(std::to_string(semctl(cfg, 0, GETVAL)) + "\n");
            return 0;
        }),
                  0);
        EXPECT_EQ(dev.box().read("/tmp/result"), r.value_after);
        EXPECT_IN_ORDER(dev.syslog(), {"cfg_semid:", "locked burn_flash_semid", "upgrader-1 completed!"});
        EXPECT_EQ(waits_at_cfg_lock(dev.box().device_log()), r.waits);
        EXPECT_TRUE(holds(dev, 2, recipe.partitions[0].data));
    }
}

struct segment_case {
    const char *name;
    int32_t state;
    std::function<void(sandbox_options &, rompack_recipe &)> prepare;
    const char *screen_line;
    const char *found; // memory_semid's value and the segment's attaches, at the screen
    int cfg_value;     // cfg_semid's: the configuration savers get their lock back in the burn-failure tail
};

// The downloader holds memory_semid while it writes the image: the upgrader reads the segment only
// once it lets go, so an image written after the upgrader began waiting is the one burnt.
TEST(E2eProcess, TheImageIsReadOnlyOnceTheDownloaderLetsGo)
{
    NEED_SANDBOX();
    e2e_device dev;
    const rompack_recipe recipe = e2e_recipe();
    const std::vector<uint8_t> package = build(recipe);
    dev.box().run([&package]() {
        const int memory = sem_get(SEM_KEY_MEMORY);
        if (memory < 0 || sem_lock(memory) < 0) return 3;
        const int id = put_segment(1 << 20, {}); // state 0, no image yet
        if (id < 0) return 4;
        const pid_t upgrader = start_program({E2E_UPGRADER});
        if (!wait_for_log("wait lock memory_semid")) return 5;
        void *addr = shmat(id, nullptr, 0);
        if (addr == reinterpret_cast<void *>(-1)) return 6;
        memcpy(static_cast<uint8_t *>(addr) + SHM_ROM_OFFSET, package.data(), package.size());
        shmdt(addr);
        sem_unlock(memory);
        waitpid(upgrader, nullptr, 0); // or the run ends at the reboot request
        return 0;
    });
    EXPECT_IN_ORDER(dev.syslog(),
                    {"wait lock memory_semid", "locked memory_semid", "locked burn_flash_semid"});
    EXPECT_TRUE(holds(dev, 2, recipe.partitions[0].data));
    EXPECT_EQ(dev.reboots(), std::vector<std::string>{"/tmp/reboot2 -f"});
}

// At the failure screen: a failed hand-over leaves the segment attached and memory_semid held, for
// the downloader; every failure tail after the check has given both back (-1: no segment).
TEST(E2eProcess, TheSegmentAndItsLockAtTheFailureScreen)
{
    NEED_SANDBOX();
    auto none = [](sandbox_options &, rompack_recipe &) {};
    const segment_case cases[] = {
        {"state -1: the hand-over failed", -1, none, "Do ShowUpgradingFailedInfo", "0 1\n", 1},
        {"state -2: the hand-over failed, countdown", -2, none, "Do ShowUpgradingAutop2FailedInfoWithID",
         "0 1\n", 1},
        {"check refused: the late tail", 0, [](sandbox_options &, rompack_recipe &r) { r.device_id = 51; },
         "Do ShowUpgradingFailedInfo", "1 -1\n", 1},
        {"burn failed: the burn-failure tail", 0,
         [](sandbox_options &o, rompack_recipe &) { o.mtd[2].erase_fail = "0"; },
         "Do ShowUpgradingFailedInfo", "1 -1\n", 1},
    };
    for (const segment_case &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox_options opts = e2e_options();
        rompack_recipe recipe = e2e_recipe();
        c.prepare(opts, recipe);
        e2e_device dev(opts);
        dev.put_shm_package(build(recipe), c.state);
        EXPECT_EQ(dev.box().run([&c]() {
            start_program({E2E_UPGRADER});
            if (!wait_for_log(c.screen_line)) return 3;
            record(std::to_string(sem_value(SEM_KEY_MEMORY)) + " " + std::to_string(segment_attaches()) +
                   "\n" + std::to_string(sem_value(SEM_KEY_SAVE_FILE)) + "\n");
            return 0; // the run ends with the body
        }),
                  0);
        EXPECT_EQ(dev.box().read("/tmp/result"), c.found + std::to_string(c.cfg_value) + "\n");
    }
}

// After a successful burn from the segment the driver has given memory_semid and cfg_semid back and
// removed the segment, while its process still lives.
TEST(E2eProcess, ASuccessfulRunFromTheSegmentGivesItAndItsLockBack)
{
    NEED_SANDBOX();
    sandbox_options opts = e2e_options();
    opts.reboot_grace_s = 30; // the driver returns by itself
    e2e_device dev(opts);
    const rompack_recipe recipe = e2e_recipe();
    dev.put_shm_package(build(recipe));
    EXPECT_EQ(dev.run_driver({E2E_UPGRADER}, nullptr,
                             [](int rc) {
                                 record(std::to_string(rc) + " " + std::to_string(sem_value(SEM_KEY_MEMORY)) +
                                        " " + std::to_string(segment_attaches()) + " " +
                                        std::to_string(sem_value(SEM_KEY_SAVE_FILE)) + "\n");
                                 return 0;
                             }),
              0);
    EXPECT_EQ(dev.box().read("/tmp/result"), "0 1 -1 1\n");
    EXPECT_TRUE(holds(dev, 2, recipe.partitions[0].data));
}

// A tool started from shared memory goes on although its lock is taken: the segment waits for it.
TEST(E2eProcess, TheToolFromTheSegmentGoesOnWhenItsLockIsTaken)
{
    NEED_SANDBOX();
    e2e_device dev;
    dev.put("/tmp/upgrader_tool", e2e_tool_partition(0).data);
    ASSERT_EQ(chmod(dev.box().path("/tmp/upgrader_tool").c_str(), 0755), 0);
    const rompack_recipe recipe = e2e_recipe();
    dev.put_shm_package(build(recipe));
    dev.box().run([]() {
        const int tool = sem_get(SEM_KEY_UPGRADER_TOOL);
        if (tool < 0 || sem_trylock(tool) != 0) return 3;
        waitpid(start_program({UPGRADER_TOOL_PATH}), nullptr, 0); // or the run ends at the reboot
        return 0;
    });
    EXPECT_IN_ORDER(dev.syslog(),
                    {"argc:1 argv:/tmp/upgrader_tool", "lock upgrader_tool_process failed",
                     "locked upgrader_tool_process", "locked memory_semid", "locked burn_flash_semid"});
    EXPECT_TRUE(holds(dev, 2, recipe.partitions[0].data));
    EXPECT_EQ(dev.reboots(), std::vector<std::string>{"/tmp/reboot2 -f"});
}

TEST(E2eProcess, ASecondUpgraderEndsWithZeroWhileTheFirstHoldsTheLock)
{
    NEED_SANDBOX();
    sandbox_options opts = e2e_options();
    opts.time_scale = 0.05; // the first waits on its failure screen; its watchdog would come at 30 s
    e2e_device dev(opts);
    rompack_recipe refused = e2e_recipe();
    refused.device_id = 51;
    dev.put_package(build(refused), "/tmp/refused.rom");
    dev.put_package(build(e2e_recipe()));
    // The run ends with the second, the first still on its screen.
    dev.run({"sh", "-c",
             "/basic/bin/upgrader /tmp/refused.rom & "
             "until grep -q 'Do ShowUpgradingFailedInfo' /var/log/devsim/syslog.log; do sleep 0.02; done; "
             "/basic/bin/upgrader /tmp/p.rom; echo $? > /tmp/second.status"});
    EXPECT_FALSE(dev.box().last_run().timed_out);
    EXPECT_EQ(dev.box().read("/tmp/second.status"), "0\n");
    const std::vector<std::string> log = dev.syslog();
    const std::vector<std::string> pids = pids_in(log);
    ASSERT_EQ(pids.size(), 2u) << e2e_join(log);
    EXPECT_IN_ORDER(lines_of(log, pids[0]), {"locked upgrader_process", "rom pack check failed! ID:-95",
                                             "Do ShowUpgradingFailedInfo"});
    const std::vector<std::string> second = lines_of(log, pids[1]);
    EXPECT_IN_ORDER(second, {"argc:2 argv:/basic/bin/upgrader /tmp/p.rom", "wait lock upgrader_process",
                             "lock upgrader_process failed"});
    EXPECT_FALSE(e2e_has(second, "start:"));
    EXPECT_EQ(dev.ipc(), (std::vector<std::string>{"4/1", "3/0"})); // the first one's only
    EXPECT_TRUE(dev.flash_erased(2));
    EXPECT_TRUE(dev.reboots().empty());
}

TEST(E2eProcess, TheBurnLockHeldElsewhereEndsWithZeroAfterTheApplicationsStopped)
{
    NEED_SANDBOX();
    e2e_device dev;
    dev.put_package(build(e2e_recipe()));
    // Another flash writer holds the lock; the upgrader runs beside it.
    EXPECT_EQ(dev.box().run([]() {
        int burn = sem_get(SEM_KEY_BURN_FLASH);
        if (burn < 0 || sem_trylock(burn) != 0) return 3;
        int status = system("/basic/bin/upgrader /tmp/p.rom");
        if (!WIFEXITED(status)) return 4;
        int cfg = sem_open(SEM_KEY_SAVE_FILE);
        std::ofstream("/tmp/result") << WEXITSTATUS(status) << " " << (cfg < 0 ? -1 : semctl(cfg, 0, GETVAL))
                                     << "\n";
        return 0;
    }),
              0);
    // Exit status 0, and the configuration savers' semaphore stays taken.
    EXPECT_EQ(dev.box().read("/tmp/result"), "0 0\n");
    EXPECT_IN_ORDER(dev.syslog(), {"locked upgrader_process", "start:", "wait lock burn_flash_semid",
                                   "lock burn_flash_semid failed"});
    EXPECT_FALSE(e2e_has(dev.syslog(), "UPDRADER_ERROR"));
    EXPECT_TRUE(dev.killapps_ran());
    EXPECT_EQ(dev.ipc(), std::vector<std::string>{"4/2"});
    EXPECT_TRUE(dev.flash_erased(2));
    EXPECT_TRUE(dev.reboots().empty());
}

struct handover_case {
    const char *name;
    bool shm;
    int32_t state;
    std::vector<std::string> tool_lines; // the tool's own, in order
};

// The package carries this upgrader as its tool, in another version: the check saves it, the first
// process starts it on the same package and ends with 0, and the tool upgrades under its own lock.
TEST(E2eProcess, TheToolThePackageCarriesTakesOverAndUpgrades)
{
    NEED_SANDBOX();
    const handover_case cases[] = {
        {"file mode",
         false,
         0,
         {"argc:2 argv:/tmp/upgrader_tool /tmp/p.rom",
          "UPGRADER_BIN /basic/bin/upgrader argv[0] /tmp/upgrader_tool", "wait lock upgrader_tool_process",
          "locked upgrader_tool_process",
          "start:", "upgrader_tool_check path:/tmp/upgrader_tool version:1.0.0.62", "locked burn_flash_semid",
          "Do reboot, reboot_copy_state:0"}},
        {"shm state 0",
         true,
         0,
         {"argc:1 argv:/tmp/upgrader_tool", "wait lock upgrader_tool_process", "locked upgrader_tool_process",
          "mem_addr:0x", "locked memory_semid",
          "upgrader_tool_check path:/tmp/upgrader_tool version:1.0.0.62", "locked burn_flash_semid",
          "config_deleteLineKey8 excute", "Do reboot, reboot_copy_state:0"}},
        {"shm state 1",
         true,
         1,
         {"argc:1 argv:/tmp/upgrader_tool", "locked upgrader_tool_process", "locked memory_semid",
          "locked burn_flash_semid", "Do reboot, reboot_copy_state:0"}},
    };
    for (const handover_case &c : cases) {
        SCOPED_TRACE(c.name);
        e2e_device dev;
        rompack_recipe recipe = e2e_recipe();
        recipe.partitions.insert(recipe.partitions.begin(), e2e_tool_partition(0x0100003F)); // 1.0.0.63
        if (c.shm)
            dev.put_shm_package(build(recipe), c.state);
        else
            dev.put_package(build(recipe));
        dev.run(keep_running(c.shm ? "/basic/bin/upgrader" : "/basic/bin/upgrader /tmp/p.rom"));
        EXPECT_TRUE(dev.box().last_run().rebooted);
        EXPECT_EQ(dev.box().read("/tmp/first.status"), "0\n");
        const std::vector<std::string> log = dev.syslog();
        const std::vector<std::string> pids = pids_in(log);
        ASSERT_EQ(pids.size(), 2u) << e2e_join(log);
        const std::vector<std::string> first = lines_of(log, pids[0]);
        EXPECT_IN_ORDER(first, {"locked upgrader_process", "ppartition_addr->partition_type:1",
                                "upgrader_tool_check path:/basic/bin/upgrader version:1.0.0.62",
                                "upgrader_tool_check /tmp/upgrader_tool exist", "UPDRADER_ERROR_3"});
        EXPECT_FALSE(e2e_has(first, "locked burn_flash_semid"));
        EXPECT_FALSE(e2e_has(first, "Do ShowUpgradingFailedInfo"));
        EXPECT_IN_ORDER(lines_of(log, pids[1]), c.tool_lines);
        // The first process broadcasts nothing; the tool only that it writes the flash.
        EXPECT_EQ(dev.ipc(), std::vector<std::string>{"4/2"});
        EXPECT_TRUE(dev.killapps_ran());
        EXPECT_TRUE(holds(dev, 2, recipe.partitions[1].data));
        EXPECT_EQ(dev.reboots(), std::vector<std::string>{"/tmp/reboot2 -f"});
        const std::vector<uint8_t> &tool = recipe.partitions[0].data;
        EXPECT_EQ(dev.box().read("/tmp/upgrader_tool"), std::string(tool.begin(), tool.end()));
    }
}

TEST(E2eProcess, AToolOfTheOwnVersionIsSkippedAndTheUpgradeGoesOnHere)
{
    NEED_SANDBOX();
    e2e_device dev;
    rompack_recipe recipe = e2e_recipe();
    recipe.partitions.insert(recipe.partitions.begin(), e2e_tool_partition(0x0100003E)); // 1.0.0.62
    dev.put_package(build(recipe));
    EXPECT_EQ(dev.run({E2E_UPGRADER, E2E_PACKAGE}), 0);
    const std::vector<std::string> log = dev.syslog();
    EXPECT_IN_ORDER(log, {"upgrader version same! version:1.0.0.62 1.0.0.62", "locked burn_flash_semid",
                          "upgrader-1 completed!"});
    EXPECT_EQ(pids_in(log).size(), 1u);
    EXPECT_EQ(dev.box().read("/tmp/upgrader_tool"), "");
    EXPECT_TRUE(holds(dev, 2, recipe.partitions[1].data));
}

struct tool_name_case {
    const char *name;
    const char *argv0;
    bool leftover_tool; // /tmp/upgrader_tool is there from an earlier run
    bool package_tool;  // the package carries a tool in another version
    bool hands_over;
};

// An argv[0] that begins with /tmp/upgrader_tool takes the tool's lock. A tool left in /tmp from
// before is never started: anyone may have put it there.
TEST(E2eProcess, ToolNamesTakeTheToolLock)
{
    NEED_SANDBOX();
    const tool_name_case cases[] = {
        {"a longer name upgrades itself", "/tmp/upgrader_tool_x", false, false, false},
        {"a longer name hands over the package's tool", "/tmp/upgrader_tool_b", false, true, true},
        {"a longer name leaves a leftover tool alone", "/tmp/upgrader_tool_b", true, false, false},
    };
    for (const tool_name_case &c : cases) {
        SCOPED_TRACE(c.name);
        e2e_device dev;
        const std::vector<uint8_t> binary = e2e_tool_partition(0).data;
        dev.put(c.argv0, binary);
        ASSERT_EQ(chmod(dev.box().path(c.argv0).c_str(), 0755), 0);
        if (c.leftover_tool) {
            dev.put("/tmp/upgrader_tool", binary);
            ASSERT_EQ(chmod(dev.box().path("/tmp/upgrader_tool").c_str(), 0755), 0);
        }
        rompack_recipe recipe = e2e_recipe();
        if (c.package_tool)
            recipe.partitions.insert(recipe.partitions.begin(), e2e_tool_partition(0x0100003F));
        dev.put_package(build(recipe));
        // Nothing reboots after a hand-over: that run ends once the tool has given up.
        const std::string first = std::string(c.argv0) + " /tmp/p.rom";
        dev.run(c.hands_over
                    ? std::vector<std::string>{"sh", "-c",
                                               first + "; echo $? > /tmp/first.status; "
                                                       "until grep -q 'lock upgrader_tool_process failed' "
                                                       "/var/log/devsim/syslog.log; do sleep 0.02; done"}
                    : keep_running(first));
        EXPECT_EQ(dev.box().read("/tmp/first.status"), "0\n");
        const std::vector<std::string> log = dev.syslog();
        const std::vector<std::string> pids = pids_in(log);
        ASSERT_EQ(pids.size(), c.hands_over ? 2u : 1u) << e2e_join(log);
        EXPECT_IN_ORDER(lines_of(log, pids[0]),
                        {std::string("UPGRADER_BIN /basic/bin/upgrader argv[0] ") + c.argv0,
                         "wait lock upgrader_tool_process", "locked upgrader_tool_process",
                         std::string("upgrader_tool_check path:") + c.argv0 + " version:1.0.0.62"});
        if (c.hands_over) {
            EXPECT_TRUE(e2e_has(lines_of(log, pids[0]), "upgrader_tool_check /tmp/upgrader_tool exist"));
            // The tool's lock is taken already: in file mode the tool ends with 0 without writing.
            EXPECT_IN_ORDER(lines_of(log, pids[1]), {"argc:2 argv:/tmp/upgrader_tool /tmp/p.rom",
                                                     "lock upgrader_tool_process failed"});
            EXPECT_TRUE(dev.flash_erased(2));
            EXPECT_TRUE(dev.reboots().empty());
        } else {
            EXPECT_EQ(
                e2e_has(lines_of(log, pids[0]), "/tmp/upgrader_tool was not saved by this run, not started"),
                c.leftover_tool);
            EXPECT_TRUE(holds(dev, 2, recipe.partitions.back().data));
            EXPECT_EQ(dev.reboots(), std::vector<std::string>{"/tmp/reboot2 -f"});
        }
    }
}

// In direct mode the check stops at the tool it saves: what came before it is written, what comes
// after is not, and nothing is handed over.
TEST(E2eProcess, DirectModeSavesTheToolButNeverStartsIt)
{
    NEED_SANDBOX();
    e2e_device dev;
    rompack_recipe recipe = e2e_recipe();
    recipe.partitions.push_back(e2e_tool_partition(0x0100003F));
    recipe.partitions.push_back(e2e_flash_partition(6, 5000, 9));
    dev.put_package(build(recipe));
    EXPECT_EQ(dev.run({E2E_UPGRADER, E2E_PACKAGE, "now"}), 0);
    const std::vector<std::string> log = dev.syslog();
    EXPECT_IN_ORDER(log, {"ppartition_addr->partition_type:1", "rom upgrader completed!"});
    EXPECT_FALSE(e2e_has(log, "upgrader_tool_check"));
    EXPECT_EQ(pids_in(log).size(), 1u);
    EXPECT_TRUE(holds(dev, 2, recipe.partitions[0].data));
    EXPECT_TRUE(dev.flash_erased(6));
    const std::vector<uint8_t> &tool = recipe.partitions[1].data;
    EXPECT_EQ(dev.box().read("/tmp/upgrader_tool"), std::string(tool.begin(), tool.end()));
    EXPECT_EQ(dev.reboots(), std::vector<std::string>{"/tmp/reboot2 -f"});
}
