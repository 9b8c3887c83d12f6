// The real calls behind the file route, and the durable rewrite steps built on it.
#include "fileops.h"

#include "platform/scoped.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

static constexpr mode_t CREATE_MODE = 0644;

static int system_open(const char *path, int flags)
{
    return ::open(path, flags, CREATE_MODE);
}

static int system_fsync_folder(const char *path)
{
    unique_fd fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return -1;
    return ::fsync(fd.get()); // read-only: its close loses nothing, and errno stays the fsync's
}

const file_ops FILE_OPS_SYSTEM = {
    .open = system_open,
    .write = ::write,
    .fsync = ::fsync,
    .ftruncate = ::ftruncate,
    .rename = ::rename,
    .unlink = ::unlink,
    .fsync_folder = system_fsync_folder,
};

const file_ops *file_ops_route = &FILE_OPS_SYSTEM;

// A file that cannot be synced (EINVAL: a pipe, a device without a cache) has no medium to fall behind.
static bool synced(int fd)
{
    return file_ops_route->fsync(fd) == 0 || errno == EINVAL;
}

int file_ops_rewrite(int fd, const void *content, size_t len)
{
    ssize_t n;
    do {
        n = file_ops_route->write(fd, content, len);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<size_t>(n) != len) return -1;
    // Without the sync a file system may put the shorter length on the medium before the new bytes,
    // and a power cut in between leaves the old content cut short. A failed sync still cuts: the file
    // must not keep a stray tail of the old content behind the new.
    bool pushed = synced(fd);
    int saved = errno;
    bool cut = file_ops_route->ftruncate(fd, static_cast<off_t>(len)) == 0;
    if (!pushed) errno = saved;
    return pushed && cut ? 0 : -1;
}

void file_ops_folder_of(const char *path, char *out, size_t cap)
{
    const char *slash = strrchr(path, '/');
    if (!slash) {
        text_copy(out, cap, ".");
        return;
    }
    size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
    text_copy(out, len + 1 < cap ? len + 1 : cap, path);
}

// What the new file takes over from the one it replaces.
struct replaced_file {
    char target[PATH_MAX]; // the file itself, links followed
    mode_t mode;
    uid_t uid;
    gid_t gid;
    bool existed;
};

static bool find_replaced(const char *path, replaced_file *out)
{
    struct stat st {};
    if (::realpath(path, out->target) && ::stat(out->target, &st) == 0) {
        out->mode = st.st_mode & 07777;
        out->uid = st.st_uid;
        out->gid = st.st_gid;
        out->existed = true;
        return true;
    }
    if (errno != ENOENT) return false;
    out->existed = false;
    out->mode = CREATE_MODE;
    if (text_copy(out->target, sizeof out->target, path) == strlen(path)) return true;
    errno = ENAMETOOLONG;
    return false;
}

// Writes all of content to a new file at temp and pushes it to the medium. Returns true when it is there.
static bool write_temporary(const char *temp, const replaced_file &old, const void *content, size_t len)
{
    // A temporary file a cut left behind is ours to replace.
    if (file_ops_route->unlink(temp) < 0 && errno != ENOENT) return false;
    unique_fd fd(file_ops_route->open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return false;
    // The other processes that read or rewrite the file keep the rights they had on it; the umask does
    // not decide them.
    if (old.existed && (old.uid != ::geteuid() || old.gid != ::getegid()) &&
        ::fchown(fd.get(), old.uid, old.gid) < 0)
        return false;
    if (::fchmod(fd.get(), old.mode) < 0) return false;
    const char *p = static_cast<const char *>(content);
    size_t done = 0;
    while (done < len) {
        ssize_t n = file_ops_route->write(fd.get(), p + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO; // nothing written and no reason given: the caller still needs one
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return synced(fd.get());
}

int file_ops_replace(const char *path, const void *content, size_t len)
{
    replaced_file old{};
    if (!find_replaced(path, &old)) return -1;
    char temp[PATH_MAX + 8];
    int n = snprintf(temp, sizeof temp, "%s.tmp", old.target);
    if (n < 0 || static_cast<size_t>(n) >= sizeof temp) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (!write_temporary(temp, old, content, len) || file_ops_route->rename(temp, old.target) < 0) {
        int saved = errno;
        file_ops_route->unlink(temp);
        errno = saved;
        return -1;
    }
    // The rename is durable only once its folder is: until then a cut may still show the old file,
    // which is whole.
    char folder[PATH_MAX];
    file_ops_folder_of(old.target, folder, sizeof folder);
    return file_ops_route->fsync_folder(folder) == 0 ? 0 : -1;
}

/* ---- stdio streams whose writes go through the route ---- */

static int cookie_fd(void *cookie)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(cookie));
}

static ssize_t cookie_read(void *cookie, char *buf, size_t size)
{
    return ::read(cookie_fd(cookie), buf, size);
}

// Writes all of buf, as a file stream's own write does: stdio takes a short count as the error.
static ssize_t cookie_write(void *cookie, const char *buf, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = file_ops_route->write(cookie_fd(cookie), buf + done, size - done);
        if (n <= 0) break; // errno as the write left it
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

static int cookie_seek(void *cookie, off64_t *pos, int whence)
{
    off64_t at = ::lseek64(cookie_fd(cookie), *pos, whence);
    if (at < 0) return -1;
    *pos = at;
    return 0;
}

static int cookie_close(void *cookie)
{
    return ::close(cookie_fd(cookie));
}

static int open_flags(const char *mode)
{
    int flags = mode[0] == 'r' ? 0 : O_CREAT | O_TRUNC;
    flags |= strchr(mode, '+') ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY;
    return flags | O_CLOEXEC;
}

FILE *file_ops_fopen(const char *path, const char *mode, int *fd)
{
    if (mode[0] != 'r' && mode[0] != 'w') {
        errno = EINVAL;
        return nullptr;
    }
    unique_fd owner(file_ops_route->open(path, open_flags(mode)));
    if (!owner.valid()) return nullptr;
    void *cookie = reinterpret_cast<void *>(static_cast<intptr_t>(owner.get()));
    FILE *stream = fopencookie(cookie, mode, {cookie_read, cookie_write, cookie_seek, cookie_close});
    if (!stream) return nullptr;
    *fd = owner.release();
    return stream;
}
