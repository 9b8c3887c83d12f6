/*
 * Exercises the datagram notices from both ends: hand-bound sockets read the raw bytes that
 * ipc_send and ipc_broadcast put out, and a running receiver passes what it takes in back through
 * a pipe. Tests that need sockets go through run_logged, which runs a body in a fresh sandbox with
 * the log open on a file, so bytes, return codes and logged lines can be checked together. The
 * endpoint is shared state (ipc_state), so each such body calls ipc_open before it sends. A
 * listener must be bound before the send, because a datagram to a missing endpoint fails instead
 * of waiting for one.
 */
#include "libipc/ipc.h"

#include "libipc/log.h"
#include "tests/support/sandbox.h"

#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

// Sockets live under the sandbox's /var/ipc/; nothing here touches the machine's own /var.

namespace {

constexpr char LOG_PATH[] = "/tmp/ipc_test.log";

struct sockaddr_un address_of(const std::string &path)
{
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    return addr;
}

// Another process's endpoint, bound by hand so the test does not depend on ipc_open for it.
int listen_as(int id)
{
    // The result is ignored because the folder normally exists already: run_logged makes it before
    // the body runs.
    mkdir("/var/ipc", 0777);
    std::string path = "/var/ipc/" + std::to_string(id);
    // A socket file left at this path would make bind fail with "address in use", so it goes
    // first.
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un addr = address_of(path);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) return -1;
    return fd;
}

// The datagrams waiting on fd, without blocking.
std::vector<std::vector<uint8_t>> pending(int fd)
{
    // Drains the queue until recv fails, which for an empty queue happens at once. The 4096-byte
    // buffer exceeds the largest notice, 2068 bytes, so no datagram is cut, and each one stays a
    // separate entry.
    std::vector<std::vector<uint8_t>> out;
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) break;
        out.emplace_back(buf, buf + n);
    }
    return out;
}

int32_t word_at(const std::vector<uint8_t> &bytes, size_t offset)
{
    // Copied rather than cast, since the offset need not be aligned. A word that would run past
    // the end reads as 0, so a short datagram fails a comparison with a nonzero value instead of
    // reading outside the vector.
    int32_t w = 0;
    if (offset + 4 <= bytes.size()) memcpy(&w, bytes.data() + offset, 4);
    return w;
}

size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping occurrences would count too.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Returns the log the body wrote and puts the run's result in *status, where 0 means the body got
// to its end. Bodies return a nonzero value when their setup fails, and the callers compare
// *status with 0.
std::string run_logged(const std::function<int()> &body, int *status)
{
    sandbox sb;
    *status = sb.run([&] {
        mkdir("/var/ipc", 0777);
        log_open("ipc_test", 7, LOG_TO_FILE, LOG_PATH);
        int rc = body();
        log_close();
        return rc;
    });
    return sb.read(LOG_PATH);
}

} // namespace

TEST(Ipc, SendCarriesUpTo2048DataBytes)
{
    if (!sandbox::available()) GTEST_SKIP() << "no user namespaces here";
    static uint8_t data[2049];
    // Neighbouring bytes differ (1, 8, 15 and so on), so data sent from a wrong offset would not
    // compare equal.
    for (size_t i = 0; i < sizeof data; ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    struct row {
        const char *name;
        const uint8_t *data;
        int len;
        int rc;
        size_t sent;
    };
    // The size sent is the 20-byte header plus the data: 20 + 2048 = 2068. One byte more is
    // refused with 1 and nothing goes out, while a length of 0 or a null pointer gives a bare
    // header, whatever the other argument says.
    const row rows[] = {
        {"exactly full", data, 2048, 0, 2068}, {"one past", data, 2049, 1, 0},
        {"data but length 0", data, 0, 0, 20}, {"no data but a length", nullptr, 5, 0, 20},
        {"one byte", data, 1, 0, 21},
    };
    int status = -1;
    std::string log = run_logged(
        [&] {
            int peer = listen_as(IPC_ID_PHONE);
            EXPECT_GE(peer, 0);
            EXPECT_EQ(ipc_open(IPC_ID_UPGRADER), 0);
            for (const row &r : rows) {
                SCOPED_TRACE(r.name);
                EXPECT_EQ(ipc_send(IPC_ID_PHONE, 9, 11, -12, r.data, r.len), r.rc);
                auto got = pending(peer);
                if (r.sent == 0) {
                    EXPECT_TRUE(got.empty());
                    continue;
                }
                EXPECT_EQ(got.size(), 1u);
                if (got.empty()) continue;
                const std::vector<uint8_t> &m = got[0];
                EXPECT_EQ(m.size(), r.sent);
                // The header is five 32-bit words: total length including the header, type,
                // sender's id, then the two values passed by the caller. The sender's id was not
                // an argument; it is the 6 that ipc_open set.
                EXPECT_EQ(word_at(m, 0), static_cast<int32_t>(r.sent));
                EXPECT_EQ(word_at(m, 4), 9);
                EXPECT_EQ(word_at(m, 8), 6);
                EXPECT_EQ(word_at(m, 12), 11);
                EXPECT_EQ(word_at(m, 16), -12);
                EXPECT_EQ(memcmp(m.data() + 20, data, m.size() - 20), 0);
            }
            return 0;
        },
        &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(count_of(log, "data len 2049 is larger than 2048\n"), 1u) << log;
}

// Only ids 2 and 6 listen: both get the notice (the sender hears itself) and the other 21 ids each
// add a line. The bytes are those of the failed-burn notice.
TEST(Ipc, BroadcastReachesEveryListenerAndLogsEachMissingOne)
{
    if (!sandbox::available()) GTEST_SKIP() << "no user namespaces here";
    // Five little-endian words: length 20, type 4, sender 6, then the values 4 and 0.
    const std::vector<uint8_t> failed_burn = {0x14, 0, 0,    0, 0x04, 0, 0,    0, 0x06, 0,
                                              0,    0, 0x04, 0, 0,    0, 0x00, 0, 0,    0};
    int status = -1;
    std::string log = run_logged(
        [&] {
            int phone = listen_as(IPC_ID_PHONE);
            EXPECT_GE(phone, 0);
            EXPECT_EQ(ipc_open(IPC_ID_UPGRADER), 0);
            // The result is 0 even though 21 of the 23 sends fail, so a caller learns of missing
            // listeners from the log alone.
            EXPECT_EQ(ipc_broadcast(4, 4, 0, nullptr, 0), 0);
            auto at_phone = pending(phone);
            auto at_self = pending(ipc_state.fd);
            EXPECT_EQ(at_phone.size(), 1u);
            EXPECT_EQ(at_self.size(), 1u);
            if (!at_phone.empty()) {
                EXPECT_EQ(at_phone[0], failed_burn);
            }
            if (!at_self.empty()) {
                EXPECT_EQ(at_self[0], failed_burn);
            }
            return 0;
        },
        &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(count_of(log, "write failed: "), 21u) << log;
}

TEST(Ipc, OpenReplacesALeftOverSocketFile)
{
    if (!sandbox::available()) GTEST_SKIP() << "no user namespaces here";
    int status = -1;
    run_logged(
        [] {
            int old = listen_as(IPC_ID_UPGRADER); // an earlier run's endpoint, file left behind
            EXPECT_GE(old, 0);
            // Closing a bound Unix socket does not remove its file, so the path stays occupied,
            // and a plain bind to it would fail.
            close(old);
            EXPECT_EQ(ipc_open(IPC_ID_UPGRADER), 0);
            struct stat st {};
            EXPECT_EQ(stat("/var/ipc/6", &st), 0);
            // bind creates the file with the umask applied, so the full 0777 has to hold
            // regardless of the umask the run started with.
            EXPECT_EQ(st.st_mode & 0777, 0777u);
            // Sending to itself shows that the path now leads to the new socket and not to the
            // closed one.
            EXPECT_EQ(ipc_send(IPC_ID_UPGRADER, 1, 2, 3, nullptr, 0), 0);
            EXPECT_EQ(pending(ipc_state.fd).size(), 1u);
            return 0;
        },
        &status);
    EXPECT_EQ(status, 0);
}

// Without /var/ipc/ the bind fails; the id stays set, so a send passes the id check and fails at the
// send itself.
TEST(Ipc, OpenWithoutTheFolderFailsAndLaterSendsFailToo)
{
    if (!sandbox::available()) GTEST_SKIP() << "no user namespaces here";
    int status = -1;
    std::string log = run_logged(
        [] {
            // Moves away the folder run_logged has just made. The value 90 marks a failed setup,
            // apart from the checks below.
            if (rename("/var/ipc", "/var/ipc.away") != 0) return 90;
            EXPECT_EQ(ipc_open(IPC_ID_UPGRADER), -1);
            EXPECT_EQ(ipc_state.own_id, IPC_ID_UPGRADER);
            EXPECT_EQ(ipc_send(IPC_ID_PHONE, 4, 1, 0, nullptr, 0), -1);
            return 0;
        },
        &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(count_of(log, "bind failed: No such file or directory"), 1u) << log;
    EXPECT_EQ(count_of(log, "write failed: Bad file descriptor\n"), 1u) << log;
}

TEST(Ipc, SendWithoutAnIdSendsNothing)
{
    const std::string path = temp_file("ipc_log_");
    ASSERT_FALSE(path.empty());
    // Clears the id that an earlier test in this process may have left. No sandbox is needed, as
    // the sends stop at the id check before they reach a socket.
    ipc_close();
    log_open("ipc_test", 7, LOG_TO_FILE, path.c_str());
    EXPECT_EQ(ipc_send(IPC_ID_PHONE, 4, 1, 0, nullptr, 0), -1);
    EXPECT_EQ(ipc_broadcast(4, 1, 0, nullptr, 0), 0);
    log_close();
    const std::string log = file_text(path);
    unlink(path.c_str());
    // One line from the single send and one for each of the 23 ids the broadcast tries: 1 + 23 =
    // 24.
    EXPECT_EQ(count_of(log, "id is 0\n"), 24u);
}

namespace {

// Hands each received notice to the test through a pipe: length, then the bytes.
void to_pipe(const IpcMsg *msg, size_t len, void *context)
{
    // The context points at the pipe's write end. If a write fails the handler just returns, and
    // the reader then gives up through its own time limit.
    int fd = *static_cast<int *>(context);
    if (write(fd, &len, sizeof len) != static_cast<ssize_t>(sizeof len)) return;
    if (write(fd, msg, len) != static_cast<ssize_t>(len)) return;
}

bool read_full(int fd, void *buf, size_t len)
{
    // Loops because a pipe may deliver fewer bytes than asked for. The time limit applies to each
    // wait, not to the whole read, and a closed pipe or an error ends it with false.
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (len > 0) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 30000) <= 0) return false; // a hang guard, not a timing check
        ssize_t n = read(fd, p, len);
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

TEST(Ipc, ReceiverHandsOverNoticesAndDropsShortDatagrams)
{
    if (!sandbox::available()) GTEST_SKIP() << "no user namespaces here";
    int status = -1;
    run_logged(
        [] {
            int fds[2];
            if (pipe(fds) != 0) return 90;
            EXPECT_EQ(ipc_open(IPC_ID_UPGRADER), 0);
            // Static storage starts zeroed, so the fields not set here are 0 when the receiver
            // starts.
            static ipc_receiver rx;
            rx.handler = to_pipe;
            rx.context = &fds[1];
            EXPECT_EQ(ipc_receiver_start(&rx), 0);

            // A raw socket is needed here: ipc_send puts a 20-byte header before the data, so it
            // cannot produce a datagram shorter than that.
            int raw = socket(AF_UNIX, SOCK_DGRAM, 0);
            struct sockaddr_un to = address_of("/var/ipc/6");
            const char junk[10] = "too short";
            EXPECT_EQ(sendto(raw, junk, sizeof junk, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to),
                      10);
            EXPECT_EQ(ipc_send(IPC_ID_UPGRADER, 9, 1, 2, "abc", 3), 0);

            // Datagrams arrive in order, so the first one handed over shows whether the short one
            // was dropped.
            size_t len = 0;
            EXPECT_TRUE(read_full(fds[0], &len, sizeof len));
            EXPECT_EQ(len, 23u);
            IpcMsg msg{};
            // The length is checked before it is used as a read size, so a wrong one cannot write
            // past msg. 23 is the 20-byte header plus the three bytes "abc".
            if (len != 23u || !read_full(fds[0], &msg, len)) return 1;
            EXPECT_EQ(msg.msg_len, 23);
            EXPECT_EQ(msg.msg_type, 9);
            EXPECT_EQ(msg.src_id, 6);
            EXPECT_EQ(memcmp(msg.data, "abc", 3), 0);
            return 0;
        },
        &status);
    EXPECT_EQ(status, 0);
}
