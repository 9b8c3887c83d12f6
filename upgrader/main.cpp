#include "driver.h"
#include "platform/platform.h"

int main(int argc, char **argv)
{
    // The host build runs reboot and umount /etc/: nothing may happen before the sandbox test.
    if (platform_guard() < 0) return 2;
    return driver_run(argc, argv);
}
