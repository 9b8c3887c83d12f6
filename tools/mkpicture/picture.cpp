/*
 * Converts pictures between raw RGB565 bytes, PNG and the panel's framebuffer, and paints the
 * default backgrounds. The raw buffer belongs to the caller and must hold PICTURE_BYTES; put_pixel
 * and get_pixel fix its low-byte-first order. Reading a PNG goes through an RGBA buffer, while
 * both PNG writers share the RGB rows and the image record made by picture_rgb_rows. For a
 * captioned background, picture_draw has to run before picture_paint_dots, since it overwrites the
 * whole picture.
 */
#include "tools/mkpicture/picture.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

uint16_t picture_rgb565(uint8_t r, uint8_t g, uint8_t b)
{
    // The low bits are cut off, not rounded: (255, 128, 0) becomes 31, 32, 0 and so 0xFC00.
    return static_cast<uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
}

void picture_rgb888(uint16_t pixel, uint8_t *r, uint8_t *g, uint8_t *b)
{
    // The top bits of each channel are repeated in its low bits, so that full scale stays full: 31
    // becomes 248 | 7 = 255, and 0 stays 0.
    unsigned r5 = (pixel >> 11) & 0x1F, g6 = (pixel >> 5) & 0x3F, b5 = pixel & 0x1F;
    *r = static_cast<uint8_t>((r5 << 3) | (r5 >> 2));
    *g = static_cast<uint8_t>((g6 << 2) | (g6 >> 4));
    *b = static_cast<uint8_t>((b5 << 3) | (b5 >> 2));
}

static void put_pixel(uint8_t *raw, int x, int y, uint16_t value)
{
    // Byte offset of the dot, with no range check, so callers keep x and y inside the picture. Dot
    // (1, 2) is at (2 * 272 + 1) * 2 = 1090.
    size_t o = (static_cast<size_t>(y) * PICTURE_WIDTH + static_cast<size_t>(x)) * 2;
    raw[o] = static_cast<uint8_t>(value & 0xFF);
    raw[o + 1] = static_cast<uint8_t>(value >> 8);
}

// Takes a byte offset instead of x and y, so it serves both the portrait picture and the panel's
// turned layout.
static uint16_t get_pixel(const uint8_t *raw, size_t offset)
{
    return static_cast<uint16_t>(raw[offset] | (raw[offset + 1] << 8));
}

int picture_from_png(const char *png_path, uint8_t *raw)
{
    png_image image;
    memset(&image, 0, sizeof image);
    // libpng refuses an image record whose version is not set.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, png_path)) {
        fprintf(stderr, "%s: %s\n", png_path, image.message);
        return -1;
    }
    if (image.width != PICTURE_WIDTH || image.height != PICTURE_HEIGHT) {
        fprintf(stderr, "%s: %ux%u, a picture must be %dx%d\n", png_path, image.width, image.height,
                PICTURE_WIDTH, PICTURE_HEIGHT);
        // Needed here because the read is abandoned; png_image_finish_read releases libpng's state
        // itself.
        png_image_free(&image);
        return -1;
    }
    // Set before PNG_IMAGE_SIZE, which works out the buffer size from the format: 4 bytes per
    // pixel here.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
        fprintf(stderr, "%s: %s\n", png_path, image.message);
        return -1;
    }
    for (int y = 0; y < PICTURE_HEIGHT; y++) {
        for (int x = 0; x < PICTURE_WIDTH; x++) {
            const uint8_t *p = &rgba[(static_cast<size_t>(y) * PICTURE_WIDTH + x) * 4];
            uint16_t value = 0;
            if (p[3] >= 128) {
                value = picture_rgb565(p[0], p[1], p[2]);
                if (value == 0) value = 1; // 0 would let the old background show through
            }
            put_pixel(raw, x, y, value);
        }
    }
    return 0;
}

// The picture as 8-bit RGB rows, and a libpng image record that describes them.
static std::vector<uint8_t> picture_rgb_rows(const uint8_t *raw, png_image *image)
{
    std::vector<uint8_t> rgb(static_cast<size_t>(PICTURE_WIDTH) * PICTURE_HEIGHT * 3);
    for (size_t i = 0; i < static_cast<size_t>(PICTURE_WIDTH) * PICTURE_HEIGHT; i++)
        picture_rgb888(get_pixel(raw, i * 2), &rgb[i * 3], &rgb[i * 3 + 1], &rgb[i * 3 + 2]);
    memset(image, 0, sizeof *image);
    image->version = PNG_IMAGE_VERSION;
    image->width = PICTURE_WIDTH;
    image->height = PICTURE_HEIGHT;
    image->format = PNG_FORMAT_RGB;
    return rgb;
}

int picture_to_png(const uint8_t *raw, const char *png_path)
{
    png_image image;
    // Also fills in image, which the write below needs.
    std::vector<uint8_t> rgb = picture_rgb_rows(raw, &image);
    if (!png_image_write_to_file(&image, png_path, 0, rgb.data(), 0, nullptr)) {
        fprintf(stderr, "%s: %s\n", png_path, image.message);
        return -1;
    }
    return 0;
}

int picture_to_png_bytes(const uint8_t *raw, std::vector<uint8_t> *png)
{
    png_image image;
    std::vector<uint8_t> rgb = picture_rgb_rows(raw, &image);
    // The first call only works out the size of the file.
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr)) {
        fprintf(stderr, "PNG in memory: %s\n", image.message);
        return -1;
    }
    // Makes room for the size found above; the second call then writes the file and stores the
    // length it used in size.
    png->resize(size);
    if (!png_image_write_to_memory(&image, png->data(), &size, 0, rgb.data(), 0, nullptr)) {
        fprintf(stderr, "PNG in memory: %s\n", image.message);
        return -1;
    }
    png->resize(size);
    return 0;
}

int picture_from_framebuffer(const uint8_t *fb, size_t fb_len, uint8_t *raw)
{
    if (fb_len < PICTURE_BYTES) return -1;
    for (int x = 0; x < PICTURE_WIDTH; x++) {
        for (int y = 0; y < PICTURE_HEIGHT; y++) {
            size_t panel = (static_cast<size_t>(x) * PICTURE_HEIGHT + (PICTURE_HEIGHT - 1 - y)) * 2;
            put_pixel(raw, x, y, get_pixel(fb, panel));
        }
    }
    return 0;
}

// Linear blend of two colours, t of 0..255.
static uint16_t blend(const uint8_t a[3], const uint8_t b[3], int t)
{
    uint8_t c[3];
    // The weights add up to 255, so t = 0 gives exactly a and t = 255 exactly b.
    for (int i = 0; i < 3; i++)
        c[i] = static_cast<uint8_t>((a[i] * (255 - t) + b[i] * t) / 255);
    return picture_rgb565(c[0], c[1], c[2]);
}

// Fills columns x0 to x1 - 1 of rows y0 to y1 - 1 with a vertical gradient, one colour per row.
static void fill_band(uint8_t *raw, int x0, int y0, int x1, int y1, const uint8_t top[3],
                      const uint8_t bottom[3])
{
    for (int y = y0; y < y1; y++) {
        // Divided by the rows less one, so that the last row reaches 255: in a 30-row band, row 15
        // gets 3825 / 29 = 131. A one-row band takes the top colour and avoids a division by zero.
        int t = y1 - y0 > 1 ? (y - y0) * 255 / (y1 - y0 - 1) : 0;
        uint16_t value = blend(top, bottom, t);
        for (int x = x0; x < x1; x++)
            put_pixel(raw, x, y, value);
    }
}

void picture_draw(picture_kind kind, uint8_t *raw)
{
    // Dark enough everywhere that the white text and bars stay readable.
    static const uint8_t sky_top[3] = {0x1C, 0x3A, 0x5E}, sky_bottom[3] = {0x08, 0x12, 0x22};
    static const uint8_t band_top[3] = {0x2E, 0x5C, 0x8A}, band_bottom[3] = {0x1E, 0x44, 0x6C};
    static const uint8_t card_top[3] = {0x24, 0x4C, 0x74}, card_bottom[3] = {0x16, 0x30, 0x4E};
    // The sky covers every pixel, so the buffer needs no clearing first; the later bands overwrite
    // parts of it and must come after.
    fill_band(raw, 0, 0, PICTURE_WIDTH, PICTURE_HEIGHT, sky_top, sky_bottom);
    fill_band(raw, 0, 0, PICTURE_WIDTH, 30, band_top, band_bottom); // title row
    if (kind == PICTURE_MAIN) {
        // The title row's colours in reverse order, so the two rows mirror each other.
        fill_band(raw, 0, 450, PICTURE_WIDTH, PICTURE_HEIGHT, band_bottom, band_top); // button row
    } else {
        fill_band(raw, PICTURE_CARD_LEFT, PICTURE_CAPTION_TOP, PICTURE_CARD_RIGHT, 370, card_top,
                  card_bottom); // behind the caption and the bar
    }
}

int picture_caption_row(int i, int n)
{
    // The gap after the last line is not part of the block. Three lines take 3 * 32 - 8 = 88 rows,
    // leaving (124 - 88) / 2 = 18 above, so they start at rows 218, 250 and 282.
    int block = n * PICTURE_CAPTION_PITCH - (PICTURE_CAPTION_PITCH - 24);
    return PICTURE_CAPTION_TOP + (PICTURE_CAPTION_BOTTOM - PICTURE_CAPTION_TOP - block) / 2 +
           i * PICTURE_CAPTION_PITCH;
}

void picture_paint_dots(uint8_t *raw, const uint8_t *dots, uint16_t colour)
{
    for (int y = 0; y < PICTURE_HEIGHT; y++) {
        for (int x = 0; x < PICTURE_WIDTH; x++) {
            size_t k = static_cast<size_t>(y) * PICTURE_WIDTH + static_cast<size_t>(x);
            // Dot (10, 1) is k = 282, bit 2 of byte 35. Clear bits leave the background as it is.
            if ((dots[k / 8] >> (k % 8)) & 1) put_pixel(raw, x, y, colour);
        }
    }
}

int picture_read_raw(const char *path, uint8_t *raw)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "%s: %s\n", path, strerror(errno));
        return -1;
    }
    size_t got = fread(raw, 1, PICTURE_BYTES, f);
    fclose(f);
    if (got != PICTURE_BYTES) {
        fprintf(stderr, "%s: %zu bytes, a picture has %zu\n", path, got, PICTURE_BYTES);
        return -1;
    }
    return 0;
}

int picture_write_raw(const char *path, const uint8_t *raw)
{
    FILE *f = fopen(path, "wb");
    if (!f) {
        fprintf(stderr, "%s: %s\n", path, strerror(errno));
        return -1;
    }
    size_t put = fwrite(raw, 1, PICTURE_BYTES, f);
    // Closed before either result is judged, so the file is closed after a short write too, and an
    // error on the final flush is noticed.
    int rc = fclose(f);
    if (put != PICTURE_BYTES || rc != 0) {
        fprintf(stderr, "%s: write failed\n", path);
        return -1;
    }
    return 0;
}
