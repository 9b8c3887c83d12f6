// mkpicture: converts between PNG and the device's raw 272 x 480 pictures, and draws the default
// backgrounds.
#include "tools/mkpicture/picture.h"

#include "basicUI/font.h"
#include "basicUI/lcd.h"

#include <cstdio>
#include <cstring>
#include <vector>

static int usage(void)
{
    fprintf(stderr,
            "usage: mkpicture to-raw IN.png OUT.bin\n"
            "       mkpicture to-png IN.bin OUT.png\n"
            "       mkpicture draw main|progress OUT.bin\n"
            "       mkpicture draw progress OUT.bin FONT_24.bin LINE...\n"
            "  the progress picture takes up to %d caption lines above the bar, drawn with the\n"
            "  device's size-24 font file\n",
            PICTURE_CAPTION_LINES);
    return 2;
}

// The width the device's text routine gives text in the loaded size-24 font.
static int text_width(const char *text)
{
    std::vector<uint16_t> codes(strlen(text) + 1);
    Utf8ToUnicode(text, codes.data(), codes.size());
    int width = 0;
    for (size_t i = 0; codes[i] != 0; i++) {
        const uint8_t *glyph = FontGetGlyph(codes[i], 24);
        if (glyph) width += glyph[GLYPH_OFF_WIDTH];
    }
    return width;
}

// Writes the lines centred over the card with the device's own text routine, then paints its dots into
// the picture, so the caption looks as the device would draw it.
static int draw_caption(uint8_t *raw, const char *font_path, char **lines, int count)
{
    if (count > PICTURE_CAPTION_LINES) return usage();
    if (FontLoadFile(font_path, 24) < 0) {
        fprintf(stderr, "mkpicture: %s: not a font file the device loads\n", font_path);
        return 1;
    }
    const int card = PICTURE_CARD_RIGHT - PICTURE_CARD_LEFT;
    const TextAttr centred = {TEXT_ALIGN_CENTRE, TEXT_NO_CURSOR, 0, 0};
    int rc = 0;
    for (int i = 0; i < count; i++) {
        if (text_width(lines[i]) >= card) {
            fprintf(stderr, "mkpicture: \"%s\" is wider than the %d-dot card\n", lines[i], card);
            rc = 1;
            break;
        }
        lcd_draw_text(&centred, PICTURE_CARD_LEFT, static_cast<uint16_t>(picture_caption_row(i, count)), card,
                      24, lines[i], 24, 1);
    }
    if (rc == 0) picture_paint_dots(raw, lcd_dot_layer, PICTURE_CAPTION_COLOUR);
    font_reset(); // the font list lives for the process; a leak checker would count it
    return rc;
}

static int draw(int argc, char **argv, uint8_t *raw)
{
    const char *kind = argv[2], *out = argv[3];
    if (strcmp(kind, "main") == 0 && argc == 4) {
        picture_draw(PICTURE_MAIN, raw);
    } else if (strcmp(kind, "progress") == 0 && argc != 5) {
        picture_draw(PICTURE_PROGRESS, raw);
        if (argc > 5) {
            int rc = draw_caption(raw, argv[4], argv + 5, argc - 5);
            if (rc != 0) return rc;
        }
    } else {
        return usage();
    }
    return picture_write_raw(out, raw) < 0 ? 1 : 0;
}

int main(int argc, char **argv)
{
    std::vector<uint8_t> raw(PICTURE_BYTES);
    if (argc >= 4 && strcmp(argv[1], "draw") == 0) return draw(argc, argv, raw.data());
    if (argc != 4) return usage();
    if (strcmp(argv[1], "to-raw") == 0)
        return picture_from_png(argv[2], raw.data()) < 0 || picture_write_raw(argv[3], raw.data()) < 0 ? 1
                                                                                                       : 0;
    if (strcmp(argv[1], "to-png") == 0)
        return picture_read_raw(argv[2], raw.data()) < 0 || picture_to_png(raw.data(), argv[3]) < 0 ? 1 : 0;
    return usage();
}
