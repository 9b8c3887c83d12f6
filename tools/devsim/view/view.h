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

#include <cstddef>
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
// devsim run with --view [--port N]: the view of the root during the run and after it, until
// interrupted (devsim_cmd_run puts it beside the run). Returns devsim run's exit status.
int devsim_view_run_main(int argc, char **argv);

// The little HTTP that the view speaks: one request a connection (GET or POST, no request bodies
// beyond a few bytes, no chunked uploads), answered and closed. Everything a peer sends is checked
// here; a request that does not parse gets its 4xx status instead. Reading is left to the caller,
// which feeds what arrived so far to http_parse_request until the request is whole.

inline constexpr size_t HTTP_HEAD_MAX = 8192;   // request line and headers together
inline constexpr size_t HTTP_TARGET_MAX = 2048; // the request line's path and query
inline constexpr size_t HTTP_BODY_MAX = 1024;   // a key press needs none
inline constexpr int HTTP_SEND_TIMEOUT_S = 2;   // a peer that reads nothing of an answer this long is dropped
inline constexpr int HTTP_MORE = -1;            // http_parse_request: the request is not whole yet

struct http_request {
    std::string method;
    std::string path;  // percent-decoded, always beginning with "/"
    std::string query; // as sent, after "?"
    std::string host;  // the Host header; empty when none was sent
    std::string origin;
    bool has_host = false;
};

// Parses what a peer sent so far: 0 when it holds a whole request (the head, and the body it
// announces, which is dropped), HTTP_MORE while it does not, or the status of a request that is
// refused (400, 411, 413, 414, 431).
int http_parse_request(const std::string &got, http_request *out);

// Parses a request head (everything before the blank line, without it). Returns 0 or a 4xx status.
// Also reports the announced body length.
int http_parse_head(const std::string &head, http_request *out, size_t *body_len);

// The value of name in a query ("code=225&x=1"), or false when it is not there.
bool http_query_value(const std::string &query, const char *name, std::string *value);

// Sends a whole response with Connection: close. Returns 0, or -1 when the peer went away.
int http_send(int fd, int status, const char *content_type, const std::string &body,
              const char *extra_headers = "");
// Sends a refusal: the status with its reason as a plain-text body.
int http_send_error(int fd, int status, const char *why, const char *extra_headers = "");
// Sends bytes as they stand (the event stream after its head). Returns 0, or -1.
int http_send_raw(int fd, const std::string &bytes);
// The reason phrase of a status ("Not Found").
const char *http_status_text(int status);

// The view's one page: the panel, the keypad beside it and the logs below, kept up to date from
// the event stream (the routes above).

extern const char VIEW_PAGE[];
