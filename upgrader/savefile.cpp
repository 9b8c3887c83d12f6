#include "savefile.h"

#include "fileops.h"
#include "libipc/log.h"
#include "platform/platform.h"
#include "platform/scoped.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static constexpr int TOUCH_ATTEMPTS = 3;
static constexpr size_t TMP_PATH_LEN = 128;
static constexpr mode_t PROGRAM_MODE = 0755; // the owner alone may write it
static constexpr mode_t DATA_MODE = 0644;    // read by all, written by the owner alone

bool shell_status_ok(int status)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A saved file, or a fixed name in a shared folder: a regular file (or the folder asked for) of this
// user's that no one else may write, and a file with no second name.
static bool tmp_entry_ours_stat(const struct stat &st, tmp_kind kind)
{
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (kind == TMP_DIR) return S_ISDIR(st.st_mode);
    return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

bool tmp_entry_ours(const char *path, tmp_kind kind)
{
    struct stat st {};
    return lstat(path, &st) == 0 && tmp_entry_ours_stat(st, kind);
}

bool tmp_fd_ours(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && tmp_entry_ours_stat(st, TMP_FILE);
}

static constexpr int REMOVE_DEPTH = 64; // deeper trees are left, and the claim fails

static int tmp_remove_at(int dir_fd, const char *name, int depth);

// Empties the folder open at fd, entry by entry relative to it: a link inside is removed, never
// followed, and a folder swapped for a link while this runs is not entered.
static int tmp_empty_dir(int fd, int depth)
{
    DIR *dir = fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return -1;
    }
    int rc = 0;
    while (struct dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        if (tmp_remove_at(dirfd(dir), e->d_name, depth + 1) < 0) rc = -1;
    }
    closedir(dir);
    return rc;
}

static int tmp_remove_at(int dir_fd, const char *name, int depth)
{
    if (unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) return 0;
    if (errno != EISDIR && errno != EPERM) return -1; // EPERM: what Linux gives for a folder
    if (depth >= REMOVE_DEPTH) return -1;
    int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (tmp_empty_dir(fd, depth) < 0) return -1;
    return unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : -1;
}

// Removes whatever is at path (a folder with all it holds). Returns 0 when nothing is there any more.
static int tmp_remove(const char *path)
{
    char dir[TMP_PATH_LEN];
    text_copy(dir, sizeof dir, path);
    char *slash = strrchr(dir, '/');
    if (!slash || slash[1] == '\0') return -1;
    const char *name = path + (slash - dir) + 1;
    if (slash == dir) slash[1] = '\0';
    else *slash = '\0';
    unique_fd parent(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return -1;
    return tmp_remove_at(parent.get(), name, 0);
}

static int tmp_make(const char *path, tmp_kind kind, mode_t mode)
{
    if (kind == TMP_DIR) {
        if (mkdir(path, mode) < 0) return -1;
        // mkdir takes the umask off; the folder's mode is this program's choice.
        return chmod(path, mode) == 0 && tmp_entry_ours(path, TMP_DIR) ? 0 : -1;
    }
    unique_fd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) return -1;
    return fchmod(fd.get(), mode);
}

int tmp_claim(const char *path, tmp_kind kind, mode_t mode)
{
    if (tmp_entry_ours(path, kind)) return 0;
    if (tmp_remove(path) < 0) {
        log_error("%s is not this program's and cannot be removed: %s\n", path, strerror(errno));
        return -1;
    }
    // Exclusive, never through a link: whatever appears here again in between makes this fail.
    if (tmp_make(path, kind, mode) < 0) {
        log_error("%s cannot be made afresh: %s\n", path, strerror(errno));
        return -1;
    }
    return 0;
}

int tmp_remove_entry(const char *path)
{
    return tmp_remove(path);
}

// The device's touch, as the shell runs it, at most TOUCH_ATTEMPTS times; then its chmod to mode,
// whose result the open that follows judges.
static void save_file_touch(const char *path, const char *mode)
{
    char command[256];
    snprintf(command, sizeof command, "/tmp/bin/touch %s", path);
    for (int attempt = 0; attempt < TOUCH_ATTEMPTS; ++attempt) {
        log_info("shellcmd:%s\n", command);
        if (shell_status_ok(system(command))) break;
        sleep_s(1);
    }
    snprintf(command, sizeof command, "/tmp/bin/chmod %s %s", mode, path);
    int status = system(command);
    (void)status; // the open that follows tells whether the file is there and still ours
}

void save_file_prepare(const char *path)
{
    if (tmp_claim(path, TMP_FILE, DATA_MODE) < 0) {
        log_error("%s is not this program's file, not prepared\n", path);
        return;
    }
    // Not 777: a map or a config change that any user could rewrite would be burnt or applied as root.
    save_file_touch(path, "644");
}

int save_file_write(const char *path, const void *data, size_t len)
{
    unique_fd fd(file_ops_route->open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || !tmp_fd_ours(fd.get())) {
        log_error("%s open failed!\n", path);
        return -1;
    }
    // An older, longer file must not keep its tail behind the new content. A write that fails leaves
    // the file empty: neither an older map nor part of the new one may be applied after it; a reader
    // refuses an empty file.
    if (file_ops_rewrite(fd.get(), data, len) < 0) {
        log_warn("%s write failed, emptied\n", path);
        if (file_ops_route->ftruncate(fd.get(), 0) < 0)
            log_warn("%s not emptied: %s\n", path, strerror(errno));
    }
    return 0;
}

int save_file_create_program(const char *path, const void *data, size_t len, struct stat *made)
{
    // Always made afresh: whatever stands there (anyone's file, link or folder, or an older tool) is
    // removed, and if anything is there again when the file is made, the exclusive create fails.
    if (tmp_remove(path) < 0) log_warn("%s remove failed: %s\n", path, strerror(errno));
    if (tmp_make(path, TMP_FILE, PROGRAM_MODE) < 0) {
        log_error("%s open failed!\n", path);
        return -1;
    }
    // The device's touch and chmod run on the file made here; 755, not 777, so no other user can
    // rewrite a program that root runs next.
    save_file_touch(path, "755");
    unique_fd fd(open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() || !tmp_fd_ours(fd.get())) {
        log_error("%s open failed!\n", path);
        return -1;
    }
    // A short program would be started and fail half way: it is removed instead.
    const ssize_t written = write(fd.get(), data, len);
    if (written < 0 || static_cast<size_t>(written) != len) {
        log_error("%s write failed!\n", path);
        fd.reset();
        unlink(path);
        return -1;
    }
    if (made && fstat(fd.get(), made) < 0) return -1;
    return 0;
}
