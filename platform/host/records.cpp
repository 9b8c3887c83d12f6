// The request records: one line a request in /var/log/devsim/devices.log, so tests can check what
// happened in which order.
#include "platform/host/host.h"
#include "platform/host/model.h"
#include "platform/host/notices.h"
#include "platform/host/sandbox_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace host_model {

namespace {

// The open record file, kept between requests: opening it for every line cost more than the request.
// It is moved to a high descriptor number, which a program closing its descriptors cannot get back
// for another file soon; a closed one shows as EBADF on the next line.
inline constexpr int RECORD_FD_MIN = 512;
struct record_file {
    std::mutex lock;
    int fd = -1;
    bool high = false; // fd >= RECORD_FD_MIN
    dev_t dev = 0;
    ino_t ino = 0;
} record;

// Watches the kept descriptor's file itself (not whatever its path names now).
void record_arm(void)
{
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", record.fd);
    notices_arm(NOTICE_RECORD, self);
}

// Forgets the kept descriptor when it no longer holds the linked record file: the file was removed
// (a test takes the lines and starts afresh), or the number was closed and now names another file,
// which then is not ours to close. With a high number and no notice since the last look, it still
// does. Called with record.lock held.
void record_check(void)
{
    if (record.fd < 0) return;
    if (record.high && notices_quiet(NOTICE_RECORD)) return;
    if (record.high) record_arm();
    struct stat st {};
    if (::fstat(record.fd, &st) == 0 && st.st_dev == record.dev && st.st_ino == record.ino) {
        if (st.st_nlink > 0) return;
        ::close(record.fd);
    }
    record.fd = -1;
}

// Opens the record file when no descriptor is kept. Called with record.lock held.
void record_open(void)
{
    char path[PATH_MAX];
    if (record.fd >= 0 || !root_path(path, sizeof path, root(), DEVSIM_DEVICES_LOG)) return;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, RECORD_FD_MIN);
    if (high >= 0) {
        ::close(fd);
        fd = high;
    }
    record.fd = fd;
    record.high = high >= 0;
    if (record.high) record_arm();
    struct stat st {};
    if (::fstat(record.fd, &st) == 0) {
        record.dev = st.st_dev;
        record.ino = st.st_ino;
    }
}

} // namespace

void records_forget(void)
{
    std::lock_guard hold(record.lock);
    record_check();
    if (record.fd >= 0) ::close(record.fd);
    record.fd = -1;
}

// One write on an O_APPEND descriptor, so lines of several processes never mix, and the line is in
// the file when the request returns, even if the process is killed right after. errno is kept: the
// caller returns the request's own errno after logging it.
void device_log(const char *format, ...)
{
    int saved = errno;
    char line[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0) n = 0;
    size_t len = static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n) : sizeof line - 2;
    line[len++] = '\n';
    std::lock_guard hold(record.lock);
    record_check();
    for (int attempt = 0; attempt < 2; attempt++) {
        record_open();
        if (record.fd < 0 || ::write(record.fd, line, len) >= 0 || errno != EBADF) break;
        record.fd = -1; // closed by the program: the line goes to a new descriptor
    }
    // The record is best effort; the modelled request's result does not depend on it.
    errno = saved;
}

} // namespace host_model

void host_record_sleep(unsigned milliseconds)
{
    const char *wanted = getenv("DEVSIM_RECORD_SLEEPS");
    if (wanted && strcmp(wanted, "1") == 0) host_model::device_log("sleep %u", milliseconds);
}
