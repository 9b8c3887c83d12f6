#include "upgrader/shell.h"

#include "libipc/log.h"
#include "platform/platform.h"
#include "upgrader/savefile.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

static constexpr int EXIT_NO_SHELL = 127; // what a shell reports for a command it cannot start

// Signal state system_ex changes for the length of a call, and puts back.
struct shell_saved_signals {
    struct sigaction sigint;
    struct sigaction sigquit;
    sigset_t mask;
};

static int shell_ignore(int sig, struct sigaction *saved)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ignore.sa_flags = 0;
    return sigaction(sig, &ignore, saved);
}

// Ignores SIGINT and SIGQUIT (a key on the console must not kill the caller while the child owns it)
// and blocks SIGCHLD, so the caller's own handling of it cannot reap the child first. A failure puts
// back what was already changed, so a refused call leaves no signal ignored.
static int shell_signals_enter(shell_saved_signals *saved)
{
    if (shell_ignore(SIGINT, &saved->sigint) < 0) return -1;
    if (shell_ignore(SIGQUIT, &saved->sigquit) < 0) {
        sigaction(SIGINT, &saved->sigint, nullptr);
        return -1;
    }
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    if (pthread_sigmask(SIG_BLOCK, &chld, &saved->mask) != 0) {
        sigaction(SIGQUIT, &saved->sigquit, nullptr);
        sigaction(SIGINT, &saved->sigint, nullptr);
        return -1;
    }
    return 0;
}

// Restores SIGINT, SIGQUIT and the mask, in this order. Each is tried even when one before it failed,
// so one refusal leaves no more changed than it must. Returns -1 when any of them fails.
static int shell_signals_leave(const shell_saved_signals *saved)
{
    int rc = 0;
    if (sigaction(SIGINT, &saved->sigint, nullptr) < 0) rc = -1;
    if (sigaction(SIGQUIT, &saved->sigquit, nullptr) < 0) rc = -1;
    if (pthread_sigmask(SIG_SETMASK, &saved->mask, nullptr) != 0) rc = -1;
    return rc;
}

// Starts "/bin/sh -c command" with vfork semantics: posix_spawn does not copy the caller's address
// space (which maps the whole package), so a start costs the same whatever the caller's size. The
// child gets the signal state the caller had: the saved mask, and SIGINT and SIGQUIT back to what
// they were, which after exec means the default unless the caller ignored them. Returns the child,
// or -1 with *status set: -1 when no process could be made, exit code 127 when /bin/sh did not start.
static pid_t shell_spawn(const char *command, const shell_saved_signals *saved, int *status)
{
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) {
        *status = -1;
        return -1;
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    if (saved->sigint.sa_handler != SIG_IGN) sigaddset(&defaults, SIGINT);
    if (saved->sigquit.sa_handler != SIG_IGN) sigaddset(&defaults, SIGQUIT);
    char sh[] = "sh", dash_c[] = "-c";
    char *argv[] = {sh, dash_c, const_cast<char *>(command), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &saved->mask);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (rc == 0) rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc == 0) return pid;
    // EAGAIN and ENOMEM are fork's own failures; anything else comes from exec, after the child had
    // been made, where a forked child would have ended with 127. The C library has reaped it.
    *status = rc == EAGAIN || rc == ENOMEM ? -1 : EXIT_NO_SHELL << 8;
    return -1;
}

enum shell_wait_result { SHELL_ENDED, SHELL_TIMED_OUT };

// Polls the child once a second. The last of the timeout_s sleeps is not followed by a poll: a child
// that ends during it still counts as timed out. *status is the wait status, or -1 when waiting fails.
static shell_wait_result shell_wait(pid_t pid, int timeout_s, int *status)
{
    int ticks = 0;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r > 0) {
            *status = st;
            return SHELL_ENDED;
        }
        if (r < 0 && errno != EINTR) {
            *status = -1;
            return SHELL_ENDED;
        }
        if (timeout_s <= 0) continue;
        ++ticks;
        sleep_s(1);
        if (ticks >= timeout_s) return SHELL_TIMED_OUT;
    }
}

static void shell_kill(pid_t pid)
{
    if (kill(pid, SIGKILL) < 0) return;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
}

// Runs the command until one run ends or the runs are used up. Returns a wait status, or -1.
static int shell_runs(const char *command, int timeout_s, int retries, const shell_saved_signals *saved)
{
    int attempt = -1; // the time-out lines count -1, 0, 1, ...
    for (;;) {
        int status = -1;
        pid_t pid = shell_spawn(command, saved, &status);
        if (pid < 0) return status;
        if (shell_wait(pid, timeout_s, &status) == SHELL_ENDED) return status;
        log_warn("%s:%s retry %d times...", "system_ex", command, attempt);
        shell_kill(pid);
        ++attempt;
        if (attempt == retries) return -1;
    }
}

int system_ex(const char *command, int timeout_s, int retries)
{
    if (!command) return -1;
    if (retries < 0) retries = 0;
    shell_saved_signals saved{};
    if (shell_signals_enter(&saved) < 0) return -1;
    int status = shell_runs(command, timeout_s, retries, &saved);
    if (shell_signals_leave(&saved) < 0) return -1;
    // -1 has its low seven bits set too, so it reads as a signal.
    if ((status & 0x7f) != 0) return -1;
    return (status >> 8) & 0xff;
}

void upgrader_reboot(int reboot_copy_state)
{
    log_error("Do reboot, reboot_copy_state:%d", reboot_copy_state);
    if (reboot_copy_state != 0) {
        system_ex("reboot", 10, 3);
        return;
    }
    // The copies in /tmp still run while the root file system is being rewritten. Root runs them only
    // while they are its own: another user may have put something there after a copy failed.
    if (tmp_entry_ours(SYNC_COPY, TMP_FILE))
        system_ex("/tmp/sync", 3, 2);
    else
        log_error("%s is not this program's file, not run\n", SYNC_COPY);
    if (tmp_entry_ours(REBOOT2_COPY, TMP_FILE)) {
        system_ex("/tmp/reboot2 -f", 10, 3);
        return;
    }
    log_error("%s is not this program's file, not run\n", REBOOT2_COPY);
    system_ex("reboot", 10, 3);
}

void *reboot_watchdog(void *unused)
{
    (void)unused;
    static constexpr int WATCHDOG_DELAY_S = 600;
    sleep_s(1);
    for (int i = 1; i < WATCHDOG_DELAY_S; ++i)
        sleep_s(1);
    for (;;) {
        log_error("%s %d reboot", "upgrader", __LINE__);
        upgrader_reboot(1);
        sleep_s(10);
        sleep_s(1);
    }
}

int reboot_watchdog_start(void)
{
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, reboot_watchdog, nullptr);
    if (rc != 0) return rc;
    pthread_detach(thread); // never joined: it runs until the device reboots
    return 0;
}

// Signals with a line of their own; any other is logged by number.
struct signal_name {
    int sig;
    const char *name;
};
static const signal_name SIGNAL_NAMES[] = {
    {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
    {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGSEGV, "SIGSEGV"}, {SIGFPE, "SIGFPE"},
};

// A fault: the program cannot go on, and a file cut short under the package mapping (SIGBUS) or a
// bad read must never end the run as a success.
static bool signal_is_fault(int sig)
{
    return sig == SIGBUS || sig == SIGSEGV || sig == SIGILL || sig == SIGFPE || sig == SIGABRT;
}

void upgrader_signal_handler(int sig)
{
    int tid = static_cast<int>(gettid());
    const char *name = nullptr;
    for (const signal_name &entry : SIGNAL_NAMES)
        if (entry.sig == sig) name = entry.name;
    if (name)
        log_error("Catch a signal %s, thread id %d.", name, tid);
    else
        log_error("Catch a signal %d, thread id %d.", sig, tid);
    if (signal_is_fault(sig)) _exit(SIGNAL_FAULT_STATUS_BASE + sig);
    // The normal exit path, so the log and the C library's buffers are flushed.
    exit(0);
}

int upgrader_signal_install(void)
{
    static const int SIGNALS[] = {SIGINT, SIGSEGV, SIGILL, SIGHUP, SIGQUIT, SIGABRT, SIGBUS, SIGFPE};
    int rc = 0;
    for (int sig : SIGNALS) {
        struct sigaction action {};
        action.sa_handler = upgrader_signal_handler;
        sigemptyset(&action.sa_mask);
        if (signal_is_fault(sig)) action.sa_flags = SA_RESETHAND;
        if (sigaction(sig, &action, nullptr) < 0) rc = -1;
    }
    return rc;
}
