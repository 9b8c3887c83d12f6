// The real calls behind the rewrites' file route, and the rewrite step they share.
#include "fileops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

static int system_open(const char *path, int flags)
{
    return ::open(path, flags, 0644); // the mode counts only when flags create the file
}

const file_ops FILE_OPS_SYSTEM = {
    .open = system_open,
    .write = ::write,
    .fsync = ::fsync,
    .ftruncate = ::ftruncate,
    .rename = ::rename,
};

const file_ops *file_ops_route = &FILE_OPS_SYSTEM;

int file_ops_rewrite(int fd, const void *content, size_t len)
{
    ssize_t n;
    do {
        n = file_ops_route->write(fd, content, len);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<size_t>(n) != len) return -1;
    // Without this a file system may put the shorter length on the medium before the new bytes, and
    // a power cut in between leaves the old content cut short. A file that cannot be synced (EINVAL)
    // is cut all the same: it has no medium to fall behind.
    if (file_ops_route->fsync(fd) != 0 && errno != EINVAL) return -1;
    return file_ops_route->ftruncate(fd, static_cast<off_t>(len)) < 0 ? -1 : 0;
}
