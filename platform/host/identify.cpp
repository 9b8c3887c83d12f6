// Naming the device behind a descriptor: the basename of the path it was opened with, and the file's
// size and identity.
#include "platform/host/model.h"
#include "platform/host/notices.h"
#include "platform/scoped.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace host_model {

namespace {

// Names of the files behind recently used descriptors: asking /proc for a name costs more than the
// request. An entry holds while the descriptor reaches the same file: same inode and the same birth
// time, which a new file that got a removed one's inode number cannot have once that file was born
// more than a timestamp tick before it was remembered.
struct known_descriptor {
    int fd;
    dev_t dev;
    ino_t ino;
    timespec born;
    char path[PATH_MAX];
};
struct descriptor_names {
    std::mutex lock;
    known_descriptor entries[KNOWN_DEVICES];
    size_t count = 0, next = 0;
} descriptors;

timespec birth_time(const struct statx &sx)
{
    return timespec{static_cast<time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)};
}

bool same_file(const known_descriptor &k, int fd, const struct statx &sx)
{
    const timespec born = birth_time(sx);
    return k.fd == fd && k.dev == makedev(sx.stx_dev_major, sx.stx_dev_minor) && k.ino == sx.stx_ino &&
           k.born.tv_sec == born.tv_sec && k.born.tv_nsec == born.tv_nsec;
}

bool descriptor_known(int fd, const struct statx &sx, device *dev)
{
    if (!(sx.stx_mask & STATX_BTIME)) return false;
    std::lock_guard hold(descriptors.lock);
    for (size_t i = 0; i < descriptors.count; i++)
        if (same_file(descriptors.entries[i], fd, sx)) {
            text_copy(dev->path, sizeof dev->path, descriptors.entries[i].path);
            return true;
        }
    return false;
}

void descriptor_remember(int fd, const struct statx &sx, const device &dev)
{
    if (!(sx.stx_mask & STATX_BTIME) || ns_between(birth_time(sx), realtime_now()) <= SETTLED_NS) return;
    std::lock_guard hold(descriptors.lock);
    known_descriptor *k = nullptr;
    for (size_t i = 0; i < descriptors.count && !k; i++)
        if (descriptors.entries[i].fd == fd) k = &descriptors.entries[i];
    bool taken = false;
    if (!k) k = kept_slot(descriptors.entries, &descriptors.count, &descriptors.next, &taken);
    k->fd = fd;
    k->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    k->ino = sx.stx_ino;
    k->born = birth_time(sx);
    text_copy(k->path, sizeof k->path, dev.path);
}

} // namespace

void descriptors_forget(void)
{
    std::lock_guard hold(descriptors.lock);
    descriptors.count = descriptors.next = 0;
}

// Only regular files are modelled; anything else answers ENOTTY, as a device without this request
// would.
int device_identify(int fd, device *dev)
{
    notices_take();
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE | STATX_INO | STATX_BTIME, &sx) < 0) return -1;
    if (!S_ISREG(sx.stx_mode)) {
        errno = ENOTTY;
        return -1;
    }
    dev->size = static_cast<off_t>(sx.stx_size);
    dev->file_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    dev->ino = sx.stx_ino;
    if (!descriptor_known(fd, sx, dev)) {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = ::readlink(link, dev->path, sizeof dev->path - 1);
        if (n < 0) n = 0; // without /proc the device has no name and no settings
        dev->path[n] = '\0';
        if (n > 0) descriptor_remember(fd, sx, *dev);
    }
    const char *slash = strrchr(dev->path, '/');
    text_copy(dev->name, sizeof dev->name, slash ? slash + 1 : dev->path);
    return 0;
}

} // namespace host_model
