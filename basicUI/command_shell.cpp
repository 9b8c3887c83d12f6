#include "basicUI/command_shell.h"

#include "platform/scoped.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A batch of commands and its answer line fit here; the backlight's four lines take about 250 bytes.
constexpr size_t BATCH_BYTES = 4096;
// The answer of three echo builtins comes in milliseconds even on the emulated board; a shell that has
// not answered by then is taken as stuck.
constexpr int ANSWER_TIMEOUT_MS = 10000;

struct command_shell {
    pid_t pid;           // the shell, -1 while none runs
    int fd;              // our end of the socket: its input and its answers; -1 while none runs
    pid_t owner;         // the process that started it; a forked child must not share it
    unsigned long batch; // the number of the last batch sent, which its answer line repeats
};

command_shell shell = {.pid = -1, .fd = -1, .owner = -1, .batch = 0};
pthread_mutex_t shell_lock = PTHREAD_MUTEX_INITIALIZER;

// Closes our end and waits for the shell, killing it first unless it is to end on its own (it does
// when it reads the end of its input).
void shell_end(bool kill_first)
{
    if (shell.fd >= 0) close(shell.fd);
    if (shell.pid > 0) {
        if (kill_first) kill(shell.pid, SIGKILL);
        while (waitpid(shell.pid, nullptr, 0) < 0 && errno == EINTR) {}
    }
    shell.fd = -1;
    shell.pid = -1;
}

// The shell reads its commands on standard input from one end of a socket pair and writes its
// answers back into the same end. It starts with the default actions for the signals that may be
// ignored in this process while another thread runs a command, and with no signal blocked.
int shell_start(void)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0) return -1;
    unique_fd mine(ends[0]), theirs(ends[1]);
    // dup2 onto itself would keep close-on-exec set, so the shell's end must not already be 0.
    if (theirs.get() <= STDERR_FILENO) theirs.reset(fcntl(theirs.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!theirs.valid()) return -1;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigaddset(&defaults, SIGPIPE);
    char sh[] = "sh", dash_s[] = "-s";
    char *argv[] = {sh, dash_s, nullptr};
    pid_t pid = -1;
    int rc = posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDIN_FILENO);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (rc == 0) rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    shell.pid = pid;
    shell.fd = mine.release();
    shell.owner = getpid();
    return 0;
}

// MSG_NOSIGNAL: a shell that has gone away must give an error here, not a SIGPIPE for the process.
int send_all(int fd, const char *text, size_t len)
{
    while (len > 0) {
        ssize_t n = send(fd, text, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        text += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// Reads answer lines until the one that carries batch. An earlier batch's line (left by a caller that
// gave up on it) is passed over.
int await_answer(int fd, unsigned long batch)
{
    char line[32];
    size_t have = 0;
    for (;;) {
        pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
        int ready = poll(&p, 1, ANSWER_TIMEOUT_MS);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return -1;
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1; // the shell ended before it answered
        if (c != '\n') {
            if (have < sizeof line - 1) line[have++] = c;
            continue;
        }
        line[have] = '\0';
        have = 0;
        if (strtoul(line, nullptr, 10) == batch) return 0;
    }
}

} // namespace

int command_shell_run(const char *const *lines, size_t count)
{
    pthread_mutex_lock(&shell_lock);
    // A forked child holds the parent's end too, but the shell is the parent's child: leave it alone.
    if (shell.fd >= 0 && shell.owner != getpid()) {
        close(shell.fd);
        shell.fd = -1;
        shell.pid = -1;
    }
    int rc = -1;
    char text[BATCH_BYTES];
    size_t len = 0;
    bool fits = true;
    unsigned long batch = shell.batch + 1;
    for (size_t i = 0; i < count && fits; i++) {
        int n = snprintf(text + len, sizeof text - len, "%s\n", lines[i]);
        fits = n >= 0 && static_cast<size_t>(n) < sizeof text - len;
        if (fits) len += static_cast<size_t>(n);
    }
    if (fits) {
        // The answer goes back through the shell's standard input, the socket's other direction.
        int n = snprintf(text + len, sizeof text - len, "echo %lu >&0\n", batch);
        fits = n >= 0 && static_cast<size_t>(n) < sizeof text - len;
        if (fits) len += static_cast<size_t>(n);
    }
    if (fits && (shell.fd >= 0 || shell_start() == 0)) {
        shell.batch = batch;
        if (send_all(shell.fd, text, len) == 0 && await_answer(shell.fd, batch) == 0)
            rc = 0;
        else
            shell_end(true);
    }
    pthread_mutex_unlock(&shell_lock);
    return rc;
}

pid_t command_shell_pid(void)
{
    pthread_mutex_lock(&shell_lock);
    pid_t pid = shell.owner == getpid() ? shell.pid : -1;
    pthread_mutex_unlock(&shell_lock);
    return pid;
}

void command_shell_stop(void)
{
    pthread_mutex_lock(&shell_lock);
    if (shell.fd >= 0 && shell.owner != getpid()) {
        close(shell.fd);
        shell.fd = -1;
        shell.pid = -1;
    }
    shell_end(false);
    pthread_mutex_unlock(&shell_lock);
}
