// The power cut of a sandboxed run. The request count lives in a file of the root, so a request made
// by a program that the upgrader hands over to continues the numbering devices.log shows.
#include "platform/host/powercut.h"

#include "platform/host/sandbox_paths.h"
#include "platform/scoped.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

inline constexpr time_t OFF_WAIT_S = 10; // how long the device may take to go off

// The request the power goes at, from DEVSIM_POWER_CUT; 0 when none is armed.
unsigned long long armed_request(void)
{
    const char *text = getenv("DEVSIM_POWER_CUT");
    if (!text || !*text) return 0;
    char *end = nullptr;
    errno = 0;
    unsigned long long n = strtoull(text, &end, 10);
    return errno == 0 && *end == '\0' ? n : 0;
}

// Adds one to the shared count and returns the new value; 0 when the count cannot be kept, which
// counts as "not yet" so a broken root never cuts at a random place.
unsigned long long count_request(const char *root)
{
    char path[PATH_MAX];
    if (!root_path(path, sizeof path, root, DEVSIM_POWER_CUT_COUNT)) return 0;
    unique_fd fd(::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valid() || ::flock(fd.get(), LOCK_EX) < 0) return 0; // the lock goes with the close
    char text[32] = "";
    ssize_t got = ::pread(fd.get(), text, sizeof text - 1, 0);
    unsigned long long count = (got > 0 ? strtoull(text, nullptr, 10) : 0) + 1;
    int len = snprintf(text, sizeof text, "%llu\n", count);
    if (::pwrite(fd.get(), text, static_cast<size_t>(len), 0) != len) return 0;
    return count;
}

// Ends the device. Inside a sandbox, pid 1 is devsim's init, which on SIGPWR from inside kills every
// process of the namespace with SIGKILL. This process waits for that with every signal blocked, so
// nothing of it runs any more, and it neither exits nor stops (either would tell its parent, whose
// handler could then run). Elsewhere (no sandbox marker at the real root) only this process ends:
// pid 1 is then the machine's init and is never signalled.
[[noreturn]] void device_off(void)
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr); // SIGKILL is never blocked
    if (getpid() != 1 && ::access(DEVSIM_MARKER, F_OK) == 0 && ::kill(1, SIGPWR) == 0) {
        // An init that does not end the device (a run that armed no cut) leaves this process to die
        // alone after a while.
        struct timespec wait = {OFF_WAIT_S, 0};
        while (nanosleep(&wait, &wait) < 0 && errno == EINTR) {}
    }
    ::raise(SIGKILL);
    _exit(128 + SIGKILL); // not reached
}

} // namespace

bool power_cut_due(const char *root)
{
    unsigned long long at = armed_request();
    if (at == 0) return false;
    unsigned long long count = count_request(root);
    if (count > at) device_off(); // a request of another process, after the power went
    return count == at;
}

void power_cut_end(const char *root, const char *device, const char *request, uint64_t offset)
{
    char path[PATH_MAX];
    char line[160];
    int len = snprintf(line, sizeof line, "%llu %s %s 0x%llx\n", armed_request(), device, request,
                       static_cast<unsigned long long>(offset));
    if (root_path(path, sizeof path, root, DEVSIM_POWER_CUT_LOG)) {
        unique_fd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd.valid() && ::write(fd.get(), line, static_cast<size_t>(len)) < 0) {
            // Best effort, like every record of the model: the device goes off either way.
        }
    }
    device_off();
}
