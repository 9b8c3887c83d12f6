#include "tools/mkfont/fontgen.h"

#include "basicUI/font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <cstring>

// Releases the library and face on every exit of mkfont_build.
struct ft_session {
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    ft_session() = default;
    ft_session(const ft_session &) = delete;
    ft_session &operator=(const ft_session &) = delete;
    ~ft_session()
    {
        if (face) FT_Done_Face(face);
        if (lib) FT_Done_FreeType(lib);
    }
};

static size_t record_size(int size)
{
    return GLYPH_OFF_BITMAP + (static_cast<size_t>(size) * static_cast<size_t>(size) + 7) / 8;
}

static void put_be16(uint8_t *p, size_t value)
{
    p[0] = static_cast<uint8_t>((value >> 8) & 0xFF);
    p[1] = static_cast<uint8_t>(value & 0xFF);
}

// The largest pixel size whose ascender and descender fit in the cell; returns the baseline row.
static int fit_pixel_size(FT_Face face, int size)
{
    for (int px = size; px > 1; px--) {
        if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(px)) != 0) continue;
        long ascender = (face->size->metrics.ascender + 63) >> 6;
        long descender = (-face->size->metrics.descender + 63) >> 6;
        if (ascender + descender <= size) return static_cast<int>(ascender);
    }
    FT_Set_Pixel_Sizes(face, 0, 1);
    return 1;
}

static bool mono_bit(const FT_Bitmap *bm, unsigned row, unsigned col)
{
    const unsigned char *line = bm->buffer + static_cast<long>(row) * bm->pitch;
    return (line[col / 8] >> (7 - col % 8)) & 1;
}

// Renders one code point into its record (zeroed by the caller).
static void render_glyph(FT_Face face, FT_ULong code, int size, int baseline, uint8_t *record)
{
    FT_UInt index = FT_Get_Char_Index(face, code);
    if (index == 0) return; // not in the font: width 0, no room taken
    if (FT_Load_Glyph(face, index, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO) != 0) return;
    FT_GlyphSlot slot = face->glyph;
    long advance = (slot->advance.x + 32) >> 6;
    int width = static_cast<int>(advance < size ? (advance > 0 ? advance : 0) : size);
    record[GLYPH_OFF_WIDTH] = static_cast<uint8_t>(width);
    record[GLYPH_OFF_HEIGHT] = static_cast<uint8_t>(size);
    const FT_Bitmap *bm = &slot->bitmap;
    if (bm->pixel_mode != FT_PIXEL_MODE_MONO) return;
    for (unsigned br = 0; br < bm->rows; br++) {
        for (unsigned bc = 0; bc < bm->width; bc++) {
            int r = baseline - slot->bitmap_top + static_cast<int>(br);
            int c = slot->bitmap_left + static_cast<int>(bc);
            if (r < 0 || r >= size || c < 0 || c >= width || !mono_bit(bm, br, bc)) continue;
            size_t bit = static_cast<size_t>(r) * static_cast<size_t>(width) + static_cast<size_t>(c);
            record[GLYPH_OFF_BITMAP + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
        }
    }
}

int mkfont_build(const mkfont_options *opt, std::vector<uint8_t> *out)
{
    if (opt->size < MKFONT_MIN_SIZE || opt->size > MKFONT_MAX_SIZE || opt->first > opt->last) {
        fprintf(stderr, "mkfont: size %d (%d..%d) or range 0x%X-0x%X is not usable\n", opt->size,
                MKFONT_MIN_SIZE, MKFONT_MAX_SIZE, opt->first, opt->last);
        return -1;
    }
    ft_session ft;
    if (FT_Init_FreeType(&ft.lib) != 0 || FT_New_Face(ft.lib, opt->ttf, 0, &ft.face) != 0) {
        fprintf(stderr, "mkfont: %s: not a font FreeType can read\n", opt->ttf);
        return -1;
    }
    int baseline = fit_pixel_size(ft.face, opt->size);
    size_t rs = record_size(opt->size);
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
    if (n < 3 || strcmp(name + n - 3, "bin") != 0 || font_size_from_name(name, &named) < 0 || named != size) {
        fprintf(stderr, "mkfont: %s would not load as a size-%d font (want e.g. Font_%d.bin)\n", name, size,
                size);
        return -1;
    }
    if (strlen(FONT_DIR) + n >= FONT_PATH_LEN) {
        fprintf(stderr, "mkfont: %s is too long for the device's font paths\n", name);
        return -1;
    }
    return 0;
}
