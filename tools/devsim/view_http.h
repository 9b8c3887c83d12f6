#pragma once
// The little HTTP that the view speaks: one request a connection (GET or POST, no request bodies
// beyond a few bytes, no chunked uploads), answered and closed. Everything a peer sends is checked
// here; a request that does not parse gets its 4xx status instead. Reading is left to the caller,
// which feeds what arrived so far to http_parse_request until the request is whole.

#include <cstddef>
#include <string>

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
