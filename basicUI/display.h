#pragma once
// The display device: the mapped framebuffer, the panel refresh request, the PWM backlight, the keypad
// LED, and the library start-up lcd_init.

#include <linux/fb.h>

#include <cstddef>
#include <cstdint>

// The portrait screen as drawn; the panel stores it turned (dot (x, y) at line x, column 479 - y).
inline constexpr int LCD_WIDTH = 272;
inline constexpr int LCD_HEIGHT = 480;
inline constexpr size_t LCD_FRAME_BYTES = 261120; // 480 x 272 pixels of 16 bits
static_assert(LCD_FRAME_BYTES == static_cast<size_t>(LCD_WIDTH) * LCD_HEIGHT * 2);

inline constexpr char FB_DEVICE[] = "/dev/fb0";
inline constexpr char DEVICE_ID_PATH[] = "/tmp/tmp_device_id";
inline constexpr char KPAD_LED_DEVICE[] = "/dev/kpad_led";
inline constexpr size_t DEVICE_ID_LEN = 128;
inline constexpr size_t BACKLIGHT_CMD_LEN = 512;
inline constexpr int BACKLIGHT_PERIOD = 80000;
inline constexpr int BACKLIGHT_MAX_LEVEL = 5;
inline constexpr int PANEL_16BIT = 16;

// The one display record of the process; set by fb_open, glcd_refresh and backlight_set_level, reset only
// by display_reset (tests). The mapping stays for the life of the process.
struct display_state {
    int fd;                        // the mapped /dev/fb0, -1 while closed
    fb_fix_screeninfo fix;         // smem_len is the mapping's length
    fb_var_screeninfo var;         // read as a check that the device answers; not used
    uint8_t *map;                  // null while unmapped
    char device_id[DEVICE_ID_LEN]; // from DEVICE_ID_PATH, read once; empty until then
    bool pwm_exported;             // the PWM export command has run
    int panel_bits;                // 0 until lcd_init records the panel kind
};
extern display_state lcd_display;

// Opens and maps the framebuffer (once: later calls hand back the mapping). A mapping smaller than one
// frame is refused. *out (when given) gets the mapping. Returns 0, or -1 (logged, display left closed).
int fb_open(uint8_t **out);
// Unmaps and closes; does nothing while unmapped.
void fb_close(void);

// Asks the display driver to refresh the panel, unless the device identifier names a panel that needs no
// request. Returns 0 when refreshed or exempt, -1 (logged) on failure.
int glcd_refresh(void);
// Whether a device identifier text names a panel exempt from the refresh request.
bool display_refresh_exempt(const char *device_id);

// Sets the backlight to level (clamped to 0..5) with shell commands. Always returns 0.
int backlight_set_level(int level);
// The PWM duty cycle of a level (clamped to 0..5).
int backlight_duty(int level);

// Sets the keypad LEDs; value is the request's argument. Returns 0, or -1 (printed on standard output).
int kpad_led_set(unsigned long value);

// Opens the display, loads the two background pictures, the language table and the fonts. Returns 0, or
// -1 (logged) when the display cannot be opened; nothing else is loaded then.
int lcd_init(void);

// Closes the display and clears the record (tests).
void display_reset(void);
