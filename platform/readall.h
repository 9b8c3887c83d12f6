#pragma once
// Reading a descriptor to its end: a file, a pipe or a FIFO, going on after EINTR. Header-only, libc
// (and std::string for the growing form).

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

// Reads fd until its end or until cap bytes are in buf. *len receives the bytes read, also when a
// read fails part way. Returns false when a read failed (errno set).
inline bool read_all(int fd, void *buf, size_t cap, size_t *len)
{
    *len = 0;
    while (*len < cap) {
        const ssize_t n = ::read(fd, static_cast<char *>(buf) + *len, cap - *len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        *len += static_cast<size_t>(n);
    }
    return true;
}

// Appends everything fd holds up to its end to out. Returns false when a read failed (errno set);
// what was read before the failure stays in out.
inline bool read_all(int fd, std::string *out)
{
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out->append(buf, static_cast<size_t>(n));
    }
}
