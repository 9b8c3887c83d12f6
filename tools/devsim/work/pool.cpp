// The worker pool: forked workers, each on one stream socket, jobs and answers framed by a 32-bit
// length. Sockets rather than pipes, so that a write to a worker that has died is EPIPE (send with
// MSG_NOSIGNAL) and not a SIGPIPE that would end the pool's process with the roots still there.
#include "tools/devsim/work/pool.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

inline constexpr int POOL_TICK_MS = 100; // how often a waiting pool looks at the signal flag

static int send_all(int fd, const char *p, size_t len)
{
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int pool_send_frame(int fd, const std::string &text)
{
    uint32_t len = static_cast<uint32_t>(text.size());
    char head[sizeof len];
    memcpy(head, &len, sizeof len);
    return send_all(fd, head, sizeof head) == 0 && send_all(fd, text.data(), text.size()) == 0 ? 0 : -1;
}

// Reads exactly len bytes. Returns 1, 0 at end of file before any byte, -1 on an error or when the
// signal flag is set (a signal interrupts the read).
static int recv_all(int fd, char *p, size_t len, const volatile sig_atomic_t *interrupted)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, p + got, len - got);
        if (n < 0 && errno == EINTR && !(interrupted && *interrupted)) continue;
        if (n < 0) return -1;
        if (n == 0) return got == 0 ? 0 : -1;
        got += static_cast<size_t>(n);
    }
    return 1;
}

int pool_recv_frame(int fd, std::string *out, const volatile sig_atomic_t *interrupted)
{
    uint32_t len = 0;
    char head[sizeof len];
    int rc = recv_all(fd, head, sizeof head, interrupted);
    if (rc <= 0) return rc;
    memcpy(&len, head, sizeof len);
    out->resize(len);
    return len == 0 ? 1 : recv_all(fd, out->data(), len, interrupted) == 1 ? 1 : -1;
}

// The worker process: jobs until end of file, the signal flag or a pool that is gone.
[[noreturn]] static void worker_main(const pool_work &work, int channel, pid_t pool_pid,
                                     const volatile sig_atomic_t *interrupted)
{
    // SIGTERM when the pool's process dies, so the worker still tears down what it set up.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) < 0 || getppid() != pool_pid) _exit(1);
    bool ready = !work.start || work.start() == 0;
    std::string job;
    while (!(interrupted && *interrupted) && pool_recv_frame(channel, &job, interrupted) == 1) {
        std::string answer = ready ? work.answer(job) : work.refused ? work.refused(job) : std::string();
        if (pool_send_frame(channel, answer) < 0) break;
    }
    if (work.finish) work.finish();
    _exit(0);
}

worker_pool::worker_pool(pool_work work, int max_workers, const volatile sig_atomic_t *interrupted,
                         size_t queue_per_start)
    : work_(std::move(work)), max_workers_(max_workers < 1 ? 1 : max_workers), interrupted_(interrupted),
      queue_per_start_(queue_per_start)
{}

worker_pool::~worker_pool()
{
    stop();
}

int worker_pool::fork_worker()
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) return -1;
    unique_fd ours(pair[0]), theirs(pair[1]);
    fflush(nullptr); // nothing buffered here is written again by the worker
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The other workers' channels stay with the pool: a copy here would keep them from ever
        // seeing end of file.
        for (worker &w : workers_)
            w.channel.reset();
        ours.reset();
        worker_main(work_, theirs.get(), parent, interrupted_);
    }
    worker w;
    w.pid = pid;
    w.channel = std::move(ours);
    workers_.push_back(std::move(w));
    ++started_;
    return 0;
}

void worker_pool::submit(std::string job)
{
    uint64_t n = next_job_++;
    if (stopped_) {
        lost_.insert(n);
        return;
    }
    queued_.emplace_back(n, std::move(job));
    dispatch();
}

void worker_pool::lose_queued()
{
    for (const auto &[n, job] : queued_)
        lost_.insert(n);
    queued_.clear();
}

void worker_pool::dispatch()
{
    while (!queued_.empty() && !stopped_) {
        worker *idle = nullptr;
        for (worker &w : workers_)
            if (!w.busy) idle = &w;
        bool worth_one = workers_.empty() || queued_.size() > queue_per_start_ * workers_.size();
        if (!idle && worth_one && static_cast<int>(workers_.size()) < max_workers_ && fork_worker() == 0)
            idle = &workers_.back();
        if (!idle) {
            if (workers_.empty()) lose_queued(); // not even one worker: nobody will ever answer
            return;
        }
        auto &[n, job] = queued_.front();
        if (pool_send_frame(idle->channel.get(), job) < 0) {
            // The worker is gone; its end shows as end of file when the answers are read.
            idle->busy = true;
            idle->job = n;
            ++running_;
            lost_.insert(n);
            queued_.pop_front();
            continue;
        }
        idle->busy = true;
        idle->job = n;
        ++running_;
        queued_.pop_front();
    }
}

void worker_pool::take_frames(worker *w)
{
    for (;;) {
        uint32_t len = 0;
        if (w->pending.size() < sizeof len) return;
        memcpy(&len, w->pending.data(), sizeof len);
        if (w->pending.size() < sizeof len + len) return;
        if (w->busy) {
            if (!lost_.count(w->job)) answers_[w->job] = w->pending.substr(sizeof len, len);
            w->busy = false;
            --running_;
        }
        w->pending.erase(0, sizeof len + len);
    }
}

// The worker has ended (or its channel broke): its job, if any, will not be answered.
void worker_pool::end_worker(size_t k)
{
    worker &w = workers_[k];
    if (w.busy) {
        lost_.insert(w.job);
        --running_;
    }
    w.channel.reset();
    int status = 0;
    while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {}
    workers_.erase(workers_.begin() + static_cast<std::ptrdiff_t>(k));
}

void worker_pool::read_answers(int timeout_ms)
{
    if (workers_.empty()) return;
    std::vector<pollfd> fds;
    for (const worker &w : workers_)
        fds.push_back({w.channel.get(), POLLIN, 0});
    if (poll(fds.data(), fds.size(), timeout_ms) <= 0) return; // EINTR: the caller looks at the flag
    for (size_t k = fds.size(); k-- > 0;) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        worker &w = workers_[k];
        char buf[65536];
        ssize_t n = read(w.channel.get(), buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n > 0) {
            w.pending.append(buf, static_cast<size_t>(n));
            take_frames(&w);
            continue;
        }
        end_worker(k);
    }
}

int worker_pool::next(std::string *out, bool wait)
{
    for (;;) {
        if (interrupted() && !stopped_) stop();
        auto it = answers_.find(next_taken_);
        if (it != answers_.end()) {
            *out = std::move(it->second);
            answers_.erase(it);
            ++next_taken_;
            return 1;
        }
        if (next_taken_ == next_job_) return 0;
        if (lost_.erase(next_taken_) || stopped_) {
            ++next_taken_;
            return -1;
        }
        dispatch();
        read_answers(wait ? POOL_TICK_MS : 0);
        dispatch();
        if (!wait && !answers_.count(next_taken_) && !lost_.count(next_taken_)) return 0;
    }
}

void worker_pool::stop()
{
    if (stopped_) return;
    stopped_ = true;
    lose_queued();
    // A worker busy with a job finishes it (a signalled one in order, its check ended early) and
    // then sees end of file; every answer that still comes is kept.
    for (worker &w : workers_) {
        if (interrupted()) kill(w.pid, SIGTERM);
        shutdown(w.channel.get(), SHUT_WR);
    }
    while (!workers_.empty())
        read_answers(-1);
}
