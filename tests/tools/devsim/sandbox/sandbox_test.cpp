// The in-test sandbox helper, and what a sandbox guarantees about this machine.
#include "tests/support/sandbox.h"

#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/reboot.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define NEED_SANDBOX()                                                                                       \
    do {                                                                                                     \
        if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";                               \
    } while (0)

static bool host_has(const char *path)
{
    struct stat st {};
    return lstat(path, &st) == 0;
}

TEST(SandboxHelper, BodyRunsInsideTheRootAndLeavesItsFilesThere)
{
    NEED_SANDBOX();
    ASSERT_FALSE(host_has("/tmp/devsim-helper-probe"));
    sandbox sb;
    int status = sb.run([]() {
        struct stat st {};
        if (stat("/etc/devsim/sandbox", &st) != 0) return 10;
        if (stat("/dev/mtd2", &st) != 0 || st.st_size != 0x240000) return 11;
        FILE *f = fopen("/tmp/devsim-helper-probe", "w");
        if (!f) return 12;
        fputs("inside", f);
        fclose(f);
        return 7;
    });
    EXPECT_EQ(status, 7);
    EXPECT_EQ(sb.read("/tmp/devsim-helper-probe"), "inside");
    EXPECT_FALSE(host_has("/tmp/devsim-helper-probe"));
}

TEST(SandboxHelper, FailureInsideTheBodyMakesTheStatusNonZero)
{
    NEED_SANDBOX();
    sandbox sb;
    // The failure below is printed by the sandboxed copy of this test; this test itself passes.
    EXPECT_NE(sb.run_test([]() { EXPECT_EQ(1, 2) << "(a failure inside the sandbox, on purpose)"; }), 0);
    EXPECT_NE(sb.run([]() {
        ADD_FAILURE() << "(a failure inside the sandbox, on purpose)";
        return 0;
    }),
              0);
    EXPECT_EQ(sb.run_test([]() { EXPECT_EQ(2, 2); }), 0);
}

TEST(SandboxHelper, SyslogMessagesLandInTheCollectorWithTheirPriority)
{
    NEED_SANDBOX();
    sandbox sb;
    EXPECT_EQ(sb.run([]() {
        openlog("probe", LOG_PID, LOG_USER);
        syslog(LOG_ERR, "first %d\n", 1);
        syslog(LOG_DEBUG, "second line");
        closelog();
        return 0;
    }),
              0);
    std::vector<std::string> lines = sb.syslog_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("<11>", 0), 0u) << lines[0]; // user.err = 8 + 3
    EXPECT_NE(lines[0].find("probe["), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("first 1"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind("<15>", 0), 0u) << lines[1]; // user.debug = 8 + 7
}

// ---- What a sandbox guarantees about this machine ----

static std::string host_file(const char *path)
{
    return file_text(path);
}

static double host_uptime(void)
{
    return strtod(host_file("/proc/uptime").c_str(), nullptr);
}

// Names and change times of a host folder's entries: what "untouched" means here.
static std::string folder_state(const char *path)
{
    std::string state;
    DIR *dir = opendir(path);
    if (!dir) return state;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(dir))
        names.push_back(e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        struct stat st {};
        std::string full = std::string(path) + "/" + name;
        if (lstat(full.c_str(), &st) < 0) continue;
        state += name + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                 std::to_string(st.st_mtim.tv_nsec) + "\n";
    }
    return state;
}

static bool holds_cap_sys_boot(void)
{
    std::string status = host_file("/proc/self/status");
    for (const char *set : {"CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:"}) {
        size_t at = status.find(set);
        if (at == std::string::npos) return true;
        if (strtoull(status.c_str() + at + strlen(set), nullptr, 16) & (1ull << 22)) return true;
    }
    return false;
}

TEST(SandboxSafety, RebootSystemCallInsideFailsWithoutTouchingTheMachine)
{
    NEED_SANDBOX();
    std::string boot_id = host_file("/proc/sys/kernel/random/boot_id");
    sandbox sb;
    int status = sb.run([]() {
        // Belt and braces: the runner has already refused a process that holds CAP_SYS_BOOT.
        if (holds_cap_sys_boot()) return 20;
        errno = 0;
        long rc =
            syscall(SYS_reboot, LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_RESTART, nullptr);
        return rc == -1 && errno == EPERM ? 0 : 21;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(host_file("/proc/sys/kernel/random/boot_id"), boot_id);
}

TEST(SandboxSafety, ShellRebootReachesOnlyTheFakeAndBusyboxRebootFails)
{
    NEED_SANDBOX();
    std::string boot_id = host_file("/proc/sys/kernel/random/boot_id");
    sandbox sb;
    EXPECT_EQ(sb.run_command({"sh", "-c", "reboot"}), 0);
    ASSERT_EQ(sb.last_run().reboot_requests.size(), 1u);
    EXPECT_EQ(sb.last_run().reboot_requests[0], "/sbin/reboot");
    // busybox's reboot -f calls reboot(2) itself; without CAP_SYS_BOOT it is refused.
    EXPECT_EQ(sb.run_command({"/bin/busybox", "reboot", "-f"}), 1);
    EXPECT_TRUE(sb.last_run().reboot_requests.empty());
    EXPECT_EQ(host_file("/proc/sys/kernel/random/boot_id"), boot_id);
}

TEST(SandboxSafety, EveryCommandOfTheUpgraderStaysInsideTheRoot)
{
    NEED_SANDBOX();
    // The run creates these inside the root; none may appear on this machine.
    static const char *const HOST_PATHS[] = {"/tmp/bin",       "/tmp/sync",         "/tmp/reboot2",
                                             "/tmp/mtdblock3", "/tmp/ver_hardware", "/tmp/devsim-touched",
                                             "/etc/devsim"};
    for (const char *p : HOST_PATHS)
        ASSERT_FALSE(host_has(p)) << p << " exists on this machine already";
    std::string etc = folder_state("/etc"), bin = folder_state("/bin"), usr_bin = folder_state("/usr/bin");
    std::string boot_id = host_file("/proc/sys/kernel/random/boot_id");
    double uptime = host_uptime();

    sandbox sb;
    sb.write("/config/upgrader_autop", "1\n");
    const char script[] =
        "cp /bin/sync /tmp/ && cp /sbin/reboot2 /tmp/ && cp /bin/ /tmp/ -rf || exit 10\n"
        "/app/scripts/killapps.sh || exit 11\n"
        "echo 50.0.0.0.0.0.0.0 > /tmp/ver_hardware || exit 12\n"
        "/tmp/bin/touch /tmp/devsim-touched && /tmp/bin/chmod 777 /tmp/devsim-touched || exit 13\n"
        "sed -i \"/LINEKEY8/ c\\ [ LINEKEY8_NOUSED ]\" /config/Phone/Key/ProgramableKey.conf || exit 14\n"
        "/tmp/bin/cat /dev/mtdblock/3 > /tmp/mtdblock3 || exit 15\n"
        "rm -f /config/upgrader_autop || exit 16\n"
        "echo 1 >/sys/class/pwm/pwmchip0/export\n"
        "/tmp/bin/umount /etc/; /tmp/bin/umount /config/ || exit 17\n"
        "/tmp/sync; /tmp/reboot2 -f; reboot\n";
    EXPECT_EQ(sb.run_command({"sh", "-c", script}), 0);

    // Inside: every command did its work.
    EXPECT_EQ(sb.read("/tmp/mtdblock3").size(), 0xC50000u);
    EXPECT_EQ(sb.read("/tmp/ver_hardware"), "50.0.0.0.0.0.0.0\n");
    EXPECT_FALSE(host_has(sb.path("/config/upgrader_autop").c_str()));
    EXPECT_NE(sb.read("/config/Phone/Key/ProgramableKey.conf").find("[ LINEKEY8_NOUSED ]"),
              std::string::npos);
    struct stat st {};
    EXPECT_EQ(stat(sb.path("/tmp/devsim-touched").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    EXPECT_TRUE(host_has(sb.path("/tmp/bin/busybox").c_str()));
    const std::vector<std::string> expected_reboots = {"/tmp/reboot2 -f", "/sbin/reboot"};
    EXPECT_EQ(sb.last_run().reboot_requests, expected_reboots);

    // Outside: nothing changed.
    for (const char *p : HOST_PATHS)
        EXPECT_FALSE(host_has(p)) << p;
    EXPECT_EQ(folder_state("/etc"), etc);
    EXPECT_EQ(folder_state("/bin"), bin);
    EXPECT_EQ(folder_state("/usr/bin"), usr_bin);
    EXPECT_EQ(host_file("/proc/sys/kernel/random/boot_id"), boot_id);
    EXPECT_GE(host_uptime(), uptime);
}

TEST(SandboxSafety, ARemountInsideCannotMakeTheLibrariesWritable)
{
    NEED_SANDBOX();
    ASSERT_FALSE(host_has("/usr/lib/devsim-probe"));
    sandbox sb;
    EXPECT_EQ(sb.run_command({"sh", "-c",
                              "mount -o remount,rw,bind /usr/lib; mount -o remount,rw /; "
                              "touch /usr/lib/devsim-probe; test ! -e /usr/lib/devsim-probe"}),
              0);
    EXPECT_FALSE(host_has("/usr/lib/devsim-probe"));
}

TEST(SandboxSafety, LinksLeftInTheRootNeverLeadTheRunnerOutside)
{
    NEED_SANDBOX();
    ASSERT_FALSE(host_has("/tmp/devsim-escape-probe"));
    ASSERT_FALSE(host_has("/tmp/23"));
    sandbox_options opts;
    opts.listeners = {23};
    opts.install_upgrader = false;
    sandbox sb(opts);
    // A command replaces the runner's logs and the IPC folder with links to this machine's /tmp.
    ASSERT_EQ(sb.run_command({"sh", "-c",
                              "ln -sf /tmp/devsim-escape-probe /var/log/devsim/syslog.log && "
                              "rm -rf /var/ipc && ln -s /tmp /var/ipc"}),
              0);
    // The next run writes through them as the sandbox sees them: into the root's own /tmp.
    EXPECT_EQ(sb.run([]() {
        syslog(LOG_ERR, "through the link");
        return 0;
    }),
              0);
    EXPECT_FALSE(host_has("/tmp/devsim-escape-probe"));
    EXPECT_FALSE(host_has("/tmp/23"));
    EXPECT_NE(sb.read("/tmp/devsim-escape-probe").find("through the link"), std::string::npos);
}

// ---- The host upgrader outside a sandbox ----

// Runs the built upgrader contained anyway, so that a broken guard still could not reach this
// machine: its own user namespace mapped to nobody (to ourselves when not root), new PID, mount,
// network and IPC namespaces, and empty tmpfs folders over /tmp and /run. The machine's /etc stays
// visible, which is what the guard looks at. Returns the exit status; the program's standard error
// goes to *err.
static int run_contained_outside(const char *program, std::string *err)
{
    int sync_up[2], sync_down[2], out[2];
    if (pipe(sync_up) < 0 || pipe(sync_down) < 0 || pipe(out) < 0) return -1;
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        char go = 0;
        // Opened before the tmpfs goes over /tmp, where a build folder may lie.
        int exe = open(program, O_PATH | O_CLOEXEC);
        if (exe < 0) _exit(119);
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS) <
            0)
            _exit(120);
        if (write(sync_up[1], "u", 1) != 1 || read(sync_down[0], &go, 1) != 1 || go != 'm') _exit(121);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) _exit(122);
        if (mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) < 0 ||
            mount("tmpfs", "/run", "tmpfs", 0, nullptr) < 0)
            _exit(123);
        pid_t init = fork();
        if (init == 0) {
            dup2(out[1], 2);
            char name[] = "upgrader";
            char *args[] = {name, nullptr};
            fexecve(exe, args, environ);
            _exit(124);
        }
        int status = 0;
        waitpid(init, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
    }
    close(out[1]);
    char c = 0;
    int rc = read(sync_up[0], &c, 1) == 1 ? 0 : -1;
    // Only a process outside may map the namespace's root to an id other than its own.
    unsigned outside = getuid() == 0 ? 65534 : getuid(), outside_gid = getuid() == 0 ? 65534 : getgid();
    std::string base = "/proc/" + std::to_string(child);
    std::string uid_map = "0 " + std::to_string(outside) + " 1",
                gid_map = "0 " + std::to_string(outside_gid) + " 1";
    for (const auto &[file, text] : {std::pair{"/setgroups", std::string("deny")},
                                     std::pair{"/uid_map", uid_map}, std::pair{"/gid_map", gid_map}}) {
        FILE *f = fopen((base + file).c_str(), "w");
        if (!f || fputs(text.c_str(), f) < 0) rc = -1;
        if (f && fclose(f) != 0) rc = -1;
    }
    if (write(sync_down[1], rc == 0 ? "m" : "x", 1) != 1) rc = -1;
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        err->append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(child, &status, 0);
    for (int fd : {sync_up[0], sync_up[1], sync_down[0], sync_down[1], out[0]})
        close(fd);
    return rc < 0 ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

TEST(HostGuard, UpgraderOutsideASandboxRefusesToStart)
{
    // The guard looks for this marker; on a machine that has it the test must not run the program.
    ASSERT_FALSE(host_has("/etc/devsim/sandbox")) << "this machine carries the sandbox marker";
    const char *upgrader = devsim_default_upgrader();
    ASSERT_EQ(access(upgrader, X_OK), 0) << upgrader;
    if (!sandbox::available()) GTEST_SKIP() << "needs user namespaces to contain the program";
    std::string err;
    EXPECT_EQ(run_contained_outside(upgrader, &err), 2);
    EXPECT_NE(err.find("/etc/devsim/sandbox"), std::string::npos) << err;
}
