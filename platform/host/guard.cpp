#include "platform/host/sandbox_paths.h"
#include "platform/platform.h"

#include <unistd.h>

#include <cstdio>

// The program runs reboot and umount /etc/: on a host it may only run inside a device sandbox.
int platform_guard(void)
{
    if (access(DEVSIM_MARKER, F_OK) == 0) return 0;
    fprintf(stderr,
            "upgrader: this is a host build and %s is missing; "
            "it only runs inside a device sandbox (devsim run ROOT -- /basic/bin/upgrader ...)\n",
            DEVSIM_MARKER);
    return -1;
}
