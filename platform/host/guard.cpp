#include "platform/platform.h"

#include <unistd.h>

#include <cstdio>

// The program runs reboot and umount /etc/: on a host it may only run inside a device sandbox.
int platform_guard(void)
{
    if (access("/etc/devsim/sandbox", F_OK) == 0) return 0;
    fprintf(stderr, "upgrader: this is a host build and /etc/devsim/sandbox is missing; "
                    "it only runs inside a device sandbox (devsim run ROOT -- /basic/bin/upgrader ...)\n");
    return -1;
}
