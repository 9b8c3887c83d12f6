// mkpicture: converts between PNG and the device's raw 272 x 480 pictures, and draws the default
// backgrounds.
#include "tools/common/tool_cli.h"
#include "tools/mkpicture/picture.h"

#include "basicUI/font.h"
#include "basicUI/lcd.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

static constexpr int BAD_USAGE = 2;

static const char TO_RAW_USAGE[] =
    "usage: mkpicture to-raw IN.png OUT.bin\n"
    "  converts a 272x480 PNG into the device's raw 16-bit picture\n"
    "Exit status: 0 written, 1 the PNG was refused or the picture not written,\n"
    "2 bad usage.\n";
static const char TO_PNG_USAGE[] =
    "usage: mkpicture to-png IN.bin OUT.png\n"
    "  converts a raw picture of the device into a PNG\n"
    "Exit status: 0 written, 1 the picture was refused or the PNG not written,\n"
    "2 bad usage.\n";

static std::string draw_usage(void)
{
    return "usage: mkpicture draw main|progress OUT.bin\n"
           "       mkpicture draw progress OUT.bin FONT_24.bin LINE...\n"
           "  draws a default background; the progress picture takes up to " +
           std::to_string(PICTURE_CAPTION_LINES) +
           " caption lines above the bar,\n"
           "  drawn with the device's size-24 font file; -- before a LINE that starts with -\n"
           "Exit status: 0 written, 1 the font was refused, a line is too wide or the picture was not\n"
           "written, 2 bad usage.\n";
}

static std::string top_usage(void)
{
    return "usage: mkpicture to-raw IN.png OUT.bin\n"
           "       mkpicture to-png IN.bin OUT.png\n"
           "       mkpicture draw main|progress OUT.bin\n"
           "       mkpicture draw progress OUT.bin FONT_24.bin LINE...\n"
           "  the progress picture takes up to " +
           std::to_string(PICTURE_CAPTION_LINES) +
           " caption lines above the bar, drawn with the\n"
           "  device's size-24 font file\n"
           "mkpicture COMMAND --help tells more.\n"
           "Exit status: 0 written, 1 an input was refused or the output not written, 2 bad usage.\n";
}

// A usage on standard error, for bad usage.
static int usage(const std::string &text)
{
    fputs(text.c_str(), stderr);
    return BAD_USAGE;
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
    if (count > PICTURE_CAPTION_LINES) return usage(draw_usage());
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

// Each command takes its words as argv does ("mkpicture", the command, its own words).
static int draw(int argc, char **argv, uint8_t *raw)
{
    if (argc < 4) return usage(draw_usage());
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
        return usage(draw_usage());
    }
    return picture_write_raw(out, raw) < 0 ? 1 : 0;
}

static int to_raw(int argc, char **argv, uint8_t *raw)
{
    if (argc != 4) return usage(TO_RAW_USAGE);
    return picture_from_png(argv[2], raw) < 0 || picture_write_raw(argv[3], raw) < 0 ? 1 : 0;
}

static int to_png(int argc, char **argv, uint8_t *raw)
{
    if (argc != 4) return usage(TO_PNG_USAGE);
    return picture_read_raw(argv[2], raw) < 0 || picture_to_png(raw, argv[3]) < 0 ? 1 : 0;
}

struct picture_command {
    const char *name; // "mkpicture draw"
    std::string usage;
    int (*run)(int argc, char **argv, uint8_t *raw);
};

// The words of a command: argv without the first "--". Returns -1 to go on, or the exit status after
// --help, --version or an option, which no command has.
static int command_words(const picture_command &cmd, int argc, char **argv, std::vector<char *> *words)
{
    int rc = tool_answer_help_or_version(cmd.name, cmd.usage.c_str(), argc - 1, argv + 1);
    if (rc >= 0) return rc;
    words->assign(argv, argv + 2);
    bool dashes = false;
    for (int i = 2; i < argc; i++) {
        if (!dashes && strcmp(argv[i], "--") == 0) {
            dashes = true;
            continue;
        }
        if (!dashes && argv[i][0] == '-' && argv[i][1] != '\0')
            return tool_say_unknown_option(cmd.name, argv[i], BAD_USAGE);
        words->push_back(argv[i]);
    }
    return -1;
}

int main(int argc, char **argv)
{
    if (argc >= 2 && tool_is_help(argv[1])) {
        fputs(top_usage().c_str(), stdout);
        return 0;
    }
    if (argc >= 2 && tool_is_version(argv[1])) return tool_say_version("mkpicture");
    const picture_command commands[] = {{"mkpicture to-raw", TO_RAW_USAGE, to_raw},
                                        {"mkpicture to-png", TO_PNG_USAGE, to_png},
                                        {"mkpicture draw", draw_usage(), draw}};
    const picture_command *cmd = nullptr;
    for (const picture_command &c : commands)
        if (argc >= 2 && strcmp(argv[1], c.name + strlen("mkpicture ")) == 0) cmd = &c;
    if (!cmd) {
        if (argc >= 2 && argv[1][0] == '-') return tool_say_unknown_option("mkpicture", argv[1], BAD_USAGE);
        return usage(top_usage());
    }
    std::vector<char *> words;
    int rc = command_words(*cmd, argc, argv, &words);
    if (rc >= 0) return rc;
    std::vector<uint8_t> raw(PICTURE_BYTES);
    return cmd->run(static_cast<int>(words.size()), words.data(), raw.data());
}
