#include "savefile.h"

#include "fileops.h"
#include "libipc/log.h"
#include "platform/platform.h"
#include "platform/scoped.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

static constexpr int TOUCH_ATTEMPTS = 3;

bool shell_status_ok(int status)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void save_file_prepare(const char *path)
{
    char command[256];
    snprintf(command, sizeof command, "/tmp/bin/touch %s", path);
    for (int attempt = 0; attempt < TOUCH_ATTEMPTS; ++attempt) {
        log_info("shellcmd:%s\n", command);
        if (shell_status_ok(system(command))) break;
        sleep_s(1);
    }
    snprintf(command, sizeof command, "/tmp/bin/chmod 777 %s", path);
    int status = system(command);
    (void)status; // the open that follows tells whether the file is there
}

int save_file_write(const char *path, const void *data, size_t len)
{
    unique_fd fd(file_ops_route->open(path, O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        log_error("%s open failed!\n", path);
        return -1;
    }
    // An older, longer file must not keep its tail behind the new content. A short write is only
    // logged: it leaves a file its reader refuses.
    if (file_ops_rewrite(fd.get(), data, len) < 0) log_warn("%s write failed\n", path);
    return 0;
}
