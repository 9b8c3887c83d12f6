// devsim view's server through plain sockets: what it refuses, that it serves nothing of the machine
// outside the root, the key presses it makes and the event stream it sends.
#include "tests/support/files.h"
#include "tools/devsim/devsim.h"
#include "tools/devsim/view.h"
#include "tools/mkpicture/picture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

int connect_to(int port);

// Whether this machine lets a program listen on 127.0.0.1 and reach it there (a fresh network
// namespace has its loopback down: the bind works, the connection does not).
bool loopback_available(void)
{
    // The port stays 0 in addr, so the kernel picks a free one and getsockname reads it back for
    // the connection. No accept is needed: the backlog lets the kernel complete the handshake by
    // itself.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
              listen(fd, 1) == 0 && getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0;
    int client = ok ? connect_to(ntohs(addr.sin_port)) : -1;
    if (client >= 0) close(client);
    if (fd >= 0) close(fd);
    return client >= 0;
}

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// What arrives on fd until timeout_ms pass in silence, the peer closes or 5 s have passed.
std::string receive(int fd, int timeout_ms)
{
    std::string got;
    char buf[8192];
    pollfd p{fd, POLLIN, 0};
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The 5 s limit is checked only between waits, so a single silence may last the whole
    // timeout_ms even when that is longer, as with the 10 s given for the 408 answer.
    while (std::chrono::steady_clock::now() < end && poll(&p, 1, timeout_ms) > 0) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Reads the event stream until every named event has arrived whole (or 10 s have passed).
std::string await_events(int fd, const std::vector<std::string> &names)
{
    std::string got;
    char buf[8192];
    pollfd p{fd, POLLIN, 0};
    // An event counts as whole once a blank line follows its name line. The order in which the
    // events arrive does not matter, since each name is searched from the start of the text.
    auto complete = [&]() {
        for (const std::string &name : names) {
            size_t at = got.find("event: " + name + "\n");
            if (at == std::string::npos || got.find("\n\n", at) == std::string::npos) return false;
        }
        return true;
    };
    // The 10 s apply to each wait and start again with every piece that arrives. Whatever came in
    // the same read as the last awaited event is returned too, and a later call will not see it
    // again.
    while (!complete() && poll(&p, 1, 10000) > 0) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Sends raw bytes as one request and returns the whole answer.
std::string http_exchange(int port, const std::string &raw)
{
    int fd = connect_to(port);
    if (fd < 0) return "";
    // The server may refuse and close before it has taken all the bytes; MSG_NOSIGNAL turns the
    // SIGPIPE that could end the test program into a plain error.
    send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    // The answer ends when the server closes the connection; if it stayed open, this would return
    // after 5 s of silence.
    std::string answer = receive(fd, 5000);
    close(fd);
    return answer;
}

// The status starts after the nine characters of "HTTP/1.1 ", and atoi stops at the blank behind
// it. An empty answer, which is also what a failed connection gives, yields -1 and so matches no
// expected status.
int status_of(const std::string &answer)
{
    return answer.compare(0, 9, "HTTP/1.1 ") == 0 ? atoi(answer.c_str() + 9) : -1;
}

// Gathers six bits per character and emits a byte whenever eight are there. For "TWE=": T and W
// (19, 22) give 1238 with 12 bits, and 1238 >> 4 is 77, 'M'; E (4) makes 10 bits and gives 'a'.
// The '=' is no digit and is skipped, and the two bits left over are dropped.
std::vector<uint8_t> unbase64(const std::string &text)
{
    static const std::string DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        size_t v = DIGITS.find(c);
        if (v == std::string::npos) continue;
        acc = acc << 6 | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Older bits stay in acc above the wanted eight; the cast cuts them off.
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

// The lines of the first event of that name in a stream, or an empty list.
std::vector<std::string> event_lines(const std::string &stream, const std::string &name)
{
    std::vector<std::string> lines;
    size_t at = stream.find("event: " + name + "\n");
    if (at == std::string::npos) return lines;
    at = stream.find('\n', at) + 1;
    // The lines of one event follow each other directly, so the blank line that ends the event
    // also ends the loop. Each data line must have its newline, which holds for an event
    // await_events has seen whole.
    while (stream.compare(at, 6, "data: ") == 0) {
        size_t end = stream.find('\n', at);
        lines.push_back(stream.substr(at + 6, end - at - 6));
        at = end + 1;
    }
    return lines;
}

// Gives each test its own root and its own server, so logs, frames and key presses of one test
// cannot reach another.
class ViewServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!loopback_available())
            GTEST_SKIP() << "no loopback here: 127.0.0.1 cannot be listened on and reached";
        char tmpl[] = "/tmp/view_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        // The root is one level below the temporary directory, which leaves room beside it for
        // files that are outside the root but still removed with it.
        root_ = base_ + "/root";
        devsim_create_options opts;
        opts.install_upgrader = false;
        ASSERT_EQ(devsim_create(root_.c_str(), &opts), 0);
        int probe = devsim_root_open(root_.c_str(), "/", O_PATH, 0);
        // Only ENOSYS skips the test. Any other failure of the probe goes on to the server, so
        // that a real fault shows up as a failed test.
        if (probe < 0 && errno == ENOSYS)
            GTEST_SKIP() << "no openat2 here (qemu-user lacks it): the view reads the root through it";
        if (probe >= 0) close(probe);
        server_ = view_start(root_.c_str(), 0);
        ASSERT_NE(server_, nullptr);
        // The server was started with port 0, so the port to connect to has to be asked for.
        port_ = view_port(server_);
    }
    // Runs after a skip or a failed assertion in SetUp as well, when the paths may still be empty;
    // hence the checks before removing. The server is stopped first, so that its root does not
    // vanish while it serves.
    void TearDown() override
    {
        view_stop(server_);
        if (!root_.empty()) devsim_remove_root(root_.c_str());
        if (!base_.empty()) std::system(("rm -rf '" + base_ + "'").c_str());
    }
    // The target goes into the request line as it is, with no escaping or tidying of "..", so the
    // server sees exactly what the test wrote.
    std::string get(const std::string &target)
    {
        return http_exchange(port_, "GET " + target +
                                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");
    }
    // One header line only: the caller adds the blank line that ends the head, and may put further
    // headers before it.
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }
    // A framebuffer whose pixel at panel line l, column c is l * 480 + c + 1 (never 0, which the
    // PNG reader stores as 1).
    void put_pattern_frame(uint16_t offset)
    {
        std::vector<uint8_t> fb(DEVSIM_FB_SIZE);
        for (size_t i = 0; i < fb.size() / 2; ++i) {
            uint16_t v = static_cast<uint16_t>(i + 1 + offset);
            fb[i * 2] = static_cast<uint8_t>(v & 0xFF);
            fb[i * 2 + 1] = static_cast<uint8_t>(v >> 8);
        }
        std::ofstream(root_ + "/dev/fb0", std::ios::binary)
            .write(reinterpret_cast<const char *>(fb.data()), static_cast<std::streamsize>(fb.size()));
    }
    std::string base_, root_;
    view_server *server_ = nullptr;
    int port_ = 0;
};

// Nobody has the keypad open here, a state in which a well-formed key press gets 409. The 400 and
// 403 expected for the key rows therefore show that the request itself is judged before the keypad
// is tried.
TEST_F(ViewServer, RefusesMalformedRequestsWithTheirStatus)
{
    struct row {
        const char *what;
        std::string request;
        int status;
    };
    const std::string h = host();
    const row rows[] = {
        {"not HTTP", "GARBAGE\r\n\r\n", 400},
        {"unknown version", "GET / HTTP/9.9\r\n" + h + "\r\n", 400},
        {"two blanks", "GET  / HTTP/1.1\r\n" + h + "\r\n", 400},
        {"relative target", "GET index HTTP/1.1\r\n" + h + "\r\n", 400},
        {"absolute target", "GET http://127.0.0.1/ HTTP/1.1\r\n" + h + "\r\n", 400},
        {"bad escape", "GET /%zz HTTP/1.1\r\n" + h + "\r\n", 400},
        {"escaped NUL", "GET /frame.png%00 HTTP/1.1\r\n" + h + "\r\n", 400},
        {"target too long", "GET /" + std::string(3000, 'a') + " HTTP/1.1\r\n" + h + "\r\n", 414},
        {"head too long", "GET / HTTP/1.1\r\n" + h + "X: " + std::string(9000, 'a') + "\r\n\r\n", 431},
        {"header without colon", "GET / HTTP/1.1\r\n" + h + "no colon\r\n\r\n", 400},
        {"folded header", "GET / HTTP/1.1\r\n" + h + "X: a\r\n b\r\n\r\n", 400},
        {"two hosts", "GET / HTTP/1.1\r\n" + h + h + "\r\n", 400},
        {"body too large", "POST /key?code=1 HTTP/1.1\r\n" + h + "Content-Length: 99999\r\n\r\n", 413},
        {"negative length", "POST /key?code=1 HTTP/1.1\r\n" + h + "Content-Length: -1\r\n\r\n", 400},
        {"chunked body", "POST /key?code=1 HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n", 411},
        {"unknown method", "DELETE / HTTP/1.1\r\n" + h + "\r\n", 405},
        {"key by GET", "GET /key?code=225 HTTP/1.1\r\n" + h + "\r\n", 405},
        {"no code", "POST /key HTTP/1.1\r\n" + h + "\r\n", 400},
        {"code not a number", "POST /key?code=2x5 HTTP/1.1\r\n" + h + "\r\n", 400},
        {"code too large", "POST /key?code=65536 HTTP/1.1\r\n" + h + "\r\n", 400},
        {"negative code", "POST /key?code=-1 HTTP/1.1\r\n" + h + "\r\n", 400},
        {"another host name", "GET / HTTP/1.1\r\nHost: view.example:" + std::to_string(port_) + "\r\n\r\n",
         421},
        {"key from another site",
         "POST /key?code=225 HTTP/1.1\r\n" + h + "Origin: http://view.example\r\n\r\n", 403},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(status_of(http_exchange(port_, r.request)), r.status);
    }
    // A request cut short, and a peer that connects and leaves, leave the server serving.
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    send(fd, "GET / HT", 8, MSG_NOSIGNAL);
    close(fd);
    close(connect_to(port_));
    std::string page = get("/");
    EXPECT_EQ(status_of(page), 200);
    EXPECT_NE(page.find("<title>devsim view</title>"), std::string::npos);
}

// The head never gets its blank line and the connection stays open, so the server has to give up
// by itself, within the 10 s that receive waits.
TEST_F(ViewServer, DropsAStalledRequestWith408)
{
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
    EXPECT_EQ(status_of(receive(fd, 10000)), 408);
    close(fd);
}

// Two of the targets, /dev/fb0 and the syslog file, do exist inside the root, and still get 404:
// being in the root does not make a file reachable by its path.
TEST_F(ViewServer, ServesNothingOfTheMachineOutsideTheRoot)
{
    for (const char *target : {"/../../../../etc/passwd", "/%2e%2e/%2e%2e/%2e%2e/etc/passwd", "//etc/passwd",
                               "/frame.png/../../../etc/passwd", "/dev/fb0", "/var/log/devsim/syslog.log"}) {
        SCOPED_TRACE(target);
        std::string answer = get(target);
        EXPECT_EQ(status_of(answer), 404);
        EXPECT_EQ(answer.find("root:"), std::string::npos);
    }
    // Links in the root that point at the machine's files resolve inside the root, as in a run.
    std::string secret = base_ + "/secret.log";
    ASSERT_TRUE(file_put(secret, "machine secret line\n"));
    std::string fb_outside = base_ + "/fb_outside";
    // The outside file has the full size of a framebuffer, so a refusal cannot come from its
    // length.
    ASSERT_TRUE(file_put(fb_outside, std::string(DEVSIM_FB_SIZE, '\x7f')));
    // symlink does not replace an existing file, so the original has to go first.
    ASSERT_EQ(unlink((root_ + DEVSIM_SYSLOG_LOG).c_str()), 0);
    ASSERT_EQ(symlink(secret.c_str(), (root_ + DEVSIM_SYSLOG_LOG).c_str()), 0);
    ASSERT_EQ(unlink((root_ + "/dev/fb0").c_str()), 0);
    ASSERT_EQ(symlink(fb_outside.c_str(), (root_ + "/dev/fb0").c_str()), 0);
    // The link's absolute target is looked up below the root, where no such path exists, so there
    // is no frame to serve.
    EXPECT_EQ(status_of(get("/frame.png")), 404);
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    std::string request = "GET /events HTTP/1.1\r\n" + host() + "\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // An event stream does not end by itself; half a second of silence ends the reading.
    std::string stream = receive(fd, 500);
    close(fd);
    EXPECT_EQ(status_of(stream), 200);
    EXPECT_EQ(stream.find("machine secret"), std::string::npos);
    EXPECT_TRUE(event_lines(stream, "frame").empty());
}

TEST_F(ViewServer, KeyPressWritesAPressAndAReleaseIntoTheKeypad)
{
    const std::string press = "POST /key?code=225 HTTP/1.1\r\n" + host() +
                              "Origin: http://127.0.0.1:" + std::to_string(port_) +
                              "\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(status_of(http_exchange(port_, press)), 409) << "nobody reads the keypad";
    // Without O_NONBLOCK this open would wait for a writer. From here on the FIFO has a reader,
    // and the same request succeeds.
    int keypad = open((root_ + DEVSIM_KEY_FIFO).c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(keypad, 0);
    EXPECT_EQ(status_of(http_exchange(port_, press)), 204);
    unsigned char events[2 * DEVSIM_KEY_EVENT_LEN] = {};
    // A single read must bring both events, so they have to be in the FIFO by the time the 204
    // arrives.
    ASSERT_EQ(read(keypad, events, sizeof events), static_cast<ssize_t>(sizeof events));
    close(keypad);
    // Each event: seconds, microseconds, u16 type, u16 code, i32 value (little-endian here).
    for (int i = 0; i < 2; ++i) {
        const unsigned char *e = events + i * DEVSIM_KEY_EVENT_LEN;
        SCOPED_TRACE(i);
        // The times take four bytes each and the type two, which puts the code at byte 10 and the
        // value at 12. Code 225 is stored as E1 00; value 1 is the press, 0 the release.
        EXPECT_EQ(e[10] | e[11] << 8, 225);
        EXPECT_EQ(e[12] | e[13] << 8 | e[14] << 16 | e[15] << 24, i == 0 ? 1 : 0);
    }
}

// One connection serves the whole test, and each step relies on the one before having taken its
// events off the socket.
TEST_F(ViewServer, EventStreamSendsTheFrameWhenItChangesAndNewLogLines)
{
    put_pattern_frame(0);
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    std::string request = "GET /events HTTP/1.1\r\n" + host() + "\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string first = await_events(fd, {"frame"});
    EXPECT_NE(first.find("Content-Type: text/event-stream"), std::string::npos);

    // The frame, portrait: dot (x, y) is panel line x, column 479 - y.
    std::vector<std::string> frame = event_lines(first, "frame");
    ASSERT_EQ(frame.size(), 1u);
    std::string png = temp_file("view_frame_");
    std::vector<uint8_t> bytes = unbase64(frame[0]);
    ASSERT_TRUE(file_put(png, std::string(bytes.begin(), bytes.end())));
    std::vector<uint8_t> raw(PICTURE_BYTES);
    ASSERT_EQ(picture_from_png(png.c_str(), raw.data()), 0);
    unlink(png.c_str());
    for (int y : {0, 1, 240, 479}) {
        for (int x : {0, 1, 135, 271}) {
            SCOPED_TRACE(testing::Message() << x << "," << y);
            size_t at = (static_cast<size_t>(y) * PICTURE_WIDTH + static_cast<size_t>(x)) * 2;
            EXPECT_EQ(raw[at] | raw[at + 1] << 8, (x * 480 + (479 - y) + 1) & 0xFFFF);
        }
    }

    // Nothing changed: nothing is sent.
    EXPECT_EQ(receive(fd, 300), "");

    // New lines of each log, devices.log only for its flash requests; a new frame.
    ASSERT_EQ(
        system(
            ("printf 'upgrader: step one\\nupgrader: step two\\n' >> " + root_ + DEVSIM_SYSLOG_LOG).c_str()),
        0);
    ASSERT_EQ(
        system(
            ("printf 'fb0 refresh 3\\nmtd2 erase 0x0 0x10000\\n' >> " + root_ + DEVSIM_DEVICES_LOG).c_str()),
        0);
    ASSERT_EQ(system(("printf '/tmp/reboot2 -f\\n' >> " + root_ + DEVSIM_REBOOT_LOG).c_str()), 0);
    put_pattern_frame(7);
    std::string later = await_events(fd, {"syslog", "flash", "reboot", "frame"});
    // event_lines looks at the first syslog event only, so both lines must have come in one event.
    EXPECT_EQ(event_lines(later, "syslog"),
              (std::vector<std::string>{"upgrader: step one", "upgrader: step two"}));
    EXPECT_EQ(event_lines(later, "flash"), (std::vector<std::string>{"mtd2 erase 0x0 0x10000"}));
    EXPECT_EQ(event_lines(later, "reboot"), (std::vector<std::string>{"/tmp/reboot2 -f"}));
    EXPECT_EQ(event_lines(later, "frame").size(), 1u);

    // A line still being written waits for its end; a log made anew clears the page's copy.
    ASSERT_EQ(system(("printf 'half' >> " + root_ + DEVSIM_SYSLOG_LOG).c_str()), 0);
    // Silence here shows that the unfinished line is held back; the next step expects it joined
    // with its end as one line.
    EXPECT_EQ(receive(fd, 300), "");
    ASSERT_EQ(system(("printf ' a line\\n' >> " + root_ + DEVSIM_SYSLOG_LOG).c_str()), 0);
    EXPECT_EQ(event_lines(await_events(fd, {"syslog"}), "syslog"), (std::vector<std::string>{"half a line"}));
    ASSERT_EQ(
        system(("rm " + root_ + DEVSIM_SYSLOG_LOG + " && printf 'fresh\\n' > " + root_ + DEVSIM_SYSLOG_LOG)
                   .c_str()),
        0);
    std::string fresh = await_events(fd, {"clear", "syslog"});
    // The clear event carries the name of the log it concerns.
    EXPECT_EQ(event_lines(fresh, "clear"), (std::vector<std::string>{"syslog"}));
    EXPECT_EQ(event_lines(fresh, "syslog"), (std::vector<std::string>{"fresh"}));
    close(fd);
}

} // namespace
