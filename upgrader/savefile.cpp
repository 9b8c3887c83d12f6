#include "savefile.h"

#include "fileops.h"
#include "libipc/log.h"
#include "platform/platform.h"
#include "platform/scoped.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static constexpr int TOUCH_ATTEMPTS = 3;
static constexpr mode_t PROGRAM_MODE = 0755; // the owner alone may write it
static constexpr mode_t DATA_MODE = 0644;    // read by all, written by the owner alone

bool shell_status_ok(int status)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The only thing a saved file may be: a regular file of this user's with no second name.
static bool save_file_ours(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

// Anything else at path (a link, a file of another user's or with a second name) is removed and the
// file is made here, exclusively and never through a link, so neither the shell's touch and chmod,
// which follow links, nor the write can be sent to another file. False when path still holds
// something that is not ours.
static bool save_file_claim(const char *path)
{
    struct stat st {};
    if (lstat(path, &st) == 0) {
        if (save_file_ours(st)) return true;
        if (unlink(path) < 0) log_warn("%s remove failed: %s\n", path, strerror(errno));
    }
    unique_fd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, DATA_MODE));
    if (fd.valid()) return true;
    return lstat(path, &st) == 0 && save_file_ours(st);
}

void save_file_prepare(const char *path)
{
    if (!save_file_claim(path)) {
        log_error("%s is not this program's file, not prepared\n", path);
        return;
    }
    char command[256];
    snprintf(command, sizeof command, "/tmp/bin/touch %s", path);
    for (int attempt = 0; attempt < TOUCH_ATTEMPTS; ++attempt) {
        log_info("shellcmd:%s\n", command);
        if (shell_status_ok(system(command))) break;
        sleep_s(1);
    }
    // Not 777: a map or a config change that any user could rewrite would be burnt or applied as root.
    snprintf(command, sizeof command, "/tmp/bin/chmod 644 %s", path);
    int status = system(command);
    (void)status; // the open that follows tells whether the file is there
}

int save_file_write(const char *path, const void *data, size_t len)
{
    unique_fd fd(file_ops_route->open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) < 0 || !save_file_ours(st)) {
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

int save_file_create_program(const char *path, const void *data, size_t len)
{
    // A file, link or folder someone else put there is removed first; if anything is there again
    // when the file is made, the exclusive create fails and nothing is saved.
    if (unlink(path) < 0 && errno != ENOENT) log_warn("%s remove failed: %s\n", path, strerror(errno));
    unique_fd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PROGRAM_MODE));
    if (!fd.valid()) {
        log_error("%s open failed!\n", path);
        return -1;
    }
    // The mode is this program's choice, not the umask's.
    if (fchmod(fd.get(), PROGRAM_MODE) < 0) log_warn("%s chmod failed\n", path);
    ssize_t written = write(fd.get(), data, len);
    (void)written; // a short write leaves a short program, which then fails to start
    return 0;
}
