// The worker pool: answers come back in the order the jobs went in, whichever worker finishes first;
// a job whose worker dies has no answer and the others go on; every worker tears down what it set up.
#include "tests/support/files.h"
#include "tools/devsim/work/pool.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Counts the files in dir and removes them (and dir).
int take_files(const std::string &dir)
{
    int n = 0;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        unlink((dir + "/" + e->d_name).c_str());
        ++n;
    }
    if (d) closedir(d);
    rmdir(dir.c_str());
    return n;
}

} // namespace

TEST(WorkerPool, AnswersInSubmissionOrderAndEveryWorkerFinishes)
{
    char dir[] = "/tmp/pool-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string finished = dir;
    pool_work work;
    work.start = [] { return 0; };
    work.answer = [](const std::string &job) {
        // The first job is the slowest, so later ones are answered before it.
        if (job == "0") usleep(200000);
        return "answer " + job + " from " + std::to_string(getpid());
    };
    work.finish = [&finished] { file_put(finished + "/" + std::to_string(getpid()), "done"); };
    int started = 0;
    {
        worker_pool pool(work, 3, nullptr);
        for (int i = 0; i < 12; ++i)
            pool.submit(std::to_string(i));
        std::vector<std::string> pids;
        for (int i = 0; i < 12; ++i) {
            std::string answer;
            ASSERT_EQ(pool.next(&answer, true), 1);
            const std::string want = "answer " + std::to_string(i) + " from ";
            ASSERT_EQ(answer.substr(0, want.size()), want);
            pids.push_back(answer.substr(want.size()));
        }
        std::string none;
        EXPECT_EQ(pool.next(&none, true), 0) << "nothing is outstanding";
        started = pool.started();
        EXPECT_EQ(started, 3);
        EXPECT_NE(pids.front(), pids[1]) << "the other workers went on while the first was busy";
    }
    EXPECT_EQ(take_files(finished), started) << "a worker did not finish";
}

TEST(WorkerPool, AJobWhoseWorkerDiesHasNoAnswerAndTheOthersGoOn)
{
    pool_work work;
    work.answer = [](const std::string &job) {
        if (job == "die") _exit(3);
        return job + "!";
    };
    worker_pool pool(work, 2, nullptr);
    for (const char *job : {"a", "die", "b", "c"})
        pool.submit(job);
    struct want {
        int rc;
        const char *answer;
    };
    const want wants[] = {{1, "a!"}, {-1, ""}, {1, "b!"}, {1, "c!"}};
    for (const want &w : wants) {
        std::string answer;
        EXPECT_EQ(pool.next(&answer, true), w.rc) << w.answer;
        if (w.rc == 1) {
            EXPECT_EQ(answer, w.answer);
        }
    }
}

// A start that costs more than a few jobs is spared while few wait: with more than 8 queued a worker
// apiece, four jobs go to the one worker there is.
TEST(WorkerPool, StartsAnotherWorkerOnlyForEnoughWaitingJobs)
{
    pool_work work;
    work.answer = [](const std::string &job) { return job; };
    worker_pool pool(work, 4, nullptr, 8);
    for (int i = 0; i < 4; ++i)
        pool.submit(std::to_string(i));
    for (int i = 0; i < 4; ++i) {
        std::string answer;
        ASSERT_EQ(pool.next(&answer, true), 1);
        EXPECT_EQ(answer, std::to_string(i));
    }
    EXPECT_EQ(pool.started(), 1);
}
