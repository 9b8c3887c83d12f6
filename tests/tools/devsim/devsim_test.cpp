// devsim create and devsim run: the root's layout, the run summary, the segment, keys, listeners,
// and two runs at once.
#include "tests/support/sandbox.h"
#include "tools/devsim/sandbox/sandbox.h"

#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

namespace {

std::string read_file(const std::string &path)
{
    return file_text(path);
}

// ASSERT_TRUE needs a void function and leaves only this helper: a failed write marks the test as
// failed, but the caller goes on with its next line.
void write_file(const std::string &path, const std::string &text)
{
    ASSERT_TRUE(file_put(path, text)) << path;
}

// One word for sh -c: the tree may sit in a folder whose name has blanks or quotes.
std::string shell_word(const std::string &word)
{
    // A quote inside the word closes the quoting, adds an escaped quote and opens it again: it's
    // becomes 'it'\''s', which the shell reads as one word.
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// A fresh root per test, made with the options the test sets before calling make().
class DevsimRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip returns before base_ is set. TearDown still runs after a skipped SetUp, and the
        // empty base_ tells it that there is nothing to remove.
        if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
        base_ = temp_dir("devsim-unit.");
        ASSERT_FALSE(base_.empty());
        root_ = base_ + "/root";
        opts_.install_upgrader = false;
    }
    void TearDown() override
    {
        if (base_.empty()) return;
        // The result is not checked here; what has to succeed is the removal of the whole tree on
        // the next line.
        devsim_remove_root(root_.c_str());
        EXPECT_TRUE(remove_tree(base_));
    }
    // A test may call this again to lay the same root out afresh. As in write_file, a failed
    // ASSERT ends only this helper, not the test that called it.
    void make() { ASSERT_EQ(devsim_create(root_.c_str(), &opts_), 0); }
    std::string at(const char *inside) const { return root_ + inside; }
    // Returns what devsim_run returns, 0 or -1, which tells whether the run took place. How the
    // command or body ended is in result->status, so tests look at both. The caller's options are
    // changed: root and quiet are overwritten, and a time-out is filled in only where the test
    // left 0.
    int run(devsim_run_options *run, devsim_run_result *result)
    {
        run->root = root_;
        run->quiet = true;
        if (run->timeout_s == 0) run->timeout_s = 60; // a broken run fails the test instead of hanging it
        return devsim_run(run, result);
    }

    // root_ is a folder inside base_. Host files that a test needs, such as resources or a
    // package, go beside it in base_, so they are no part of the device tree and go away with it.
    std::string base_, root_;
    devsim_create_options opts_;
};

} // namespace

// No run is made here: the test reads the new root from the host, through at(), and compares it
// with the options set at the top.
TEST_F(DevsimRoot, CreateLaysOutTheDevice)
{
    std::string resources = base_ + "/resources";
    ASSERT_EQ(mkdir(resources.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((resources + "/Font").c_str(), 0755), 0);
    write_file(resources + "/Font/Font_24.bin", "glyphs");
    opts_.resources = resources;
    opts_.rom_version = "50.2.3.4.5";
    opts_.language = 10;
    opts_.killapps_status = 3;
    // Three partitions get one fault option each. The devices.conf checks further down expect each
    // option in its own section with the neighbouring keys at their defaults, so a setting that
    // lands on the wrong partition shows up.
    opts_.mtd[7].bad_blocks = "3,5";
    opts_.mtd[0].repair_probe = true;
    opts_.mtd[2].unlock_fail = true;
    opts_.install_upgrader = true;
    make();

    // The default profile, from the check record's ranges.
    const long sizes[] = {0x50000, 0x10000, 0x240000, 0xC50000, 0x80000,
                          0x10000, 0x40000, 0x100000, 0x100000};
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        std::string mtd = at(("/dev/mtd" + std::to_string(i)).c_str());
        std::string data = read_file(mtd);
        // An ASSERT, because the check for erased bytes would also pass on an empty or short file.
        ASSERT_EQ(static_cast<long>(data.size()), sizes[i]);
        EXPECT_EQ(data.find_first_not_of('\xFF'), std::string::npos); // erased
        char a[PATH_MAX], b[PATH_MAX];
        // realpath resolves links, so equal results mean that the block name and the character
        // name lead to one file. What is written through one can then be read through the other.
        ASSERT_NE(realpath(at(("/dev/mtdblock/" + std::to_string(i)).c_str()).c_str(), a), nullptr);
        ASSERT_NE(realpath(mtd.c_str(), b), nullptr);
        EXPECT_STREQ(a, b);
    }
    struct stat st {};
    ASSERT_EQ(stat(at("/dev/fb0").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 261120);
    ASSERT_EQ(stat(at("/dev/input/event0").c_str(), &st), 0);
    // The keypad has to be a FIFO: the key tests below depend on events being queued for a reader
    // and on an open that fails when there is none.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    for (const char *f : {"/dev/configdata", "/proc/setwps", "/sys/class/pwm/pwmchip0/export",
                          "/sys/class/pwm/pwmchip0/pwm1/period", "/sys/class/pwm/pwmchip0/pwm1/duty_cycle",
                          "/sys/class/pwm/pwmchip0/pwm1/enable", "/etc/devsim/sandbox"}) {
        EXPECT_EQ(stat(at(f).c_str(), &st), 0) << f;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
    }
    for (const char *d : {"/flash/apps", "/var/ipc", "/tmp", "/app/resources"}) {
        EXPECT_EQ(stat(at(d).c_str(), &st), 0) << d;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    }

    std::string setting = read_file(at("/config/Phone/General/Setting.conf"));
    EXPECT_TRUE(contains(setting, "[LANGUAGE]\nType=10\n")) << setting;
    EXPECT_TRUE(contains(setting, "UpgradeSync=0\n")) << setting;
    EXPECT_TRUE(contains(read_file(at("/config/Phone/Key/ProgramableKey.conf")), "LINEKEY8"));
    EXPECT_EQ(read_file(at("/app/version.conf")), "[Version]\nRomVersion=50.2.3.4.5\n");
    std::string conf = read_file(at("/etc/devsim/devices.conf"));
    // The text is matched as one piece, so the order of the keys within a section counts as well
    // as their values.
    EXPECT_TRUE(contains(conf,
                         "[mtd0]\nerasesize=4096\nbad_blocks=\nerase_fail=\nwrite_fail=\nunlock_fail=0\n"
                         "repair_probe=1\n"))
        << conf;
    EXPECT_TRUE(
        contains(conf, "[mtd2]\nerasesize=65536\nbad_blocks=\nerase_fail=\nwrite_fail=\nunlock_fail=1\n"))
        << conf;
    EXPECT_TRUE(contains(conf, "[mtd7]\nerasesize=65536\nbad_blocks=3,5\n")) << conf;
    EXPECT_TRUE(contains(conf, "[fb0]\nkeep_frames=0\n")) << conf;

    // /bin: dash as sh, busybox links for the harmless tools, nothing that reboots or is a busybox shell.
    EXPECT_EQ(read_file(at("/bin/sh")), read_file("/usr/bin/dash"));
    char link[64] = "";
    // readlink adds no terminating zero. The buffer starts zeroed and its last byte is kept out of
    // the call, so link is a valid string for the comparison.
    ASSERT_GT(readlink(at("/bin/cat").c_str(), link, sizeof link - 1), 0);
    EXPECT_STREQ(link, "busybox");
    // lstat looks at the link itself, so a tool counts as present wherever its target would
    // resolve to on the host.
    for (const char *tool : {"cp", "rm", "sed", "touch", "chmod", "umount", "mount", "sync", "echo", "mkdir",
                             "ls", "sleep", "kill"})
        EXPECT_EQ(lstat(at(("/bin/" + std::string(tool)).c_str()).c_str(), &st), 0) << tool;
    // With lstat even a dangling link under one of these names would fail the test; stat would
    // overlook it.
    for (const char *tool : {"reboot", "halt", "poweroff", "init", "ash", "hush", "linuxrc", "nsenter",
                             "unshare", "chroot", "switch_root"})
        EXPECT_NE(lstat(at(("/bin/" + std::string(tool)).c_str()).c_str(), &st), 0) << tool;
    for (const char *fake : {"/sbin/reboot", "/sbin/reboot2", "/app/scripts/killapps.sh"})
        EXPECT_EQ(access(at(fake).c_str(), X_OK), 0) << fake;
    EXPECT_TRUE(contains(read_file(at("/app/scripts/killapps.sh")), "exit 3"));
    EXPECT_EQ(read_file(at("/basic/bin/upgrader")), read_file(devsim_default_upgrader()));
    EXPECT_EQ(read_file(at("/app/resources/Font/Font_24.bin")), "glyphs");
}

TEST_F(DevsimRoot, CreateRefusesAFolderThatIsNotARootAndResetsOneThatIs)
{
    // A folder that holds a foreign file must be refused and left untouched. Once the file is gone
    // the folder is empty, and make() accepts it although it already exists.
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    write_file(root_ + "/precious", "keep");
    EXPECT_EQ(devsim_create(root_.c_str(), &opts_), -1);
    EXPECT_EQ(read_file(root_ + "/precious"), "keep");
    ASSERT_EQ(unlink((root_ + "/precious").c_str()), 0);

    make();
    // Both the flash and a log are changed, so that the second make() has something to undo: mtd5
    // must be back at its full 0x10000 erased bytes and the reboot log empty.
    write_file(at("/dev/mtd5"), "written");
    write_file(at("/var/log/devsim/reboot.log"), "/sbin/reboot\n");
    make();
    EXPECT_EQ(read_file(at("/dev/mtd5")), std::string(0x10000, '\xFF'));
    EXPECT_EQ(read_file(at("/var/log/devsim/reboot.log")), "");
}

TEST_F(DevsimRoot, SummaryCountsFlashChangesViolationsAndTheExitStatus)
{
    opts_.profile = "small";
    make();
    devsim_run_options r;
    // Three bytes into mtd2 at 16, a whole erased block of mtd4 unchanged, two violations recorded.
    r.argv = {"sh", "-c",
              "printf abc | dd of=/dev/mtd2 bs=1 seek=16 conv=notrunc 2>/dev/null;"
              "printf '\\377' | dd of=/dev/mtd4 bs=1 seek=0 conv=notrunc 2>/dev/null;"
              "echo 'mtd2 write 0x0 0x10' >> /var/log/devsim/devices.log;"
              "echo 'mtd2 violation 0x10 0x3' >> /var/log/devsim/devices.log;"
              "echo 'mtd6 violation 0x0 0x1' >> /var/log/devsim/devices.log;"
              "exit 3"};
    devsim_run_result result;
    // The run itself succeeds, hence 0, although the command in it exits with 3.
    ASSERT_EQ(run(&r, &result), 0);
    EXPECT_EQ(result.status, 3);
    EXPECT_FALSE(result.rebooted);
    EXPECT_FALSE(result.timed_out);
    // Only mtd2 is listed. The byte put into mtd4 is octal 377, or FF, the value an erased cell
    // already holds, so its content did not change. The ASSERT on the size also guards the index
    // below.
    ASSERT_EQ(result.mtd_changes.size(), 1u);
    EXPECT_EQ(result.mtd_changes[0].id, 2);
    EXPECT_EQ(result.mtd_changes[0].bytes, 3u);
    // Three lines were added to the device log, one write and two violations. Only the violations
    // count, whichever partition they name.
    EXPECT_EQ(result.violations, 2);
    EXPECT_TRUE(result.reboot_requests.empty());

    // A second run counts only what it did itself.
    r.argv = {"true"};
    // The root is not made afresh in between and the same result object is passed in, so the first
    // run's three bytes, two violations and status 3 must all be gone from it.
    ASSERT_EQ(run(&r, &result), 0);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.mtd_changes.empty());
    EXPECT_EQ(result.violations, 0);
}

TEST_F(DevsimRoot, ARebootRequestEndsTheRunAndATimeoutToo)
{
    opts_.profile = "small";
    make();
    devsim_run_options r;
    r.reboot_grace_s = 0.1;
    // The command carries on after asking for the reboot, as the upgrader does; the run ends it.
    r.argv = {"sh", "-c", "/sbin/reboot2 -f; exec sleep 100"};
    devsim_run_result result;
    ASSERT_EQ(run(&r, &result), 0);
    EXPECT_TRUE(result.rebooted);
    // The request is recorded with its arguments, as one string for each call.
    EXPECT_EQ(result.reboot_requests, std::vector<std::string>{"/sbin/reboot2 -f"});

    devsim_run_options t;
    // run() replaces only a time-out of 0, so this short one stands. The sleep of 100 seconds
    // would outlast it by far.
    t.timeout_s = 0.2;
    t.argv = {"sleep", "100"};
    ASSERT_EQ(run(&t, &result), 0);
    EXPECT_TRUE(result.timed_out);
    EXPECT_FALSE(result.rebooted);
    // result still held the first run's request, so the empty list also shows that a run replaces
    // the old one.
    EXPECT_TRUE(result.reboot_requests.empty());
}

TEST_F(DevsimRoot, TheSegmentHoldsTheStateWordAndTheImage)
{
    opts_.profile = "small";
    make();
    std::string package;
    // The bytes step by 7 and wrap at 256: 0, 7, ... 252, 3. As 7 is odd, the pattern repeats only
    // after 256 bytes, so an image copied to a slightly wrong offset would not compare equal.
    for (int i = 0; i < 300; ++i)
        package.push_back(static_cast<char>(i * 7));
    write_file(base_ + "/package.rom", package);
    // This machine may have a segment under the same key. The test remembers whether it does and
    // later expects the same answer, rather than expecting none.
    int host_before = shmget(static_cast<key_t>(0xA130), 0, 0);
    // 0 asks for the default size; 332 is the tightest fit, a header of 32 bytes and the 300 bytes
    // of the package.
    for (size_t size : {static_cast<size_t>(0), static_cast<size_t>(332)}) {
        SCOPED_TRACE(size);
        devsim_run_options r;
        r.shm_package = base_ + "/package.rom";
        r.shm_state = -2;
        r.shm_size = size;
        size_t expected_size = size ? size : 0x1000000; // the producer's 16 MiB by default
        // The body runs in the run's forked process, where a failed EXPECT would not reach this
        // test. It reports through its exit status instead, with a different number for each step
        // that can fail.
        r.body = [&package, expected_size]() {
            // Size 0 and no flags only look up an existing segment, so the body cannot create by
            // mistake the one it is checking for.
            int id = shmget(static_cast<key_t>(0xA130), 0, 0);
            if (id < 0) return 10;
            shmid_ds ds{};
            if (shmctl(id, IPC_STAT, &ds) < 0 || ds.shm_segsz != expected_size) return 11;
            auto *seg = static_cast<const unsigned char *>(shmat(id, nullptr, SHM_RDONLY));
            // shmat signals failure with the address -1, not with a null pointer.
            if (seg == reinterpret_cast<void *>(-1)) return 12;
            int32_t state = 0;
            // The state is a signed 32-bit word at offset 4 and the image begins at offset 32,
            // right behind the header.
            memcpy(&state, seg + 4, sizeof state);
            bool image = memcmp(seg + 32, package.data(), package.size()) == 0;
            shmdt(seg);
            return state == -2 && image ? 0 : 13;
        };
        devsim_run_result result;
        ASSERT_EQ(run(&r, &result), 0);
        EXPECT_EQ(result.status, 0);
    }
    // The segment lived in the run's own IPC namespace only.
    EXPECT_EQ(shmget(static_cast<key_t>(0xA130), 0, 0) >= 0, host_before >= 0);

    devsim_run_options small;
    small.shm_package = base_ + "/package.rom";
    small.shm_size = 331; // one byte short of header and image
    small.argv = {"true"};
    devsim_run_result result;
    // The refusal comes from devsim_run itself as -1, so result.status is not looked at.
    EXPECT_EQ(run(&small, &result), -1);
}

namespace {

// One event as it travels through the FIFO, with 32-bit time fields. The input_event of a 64-bit
// host has wider ones and would not match these 16 bytes.
struct key_event {
    uint32_t sec, usec;
    uint16_t type, code;
    int32_t value;
};
// Events are read straight into the struct, so padding or a wider field would shift everything
// after it.
static_assert(sizeof(key_event) == 16);

// Reads one press and release from the FIFO; returns the code, or -1 when they are not a pair.
int read_key(int fd)
{
    key_event e[2]{};
    size_t got = 0;
    auto *p = reinterpret_cast<char *>(e);
    // A read from a FIFO may return fewer bytes than asked for, so the loop goes on until both
    // events, 32 bytes, are there. End of file or an error gives -1.
    while (got < sizeof e) {
        ssize_t n = read(fd, p + got, sizeof e - got);
        if (n <= 0) return -1;
        got += static_cast<size_t>(n);
    }
    // In Linux's input protocol type 1 is a key event, with value 1 for the press and 0 for the
    // release. Both must carry the same code.
    if (e[0].type != 1 || e[1].type != 1 || e[0].code != e[1].code || e[0].value != 1 || e[1].value != 0)
        return -1;
    return e[0].code;
}

} // namespace

TEST_F(DevsimRoot, KeysArriveInTheFifoAsAPressAndARelease)
{
    opts_.profile = "small";
    make();
    devsim_run_options r;
    devsim_key first, second;
    // The first key is due at once; the second has no time and waits for a log line that holds the
    // given text.
    ASSERT_EQ(devsim_key_parse("225@0", &first), 0);
    ASSERT_EQ(devsim_key_parse("35@when-log-matches:waiting for key", &second), 0);
    r.keys = {first, second};
    r.body = []() {
        // On Linux, opening a FIFO for reading and writing does not wait for a writer. It also
        // keeps a writer open, so read_key blocks between two keys instead of seeing end of file.
        int fd = open("/dev/input/event0", O_RDWR);
        if (fd < 0) return 10;
        int a = read_key(fd);
        // This line releases the second key. Without it the next read_key would block until the
        // run times out.
        syslog(LOG_INFO, "now waiting for key");
        int b = read_key(fd);
        close(fd);
        return a == 225 && b == 35 ? 0 : 11;
    };
    devsim_run_result result;
    ASSERT_EQ(run(&r, &result), 0);
    EXPECT_EQ(result.status, 0);
}

TEST(DevsimCheck, RefusesAProcessThatSharesThisMachinesNamespaces)
{
    char why[160] = "";
    // The test's own process lives in the host's namespaces, so it is the plainest case that must
    // be refused, with a reason written to why.
    EXPECT_EQ(devsim_check_entered(getpid(), why, sizeof why), -1);
    EXPECT_TRUE(contains(why, "namespace")) << why;
    EXPECT_EQ(devsim_check_entered(0x7FFFFFF0, why, sizeof why), -1); // no such process: unknown is refused
}

TEST(DevsimCheck, RefusesNewNamespacesThatStillHoldCapSysBoot)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs user namespaces";
    // pid_pipe brings the inner process's id to the test; hold keeps that process alive, blocked
    // in a read, until the check has looked at it.
    int pid_pipe[2], hold[2];
    ASSERT_EQ(pipe(pid_pipe), 0);
    ASSERT_EQ(pipe(hold), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Every namespace new, but the capabilities of a fresh user namespace left as they are.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWNET) <
            0)
            _exit(1);
        // unshare with CLONE_NEWPID moves only later children into the new PID namespace, not the
        // caller. The process to be checked therefore has to come from a second fork.
        pid_t inner = fork();
        if (inner == 0) {
            char c = 0;
            _exit(read(hold[0], &c, 1) == 1 ? 0 : 1);
        }
        // fork returns the id as the caller's own PID namespace sees it. The caller stayed in the
        // test's namespace, so the number is valid there; inside, the process would see itself as
        // 1.
        int32_t value = inner;
        if (write(pid_pipe[1], &value, sizeof value) != sizeof value) _exit(1);
        int status = 0;
        waitpid(inner, &status, 0);
        _exit(0);
    }
    int32_t inner = 0;
    ASSERT_EQ(read(pid_pipe[0], &inner, sizeof inner), static_cast<ssize_t>(sizeof inner));
    char why[160] = "";
    EXPECT_EQ(devsim_check_entered(inner, why, sizeof why), -1);
    EXPECT_TRUE(contains(why, "CAP_SYS_BOOT")) << why;
    // Ends the inner process, whose parent then reaps it and exits, so the waitpid below returns.
    ASSERT_EQ(write(hold[1], "x", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    for (int fd : {pid_pipe[0], pid_pipe[1], hold[0], hold[1]})
        close(fd);
}

TEST_F(DevsimRoot, KeyPressesFromOutsideReachTheProgramReadingTheKeypad)
{
    opts_.profile = "small";
    make();
    errno = 0;
    EXPECT_EQ(devsim_press_key(root_.c_str(), 225), -1); // nobody reads the keypad
    // ENXIO is what a non-blocking open for writing gives on a FIFO without a reader. It sets this
    // case apart from, say, a missing file.
    EXPECT_EQ(errno, ENXIO);
    // The body writes to this pipe once it has the keypad open. A press before that moment would
    // be refused, as the one above was.
    int reading[2];
    ASSERT_EQ(pipe(reading), 0);
    devsim_run_options r;
    r.body = [&reading]() {
        int fd = open("/dev/input/event0", O_RDWR);
        if (fd < 0 || write(reading[1], "r", 1) != 1) return 10;
        int code = read_key(fd);
        close(fd);
        return code == 225 ? 0 : 11;
    };
    // The run forks: the presser must be past its start (where the thread allocates) by then, or the
    // child may inherit the allocator's lock held and never get out of its first malloc.
    std::atomic<bool> waiting{false};
    // run() occupies the test's thread until the body ends, and the body waits for a key, so the
    // press has to come from a second thread.
    std::thread presser([&]() {
        char c = 0;
        waiting = true;
        if (read(reading[0], &c, 1) == 1) {
            EXPECT_EQ(devsim_press_key(root_.c_str(), 225), 0);
        }
    });
    while (!waiting) std::this_thread::yield();
    devsim_run_result result;
    // An EXPECT, not an ASSERT: leaving the test here would destroy a thread that was not joined,
    // which ends the whole program.
    EXPECT_EQ(run(&r, &result), 0);
    close(reading[1]); // a body that never got to read leaves the presser at end of file
    presser.join();
    EXPECT_EQ(result.status, 0);
    close(reading[0]);
}

// The status line's bar: a panel that reads above 100 shows a full bar, never a negative length.
TEST(DevsimProgress, BarIsClampedToItsWidth)
{
    struct row {
        int percent;
        const char *text;
    };
    // The bar has 20 cells of five percent each, so 50 gives 10 filled ones. For -1 the bar is
    // empty and the figure is replaced by five blanks, the width of "  50%", so the text keeps its
    // length.
    const row rows[] = {{-1, "[                    ]     "},
                        {0, "[--------------------]   0%"},
                        {50, "[##########----------]  50%"},
                        {100, "[####################] 100%"},
                        {250, "[####################] 100%"}};
    for (const row &r : rows)
        EXPECT_EQ(watch_bar_text(r.percent), r.text) << r.percent;
}

TEST(DevsimKey, ParsesBothForms)
{
    struct row {
        const char *text;
        int rc;
        int code;
        double at;
        const char *when;
    };
    // The two forms exclude each other: a timed key has an empty when_log, a key that waits for
    // the log has at_s -1. Refused are an empty pattern, a missing @, a missing or non-numeric
    // code, a negative time and anything after the number.
    const row rows[] = {
        {"225@1.5", 0, 225, 1.5, ""},
        {"35@when-log-matches:Rebooting", 0, 35, -1, "Rebooting"},
        {"35@when-log-matches:", -1, 0, 0, ""},
        {"225", -1, 0, 0, ""},
        {"@1", -1, 0, 0, ""},
        {"x@1", -1, 0, 0, ""},
        {"225@-1", -1, 0, 0, ""},
        {"225@1s", -1, 0, 0, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        devsim_key k;
        ASSERT_EQ(devsim_key_parse(r.text, &k), r.rc);
        // The other columns are only fillers in the rows that must fail, so k is not compared
        // there.
        if (r.rc < 0) continue;
        EXPECT_EQ(k.code, r.code);
        EXPECT_EQ(k.at_s, r.at);
        EXPECT_EQ(k.when_log, r.when);
    }
}

TEST_F(DevsimRoot, ListenersRecordEachDatagram)
{
    opts_.profile = "small";
    make();
    devsim_run_options r;
    // Listener ids become socket names: 2 and 3 are reached at /var/ipc/2 and /var/ipc/3.
    r.listeners = {2, 3};
    r.body = []() {
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        // The failed-burn notice: 14 00 00 00, 04 00 00 00, 06 00 00 00, 04 00 00 00, 00 00 00 00.
        const unsigned char notice[20] = {0x14, 0, 0, 0, 4, 0, 0, 0, 6, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
        // The first word is the total length, 0x16 or 22: five words make 20 bytes, and two bytes
        // of data follow. The fourth word, logged as p1, is 2 here, and the data appears in the
        // log as ab01.
        const unsigned char with_data[22] = {0x16, 0, 0, 0, 4, 0, 0, 0, 6, 0,    0,
                                             0,    2, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0x01};
        int sent = 0;
        for (const char *path : {"/var/ipc/2", "/var/ipc/3", "/var/ipc/4"}) {
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
            const unsigned char *msg = strcmp(path, "/var/ipc/3") == 0 ? with_data : notice;
            size_t len = msg == with_data ? sizeof with_data : sizeof notice;
            // Adds 1 for each datagram that was accepted. The send to /var/ipc/4 has to fail,
            // which leaves 2.
            sent += sendto(fd, msg, len, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr) >= 0;
        }
        close(fd);
        return sent == 2 ? 0 : 10; // nobody listens on id 4
    };
    devsim_run_result result;
    ASSERT_EQ(run(&r, &result), 0);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.ipc_notices, 2);
    std::string log = read_file(at("/var/log/devsim/ipc.log"));
    // The newline straight after p2=0 shows that a notice without extra bytes gets no data field.
    EXPECT_TRUE(contains(log, "ipc 2 len=20 type=4 src=6 p1=4 p2=0\n")) << log;
    EXPECT_TRUE(contains(log, "ipc 3 len=22 type=4 src=6 p1=2 p2=0 data=ab01\n")) << log;
}

TEST(DevsimRun, TwoRunsAtOnceShareNothing)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    sandbox_options opts;
    opts.profile = "small";
    opts.install_upgrader = false;
    sandbox one(opts), two(opts);
    // Each body makes the same System V objects and socket while the other is alive; in shared
    // namespaces the exclusive creations of the second would fail.
    int one_ready[2], two_ready[2];
    ASSERT_EQ(pipe(one_ready), 0);
    ASSERT_EQ(pipe(two_ready), 0);
    // Makes the body for one side. The inner lambda takes both descriptors by value, because the
    // parameters are gone by the time the run calls it.
    auto body = [](int tell, int wait_for) {
        return [tell, wait_for]() {
            int shm = shmget(static_cast<key_t>(0xA130), 4096, IPC_CREAT | IPC_EXCL | 0666);
            int sem = semget(static_cast<key_t>(0xC002), 1, IPC_CREAT | IPC_EXCL | 0666);
            int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            snprintf(addr.sun_path, sizeof addr.sun_path, "/var/ipc/6");
            int bound = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
            // The x makes fopen fail if the file exists, so this does for /tmp what IPC_EXCL does
            // for the System V objects.
            FILE *f = fopen("/tmp/owner", "wx");
            if (f) fclose(f);
            char c = 0;
            // Each side reports only after its own creations and then waits for the other's
            // report, so neither run can end before both have tried to create everything.
            if (write(tell, "r", 1) != 1 || read(wait_for, &c, 1) != 1) return 20;
            // One bit for each creation that failed: 1 shared memory, 2 semaphore, 4 socket, 8
            // file. A status of 3 would mean that both System V objects clashed.
            return (shm >= 0 ? 0 : 1) | (sem >= 0 ? 0 : 2) | (bound == 0 ? 0 : 4) | (f ? 0 : 8);
        };
    };
    int status_one = -1, status_two = -1;
    // The pipes are crossed: each body writes to its own and reads the other's. run() returns only
    // when its body ends, so one after the other the first would wait for a report that cannot
    // come.
    std::thread a([&]() { status_one = one.run(body(one_ready[1], two_ready[0])); });
    std::thread b([&]() { status_two = two.run(body(two_ready[1], one_ready[0])); });
    a.join();
    b.join();
    EXPECT_EQ(status_one, 0);
    EXPECT_EQ(status_two, 0);
    for (int fd : {one_ready[0], one_ready[1], two_ready[0], two_ready[1]})
        close(fd);
}

TEST(DevsimRun, ARootInUseIsRefused)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    sandbox_options opts;
    opts.profile = "small";
    opts.install_upgrader = false;
    sandbox sb(opts);
    // started tells the test that the body holds the root; release lets the body end once the
    // refusals have been checked.
    int started[2], release[2];
    ASSERT_EQ(pipe(started), 0);
    ASSERT_EQ(pipe(release), 0);
    int status = -1;
    std::thread first([&]() {
        status = sb.run([&]() {
            char c = 0;
            return write(started[1], "s", 1) == 1 && read(release[0], &c, 1) == 1 ? 0 : 10;
        });
        // If the body ran, its s is first in the pipe and this e stays unread. An e read first
        // therefore means that the run ended without reaching the body.
        EXPECT_EQ(write(started[1], "e", 1), 1); // wakes the reader below even when the body never ran
    });
    char c = 0;
    ASSERT_EQ(read(started[0], &c, 1), 1);
    if (c != 's') {
        // FAIL returns from the test, and a thread that is still joinable must not be destroyed.
        first.join();
        FAIL() << "the first run did not start";
    }
    devsim_run_options again;
    again.root = sb.root();
    again.argv = {"true"};
    again.quiet = true;
    devsim_run_result result;
    // A refused run returns -1 at once instead of waiting for the root to become free; the first
    // run is still held by the release pipe at this point.
    EXPECT_EQ(devsim_run(&again, &result), -1);
    devsim_create_options create;
    create.install_upgrader = false;
    EXPECT_EQ(devsim_create(sb.root().c_str(), &create), -1); // nor laid out afresh under the run
    ASSERT_EQ(write(release[1], "r", 1), 1);
    first.join();
    // Read only after the join, since the other thread writes it. A 0 also shows that the two
    // refused calls did not disturb the first run.
    EXPECT_EQ(status, 0);
    for (int fd : {started[0], started[1], release[0], release[1]})
        close(fd);
}

TEST(DevsimTool, CreateAndRunFromTheCommandLine)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    std::string base = temp_dir("devsim-unit.");
    ASSERT_FALSE(base.empty());
    std::string tool = std::string(UPGRADER_BINARY_DIR) + "/tools/devsim/devsim";
    if (access(tool.c_str(), X_OK) != 0) {
        // There is no fixture here to clean up, so the still empty folder is removed before the
        // skip.
        rmdir(base.c_str());
        GTEST_SKIP() << "this build has no devsim tool";
    }
    std::string root = base + "/root";
    std::string create = shell_word(tool) + " create " + shell_word(root) +
                         " --profile small --no-upgrader --rom-version 50.9.9.9.9";
    ASSERT_EQ(system(create.c_str()), 0);
    EXPECT_EQ(read_file(root + "/app/version.conf"), "[Version]\nRomVersion=50.9.9.9.9\n");
    // The single quotes keep "reboot; exit 4" one argument, so the sh in the device runs both
    // commands and not the host's shell.
    std::string run = shell_word(tool) + " run " + shell_word(root) + " --quiet -- sh -c 'reboot; exit 4'";
    FILE *p = popen(run.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    // The output is read to its end before pclose; otherwise the tool could block on a full pipe,
    // or lose its reader.
    while (fgets(buf, sizeof buf, p))
        out += buf;
    int status = pclose(p);
    // The tool hands on the exit status of the device's command. That command asked for a reboot
    // and then left by itself with 4, so the summary shows both.
    EXPECT_EQ(WEXITSTATUS(status), 4);
    EXPECT_TRUE(contains(out, "result: exit status 4\n")) << out;
    EXPECT_TRUE(contains(out, "reboot requests: 1\n  /sbin/reboot\n")) << out;
    EXPECT_TRUE(contains(out, "mtd changed: none\n")) << out;
    EXPECT_EQ(devsim_remove_root(root.c_str()), 0);
    // rmdir succeeds only on an empty folder, so this also checks that devsim_remove_root left
    // nothing behind.
    EXPECT_EQ(rmdir(base.c_str()), 0);
}
