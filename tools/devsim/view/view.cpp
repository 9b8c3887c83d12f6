// The view's server. One thread polls the listening socket and every connection that is still
// sending its request, so that a peer that sends slowly or nothing holds no thread and keeps no
// one else waiting; each request has a deadline from its accept. A whole request that carries the
// token and names a route gets a thread of its own to answer it (view_http.cpp) and close; the event
// stream stays open and sends what changed in the root once a tick. Anything else is refused from
// the polling thread.
#include "tools/devsim/view/view.h"

#include "tools/devsim/sandbox/sandbox.h"
#include "tools/mkpicture/picture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

inline constexpr size_t LOG_CHUNK_MAX = 64 * 1024; // a log grown by more is followed from its tail
inline constexpr int DRAIN_MS = 500;               // how long a refused peer's rest is read and dropped
inline constexpr size_t DRAIN_MAX = 256 * 1024;    // and how much of it at most
inline constexpr int POLL_MS = 100;                // how soon the polling thread sees view_stop

using view_clock = std::chrono::steady_clock;

struct view_server {
    std::string root;
    unique_fd root_fd; // every file of the root is opened through it (root_open)
    unique_fd listen_fd;
    int port = 0;
    std::string token; // VIEW_TOKEN_HEX lowercase hex digits
    view_limits limits;
    std::atomic<bool> stopping{false};
    std::atomic<int> streams{0}; // event streams being served
    std::atomic<int> answers{0}; // other answers being sent
    pthread_t poller{};
};

enum class route_id { page, frame, events, key };

// A whole request admitted to an answer of its own.
struct answer_job {
    view_server *server;
    unique_fd fd;
    http_request req;
    route_id route;
};

// A connection the polling thread holds: still sending its request, or refused and being drained.
struct pending {
    unique_fd fd;
    std::string got;
    view_clock::time_point deadline;
    bool draining = false;
    size_t drained = 0;
    bool done = false; // closed or handed to an answer thread; removed after the poll round
};

// One log the page follows. Lines of devices.log are flash requests only when they name an MTD device.
struct log_source {
    const char *event;
    const char *inside;
    const char *prefix;
};

inline constexpr log_source LOG_SOURCES[] = {
    {"syslog", DEVSIM_SYSLOG_LOG, ""},
    {"ipc", DEVSIM_IPC_LOG, ""},
    {"reboot", DEVSIM_REBOOT_LOG, ""},
    {"flash", DEVSIM_DEVICES_LOG, "mtd"},
};
inline constexpr size_t LOG_SOURCE_COUNT = sizeof LOG_SOURCES / sizeof LOG_SOURCES[0];

struct log_follow {
    bool known = false; // the file was seen, and offset counts in it
    dev_t dev = 0;
    ino_t ino = 0;
    off_t offset = 0;
};

struct event_stream {
    std::vector<uint8_t> frame; // the frame last sent; empty before the first
    log_follow logs[LOG_SOURCE_COUNT];
};

static std::string base64(const std::vector<uint8_t> &in)
{
    static const char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = static_cast<uint32_t>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<uint32_t>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= in[i + 2];
        out += DIGITS[(v >> 18) & 63];
        out += DIGITS[(v >> 12) & 63];
        out += i + 1 < in.size() ? DIGITS[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? DIGITS[v & 63] : '=';
    }
    return out;
}

// A regular file of the root, opened as the sandbox resolves it. -1 for anything else.
static int open_regular(const view_server *s, const char *inside, struct stat *st)
{
    unique_fd fd(root_open(s->root_fd.get(), inside, O_RDONLY | O_NONBLOCK, 0));
    if (!fd.valid() || fstat(fd.get(), st) < 0 || !S_ISREG(st->st_mode)) return -1;
    return fd.release();
}

// The framebuffer's first frame. False when there is none (no file, or less than one frame).
static bool read_frame(const view_server *s, std::vector<uint8_t> *fb)
{
    struct stat st {};
    unique_fd fd(open_regular(s, "/dev/fb0", &st));
    if (!fd.valid()) return false;
    fb->resize(DEVSIM_FB_SIZE);
    size_t got = 0;
    while (got < fb->size()) {
        ssize_t n = pread(fd.get(), fb->data() + got, fb->size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got == fb->size();
}

// The frame as the portrait PNG that devsim shot writes.
static bool frame_png(const std::vector<uint8_t> &fb, std::vector<uint8_t> *png)
{
    std::vector<uint8_t> portrait(PICTURE_BYTES);
    return picture_from_framebuffer(fb.data(), fb.size(), portrait.data()) == 0 &&
           picture_to_png_bytes(portrait.data(), png) == 0;
}

static void serve_frame(const view_server *s, int fd)
{
    std::vector<uint8_t> fb, png;
    if (!read_frame(s, &fb)) {
        http_send_error(fd, 404, "the root has no frame in /dev/fb0");
        return;
    }
    if (!frame_png(fb, &png)) {
        http_send_error(fd, 500, "the frame could not be encoded");
        return;
    }
    http_send(fd, 200, "image/png", std::string(png.begin(), png.end()));
}

static void serve_key(const view_server *s, int fd, const http_request &req)
{
    std::string text;
    char *end = nullptr;
    unsigned long code = 0;
    if (http_query_value(req.query, "code", &text) && !text.empty() &&
        text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 5)
        code = strtoul(text.c_str(), &end, 10);
    if (!end || code > 0xFFFF) {
        http_send_error(fd, 400, "code wants a key code of 0 to 65535");
        return;
    }
    if (devsim_press_key(s->root.c_str(), static_cast<int>(code)) < 0) {
        if (errno == ENXIO)
            http_send_error(fd, 409, "nobody reads the keypad now");
        else
            http_send_error(fd, 503, strerror(errno));
        return;
    }
    http_send(fd, 204, "text/plain", "");
}

// "event: NAME" and one "data:" line per line of text. Lines never hold a line end (they were cut
// at them), so the page gets them back as sent.
static std::string event_text(const char *name, const std::vector<std::string> &lines)
{
    std::string out = std::string("event: ") + name + "\n";
    for (const std::string &line : lines)
        out += "data: " + line + "\n";
    return out + "\n";
}

// Starts following a log: from its last LOG_CHUNK_MAX bytes, after the first line end there when
// that is not the file's start (a cut line would show as garbage).
static off_t tail_start(int fd, off_t size)
{
    if (size <= static_cast<off_t>(LOG_CHUNK_MAX)) return 0;
    off_t at = size - static_cast<off_t>(LOG_CHUNK_MAX);
    char buf[4096];
    while (at < size) {
        ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n <= 0) return size;
        const char *nl = static_cast<const char *>(memchr(buf, '\n', static_cast<size_t>(n)));
        if (nl) return at + (nl - buf) + 1;
        at += n;
    }
    return size;
}

// The whole lines added to a log since the last call (at most VIEW_TAIL_LINES, the newest), and
// whether the page should clear what it shows first (the log was made anew).
static std::vector<std::string> new_log_lines(const view_server *s, const log_source &src, log_follow *f,
                                              bool *cleared)
{
    std::vector<std::string> lines;
    *cleared = false;
    struct stat st {};
    unique_fd fd(open_regular(s, src.inside, &st));
    if (!fd.valid()) return lines;
    bool same_file = f->known && st.st_dev == f->dev && st.st_ino == f->ino && st.st_size >= f->offset;
    if (!same_file) {
        *cleared = f->known;
        f->known = true;
        f->dev = st.st_dev;
        f->ino = st.st_ino;
        f->offset = tail_start(fd.get(), st.st_size);
    } else if (st.st_size - f->offset > static_cast<off_t>(LOG_CHUNK_MAX)) {
        f->offset = tail_start(fd.get(), st.st_size);
    }
    std::string chunk(static_cast<size_t>(st.st_size - f->offset), '\0');
    ssize_t n = chunk.empty() ? 0 : pread(fd.get(), chunk.data(), chunk.size(), f->offset);
    if (n <= 0) return lines;
    chunk.resize(static_cast<size_t>(n));
    size_t whole = chunk.rfind('\n');
    if (whole == std::string::npos) return lines; // a line still being written
    f->offset += static_cast<off_t>(whole + 1);
    size_t start = 0;
    while (start <= whole) {
        size_t nl = chunk.find('\n', start);
        std::string line = chunk.substr(start, nl - start);
        start = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::replace(line.begin(), line.end(), '\r', ' ');
        if (line.compare(0, strlen(src.prefix), src.prefix) == 0) lines.push_back(line);
    }
    if (lines.size() > static_cast<size_t>(VIEW_TAIL_LINES))
        lines.erase(lines.begin(), lines.end() - VIEW_TAIL_LINES);
    return lines;
}

// What changed since the last tick, as event text; empty when nothing did.
static std::string stream_changes(const view_server *s, event_stream *es)
{
    std::string out;
    std::vector<uint8_t> fb, png;
    if (read_frame(s, &fb) && fb != es->frame && frame_png(fb, &png)) {
        out += event_text("frame", {base64(png)});
        es->frame = std::move(fb);
    }
    for (size_t i = 0; i < LOG_SOURCE_COUNT; ++i) {
        bool cleared = false;
        std::vector<std::string> lines = new_log_lines(s, LOG_SOURCES[i], &es->logs[i], &cleared);
        if (cleared) out += event_text("clear", {LOG_SOURCES[i].event});
        if (!lines.empty()) out += event_text(LOG_SOURCES[i].event, lines);
    }
    return out;
}

// Whether the page went away: an event stream's peer sends nothing after its request, so a
// readable socket means it closed (or misbehaves, which ends the stream as well).
static bool peer_gone(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    int n = poll(&p, 1, timeout_ms);
    return n < 0 ? errno != EINTR : n > 0;
}

static void serve_events(view_server *s, int fd)
{
    if (http_send_raw(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                          "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nretry: 1000\n\n") < 0)
        return;
    event_stream es;
    while (!s->stopping.load()) {
        std::string changes = stream_changes(s, &es);
        if (!changes.empty() && http_send_raw(fd, changes) < 0) return;
        if (peer_gone(fd, VIEW_TICK_MS)) return;
    }
}

// A browser page of another site may send requests here too; only those addressed to this server
// by its own name (not a name that some DNS points here) and, for a key press, sent by this page
// are served.
static int check_peer(const view_server *s, const http_request &req)
{
    char ip_host[32], name_host[32], origin[48];
    snprintf(ip_host, sizeof ip_host, "127.0.0.1:%d", s->port);
    snprintf(name_host, sizeof name_host, "localhost:%d", s->port);
    if (req.has_host && req.host != ip_host && req.host != name_host) return 421;
    snprintf(origin, sizeof origin, "http://%s", req.host.c_str());
    if (req.method == "POST" && !req.origin.empty() && req.origin != origin) return 403;
    return 0;
}

// Whether the path's first segment is the token, compared in a time that does not depend on how
// much of it is right. *rest is what follows the segment ("" or beginning with "/").
static bool token_path(const view_server *s, const std::string &path, std::string *rest)
{
    size_t end = path.find('/', 1);
    if (end == std::string::npos) end = path.size();
    const char *given = path.c_str() + 1;
    size_t given_len = end - 1;
    unsigned diff = given_len != s->token.size();
    for (size_t i = 0; i < s->token.size(); ++i)
        diff |= static_cast<unsigned char>(s->token[i]) ^
                static_cast<unsigned char>(i < given_len ? given[i] : 0);
    if (diff) return false;
    *rest = path.substr(end);
    return true;
}

struct route {
    const char *path;
    const char *method;
    route_id id;
};

inline constexpr route ROUTES[] = {{"/", "GET", route_id::page},
                                   {"/frame.png", "GET", route_id::frame},
                                   {"/events", "GET", route_id::events},
                                   {"/key", "POST", route_id::key}};

// Where a whole request goes: 0 with *id, or the status of its refusal with its reason and any
// header it needs.
static int route_request(const view_server *s, const http_request &req, route_id *id, const char **why,
                         std::string *extra)
{
    std::string rest;
    if (!token_path(s, req.path, &rest)) {
        *why = "the page is served at the address devsim printed, with its token";
        return 403;
    }
    if (rest.empty()) { // the page's own requests are relative to its address, which ends in "/"
        *extra = "Location: /" + s->token + "/\r\n";
        *why = "the page's address ends with a slash";
        return 308;
    }
    const route *r = nullptr;
    for (const route &candidate : ROUTES) {
        if (rest == candidate.path) r = &candidate;
    }
    if (!r) {
        *why = "no such page";
        return 404;
    }
    if (req.method != r->method) {
        *extra = std::string("Allow: ") + r->method + "\r\n";
        *why = "wrong method for this page";
        return 405;
    }
    if (int rc = check_peer(s, req)) {
        *why = rc == 421 ? "this server answers to 127.0.0.1 and localhost only"
                         : "key presses come from this server's own page";
        return rc;
    }
    *id = r->id;
    return 0;
}

static void answer(view_server *s, int fd, const answer_job &job)
{
    switch (job.route) {
    case route_id::page:
        http_send(fd, 200, "text/html; charset=utf-8", VIEW_PAGE);
        break;
    case route_id::frame:
        serve_frame(s, fd);
        break;
    case route_id::events:
        serve_events(s, fd);
        break;
    case route_id::key:
        serve_key(s, fd, job.req);
        break;
    }
}

// Closes our side and reads what the peer still sends for a moment, so that a request whose rest
// was never read does not turn the answer into a reset before the peer has read it.
static void linger_close(int fd)
{
    shutdown(fd, SHUT_WR);
    char buf[4096];
    size_t dropped = 0;
    pollfd p{fd, POLLIN, 0};
    while (dropped < DRAIN_MAX && poll(&p, 1, 200) > 0) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        dropped += static_cast<size_t>(n);
    }
}

static std::atomic<int> &answer_count(view_server *s, route_id id)
{
    return id == route_id::events ? s->streams : s->answers;
}

static void *serve_answer(void *arg)
{
    std::unique_ptr<answer_job> job(static_cast<answer_job *>(arg));
    view_server *s = job->server;
    route_id id = job->route;
    int fd = job->fd.get();
    // The polling thread reads without blocking; the answer is sent with a bound per send instead.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval t{HTTP_SEND_TIMEOUT_S, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    answer(s, fd, *job);
    linger_close(fd);
    job.reset(); // closes the connection before view_stop may free the server
    answer_count(s, id).fetch_sub(1);
    return nullptr;
}

// Refuses the request on c from the polling thread and drains what the peer still sends. The
// answer is a few hundred bytes, which a fresh socket's buffer takes at once; a peer whose buffer
// is full gets none.
static void refuse(pending *c, int status, const char *why, const std::string &extra = "")
{
    http_send_error(c->fd.get(), status, why, extra.c_str());
    shutdown(c->fd.get(), SHUT_WR);
    c->draining = true;
    c->deadline = view_clock::now() + std::chrono::milliseconds(DRAIN_MS);
}

// Gives a whole request its answer thread, unless as many answers of its kind are under way as
// the server allows.
static void admit(view_server *s, pending *c, const http_request &req, route_id id)
{
    std::atomic<int> &count = answer_count(s, id);
    int most = id == route_id::events ? s->limits.max_streams : VIEW_MAX_ANSWERS;
    if (count.load() >= most) {
        refuse(c, 503,
               id == route_id::events ? "too many event streams are open" : "too many answers under way");
        return;
    }
    answer_job *job = new (std::nothrow) answer_job{s, std::move(c->fd), req, id};
    c->done = true;
    if (!job) return;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    count.fetch_add(1);
    pthread_t thread;
    if (pthread_create(&thread, &attr, serve_answer, job) != 0) {
        count.fetch_sub(1);
        delete job;
    }
    pthread_attr_destroy(&attr);
}

// Reads what the peer on c sent and acts on it once the request is whole (or refused).
static void advance(view_server *s, pending *c)
{
    char buf[4096];
    ssize_t n = recv(c->fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) { // closed or failed: there is no one to answer
        c->done = true;
        return;
    }
    if (c->draining) {
        c->drained += static_cast<size_t>(n);
        c->done = c->drained >= DRAIN_MAX;
        return;
    }
    c->got.append(buf, static_cast<size_t>(n));
    http_request req;
    int rc = http_parse_request(c->got, &req);
    if (rc == HTTP_MORE) return;
    if (rc > 0) {
        refuse(c, rc, "the request does not parse");
        return;
    }
    route_id id{};
    const char *why = "";
    std::string extra;
    if ((rc = route_request(s, req, &id, &why, &extra)))
        refuse(c, rc, why, extra);
    else
        admit(s, c, req, id);
}

// A deadline passed: a request not whole by then gets 408 (none when nothing came), a drain ends.
static void expire(pending *c)
{
    if (c->draining || c->got.empty())
        c->done = true;
    else
        refuse(c, 408, "the request was not whole in time");
}

// Takes every connection waiting on the listening socket. When as many are pending as the server
// holds, the oldest is dropped for the newest: a crowd of idle peers then ages out instead of
// keeping a live request from being read.
static void accept_all(view_server *s, std::vector<pending> *conns)
{
    for (;;) {
        int fd = accept4(s->listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return; // EAGAIN once none is left; a failed accept is retried on the next round
        if (conns->size() >= static_cast<size_t>(VIEW_MAX_PENDING)) conns->erase(conns->begin());
        pending c;
        c.fd.reset(fd);
        c.deadline = view_clock::now() + std::chrono::milliseconds(s->limits.request_deadline_ms);
        conns->push_back(std::move(c));
    }
}

static void *poll_loop(void *arg)
{
    view_server *s = static_cast<view_server *>(arg);
    std::vector<pending> conns; // in the order they were accepted
    std::vector<pollfd> fds;
    while (!s->stopping.load()) {
        view_clock::time_point now = view_clock::now();
        int timeout = POLL_MS;
        fds.assign(1, pollfd{s->listen_fd.get(), POLLIN, 0});
        for (pending &c : conns) {
            if (now >= c.deadline) expire(&c);
            if (c.done) continue;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count() + 1;
            timeout = std::min(timeout, static_cast<int>(std::max<long long>(left, 0)));
            fds.push_back(pollfd{c.fd.get(), POLLIN, 0});
        }
        std::erase_if(conns, [](const pending &c) { return c.done; });
        if (poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno != EINTR) usleep(POLL_MS * 1000); // ENOMEM: try again later
            continue;
        }
        // fds[i + 1] is conns[i]: nothing was added or removed since they were listed.
        for (size_t i = 0; i < conns.size(); ++i) {
            if (fds[i + 1].revents) advance(s, &conns[i]);
        }
        std::erase_if(conns, [](const pending &c) { return c.done; });
        if (fds[0].revents & POLLIN) accept_all(s, &conns);
    }
    return nullptr;
}

static int listen_loopback(int port, int *bound)
{
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return -1;
    int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // never another interface: the page presses keys
    socklen_t len = sizeof addr;
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
        listen(fd.get(), SOMAXCONN) < 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr *>(&addr), &len) < 0)
        return -1;
    *bound = ntohs(addr.sin_port);
    return fd.release();
}

// VIEW_TOKEN_HEX hex digits of the kernel's random bytes. False when it has none to give.
static bool make_token(std::string *token)
{
    unsigned char bytes[VIEW_TOKEN_HEX / 2];
    ssize_t n;
    do
        n = getrandom(bytes, sizeof bytes, 0);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof bytes)) return false;
    static const char HEX[] = "0123456789abcdef";
    token->clear();
    for (unsigned char b : bytes) {
        token->push_back(HEX[b >> 4]);
        token->push_back(HEX[b & 15]);
    }
    return true;
}

view_server *view_start(const char *root, int port, const view_limits &limits)
{
    char real[PATH_MAX];
    if (!realpath(root, real) || access(fs_join(real, DEVSIM_MARKER).c_str(), F_OK) < 0) {
        fprintf(stderr, "devsim view: %s is not a device root (devsim create makes one)\n", root);
        return nullptr;
    }
    view_server *s = new (std::nothrow) view_server;
    if (!s) return nullptr;
    s->root = real;
    s->limits = limits;
    if (!make_token(&s->token)) {
        fprintf(stderr, "devsim view: no random bytes for the page's token: %s\n", strerror(errno));
        delete s;
        return nullptr;
    }
    s->root_fd.reset(open(real, O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Every file is opened so that it resolves inside the root; without openat2 (kernels before 5.6,
    // some emulators) nothing could be read safely.
    unique_fd probe(s->root_fd.valid() ? root_open(s->root_fd.get(), "/", O_PATH, 0) : -1);
    if (!probe.valid() && errno == ENOSYS) {
        fprintf(stderr, "devsim view: this system has no openat2, through which the view reads the root\n");
        delete s;
        return nullptr;
    }
    s->listen_fd.reset(listen_loopback(port, &s->port));
    if (!s->root_fd.valid() || !s->listen_fd.valid()) {
        fprintf(stderr, "devsim view: listen on 127.0.0.1:%d: %s\n", port, strerror(errno));
        delete s;
        return nullptr;
    }
    if (pthread_create(&s->poller, nullptr, poll_loop, s) != 0) {
        fprintf(stderr, "devsim view: no thread for the server\n");
        delete s;
        return nullptr;
    }
    return s;
}

int view_port(const view_server *s)
{
    return s->port;
}

std::string view_address(const view_server *s)
{
    return "http://127.0.0.1:" + std::to_string(s->port) + "/" + s->token + "/";
}

void view_stop(view_server *s)
{
    if (!s) return;
    s->stopping.store(true);
    pthread_join(s->poller, nullptr); // which closes every pending connection
    s->listen_fd.reset();
    // Event streams end within a tick, other answers within their send time-out.
    while (s->streams.load() > 0 || s->answers.load() > 0)
        usleep(10 * 1000);
    delete s;
}
