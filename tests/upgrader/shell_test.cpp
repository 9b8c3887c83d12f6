#include "upgrader/shell.h"

#include "libipc/log.h"
#include "platform/platform.h"
#include "tests/support/sandbox.h"

#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// The commands here only exit, sleep and kill themselves, so they run outside a device sandbox;
// everything that reaches reboot runs inside one.

namespace {

std::set<std::string> line_set(const std::string &text)
{
    std::vector<std::string> lines = text_lines(text);
    return {lines.begin(), lines.end()};
}

// The counts of the time-out lines for command, in the order logged.
std::vector<int> retry_counts(const std::string &log, const std::string &command)
{
    std::vector<int> out;
    const std::string head = "system_ex:" + command + " retry ";
    for (const std::string &line : text_lines(log)) {
        size_t at = line.find(head);
        if (at == std::string::npos) continue;
        std::string rest = line.substr(at + head.size());
        EXPECT_NE(rest.find(" times..."), std::string::npos) << line;
        out.push_back(atoi(rest.c_str()));
    }
    return out;
}

void no_signal_handler(int) {}

class SystemExTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = temp_dir("system_ex_");
        ASSERT_FALSE(dir_.empty());
        const char *old = getenv("DEVSIM_TIME_SCALE");
        had_scale_ = old != nullptr;
        if (old) old_scale_ = old;
        setenv("DEVSIM_TIME_SCALE", "0.01", 1); // one tick of the runner is 10 ms
        log_open("shell_test", 7, LOG_TO_FILE, log_path().c_str());
    }
    void TearDown() override
    {
        log_close();
        if (had_scale_)
            setenv("DEVSIM_TIME_SCALE", old_scale_.c_str(), 1);
        else
            unsetenv("DEVSIM_TIME_SCALE");
        ASSERT_TRUE(remove_tree(dir_));
    }
    std::string log_path() const { return dir_ + "/log"; }
    std::string log() const { return file_text(log_path()); }
    // A command that first notes one run in the runs file.
    std::string counted(const std::string &rest) const { return "echo run >> " + dir_ + "/runs; " + rest; }
    size_t runs() const { return text_lines(file_text(dir_ + "/runs")).size(); }

    std::string dir_;
    bool had_scale_ = false;
    std::string old_scale_;
};

// Time-outs long enough that a quick command never meets them (30 s at the scale above).
constexpr int AMPLE_TIMEOUT = 3000;

} // namespace

TEST_F(SystemExTest, ReturnsTheExitCodeOfOneRun)
{
    struct row {
        const char *rest;
        int code;
    };
    const row rows[] = {{"exit 3", 3}, {"true", 0}, {"exit 255", 255}, {"no_such_command_here", 127}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.rest);
        ASSERT_EQ(truncate((dir_ + "/log").c_str(), 0), 0);
        unlink((dir_ + "/runs").c_str());
        std::string command = counted(r.rest);
        EXPECT_EQ(system_ex(command.c_str(), AMPLE_TIMEOUT, 3), r.code);
        EXPECT_EQ(runs(), 1u); // a non-zero exit code is not retried
        EXPECT_TRUE(retry_counts(log(), command).empty());
    }
    EXPECT_EQ(system_ex(nullptr, 3, 3), -1);
}

// A tick of 0.1 s here leaves each run time to note itself even on a busy machine.
TEST_F(SystemExTest, CommandThatNeverEndsIsKilledOncePerRun)
{
    setenv("DEVSIM_TIME_SCALE", "0.1", 1);
    std::string command = counted("exec sleep 1000");
    EXPECT_EQ(system_ex(command.c_str(), 3, 3), -1);
    EXPECT_EQ(runs(), 4u);
    EXPECT_EQ(retry_counts(log(), command), (std::vector<int>{-1, 0, 1, 2}));
}

TEST_F(SystemExTest, RetriesZeroOrNegativeGiveExactlyOneRun)
{
    setenv("DEVSIM_TIME_SCALE", "0.1", 1);
    for (int retries : {0, -1, -7}) {
        SCOPED_TRACE(retries);
        ASSERT_EQ(truncate((dir_ + "/log").c_str(), 0), 0);
        unlink((dir_ + "/runs").c_str());
        std::string command = counted("exec sleep 1000");
        EXPECT_EQ(system_ex(command.c_str(), 2, retries), -1);
        EXPECT_EQ(runs(), 1u);
        EXPECT_EQ(retry_counts(log(), command), (std::vector<int>{-1}));
    }
}

TEST_F(SystemExTest, ChildKilledByAForeignSignalIsNotRetried)
{
    std::string command = counted("kill -TERM $$; exit 4");
    EXPECT_EQ(system_ex(command.c_str(), AMPLE_TIMEOUT, 3), -1);
    EXPECT_EQ(runs(), 1u);
    EXPECT_TRUE(retry_counts(log(), command).empty());
}

// With a time-out of 1 the only poll is the one at the start: a command that ends during the one
// tick still counts as timed out. A tick of 0.7 s lets the half-second command end inside it.
TEST_F(SystemExTest, TimeoutOneCountsAHalfSecondCommandAsTimedOut)
{
    setenv("DEVSIM_TIME_SCALE", "0.7", 1);
    std::string command = counted("sleep 0.5; exit 0");
    EXPECT_EQ(system_ex(command.c_str(), 1, 0), -1);
    EXPECT_EQ(runs(), 1u);
    EXPECT_EQ(retry_counts(log(), command), (std::vector<int>{-1}));
}

TEST_F(SystemExTest, LeavesTheCallersSignalStateAsItFoundIt)
{
    struct sigaction old_int {
    }, old_quit{}, mine{};
    mine.sa_handler = no_signal_handler;
    sigemptyset(&mine.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &mine, &old_int), 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGQUIT, &dfl, &old_quit), 0);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);

    // An ending run, a timed-out run, and a shell that must see the caller's SIGINT (default after
    // exec), not the ignored one: it kills itself instead of reaching exit 5.
    struct row {
        const char *command;
        int timeout;
        int result;
    };
    const row rows[] = {{"exit 2", AMPLE_TIMEOUT, 2},
                        {"exec sleep 1000", 1, -1},
                        {"kill -INT $$; exit 5", AMPLE_TIMEOUT, -1}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.command);
        EXPECT_EQ(system_ex(r.command, r.timeout, 0), r.result);
        struct sigaction now {};
        ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, no_signal_handler);
        ASSERT_EQ(sigaction(SIGQUIT, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, SIG_DFL);
        sigset_t mask;
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
        EXPECT_EQ(sigismember(&mask, SIGUSR1), 1);
        EXPECT_EQ(sigismember(&mask, SIGCHLD), 0);
    }

    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    sigaction(SIGINT, &old_int, nullptr);
}

// The shell starts with the caller's own signal state, not the one system_ex holds while it runs:
// an ignored SIGINT stays ignored, a handled SIGQUIT is back to the default, and the mask is the
// caller's (SIGUSR1 blocked, SIGCHLD not).
TEST_F(SystemExTest, TheShellGetsTheCallersIgnoredSignalsAndMask)
{
    struct sigaction old_int {
    }, old_quit{}, ignore{}, mine{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    mine.sa_handler = no_signal_handler;
    sigemptyset(&mine.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &ignore, &old_int), 0);
    ASSERT_EQ(sigaction(SIGQUIT, &mine, &old_quit), 0);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &usr1, &old_mask), 0);

    struct row {
        const char *command;
        int result;
    };
    const row rows[] = {{"kill -INT $$; exit 5", 5},
                        {"kill -QUIT $$; exit 6", -1},
                        {"exec grep -q 'SigBlk:[[:space:]]*0*200$' /proc/self/status", 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.command);
        EXPECT_EQ(system_ex(r.command, AMPLE_TIMEOUT, 0), r.result);
    }

    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    sigaction(SIGINT, &old_int, nullptr);
}

// Makes the kernel refuse, for this process and its children, every sigaction of SIGINT that asks
// for no old action: system_ex sets SIGINT up (keeping the old action) but cannot restore it. The
// pointer is read by its low word (little-endian); a stack address is never zero there.
bool refuse_sigint_restores(void)
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_sigaction, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SIGINT, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// A refused SIGINT restore makes the result -1, and SIGQUIT and the mask are put back all the same.
TEST_F(SystemExTest, ARefusedRestoreStillRestoresTheRest)
{
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGQUIT, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        if (!refuse_sigint_restores()) _exit(77); // no seccomp here (qemu-user)
        EXPECT_EQ(system_ex("exit 2", AMPLE_TIMEOUT, 0), -1);
        struct sigaction now {};
        EXPECT_EQ(sigaction(SIGQUIT, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, SIG_DFL);
        sigset_t mask;
        EXPECT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
        EXPECT_EQ(sigismember(&mask, SIGCHLD), 0);
        fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "seccomp filters cannot be installed here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SystemExSandbox, ShellThatCannotStartGives127)
{
    if (!sandbox::available()) GTEST_SKIP() << "no user namespaces here";
    sandbox sb;
    int status = sb.run([] {
        if (rename("/bin/sh", "/bin/sh.away") != 0) return 90;
        int rc = system_ex("exit 3", 3000, 3);
        rename("/bin/sh.away", "/bin/sh");
        return rc == 127 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

// Only the sandbox's fakes may answer: the body refuses to run anywhere else. Lines are compared as
// sets, since a slow machine may see a fake time out and run again.
TEST(UpgraderReboot, CopiesInTmpAreUsedOnlyWhenTheCopySucceeded)
{
    if (!sandbox::available()) GTEST_SKIP() << "no user namespaces here";
    struct row {
        int copy_state;
        mode_t mode; // of the copies
        std::set<std::string> tmp_calls, reboots;
    };
    // Copies that others may write are no longer root's own: plain reboot stands in for them.
    const row rows[] = {{-1, 0755, {}, {"/sbin/reboot"}},
                        {1, 0755, {}, {"/sbin/reboot"}},
                        {0, 0755, {"sync", "reboot2 -f"}, {}},
                        {0, 0777, {}, {"/sbin/reboot"}}};
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.copy_state) + ", mode " + std::to_string(r.mode));
        sandbox_options opts;
        opts.time_scale = 0.2;    // the fakes get 0.6 s and 2 s to answer
        opts.reboot_grace_s = 60; // the body ends by itself after the request
        sandbox sb(opts);
        int status = sb.run([&] {
            if (platform_guard() != 0) return 99;
            FILE *f = fopen("/tmp/sync", "w");
            if (!f) return 91;
            fputs("#!/bin/sh\necho sync \"$@\" >> /tmp/calls\n", f);
            fclose(f);
            f = fopen("/tmp/reboot2", "w");
            if (!f) return 92;
            fputs("#!/bin/sh\necho reboot2 \"$@\" >> /tmp/calls\n", f);
            fclose(f);
            if (chmod("/tmp/sync", r.mode) != 0 || chmod("/tmp/reboot2", r.mode) != 0) return 93;
            log_open("shell_test", 7, LOG_TO_FILE, "/tmp/test.log");
            upgrader_reboot(r.copy_state);
            log_close();
            return 0;
        });
        ASSERT_EQ(status, 0);
        EXPECT_EQ(line_set(sb.read("/tmp/calls")), r.tmp_calls);
        EXPECT_EQ(line_set(sb.read("/var/log/devsim/reboot.log")), r.reboots);
        std::string want = "Do reboot, reboot_copy_state:" + std::to_string(r.copy_state);
        EXPECT_NE(sb.read("/tmp/test.log").find(want), std::string::npos);
    }
}

// Each reboot command has its own time-out and retries: "/tmp/sync" 3 s and 2, "/tmp/reboot2 -f" and
// "reboot" 10 s and 3. Fakes that never end show the retries (one time-out line per run); fakes that
// need 6 s show the time-outs: they end within 10 s, and not within 3.
TEST(UpgraderReboot, EachCommandHasItsTimeOutAndRetries)
{
    if (!sandbox::available()) GTEST_SKIP() << "no user namespaces here";
    struct row {
        const char *what;
        int copy_state;
        double scale;
        const char *fake_body; // of every fake
        std::vector<int> sync_lines, reboot2_lines, reboot_lines;
        size_t sync_runs, reboot2_runs, reboot_runs;
    };
    // 6 s of the program's time, so a slower machine's stretched scale stretches the fake too.
    static constexpr char SCALED_6_S[] = "exec sleep $(awk \"BEGIN { print 6 * $DEVSIM_TIME_SCALE }\")";
    const row rows[] = {
        // At 0.03 the 3 s time-out is 90 ms, time enough for each run's shell to record itself even
        // on a loaded emulated board, where every time stretches fivefold.
        {"copies, never ending", 0, 0.03, "exec sleep 1000", {-1, 0, 1}, {-1, 0, 1, 2}, {}, 3, 4, 0},
        {"plain reboot, never ending", 1, 0.03, "exec sleep 1000", {}, {}, {-1, 0, 1, 2}, 0, 0, 4},
        {"copies, 6 s each", 0, 0.2, SCALED_6_S, {-1, 0, 1}, {}, {}, 3, 1, 0},
        {"plain reboot, 6 s", 1, 0.2, SCALED_6_S, {}, {}, {}, 0, 0, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sandbox_options opts;
        opts.time_scale = r.scale;
        opts.reboot_grace_s = 60; // the body ends by itself
        sandbox sb(opts);
        int status = sb.run([&] {
            if (platform_guard() != 0) return 99;
            // "reboot" is looked up through PATH, so this fake answers before the sandbox's own.
            if (mkdir("/tmp/fakes", 0755) != 0) return 90;
            for (const char *fake : {"/tmp/sync", "/tmp/reboot2", "/tmp/fakes/reboot"}) {
                FILE *f = fopen(fake, "w");
                if (!f) return 91;
                fprintf(f, "#!/bin/sh\necho %s >> /tmp/calls\n%s\n", strrchr(fake, '/') + 1, r.fake_body);
                fclose(f);
                if (chmod(fake, 0755) != 0) return 92;
            }
            setenv("PATH", "/tmp/fakes:/sbin:/bin", 1);
            log_open("shell_test", 7, LOG_TO_FILE, "/tmp/test.log");
            upgrader_reboot(r.copy_state);
            log_close();
            return 0;
        });
        ASSERT_EQ(status, 0);
        const std::string log = sb.read("/tmp/test.log");
        EXPECT_EQ(retry_counts(log, "/tmp/sync"), r.sync_lines) << log;
        EXPECT_EQ(retry_counts(log, "/tmp/reboot2 -f"), r.reboot2_lines) << log;
        EXPECT_EQ(retry_counts(log, "reboot"), r.reboot_lines) << log;
        const std::vector<std::string> calls = text_lines(sb.read("/tmp/calls"));
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "sync"), static_cast<long>(r.sync_runs));
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "reboot2"), static_cast<long>(r.reboot2_runs));
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "reboot"), static_cast<long>(r.reboot_runs));
    }
}

namespace {

// Blocks until the file at path (inside the running sandbox) has at least lines lines, woken by
// writes to its folder. Returns false when the folder cannot be watched or nothing more comes.
bool wait_for_lines(const char *dir, const char *path, size_t lines)
{
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, dir, IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE) < 0) return false;
    bool ok = true;
    while (text_lines(file_text(path)).size() < lines) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 30000) <= 0) { // a hang guard, not a timing check
            ok = false;
            break;
        }
        char events[4096];
        if (read(fd, events, sizeof events) <= 0) {
            ok = false;
            break;
        }
    }
    close(fd);
    return ok;
}

} // namespace

TEST(RebootWatchdog, AsksForPlainRebootsAgainAndAgain)
{
    if (!sandbox::available()) GTEST_SKIP() << "no user namespaces here";
    sandbox_options opts;
    opts.time_scale = 0.002;  // 600 s in 1.2 s; the fake reboot still gets 20 ms to answer
    opts.reboot_grace_s = 60; // the body ends by itself after the second request
    sandbox sb(opts);
    int status = sb.run([] {
        if (platform_guard() != 0) return 99;
        mkdir("/var/log/devsim", 0755);
        log_open("shell_test", 7, LOG_TO_FILE, "/tmp/test.log");
        if (reboot_watchdog_start() != 0) return 91;
        // Ending the body ends the process and with it the watchdog.
        return wait_for_lines("/var/log/devsim", "/var/log/devsim/reboot.log", 2) ? 0 : 92;
    });
    ASSERT_EQ(status, 0);
    std::string log = sb.read("/tmp/test.log");
    // "<Error > upgrader LINE reboot": the source line number stands between the two words.
    bool found = false;
    for (size_t at = log.find("<Error > upgrader "); at != std::string::npos && !found;
         at = log.find("<Error > upgrader ", at + 1)) {
        size_t digits = at + strlen("<Error > upgrader "), end = digits;
        while (end < log.size() && isdigit(static_cast<unsigned char>(log[end])))
            ++end;
        found = end > digits && log.compare(end, 8, " reboot\n") == 0;
    }
    EXPECT_TRUE(found) << log;
    EXPECT_NE(log.find("Do reboot, reboot_copy_state:1"), std::string::npos) << log;
    EXPECT_EQ(log.find("reboot_copy_state:0"), std::string::npos) << log;
}

TEST(SignalHandler, LogsTheSignalAndEndsAFaultAsAFailure)
{
    struct row {
        int sig;
        const char *head;
        int status;
    };
    // Every signal the handler is installed for; SIGHUP takes the line with the number. The signals
    // that ask the program to stop end it with 0, a fault with 128 + the signal.
    const row rows[] = {
        {SIGINT, "Catch a signal SIGINT, thread id ", 0},
        {SIGSEGV, "Catch a signal SIGSEGV, thread id ", 128 + SIGSEGV},
        {SIGILL, "Catch a signal SIGILL, thread id ", 128 + SIGILL},
        {SIGHUP, "Catch a signal 1, thread id ", 0},
        {SIGQUIT, "Catch a signal SIGQUIT, thread id ", 0},
        {SIGABRT, "Catch a signal SIGABRT, thread id ", 128 + SIGABRT},
        {SIGBUS, "Catch a signal SIGBUS, thread id ", 128 + SIGBUS},
        {SIGFPE, "Catch a signal SIGFPE, thread id ", 128 + SIGFPE},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.sig);
        const std::string path = temp_file("signal_log_");
        ASSERT_FALSE(path.empty());
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            log_open("shell_test", 7, LOG_TO_FILE, path.c_str());
            if (upgrader_signal_install() != 0) _exit(90);
            raise(r.sig);
            _exit(91);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), r.status);
        // The child's only thread has the child's process id.
        std::string want = std::string(r.head) + std::to_string(pid) + ".";
        EXPECT_NE(file_text(path).find(want), std::string::npos) << file_text(path);
        unlink(path.c_str());
    }
}
