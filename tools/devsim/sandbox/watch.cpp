// What the runner watches while a command runs: the syslog collector on /dev/log, the IPC
// listeners, the key presses into the keypad FIFO, and the status line on a terminal.
#include "tools/devsim/sandbox/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

inline constexpr size_t IPC_DATAGRAM_MAX = 2068; // 20-byte header and up to 2048 bytes of data

double devsim_now_s(void)
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int devsim_key_parse(const char *text, devsim_key *out)
{
    const char *at = strchr(text, '@');
    if (!at || at == text) return -1;
    char *end = nullptr;
    long code = strtol(text, &end, 10);
    if (end != at || code < 0 || code > 0xFFFF) return -1;
    out->code = static_cast<int>(code);
    static const char WHEN[] = "when-log-matches:";
    if (strncmp(at + 1, WHEN, sizeof WHEN - 1) == 0) {
        out->when_log = at + 1 + sizeof WHEN - 1;
        out->at_s = -1;
        return out->when_log.empty() ? -1 : 0;
    }
    double at_s = strtod(at + 1, &end);
    if (end == at + 1 || *end != '\0' || !(at_s >= 0)) return -1;
    out->at_s = at_s;
    out->when_log.clear();
    return 0;
}

static int bind_in_root(int root_fd, const char *inside)
{
    int fd = root_bind_datagram(root_fd, inside);
    if (fd < 0) fprintf(stderr, "devsim run: bind %s: %s\n", inside, strerror(errno));
    return fd;
}

int watch_open(watch *w, const devsim_run_options *opts)
{
    w->syslog_fd.reset(bind_in_root(w->root_fd, "/dev/log"));
    if (!w->syslog_fd.valid()) return -1;
    for (int id : opts->listeners) {
        char inside[32];
        snprintf(inside, sizeof inside, "/var/ipc/%d", id);
        watch_listener l{id, unique_fd(bind_in_root(w->root_fd, inside))};
        if (!l.fd.valid()) return -1;
        w->listeners.push_back(std::move(l));
    }
    for (const devsim_key &k : opts->keys)
        w->keys.push_back({k, false});
    if (w->keys.empty()) return 0;
    // Held open read-write, so presses queue in the FIFO until the program reads them.
    w->fifo_fd.reset(root_open(w->root_fd, DEVSIM_KEY_FIFO, O_RDWR | O_NONBLOCK, 0));
    struct stat st {};
    if (!w->fifo_fd.valid() || fstat(w->fifo_fd.get(), &st) < 0 || !S_ISFIFO(st.st_mode)) {
        fprintf(stderr, "devsim run: %s is not a FIFO\n", DEVSIM_KEY_FIFO);
        return -1;
    }
    return 0;
}

static void put_u16(unsigned char *p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

static void put_u32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// A press and a release, as the device's 32-bit input events: seconds, microseconds, type, code, value.
static void key_events(int code, unsigned char (&events)[2 * DEVSIM_KEY_EVENT_LEN])
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    for (int i = 0; i < 2; ++i) {
        unsigned char *e = events + i * DEVSIM_KEY_EVENT_LEN;
        put_u32(e, static_cast<uint32_t>(t.tv_sec));
        put_u32(e + 4, static_cast<uint32_t>(t.tv_nsec / 1000));
        put_u16(e + 8, 1); // EV_KEY
        put_u16(e + 10, static_cast<uint16_t>(code));
        put_u32(e + 12, i == 0 ? 1u : 0u);
    }
}

static void send_key(watch *w, int code)
{
    unsigned char events[2 * DEVSIM_KEY_EVENT_LEN];
    key_events(code, events);
    if (write(w->fifo_fd.get(), events, sizeof events) != static_cast<ssize_t>(sizeof events))
        fprintf(stderr, "devsim run: key %d: %s\n", code, strerror(errno));
}

int devsim_press_key(const char *root, int code)
{
    // Non-blocking: with nobody reading the keypad the open fails (ENXIO) instead of waiting.
    int fd = devsim_root_open(root, DEVSIM_KEY_FIFO, O_WRONLY | O_NONBLOCK, 0);
    if (fd < 0) return -1;
    unique_fd owner(fd);
    struct stat st {};
    if (fstat(fd, &st) < 0 || !S_ISFIFO(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    unsigned char events[2 * DEVSIM_KEY_EVENT_LEN];
    key_events(code, events);
    return write(fd, events, sizeof events) == static_cast<ssize_t>(sizeof events) ? 0 : -1;
}

static void send_due_keys(watch *w, const char *message)
{
    double elapsed = devsim_now_s() - w->started;
    for (watch_key &k : w->keys) {
        if (k.sent) continue;
        bool due = k.key.when_log.empty() ? elapsed >= k.key.at_s
                                          : (message && strstr(message, k.key.when_log.c_str()));
        if (!due) continue;
        k.sent = true;
        send_key(w, k.key.code);
    }
}

// Appends text to the record file inside, opened once for the run. One write a line, so a line is in
// the file as soon as it is collected.
static void watch_append(watch *w, unique_fd *log, const char *inside, const std::string &text)
{
    if (!log->valid()) log->reset(root_open_append(w->root_fd, inside));
    if (log->valid()) fs_write_all(log->get(), text.data(), text.size());
}

// One message a line, as received ("<43>Jan  1 00:00:00 upgrader[7]: ..."), inner line ends blanked.
// What is queued is taken in one go and written with one write: the socket queues only a few
// datagrams, and a program that logs fast waits for the collector whenever the queue is full.
static void collect_syslog(watch *w)
{
    static constexpr size_t BATCH = 64;
    char buf[8192];
    for (bool more = true; more;) {
        std::vector<std::string> messages;
        while (messages.size() < BATCH) {
            ssize_t n = recv(w->syslog_fd.get(), buf, sizeof buf - 1, 0);
            if (n < 0) {
                more = false;
                break;
            }
            while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\0'))
                --n;
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] == '\n' || buf[i] == '\0') buf[i] = ' ';
            }
            messages.emplace_back(buf, static_cast<size_t>(n));
        }
        std::string lines;
        for (const std::string &m : messages)
            lines.append(m).push_back('\n');
        if (!lines.empty()) watch_append(w, &w->syslog_log, DEVSIM_SYSLOG_LOG, lines);
        for (const std::string &m : messages)
            send_due_keys(w, m.c_str());
    }
}

static uint32_t get_u32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// "ipc 2 len=20 type=4 src=6 p1=2 p2=0", then the data bytes in hex when there are any.
static void collect_ipc(watch *w, watch_listener *l)
{
    unsigned char buf[IPC_DATAGRAM_MAX + 1];
    for (;;) {
        ssize_t n = recv(l->fd.get(), buf, sizeof buf, 0);
        if (n < 0) return;
        ++w->notices;
        char line[160];
        if (n < 20) {
            snprintf(line, sizeof line, "ipc %d short datagram of %zd bytes\n", l->id, n);
            watch_append(w, &w->ipc_log, DEVSIM_IPC_LOG, line);
            continue;
        }
        snprintf(line, sizeof line, "ipc %d len=%u type=%d src=%d p1=%d p2=%d", l->id, get_u32(buf),
                 static_cast<int32_t>(get_u32(buf + 4)), static_cast<int32_t>(get_u32(buf + 8)),
                 static_cast<int32_t>(get_u32(buf + 12)), static_cast<int32_t>(get_u32(buf + 16)));
        std::string text = line;
        if (n > 20) text += " data=";
        for (ssize_t i = 20; i < n; ++i) {
            char hex[4];
            snprintf(hex, sizeof hex, "%02x", buf[i]);
            text += hex;
        }
        watch_append(w, &w->ipc_log, DEVSIM_IPC_LOG, text + "\n");
    }
}

void watch_collect(watch *w, int timeout_ms, int wake_fd)
{
    std::vector<pollfd> fds;
    fds.push_back({w->syslog_fd.get(), POLLIN, 0});
    for (watch_listener &l : w->listeners)
        fds.push_back({l.fd.get(), POLLIN, 0});
    fds.push_back({wake_fd, POLLIN, 0}); // a negative descriptor is skipped by poll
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

void watch_close(watch *w)
{
    if (w->syslog_fd.valid()) root_unlink(w->root_fd, "/dev/log");
    w->syslog_fd.reset();
    for (watch_listener &l : w->listeners) {
        char inside[32];
        snprintf(inside, sizeof inside, "/var/ipc/%d", l.id);
        if (l.fd.valid()) root_unlink(w->root_fd, inside);
        l.fd.reset();
    }
    w->fifo_fd.reset();
    w->syslog_log.reset();
    w->ipc_log.reset();
}

// Flash work so far, from the device log's erase and write lines ("mtd2 write 0x0 0x10000").
static void flash_progress(int root_fd, long long from, uint64_t *erased, uint64_t *written)
{
    *erased = *written = 0;
    std::string text;
    if (!root_read_regular(root_fd, DEVSIM_DEVICES_LOG, &text) || static_cast<long long>(text.size()) <= from)
        return;
    for (const std::string &line : fs_lines(text, static_cast<size_t>(from), true)) {
        if (line.find(" fail") != std::string::npos) continue;
        unsigned long long offset = 0, len = 0;
        char device[16], request[16];
        if (sscanf(line.c_str(), "%15s %15s %llx %llx", device, request, &offset, &len) != 4) continue;
        if (strcmp(request, "erase") == 0) *erased += len;
        if (strcmp(request, "write") == 0) *written += len;
    }
}

std::string watch_bar_text(int percent)
{
    const size_t WIDTH = 20;
    std::string bar = "[";
    if (percent < 0) return bar.append(WIDTH, ' ').append("]     ");
    // Above 100 the empty part would be a negative length.
    if (percent > 100) percent = 100;
    size_t filled = static_cast<size_t>(percent) * WIDTH / 100;
    char tail[16];
    snprintf(tail, sizeof tail, "] %3d%%", percent);
    return bar.append(filled, '#').append(WIDTH - filled, '-').append(tail);
}

static std::string panel_bar(int root_fd)
{
    std::string fb;
    int percent = root_read_regular(root_fd, "/dev/fb0", &fb)
                      ? devsim_panel_progress(reinterpret_cast<const unsigned char *>(fb.data()), fb.size())
                      : -1;
    return watch_bar_text(percent);
}

// One status line, redrawn in place, while a terminal watches the run.
void watch_show_progress(int root_fd, long long devices_log_start, double elapsed, int reboots)
{
    uint64_t erased = 0, written = 0;
    flash_progress(root_fd, devices_log_start, &erased, &written);
    fprintf(stderr, "\rdevsim: %6.1f s  %s  erased %7.2f MiB  written %7.2f MiB  reboot requests %d ",
            elapsed, panel_bar(root_fd).c_str(), static_cast<double>(erased) / 1048576.0,
            static_cast<double>(written) / 1048576.0, reboots);
}
