// Entering a device root. The runner's child makes new user, mount, PID, IPC, UTS and network
// namespaces and forks the init (pid 1 there), which binds the machine's library folders read-only,
// pivots into the root, nests a second user namespace so every mount it inherited is locked,
// mounts /config on a tmpfs, drops CAP_SYS_BOOT, CAP_SYS_MODULE and CAP_SYS_TIME, and after the
// runner's check starts the command. The init reaps everything, copies /config back and exits with
// the command's status.
#include "tools/devsim/sandbox/sandbox.h"

#include "platform/scoped.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

static const int DROPPED_CAPS[] = {CAP_SYS_BOOT, CAP_SYS_MODULE, CAP_SYS_TIME};

// Nodes of the machine's /dev bound over the root's empty files while the run lasts.
static const char *const HOST_NODES[] = {"null", "zero", "full", "random", "urandom", "tty"};

static void report(int fd, int32_t kind, int32_t value, const char *text)
{
    enter_report r{};
    r.kind = kind;
    r.value = value;
    text_copy(r.text, sizeof r.text, text);
    // One record fits in PIPE_BUF, so it arrives whole; nothing to do when the runner is gone.
    if (write(fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) return;
}

[[noreturn]] static void fail_entry(const enter_plan *plan, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

[[noreturn]] static void fail_entry(const enter_plan *plan, const char *format, ...)
{
    int error = errno; // formatting may change it
    char what[200];
    va_list ap;
    va_start(ap, format);
    vsnprintf(what, sizeof what, format, ap);
    va_end(ap);
    char text[248];
    snprintf(text, sizeof text, "%s: %s", what, strerror(error));
    report(plan->report_fd, ENTER_ERROR, 0, text);
    _exit(125);
}

static int write_text_file(const char *path, const char *text)
{
    unique_fd fd(open(path, O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) return -1;
    size_t len = strlen(text);
    return write(fd.get(), text, len) == static_cast<ssize_t>(len) ? 0 : -1;
}

// Maps root inside to the given ids outside, one id each: the only map an unprivileged user may
// write, and the same whether or not we run as root, so both behave alike.
static int map_root(uid_t uid, gid_t gid)
{
    char line[64];
    if (write_text_file("/proc/self/setgroups", "deny") < 0 && errno != ENOENT) return -1;
    snprintf(line, sizeof line, "0 %u 1", static_cast<unsigned>(uid));
    if (write_text_file("/proc/self/uid_map", line) < 0) return -1;
    snprintf(line, sizeof line, "0 %u 1", static_cast<unsigned>(gid));
    return write_text_file("/proc/self/gid_map", line);
}

// A read-only bind keeps the flags the machine's mount has: in a user namespace those are locked,
// and a remount that drops one is refused.
static int bind_read_only(const char *src, const char *dst)
{
    if (mount(src, dst, nullptr, MS_BIND | MS_REC, nullptr) < 0) return -1;
    struct statvfs vfs {};
    if (statvfs(dst, &vfs) < 0) return -1;
    unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY;
    if (vfs.f_flag & ST_NOSUID) flags |= MS_NOSUID;
    if (vfs.f_flag & ST_NODEV) flags |= MS_NODEV;
    if (vfs.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
    if (vfs.f_flag & ST_NOATIME) flags |= MS_NOATIME;
    if (vfs.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
    if (vfs.f_flag & ST_RELATIME) flags |= MS_RELATIME;
    return mount(nullptr, dst, nullptr, flags, nullptr);
}

static void mount_host_parts(const enter_plan *plan)
{
    const std::string &root = plan->root;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) fail_entry(plan, "make / private");
    if (mount(root.c_str(), root.c_str(), nullptr, MS_BIND | MS_REC, nullptr) < 0)
        fail_entry(plan, "bind %s", root.c_str());
    for (const fs_library_dir &d : fs_library_dirs()) {
        if (!d.link.empty()) continue; // a symlink into /usr, laid out by create
        std::string host = "/" + d.name;
        std::string dst = fs_join(root, d.name.c_str());
        if (bind_read_only(host.c_str(), dst.c_str()) < 0)
            fail_entry(plan, "bind %s read-only", host.c_str());
    }
    for (const char *node : HOST_NODES) {
        std::string host = std::string("/dev/") + node;
        std::string dst = fs_join(root, ("dev/" + std::string(node)).c_str());
        if (access(host.c_str(), F_OK) < 0 || access(dst.c_str(), F_OK) < 0) continue;
        if (mount(host.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) < 0)
            fail_entry(plan, "bind %s", host.c_str());
    }
    std::string proc = fs_join(root, ".proc");
    if (mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0)
        fail_entry(plan, "mount proc");
}

// pivot_root(".", ".") stacks the old root on the new one; detaching it leaves no way back.
static void pivot_into_root(const enter_plan *plan)
{
    if (chdir(plan->root.c_str()) < 0) fail_entry(plan, "chdir %s", plan->root.c_str());
    if (syscall(SYS_pivot_root, ".", ".") < 0) fail_entry(plan, "pivot_root");
    if (umount2(".", MNT_DETACH) < 0) fail_entry(plan, "detach the old root");
    if (chdir("/") < 0) fail_entry(plan, "chdir /");
}

// A second user namespace makes the kernel lock every mount made so far (a remount read-write of
// /usr/lib is refused inside), while the /config tmpfs made after it stays unmountable as on the device.
static void nest_user_namespace(const enter_plan *plan)
{
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) < 0) fail_entry(plan, "nested user namespace");
    if (map_root(0, 0) < 0) fail_entry(plan, "map root in the nested user namespace");
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) fail_entry(plan, "parent death signal");
}

// /config lives on a tmpfs, so "umount /config/" succeeds as on the device. A detached clone of
// that mount keeps the tmpfs alive after such an unmount without making the mount busy, so what
// the command wrote there is still copied back when the run ends.
struct config_mount {
    int underlying = -1; // the root's own /config folder
    int kept = -1;       // the tmpfs, through the detached clone
};

static void mount_config(const enter_plan *plan, config_mount *out)
{
    unique_fd below(open("/config", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!below.valid()) fail_entry(plan, "open /config");
    if (mount("tmpfs", "/config", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=64m") < 0)
        fail_entry(plan, "mount /config tmpfs");
    unique_fd top(open("/config", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top.valid() || fs_copy_tree_at(below.get(), top.get()) < 0) fail_entry(plan, "copy into /config");
    top.reset(); // an open file on the tmpfs would make the unmount fail with EBUSY
    unique_fd kept(
        static_cast<int>(syscall(SYS_open_tree, AT_FDCWD, "/config", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC)));
    if (!kept.valid()) fail_entry(plan, "keep the /config tmpfs");
    out->underlying = below.release();
    out->kept = kept.release();
}

static void copy_config_back(const config_mount *config)
{
    unique_fd from(openat(config->kept, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); // kept is an O_PATH handle
    if (!from.valid() || fs_clear_at(config->underlying) < 0 ||
        fs_copy_tree_at(from.get(), config->underlying) < 0)
        fprintf(stderr, "devsim: copying /config back: %s\n", strerror(errno));
}

static void drop_capabilities(const enter_plan *plan)
{
    for (int cap : DROPPED_CAPS) {
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) < 0)
            fail_entry(plan, "drop capability %d from the bounding set", cap);
    }
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) < 0)
        fail_entry(plan, "clear ambient capabilities");
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) < 0) fail_entry(plan, "capget");
    for (int cap : DROPPED_CAPS) {
        uint32_t bit = 1u << (cap % 32);
        data[cap / 32].effective &= ~bit;
        data[cap / 32].permitted &= ~bit;
        data[cap / 32].inheritable &= ~bit;
    }
    if (syscall(SYS_capset, &header, data) < 0) fail_entry(plan, "capset");
}

// The producer's segment, inside the run's own IPC namespace: state word at byte 4, image from byte 32.
static void create_shm(const enter_plan *plan)
{
    if (!plan->shm_image) return;
    int id = shmget(static_cast<key_t>(DEVSIM_SHM_KEY), plan->shm_size, IPC_CREAT | IPC_EXCL | 0666);
    if (id < 0) fail_entry(plan, "shmget 0x%x size %zu", DEVSIM_SHM_KEY, plan->shm_size);
    attached_shm seg(id);
    if (!seg.valid()) fail_entry(plan, "shmat");
    auto *base = static_cast<unsigned char *>(seg.get());
    memcpy(base + DEVSIM_SHM_STATE_OFFSET, &plan->shm_state, sizeof plan->shm_state);
    memcpy(base + DEVSIM_SHM_IMAGE_OFFSET, plan->shm_image->data(), plan->shm_image->size());
}

[[noreturn]] static void start_command(const enter_plan *plan)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    close(plan->report_fd);
    close(plan->go_fd);
    close(plan->stop_fd);
    clearenv();
    for (const std::string &e : plan->env)
        putenv(const_cast<char *>(e.c_str())); // lives until exit
    if (plan->body) {
        int code = (*plan->body)();
        fflush(nullptr); // _exit skips the stdio buffers
        _exit(code & 0xFF);
    }
    std::vector<char *> argv;
    for (const std::string &a : plan->argv)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // Nothing of the caller's but the standard streams reaches a device program.
    syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    execvp(argv[0], argv.data());
    fprintf(stderr, "devsim: cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(127);
}

static int status_code(int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 255;
}

// Signals that init receives from a process inside (busybox's reboot, halt and poweroff signal
// init) are reboot requests on a device; they are recorded, never obeyed. A sender outside the
// namespace, or the terminal's Ctrl-C, shows as pid 0 and is not a request.
static void record_init_signal(const signalfd_siginfo *si)
{
    char line[96];
    snprintf(line, sizeof line, "init signal %u from pid %u\n", si->ssi_signo, si->ssi_pid);
    fs_append(DEVSIM_REBOOT_LOG, line);
}

// The device model's SIGPWR when the power cut the run armed hits: every process of the namespace
// ends at once, as on a device whose power goes. pid 1 survives to copy /config back: the files
// keep what the kernel had at that moment, as after SIGKILL.
static bool is_power_cut(const signalfd_siginfo *si, bool armed)
{
    return armed && si->ssi_signo == SIGPWR && si->ssi_pid != 0;
}

// pid 1 of the run: waits for the command, then ends everything else in the namespace.
static int init_loop(int signal_fd, int stop_fd, pid_t command, bool power_cut_armed)
{
    int command_status = -1;
    bool killed = false;
    for (;;) {
        int status = 0;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            if (pid == command) command_status = status_code(status);
        }
        if (pid < 0 && errno == ECHILD) break;
        if (command_status >= 0 && !killed) {
            kill(-1, SIGKILL); // leftovers of the command; from pid 1 this reaches only the namespace
            killed = true;
            continue;
        }
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (poll(fds, killed ? 1 : 2, -1) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si{};
            bool got = read(signal_fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si);
            if (got && is_power_cut(&si, power_cut_armed)) {
                kill(-1, SIGKILL);
                killed = true;
            } else if (got && si.ssi_signo != SIGCHLD && si.ssi_pid != 0) {
                record_init_signal(&si);
            }
        }
        if (!killed && (fds[1].revents & (POLLIN | POLLHUP))) {
            kill(-1, SIGKILL);
            killed = true;
        }
    }
    return command_status >= 0 ? command_status : 128 + SIGKILL;
}

[[noreturn]] static void run_init(const enter_plan *plan)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) fail_entry(plan, "parent death signal");
    mount_host_parts(plan);
    pivot_into_root(plan);
    if (sethostname("devsim", 6) < 0) fail_entry(plan, "sethostname");
    nest_user_namespace(plan);
    config_mount config;
    mount_config(plan, &config);
    create_shm(plan);
    drop_capabilities(plan);

    sigset_t caught;
    sigemptyset(&caught);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGPWR}) {
        signal(sig, SIG_DFL); // an ignored signal would never reach the signalfd (nor the command)
        sigaddset(&caught, sig);
    }
    if (sigprocmask(SIG_BLOCK, &caught, nullptr) < 0) fail_entry(plan, "block signals");
    unique_fd signal_fd(signalfd(-1, &caught, SFD_CLOEXEC));
    if (!signal_fd.valid()) fail_entry(plan, "signalfd");

    report(plan->report_fd, ENTER_READY, 0, "");
    char go = 0;
    if (read(plan->go_fd, &go, 1) != 1 || go != 'G') _exit(125); // the runner refused or went away
    pid_t command = fork();
    if (command < 0) fail_entry(plan, "fork the command");
    if (command == 0) start_command(plan);
    close(plan->report_fd);
    close(plan->go_fd);
    int code = init_loop(signal_fd.get(), plan->stop_fd, command, plan->power_cut);
    copy_config_back(&config);
    _exit(code);
}

void enter_sandbox(const enter_plan *plan)
{
    // The runner's descriptors stay outside: its root folder descriptor, above all, would lead out
    // of the root once inside.
    for (int fd : plan->close_fds)
        close(fd);
    // Ctrl-C is the runner's to handle: it stops the run in order, so /config is copied back.
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP})
        signal(sig, SIG_IGN);
    pid_t runner = getppid();
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0 || getppid() != runner) _exit(125);
    int flags = CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWNET;
    if (unshare(flags) < 0) fail_entry(plan, "unshare");
    if (map_root(uid, gid) < 0) fail_entry(plan, "map root");
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) fail_entry(plan, "parent death signal");
    pid_t init = fork();
    if (init < 0) fail_entry(plan, "fork the init");
    if (init == 0) run_init(plan);
    report(plan->report_fd, ENTER_PID, init, "");
    close(plan->report_fd);
    close(plan->go_fd);
    close(plan->stop_fd);
    int status = 0;
    while (waitpid(init, &status, 0) < 0) {
        if (errno != EINTR) _exit(125);
    }
    _exit(status_code(status));
}

// The steps of an entry that a machine may refuse (user namespaces off or limited, no mounts in
// them), each tried once in a throwaway process.
int enter_probe(void)
{
    uid_t uid = getuid();
    gid_t gid = getgid();
    int flags = CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWNET;
    if (unshare(flags) < 0 || map_root(uid, gid) < 0) return -1;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) return -1;
    if (mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) < 0) return -1; // this process's view only
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) < 0 || map_root(0, 0) < 0) return -1;
    return mount("tmpfs", "/tmp", "tmpfs", 0, nullptr);
}
