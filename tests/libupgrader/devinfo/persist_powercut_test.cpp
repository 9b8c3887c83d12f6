// A save cut short at a random moment, many times over: a child process saves a changed document
// in a loop and is killed with SIGKILL; after each kill a new process's init must find either the
// document before that save or the one it was writing, with no variable lost.
#include "libupgrader/devinfo/devinfo.h"
#include "libupgrader/devinfo/param.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <random>
#include <string>

namespace {

constexpr int FIXED_VARIABLES = 24;
constexpr int KILLS = 400;

// Shared with the saver through an anonymous shared mapping; lock-free atomics work across processes.
struct progress {
    std::atomic<int> started; // the counter value being saved
    std::atomic<int> done;    // the last one whose save returned
    std::atomic<int> found;   // what the check after a kill found in the store
};
static_assert(std::atomic<int>::is_always_lock_free);

std::string fixed_name(int i)
{
    return "fixed_" + std::to_string(i);
}

std::string fixed_value(int i)
{
    return "value-" + std::to_string(i) + std::string(300, 'v');
}

// The counter stands first in the exten group and alternates in length, so every save moves the
// variables behind it and the end block: a store write cut short leaves a mix of two layouts.
// Its letters change too, so no two saves agree byte for byte.
std::string counter_value(int n)
{
    return std::to_string(n) + std::string(n % 2 ? 700 : 3, (char)('a' + n % 26));
}

std::string variable(const char *name)
{
    char buf[DEVINFO_VALUE_MAX + 2];
    if (kiv_devinfo_get_exten_variable(name, buf, sizeof buf) != 0) return "(missing)";
    return buf;
}

int wait_status(pid_t pid)
{
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Tells ready (one byte) once init is done, so the kill lands among the saves, not before them.
[[noreturn]] void save_forever(progress *p, int ready)
{
    if (kiv_devinfo_init() != 0) _exit(3);
    if (write(ready, "r", 1) != 1) _exit(5);
    for (int n = p->done + 1;; n++) {
        p->started = n;
        if (kiv_devinfo_set_exten_variable("counter", counter_value(n).c_str()) != 0) _exit(4);
        p->done = n;
    }
}

// Exit status 0 when the store holds a whole document: every fixed variable, and the counter at
// the last finished save or the one under way.
int check_store(progress *p)
{
    if (kiv_devinfo_init() != 0) return 10;
    if (std::string(devinfo_state.path) != "/dev/configdata") return 11; // not the default or fallback
    for (int i = 0; i < FIXED_VARIABLES; i++)
        if (variable(fixed_name(i).c_str()) != fixed_value(i)) return 12;
    const std::string counter = variable("counter");
    if (counter == counter_value(p->done))
        p->found = p->done.load();
    else if (counter == counter_value(p->started))
        p->found = p->started.load();
    else
        return 13;
    return 0;
}

TEST(DevinfoPowerCut, EveryKillLeavesTheOldOrTheNewDocument)
{
    if (!sandbox::available()) GTEST_SKIP() << "no user namespaces here";
    sandbox sb;
    int rc = sb.run([] {
        void *shared =
            mmap(nullptr, sizeof(progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) return 20;
        progress *p = new (shared) progress{};
        if (kiv_devinfo_init() != 0) return 21;
        if (kiv_devinfo_set_exten_variable("counter", counter_value(0).c_str()) != 0) return 23;
        for (int i = 0; i < FIXED_VARIABLES; i++)
            if (kiv_devinfo_set_exten_variable(fixed_name(i).c_str(), fixed_value(i).c_str()) != 0) return 22;
        std::mt19937 rng(12345);
        std::uniform_int_distribution<int> delay_us(0, 4000);
        int saves_cut_but_kept = 0; // kills after which the save under way was found complete
        for (int kill_no = 0; kill_no < KILLS; kill_no++) {
            int ready[2];
            if (pipe(ready) != 0) return 26;
            fflush(nullptr);
            pid_t saver = fork();
            if (saver == 0) save_forever(p, ready[1]);
            close(ready[1]);
            char byte;
            bool started = read(ready[0], &byte, 1) == 1;
            close(ready[0]);
            // The random moment of the power cut, among the saves.
            if (started) usleep((useconds_t)delay_us(rng));
            kill(saver, SIGKILL);
            int st = wait_status(saver);
            if (st != 128 + SIGKILL) {
                fprintf(stderr, "saver ended with %d before the kill\n", st);
                return 24;
            }
            pid_t checker = fork();
            if (checker == 0) _exit(check_store(p));
            int verdict = wait_status(checker);
            if (verdict != 0) {
                fprintf(stderr, "kill %d: store check failed with %d (started %d, done %d)\n", kill_no,
                        verdict, p->started.load(), p->done.load());
                return 25;
            }
            // The check's init settled the store: what it found is now the last finished save.
            if (p->found != p->done) saves_cut_but_kept++;
            p->done = p->found.load();
            p->started = p->found.load();
        }
        fprintf(stderr, "%d kills, counter reached %d, %d interrupted saves found complete\n", KILLS,
                p->done.load(), saves_cut_but_kept);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

} // namespace
