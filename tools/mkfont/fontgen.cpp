/*
 * Renders a range of code points with FreeType into one in-memory font file: a header, then
 * fixed-size records in code order. mkfont_build checks the options, opens the face and picks a
 * pixel size, which yields the baseline row that every glyph shares. It then zeroes the whole file
 * and lets render_glyph fill one record after another. The pixel size is state of the FT_Face, so
 * it has to be set before the first glyph is loaded. mkfont_check_name stands apart and needs no
 * font.
 */
#include "tools/mkfont/fontgen.h"

#include "basicUI/font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <cstring>

// Releases the library and face on every exit of mkfont_build.
struct ft_session {
    // Both handles start null, so the destructor skips whatever a failed FT_Init_FreeType or
    // FT_New_Face never made.
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    ft_session() = default;
    // A copy would hold the same handles and release them a second time.
    ft_session(const ft_session &) = delete;
    ft_session &operator=(const ft_session &) = delete;
    ~ft_session()
    {
        // The face goes first: FT_Done_FreeType also destroys the faces of its library, which
        // would leave this handle dangling.
        if (face) FT_Done_Face(face);
        if (lib) FT_Done_FreeType(lib);
    }
};

static size_t record_size(int size)
{
    // One bit per dot of a full cell, rounded up to whole bytes: size 24 gives 576 bits or 72
    // bytes, size 9 gives 81 bits or 11 bytes.
    return GLYPH_OFF_BITMAP + (static_cast<size_t>(size) * static_cast<size_t>(size) + 7) / 8;
}

static void put_be16(uint8_t *p, size_t value)
{
    p[0] = static_cast<uint8_t>((value >> 8) & 0xFF);
    p[1] = static_cast<uint8_t>(value & 0xFF);
}

// Rows the ascender and the descender take at the face's current pixel size.
static long face_rows(FT_Face face, long *ascender)
{
    *ascender = (face->size->metrics.ascender + 63) >> 6;
    // FreeType's metrics are in 1/64 pixel and the descender is negative below the baseline, so it
    // is negated before rounding up: -245 gives (245 + 63) >> 6 = 4 rows.
    return *ascender + ((-face->size->metrics.descender + 63) >> 6);
}

// Sets the glyph pixel size: the given height, with the glyphs in the middle rows of the cell, or the
// largest whose ascender and descender fit in it, from its top row. Returns the baseline row, or -1 with
// a message.
static int set_pixel_size(FT_Face face, const mkfont_options *opt)
{
    FT_UInt width = static_cast<FT_UInt>(opt->pixel_width); // 0: FreeType takes the height
    long ascender = 0, rows = 0;
    if (opt->pixels > 0) {
        if (FT_Set_Pixel_Sizes(face, width, static_cast<FT_UInt>(opt->pixels)) != 0) {
            fprintf(stderr, "mkfont: %s has no pixel size %d\n", opt->ttf, opt->pixels);
            return -1;
        }
        rows = face_rows(face, &ascender);
        if (rows > opt->size) {
            fprintf(stderr, "mkfont: pixel size %d takes %ld rows, the cell has %d\n", opt->pixels, rows,
                    opt->size);
            return -1;
        }
        // Half of the spare rows go above the glyphs: ascender 15 and 19 rows in a 24-row cell
        // give baseline 15 + 5 / 2 = 17.
        return static_cast<int>(ascender + (opt->size - rows) / 2);
    }
    // The em size alone does not tell the rows taken, so each size is set and measured, from the
    // cell height downwards. A size the face refuses is skipped.
    for (int px = opt->size; px > 1; px--) {
        if (FT_Set_Pixel_Sizes(face, width, static_cast<FT_UInt>(px)) != 0) continue;
        if (face_rows(face, &ascender) <= opt->size) return static_cast<int>(ascender);
    }
    FT_Set_Pixel_Sizes(face, width, 1);
    return 1;
}

static bool mono_bit(const FT_Bitmap *bm, unsigned row, unsigned col)
{
    // The pitch is the byte distance between rows and may exceed the bytes the width needs;
    // FreeType puts the leftmost dot in the top bit.
    const unsigned char *line = bm->buffer + static_cast<long>(row) * bm->pitch;
    return (line[col / 8] >> (7 - col % 8)) & 1;
}

// Renders one code point into its record (zeroed by the caller).
static void render_glyph(FT_Face face, FT_ULong code, int size, int baseline, uint8_t *record)
{
    FT_UInt index = FT_Get_Char_Index(face, code);
    if (index == 0) return; // not in the font: width 0, no room taken
    // A glyph that cannot be loaded keeps its zeroed record, just like one the font lacks.
    if (FT_Load_Glyph(face, index, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO) != 0) return;
    FT_GlyphSlot slot = face->glyph;
    long advance = (slot->advance.x + 32) >> 6;
    // Clamped to 0..size, so that width times size bits fit in the bitmap part of the record.
    int width = static_cast<int>(advance < size ? (advance > 0 ? advance : 0) : size);
    record[GLYPH_OFF_WIDTH] = static_cast<uint8_t>(width);
    record[GLYPH_OFF_HEIGHT] = static_cast<uint8_t>(size);
    const FT_Bitmap *bm = &slot->bitmap;
    if (bm->pixel_mode != FT_PIXEL_MODE_MONO) return;
    for (unsigned br = 0; br < bm->rows; br++) {
        for (unsigned bc = 0; bc < bm->width; bc++) {
            // bitmap_top counts rows up from the baseline: baseline 17 and bitmap_top 12 put the
            // first bitmap row in cell row 5.
            int r = baseline - slot->bitmap_top + static_cast<int>(br);
            int c = slot->bitmap_left + static_cast<int>(bc);
            // Columns are cut at width, not at size: rows are packed width bits apart, so a dot
            // further right would land in the next row.
            if (r < 0 || r >= size || c < 0 || c >= width || !mono_bit(bm, br, bc)) continue;
            size_t bit = static_cast<size_t>(r) * static_cast<size_t>(width) + static_cast<size_t>(c);
            // Low bit first, unlike FreeType's bitmap: at width 10, row 2 column 3 is bit 23,
            // which is bit 7 of byte 2. The OR relies on the record starting as zeros.
            record[GLYPH_OFF_BITMAP + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
        }
    }
}

int mkfont_build(const mkfont_options *opt, std::vector<uint8_t> *out)
{
    if (opt->size < MKFONT_MIN_SIZE || opt->size > MKFONT_MAX_SIZE || opt->first > opt->last ||
        opt->pixels < 0 || opt->pixel_width < 0) {
        fprintf(stderr, "mkfont: size %d (%d..%d), range 0x%X-0x%X or pixel size %dx%d is not usable\n",
                opt->size, MKFONT_MIN_SIZE, MKFONT_MAX_SIZE, opt->first, opt->last, opt->pixel_width,
                opt->pixels);
        return -1;
    }
    ft_session ft;
    if (FT_Init_FreeType(&ft.lib) != 0 || FT_New_Face(ft.lib, opt->ttf, 0, &ft.face) != 0) {
        fprintf(stderr, "mkfont: %s: not a font FreeType can read\n", opt->ttf);
        return -1;
    }
    int baseline = set_pixel_size(ft.face, opt);
    if (baseline < 0) return -1;
    size_t rs = record_size(opt->size);
    // Widened before the 1 is added; 0x20 to 0x17F gives 352 records.
    size_t count = static_cast<size_t>(opt->last - opt->first) + 1;
    out->assign(FONT_HEADER_LEN + count * rs, 0);
    uint8_t *file = out->data();
    file[0] = FONT_MAGIC0;
    file[1] = FONT_MAGIC1;
    put_be16(file + FONT_OFF_FIRST, opt->first);
    put_be16(file + FONT_OFF_LAST, opt->last);
    put_be16(file + FONT_OFF_RECORD, rs);
    put_be16(file + FONT_OFF_DATA, FONT_HEADER_LEN);
    for (size_t i = 0; i < count; i++)
        render_glyph(ft.face, opt->first + i, opt->size, baseline, file + FONT_HEADER_LEN + i * rs);
    return 0;
}

int mkfont_check_name(const char *name, int size)
{
    size_t n = strlen(name);
    int named = -1;
    // The length test comes first, as name + n - 3 would otherwise point before a shorter name.
    if (n < 3 || strcmp(name + n - 3, "bin") != 0 || font_size_from_name(name, &named) < 0 || named != size) {
        fprintf(stderr, "mkfont: %s would not load as a size-%d font (want e.g. Font_%d.bin)\n", name, size,
                size);
        return -1;
    }
    // With >= one byte stays free for the terminating null.
    if (strlen(FONT_DIR) + n >= FONT_PATH_LEN) {
        fprintf(stderr, "mkfont: %s is too long for the device's font paths\n", name);
        return -1;
    }
    return 0;
}
