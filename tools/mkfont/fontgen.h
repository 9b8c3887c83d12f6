#pragma once
// Builds device font files from a TrueType font with FreeType: one size and one contiguous code-point
// range per file, monochrome glyphs in a cell of size x size dots (at most 24 x 24). Host tools only.

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr char MKFONT_DEFAULT_TTF[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr int MKFONT_MIN_SIZE = 8, MKFONT_MAX_SIZE = 24; // the device reads 72 bitmap bytes

struct mkfont_options {
    const char *ttf; // TrueType (or OpenType) font file
    int size;        // cell height in rows; widths are the advances, cut to the same number of dots
    uint16_t first;  // first code point of the range
    uint16_t last;   // last code point, inclusive
    int pixels;      // glyph em height in dots; 0: the largest whose ascender and descender fit the cell
    int pixel_width; // glyph em width in dots, to narrow (or widen) the glyphs; 0: the same as the height
};

// Renders the range into a whole font file in *out (header, then one record per code point; a code point
// the font lacks gets an empty record of width 0). Glyphs of a given pixel height sit in the cell's middle
// rows. Returns 0, or -1 with a message on standard error (also when the given pixel size overflows the
// cell).
int mkfont_build(const mkfont_options *opt, std::vector<uint8_t> *out);

// Whether a file name (no folder) names a font of this size on the device: it ends in "bin" and the
// characters after its first "_" read as the size. Returns 0, or -1 with a message on standard error.
int mkfont_check_name(const char *name, int size);
