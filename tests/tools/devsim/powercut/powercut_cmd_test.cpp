// devsim run --power-cut: the device goes off at the Nth flash request, that request is left cut half
// way as the hardware would leave it, and no process of the device runs on.
#include "platform/platform.h"
#include "tests/support/e2e.h"
#include "tests/support/files.h"
#include "tests/support/sandbox.h"
#include "tools/devsim/powercut/powercut.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t MTD2_SIZE = 0x240000; // the default profile
constexpr size_t BLOCK = 0x10000;
constexpr char OLD = 0x5A;  // what mtd2 holds before the run
constexpr char DATA = 0x0F; // what the writes program over erased cells

// Flash requests 1..5, made by two processes one after the other so the numbering has to carry over:
// the first unlocks mtd2 and erases its first two blocks at once, the second writes 0x100 bytes at
// 0, erases block 2 and writes 0x100 bytes there.
int first_process(void)
{
    int fd = open("/dev/mtd2", O_RDWR);
    if (fd < 0) return 10;
    if (platform_mtd_unlock(fd, 0, MTD2_SIZE) != 0) return 11; // 1
    if (platform_mtd_erase(fd, 0, 2 * BLOCK) != 0) return 12;  // 2
    return 0;
}

int second_process(void)
{
    int fd = open("/dev/mtd2", O_RDWR);
    std::string data(0x100, DATA);
    if (fd < 0) return 20;
    if (platform_mtd_write(fd, data.data(), data.size()) != 0x100) return 21; // 3
    if (platform_mtd_erase(fd, 2 * BLOCK, BLOCK) != 0) return 22;             // 4
    if (lseek(fd, 2 * BLOCK, SEEK_SET) < 0) return 23;
    if (platform_mtd_write(fd, data.data(), data.size()) != 0x100) return 24; // 5
    return 0;
}

int run_in_child(int (*body)(void))
{
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void note_child(int)
{
    int fd = open("/tmp/handler-ran", O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) close(fd);
}

// The parent would notice a child that merely died: a SIGCHLD handler for the second child leaves a
// file, and once both children are gone the parent leaves another one and makes a sixth request.
int requests_body(void)
{
    int rc = run_in_child(first_process);
    signal(SIGCHLD, note_child);
    if (rc == 0) rc = run_in_child(second_process);
    int fd = open("/tmp/after-children", O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) close(fd);
    int mtd = open("/dev/mtd2", O_RDWR);
    if (mtd < 0 || platform_mtd_erase(mtd, 3 * BLOCK, BLOCK) != 0) return 30; // 6
    return rc;
}

// Runs of the same value in mtd2, as "offset:length:byte" pieces, the way the expectations read.
std::string runs(const std::string &flash, size_t end)
{
    std::string out;
    for (size_t at = 0; at < end;) {
        size_t next = at;
        while (next < end && flash[next] == flash[at])
            next++;
        char piece[48];
        snprintf(piece, sizeof piece, "%zx:%zx:%02x ", at, next - at, static_cast<unsigned char>(flash[at]));
        out += piece;
        at = next;
    }
    return out;
}

TEST(DevsimPowerCut, TheCutRequestIsLeftHalfDoneAndNothingRunsOn)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    struct row {
        uint64_t cut;
        const char *report;    // empty: no cut happens
        const char *last_line; // devices.log's last flash line
        const char *flash;     // mtd2's first four blocks
    };
    // OLD is 5a, DATA 0f, erased ff.
    const row rows[] = {
        {1, "power cut at request 1 (mtd2 unlock 0x0)", "mtd2 unlock 0x0 0x240000 cut 0x0", "0:40000:5a "},
        // Two blocks at once, cut half way: the first erased, the second as before.
        {2, "power cut at request 2 (mtd2 erase 0x0)", "mtd2 erase 0x0 0x20000 cut 0x10000",
         "0:10000:ff 10000:30000:5a "},
        // The first request of the second process: half of its 0x100 bytes programmed.
        {3, "power cut at request 3 (mtd2 write 0x0)", "mtd2 write 0x0 0x100 cut 0x80",
         "0:80:0f 80:1ff80:ff 20000:20000:5a "},
        // One block, cut half way: its first half erased.
        {4, "power cut at request 4 (mtd2 erase 0x20000)", "mtd2 erase 0x20000 0x10000 cut 0x8000",
         "0:100:0f 100:27f00:ff 28000:18000:5a "},
        {99, "", "mtd2 erase 0x30000 0x10000", "0:100:0f 100:1ff00:ff 20000:100:0f 20100:1ff00:ff "},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.cut);
        sandbox_options opts;
        opts.power_cut = r.cut;
        sandbox sb(opts);
        ASSERT_TRUE(file_put(sb.path("/dev/mtd2"), std::string(MTD2_SIZE, OLD)));
        int status = sb.run(requests_body);
        const devsim_run_result &result = sb.last_run();
        std::vector<std::string> flash_lines;
        for (const std::string &line : sb.device_log())
            if (line.find(" getinfo ") == std::string::npos) flash_lines.push_back(line);
        ASSERT_FALSE(flash_lines.empty());
        EXPECT_EQ(flash_lines.back(), r.last_line);
        EXPECT_EQ(runs(sb.read("/dev/mtd2"), 4 * BLOCK), r.flash);
        if (!*r.report) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(result.power_cut.request, 0u);
            EXPECT_EQ(flash_lines.size(), 6u);
            continue;
        }
        EXPECT_EQ(devsim_power_cut_text(result.power_cut), r.report);
        EXPECT_EQ(status, 128 + SIGKILL);
        EXPECT_EQ(flash_lines.size(), r.cut); // nothing after the cut request
        // The parent was ended with its child, before it could see the child go.
        EXPECT_EQ(access(sb.path("/tmp/after-children").c_str(), F_OK), -1);
        EXPECT_EQ(access(sb.path("/tmp/handler-ran").c_str(), F_OK), -1);
    }
}

/* ---- the sweep ---- */

// A package on a host file, removed with the fixture.
struct package_file {
    std::string path = temp_file("sweep-package.");
    explicit package_file(const rompack_recipe &recipe)
    {
        const std::vector<uint8_t> image = build(recipe);
        EXPECT_TRUE(file_put(path, std::string(image.begin(), image.end())));
    }
    ~package_file() { unlink(path.c_str()); }
};

// The sweep's own report, for a failure to explain itself: which check failed and at which cut point.
std::string report(const sweep_result &r)
{
    char *text = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&text, &len);
    if (!out) return "(no report)";
    sweep_print_text(out, r);
    fclose(out);
    std::string s(text, len);
    free(text);
    return s;
}

// The e2e device, with one variable in its store. The program's time-outs stretch with the machine as
// in the sandbox's runs: at the plain scale a loaded emulated board times out the upgrade's own "rm" of
// the marker and its "reboot".
sweep_options e2e_sweep(const std::string &package)
{
    sweep_options opts;
    opts.package = package;
    opts.time_scale *= sandbox::slowdown();
    opts.device.create.rom_version = E2E_ROM_VERSION;
    opts.device.hwver = E2E_HWVER;
    opts.device.vars = {{"owner", "lab"}};
    return opts;
}

// The e2e package (a 70,000-byte kernel for mtd2, two 64 KiB blocks) on the e2e device. The burner
// unlocks mtd2 (request 1), erases its 36 blocks one by one (2 to 37) and writes the kernel in a
// 64 KiB piece and a 4,464-byte tail (38, 39).
TEST(DevsimPowerCutSweep, EveryCutOfASmallUpgradeIsSweptAndItsWindowFound)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    package_file package(e2e_recipe());
    sweep_options opts = e2e_sweep(package.path);
    sweep_result r;
    ASSERT_EQ(devsim_powercut(&opts, &r), 0) << report(r);
    EXPECT_TRUE(r.reference_rebooted);
    EXPECT_EQ(r.requests, 39u);
    EXPECT_EQ(r.first_erase, 2u);
    ASSERT_EQ(r.points.size(), 39u);
    std::string states;
    for (const sweep_point &p : r.points) {
        SCOPED_TRACE(p.cut);
        EXPECT_EQ(p.request.request, p.cut);
        for (int id = 0; id < DEVSIM_MTD_COUNT; ++id) {
            if (id != 2) {
                EXPECT_EQ(p.flash[id], SWEEP_UNTOUCHED);
            }
        }
        EXPECT_EQ(p.flash_as_before, p.cut == 1);
        EXPECT_EQ(p.store, STORE_UNTOUCHED);
        EXPECT_NE(p.config, CONFIG_DAMAGED);
        states += std::to_string(p.flash[2]);
        // The next boot is offered the package again and finishes the upgrade.
        EXPECT_TRUE(p.reboot.offered);
        EXPECT_EQ(p.reboot.flash[2], SWEEP_SAME_AS_PACKAGE);
        EXPECT_EQ(p.reboot.config, CONFIG_AFTER_UPGRADE);
        EXPECT_TRUE(p.reboot.rebooted);
        EXPECT_TRUE(p.reboot.completed);
    }
    EXPECT_TRUE(r.not_completed.empty());
    // Untouched; block 0 half erased over the old firmware; erased; half a piece, then all but half
    // the tail written.
    EXPECT_EQ(states, "03" + std::string(35, '2') + "33");
    EXPECT_EQ(r.points[1].request.kind, "erase");
    EXPECT_EQ(r.points[38].request.kind, "write");
    ASSERT_EQ(r.windows.size(), 1u);
    EXPECT_EQ(r.windows[0].mtd, 2u);
    EXPECT_EQ(r.windows[0].first, 2u);
    EXPECT_EQ(r.windows[0].last, 39u);
    EXPECT_EQ(r.windows[0].count, 38u); // erased counts as unusable as partly written does
    for (const sweep_check &c : r.checks)
        EXPECT_TRUE(c.held) << c.text;
    if (HasFailure()) printf("%s", report(r).c_str());
}

// The checks from a set of points: which one fails, and at which cut point first. A run without a cut
// that never reboots fails its own check. The window takes erased and partly written cut points.
TEST(DevsimPowerCutSweep, EachCheckFailsAtTheFirstPointThatBreaksIt)
{
    struct row {
        const char *check;
        void (*spoil)(sweep_point *p);
    };
    const row rows[] = {
        {"nothing: every check holds", [](sweep_point *) {}},
        {"every cut point ran and was cut", [](sweep_point *p) { p->ran = false; }},
        {"no partition outside the package changes", [](sweep_point *p) { p->flash[5] = SWEEP_CHANGED; }},
        {"the store file is never damaged", [](sweep_point *p) { p->store = STORE_DAMAGED; }},
        {"/config is never damaged", [](sweep_point *p) { p->config = CONFIG_DAMAGED; }},
        {"a cut before the first erase leaves the flash exactly as it was",
         [](sweep_point *p) { p->flash_as_before = false; }},
        {"the boot after every cut finishes the upgrade",
         [](sweep_point *p) { p->reboot.completed = false; }},
        // What the next boot leaves is held to the same rules.
        {"no partition outside the package changes",
         [](sweep_point *p) { p->reboot.flash[5] = SWEEP_CHANGED; }},
        {"/config is never damaged", [](sweep_point *p) { p->reboot.config = CONFIG_DAMAGED; }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.check);
        sweep_result result;
        result.requests = 4;
        result.reference_rebooted = true;
        result.package_mtds = {2};
        result.first_erase = 3;
        for (uint64_t cut = 1; cut <= 4; ++cut) {
            sweep_point p;
            p.cut = cut;
            p.ran = true;
            p.request.request = cut;
            p.flash_as_before = cut < 3;
            p.flash[2] = cut < 3 ? SWEEP_UNTOUCHED : cut == 3 ? SWEEP_ERASED : SWEEP_PARTLY_WRITTEN;
            p.reboot.ran = p.reboot.offered = p.reboot.completed = true;
            p.reboot.flash[2] = SWEEP_SAME_AS_PACKAGE;
            if (cut == 2) r.spoil(&p);
            result.points.push_back(p);
        }
        sweep_summarise(&result);
        ASSERT_EQ(result.windows.size(), 1u);
        EXPECT_EQ(result.windows[0].first, 3u);
        EXPECT_EQ(result.windows[0].count, 2u);
        for (const sweep_check &c : result.checks) {
            bool spoiled = c.text == r.check;
            EXPECT_EQ(c.held, !spoiled) << c.text;
            EXPECT_EQ(c.first_failure, spoiled ? 2u : 0u) << c.text;
        }
        bool unfinished = strcmp(r.check, "the boot after every cut finishes the upgrade") == 0;
        EXPECT_EQ(result.not_completed, unfinished ? std::vector<uint64_t>{2} : std::vector<uint64_t>{});
        result.reference_rebooted = false;
        sweep_summarise(&result);
        EXPECT_FALSE(result.checks[0].held) << result.checks[0].text;
    }
}

// The demo's shape, smaller: a kernel for mtd2 and a root file system for mtd3 in whole 64 KiB
// pieces and a 1,000-byte tail each.
rompack_recipe demo_like_recipe(size_t kernel_pieces, size_t rootfs_pieces)
{
    rompack_recipe recipe = e2e_recipe();
    recipe.partitions = {e2e_flash_partition(2, kernel_pieces * BLOCK + 1000, 1),
                         e2e_flash_partition(3, rootfs_pieces * BLOCK + 1000, 2)};
    return recipe;
}

// Three kernel pieces and five of the root file system: mtd2 unlock (1), its 36 erases (2-37), 4
// writes (38-41); mtd3 unlock (42), 197 erases (43-239), 6 writes (240-245). Every 20th request is cut.
TEST(DevsimPowerCutSweep, TheNextBootFinishesTheUpgradeAfterEveryCutOfATwoPartitionPackage)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    package_file package(demo_like_recipe(3, 5));
    sweep_options opts = e2e_sweep(package.path);
    opts.every = 20;
    sweep_result r;
    ASSERT_EQ(devsim_powercut(&opts, &r), 0) << report(r);
    EXPECT_EQ(r.requests, 245u);
    ASSERT_EQ(r.points.size(), 14u); // 1, 21, ..., 241 and the last
    for (const sweep_point &p : r.points) {
        SCOPED_TRACE(p.cut);
        EXPECT_TRUE(p.reboot.offered);
        EXPECT_EQ(p.reboot.flash[2], SWEEP_SAME_AS_PACKAGE);
        EXPECT_EQ(p.reboot.flash[3], SWEEP_SAME_AS_PACKAGE);
        EXPECT_NE(p.reboot.store, STORE_DAMAGED);
        EXPECT_TRUE(p.reboot.completed);
    }
    EXPECT_EQ(r.points[0].flash[2], SWEEP_UNTOUCHED);       // the cut left the old firmware...
    EXPECT_EQ(r.points[13].flash[3], SWEEP_PARTLY_WRITTEN); // ...or half a root file system
    EXPECT_TRUE(r.not_completed.empty());
    ASSERT_EQ(r.windows.size(), 2u);
    EXPECT_EQ(r.windows[0].first, 21u); // an erase, then the tail's write
    EXPECT_EQ(r.windows[0].last, 41u);
    EXPECT_EQ(r.windows[0].count, 2u);
    EXPECT_EQ(r.windows[1].first, 61u);
    EXPECT_EQ(r.windows[1].last, 245u);
    EXPECT_EQ(r.windows[1].count, 11u);
    for (const sweep_check &c : r.checks)
        EXPECT_TRUE(c.held) << c.text;
    if (HasFailure()) printf("%s", report(r).c_str());
}

// devsim powercut's main in a child process, its standard output into *out_fd; TMPDIR set to tmpdir.
pid_t start_powercut(const std::vector<std::string> &args, const std::string &tmpdir, int *out_fd)
{
    int fds[2];
    if (pipe(fds) < 0) return -1;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        setenv("TMPDIR", tmpdir.c_str(), 1);
        std::vector<std::string> words = {"powercut"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        int rc = devsim_powercut_main(static_cast<int>(words.size()), argv.data());
        fflush(nullptr);
        _exit(rc);
    }
    close(fds[1]);
    *out_fd = fds[0];
    return pid;
}

// Reads the child's output to its end and waits for it. Returns its exit status, or -1.
int finish_powercut(pid_t pid, int out_fd, std::string *out)
{
    char buf[4096];
    ssize_t n;
    while ((n = read(out_fd, buf, sizeof buf)) > 0)
        out->append(buf, static_cast<size_t>(n));
    close(out_fd);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> folder_names(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (!dir) return names;
    while (struct dirent *e = readdir(dir))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(dir);
    return names;
}

std::vector<std::string> e2e_device_args(const std::string &package)
{
    return {package, "--hwver", E2E_HWVER, "--rom-version", E2E_ROM_VERSION, "--var", "owner=lab"};
}

// A cut that costs the erase its block: the next boot's erase of mtd2 fails there, so the kernel no
// longer fits into its partition and the upgrade cannot be finished. Cut points 1, 13, 25, 37 and
// 39: the three erases among them are named, and the sweep exits 1.
TEST(DevsimPowerCutSweep, ACutAfterWhichThePackageCannotBeFinishedIsNamedAndFailsTheSweep)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    package_file package(e2e_recipe());
    std::vector<std::string> args = e2e_device_args(package.path);
    args.insert(args.end(), {"--every", "12", "--bad-block-after-cut"});
    int out_fd = -1;
    pid_t pid = start_powercut(args, "/tmp", &out_fd);
    ASSERT_GT(pid, 0);
    std::string out;
    EXPECT_EQ(finish_powercut(pid, out_fd, &out), 1);
    const char *said[] = {
        "the next boot does not finish the upgrade after cut points 13-37 (3 of 5)",
        "FAILED  the boot after every cut finishes the upgrade (first at cut point 13)",
        "UPD_MSG_FLASH_ERASE_ERR", // why, from the second run's log
    };
    for (const char *text : said)
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    // Cut at 39 (the last write) was not an erase: its next boot finishes the upgrade.
    size_t at = out.find("\n    39  ");
    ASSERT_NE(at, std::string::npos) << out;
    size_t boot = out.find("next boot:", at);
    ASSERT_NE(boot, std::string::npos);
    std::string line = out.substr(boot, out.find('\n', boot) - boot);
    EXPECT_NE(line.find("mtd2 the same as the package"), std::string::npos) << line;
    EXPECT_EQ(line.find("NOT FINISHED"), std::string::npos) << line;
}

// Ctrl-C or a SIGTERM while the cut points run: the runs end, every root of the sweep is removed and
// the sweep exits 130.
TEST(DevsimPowerCutSweep, AnInterruptEndsTheSweepAndRemovesItsRoots)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    package_file package(e2e_recipe());
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        char tmpdir[] = "/tmp/sweep-interrupt.XXXXXX";
        ASSERT_NE(mkdtemp(tmpdir), nullptr);
        std::vector<std::string> args = e2e_device_args(package.path);
        args.insert(args.end(), {"--jobs", "2"});
        int out_fd = -1;
        pid_t pid = start_powercut(args, tmpdir, &out_fd);
        ASSERT_GT(pid, 0);
        // Waits until a cut point's root is there: the workers are under way.
        bool cutting = false;
        for (int i = 0; i < 2400 && !cutting; ++i) {
            for (const std::string &work : folder_names(tmpdir))
                for (const std::string &root : folder_names(std::string(tmpdir) + "/" + work))
                    if (root.rfind("cut-", 0) == 0) cutting = true;
            if (!cutting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(cutting);
        kill(pid, sig);
        std::string out;
        EXPECT_EQ(finish_powercut(pid, out_fd, &out), 130);
        EXPECT_TRUE(folder_names(tmpdir).empty());
        for (const std::string &left : folder_names(tmpdir))
            ADD_FAILURE() << "left behind: " << left;
        rmdir(tmpdir);
    }
}

// The demo's package in full: a 1.5 MiB kernel (24 pieces) and an 8 MiB root file system (128
// pieces), 387 flash requests, every one cut and followed by the boot that finishes the upgrade. It
// takes minutes: label slow (tests/CMakeLists.txt).
TEST(SlowPowerCutSweep, TheNextBootFinishesTheDemoUpgradeAfterEveryCut)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    rompack_recipe recipe = e2e_recipe();
    recipe.partitions = {e2e_flash_partition(2, 1536 * 1024, 1), e2e_flash_partition(3, 8 * 1024 * 1024, 2)};
    package_file package(recipe);
    sweep_options opts = e2e_sweep(package.path);
    opts.device.vars = {{"SW_protect", "0"}, {"MID_VERSION", "0"}};
    sweep_result r;
    ASSERT_EQ(devsim_powercut(&opts, &r), 0) << report(r);
    EXPECT_EQ(r.points.size(), 387u);
    EXPECT_TRUE(r.not_completed.empty());
    ASSERT_EQ(r.windows.size(), 2u);
    EXPECT_EQ(r.windows[0].count, 60u);  // cut points 2 to 61
    EXPECT_EQ(r.windows[1].count, 325u); // 63 to 387
    for (const sweep_check &c : r.checks)
        EXPECT_TRUE(c.held) << c.text << " (first at cut point " << c.first_failure << ")";
    if (HasFailure()) printf("%s", report(r).c_str());
}

} // namespace
