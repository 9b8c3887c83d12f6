// The queue is an inotify instance of this process. A forked child gets one of its own: the parent's
// would be shared, and a notice read by one process would be lost to the other.
#include "platform/host/notices.h"

#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace {

struct notice_queue {
    std::mutex lock;
    int fd = -1;
    int wd[NOTICE_FILES] = {-1, -1};
    bool quiet[NOTICE_FILES] = {false, false};
} queue;

constexpr uint32_t MASKS[NOTICE_FILES] = {
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR,
    IN_ATTRIB | IN_DELETE_SELF, // an unlink changes the link count
};

// Called with the lock held.
void queue_close(void)
{
    if (queue.fd >= 0) ::close(queue.fd);
    queue.fd = -1;
    for (int i = 0; i < NOTICE_FILES; i++) {
        queue.wd[i] = -1;
        queue.quiet[i] = false;
    }
}

void before_fork(void)
{
    queue.lock.lock();
}

void after_fork_parent(void)
{
    queue.lock.unlock();
}

void after_fork_child(void)
{
    queue_close();
    queue.lock.unlock();
}

// Called with the lock held.
bool queue_open(void)
{
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
    if (queue.fd < 0) queue.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return queue.fd >= 0;
}

// One notice: the watch it came from is no longer quiet; a lost one (overflow) or a dropped watch
// makes every file ask again. Called with the lock held.
void queue_note(const inotify_event &event)
{
    for (int i = 0; i < NOTICE_FILES; i++) {
        if ((event.mask & IN_Q_OVERFLOW) || event.wd == queue.wd[i]) queue.quiet[i] = false;
        if (event.wd == queue.wd[i] && (event.mask & IN_IGNORED)) queue.wd[i] = -1;
    }
}

} // namespace

void notices_take(void)
{
    std::lock_guard hold(queue.lock);
    if (queue.fd < 0) return;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = ::read(queue.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Empty (EAGAIN) is the usual answer; any other failure leaves nothing to trust.
            if (n == 0 || errno != EAGAIN) queue_close();
            return;
        }
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buf + at);
            queue_note(*event);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

bool notices_quiet(notice_file which)
{
    std::lock_guard hold(queue.lock);
    return queue.fd >= 0 && queue.wd[which] >= 0 && queue.quiet[which];
}

void notices_arm(notice_file which, const char *path)
{
    std::lock_guard hold(queue.lock);
    queue.quiet[which] = false;
    if (!queue_open()) return;
    int wd = ::inotify_add_watch(queue.fd, path, MASKS[which]);
    if (wd < 0) {
        if (queue.wd[which] >= 0) ::inotify_rm_watch(queue.fd, queue.wd[which]);
        queue.wd[which] = -1;
        return;
    }
    if (queue.wd[which] >= 0 && queue.wd[which] != wd) ::inotify_rm_watch(queue.fd, queue.wd[which]);
    queue.wd[which] = wd;
    queue.quiet[which] = true;
}

void notices_forget(void)
{
    std::lock_guard hold(queue.lock);
    queue_close();
}
