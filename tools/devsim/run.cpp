// devsim run: enters a root, checks from outside that the entry worked, and watches the command:
// the syslog collector, the IPC listeners, the key presses, reboot requests and the time-out.
#include "tools/devsim/devsim.h"
#include "tools/devsim/devsim_int.h"

#include "platform/scoped.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Runs one command inside a device root and reports what it did there. devsim_run locks the root,
// binds the sockets, records the flash and the log sizes, forks the sandbox, checks the entered
// process from outside and only then writes the byte that lets it go on. watch_command polls until
// the child ends, and fill_summary compares the root with the recorded state. Sockets and baseline
// must exist before the command can send or write anything. The structs watch, run_pipes and
// run_state carry the shared state, and their unique_fd members close what they own.
inline constexpr size_t IPC_DATAGRAM_MAX = 2068;   // 20-byte header and up to 2048 bytes of data
// Counted from run_state::stop_sent; once it has passed, watch_command stops waiting and sends
// SIGKILL to init.
inline constexpr int STOP_WAIT_MS = 5000;          // after a stop, how long init may take to end
// The poll time-out in watch_command, and so the granularity of a quiet run: a timed key, the end
// of the command or the time-out is noticed up to about 20 ms late.
inline constexpr int TICK_MS = 20;

// Monotonic, so setting the wall clock cannot shorten or stretch a key delay, the reboot grace or
// the time-out. Only the difference of two values means anything.
static double now_s(void)
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int devsim_key_parse(const char *text, devsim_key *out)
{
    const char *at = strchr(text, '@');
    if (!at || at == text) return -1;
    char *end = nullptr;
    long code = strtol(text, &end, 10);
    // The number must reach exactly to the '@', so "12x@3" fails. The upper bound is what fits the
    // 16-bit code field that send_key writes.
    if (end != at || code < 0 || code > 0xFFFF) return -1;
    out->code = static_cast<int>(code);
    static const char WHEN[] = "when-log-matches:";
    if (strncmp(at + 1, WHEN, sizeof WHEN - 1) == 0) {
        out->when_log = at + 1 + sizeof WHEN - 1;
        out->at_s = -1;
        return out->when_log.empty() ? -1 : 0;
    }
    double at_s = strtod(at + 1, &end);
    // Written as !(at_s >= 0) so that NaN, which strtod accepts as text, is refused along with
    // negative times.
    if (end == at + 1 || *end != '\0' || !(at_s >= 0)) return -1;
    out->at_s = at_s;
    out->when_log.clear();
    return 0;
}

// A datagram socket bound at a path inside the root; the stale file of an earlier run is replaced.
static int bind_datagram(const std::string &path)
{
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The size includes the terminating NUL, so a path of exactly sizeof sun_path characters is
    // already too long. A deeply nested root can reach this limit.
    if (path.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "devsim run: socket path too long: %s\n", path.c_str());
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    unique_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return -1;
    // bind fails with EADDRINUSE when the path exists, even if no process has that socket open any
    // more.
    unlink(path.c_str());
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 || chmod(path.c_str(), 0777) < 0) {
        fprintf(stderr, "devsim run: bind %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    // Ownership passes to the caller; the earlier returns let unique_fd close the socket.
    return fd.release();
}

struct listener {
    int id;
    unique_fd fd;
};

// A key of the options with its own mark, so that each is sent at most once even if its log text
// appears again.
struct pending_key {
    devsim_key key;
    bool sent = false;
};

// Everything the runner watches while the command runs.
struct watch {
    std::string root;
    unique_fd syslog_fd;
    std::vector<listener> listeners;
    unique_fd fifo_fd;
    std::vector<pending_key> keys;
    // Set by watch_command, not by watch_open: key delays count from when the command is let go,
    // not from the set-up.
    double started = 0;
    int notices = 0;
};

// Must run before start_sandbox, so that the first messages of the command find a bound socket and
// queue there. It may fail half way; the caller then calls watch_close, which copes with members
// that were never opened.
static int watch_open(watch *w, const devsim_run_options *opts)
{
    w->syslog_fd.reset(bind_datagram(fs_join(w->root, "/dev/log")));
    if (!w->syslog_fd.valid()) return -1;
    for (int id : opts->listeners) {
        char inside[32];
        snprintf(inside, sizeof inside, "/var/ipc/%d", id);
        listener l {id, unique_fd(bind_datagram(fs_join(w->root, inside)))};
        if (!l.fd.valid()) return -1;
        w->listeners.push_back(std::move(l));
    }
    for (const devsim_key &k : opts->keys) w->keys.push_back({k, false});
    if (w->keys.empty()) return 0;
    // Held open read-write, so presses queue in the FIFO until the program reads them.
    std::string fifo = fs_join(w->root, DEVSIM_KEY_FIFO);
    // Opening a FIFO for writing only with O_NONBLOCK would fail with ENXIO while no reader has it
    // open, and here the program has not even started.
    w->fifo_fd.reset(open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!w->fifo_fd.valid()) {
        fprintf(stderr, "devsim run: open %s: %s\n", fifo.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

// Little-endian byte by byte, whatever the byte order of this machine: 0x0102 is stored as 02 01.
static void put_u16(unsigned char *p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

static void put_u32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// A press and a release, as the device's 32-bit input events: seconds, microseconds, type, code, value.
static void send_key(watch *w, int code)
{
    unsigned char events[2 * DEVSIM_KEY_EVENT_LEN] {};
    timespec t {};
    clock_gettime(CLOCK_REALTIME, &t);
    // The first round writes value 1 (press), the second value 0 (release), both with the same
    // time stamp. Each event takes 16 bytes: two 32-bit times at 0 and 4, type at 8, code at 10
    // and value at 12.
    for (int i = 0; i < 2; ++i) {
        unsigned char *e = events + i * DEVSIM_KEY_EVENT_LEN;
        put_u32(e, static_cast<uint32_t>(t.tv_sec));
        put_u32(e + 4, static_cast<uint32_t>(t.tv_nsec / 1000));
        put_u16(e + 8, 1);   // EV_KEY
        put_u16(e + 10, static_cast<uint16_t>(code));
        put_u32(e + 12, i == 0 ? 1u : 0u);
    }
    // Both events go in one write, so a reader does not get a press whose release failed
    // separately.
    if (write(w->fifo_fd.get(), events, sizeof events) != static_cast<ssize_t>(sizeof events))
        fprintf(stderr, "devsim run: key %d: %s\n", code, strerror(errno));
}

// Called with a syslog message for each one received, and with null on each pass of watch_collect.
// Timed keys can fall due on either call; a key waiting for log text needs a message, so null
// leaves it pending.
static void send_due_keys(watch *w, const char *message)
{
    double elapsed = now_s() - w->started;
    for (pending_key &k : w->keys) {
        if (k.sent) continue;
        bool due = k.key.when_log.empty() ? elapsed >= k.key.at_s
                                          : (message && strstr(message, k.key.when_log.c_str()));
        if (!due) continue;
        // Marked before the write, so a press that fails is reported once and not retried on every
        // tick.
        k.sent = true;
        send_key(w, k.key.code);
    }
}

// One message a line, as received ("<43>Jan  1 00:00:00 upgrader[7]: ..."), inner line ends blanked.
static void collect_syslog(watch *w)
{
    char buf[8192];
    // The socket is non-blocking, so the loop drains what has queued and ends when recv fails with
    // EAGAIN. A result of 0 is an empty datagram and not the end, hence the test for n < 0 only.
    for (;;) {
        ssize_t n = recv(w->syslog_fd.get(), buf, sizeof buf - 1, 0);
        if (n < 0) return;
        while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\0')) --n;
        buf[n] = '\0';
        // Inner NULs are blanked too; otherwise std::string(buf) and the strstr in send_due_keys
        // would stop at the first one and lose the rest of the message.
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n' || buf[i] == '\0') buf[i] = ' ';
        }
        fs_append(fs_join(w->root, DEVSIM_SYSLOG_LOG), std::string(buf) + "\n");
        send_due_keys(w, buf);
    }
}

// The casts come before the shifts: an unsigned char promotes to int, and shifting a value of 128
// or more left by 24 would not fit a signed int.
static uint32_t get_u32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// "ipc 2 len=20 type=4 src=6 p1=2 p2=0", then the data bytes in hex when there are any.
static void collect_ipc(watch *w, listener *l)
{
    unsigned char buf[IPC_DATAGRAM_MAX + 1];
    for (;;) {
        ssize_t n = recv(l->fd.get(), buf, sizeof buf, 0);
        if (n < 0) return;
        // Counts every datagram, short ones included, so ipc_notices agrees with the lines this
        // run adds to the log.
        ++w->notices;
        char line[160];
        if (n < 20) {
            snprintf(line, sizeof line, "ipc %d short datagram of %zd bytes\n", l->id, n);
            fs_append(fs_join(w->root, DEVSIM_IPC_LOG), line);
            continue;
        }
        // The len printed is the one the header states, while the data below is cut by n, the
        // bytes really received; the log shows it when the two disagree. The other four fields are
        // signed, so 0xFFFFFFFF prints as -1.
        snprintf(line, sizeof line, "ipc %d len=%u type=%d src=%d p1=%d p2=%d", l->id, get_u32(buf),
                 static_cast<int32_t>(get_u32(buf + 4)), static_cast<int32_t>(get_u32(buf + 8)),
                 static_cast<int32_t>(get_u32(buf + 12)), static_cast<int32_t>(get_u32(buf + 16)));
        std::string text = line;
        if (n > 20) text += " data=";
        // Data starts right after the header. A datagram of 22 bytes ending in 0a ff adds "
        // data=0aff"; one of exactly 20 bytes adds nothing.
        for (ssize_t i = 20; i < n; ++i) {
            char hex[4];
            snprintf(hex, sizeof hex, "%02x", buf[i]);
            text += hex;
        }
        fs_append(fs_join(w->root, DEVSIM_IPC_LOG), text + "\n");
    }
}

// One pass over the sockets, waiting up to timeout_ms for something to arrive. A time-out and a
// failed or interrupted poll are treated alike: only the timed keys are looked at, and the next
// pass polls again.
static void watch_collect(watch *w, int timeout_ms)
{
    std::vector<pollfd> fds;
    // Syslog stays at index 0 and listener i at i + 1; the loops below rely on that order.
    fds.push_back({w->syslog_fd.get(), POLLIN, 0});
    for (listener &l : w->listeners) fds.push_back({l.fd.get(), POLLIN, 0});
    if (poll(fds.data(), fds.size(), timeout_ms) <= 0) {
        send_due_keys(w, nullptr);
        return;
    }
    if (fds[0].revents & POLLIN) collect_syslog(w);
    for (size_t i = 0; i < w->listeners.size(); ++i) {
        if (fds[i + 1].revents & POLLIN) collect_ipc(w, &w->listeners[i]);
    }
    send_due_keys(w, nullptr);
}

// Also used after a failed watch_open. The socket files are removed, since a path without an open
// socket would only refuse senders. The key FIFO belongs to the root and stays; only the
// descriptor is closed.
static void watch_close(watch *w)
{
    w->syslog_fd.reset();
    unlink(fs_join(w->root, "/dev/log").c_str());
    for (listener &l : w->listeners) {
        l.fd.reset();
        char inside[32];
        snprintf(inside, sizeof inside, "/var/ipc/%d", l.id);
        unlink(fs_join(w->root, inside).c_str());
    }
    w->fifo_fd.reset();
}

// What the summary compares against: the flash before the run and where the logs ended.
struct before_run {
    std::vector<unsigned char> mtd[DEVSIM_MTD_COUNT];
    long long reboot_log = 0;
    long long devices_log = 0;
};

static std::string mtd_path(const std::string &root, int id)
{
    char inside[32];
    snprintf(inside, sizeof inside, "/dev/mtd%d", id);
    return fs_join(root, inside);
}

// Has to run while the root is locked and before the sandbox starts, or changes made by the
// command would slip into the baseline. A negative log size counts as an empty log, so every later
// line is taken as new.
static void take_before(const std::string &root, before_run *b)
{
    for (int i = 0; i < DEVSIM_MTD_COUNT; ++i) fs_read_bytes(mtd_path(root, i), &b->mtd[i]);
    b->reboot_log = fs_size(fs_join(root, DEVSIM_REBOOT_LOG));
    b->devices_log = fs_size(fs_join(root, DEVSIM_DEVICES_LOG));
    if (b->reboot_log < 0) b->reboot_log = 0;
    if (b->devices_log < 0) b->devices_log = 0;
}

// Gives the lines added since offset, without their line ends. For "a\nb\n" and offset 2 the
// result is just "b": a final line end adds no empty entry, and a last line without one is still
// returned. A log that did not grow, or cannot be read, gives none.
static std::vector<std::string> lines_after(const std::string &path, long long offset)
{
    std::vector<std::string> lines;
    std::string text;
    if (!fs_read(path, &text) || static_cast<long long>(text.size()) <= offset) return lines;
    size_t pos = static_cast<size_t>(offset);
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// Both buffers must hold at least len bytes; fill_summary passes the shorter of the two sizes.
static uint64_t differing_bytes(const unsigned char *a, const unsigned char *b, size_t len)
{
    const size_t CHUNK = 4096;   // most of a partition is unchanged: compare whole chunks first
    uint64_t count = 0;
    for (size_t at = 0; at < len; at += CHUNK) {
        size_t n = len - at < CHUNK ? len - at : CHUNK;
        if (memcmp(a + at, b + at, n) == 0) continue;
        for (size_t k = 0; k < n; ++k) count += a[at + k] != b[at + k];
    }
    return count;
}

// Call it after the command has ended, so that the logs and the flash files have stopped changing.
// Lines and sizes of earlier runs in the same root are left out by means of the before_run
// offsets.
static void fill_summary(const std::string &root, const before_run *b, devsim_run_result *out)
{
    out->reboot_requests = lines_after(fs_join(root, DEVSIM_REBOOT_LOG), b->reboot_log);
    out->violations = 0;
    for (const std::string &line : lines_after(fs_join(root, DEVSIM_DEVICES_LOG), b->devices_log)) {
        if (line.find(" violation ") != std::string::npos) ++out->violations;
    }
    out->mtd_changes.clear();
    for (int i = 0; i < DEVSIM_MTD_COUNT; ++i) {
        std::vector<unsigned char> now;
        fs_read_bytes(mtd_path(root, i), &now);
        const std::vector<unsigned char> &was = b->mtd[i];
        size_t common = now.size() < was.size() ? now.size() : was.size();
        // Bytes by which the file grew or shrank count as changed. A partition of 65536 bytes cut
        // to 65530, with 4 differing bytes in the common part, is listed with 6 + 4 = 10.
        uint64_t bytes = now.size() > was.size() ? now.size() - was.size() : was.size() - now.size();
        bytes += differing_bytes(now.data(), was.data(), common);
        if (bytes > 0) out->mtd_changes.push_back({i, bytes});
    }
}

static bool same_namespace(pid_t pid, const char *ns)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/ns/%s", static_cast<int>(pid), ns);
    std::string own = std::string("/proc/self/ns/") + ns;
    struct stat theirs {}, ours {};
    if (stat(path, &theirs) < 0 || stat(own.c_str(), &ours) < 0) return true;   // unknown counts as same
    // Two namespace files name the same namespace exactly when inode and device are both equal.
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
    const unsigned long long dropped = 1ull << 22 | 1ull << 16 | 1ull << 25;   // SYS_BOOT, SYS_MODULE, SYS_TIME
    // The bounding and inheritable sets are tested as well as the effective one, because a process
    // could regain a capability from them through exec. The mask is 0x2410000; a CapBnd of
    // 000001fffdbeffff has none of its bits and passes, while 000001ffffffffff is refused.
    for (const char *set : SETS) {
        size_t at = status.find(set);
        if (at == std::string::npos) return true;
        unsigned long long caps = strtoull(status.c_str() + at + strlen(set), nullptr, 16);
        if (caps & dropped) return true;
    }
    return false;
}

// The check from outside: the process about to start the command must be in new namespaces of
// every kind and hold none of the dropped capabilities; otherwise the command does not run.
static int verify_entered(pid_t init, char *why, size_t why_len)
{
    static const char *const KINDS[] = {"user", "mnt", "pid", "ipc", "uts", "net"};
    for (const char *kind : KINDS) {
        if (same_namespace(init, kind)) {
            snprintf(why, why_len, "the entered process shares the %s namespace of this machine", kind);
            return -1;
        }
    }
    if (holds_dropped_caps(init)) {
        snprintf(why, why_len, "the entered process still holds CAP_SYS_BOOT, CAP_SYS_MODULE or CAP_SYS_TIME");
        return -1;
    }
    return 0;
}

// Built from nothing rather than inherited, so variables of the calling shell do not change a run.
// /sbin comes first in PATH, which lets scripts find the fake reboot there. Entries from the
// options are appended last.
static std::vector<std::string> command_env(const devsim_run_options *opts)
{
    std::vector<std::string> env = {"PATH=/sbin:/bin", "HOME=/", "LANG=C"};
    if (const char *term = getenv("TERM")) env.push_back(std::string("TERM=") + term);
    // Zero is a real value and is passed on; a negative scale leaves the variable out.
    if (opts->time_scale >= 0) {
        char scale[64];
        snprintf(scale, sizeof scale, "DEVSIM_TIME_SCALE=%g", opts->time_scale);
        env.push_back(scale);
    }
    // LeakSanitizer stops the world with ptrace, which a PID namespace's init may not allow.
    const char *asan = getenv("ASAN_OPTIONS");
    // Sanitizer options are read left to right and the last one wins, so detect_leaks=0 goes at
    // the end: "halt_on_error=1" becomes "halt_on_error=1:detect_leaks=0".
    env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
    if (const char *ubsan = getenv("UBSAN_OPTIONS")) env.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
    for (const std::string &e : opts->env) env.push_back(e);
    return env;
}

// A pipe may deliver the struct in pieces, so this reads until all of it has arrived. End of file
// before that means the writer is gone, and gives -1.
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

// Returns 1 when the process has ended, 0 when WNOHANG finds it still running, and -1 on an error;
// code is set only for 1. An exit gives its status and a signal 128 plus its number, as a shell
// does, so SIGKILL gives 137.
static int wait_status(pid_t pid, int flags, int *code)
{
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, flags)) < 0 && errno == EINTR) {
    }
    if (r <= 0) return static_cast<int>(r);
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return 1;
}

// Three pipes with one direction each: reports come from the sandbox, one byte on go releases the
// command, and closing stop_write asks for the end.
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

// Waits for the init to report; returns its host pid, or -1 with the reason printed.
static pid_t await_ready(run_pipes *p)
{
    enter_report r {};
    if (read_report(p->report_read.get(), &r) < 0) {
        fprintf(stderr, "devsim run: the sandbox did not start\n");
        return -1;
    }
    if (r.kind == ENTER_ERROR) {
        fprintf(stderr, "devsim run: entering the root: %s\n", r.text);
        return -1;
    }
    // Saved now because the second report is read into the same struct. The first one carries the
    // pid and the second says whether the rest of the entry worked.
    pid_t init = r.value;
    if (r.kind != ENTER_PID || read_report(p->report_read.get(), &r) < 0) {
        fprintf(stderr, "devsim run: the sandbox did not start\n");
        return -1;
    }
    if (r.kind == ENTER_ERROR) {
        fprintf(stderr, "devsim run: entering the root: %s\n", r.text);
        return -1;
    }
    return init;
}

struct run_state {
    pid_t child = -1;       // the runner's child, which waits for init
    pid_t init = -1;        // pid 1 of the run, as this machine numbers it
    double reboot_seen = -1;
    double stop_sent = -1;
    bool killed = false;
    // Size of the reboot log before the run, so that requests left by earlier runs are not taken
    // for new ones.
    long long reboot_size = 0;
};

// Only the first call has an effect. The end of file reaches init only if no other copy of
// stop_write stays open, which is why start_sandbox closes the one in the child.
static void request_stop(run_pipes *p, run_state *s)
{
    if (s->stop_sent >= 0) return;
    p->stop_write.reset();   // end of file tells init to end the run
    s->stop_sent = now_s();
}

// Watches until the command has ended; decides on reboots and the time-out.
static int watch_command(watch *w, const devsim_run_options *opts, run_pipes *p, run_state *s,
                         devsim_run_result *out)
{
    w->started = now_s();
    std::string reboot_log = fs_join(w->root, DEVSIM_REBOOT_LOG);
    for (;;) {
        watch_collect(w, TICK_MS);
        int code = 0;
        // Checked before anything else: a command that ends by itself during the reboot grace
        // reports its own exit status, with rebooted still false and the request still listed in
        // the summary.
        if (wait_status(s->child, WNOHANG, &code) > 0) {
            out->status = code;
            return 0;
        }
        double now = now_s();
        if (s->reboot_seen < 0 && fs_size(reboot_log) > s->reboot_size) {
            s->reboot_seen = now;
            if (!opts->quiet) fprintf(stderr, "devsim: reboot requested\n");
        }
        // The grace lets the command finish what it does after asking for a reboot. Both this test
        // and the next need stop_sent to be unset, so the first reason stands and a run is never
        // both rebooted and timed out.
        if (s->reboot_seen >= 0 && now - s->reboot_seen >= opts->reboot_grace_s && s->stop_sent < 0) {
            out->rebooted = true;
            request_stop(p, s);
        }
        // A timeout_s of zero or less means no limit.
        if (opts->timeout_s > 0 && now - w->started >= opts->timeout_s && s->stop_sent < 0) {
            out->timed_out = true;
            request_stop(p, s);
        }
        if (s->stop_sent >= 0 && !s->killed && (now - s->stop_sent) * 1000 >= STOP_WAIT_MS) {
            // Killing pid 1 of a PID namespace makes the kernel kill everything else in it. The
            // loop goes on until the child has been reaped.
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
    enter_spec spec;
    spec.root = root;
    spec.report_fd = p->report_write.get();
    spec.go_fd = p->go_read.get();
    spec.stop_fd = p->stop_read.get();
    // A flock belongs to the open file that fork shares, so a copy of lock_fd surviving in the run
    // would keep the root locked after the runner is done.
    spec.close_fds = {p->stop_read.get(), lock_fd, w->syslog_fd.get()};
    for (listener &l : w->listeners) spec.close_fds.push_back(l.fd.get());
    if (w->fifo_fd.valid()) spec.close_fds.push_back(w->fifo_fd.get());
    spec.env = command_env(opts);
    spec.argv = opts->argv;
    spec.body = opts->body ? &opts->body : nullptr;
    spec.shm_image = image;
    spec.shm_size = shm_size;
    spec.shm_state = opts->shm_state;
    fflush(nullptr);   // the child must not write this process's buffered output again
    s->child = fork();
    if (s->child < 0) return -1;
    if (s->child == 0) {
        p->report_read.reset();
        p->go_write.reset();
        p->stop_write.reset();
        enter_sandbox(&spec);
    }
    // These copies must go: while the parent holds report_write, read_report would never see end
    // of file when the sandbox dies early.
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
    // A need beyond 32 MiB is used as it is, without rounding. Sizes chosen here are never below
    // need, so the test below can fail only for an explicit size.
    size_t need = DEVSIM_SHM_IMAGE_OFFSET + image->size();
    *size = opts->shm_size ? opts->shm_size : (need <= 0x1000000 ? 0x1000000 : need <= 0x2000000 ? 0x2000000 : need);
    if (*size < need) {
        fprintf(stderr, "devsim run: --shm-size %zu is smaller than the package needs (%zu)\n", *size, need);
        return -1;
    }
    return 0;
}

// The lock lasts as long as the returned descriptor is open, so even a killed runner leaves none
// behind; the file itself stays. It does not wait: a second run in the same root fails at once.
static int lock_root(const std::string &root)
{
    std::string path = fs_join(root, "/var/run/devsim.lock");
    unique_fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valid() || flock(fd.get(), LOCK_EX | LOCK_NB) < 0) {
        fprintf(stderr, "devsim run: %s is in use by another run (or not writable)\n", root.c_str());
        return -1;
    }
    return fd.release();
}

static void finish_failed_start(run_state *s)
{
    // The guard matters: init is -1 when no pid was reported, and kill(-1) would signal every
    // process this user may signal.
    if (s->init > 0) kill(s->init, SIGKILL);
    int code = 0;
    if (s->child > 0) wait_status(s->child, 0, &code);
}

int devsim_run(const devsim_run_options *opts, devsim_run_result *out)
{
    *out = devsim_run_result {};
    char real[PATH_MAX];
    if (!realpath(opts->root.c_str(), real) || access(fs_join(real, DEVSIM_MARKER).c_str(), F_OK) < 0) {
        fprintf(stderr, "devsim run: %s is not a device root (devsim create makes one)\n", opts->root.c_str());
        return -1;
    }
    if (!opts->body && opts->argv.empty()) {
        fprintf(stderr, "devsim run: no command\n");
        return -1;
    }
    std::string root = real;
    // Declared before the watch and the pipes, so it is destroyed after them and the root stays
    // locked until the sockets are gone.
    unique_fd lock(lock_root(root));
    if (!lock.valid()) return -1;
    std::vector<unsigned char> image;
    size_t shm_size = 0;
    if (load_shm_image(opts, &image, &shm_size) < 0) return -1;
    watch w;
    w.root = root;
    if (watch_open(&w, opts) < 0) {
        watch_close(&w);
        return -1;
    }
    before_run before;
    take_before(root, &before);
    run_pipes pipes;
    run_state state;
    state.reboot_size = before.reboot_log;
    int rc = start_sandbox(opts, root, &w, &pipes, opts->shm_package.empty() ? nullptr : &image, shm_size,
                           lock.get(), &state);
    if (rc == 0) state.init = await_ready(&pipes);
    char why[160] = "";
    // The order of the tests counts: verify_entered needs a real pid. It alone fills why; failures
    // in await_ready have printed their own reason.
    if (rc < 0 || state.init <= 0 || verify_entered(state.init, why, sizeof why) < 0) {
        if (why[0]) fprintf(stderr, "devsim run: refusing to run: %s\n", why);
        finish_failed_start(&state);
        watch_close(&w);
        return -1;
    }
    // Until this byte arrives the command has not started, so a failed check above costs nothing
    // but the set-up.
    if (write(pipes.go_write.get(), "G", 1) != 1) {
        finish_failed_start(&state);
        watch_close(&w);
        return -1;
    }
    watch_command(&w, opts, &pipes, &state, out);
    // Datagrams sent just before the exit can still be queued, since the last poll came before the
    // child was seen to end. The notice count is taken after this pass for the same reason.
    watch_collect(&w, 0);   // what arrived during the last moments
    out->ipc_notices = w.notices;
    watch_close(&w);
    fill_summary(root, &before, out);
    return 0;
}

void devsim_print_summary(FILE *out, const devsim_run_result *r)
{
    // A stopped run has an exit status too, but it only reflects the stop, so the reason is
    // printed in its place.
    if (r->rebooted)
        fprintf(out, "result: rebooted\n");
    else if (r->timed_out)
        fprintf(out, "result: timed out\n");
    else
        fprintf(out, "result: exit status %d\n", r->status);
    fprintf(out, "reboot requests: %zu\n", r->reboot_requests.size());
    for (const std::string &line : r->reboot_requests) fprintf(out, "  %s\n", line.c_str());
    fprintf(out, "ipc notices: %d\n", r->ipc_notices);
    fprintf(out, "mtd changed:");
    if (r->mtd_changes.empty()) fprintf(out, " none");
    for (const devsim_mtd_change &c : r->mtd_changes)
        fprintf(out, " mtd%d %llu bytes;", c.id, static_cast<unsigned long long>(c.bytes));
    fprintf(out, "\nviolations: %d\n", r->violations);
}

// Tries the kinds that verify_entered checks, in a child, because unshare would otherwise move the
// calling process itself. _exit keeps the child from flushing buffers it inherited from the
// parent.
static int probe_namespaces(void)
{
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int flags = CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWNET;
        _exit(unshare(flags) == 0 ? 0 : 1);
    }
    int code = 1;
    wait_status(pid, 0, &code);
    return code == 0 ? 0 : -1;
}

// The variable is read on each call, so setting it to 1 takes effect even after the cached answer
// was yes; other values are ignored. The dash and busybox paths are those make_bin copies from, so
// the two lists have to change together.
bool devsim_available(void)
{
    const char *no = getenv("UPGRADER_NO_SANDBOX");
    if (no && strcmp(no, "1") == 0) return false;
    static int answer = -1;   // the machine does not change during a process
    if (answer < 0) {
        bool tools = (access("/usr/bin/dash", X_OK) == 0 || access("/bin/dash", X_OK) == 0) &&
                     (access("/usr/bin/busybox", X_OK) == 0 || access("/bin/busybox", X_OK) == 0);
        answer = tools && probe_namespaces() == 0 ? 1 : 0;
    }
    return answer == 1;
}
