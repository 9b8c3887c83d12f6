// devsim run: enters a root, checks from outside that the entry worked, and runs the command while
// watching it (watch.cpp) for reboot requests and the time-out; then the summary (summary.cpp).
#include "tools/devsim/sandbox/sandbox.h"

#include "platform/scoped.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

inline constexpr int STOP_WAIT_MS = 5000; // after a stop, how long init may take to end
inline constexpr int TICK_MS = 20;

static bool same_namespace(pid_t pid, const char *ns)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/ns/%s", static_cast<int>(pid), ns);
    std::string own = std::string("/proc/self/ns/") + ns;
    struct stat theirs {
    }, ours{};
    if (stat(path, &theirs) < 0 || stat(own.c_str(), &ours) < 0) return true; // unknown counts as same
    return theirs.st_ino == ours.st_ino && theirs.st_dev == ours.st_dev;
}

// Whether any capability set of the process still holds one we drop; unreadable counts as held.
static bool holds_dropped_caps(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    std::string status;
    if (!fs_read(path, &status)) return true;
    static const char *const SETS[] = {"CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:"};
    const unsigned long long dropped = 1ull << 22 | 1ull << 16 | 1ull << 25; // SYS_BOOT, SYS_MODULE, SYS_TIME
    for (const char *set : SETS) {
        size_t at = status.find(set);
        if (at == std::string::npos) return true;
        unsigned long long caps = strtoull(status.c_str() + at + strlen(set), nullptr, 16);
        if (caps & dropped) return true;
    }
    return false;
}

int devsim_check_entered(pid_t init, char *why, size_t why_len)
{
    static const char *const KINDS[] = {"user", "mnt", "pid", "ipc", "uts", "net"};
    for (const char *kind : KINDS) {
        if (same_namespace(init, kind)) {
            snprintf(why, why_len, "the entered process shares the %s namespace of this machine", kind);
            return -1;
        }
    }
    if (holds_dropped_caps(init)) {
        snprintf(why, why_len,
                 "the entered process still holds CAP_SYS_BOOT, CAP_SYS_MODULE or CAP_SYS_TIME");
        return -1;
    }
    return 0;
}

static std::vector<std::string> command_env(const devsim_run_options *opts)
{
    std::vector<std::string> env = {"PATH=/sbin:/bin", "HOME=/", "LANG=C"};
    if (const char *term = getenv("TERM")) env.push_back(std::string("TERM=") + term);
    if (opts->time_scale >= 0) {
        char scale[64];
        snprintf(scale, sizeof scale, "DEVSIM_TIME_SCALE=%g", opts->time_scale);
        env.push_back(scale);
    }
    // LeakSanitizer stops the world with ptrace, which a PID namespace's init may not allow.
    const char *asan = getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                  "detect_leaks=0");
    if (const char *ubsan = getenv("UBSAN_OPTIONS")) env.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
    for (const std::string &e : opts->env)
        env.push_back(e);
    if (opts->power_cut > 0) env.push_back("DEVSIM_POWER_CUT=" + std::to_string(opts->power_cut));
    return env;
}

static int read_report(int fd, enter_report *r)
{
    size_t got = 0;
    auto *p = reinterpret_cast<char *>(r);
    while (got < sizeof *r) {
        ssize_t n = read(fd, p + got, sizeof *r - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        got += static_cast<size_t>(n);
    }
    return 0;
}

static int wait_status(pid_t pid, int flags, int *code)
{
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, flags)) < 0 && errno == EINTR) {}
    if (r <= 0) return static_cast<int>(r);
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return 1;
}

struct run_pipes {
    unique_fd report_read, report_write, go_read, go_write, stop_read, stop_write;
};

static int make_pipe(unique_fd *read_end, unique_fd *write_end)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) return -1;
    read_end->reset(fds[0]);
    write_end->reset(fds[1]);
    return 0;
}

// Waits for the child's report of the init's host pid and the init's ready, which may come in
// either order. Returns the pid, or -1 with the reason printed.
static pid_t await_ready(run_pipes *p)
{
    pid_t init = -1;
    bool ready = false;
    while (init <= 0 || !ready) {
        enter_report r{};
        if (read_report(p->report_read.get(), &r) < 0) {
            fprintf(stderr, "devsim run: the sandbox did not start\n");
            return -1;
        }
        r.text[sizeof r.text - 1] = '\0';
        if (r.kind == ENTER_ERROR) {
            fprintf(stderr, "devsim run: entering the root: %s\n", r.text);
            return -1;
        }
        if (r.kind == ENTER_PID) init = r.value;
        if (r.kind == ENTER_READY) ready = true;
    }
    return init;
}

struct run_state {
    pid_t child = -1; // the runner's child, which waits for init
    pid_t init = -1;  // pid 1 of the run, as this machine numbers it
    double reboot_seen = -1;
    double stop_sent = -1;
    bool killed = false;
    long long reboot_size = 0;
    long long devices_size = 0;
    double progress_shown = -1; // when the status line was last drawn; < 0: no terminal
};

static void request_stop(run_pipes *p, run_state *s)
{
    if (s->stop_sent >= 0) return;
    p->stop_write.reset(); // end of file tells init to end the run
    s->stop_sent = devsim_now_s();
}

// Watches until the command has ended; decides on reboots and the time-out.
static int watch_command(watch *w, const devsim_run_options *opts, run_pipes *p, run_state *s,
                         devsim_run_result *out)
{
    w->started = devsim_now_s();
    // A pidfd turns readable when the child ends, so the run ends without waiting for the tick.
    unique_fd child_fd(static_cast<int>(syscall(SYS_pidfd_open, s->child, 0)));
    for (;;) {
        watch_collect(w, TICK_MS, child_fd.get());
        int code = 0;
        if (wait_status(s->child, WNOHANG, &code) > 0) {
            out->status = code;
            if (s->progress_shown >= 0) fputc('\n', stderr);
            return 0;
        }
        double now = devsim_now_s();
        if (s->reboot_seen < 0 && root_size(w->root_fd, DEVSIM_REBOOT_LOG) > s->reboot_size) {
            s->reboot_seen = now;
            if (!opts->quiet)
                fprintf(stderr, "%sdevsim: reboot requested\n", s->progress_shown >= 0 ? "\n" : "");
        }
        if (s->reboot_seen >= 0 && now - s->reboot_seen >= opts->reboot_grace_s && s->stop_sent < 0) {
            out->rebooted = true;
            request_stop(p, s);
        }
        if (opts->timeout_s > 0 && now - w->started >= opts->timeout_s && s->stop_sent < 0) {
            out->timed_out = true;
            request_stop(p, s);
        }
        if (opts->interrupted && *opts->interrupted && s->stop_sent < 0) {
            out->interrupted = true;
            request_stop(p, s);
        }
        if (s->progress_shown >= 0 && now - s->progress_shown >= 0.25) {
            watch_show_progress(w->root_fd, s->devices_size, now - w->started, s->reboot_seen >= 0 ? 1 : 0);
            s->progress_shown = now;
        }
        if (s->stop_sent >= 0 && !s->killed && (now - s->stop_sent) * 1000 >= STOP_WAIT_MS) {
            kill(s->init, SIGKILL);
            s->killed = true;
        }
    }
}

static int start_sandbox(const devsim_run_options *opts, const std::string &root, watch *w, run_pipes *p,
                         const std::vector<unsigned char> *image, size_t shm_size, int lock_fd, run_state *s)
{
    if (make_pipe(&p->report_read, &p->report_write) < 0 || make_pipe(&p->go_read, &p->go_write) < 0 ||
        make_pipe(&p->stop_read, &p->stop_write) < 0)
        return -1;
    enter_plan plan;
    plan.root = root;
    plan.report_fd = p->report_write.get();
    plan.go_fd = p->go_read.get();
    plan.stop_fd = p->stop_read.get();
    plan.close_fds = {lock_fd, w->syslog_fd.get(), w->root_fd};
    for (watch_listener &l : w->listeners)
        plan.close_fds.push_back(l.fd.get());
    if (w->fifo_fd.valid()) plan.close_fds.push_back(w->fifo_fd.get());
    plan.env = command_env(opts);
    plan.argv = opts->argv;
    plan.body = opts->body ? &opts->body : nullptr;
    plan.shm_image = image;
    plan.shm_size = shm_size;
    plan.shm_state = opts->shm_state;
    plan.power_cut = opts->power_cut > 0;
    fflush(nullptr); // the child must not write this process's buffered output again
    s->child = fork();
    if (s->child < 0) return -1;
    if (s->child == 0) {
        p->report_read.reset();
        p->go_write.reset();
        p->stop_write.reset();
        enter_sandbox(&plan);
    }
    p->report_write.reset();
    p->go_read.reset();
    p->stop_read.reset();
    return 0;
}

// Reads the package for --shm and works out the segment size: as the producer makes it, 16 MiB,
// or 32 MiB when the package needs more; an explicit size wins.
static int load_shm_image(const devsim_run_options *opts, std::vector<unsigned char> *image, size_t *size)
{
    if (opts->shm_package.empty()) return 0;
    if (!fs_read_bytes(opts->shm_package, image)) {
        fprintf(stderr, "devsim run: read %s: %s\n", opts->shm_package.c_str(), strerror(errno));
        return -1;
    }
    size_t need = DEVSIM_SHM_IMAGE_OFFSET + image->size();
    *size = opts->shm_size ? opts->shm_size
                           : (need <= 0x1000000   ? 0x1000000
                              : need <= 0x2000000 ? 0x2000000
                                                  : need);
    if (*size < need) {
        fprintf(stderr, "devsim run: --shm-size %zu is smaller than the package needs (%zu)\n", *size, need);
        return -1;
    }
    return 0;
}

static int lock_root(int root_fd, const std::string &root)
{
    unique_fd fd(root_open(root_fd, DEVSIM_RUN_LOCK, O_RDWR | O_CREAT | O_NONBLOCK, 0644));
    if (!fd.valid() || flock(fd.get(), LOCK_EX | LOCK_NB) < 0) {
        fprintf(stderr, "devsim run: %s is in use by another run (or not writable)\n", root.c_str());
        return -1;
    }
    return fd.release();
}

// Ends a sandbox whose command never started. Killing the child is enough: the init follows by its
// parent-death signal (its pid may already be gone, so it is not signalled itself), and the closed
// go pipe lets it see end of file even before that.
static void finish_failed_start(run_pipes *p, run_state *s)
{
    p->go_write.reset();
    p->stop_write.reset();
    if (s->child > 0) kill(s->child, SIGKILL);
    int code = 0;
    if (s->child > 0) wait_status(s->child, 0, &code);
}

// Starts the sandbox and lets the command go only once the check from outside has passed.
static int enter_checked(const devsim_run_options *opts, const std::string &root, watch *w, run_pipes *pipes,
                         const std::vector<unsigned char> *image, size_t shm_size, int lock_fd,
                         run_state *state)
{
    char why[160] = "";
    bool ok = start_sandbox(opts, root, w, pipes, image, shm_size, lock_fd, state) == 0 &&
              (state->init = await_ready(pipes)) > 0 &&
              devsim_check_entered(state->init, why, sizeof why) == 0 &&
              write(pipes->go_write.get(), "G", 1) == 1;
    if (ok) return 0;
    if (why[0]) fprintf(stderr, "devsim run: refusing to run: %s\n", why);
    finish_failed_start(pipes, state);
    return -1;
}

// The root's folder, when it is a device root; its lock is held for the whole run.
static int open_root(const devsim_run_options *opts, std::string *root, unique_fd *root_fd, unique_fd *lock)
{
    char real[PATH_MAX];
    if (!realpath(opts->root.c_str(), real) || access(fs_join(real, DEVSIM_MARKER).c_str(), F_OK) < 0) {
        fprintf(stderr, "devsim run: %s is not a device root (devsim create makes one)\n",
                opts->root.c_str());
        return -1;
    }
    *root = real;
    root_fd->reset(open(real, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd->valid()) return -1;
    lock->reset(lock_root(root_fd->get(), *root));
    return lock->valid() ? 0 : -1;
}

int devsim_run(const devsim_run_options *opts, devsim_run_result *out)
{
    *out = devsim_run_result{};
    if (!opts->body && opts->argv.empty()) {
        fprintf(stderr, "devsim run: no command\n");
        return -1;
    }
    std::string root;
    unique_fd root_fd, lock;
    if (open_root(opts, &root, &root_fd, &lock) < 0) return -1;
    std::vector<unsigned char> image;
    size_t shm_size = 0;
    if (load_shm_image(opts, &image, &shm_size) < 0) return -1;
    watch w;
    w.root_fd = root_fd.get();
    // Every run counts its own flash requests, and an earlier run's cut is not this one's.
    root_unlink(root_fd.get(), DEVSIM_POWER_CUT_COUNT);
    root_unlink(root_fd.get(), DEVSIM_POWER_CUT_LOG);
    before_run before;
    summary_take_before(root_fd.get(), &before);
    run_pipes pipes;
    run_state state;
    state.reboot_size = before.reboot_log;
    state.devices_size = before.devices_log;
    if (!opts->quiet && isatty(2)) state.progress_shown = 0;
    const std::vector<unsigned char> *segment = opts->shm_package.empty() ? nullptr : &image;
    if (watch_open(&w, opts) < 0 ||
        enter_checked(opts, root, &w, &pipes, segment, shm_size, lock.get(), &state) < 0) {
        watch_close(&w);
        return -1;
    }
    watch_command(&w, opts, &pipes, &state, out);
    watch_collect(&w, 0, -1); // what arrived during the last moments
    out->ipc_notices = w.notices;
    watch_close(&w);
    summary_fill(root_fd.get(), &before, out);
    return 0;
}

static int probe_namespaces(void)
{
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) _exit(enter_probe() == 0 ? 0 : 1);
    int code = 1;
    wait_status(pid, 0, &code);
    return code == 0 ? 0 : -1;
}

bool devsim_available(void)
{
    const char *no = getenv("UPGRADER_NO_SANDBOX");
    if (no && strcmp(no, "1") == 0) return false;
    static int answer = -1; // the machine does not change during a process
    if (answer < 0) {
        bool tools = (access("/usr/bin/dash", X_OK) == 0 || access("/bin/dash", X_OK) == 0) &&
                     (access("/usr/bin/busybox", X_OK) == 0 || access("/bin/busybox", X_OK) == 0);
        answer = tools && probe_namespaces() == 0 ? 1 : 0;
    }
    return answer == 1;
}
