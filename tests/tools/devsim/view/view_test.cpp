// devsim view's server through plain sockets: its token, what it refuses, that slow peers keep no
// one waiting, that it serves nothing of the machine outside the root, the key presses it makes and
// the event stream it sends.
#include "tests/support/files.h"
#include "tools/devsim/sandbox/sandbox.h"
#include "tools/devsim/view/view.h"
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
#include <thread>
#include <vector>

namespace {

int connect_to(int port);

// Whether this machine lets a program listen on 127.0.0.1 and reach it there (a fresh network
// namespace has its loopback down: the bind works, the connection does not).
bool loopback_available(void)
{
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
    auto complete = [&]() {
        for (const std::string &name : names) {
            size_t at = got.find("event: " + name + "\n");
            if (at == std::string::npos || got.find("\n\n", at) == std::string::npos) return false;
        }
        return true;
    };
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
    send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    std::string answer = receive(fd, 5000);
    close(fd);
    return answer;
}

int status_of(const std::string &answer)
{
    return answer.compare(0, 9, "HTTP/1.1 ") == 0 ? atoi(answer.c_str() + 9) : -1;
}

// What arrives on fd until the answer's head is whole (or 10 s have passed): enough for an event
// stream, which is never done.
std::string receive_head(int fd)
{
    std::string got;
    char buf[8192];
    pollfd p{fd, POLLIN, 0};
    while (got.find("\r\n\r\n") == std::string::npos && poll(&p, 1, 10000) > 0) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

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
    while (stream.compare(at, 6, "data: ") == 0) {
        size_t end = stream.find('\n', at);
        lines.push_back(stream.substr(at + 6, end - at - 6));
        at = end + 1;
    }
    return lines;
}

class ViewServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!loopback_available())
            GTEST_SKIP() << "no loopback here: 127.0.0.1 cannot be listened on and reached";
        base_ = temp_dir("view_test_");
        ASSERT_FALSE(base_.empty());
        root_ = base_ + "/root";
        devsim_create_options opts;
        opts.install_upgrader = false;
        ASSERT_EQ(devsim_create(root_.c_str(), &opts), 0);
        int probe = devsim_root_open(root_.c_str(), "/", O_PATH, 0);
        if (probe < 0 && errno == ENOSYS)
            GTEST_SKIP() << "no openat2 here (qemu-user lacks it): the view reads the root through it";
        if (probe >= 0) close(probe);
        serve({});
    }
    // Starts the server (again, when one runs) with these limits.
    void serve(const view_limits &limits)
    {
        view_stop(server_);
        server_ = view_start(root_.c_str(), 0, limits);
        ASSERT_NE(server_, nullptr);
        port_ = view_port(server_);
        // "http://127.0.0.1:PORT/TOKEN/": the page is at /TOKEN/, the rest below it.
        std::string address = view_address(server_);
        std::string start = "http://127.0.0.1:" + std::to_string(port_) + "/";
        ASSERT_EQ(address.compare(0, start.size(), start), 0) << address;
        ASSERT_EQ(address.back(), '/') << address;
        token_ = address.substr(start.size(), address.size() - start.size() - 1);
        base_path_ = "/" + token_;
    }
    void TearDown() override
    {
        view_stop(server_);
        if (!root_.empty()) devsim_remove_root(root_.c_str());
        if (!base_.empty()) remove_tree(base_);
    }
    // GET of a target below the page's address ("/" is the page).
    std::string get(const std::string &target)
    {
        return http_exchange(port_, "GET " + base_path_ + target + " HTTP/1.1\r\n" + host() + "\r\n");
    }
    // A connection on which raw was sent; -1 when the server could not be reached.
    int open_request(const std::string &raw)
    {
        int fd = connect_to(port_);
        if (fd >= 0) send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
        return fd;
    }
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
    std::string base_path_; // "/TOKEN"
    std::string token_;
    view_server *server_ = nullptr;
    int port_ = 0;
};

TEST_F(ViewServer, RefusesMalformedRequestsWithTheirStatus)
{
    struct row {
        const char *what;
        std::string request;
        int status;
    };
    const std::string h = host();
    const std::string t = base_path_;
    const row rows[] = {
        {"not HTTP", "GARBAGE\r\n\r\n", 400},
        {"unknown version", "GET " + t + "/ HTTP/9.9\r\n" + h + "\r\n", 400},
        {"two blanks", "GET  " + t + "/ HTTP/1.1\r\n" + h + "\r\n", 400},
        {"relative target", "GET index HTTP/1.1\r\n" + h + "\r\n", 400},
        {"absolute target", "GET http://127.0.0.1" + t + "/ HTTP/1.1\r\n" + h + "\r\n", 400},
        {"bad escape", "GET " + t + "/%zz HTTP/1.1\r\n" + h + "\r\n", 400},
        {"escaped NUL", "GET " + t + "/frame.png%00 HTTP/1.1\r\n" + h + "\r\n", 400},
        {"target too long", "GET " + t + "/" + std::string(3000, 'a') + " HTTP/1.1\r\n" + h + "\r\n", 414},
        {"head too long", "GET " + t + "/ HTTP/1.1\r\n" + h + "X: " + std::string(9000, 'a') + "\r\n\r\n",
         431},
        {"head too long, no end", "GET " + t + "/ HTTP/1.1\r\n" + h + "X: " + std::string(9000, 'a'), 431},
        {"header without colon", "GET " + t + "/ HTTP/1.1\r\n" + h + "no colon\r\n\r\n", 400},
        {"folded header", "GET " + t + "/ HTTP/1.1\r\n" + h + "X: a\r\n b\r\n\r\n", 400},
        {"two hosts", "GET " + t + "/ HTTP/1.1\r\n" + h + h + "\r\n", 400},
        {"body too large", "POST " + t + "/key?code=1 HTTP/1.1\r\n" + h + "Content-Length: 99999\r\n\r\n",
         413},
        {"negative length", "POST " + t + "/key?code=1 HTTP/1.1\r\n" + h + "Content-Length: -1\r\n\r\n", 400},
        {"chunked body", "POST " + t + "/key?code=1 HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n",
         411},
        {"unknown method", "DELETE " + t + "/ HTTP/1.1\r\n" + h + "\r\n", 405},
        {"key by GET", "GET " + t + "/key?code=225 HTTP/1.1\r\n" + h + "\r\n", 405},
        {"no code", "POST " + t + "/key HTTP/1.1\r\n" + h + "\r\n", 400},
        {"code not a number", "POST " + t + "/key?code=2x5 HTTP/1.1\r\n" + h + "\r\n", 400},
        {"code too large", "POST " + t + "/key?code=65536 HTTP/1.1\r\n" + h + "\r\n", 400},
        {"negative code", "POST " + t + "/key?code=-1 HTTP/1.1\r\n" + h + "\r\n", 400},
        {"another host name",
         "GET " + t + "/ HTTP/1.1\r\nHost: view.example:" + std::to_string(port_) + "\r\n\r\n", 421},
        {"key from another site",
         "POST " + t + "/key?code=225 HTTP/1.1\r\n" + h + "Origin: http://view.example\r\n\r\n", 403},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(status_of(http_exchange(port_, r.request)), r.status);
    }
    // A request cut short, and a peer that connects and leaves, leave the server serving.
    close(open_request("GET / HT"));
    close(connect_to(port_));
    std::string page = get("/");
    EXPECT_EQ(status_of(page), 200);
    EXPECT_NE(page.find("<title>devsim view</title>"), std::string::npos);
}

TEST_F(ViewServer, ServesOnlyRequestsThatCarryItsToken)
{
    put_pattern_frame(0);
    int keypad = open((root_ + DEVSIM_KEY_FIFO).c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(keypad, 0);
    ASSERT_EQ(token_.size(), VIEW_TOKEN_HEX);
    EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos) << token_;
    std::string wrong = token_;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    std::string upper = token_;
    for (char &c : upper)
        c = static_cast<char>(toupper(c));
    const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n";
    struct route_row {
        const char *method, *path;
        int status; // with the token
    };
    const route_row routes[] = {
        {"GET", "/", 200}, {"GET", "/frame.png", 200}, {"GET", "/events", 200}, {"POST", "/key?code=2", 204}};
    struct prefix_row {
        const char *what;
        std::string prefix;
    };
    const prefix_row refused[] = {
        {"no token", ""},
        {"a wrong token", "/" + wrong},
        {"the token cut short", "/" + token_.substr(0, VIEW_TOKEN_HEX - 1)},
        {"the token and more", "/" + token_ + "0"},
        {"the token in capitals", upper == token_ ? "/x" : "/" + upper},
        {"the token deeper down", "/x/" + token_},
        {"an empty segment", "/"},
    };
    for (const route_row &r : routes) {
        SCOPED_TRACE(r.path);
        for (const prefix_row &p : refused) {
            SCOPED_TRACE(p.what);
            std::string request =
                std::string(r.method) + " " + p.prefix + r.path + " HTTP/1.1\r\n" + host() + origin + "\r\n";
            std::string answer = http_exchange(port_, request);
            EXPECT_EQ(status_of(answer), 403);
            EXPECT_EQ(answer.find("<html"), std::string::npos);
        }
        // The token as a query is no token either: only the address's path carries it.
        int fd = open_request(std::string(r.method) + " " + r.path + (strchr(r.path, '?') ? "&t=" : "?t=") +
                              token_ + " HTTP/1.1\r\n" + host() + origin + "\r\n");
        ASSERT_GE(fd, 0);
        EXPECT_EQ(status_of(receive_head(fd)), 403);
        close(fd);
        fd = open_request(std::string(r.method) + " " + base_path_ + r.path + " HTTP/1.1\r\n" + host() +
                          origin + "\r\n");
        ASSERT_GE(fd, 0);
        EXPECT_EQ(status_of(receive_head(fd)), r.status);
        close(fd);
    }
    char press[DEVSIM_KEY_EVENT_LEN];
    EXPECT_EQ(read(keypad, press, sizeof press), static_cast<ssize_t>(sizeof press)) << "the key was pressed";
    close(keypad);
    // Without its last slash the page's own requests would miss the token: it is sent to the address.
    std::string moved = get("");
    EXPECT_EQ(status_of(moved), 308);
    EXPECT_NE(moved.find("\r\nLocation: " + base_path_ + "/\r\n"), std::string::npos) << moved;
    // Every server makes its own.
    view_server *other = view_start(root_.c_str(), 0);
    ASSERT_NE(other, nullptr);
    std::string other_address = view_address(other);
    view_stop(other);
    EXPECT_EQ(other_address.find(token_), std::string::npos) << other_address;
}

// 64 peers that connect and send nothing, or a byte a second, hold nothing the page needs: a
// request with the token is answered while they all wait (their deadline is far away here).
TEST_F(ViewServer, IdlePeersDoNotKeepTheTokenRequestWaiting)
{
    view_limits limits;
    limits.request_deadline_ms = 120 * 1000;
    serve(limits);
    std::vector<int> idle;
    for (int i = 0; i < 64; ++i) {
        int fd = connect_to(port_);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (size_t i = 0; i < idle.size(); i += 2)
            send(idle[i], round == 0 ? "G" : "E", 1, MSG_NOSIGNAL);
        std::string page = get("/");
        EXPECT_EQ(status_of(page), 200);
        EXPECT_NE(page.find("<title>devsim view</title>"), std::string::npos);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    for (int fd : idle)
        close(fd);
}

// The deadline counts from the accept, whatever the peer sends meanwhile: a byte every 200 ms does
// not keep a request open past it.
TEST_F(ViewServer, ARequestNotWholeByItsDeadlineGets408)
{
    view_limits limits;
    limits.request_deadline_ms = 1000;
    serve(limits);
    int trickle = open_request("GET " + base_path_ + "/ HTTP/1.1\r\n");
    int silent = connect_to(port_);
    ASSERT_GE(trickle, 0);
    ASSERT_GE(silent, 0);
    pollfd p{trickle, POLLIN, 0};
    bool answered = false;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!answered && std::chrono::steady_clock::now() < give_up) {
        answered = poll(&p, 1, 200) > 0;
        if (!answered) send(trickle, "X", 1, MSG_NOSIGNAL);
    }
    ASSERT_TRUE(answered) << "the request was still open while its peer kept sending";
    EXPECT_EQ(status_of(receive(trickle, 1000)), 408);
    close(trickle);
    // A peer that sent nothing is closed without an answer.
    char c;
    pollfd q{silent, POLLIN, 0};
    ASSERT_EQ(poll(&q, 1, 30000), 1);
    EXPECT_EQ(recv(silent, &c, 1, 0), 0);
    close(silent);
}

TEST_F(ViewServer, CapsTheOpenEventStreams)
{
    const std::string request = "GET " + base_path_ + "/events HTTP/1.1\r\n" + host() + "\r\n";
    std::vector<int> streams;
    for (int i = 0; i < VIEW_MAX_STREAMS; ++i) {
        int fd = open_request(request);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(status_of(receive_head(fd)), 200) << "stream " << i;
        streams.push_back(fd);
    }
    int more = open_request(request);
    ASSERT_GE(more, 0);
    EXPECT_EQ(status_of(receive_head(more)), 503);
    close(more);
    EXPECT_EQ(status_of(get("/")), 200) << "the page itself is still served";
    // A stream that ends makes room for another.
    close(streams.back());
    streams.pop_back();
    int again = -1;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
        again = open_request(request);
        ASSERT_GE(again, 0);
        if (status_of(receive_head(again)) == 200) break;
        close(again);
        again = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GE(again, 0) << "no stream again after one closed";
    if (again >= 0) close(again);
    for (int fd : streams)
        close(fd);
}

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
    ASSERT_TRUE(file_put(fb_outside, std::string(DEVSIM_FB_SIZE, '\x7f')));
    ASSERT_EQ(unlink((root_ + DEVSIM_SYSLOG_LOG).c_str()), 0);
    ASSERT_EQ(symlink(secret.c_str(), (root_ + DEVSIM_SYSLOG_LOG).c_str()), 0);
    ASSERT_EQ(unlink((root_ + "/dev/fb0").c_str()), 0);
    ASSERT_EQ(symlink(fb_outside.c_str(), (root_ + "/dev/fb0").c_str()), 0);
    EXPECT_EQ(status_of(get("/frame.png")), 404);
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    std::string request = "GET " + base_path_ + "/events HTTP/1.1\r\n" + host() + "\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string stream = receive(fd, 500);
    close(fd);
    EXPECT_EQ(status_of(stream), 200);
    EXPECT_EQ(stream.find("machine secret"), std::string::npos);
    EXPECT_TRUE(event_lines(stream, "frame").empty());
}

TEST_F(ViewServer, KeyPressWritesAPressAndAReleaseIntoTheKeypad)
{
    const std::string press = "POST " + base_path_ + "/key?code=225 HTTP/1.1\r\n" + host() +
                              "Origin: http://127.0.0.1:" + std::to_string(port_) +
                              "\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(status_of(http_exchange(port_, press)), 409) << "nobody reads the keypad";
    int keypad = open((root_ + DEVSIM_KEY_FIFO).c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(keypad, 0);
    EXPECT_EQ(status_of(http_exchange(port_, press)), 204);
    unsigned char events[2 * DEVSIM_KEY_EVENT_LEN] = {};
    ASSERT_EQ(read(keypad, events, sizeof events), static_cast<ssize_t>(sizeof events));
    close(keypad);
    // Each event: seconds, microseconds, u16 type, u16 code, i32 value (little-endian here).
    for (int i = 0; i < 2; ++i) {
        const unsigned char *e = events + i * DEVSIM_KEY_EVENT_LEN;
        SCOPED_TRACE(i);
        EXPECT_EQ(e[10] | e[11] << 8, 225);
        EXPECT_EQ(e[12] | e[13] << 8 | e[14] << 16 | e[15] << 24, i == 0 ? 1 : 0);
    }
}

TEST_F(ViewServer, EventStreamSendsTheFrameWhenItChangesAndNewLogLines)
{
    put_pattern_frame(0);
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    std::string request = "GET " + base_path_ + "/events HTTP/1.1\r\n" + host() + "\r\n";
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
    EXPECT_EQ(event_lines(later, "syslog"),
              (std::vector<std::string>{"upgrader: step one", "upgrader: step two"}));
    EXPECT_EQ(event_lines(later, "flash"), (std::vector<std::string>{"mtd2 erase 0x0 0x10000"}));
    EXPECT_EQ(event_lines(later, "reboot"), (std::vector<std::string>{"/tmp/reboot2 -f"}));
    EXPECT_EQ(event_lines(later, "frame").size(), 1u);

    // A line still being written waits for its end; a log made anew clears the page's copy.
    ASSERT_EQ(system(("printf 'half' >> " + root_ + DEVSIM_SYSLOG_LOG).c_str()), 0);
    EXPECT_EQ(receive(fd, 300), "");
    ASSERT_EQ(system(("printf ' a line\\n' >> " + root_ + DEVSIM_SYSLOG_LOG).c_str()), 0);
    EXPECT_EQ(event_lines(await_events(fd, {"syslog"}), "syslog"), (std::vector<std::string>{"half a line"}));
    ASSERT_EQ(
        system(("rm " + root_ + DEVSIM_SYSLOG_LOG + " && printf 'fresh\\n' > " + root_ + DEVSIM_SYSLOG_LOG)
                   .c_str()),
        0);
    std::string fresh = await_events(fd, {"clear", "syslog"});
    EXPECT_EQ(event_lines(fresh, "clear"), (std::vector<std::string>{"syslog"}));
    EXPECT_EQ(event_lines(fresh, "syslog"), (std::vector<std::string>{"fresh"}));
    close(fd);
}

} // namespace
