#pragma once
// The drawing layer: a 1-bit dot layer for everything drawn and a 16-bit background layer for the
// picture, composed by lcd_flush into one frame in the panel's layout.

#include "basicUI/display.h"

#include <cstddef>
#include <cstdint>

inline constexpr char LCD_MAIN_PICTURE_PATH[] = "/app/resources/Pictures/MainMenuGnd.bin";
inline constexpr char LCD_PROGRESS_PICTURE_PATH[] = "/app/resources/Pictures/Upgrading.bin";
inline constexpr uint16_t LCD_DOT_PIXEL = 0xFFFF; // how a set dot shows over the background
inline constexpr uint8_t TEXT_NO_CURSOR = 255;
inline constexpr int BACKLIGHT_FLUSH_LEVEL = 4;

enum text_align : uint8_t { TEXT_ALIGN_LEFT = 0, TEXT_ALIGN_CENTRE = 1, TEXT_ALIGN_RIGHT = 2 };

// How a text is placed in its box.
struct TextAttr {
    uint8_t align;        // text_align; any other value counts as left
    uint8_t cursor;       // characters before the cursor; TEXT_NO_CURSOR for none
    uint8_t cursor_shown; // 0 or 1
    uint8_t highlight;    // 1: the character before the cursor is shown inverted
};

// The process-wide layers and pictures, LCD_FRAME_BYTES each, zero at start. Drawn into by the screens
// (one thread at a time), read by lcd_flush; lcd_reset clears them.
extern uint8_t lcd_dot_layer[LCD_FRAME_BYTES];        // dot (x, y) is bit y * 272 + x, bit 0 first
extern uint8_t lcd_background_layer[LCD_FRAME_BYTES]; // pixel (x, y) at byte (y * 272 + x) * 2, LE
extern uint8_t lcd_main_picture[LCD_FRAME_BYTES];     // MainMenuGnd, same layout
extern uint8_t lcd_progress_picture[LCD_FRAME_BYTES]; // Upgrading, same layout
// The mapped framebuffer, set by lcd_init through fb_open; null while the display is not open.
extern uint8_t *lcd_fb;

// Sets (colour 1) or clears (0) dot (x, y); x is not checked against the width, so x of 272 or more is a
// dot of a following row. A dot past the layer is ignored.
void lcd_draw_dot(uint16_t x, uint16_t y, uint8_t colour);
// Dot (x, y): 0 or 1; 0 (and logged) past the layer.
int lcd_get_dot(uint16_t x, uint16_t y);

// Every dot between the two corners, both included: a line when they share a row or a column.
void lcd_draw_line(uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1, uint8_t colour);
// Every dot of the width x height box at (x, y), cut at the screen.
void lcd_fill_rect(uint16_t x, uint16_t y, uint16_t width, uint16_t height, uint8_t colour);
// The four edges of the box with corners (x0, y0) and (x1, y1).
void lcd_draw_rect(uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1, uint8_t colour);

// Stores value into pixel (x, y) of a 16-bit layer when value is above 0; 0 or less keeps the pixel.
// Returns 0, or -1 outside the screen.
int lcd_put_pixel(int x, int y, uint8_t *layer, int value);

// Reads a picture file (at most one frame) into buffer. A missing file is silent; an empty or unreadable
// one is logged. The buffer keeps its content on any failure.
void lcd_load_picture(uint8_t *buffer, const char *path);
// Puts every non-zero pixel of the picture into the background layer; a null picture changes nothing.
void lcd_draw_picture(const uint8_t *picture);

// Converts UTF-8 text into at most capacity - 1 code points and a terminating 0. Returns out, or null for
// a null argument.
uint16_t *Utf8ToUnicode(const char *text, uint16_t *out, size_t capacity);

// Draws text at the top of the box (x, y, w, h) in the font of size, aligned by attr, cut at column x + w;
// with the cursor and highlight of attr. Logs when memory runs out.
void lcd_draw_text(const TextAttr *attr, uint16_t x, uint16_t y, uint16_t w, uint16_t h, const char *text,
                   uint8_t size, uint8_t colour);
// Like lcd_draw_text, but first scrolls an edit text so that the cursor stays inside the box (lowering
// attr->cursor by the characters scrolled away). Returns 0.
int lcd_show_text(TextAttr *attr, uint16_t x, uint16_t y, uint16_t w, uint16_t h, const char *text,
                  uint8_t size, uint8_t colour);

// Composes the two layers, turns the frame into the panel's layout and writes it into fb twice. The
// part of lcd_flush that touches every pixel.
void lcd_compose_frame(uint8_t *fb);
// The same frame, but only the pixels that changed since the last frame written into fb go in (twice),
// when fb is known to hold that frame; a whole frame goes in when it is not, and at least once a second.
// What lcd_flush uses.
void lcd_update_frame(uint8_t *fb);
// Forgets what the framebuffer holds, so that the next frame goes in whole (a new mapping, or another
// process may have drawn: lcd_init calls it).
void lcd_frame_forget(void);
// Writes the frame into the framebuffer (when open), sets the backlight and asks for a refresh. Returns
// the refresh's result.
int lcd_flush(void);

// Clears both layers and both pictures, and forgets the framebuffer's frame (tests).
void lcd_reset(void);
