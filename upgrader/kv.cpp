// Reader and number writer for the device's key-value files. libc only: the host platform
// backend reads its own settings file with this module, so it must not pull in the log or the driver.
#include "kv.h"

#include "fileops.h"

#include "platform/readall.h"
#include "platform/scoped.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// A run of text [begin, end) inside the loaded file, never past its terminating zero.
struct text_span {
    const char *begin;
    const char *end;
};

struct free_deleter {
    void operator()(char *p) const { free(p); }
};
using heap_text = std::unique_ptr<char, free_deleter>;

bool is_line_end(char c)
{
    return c == '\n' || c == '\r';
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The whitespace skipped after a matching section header's "]".
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

text_span trim_span(text_span s)
{
    while (s.begin < s.end && is_blank(*s.begin))
        s.begin++;
    while (s.end > s.begin && is_blank(s.end[-1]))
        s.end--;
    return s;
}

bool span_equals(text_span s, const char *wanted)
{
    size_t len = static_cast<size_t>(s.end - s.begin);
    return strlen(wanted) == len && memcmp(s.begin, wanted, len) == 0;
}

// Trims blanks and tabs from both ends of a terminated text and moves the rest to its start.
void trim_in_place(char *text)
{
    size_t len = strlen(text);
    text_span s = trim_span({text, text + len});
    size_t kept = static_cast<size_t>(s.end - s.begin);
    memmove(text, s.begin, kept);
    text[kept] = '\0';
}

// Loads at most cap - 1 bytes of path into buf and terminates them. Returns false when the file
// does not open. A read error ends the text where it stands, as the end of the file would.
bool load_file(const char *path, char *buf, size_t cap)
{
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    size_t len = 0;
    read_all(fd.get(), buf, cap - 1, &len);
    buf[len] = '\0';
    return true;
}

// Looks for key in the section body that starts at *pos. Returns true with the raw value in *value;
// otherwise false with *pos at the place where the header search goes on (a "[" after a line end, or
// the end of the text).
bool find_key_in_section(const char *text, const char **pos, const char *key, text_span *value)
{
    const char *p = *pos;
    for (;;) {
        if (*p == '\0' || (p > text && is_line_end(p[-1]) && *p == '[')) {
            *pos = p;
            return false;
        }
        const char *line = p;
        while (*p != '\0' && !is_line_end(*p))
            p++;
        if (*line != ';' && *line != '=') {
            const char *equals = static_cast<const char *>(memchr(line, '=', static_cast<size_t>(p - line)));
            if (equals && span_equals(trim_span({line, equals}), key)) {
                *value = {equals + 1, p};
                return true;
            }
        }
        if (*p != '\0') p++; // one line end; a CR LF pair leaves an empty line behind, which is harmless
    }
}

// Walks the headers of text in order; every section named section is searched, the first match wins.
bool find_value(const char *text, const char *section, const char *key, text_span *value)
{
    const char *p = text;
    while (*p != '\0') {
        if ((p > text && !is_line_end(p[-1])) || *p != '[') {
            p++;
            continue;
        }
        // The name runs to the next "]" anywhere, so a header without one on its line takes more.
        const char *name = p + 1;
        const char *close = name;
        while (*close != '\0' && *close != ']')
            close++;
        p = close;
        if (!span_equals(trim_span({name, close}), section)) continue;
        if (*p == ']') p++;
        while (is_space(*p))
            p++;
        if (find_key_in_section(text, &p, key, value)) return true;
    }
    return false;
}

void copy_default(char *value, size_t value_len, const char *default_value)
{
    if (default_value) text_copy(value, value_len, default_value);
}

} // namespace

int config_read_string(const char *section, const char *key, char *value, size_t value_len,
                       const char *default_value, const char *path)
{
    // A zero-sized buffer cannot hold even the terminating zero, so it counts as a missing buffer.
    if (!section || !key || !value || value_len == 0 || !path) return 0;

    char text[KV_FILE_MAX];
    if (!load_file(path, text, sizeof text)) {
        copy_default(value, value_len, default_value);
        return 0;
    }
    return config_text_read_string(text, section, key, value, value_len, default_value);
}

int config_text_read_string(const char *text, const char *section, const char *key, char *value,
                            size_t value_len, const char *default_value)
{
    if (!text || !section || !key || !value || value_len == 0) return 0;
    text_span raw{};
    if (!find_value(text, section, key, &raw)) {
        copy_default(value, value_len, default_value);
        return 0;
    }
    // Cut before trimming: leading blanks count against the buffer.
    size_t n = static_cast<size_t>(raw.end - raw.begin);
    if (n > value_len - 1) n = value_len - 1;
    memset(value, 0, value_len);
    memcpy(value, raw.begin, n);
    trim_in_place(value);
    return 1;
}

namespace {

// Reads exactly size bytes of fd into buf. Fewer bytes than the status gave means the file changed
// under us: rewriting from a partial copy would cut it, so that counts as a failed read too.
int read_whole(int fd, char *buf, size_t size)
{
    ssize_t n;
    do {
        n = ::read(fd, buf, size);
    } while (n < 0 && errno == EINTR);
    return (n < 0 || static_cast<size_t>(n) != size) ? KV_WRITE_READ : 0;
}

// Where the number goes: old_begin is just after "=" and any blanks behind it, old_end is the end of
// the old value. Searches stop at the first zero byte, as text does; the bytes after it are kept.
int locate_value(const char *buf, size_t size, const char *key, size_t *old_begin, size_t *old_end)
{
    size_t text_len = strnlen(buf, size);
    const char *hit = static_cast<const char *>(memmem(buf, text_len, key, strlen(key)));
    if (!hit) return KV_WRITE_NO_KEY;
    const char *equals =
        static_cast<const char *>(memchr(hit, '=', text_len - static_cast<size_t>(hit - buf)));
    if (!equals) return KV_WRITE_NO_EQUALS;
    size_t i = static_cast<size_t>(equals - buf) + 1;
    // "UpgradeSync = 0" keeps its blank and gets its number replaced.
    while (i < text_len && is_blank(buf[i]))
        i++;
    *old_begin = i;
    while (i < text_len && !is_space(buf[i]))
        i++;
    *old_end = i;
    return 0;
}

} // namespace

int config_write_int(const char *path, const char *key, int value)
{
    if (!path) return KV_WRITE_NO_PATH;
    struct stat st {};
    if (::stat(path, &st) < 0 || st.st_size <= 0) return KV_WRITE_EMPTY;
    if (!key) return KV_WRITE_NO_KEY;
    size_t size = static_cast<size_t>(st.st_size);

    heap_text old(static_cast<char *>(calloc(size + 1, 1)));
    if (!old) return KV_WRITE_NO_MEMORY;
    unique_fd fd(file_ops_route->open(path, O_RDWR | O_CLOEXEC)); // never created
    if (!fd.valid()) return KV_WRITE_OPEN;
    int rc = read_whole(fd.get(), old.get(), size);
    if (rc < 0) return rc;

    size_t old_begin = 0, old_end = 0;
    if ((rc = locate_value(old.get(), size, key, &old_begin, &old_end)) < 0) return rc;

    char number[16]; // an int needs at most 11 characters
    int number_len = snprintf(number, sizeof number, "%d", value);
    size_t tail_len = size - old_end;
    size_t new_len = old_begin + static_cast<size_t>(number_len) + tail_len;
    heap_text content(static_cast<char *>(malloc(new_len)));
    if (!content) return KV_WRITE_NO_MEMORY;
    memcpy(content.get(), old.get(), old_begin);
    memcpy(content.get() + old_begin, number, static_cast<size_t>(number_len));
    memcpy(content.get() + old_begin + number_len, old.get() + old_end, tail_len);
    // A new file put in place whole: a power cut leaves the old text or the new one, never a line of
    // one run into the other.
    return file_ops_replace(path, content.get(), new_len) < 0 ? KV_WRITE_WRITE : 0;
}
