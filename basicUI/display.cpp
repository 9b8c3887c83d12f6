#include "basicUI/display.h"

#include "basicUI/command_shell.h"
#include "basicUI/font.h"
#include "basicUI/lang.h"
#include "basicUI/lcd.h"
#include "libipc/log.h"
#include "platform/platform.h"
#include "platform/scoped.h"
#include "upgrader_settings.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

display_state lcd_display = {
    .fd = -1, .fix = {}, .var = {}, .map = nullptr, .device_id = {}, .pwm_exported = false, .panel_bits = 0};

int fb_open(uint8_t **out)
{
    if (lcd_display.map) {
        if (out) *out = lcd_display.map;
        return 0;
    }
    unique_fd fd(open(FB_DEVICE, O_RDWR | O_SYNC | O_CLOEXEC));
    if (!fd.valid()) {
        log_error("Error opening /dev/fb0\n");
        return -1;
    }
    if (platform_fb_get_fix(fd.get(), &lcd_display.fix) < 0) {
        log_error("error: ioctl(FBIOGET_FSCREENINFO) failed\n");
        return -1;
    }
    if (platform_fb_get_var(fd.get(), &lcd_display.var) < 0) {
        log_error("error: ioctl(FBIOGET_VSCREENINFO) failed\n");
        return -1;
    }
    // Every flush writes a whole frame: a smaller mapping would be overrun.
    if (lcd_display.fix.smem_len < LCD_FRAME_BYTES) {
        log_error("fb_open: framebuffer memory of %u bytes is below one frame (%zu)\n",
                  static_cast<unsigned>(lcd_display.fix.smem_len), LCD_FRAME_BYTES);
        return -1;
    }
    mapping map(fd.get(), lcd_display.fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED);
    if (!map.valid()) {
        log_error("error: unable to mmap framebuffer\n");
        return -1;
    }
    lcd_display.map = static_cast<uint8_t *>(map.release());
    lcd_display.fd = fd.release();
    if (out) *out = lcd_display.map;
    return 0;
}

void fb_close(void)
{
    if (!lcd_display.map) return;
    munmap(lcd_display.map, lcd_display.fix.smem_len);
    close(lcd_display.fd);
    lcd_display.fd = -1;
    lcd_display.map = nullptr;
}

bool display_refresh_exempt(const char *device_id)
{
    int n[8];
    if (sscanf(device_id, "%d.%d.%d.%d.%d.%d.%d.%d", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5], &n[6],
               &n[7]) != 8)
        return false;
    if (n[0] == MODEL_DEFAULT) return true;
    return n[5] == 3 && (n[0] == MODEL_TW5 || n[0] == MODEL_TW7);
}

// Another component writes the identifier file some time after start: keep asking until it is read.
static void display_read_device_id(void)
{
    if (lcd_display.device_id[0] != '\0') return;
    unique_fd fd(ui_open_shared_file(DEVICE_ID_PATH));
    if (!fd.valid()) return;
    ssize_t n = read(fd.get(), lcd_display.device_id, sizeof lcd_display.device_id - 1);
    lcd_display.device_id[n > 0 ? n : 0] = '\0';
}

int glcd_refresh(void)
{
    display_read_device_id();
    if (lcd_display.device_id[0] != '\0' && display_refresh_exempt(lcd_display.device_id)) return 0;
    unique_fd fd(open(FB_DEVICE, O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        log_error("open glcd refresh procfs device failed.");
        return -1;
    }
    if (platform_fb_refresh(fd.get()) != 0) {
        log_error("WRITE GLCD_REFRESH_DEV failed.");
        return -1;
    }
    return 0;
}

int backlight_duty(int level)
{
    if (level < 0) level = 0;
    if (level > BACKLIGHT_MAX_LEVEL) level = BACKLIGHT_MAX_LEVEL;
    int percent = 0;
    for (int i = 0; i < level; i++)
        percent = percent == 0 ? 5 : percent * 2;
    if (percent > 100) percent = 100;
    return BACKLIGHT_PERIOD * percent / 100;
}

// The backlight's commands go to the one shell that stays running: a shell started per command costs
// a process start each, three or four per frame. Should that shell fail, each command runs through
// system() as it would without it. Their results are not looked at either way: a failed echo leaves
// the panel as it was, and the backlight has no way to report.
static void backlight_run(const char *const *commands, size_t count)
{
    if (command_shell_run(commands, count) == 0) return;
    for (size_t i = 0; i < count; i++) {
        int rc = system(commands[i]);
        (void)rc;
    }
}

int backlight_set_level(int level)
{
    int duty = backlight_duty(level);
    char export_cmd[BACKLIGHT_CMD_LEN], period[BACKLIGHT_CMD_LEN], duty_cycle[BACKLIGHT_CMD_LEN],
        enable[BACKLIGHT_CMD_LEN];
    const char *commands[4];
    size_t count = 0;
    if (!lcd_display.pwm_exported) {
        snprintf(export_cmd, sizeof export_cmd, "echo %d >/sys/class/pwm/pwmchip0/export", 1);
        commands[count++] = export_cmd;
        lcd_display.pwm_exported = true;
    }
    snprintf(period, sizeof period, "echo %d >/sys/class/pwm/pwmchip0/pwm1/period", BACKLIGHT_PERIOD);
    snprintf(duty_cycle, sizeof duty_cycle, "echo %d >/sys/class/pwm/pwmchip0/pwm1/duty_cycle", duty);
    snprintf(enable, sizeof enable, "echo %d >/sys/class/pwm/pwmchip0/pwm1/enable", 1);
    commands[count++] = period;
    commands[count++] = duty_cycle;
    commands[count++] = enable;
    backlight_run(commands, count);
    return 0;
}

int kpad_led_set(unsigned long value)
{
    unique_fd fd(open(KPAD_LED_DEVICE, O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        printf("open led ioctl device failed.");
        return -1;
    }
    if (platform_kpad_led(fd.get(), value) < 0) {
        printf("IOCTL KPAD_LED_IOCS_HCT595_LED failed.");
        return -1;
    }
    return 0;
}

int lcd_init(void)
{
    if (fb_open(&lcd_fb) < 0) {
        log_error("Unable to mmap framebuffer\n");
        return -1;
    }
    lcd_display.panel_bits = PANEL_16BIT;
    lcd_frame_forget(); // the first frame of every screen sequence goes in whole
    lcd_load_picture(lcd_main_picture, LCD_MAIN_PICTURE_PATH);
    lcd_load_picture(lcd_progress_picture, LCD_PROGRESS_PICTURE_PATH);
    LangInit();
    FontInit();
    return 0;
}

void display_reset(void)
{
    fb_close();
    command_shell_stop();
    lcd_display = display_state{.fd = -1,
                                .fix = {},
                                .var = {},
                                .map = nullptr,
                                .device_id = {},
                                .pwm_exported = false,
                                .panel_bits = 0};
    lcd_fb = nullptr;
}
