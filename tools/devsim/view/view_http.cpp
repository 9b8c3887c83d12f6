/*
 * Turns the bytes of one HTTP request into an http_request, and writes responses to a socket.
 * Parsing runs from the whole buffer to the head, then the request line, then one header at a
 * time; 0 means accepted, and the first nonzero status stops the work and goes back unchanged to
 * the caller. No state is kept between calls, so the caller passes the whole buffer again after
 * each read. On the sending side, errors become ordinary responses, and both go out through one
 * loop that copes with partial sends.
 */
#include "tools/devsim/view/view.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

struct status_text {
    int status;
    const char *text;
};

inline constexpr status_text STATUS_TEXTS[] = {
    {200, "OK"},
    {204, "No Content"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {411, "Length Required"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {421, "Misdirected Request"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {503, "Service Unavailable"},
};

const char *http_status_text(int status)
{
    // A status missing from the table still gets a phrase, so the result is never null and can go
    // straight into a format string.
    for (const status_text &s : STATUS_TEXTS) {
        if (s.status == status) return s.text;
    }
    return "Error";
}

static bool is_token_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           strchr("!#$%&'*+-.^_`|~", c);
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes a path. False for a bad escape or a decoded NUL.
static bool decode_path(const std::string &in, std::string *out)
{
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            // Both digits must lie inside the string: "%4" at the end yields -1 here and is
            // refused, while "%41" gives 4 * 16 + 1 = 65, the letter A.
            int hi = i + 2 < in.size() ? hex_digit(in[i + 1]) : -1;
            int lo = i + 2 < in.size() ? hex_digit(in[i + 2]) : -1;
            if (hi < 0 || lo < 0) return false;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (c == '\0') return false;
        out->push_back(c);
    }
    return true;
}

// "GET /path?query HTTP/1.1"
static int parse_request_line(const std::string &line, http_request *out)
{
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    // Exactly two spaces are allowed, so a target with a raw space in it is refused instead of
    // being cut short.
    if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos) return 400;
    out->method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string version = line.substr(sp2 + 1);
    if (out->method.empty()) return 400;
    for (char c : out->method) {
        if (!is_token_char(c)) return 400;
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return 400;
    if (target.size() > HTTP_TARGET_MAX) return 414;
    if (target.empty() || target[0] != '/') return 400; // only the origin form names a resource here
    for (char c : target) {
        // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative
        // and be refused as control characters.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return 400;
    }
    // The split comes before decoding, so an escaped question mark stays in the path: "/a%3Fb?c=1"
    // gives path "/a?b" and query "c=1".
    size_t q = target.find('?');
    if (q != std::string::npos) out->query = target.substr(q + 1);
    // Without a query, a fragment is cut off; if there is none either, npos makes substr take the
    // whole target.
    size_t path_end = q == std::string::npos ? target.find('#') : q;
    return decode_path(target.substr(0, path_end), &out->path) ? 0 : 400;
}

static std::string trimmed(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

static bool same_name(const std::string &a, const char *b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

// A Content-Length of digits only; anything else is refused rather than guessed at.
static int parse_length(const std::string &value, size_t *len)
{
    // Nine digits at most keep the value below 1000000000, so strtoul cannot overflow. A longer
    // number gets 400, not 413, even if it is only leading zeros.
    if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos)
        return 400;
    *len = static_cast<size_t>(strtoul(value.c_str(), nullptr, 10));
    return *len > HTTP_BODY_MAX ? 413 : 0;
}

static int parse_header(const std::string &line, http_request *out, size_t *body_len, bool *length_seen)
{
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return 400;
    std::string name = line.substr(0, colon);
    for (char c : name) {
        if (!is_token_char(c)) return 400; // also refuses folded lines, which begin with a blank
    }
    std::string value = trimmed(line.substr(colon + 1));
    if (same_name(name, "Host")) {
        // A second Host is refused even when it is equal. The flag, not the text, records the
        // first one, because a Host header may be empty.
        if (out->has_host) return 400;
        out->host = value;
        out->has_host = true;
    } else if (same_name(name, "Origin")) {
        out->origin = value;
    } else if (same_name(name, "Content-Length")) {
        size_t len = 0;
        int rc = parse_length(value, &len);
        if (rc) return rc;
        // Repeated lengths are accepted only when they agree, since two different ones would leave
        // the end of the body ambiguous.
        if (*length_seen && len != *body_len) return 400;
        *body_len = len;
        *length_seen = true;
    } else if (same_name(name, "Transfer-Encoding")) {
        return 411; // no chunked bodies: a key press carries its code in the query
    }
    return 0;
}

int http_parse_head(const std::string &head, http_request *out, size_t *body_len)
{
    *out = http_request{};
    *body_len = 0;
    size_t line_end = head.find("\r\n");
    int rc = parse_request_line(head.substr(0, line_end), out);
    if (rc) return rc;
    bool length_seen = false;
    // A head without headers has no line break, so the loop is skipped; otherwise the last line is
    // the one with no break after it.
    while (line_end != std::string::npos) {
        size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        std::string line =
            head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        // The explicit length 3 keeps the NUL in the search set. Splitting happens only at CR LF
        // pairs, so a lone CR or LF would otherwise end up inside a header value.
        if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return 400;
        if ((rc = parse_header(line, out, body_len, &length_seen))) return rc;
    }
    return 0;
}

int http_parse_request(const std::string &got, http_request *out)
{
    size_t end = got.find("\r\n\r\n");
    // A head of exactly HTTP_HEAD_MAX bytes may still lack the last byte of its blank line, hence
    // the 3: 8195 bytes can yet become valid, 8196 cannot.
    if (end == std::string::npos) return got.size() > HTTP_HEAD_MAX + 3 ? 431 : HTTP_MORE;
    if (end > HTTP_HEAD_MAX) return 431;
    size_t body_len = 0;
    if (int rc = http_parse_head(got.substr(0, end), out, &body_len)) return rc;
    // The four terminator bytes were found, so the subtraction cannot wrap. Bytes beyond the
    // announced body are ignored.
    return got.size() - (end + 4) >= body_len ? 0 : HTTP_MORE;
}

bool http_query_value(const std::string &query, const char *name, std::string *value)
{
    size_t name_len = strlen(name);
    size_t at = 0;
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        // The strict comparison leaves room for the equals sign, so the index stays inside this
        // pair. For "code=225&x=1" and "code", end is 8 and the value is 8 - 0 - 4 - 1 = 3
        // characters from position 5. The first match wins, and the value is not percent-decoded.
        if (end - at > name_len && query.compare(at, name_len, name) == 0 && query[at + name_len] == '=') {
            *value = query.substr(at + name_len + 1, end - at - name_len - 1);
            return true;
        }
        at = end + 1;
    }
    return false;
}

int http_send_raw(int fd, const std::string &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL: a page closed mid-answer must not end the process with SIGPIPE.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // Some bytes may already have gone out by now, so a caller cannot simply send the same
        // response again.
        if (n <= 0) return -1;
        sent += static_cast<size_t>(n);
    }
    return 0;
}

int http_send(int fd, int status, const char *content_type, const std::string &body,
              const char *extra_headers)
{
    char head[512];
    int n =
        snprintf(head, sizeof head,
                 "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
                 "X-Content-Type-Options: nosniff\r\nConnection: close\r\n%s\r\n",
                 status, http_status_text(status), content_type, body.size(), extra_headers);
    // snprintf returns the length it wanted, so a result of 512 or more means a truncated head,
    // and nothing is sent. Each line in extra_headers must bring its own CR LF, because the format
    // adds only the blank line.
    if (n < 0 || static_cast<size_t>(n) >= sizeof head) return -1;
    return http_send_raw(fd, std::string(head, static_cast<size_t>(n)) + body);
}

int http_send_error(int fd, int status, const char *why, const char *extra_headers)
{
    char body[256];
    // A long reason is cut to fit the buffer; Content-Length is taken from the cut text, so the
    // two still agree.
    snprintf(body, sizeof body, "%d %s: %s\n", status, http_status_text(status), why);
    return http_send(fd, status, "text/plain; charset=utf-8", body, extra_headers);
}
