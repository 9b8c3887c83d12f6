// The device's own requests: real ioctls and real sleeps.
#include "platform/platform.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

static_assert(REQ_MEMGETINFO == MEMGETINFO);
static_assert(REQ_MEMERASE == MEMERASE);
static_assert(REQ_MEMUNLOCK == MEMUNLOCK);
static_assert(sizeof(mtd_info_user) == 32);
static_assert(sizeof(erase_info_user) == 8);
static_assert(REQ_MTD_REPAIR_PROBE == _IOR('M', 18, int));
static_assert(REQ_DEVINFO_WRITE_ENABLE == _IOW('c', 0, int));

int platform_mtd_get_info(int fd, mtd_info_user *info)
{
    return ::ioctl(fd, MEMGETINFO, info);
}

int platform_mtd_unlock(int fd, uint32_t start, uint32_t len)
{
    erase_info_user ei{start, len};
    return ::ioctl(fd, MEMUNLOCK, &ei);
}

int platform_mtd_erase(int fd, uint32_t start, uint32_t len)
{
    erase_info_user ei{start, len};
    return ::ioctl(fd, MEMERASE, &ei);
}

int platform_mtd_repair_probe(int fd)
{
    return ::ioctl(fd, REQ_MTD_REPAIR_PROBE, nullptr);
}

ssize_t platform_mtd_write(int fd, const void *buf, size_t len)
{
    return ::write(fd, buf, len);
}

int platform_fb_get_fix(int fd, fb_fix_screeninfo *fix)
{
    return ::ioctl(fd, FBIOGET_FSCREENINFO, fix);
}

int platform_fb_get_var(int fd, fb_var_screeninfo *var)
{
    return ::ioctl(fd, FBIOGET_VSCREENINFO, var);
}

int platform_fb_refresh(int fd)
{
    return ::ioctl(fd, REQ_GLCD_REFRESH_DEV, nullptr);
}

int platform_kpad_led(int fd, unsigned long value)
{
    return ::ioctl(fd, REQ_KPAD_LED_IOCS_HCT595_LED, value);
}

int platform_devinfo_write_enable(int fd, const uint32_t *value)
{
    return ::ioctl(fd, REQ_DEVINFO_WRITE_ENABLE, value);
}

// nanosleep is restarted after a signal so a sleep is never cut short by SIGCHLD and the like.
static void sleep_for(time_t sec, long nsec)
{
    struct timespec left {
        sec, nsec
    };
    while (nanosleep(&left, &left) < 0 && errno == EINTR) {}
}

void sleep_s(unsigned seconds)
{
    sleep_for(static_cast<time_t>(seconds), 0);
}

void sleep_ms(unsigned milliseconds)
{
    sleep_for(static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L);
}

int platform_guard(void)
{
    return 0;
}
