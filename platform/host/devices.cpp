// Placeholder for the device model on sandbox files.
#include "platform/platform.h"

#include <unistd.h>

#include <cerrno>

int platform_mtd_get_info(int, mtd_info_user *) { errno = ENOSYS; return -1; }
int platform_mtd_unlock(int, uint32_t, uint32_t) { errno = ENOSYS; return -1; }
int platform_mtd_erase(int, uint32_t, uint32_t) { errno = ENOSYS; return -1; }
int platform_mtd_repair_probe(int) { errno = ENOSYS; return -1; }
ssize_t platform_mtd_write(int fd, const void *buf, size_t len) { return ::write(fd, buf, len); }
int platform_fb_get_fix(int, fb_fix_screeninfo *) { errno = ENOSYS; return -1; }
int platform_fb_get_var(int, fb_var_screeninfo *) { errno = ENOSYS; return -1; }
int platform_fb_refresh(int) { errno = ENOSYS; return -1; }
int platform_kpad_led(int, unsigned long) { errno = ENOSYS; return -1; }
int platform_devinfo_write_enable(int, const uint32_t *) { errno = ENOSYS; return -1; }
