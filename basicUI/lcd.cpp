#include "basicUI/lcd.h"

#include "basicUI/font.h"
#include "libipc/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <new>

uint8_t lcd_dot_layer[LCD_FRAME_BYTES];
uint8_t lcd_background_layer[LCD_FRAME_BYTES];
uint8_t lcd_main_picture[LCD_FRAME_BYTES];
uint8_t lcd_progress_picture[LCD_FRAME_BYTES];
uint8_t *lcd_fb = nullptr;

// The frame composed in the panel's layout; used by the frame writers only. Held as 16-bit pixels whose
// bytes are those of the layers (low byte first). Between flushes it is the frame last written.
static constexpr int FRAME_PIXELS = LCD_WIDTH * LCD_HEIGHT;
static uint16_t lcd_work_frame[FRAME_PIXELS];
// Stored as a native 16-bit value, so its two bytes must read the same in either order.
static_assert((LCD_DOT_PIXEL >> 8) == (LCD_DOT_PIXEL & 0xFF));

static constexpr int FRAME_SIZE = static_cast<int>(LCD_FRAME_BYTES);

// ---- dots -------------------------------------------------------------------------------------------

// Dot index of (x, y). Wide enough for any 16-bit coordinates the text routines make.
static long long dot_index(long long x, long long y)
{
    return x + y * LCD_WIDTH;
}

static void dot_put(long long x, long long y, uint8_t colour)
{
    long long k = dot_index(x, y);
    if (k / 8 >= FRAME_SIZE) return;
    uint8_t bit = static_cast<uint8_t>(1u << (k % 8));
    if (colour & 1)
        lcd_dot_layer[k / 8] |= bit;
    else
        lcd_dot_layer[k / 8] &= static_cast<uint8_t>(~bit);
}

static int dot_get(long long x, long long y)
{
    long long k = dot_index(x, y);
    if (k / 8 >= FRAME_SIZE) {
        log_error("%s failed: byte_offset = %d, size = %d", "GetBitHByte", static_cast<int>(k / 8),
                  FRAME_SIZE);
        return 0;
    }
    return (lcd_dot_layer[k / 8] >> (k % 8)) & 1;
}

void lcd_draw_dot(uint16_t x, uint16_t y, uint8_t colour)
{
    dot_put(x, y, colour);
}

int lcd_get_dot(uint16_t x, uint16_t y)
{
    return dot_get(x, y);
}

// ---- lines and rectangles ---------------------------------------------------------------------------

// Sets or clears dots first..last (inclusive) of the layer, a byte at a time where the run covers one.
static void dot_run(long long first, long long last, uint8_t colour)
{
    const uint8_t head = static_cast<uint8_t>(0xFFu << (first % 8));
    const uint8_t tail = static_cast<uint8_t>(0xFFu >> (7 - last % 8));
    const long long a = first / 8, b = last / 8;
    auto put = [colour](uint8_t *byte, uint8_t bits) {
        *byte = static_cast<uint8_t>((colour & 1) ? (*byte | bits) : (*byte & ~bits));
    };
    if (a == b) {
        put(&lcd_dot_layer[a], static_cast<uint8_t>(head & tail));
        return;
    }
    put(&lcd_dot_layer[a], head);
    memset(lcd_dot_layer + a + 1, (colour & 1) ? 0xFF : 0x00, static_cast<size_t>(b - a - 1));
    put(&lcd_dot_layer[b], tail);
}

// Every dot of columns x0..x1 and rows y0..y1 (inclusive, x0 <= x1, y0 <= y1) that lies on the screen.
// Clipped this way every dot lies inside the layer, so a row is one run of dots.
static void fill_clipped(long long x0, long long y0, long long x1, long long y1, uint8_t colour)
{
    if (x1 > LCD_WIDTH - 1) x1 = LCD_WIDTH - 1;
    if (y1 > LCD_HEIGHT - 1) y1 = LCD_HEIGHT - 1;
    if (x0 > x1) return;
    for (long long j = y0; j <= y1; j++)
        dot_run(dot_index(x0, j), dot_index(x1, j), colour);
}

void lcd_draw_line(uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1, uint8_t colour)
{
    uint16_t left = x0 < x1 ? x0 : x1, right = x0 < x1 ? x1 : x0;
    uint16_t top = y0 < y1 ? y0 : y1, bottom = y0 < y1 ? y1 : y0;
    fill_clipped(left, top, right, bottom, colour);
}

void lcd_fill_rect(uint16_t x, uint16_t y, uint16_t width, uint16_t height, uint8_t colour)
{
    long long right = static_cast<long long>(x) + width - 1, bottom = static_cast<long long>(y) + height - 1;
    if (right < 0 || bottom < 0) return;
    fill_clipped(x, y, right, bottom, colour);
}

void lcd_draw_rect(uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1, uint8_t colour)
{
    lcd_draw_line(x0, y0, x0, y1, colour);
    lcd_draw_line(x1, y0, x1, y1, colour);
    lcd_draw_line(x0, y0, x1, y0, colour);
    lcd_draw_line(x0, y1, x1, y1, colour);
}

// ---- 16-bit layers and pictures ---------------------------------------------------------------------

static void setdot_272x480_2Byte_HByte(uint8_t *layer, int offset, int x, int y, int value)
{
    if (offset >= FRAME_SIZE) {
        log_error("%s failed: byte_offset = %d, size = %d x = %d y = %d", "setdot_272x480_2Byte_HByte",
                  offset, FRAME_SIZE, x, y);
        return;
    }
    layer[offset] = static_cast<uint8_t>(value & 0xFF);
    layer[offset + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

// Stores the pixel back as it was: a value of 0 is the transparent colour.
static void cleardot_272x480_2Byte_HByte(uint8_t *layer, int offset, int x, int y)
{
    if (offset >= FRAME_SIZE) {
        log_error("%s failed: byte_offset = %d, size = %d x = %d y = %d", "cleardot_272x480_2Byte_HByte",
                  offset, FRAME_SIZE, x, y);
        return;
    }
    uint16_t old = static_cast<uint16_t>(layer[offset] | (layer[offset + 1] << 8));
    layer[offset] = static_cast<uint8_t>(old & 0xFF);
    layer[offset + 1] = static_cast<uint8_t>(old >> 8);
}

int lcd_put_pixel(int x, int y, uint8_t *layer, int value)
{
    if (x < 0 || x >= LCD_WIDTH || y < 0 || y >= LCD_HEIGHT) return -1;
    int offset = (x + y * LCD_WIDTH) * 2;
    if (value > 0)
        setdot_272x480_2Byte_HByte(layer, offset, x, y, value);
    else
        cleardot_272x480_2Byte_HByte(layer, offset, x, y);
    return 0;
}

void lcd_load_picture(uint8_t *buffer, const char *path)
{
    if (!path || !buffer) return;
    struct stat st {};
    if (stat(path, &st) != 0) return;
    int fd = st.st_size > 0 ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        log_error("Open Picture file %s failed.", path);
        return;
    }
    ssize_t got = read(fd, buffer, LCD_FRAME_BYTES);
    (void)got; // a short or failed read keeps what arrived; the picture is decoration only
    close(fd);
}

// The same as lcd_put_pixel for every pixel, without the per-pixel checks: a pixel of 0 keeps the
// background. The two bytes go as one 16-bit value, so byte order does not matter.
void lcd_draw_picture(const uint8_t *picture)
{
    if (!picture) return;
    for (size_t i = 0; i < LCD_FRAME_BYTES; i += 2) {
        uint16_t value, old;
        memcpy(&value, picture + i, sizeof value);
        memcpy(&old, lcd_background_layer + i, sizeof old);
        value = value ? value : old;
        memcpy(lcd_background_layer + i, &value, sizeof value);
    }
}

// ---- text -------------------------------------------------------------------------------------------

uint16_t *Utf8ToUnicode(const char *text, uint16_t *out, size_t capacity)
{
    if (!text || !out) return nullptr;
    if (capacity == 0) return out;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    size_t n = 0;
    while (*p && n < capacity - 1) {
        unsigned b0 = p[0];
        if (b0 < 0x80) {
            out[n++] = static_cast<uint16_t>(b0);
            p += 1;
        } else if ((b0 & 0xE0) == 0xC0) {
            if (!p[1]) break;
            out[n++] = static_cast<uint16_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F));
            p += 2;
        } else if ((b0 & 0xF0) == 0xE0) {
            if (!p[1] || !p[2]) break;
            out[n++] = static_cast<uint16_t>((b0 << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
            p += 3;
        } else {
            p += 1; // continuation bytes and longer sequences have no 16-bit code point
        }
    }
    out[n] = 0;
    return out;
}

// Owns the code points of one text for the time of a draw.
struct code_points {
    uint16_t *points = nullptr;
    size_t capacity = 0;
    explicit code_points(const char *text)
    {
        capacity = strlen(text) + 1;
        points = new (std::nothrow) uint16_t[capacity];
        if (points) Utf8ToUnicode(text, points, capacity);
    }
    code_points(const code_points &) = delete;
    code_points &operator=(const code_points &) = delete;
    ~code_points() { delete[] points; }
};

static int glyph_width(uint16_t code, uint8_t size)
{
    const uint8_t *glyph = FontGetGlyph(code, size);
    return glyph ? glyph[GLYPH_OFF_WIDTH] : 0;
}

static int text_width(const uint16_t *points, uint8_t size)
{
    int sum = 0;
    for (const uint16_t *p = points; *p; p++)
        sum += glyph_width(*p, size);
    return sum;
}

static int text_offset(uint8_t align, int w, int sum)
{
    if (align == TEXT_ALIGN_CENTRE) return sum < w ? (w - sum) / 2 : 1;
    if (align == TEXT_ALIGN_RIGHT) return sum < w ? w - sum : 1;
    return 1;
}

// Where a text's glyphs go: the box, the first column, and the cursor found on the way.
struct text_run {
    long long x, y, w, h;
    long long left;   // x + offset: column of advance 0, less one
    int cursor_pos;   // advance just after the character before the cursor
    int cursor_width; // width of that character
};

// Draws one glyph at the run's current advance: its rows while r < height, at most h + 2 of them.
static void draw_glyph(const text_run *run, const uint8_t *glyph, int advance, uint8_t colour)
{
    int gw = glyph[GLYPH_OFF_WIDTH], gh = glyph[GLYPH_OFF_HEIGHT];
    for (int r = 0; r < gh; r++) {
        for (int c = 0; c < gw; c++) {
            long long column = run->left + advance + c + 1;
            if (font_glyph_dot(glyph, r, c) && column <= run->x + run->w) dot_put(column, run->y + r, colour);
        }
        if (r > run->h) break;
    }
}

static void draw_glyphs(text_run *run, const uint16_t *points, const TextAttr *attr, uint8_t size,
                        uint8_t colour)
{
    int advance = 0;
    for (int n = 1; points[n - 1]; n++) {
        const uint8_t *glyph = FontGetGlyph(points[n - 1], size);
        if (!glyph) continue;
        draw_glyph(run, glyph, advance, colour);
        advance += glyph[GLYPH_OFF_WIDTH];
        if (n == attr->cursor) {
            run->cursor_pos = advance;
            run->cursor_width = glyph[GLYPH_OFF_WIDTH];
        }
    }
}

static void draw_cursor(const text_run *run, const TextAttr *attr, uint8_t colour)
{
    if (attr->cursor == TEXT_NO_CURSOR || !attr->cursor_shown || run->h == 0) return;
    long long column = run->left + run->cursor_pos + 1;
    fill_clipped(column, run->y, column, run->y + run->h - 1, colour);
}

// Inverts the character before the cursor, counted from the box's left edge as edit fields are drawn.
static void draw_highlight(const text_run *run, const TextAttr *attr, uint8_t size)
{
    if (!attr->highlight || run->cursor_width <= 0) return;
    for (int k = 0; k < run->cursor_width; k++) {
        long long column = run->x + run->cursor_pos + 1 - k;
        for (long long row = run->y + 1; row <= run->y + size - 2; row++)
            dot_put(column, row, static_cast<uint8_t>(!dot_get(column, row)));
    }
}

static void draw_points(const TextAttr *attr, uint16_t x, uint16_t y, uint16_t w, uint16_t h,
                        const uint16_t *points, uint8_t size, uint8_t colour)
{
    int sum = text_width(points, size);
    text_run run = {x, y, w, h, x + text_offset(attr->align, w, sum), 0, 0};
    colour &= 1;
    draw_glyphs(&run, points, attr, size, colour);
    draw_cursor(&run, attr, colour);
    draw_highlight(&run, attr, size);
}

void lcd_draw_text(const TextAttr *attr, uint16_t x, uint16_t y, uint16_t w, uint16_t h, const char *text,
                   uint8_t size, uint8_t colour)
{
    if (!attr || !text) return;
    code_points cp(text);
    if (!cp.points) {
        log_error("%s:%s[%d]: pUnicodeBuf == NULL", "lcd.c", "lcd_draw_text", 341);
        return;
    }
    draw_points(attr, x, y, w, h, cp.points, size, colour);
}

// How many bytes of an edit text scroll out of the box so that the cursor stays inside: i + 1 for the
// highest i (at most the cursor) whose characters i..cursor are at least w wide; 0 when they all fit.
static size_t scroll_bytes(const uint16_t *points, size_t count, uint8_t cursor, uint16_t w, uint8_t size)
{
    size_t start = cursor < count ? cursor : count; // beyond the text there is nothing to measure
    int sum = 0;
    for (size_t i = start + 1; i-- > 0;) {
        sum += glyph_width(points[i], size);
        if (sum >= w) return i + 1;
    }
    return 0;
}

int lcd_show_text(TextAttr *attr, uint16_t x, uint16_t y, uint16_t w, uint16_t h, const char *text,
                  uint8_t size, uint8_t colour)
{
    if (!attr || !text) return 0;
    code_points cp(text);
    if (!cp.points) {
        log_error("%s:%s[%d]: pUnicodeBuf == NULL", "lcd.c", "lcd_show_text", 466);
        return 0;
    }
    size_t skip = 0;
    if (attr->cursor != TEXT_NO_CURSOR) {
        size_t count = 0;
        while (cp.points[count])
            count++;
        skip = scroll_bytes(cp.points, count, attr->cursor, w, size);
        size_t len = strlen(text);
        if (skip > len) skip = len; // an empty box must not scroll past the text's end
        attr->cursor = static_cast<uint8_t>(attr->cursor - skip);
    }
    lcd_draw_text(attr, x, y, w, h, text + skip, size, colour);
    return 0;
}

// ---- frames -----------------------------------------------------------------------------------------

// Eight pixels in a vector register; gcc and clang map it to SSE2 or NEON.
typedef uint16_t pixel_block __attribute__((vector_size(16)));
typedef uint32_t pixel_pairs __attribute__((vector_size(16)));
typedef uint64_t pixel_quads __attribute__((vector_size(16)));
static constexpr int BLOCK = 8;
// A tile of 32 rows and 16 columns writes whole 64-byte cache lines of 16 panel lines.
static constexpr int TILE_ROWS = 32, TILE_COLUMNS = 16;
static_assert(LCD_WIDTH % TILE_COLUMNS == 0 && LCD_HEIGHT % TILE_ROWS == 0 && TILE_COLUMNS % BLOCK == 0 &&
                  TILE_ROWS % BLOCK == 0,
              "whole tiles of whole blocks; rows of whole dot bytes");

// Pixels x..x+7 of row y: the background, with the set dots of the one dot byte that covers them.
static pixel_block merged_block(int x, int y)
{
    const int at = y * LCD_WIDTH + x;
    pixel_block background;
    memcpy(&background, lcd_background_layer + at * 2, sizeof background);
    const uint8_t dots = lcd_dot_layer[at / 8];
    if (dots == 0) return background; // most of a screen
    const pixel_block bit = {1, 2, 4, 8, 16, 32, 64, 128};
    const pixel_block set = reinterpret_cast<pixel_block>((bit & dots) != 0);
    return (set & LCD_DOT_PIXEL) | (~set & background);
}

// Turns eight blocks of eight pixels: afterwards block k holds pixel k of each block before.
static void transpose_blocks(pixel_block b[BLOCK])
{
    pixel_block t[BLOCK];
    for (int i = 0; i < BLOCK; i += 2) {
        t[i / 2] = __builtin_shufflevector(b[i], b[i + 1], 0, 8, 1, 9, 2, 10, 3, 11);
        t[i / 2 + 4] = __builtin_shufflevector(b[i], b[i + 1], 4, 12, 5, 13, 6, 14, 7, 15);
    }
    pixel_pairs u[BLOCK];
    for (int i = 0; i < BLOCK; i += 2) {
        const pixel_pairs lo = reinterpret_cast<pixel_pairs>(t[i]),
                          hi = reinterpret_cast<pixel_pairs>(t[i + 1]);
        u[i] = __builtin_shufflevector(lo, hi, 0, 4, 1, 5);
        u[i + 1] = __builtin_shufflevector(lo, hi, 2, 6, 3, 7);
    }
    // u holds rows 0-3 in u[0], u[1], u[4], u[5] and rows 4-7 in u[2], u[3], u[6], u[7], two columns each.
    const int first[4] = {0, 1, 4, 5};
    for (int k = 0; k < 4; k++) {
        const pixel_quads lo = reinterpret_cast<pixel_quads>(u[first[k]]);
        const pixel_quads hi = reinterpret_cast<pixel_quads>(u[first[k] + 2]);
        b[2 * k] = reinterpret_cast<pixel_block>(__builtin_shufflevector(lo, hi, 0, 2));
        b[2 * k + 1] = reinterpret_cast<pixel_block>(__builtin_shufflevector(lo, hi, 1, 3));
    }
}

// Columns first..last of one panel line that a compose changed; first > last when it changed none.
struct changed_span {
    int first, last;
};

static bool blocks_differ(pixel_block a, pixel_block b)
{
    const pixel_quads d = reinterpret_cast<pixel_quads>(a ^ b);
    return (d[0] | d[1]) != 0;
}

// Composes the layers straight into the panel's layout. The panel is mounted turned: drawn dot (x, y)
// lives at line x, column 479 - y. Rows are read in blocks of eight pixels, eight rows at a time, and
// each square of eight blocks is turned in registers. The frame there before is the one the
// framebuffer holds (when it is known to): each block that differs from it widens its line's span.
static void compose_to_panel(uint16_t *panel, changed_span spans[LCD_WIDTH])
{
    for (int line = 0; line < LCD_WIDTH; line++)
        spans[line] = {LCD_HEIGHT, -1};
    for (int ty = 0; ty < LCD_HEIGHT; ty += TILE_ROWS)
        for (int tx = 0; tx < LCD_WIDTH; tx += TILE_COLUMNS)
            for (int y0 = ty; y0 < ty + TILE_ROWS; y0 += BLOCK)
                for (int x0 = tx; x0 < tx + TILE_COLUMNS; x0 += BLOCK) {
                    pixel_block b[BLOCK];
                    for (int i = 0; i < BLOCK; i++) // the lowest row first: it lands in the leftmost column
                        b[i] = merged_block(x0, y0 + BLOCK - 1 - i);
                    transpose_blocks(b);
                    const int column = LCD_HEIGHT - BLOCK - y0;
                    for (int k = 0; k < BLOCK; k++) {
                        uint16_t *at = panel + (x0 + k) * LCD_HEIGHT + column;
                        pixel_block old;
                        memcpy(&old, at, sizeof old);
                        if (!blocks_differ(old, b[k])) continue;
                        memcpy(at, &b[k], sizeof b[k]);
                        changed_span &span = spans[x0 + k];
                        if (column < span.first) span.first = column;
                        if (column + BLOCK - 1 > span.last) span.last = column + BLOCK - 1;
                    }
                }
}

// The framebuffer that holds the work frame as it stands, and when a whole frame last went into it.
// Only the pixels a compose changes need writing, as long as nothing else wrote the framebuffer since.
static const uint8_t *lcd_shown_fb = nullptr; // null: what the framebuffer holds is not known
static timespec lcd_shown_whole_at;
// Another process may draw into the framebuffer (the device's applications do until they are
// stopped): a whole frame at least this often keeps what it drew from staying on the panel.
static constexpr long WHOLE_FRAME_EVERY_MS = 1000;

// The display driver reads the memory while it is written; the second copy makes sure the panel
// picks up a whole frame.
static void write_whole_frame(uint8_t *fb)
{
    memcpy(fb, lcd_work_frame, LCD_FRAME_BYTES);
    memcpy(fb, lcd_work_frame, LCD_FRAME_BYTES);
    lcd_shown_fb = fb;
    clock_gettime(CLOCK_MONOTONIC, &lcd_shown_whole_at);
}

static bool whole_frame_due(const uint8_t *fb)
{
    if (fb != lcd_shown_fb) return true;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ms = (now.tv_sec - lcd_shown_whole_at.tv_sec) * 1000LL +
                   (now.tv_nsec - lcd_shown_whole_at.tv_nsec) / 1000000;
    return ms < 0 || ms >= WHOLE_FRAME_EVERY_MS;
}

// A progress redraw changes a few dozen pixels of a few lines: those alone go into the framebuffer,
// twice as a whole frame does, in the same order.
static void write_changed_pixels(uint8_t *fb, const changed_span spans[LCD_WIDTH])
{
    uint16_t *panel = reinterpret_cast<uint16_t *>(fb);
    for (int pass = 0; pass < 2; pass++)
        for (int line = 0; line < LCD_WIDTH; line++) {
            if (spans[line].first > spans[line].last) continue;
            const int at = line * LCD_HEIGHT + spans[line].first;
            memcpy(panel + at, lcd_work_frame + at,
                   static_cast<size_t>(spans[line].last - spans[line].first + 1) * sizeof(uint16_t));
        }
}

void lcd_compose_frame(uint8_t *fb)
{
    changed_span spans[LCD_WIDTH];
    compose_to_panel(lcd_work_frame, spans);
    write_whole_frame(fb);
}

void lcd_update_frame(uint8_t *fb)
{
    changed_span spans[LCD_WIDTH];
    compose_to_panel(lcd_work_frame, spans);
    if (whole_frame_due(fb))
        write_whole_frame(fb);
    else
        write_changed_pixels(fb, spans);
}

void lcd_frame_forget(void)
{
    lcd_shown_fb = nullptr;
}

int lcd_flush(void)
{
    if (lcd_fb) lcd_update_frame(lcd_fb);
    backlight_set_level(BACKLIGHT_FLUSH_LEVEL);
    return glcd_refresh();
}

void lcd_reset(void)
{
    memset(lcd_dot_layer, 0, sizeof lcd_dot_layer);
    memset(lcd_background_layer, 0, sizeof lcd_background_layer);
    memset(lcd_main_picture, 0, sizeof lcd_main_picture);
    memset(lcd_progress_picture, 0, sizeof lcd_progress_picture);
    lcd_frame_forget();
}
