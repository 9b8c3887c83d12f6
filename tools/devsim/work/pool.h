#pragma once
// A fixed number of worker processes that take jobs (texts) in the order they are submitted and hand
// their answers back in that same order. Each worker is forked when a job finds every started worker
// busy, sets up what it reuses from job to job once (a device root, say) and tears it down when the
// pool ends it, also after SIGINT or SIGTERM: the caller's signal flag (devsim_catch_interrupts)
// stops the pool, which passes SIGTERM on to its workers, and each worker receives SIGTERM too when
// the pool's process dies.

#include "platform/scoped.h"

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

// What runs inside each worker process. The workers keep the caller's signal handlers, so a flag set
// by them tells work and finish that the pool is being stopped.
struct pool_work {
    std::function<int()> start;                              // once, before the first job; -1: unusable
    std::function<std::string(const std::string &)> answer;  // one job's answer
    std::function<std::string(const std::string &)> refused; // the answer when start failed
    std::function<void()> finish;                            // once, when the worker ends
};

// The pool's framing, for a worker that passes jobs on to a process of its own: a 32-bit length,
// then the bytes. send returns 0 or -1; recv returns 1, 0 at end of file, -1 on an error or when
// interrupted (may be null) is set while it waits.
int pool_send_frame(int fd, const std::string &text);
int pool_recv_frame(int fd, std::string *out, const volatile sig_atomic_t *interrupted);

class worker_pool {
public:
    // At most max_workers processes (at least one). A worker is forked when a job finds every
    // worker busy and more than queue_per_start jobs queued for each worker there is: 0 forks at
    // once, a larger number spares a start that costs more than that many jobs wait for. interrupted
    // may be null.
    worker_pool(pool_work work, int max_workers, const volatile sig_atomic_t *interrupted,
                size_t queue_per_start = 0);
    ~worker_pool(); // stop(), then waits for every worker
    worker_pool(const worker_pool &) = delete;
    worker_pool &operator=(const worker_pool &) = delete;

    // Queues a job; it goes to a worker as soon as one is free.
    void submit(std::string job);
    // The answer of the oldest job not yet taken. Returns 1 with *out set; 0 when no job is
    // outstanding, or (wait false) its answer is not there yet; -1 when the job has no answer: the
    // pool was stopped or interrupted before it ran, or its worker died.
    int next(std::string *out, bool wait);
    // Ends every worker (each finishes what it set up) and waits for them. Jobs not answered by then
    // have none. Safe to call more than once.
    void stop();

    size_t outstanding() const { return queued_.size() + running_ + answers_.size(); }
    int started() const { return started_; } // workers forked so far
    bool stopped() const { return stopped_; }

private:
    struct worker {
        pid_t pid = -1;
        unique_fd channel; // a stream socket: length-framed jobs out, answers in
        std::string pending;
        bool busy = false;
        uint64_t job = 0; // the job it runs while busy
    };

    bool interrupted() const { return interrupted_ && *interrupted_; }
    int fork_worker();
    void dispatch();
    void read_answers(int timeout_ms);
    void take_frames(worker *w);
    void end_worker(size_t k);
    void lose_queued();

    pool_work work_;
    int max_workers_;
    const volatile sig_atomic_t *interrupted_;
    size_t queue_per_start_;
    std::vector<worker> workers_;
    std::deque<std::pair<uint64_t, std::string>> queued_;
    std::map<uint64_t, std::string> answers_; // answered, not yet taken
    std::set<uint64_t> lost_;                 // will never be answered
    uint64_t next_job_ = 0;                   // number of the next job submitted
    uint64_t next_taken_ = 0;                 // number of the next answer next() returns
    size_t running_ = 0;
    int started_ = 0;
    bool stopped_ = false;
};
