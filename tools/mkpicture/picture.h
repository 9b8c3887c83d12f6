#pragma once
// Raw device pictures (272 x 480 pixels of 16 bits, RGB565, little-endian, row by row) to and from PNG,
// and the panel's framebuffer turned back into the portrait screen. Host tools and tests only.

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr int PICTURE_WIDTH = 272;
inline constexpr int PICTURE_HEIGHT = 480;
inline constexpr size_t PICTURE_BYTES = 261120;

enum picture_kind { PICTURE_MAIN, PICTURE_PROGRESS };

// The progress picture's caption band: the rows of its card above the progress bar (which the progress
// screen draws from row 324 on), and the card's columns.
inline constexpr int PICTURE_CAPTION_TOP = 200, PICTURE_CAPTION_BOTTOM = 324; // rows top..bottom - 1
inline constexpr int PICTURE_CARD_LEFT = 20, PICTURE_CARD_RIGHT = PICTURE_WIDTH - 20;
inline constexpr int PICTURE_CAPTION_LINES = 3, PICTURE_CAPTION_PITCH = 32; // 24-row text cells
// A pale blue, not the white of drawn dots, so that a screen shot tells the picture from the drawing.
inline constexpr uint16_t PICTURE_CAPTION_COLOUR = 0xEF9F;

// RGB565 of an 8-bit colour, and back (each channel widened to 8 bits).
uint16_t picture_rgb565(uint8_t r, uint8_t g, uint8_t b);
void picture_rgb888(uint16_t pixel, uint8_t *r, uint8_t *g, uint8_t *b);

// Reads a 272 x 480 PNG into a raw picture of PICTURE_BYTES. Pixels less than half opaque become 0 (the
// device's transparent value); an opaque colour that would encode as 0 is stored as 0x0001. Returns 0, or
// -1 with a message on standard error.
int picture_from_png(const char *png_path, uint8_t *raw);
// Writes a raw picture of PICTURE_BYTES as a 272 x 480 RGB PNG. Returns 0, or -1 with a message.
int picture_to_png(const uint8_t *raw, const char *png_path);
// The same PNG in memory (*png holds the whole file). Returns 0, or -1 with a message.
int picture_to_png_bytes(const uint8_t *raw, std::vector<uint8_t> *png);

// Turns a framebuffer in the panel's layout (480 pixels per line, 272 lines; drawn dot (x, y) at line x,
// column 479 - y) back into a portrait raw picture. fb_len must be at least PICTURE_BYTES. Returns 0 or -1.
int picture_from_framebuffer(const uint8_t *fb, size_t fb_len, uint8_t *raw);

// Draws one of the device's background pictures: a calm blue gradient with a title band and a button
// row (main), or with a lighter card behind the progress bar (progress).
void picture_draw(picture_kind kind, uint8_t *raw);

// The top row of caption line i of n (n at most PICTURE_CAPTION_LINES): the lines as one block in the
// middle of the caption band.
int picture_caption_row(int i, int n);
// Gives every set dot of a 1-bit dot layer (dot (x, y) is bit y * 272 + x, bit 0 of each byte first, as
// the device's drawing layer holds it) the colour in the raw picture.
void picture_paint_dots(uint8_t *raw, const uint8_t *dots, uint16_t colour);

// Whole files: reads exactly PICTURE_BYTES, or writes them. Return 0, or -1 with a message.
int picture_read_raw(const char *path, uint8_t *raw);
int picture_write_raw(const char *path, const uint8_t *raw);
