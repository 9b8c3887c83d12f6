#include "libipc/ipc.h"

#include "libipc/log.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

IpcState ipc_state = {IPC_ID_NULL, -1};

static const char *const IPC_ID_NAMES[] = {
    "NULL",
    "IPC_ID_VA",
    "IPC_ID_PHONE",
    "IPC_ID_AUTOP",
    "IPC_ID_LIGHTTPD",
    "IPC_ID_NETCONFIG",
    "IPC_ID_UPGRADER",
    "IPC_ID_SIMULATOR",
    "IPC_ID_TEST",
};

const char *ipc_id_name(int id)
{
    if (id < 0 || static_cast<size_t>(id) >= sizeof IPC_ID_NAMES / sizeof IPC_ID_NAMES[0]) return nullptr;
    return IPC_ID_NAMES[id];
}

// The address of an id, in a zeroed record; the path is cut to fit sun_path. The full record size
// (110 bytes) is what callers pass as the address length.
static void ipc_address(int id, struct sockaddr_un *addr)
{
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    snprintf(addr->sun_path, sizeof addr->sun_path, "%s%d", IPC_DIR, id);
}

static int ipc_bind(int fd, const struct sockaddr_un *addr)
{
    return bind(fd, reinterpret_cast<const struct sockaddr *>(addr), sizeof *addr);
}

int ipc_open(int id)
{
    ipc_close();
    ipc_state.own_id = id;
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0) {
        log_error("create socket failed: %s", strerror(errno));
        return -1;
    }
    struct sockaddr_un addr;
    ipc_address(id, &addr);
    unlink(addr.sun_path);
    // One immediate second try: the path may have been in the middle of being removed.
    if (ipc_bind(fd, &addr) < 0 && ipc_bind(fd, &addr) < 0) {
        int saved = errno;
        close(fd);
        unlink(addr.sun_path);
        log_error("bind failed: %s", strerror(saved));
        return -1;
    }
    chmod(addr.sun_path, 0777); // any process may write to us; a failure changes nothing for sending
    ipc_state.fd = fd;
    return 0;
}

void ipc_close(void)
{
    if (ipc_state.fd >= 0) close(ipc_state.fd);
    ipc_state.fd = -1;
    ipc_state.own_id = IPC_ID_NULL;
}

int ipc_send(int dest, int msg_type, int param1, int param2, const void *data, int len)
{
    if (ipc_state.own_id <= 0) {
        log_error("id is %d\n", ipc_state.own_id);
        return -1;
    }
    if (len > static_cast<int>(IPC_DATA_MAX)) {
        log_error("data len %d is larger than %d\n", len, static_cast<int>(IPC_DATA_MAX));
        return 1;
    }
    IpcMsg msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_type = msg_type;
    msg.src_id = ipc_state.own_id;
    msg.param1 = param1;
    msg.param2 = param2;
    msg.msg_len = static_cast<int32_t>(IPC_HEAD_LEN);
    if (data && len > 0) {
        memcpy(msg.data, data, static_cast<size_t>(len));
        msg.msg_len += len;
    }
    struct sockaddr_un addr;
    ipc_address(dest, &addr);
    if (sendto(ipc_state.fd, &msg, static_cast<size_t>(msg.msg_len), 0,
               reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr) < 0) {
        log_error("write failed: %s\n", strerror(errno));
        return -1;
    }
    return 0;
}

int ipc_broadcast(int msg_type, int param1, int param2, const void *data, int len)
{
    for (int dest = IPC_ID_FIRST; dest <= IPC_ID_LAST; ++dest)
        ipc_send(dest, msg_type, param1, param2, data, len);
    return 0;
}

static void *ipc_receive_loop(void *arg)
{
    const ipc_receiver *rx = static_cast<const ipc_receiver *>(arg);
    IpcMsg msg;
    for (;;) {
        ssize_t n = recv(rx->fd, &msg, sizeof msg, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            log_error("ipc receive failed: %s\n", strerror(errno));
            return nullptr;
        }
        if (static_cast<size_t>(n) < IPC_HEAD_LEN) continue; // not a notice
        rx->handler(&msg, static_cast<size_t>(n), rx->context);
    }
}

int ipc_receiver_start(ipc_receiver *rx)
{
    if (ipc_state.fd < 0 || !rx->handler) return -1;
    rx->fd = ipc_state.fd;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, ipc_receive_loop, rx) != 0) return -1;
    pthread_detach(thread); // runs until the process ends, like the device's other readers
    return 0;
}
