#include "libipc/log.h"
#include "platform/platform.h"

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    if (platform_guard() < 0) return 2;
    log_open("upgrader", 7, LOG_TO_SYSLOG, nullptr);
    log_close();
    return 0;
}
