#pragma once
// The device requests that an ordinary Linux machine lacks, one function each. The `linux` backend makes
// the real ioctl; the `host` backend models the hardware on regular files inside a device sandbox.
// Nothing here logs, retries or decides: each call returns the request's own result (0, or -1 with
// errno set) and the caller logs with its context.

#include <linux/fb.h>
#include <mtd/mtd-user.h>

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Request numbers as the device's kernel and drivers define them.
inline constexpr unsigned long REQ_MEMGETINFO = 0x80204D01;
inline constexpr unsigned long REQ_MEMERASE = 0x40084D02;
inline constexpr unsigned long REQ_MEMUNLOCK = 0x40084D06;
inline constexpr unsigned long REQ_MTD_REPAIR_PROBE = 0x80044D12; // _IOR('M', 18, 4 bytes)
inline constexpr unsigned long REQ_GLCD_REFRESH_DEV = 0x40044703;
inline constexpr unsigned long REQ_KPAD_LED_IOCS_HCT595_LED = 0x40054B03;
inline constexpr unsigned long REQ_DEVINFO_WRITE_ENABLE = 0x40046300; // _IOW('c', 0, 4 bytes)

// MTD. The descriptor is an open /dev/mtdN.
int platform_mtd_get_info(int fd, mtd_info_user *info);        // MEMGETINFO
int platform_mtd_unlock(int fd, uint32_t start, uint32_t len); // MEMUNLOCK
int platform_mtd_erase(int fd, uint32_t start, uint32_t len);  // MEMERASE
int platform_mtd_repair_probe(int fd);                         // 0x80044D12 with a null argument
// Writes len bytes at the descriptor's position, as write(2) on the MTD character device does.
ssize_t platform_mtd_write(int fd, const void *buf, size_t len);

// Framebuffer. The descriptor is an open /dev/fb0.
int platform_fb_get_fix(int fd, fb_fix_screeninfo *fix); // FBIOGET_FSCREENINFO
int platform_fb_get_var(int fd, fb_var_screeninfo *var); // FBIOGET_VSCREENINFO
int platform_fb_refresh(int fd);                         // GLCD_REFRESH_DEV, null argument

// Keypad LED on an open /dev/kpad_led; the value is passed through as the request's argument.
int platform_kpad_led(int fd, unsigned long value);

// Store-device write enable on an open store file; value points at a 32-bit word.
int platform_devinfo_write_enable(int fd, const uint32_t *value);

// The program's sleeps. The host backend multiplies them by DEVSIM_TIME_SCALE.
void sleep_s(unsigned seconds);
void sleep_ms(unsigned milliseconds);

// Checks that the program may run here. The linux backend always may; the host backend only inside a
// device sandbox (the marker /etc/devsim/sandbox), since the program runs reboot and umount /etc/.
// Returns 0 when it may, -1 when not (and prints why on standard error).
int platform_guard(void);
