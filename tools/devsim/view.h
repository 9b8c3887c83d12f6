#pragma once
// devsim view: one page on 127.0.0.1 that shows a device root's panel as the device shows it, a
// keypad whose buttons press the device's keys, and the root's logs as they grow. It reads only the
// framebuffer and the logs of the root, through descriptors that resolve inside the root, so it
// works beside a run in another process, and after it.
//
//   GET  /T/           the page
//   GET  /T/frame.png  what the panel shows now, portrait 272 x 480
//   GET  /T/events     server-sent events: "frame" (a base64 PNG, sent when the frame changes),
//                      "syslog", "ipc", "reboot", "flash" (new lines, one a data line), "clear"
//   POST /T/key?code=N press and release key N for the program reading the keypad (as devsim key)
//
// T is a random token made at start and printed in the address: every local user can reach
// 127.0.0.1, and only whoever was shown the address may watch the device or press its keys. A request
// without it gets 403, whatever it asks for.

#include <string>

struct view_server;

inline constexpr int VIEW_TICK_MS = 50;               // how often the event stream looks for changes
inline constexpr int VIEW_TAIL_LINES = 200;           // lines of each log sent at most in one go
inline constexpr int VIEW_REQUEST_DEADLINE_MS = 5000; // from accept to the whole request
inline constexpr int VIEW_MAX_STREAMS = 16;           // event streams open at once; one more gets 503
inline constexpr int VIEW_MAX_ANSWERS = 32;           // other answers being sent at once; one more gets 503
inline constexpr int VIEW_MAX_PENDING = 256;          // connections still sending their request
inline constexpr size_t VIEW_TOKEN_HEX = 32;          // 128 random bits

struct view_limits {
    int request_deadline_ms = VIEW_REQUEST_DEADLINE_MS;
    int max_streams = VIEW_MAX_STREAMS;
};

// Binds 127.0.0.1:port (0: a free port) for the device root and serves on threads of its own.
// Returns the server, or null with the reason on standard error (not a device root, port taken, no
// random bytes for the token).
view_server *view_start(const char *root, int port, const view_limits &limits = {});
// The port the server listens on.
int view_port(const view_server *server);
// The page's address with its token, "http://127.0.0.1:PORT/TOKEN/".
std::string view_address(const view_server *server);
// Stops accepting, ends every connection (event streams within a tick, an answer being sent within
// HTTP_SEND_TIMEOUT_S) and frees the server.
void view_stop(view_server *server);

// devsim view ROOT [--port N]: serves until interrupted.
int devsim_view_main(int argc, char **argv);
// devsim run with --view [--port N] after ROOT: the view of the root during the run and after it,
// until interrupted; the rest goes to devsim run. Returns devsim run's exit status.
int devsim_view_run_main(int argc, char **argv);
