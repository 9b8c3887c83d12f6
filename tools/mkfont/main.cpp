// mkfont: builds one device font file from a TrueType font.
#include "tools/common/tool_cli.h"
#include "tools/mkfont/fontgen.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

// The usage on out; returns the exit status that goes with it.
static int usage(FILE *out, int status)
{
    fprintf(
        out,
        "usage: mkfont [-f FONT.ttf] [-s SIZE] [-r FIRST-LAST] [-p PIXELS] [-w PIXELS] "
        "OUT_DIR/NAME_SIZE.bin\n"
        "  -s  cell size in dots (SIZE x SIZE, %d..%d)\n"
        "  -p  glyph height in pixels inside the cell; the glyphs are centred in it\n"
        "  -w  glyph width in pixels, below the height for a narrow font\n"
        "  defaults: %s, size 24, range 0x20-0x17F, the largest height that fits the cell, width as height\n"
        "Exit status: 0 written, 1 the font or the name was refused or the file not written,\n"
        "2 bad usage or a refused value.\n",
        MKFONT_MIN_SIZE, MKFONT_MAX_SIZE, MKFONT_DEFAULT_TTF);
    return status;
}

// Reads "FIRST-LAST" (each decimal or 0x hex) into the range. Returns 0 or -1.
static int parse_range(const char *text, uint16_t *first, uint16_t *last)
{
    char *end = nullptr;
    // Base 0 lets strtoul take the 0x prefix. In "0x20-0x17F" it stops at the dash, which the next
    // line requires.
    unsigned long a = strtoul(text, &end, 0);
    if (end == text || *end != '-') return -1;
    const char *second = end + 1;
    unsigned long b = strtoul(second, &end, 0);
    // A number too large for unsigned long comes back as ULONG_MAX and fails the 0xFFFF test.
    // Equal ends are allowed and give a range of one code point.
    if (end == second || *end != '\0' || a > 0xFFFF || b > 0xFFFF || a > b) return -1;
    *first = static_cast<uint16_t>(a);
    *last = static_cast<uint16_t>(b);
    return 0;
}

// Reads a pixel count of 1..255. Returns 0 or -1.
static int parse_pixels(const char *text, int *pixels)
{
    char *end = nullptr;
    long n = strtol(text, &end, 10);
    // An explicit 0 is refused, since 0 in mkfont_options means that no size was given.
    if (end == text || *end != '\0' || n < 1 || n > 255) return -1;
    *pixels = static_cast<int>(n);
    return 0;
}

int main(int argc, char **argv)
{
    mkfont_options opt = {MKFONT_DEFAULT_TTF, 24, 0x20, 0x17F, 0, 0};
    // Above every character value, so it cannot collide with an option letter.
    enum { OPT_VERSION = 256 };
    static const option options[] = {{"help", no_argument, nullptr, 'h'},
                                     {"version", no_argument, nullptr, OPT_VERSION},
                                     {nullptr, 0, nullptr, 0}};
    static const char optstring[] = "f:s:r:p:w:h";
    // Silences getopt_long's own messages; a refused option is reported by tool_say_unknown_option
    // instead.
    opterr = 0;
    int c;
    // A -p, -w or -r whose value does not parse fails its condition, falls through the remaining
    // branches and ends in the usage with status 2.
    while ((c = getopt_long(argc, argv, optstring, options, nullptr)) != -1) {
        char letter[3];
        if (c == 'h') return usage(stdout, 0);
        if (c == OPT_VERSION) return tool_say_version("mkfont");
        if (c == '?')
            return tool_say_unknown_option("mkfont", tool_getopt_refused(argv, optstring, letter), 2);
        if (c == 'f')
            opt.ttf = optarg;
        else if (c == 's')
            opt.size = atoi(optarg);
        else if (c == 'p' && parse_pixels(optarg, &opt.pixels) == 0)
            continue;
        else if (c == 'w' && parse_pixels(optarg, &opt.pixel_width) == 0)
            continue;
        else if (c == 'r' && parse_range(optarg, &opt.first, &opt.last) == 0)
            continue;
        else
            return usage(stderr, 2);
    }
    // Exactly one word must remain after the options: the output path.
    if (optind != argc - 1) return usage(stderr, 2);
    const char *out_path = argv[optind];
    const char *slash = strrchr(out_path, '/');
    // Checked after all options are read, because -s may follow any other option and the name must
    // match the final size.
    if (mkfont_check_name(slash ? slash + 1 : out_path, opt.size) < 0) return 1;

    std::vector<uint8_t> file;
    // The font is complete in memory before the output is opened, so a refused font leaves an
    // existing file untouched.
    if (mkfont_build(&opt, &file) < 0) return 1;
    FILE *f = fopen(out_path, "wb");
    if (!f) {
        perror(out_path);
        return 1;
    }
    size_t put = fwrite(file.data(), 1, file.size(), f);
    // fclose is tested first so that the file is closed even after a short write; it also reports
    // errors that surface when the buffer is flushed.
    if (fclose(f) != 0 || put != file.size()) {
        fprintf(stderr, "mkfont: %s: write failed\n", out_path);
        return 1;
    }
    return 0;
}
