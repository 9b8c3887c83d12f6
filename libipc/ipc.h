#pragma once
// Datagram IPC between the device's processes. Each process with an IPC id owns the Unix datagram
// socket "/var/ipc/<id>"; a notice is one datagram of a 20-byte head and up to 2048 data bytes.

#include <cstddef>
#include <cstdint>

// IPC ids of the device's processes (0: none).
inline constexpr int IPC_ID_NULL = 0;
inline constexpr int IPC_ID_VA = 1;
inline constexpr int IPC_ID_PHONE = 2;
inline constexpr int IPC_ID_AUTOP = 3;
inline constexpr int IPC_ID_LIGHTTPD = 4;
inline constexpr int IPC_ID_NETCONFIG = 5;
inline constexpr int IPC_ID_UPGRADER = 6;
inline constexpr int IPC_ID_SIMULATOR = 7;
inline constexpr int IPC_ID_TEST = 8;
// A broadcast goes to every id in this range, the sender's own included.
inline constexpr int IPC_ID_FIRST = 1;
inline constexpr int IPC_ID_LAST = 23;

inline constexpr char IPC_DIR[] = "/var/ipc/";
inline constexpr size_t IPC_HEAD_LEN = 20;
inline constexpr size_t IPC_DATA_MAX = 2048;
inline constexpr size_t IPC_MSG_MAX = IPC_HEAD_LEN + IPC_DATA_MAX;

// One datagram; words in the device's native order. Exactly msg_len bytes travel.
struct IpcMsg {
    int32_t msg_len;  // 20 + number of data bytes
    int32_t msg_type; // the command
    int32_t src_id;   // the sender's IPC id
    int32_t param1;
    int32_t param2;
    uint8_t data[IPC_DATA_MAX];
};
static_assert(sizeof(IpcMsg) == IPC_MSG_MAX);
static_assert(offsetof(IpcMsg, src_id) == 8 && offsetof(IpcMsg, param2) == 16);
static_assert(offsetof(IpcMsg, data) == IPC_HEAD_LEN);

// This process's endpoint. own_id is set by ipc_open even when the socket cannot be made, so later
// sends pass the id check and fail at the send; fd is -1 until a socket is bound.
struct IpcState {
    int own_id;
    int fd;
};
extern IpcState ipc_state;

// The name of an id of the table ("NULL" for 0, "IPC_ID_VA" for 1, ...); nullptr for other ids.
const char *ipc_id_name(int id);

// Binds this process's socket "/var/ipc/<id>" (a file left over from an earlier run is removed first)
// and makes it writable by everyone. Closes an endpoint opened before. Returns 0, or -1 (logged).
// The folder is not created: without it the bind fails.
int ipc_open(int id);
// Sends one notice to dest from this process's socket. data may be null. Returns 0 when sent, -1 on
// failure (logged), 1 when len is above 2048 (logged, nothing sent).
int ipc_send(int dest, int msg_type, int param1, int param2, const void *data, int len);
// ipc_send to every id from 1 to 23 in order; each failure is logged by ipc_send. Always returns 0.
int ipc_broadcast(int msg_type, int param1, int param2, const void *data, int len);
// Closes the endpoint and forgets the id. The socket file stays, as after a crash.
void ipc_close(void);

// Receives for this process's other threads. len is the datagram's real length (20..2068): only
// len - 20 data bytes are valid, whatever msg_len says. Runs on the receiving thread.
typedef void (*ipc_handler)(const IpcMsg *msg, size_t len, void *context);
struct ipc_receiver {
    ipc_handler handler;
    void *context;
    int fd; // set by ipc_receiver_start
};
// Starts a detached thread that reads datagrams from the endpoint opened by ipc_open and hands each
// one of at least 20 bytes to rx->handler; shorter ones are dropped. The caller owns rx, which must
// live as long as the thread (until the process ends). The thread ends (logged) when the socket
// fails. Returns 0, or -1 (no endpoint, no handler, or the thread cannot be started).
int ipc_receiver_start(ipc_receiver *rx);
