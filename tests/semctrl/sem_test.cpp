/*
 * Checks the semaphore calls against real System V sets, reading the kernel's own counts back with
 * semctl. A count of 1 means free and 0 taken. Tests that create sets run their body in a new
 * sandbox, so a fixed key starts without a set in each of them. Expectations that fail inside a
 * body make the sandbox status non-zero, which the outer comparison with 0 reports. Where process
 * exit or blocking matters, the body forks a second process.
 */
#include "semctrl/sem.h"

#include "libipc/log.h"
#include "tests/support/sandbox.h"

#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

// Every set lives in the sandbox's own IPC namespace, so the fixed keys never meet the machine's.

namespace {

constexpr key_t TEST_KEY = 0xC004;

// A failed semctl gives -1, which no semaphore can hold, so a bad id cannot pass for a real count.
int value_of(int id, int n = 0)
{
    return semctl(id, n, GETVAL);
}

// Runs step in a child process and waits for it to end. Returns the child's exit status.
int in_child(const std::function<int()> &step)
{
    // Without this the child would inherit unwritten stdio text, and a flush there would print it
    // a second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    // _exit skips the exit handlers and static destructors inherited from the test program; the
    // kernel still applies the semaphore undo. Only the low 8 bits of the step's result survive.
    if (pid == 0) _exit(step());
    int status = 0;
    // A child killed by a signal also yields -1, which differs from every exit status (0 to 255).
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int run_in_sandbox(const std::function<int()> &body)
{
    sandbox sb;
    return sb.run(body);
}

} // namespace

TEST(Sem, GetCreatesAFreeSetThatTryLockTakesOnce)
{
    if (!sandbox::available()) GTEST_SKIP() << "no user namespaces here";
    EXPECT_EQ(run_in_sandbox([] {
                  int id = sem_get(TEST_KEY);
                  EXPECT_GE(id, 0);
                  EXPECT_EQ(value_of(id), 1);
                  EXPECT_EQ(sem_trylock(id), 0);
                  EXPECT_EQ(sem_trylock(id), -1); // at once, without waiting
                  EXPECT_EQ(value_of(id), 0);
                  // Asking again for the key must find the same set. The count is 0 by now.
                  EXPECT_EQ(sem_get(TEST_KEY), id);
                  return 0;
              }),
              0);
}

TEST(Sem, GetOnAnExistingTakenSetKeepsItsValue)
{
    if (!sandbox::available()) GTEST_SKIP() << "no user namespaces here";
    EXPECT_EQ(run_in_sandbox([] {
                  int made = semget(SEM_KEY_SAVE_FILE, 1, IPC_CREAT | 0600);
                  EXPECT_GE(made, 0);
                  // The set is made with plain semget and marked taken, as if another process held
                  // it. Were sem_get to put the count back to 1, two holders could get in at once.
                  EXPECT_EQ(semctl(made, 0, SETVAL, 0), 0);
                  EXPECT_EQ(sem_get(SEM_KEY_SAVE_FILE), made);
                  EXPECT_EQ(value_of(made), 0);
                  EXPECT_EQ(sem_trylock(made), -1);
                  return 0;
              }),
              0);
}

TEST(Sem, TryLockOnAFailedGetReadsAsTaken)
{
    // The kernel refuses id -1 without touching any set, so no sandbox is needed. A caller that
    // passes on a failed sem_get is told "taken" and never believes it holds the lock.
    EXPECT_EQ(sem_trylock(-1), -1);
    EXPECT_EQ(sem_trylock_n(-1, 0), -1);
}

// What the kernel does with a process's units when it ends: try-locks carry no undo, lock and unlock
// do. A try-lock paired with an unlock (the configuration savers' key) is taken again at exit.
TEST(Sem, WhatAnEndedProcessLeavesBehind)
{
    if (!sandbox::available()) GTEST_SKIP() << "no user namespaces here";
    struct row {
        const char *name;
        bool trylock, lock, unlock;
        // The count starts at 1. A try-lock leaves 0 for good; a lock goes to 0 and its undo adds
        // 1 at exit. After try-lock and unlock the count is 1, but the unlock's undo subtracts 1,
        // giving 0. For lock and unlock the two undo amounts cancel, leaving 1.
        int value_after;
    };
    const row rows[] = {
        {"trylock", true, false, false, 0},
        {"lock", false, true, false, 1},
        {"trylock then unlock", true, false, true, 0},
        {"lock then unlock", false, true, true, 1},
    };
    EXPECT_EQ(run_in_sandbox([&] {
                  for (const row &r : rows) {
                      SCOPED_TRACE(r.name);
                      int id = sem_get(TEST_KEY);
                      // Every row gets the same set back from sem_get, and some rows leave it at
                      // 0, so the count is reset before each child.
                      EXPECT_EQ(sem_setval(id, 0, 1), 0);
                      int rc = in_child([&] {
                          if (r.trylock && sem_trylock(id) != 0) return 1;
                          if (r.lock && sem_lock(id) != 0) return 2;
                          if (r.unlock && sem_unlock(id) != 0) return 3;
                          return 0;
                      });
                      EXPECT_EQ(rc, 0);
                      // in_child has already waited for the child, and the kernel applies the undo
                      // during exit, before the wait returns.
                      EXPECT_EQ(value_of(id), r.value_after);
                  }
                  return 0;
              }),
              0);
}

TEST(Sem, LockWaitsUntilTheHolderUnlocks)
{
    if (!sandbox::available()) GTEST_SKIP() << "no user namespaces here";
    EXPECT_EQ(run_in_sandbox([] {
                  int id = sem_get(TEST_KEY);
                  EXPECT_EQ(sem_trylock(id), 0);
                  fflush(nullptr);
                  pid_t pid = fork();
                  if (pid == 0) _exit(sem_lock(id) == 0 ? 0 : 1);
                  // The child is queued on the semaphore: the kernel counts it as waiting.
                  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                  // Polling the waiter count proves that the child is really blocked, which a
                  // fixed sleep could not. The deadline keeps a child that never queues from
                  // hanging the test; the next check then fails.
                  while (semctl(id, 0, GETNCNT) != 1 && std::chrono::steady_clock::now() < give_up)
                      sched_yield();
                  EXPECT_EQ(semctl(id, 0, GETNCNT), 1);
                  // The unlock raises the count from 0 to 1 and the waiting child takes it back to
                  // 0.
                  EXPECT_EQ(sem_unlock(id), 0);
                  int status = 0;
                  EXPECT_EQ(waitpid(pid, &status, 0), pid);
                  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                  EXPECT_EQ(value_of(id), 1); // the child's unit came back when it ended
                  return 0;
              }),
              0);
}

TEST(Sem, CreateMakesUnsetSetsAndOpensExistingOnes)
{
    if (!sandbox::available()) GTEST_SKIP() << "no user namespaces here";
    EXPECT_EQ(run_in_sandbox([] {
                  // Opening must not create: with no set under the key it fails.
                  EXPECT_EQ(sem_open(TEST_KEY), -1);
                  int id = sem_create(TEST_KEY, 3);
                  EXPECT_GE(id, 0);
                  struct semid_ds ds {};
                  EXPECT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
                  EXPECT_EQ(ds.sem_nsems, 3u);
                  // Unlike a set from sem_get, these semaphores start at 0, so they read as taken
                  // until a value is set.
                  for (int n = 0; n < 3; ++n)
                      EXPECT_EQ(value_of(id, n), 0);
                  EXPECT_EQ(sem_create(TEST_KEY, 3), id);
                  EXPECT_EQ(sem_open(TEST_KEY), id);
                  return 0;
              }),
              0);
}

TEST(Sem, NumberedOperationsWorkOnTheirOwnSemaphore)
{
    if (!sandbox::available()) GTEST_SKIP() << "no user namespaces here";
    EXPECT_EQ(run_in_sandbox([] {
                  int id = sem_create(TEST_KEY, 3);
                  unsigned short values[3] = {1, 0, 2};
                  EXPECT_EQ(sem_setall(id, values), 0);
                  // From {1, 0, 2}: number 1 is at 0 and refuses, number 2 drops to 1, number 0
                  // drops to 0, and the unlock raises number 1 to 1. The result is {0, 1, 1}, so
                  // an operation that hit the wrong semaphore would show. The lock on number 0
                  // does not block only because its count is still 1.
                  EXPECT_EQ(sem_trylock_n(id, 1), -1);
                  EXPECT_EQ(sem_trylock_n(id, 2), 0);
                  EXPECT_EQ(sem_lock_n(id, 0), 0);
                  EXPECT_EQ(sem_unlock_n(id, 1), 0);
                  EXPECT_EQ(value_of(id, 0), 0);
                  EXPECT_EQ(value_of(id, 1), 1);
                  EXPECT_EQ(value_of(id, 2), 1);
                  EXPECT_EQ(sem_setval(id, 2, 5), 0);
                  EXPECT_EQ(value_of(id, 2), 5);
                  EXPECT_EQ(sem_remove(id), 0);
                  // After removal the old id is dead and the key leads to no set, so both calls
                  // fail.
                  EXPECT_EQ(sem_trylock(id), -1);
                  EXPECT_EQ(sem_open(TEST_KEY), -1);
                  return 0;
              }),
              0);
}

// The first set of a fresh IPC namespace gets id 0, which is a set like any other and starts free.
TEST(Sem, PrivateSetStartsFree)
{
    if (!sandbox::available()) GTEST_SKIP() << "no user namespaces here";
    EXPECT_EQ(run_in_sandbox([] {
                  // Two rounds cover both id 0 and a later, non-zero id.
                  for (int i = 0; i < 2; ++i) {
                      int id = sem_create_private();
                      EXPECT_GE(id, 0);
                      EXPECT_EQ(value_of(id), 1);
                  }
                  return 0;
              }),
              0);
}

TEST(Sem, BannerNamesTheLibraryAndItsVersion)
{
    const std::string path = temp_file("semctrl_log_");
    ASSERT_FALSE(path.empty());
    log_open("sem_test", 6, LOG_TO_FILE, path.c_str());
    semctrl_print_version();
    log_close();
    const std::string text = file_text(path);
    unlink(path.c_str());
    // The message begins with its own line end, so the banner stands on the line after the log
    // prefix. The match stops before the build time, which varies.
    EXPECT_NE(text.find("<Info  > \nInit semctrl, Version 1.0.0.2, Build at "), std::string::npos) << text;
}
