// File helpers for laying out a root and copying /config in and out of its tmpfs.
#include "tools/devsim/sandbox/sandbox.h"

#include "platform/readall.h"
#include "platform/scoped.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Trailing slashes of root are dropped and one is added only when inside lacks it, so "/r/" with
// "dev" and "/r" with "/dev" both give "/r/dev". A root of "/" shrinks to nothing first and gives
// "/dev". inside must not be null, since its first character is read at once.
std::string fs_join(const std::string &root, const char *inside)
{
    std::string out = root;
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    if (inside[0] != '/') out += '/';
    out += inside;
    return out;
}

std::vector<std::string> fs_lines(const std::string &text, size_t from, bool complete_only)
{
    std::vector<std::string> lines;
    // Blank lines are kept as empty strings, but a text that ends in a line end adds no extra one,
    // because pos then equals the size. "a\nb" gives "a" and "b", or just "a" with complete_only.
    // A from at or past the end gives no lines.
    for (size_t pos = from; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            if (complete_only) break;
            end = text.size();
        }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

int fs_mkdirs(const std::string &path, mode_t mode)
{
    std::string part;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // For "/a/b" the search from pos + 1 skips the leading slash, so "/a" is made first, then
        // the whole path once find returns npos, which also ends the loop.
        pos = path.find('/', pos + 1);
        part = path.substr(0, pos);
        if (part.empty()) continue;
        if (mkdir(part.c_str(), mode) < 0 && errno != EEXIST) return -1;
    }
    struct stat st {};
    // mkdir reports EEXIST for a plain file of that name too, so the final path is checked here.
    // stat follows symlinks, so a link to a folder passes.
    if (stat(path.c_str(), &st) < 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

int fs_write_all(int fd, const void *buf, size_t len)
{
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing counts as a failure, or the loop could spin without end.
        if (n <= 0) return -1;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int fs_write(const std::string &path, const std::string &text, mode_t mode)
{
    unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd.valid()) return -1;
    if (fs_write_all(fd.get(), text.data(), text.size()) < 0) return -1;
    return fchmod(fd.get(), mode); // the umask must not take the execute bits off the fakes
}

int fs_append(const std::string &path, const std::string &text)
{
    // One write per call, so lines from several writers never interleave.
    unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd.valid()) return -1;
    return fs_write_all(fd.get(), text.data(), text.size());
}

int fs_fill(const std::string &path, uint64_t size, unsigned char byte)
{
    unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return -1;
    char buf[65536];
    memset(buf, byte, sizeof buf);
    while (size > 0) {
        // The comparison is done in 64 bits before the cast, so a size beyond size_t is not cut
        // short. 100000 bytes go out as 65536 and then 34464.
        size_t chunk = size < sizeof buf ? static_cast<size_t>(size) : sizeof buf;
        if (fs_write_all(fd.get(), buf, chunk) < 0) return -1;
        size -= chunk;
    }
    return 0;
}

static int copy_fd(int in, int out)
{
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return 0;
        if (fs_write_all(out, buf, static_cast<size_t>(n)) < 0) return -1;
    }
}

int fs_copy_file(const std::string &src, const std::string &dst, mode_t mode)
{
    // The source is opened first, so a missing one fails before the destination is created or
    // truncated.
    unique_fd in(open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return -1;
    unique_fd out(open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!out.valid()) return -1;
    if (copy_fd(in.get(), out.get()) < 0) return -1;
    return fchmod(out.get(), mode);
}

int fs_symlink(const char *target, const std::string &link)
{
    // symlink() refuses a name that exists, so the old entry goes first. A folder at that name
    // makes unlink fail and is left as it is.
    if (unlink(link.c_str()) < 0 && errno != ENOENT) return -1;
    return symlink(target, link.c_str());
}

// Owns a directory stream. closedir also closes the descriptor under it, so that descriptor must
// not be closed separately, and copying is barred because two owners would close it twice.
class unique_dir {
public:
    explicit unique_dir(DIR *dir) : dir_(dir) {}
    unique_dir(const unique_dir &) = delete;
    unique_dir &operator=(const unique_dir &) = delete;
    ~unique_dir()
    {
        if (dir_) closedir(dir_);
    }
    DIR *get() const { return dir_; }

private:
    DIR *dir_;
};

// Both tree walks skip these two names; following them would recurse into the same folder again or
// climb out to its parent.
static bool is_dot(const char *name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// Copies one entry by its own type, without following a symlink. Folders go back through
// fs_copy_tree_at, so the two functions recurse together, holding descriptors open at each level.
static int copy_entry_at(int src_dir, int dst_dir, const char *name)
{
    struct stat st {};
    if (fstatat(src_dir, name, &st, AT_SYMLINK_NOFOLLOW) < 0) return -1;
    mode_t perm = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
        // The owner bits are added so that entries can be created inside a read-only folder: 0555
        // becomes 0755 while copying, and the fchmod after the contents restores 0555. A folder
        // already there is merged into, not emptied.
        if (mkdirat(dst_dir, name, perm | 0700) < 0 && errno != EEXIST) return -1;
        unique_fd from(openat(src_dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        unique_fd to(openat(dst_dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!from.valid() || !to.valid()) return -1;
        if (fs_copy_tree_at(from.get(), to.get()) < 0) return -1;
        return fchmod(to.get(), perm);
    }
    unlinkat(dst_dir, name, 0); // replace what is there; a missing entry is the usual case
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = readlinkat(src_dir, name, target, sizeof target - 1);
        if (n < 0) return -1;
        // readlinkat does not terminate the text, so the size passed to it leaves one byte for
        // this.
        target[n] = '\0';
        return symlinkat(target, dst_dir, name);
    }
    // A FIFO is made anew rather than opened, since opening it for reading would wait for a
    // writer.
    if (S_ISFIFO(st.st_mode)) return mkfifoat(dst_dir, name, perm);
    if (!S_ISREG(st.st_mode)) return 0; // sockets and device nodes belong to a running sandbox only
    unique_fd in(openat(src_dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    unique_fd out(openat(dst_dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm));
    if (!in.valid() || !out.valid()) return -1;
    if (copy_fd(in.get(), out.get()) < 0) return -1;
    return fchmod(out.get(), perm);
}

int fs_copy_tree_at(int src_dir, int dst_dir)
{
    // fdopendir takes over the descriptor it is given, so it gets a duplicate and the caller's
    // stays open after the walk.
    int dup_fd = fcntl(src_dir, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return -1;
    unique_dir dir(fdopendir(dup_fd));
    if (!dir.get()) {
        close(dup_fd);
        return -1;
    }
    rewinddir(dir.get()); // the duplicate shares the position of a directory read before
    int rc = 0;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared again after each entry, because copying one can leave errno set even on success, as
    // when unlinkat finds nothing to replace.
    errno = 0;
    while (struct dirent *e = readdir(dir.get())) {
        if (is_dot(e->d_name)) continue;
        // One failed entry does not stop the walk; the rest is still copied and the result is -1.
        if (copy_entry_at(src_dir, dst_dir, e->d_name) < 0) rc = -1;
        errno = 0;
    }
    return errno ? -1 : rc;
}

// Empties folders depth first, since a folder can be removed only once it is empty. Symlinks are
// unlinked themselves and never followed, so nothing they point to is touched. Like the copy, it
// goes on after a failure and returns -1 at the end.
int fs_clear_at(int dir_fd)
{
    int dup_fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return -1;
    unique_dir dir(fdopendir(dup_fd));
    if (!dir.get()) {
        close(dup_fd);
        return -1;
    }
    rewinddir(dir.get());
    int rc = 0;
    while (struct dirent *e = readdir(dir.get())) {
        if (is_dot(e->d_name)) continue;
        struct stat st {};
        if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
            rc = -1;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            unique_fd sub(openat(dir_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.valid() || fs_clear_at(sub.get()) < 0) rc = -1;
            if (unlinkat(dir_fd, e->d_name, AT_REMOVEDIR) < 0) rc = -1;
        } else if (unlinkat(dir_fd, e->d_name, 0) < 0) {
            rc = -1;
        }
    }
    return rc;
}

int fs_remove_tree(const std::string &path)
{
    struct stat st {};
    // A path that is already gone counts as success. lstat makes a symlink to a folder go to
    // unlink below, so the folder it names stays.
    if (lstat(path.c_str(), &st) < 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(st.st_mode)) return unlink(path.c_str());
    unique_fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return -1;
    // A folder still mounted by a running sandbox is left alone: the clear stops at the mount.
    if (fs_clear_at(dir.get()) < 0) return -1;
    return rmdir(path.c_str());
}

bool fs_read(const std::string &path, std::string *out)
{
    out->clear();
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    return read_all(fd.get(), out);
}

bool fs_read_bytes(const std::string &path, std::vector<unsigned char> *out)
{
    std::string text;
    // On failure *out keeps its old content, unlike in fs_read, which clears its result first.
    if (!fs_read(path, &text)) return false;
    out->assign(text.begin(), text.end());
    return true;
}

std::vector<fs_library_dir> fs_library_dirs(void)
{
    static const char *const NAMES[] = {"usr/lib", "usr/lib64", "usr/lib32", "lib", "lib64", "lib32"};
    std::vector<fs_library_dir> dirs;
    for (const char *name : NAMES) {
        std::string host = std::string("/") + name;
        struct stat st {};
        // lstat keeps links visible: where /lib is a symlink to "usr/lib", the entry is name
        // "lib", link "usr/lib", while a real folder gets an empty link. Names missing here are
        // skipped.
        if (lstat(host.c_str(), &st) < 0) continue;
        fs_library_dir d;
        d.name = name;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(host.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            d.link = target;
        } else if (!S_ISDIR(st.st_mode)) {
            continue;
        }
        dirs.push_back(d);
    }
    return dirs;
}

int root_open(int root_fd, const char *inside, int flags, mode_t mode)
{
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // openat2 rejects a nonzero mode with EINVAL when nothing is to be created, so the caller's
    // mode is dropped then.
    how.mode = (flags & O_CREAT) ? mode : 0;
    // With RESOLVE_IN_ROOT, absolute symlinks and ".." stop at root_fd. Magic links, such as those
    // in /proc/self/fd, are refused because they jump straight to their object.
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    const char *relative = inside;
    while (*relative == '/')
        ++relative;
    // "/dev/mtd0" is opened as "dev/mtd0". A path of slashes alone leaves nothing, which openat2
    // would reject, so "." stands for the root itself.
    return static_cast<int>(syscall(SYS_openat2, root_fd, *relative ? relative : ".", &how, sizeof how));
}

// The folder that holds a path inside the root, and the path's last name.
static int root_parent(int root_fd, const char *inside, std::string *name)
{
    std::string path = inside;
    size_t slash = path.rfind('/');
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
    // "/config/a" splits into "/config" and "a", "/a" into an empty parent that is opened as "/",
    // and "a" into "." and "a". Only the parent is resolved, so callers act on the last entry
    // itself, even if it is a symlink.
    std::string parent = slash == std::string::npos ? "." : path.substr(0, slash);
    // A path ending in a slash, such as "/dev/", has an empty last name and is refused with these
    // two.
    if (name->empty() || *name == "." || *name == "..") {
        errno = EINVAL;
        return -1;
    }
    return root_open(root_fd, parent.empty() ? "/" : parent.c_str(), O_RDONLY | O_DIRECTORY, 0);
}

int root_unlink(int root_fd, const char *inside)
{
    std::string name;
    unique_fd parent(root_parent(root_fd, inside, &name));
    if (!parent.valid()) return -1;
    return unlinkat(parent.get(), name.c_str(), 0);
}

int root_open_append(int root_fd, const char *inside)
{
    // O_NONBLOCK keeps a FIFO at this path from stalling the runner: without a reader the open
    // fails at once, and with one the type check below refuses it. That check uses fstat on the
    // open descriptor, so it judges the very file that will be written.
    unique_fd fd(root_open(root_fd, inside, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK, 0644));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) < 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // release hands the descriptor to the caller, who must close it; otherwise unique_fd would
    // close it on return.
    return fd.release();
}

int root_append(int root_fd, const char *inside, const std::string &text)
{
    unique_fd fd(root_open_append(root_fd, inside));
    if (!fd.valid()) return -1;
    return fs_write_all(fd.get(), text.data(), text.size()); // one write: lines never interleave
}

bool root_read_regular(int root_fd, const char *inside, std::string *out)
{
    out->clear();
    // Opened without blocking, a FIFO with no writer returns at once and is then turned away by
    // the S_ISREG check.
    unique_fd fd(root_open(root_fd, inside, O_RDONLY | O_NONBLOCK, 0));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) < 0 || !S_ISREG(st.st_mode)) return false;
    out->reserve(static_cast<size_t>(st.st_size));
    return read_all(fd.get(), out);
}

long long root_size(int root_fd, const char *inside)
{
    // O_PATH is enough for fstat and does not open the file itself, so no read permission on it is
    // needed and a FIFO cannot block.
    unique_fd fd(root_open(root_fd, inside, O_PATH, 0));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) < 0) return -1;
    return static_cast<long long>(st.st_size);
}

int root_bind_datagram(int root_fd, const char *inside)
{
    std::string name;
    unique_fd parent(root_parent(root_fd, inside, &name));
    if (!parent.valid()) return -1;
    // bind() takes a path, so the folder is named through this process's descriptor for it.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The folder's descriptor must stay open until bind is done. The path stays short however deep
    // the root lies, for example "/proc/self/fd/7/log".
    int n = snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", parent.get(), name.c_str());
    // snprintf returns the length it needed, so a value at or above the buffer size means the name
    // was cut, and binding it would create a socket under the wrong name.
    if (n < 0 || static_cast<size_t>(n) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    unique_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return -1;
    // bind fails on a name that exists, even a socket file nobody uses any more, so it is removed
    // first; a missing one is fine.
    if (unlinkat(parent.get(), name.c_str(), 0) < 0 && errno != ENOENT) return -1;
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) return -1;
    // Every device process may send to it, as on the device. The root is locked and nothing runs in
    // it yet, so the name is still the socket bind just made.
    if (fchmodat(parent.get(), name.c_str(), 0777, 0) < 0) return -1;
    return fd.release();
}
