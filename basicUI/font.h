#pragma once
// Bitmap fonts: every file of the font folder is loaded once per process into the font list, and the
// text routines ask it for the glyph of a code point in a size.

#include <cstddef>
#include <cstdint>

inline constexpr char FONT_DIR[] = "/app/resources/Font/";
inline constexpr size_t FONT_NAME_LEN = 64; // names are kept to 63 characters
inline constexpr size_t FONT_PATH_LEN = 64; // folder and name; a longer path is skipped
inline constexpr size_t FONT_HEADER_LEN = 14;
inline constexpr size_t FONT_BITMAP_LEN = 72; // 576 dots, a 24 x 24 glyph; bits beyond read as clear
inline constexpr uint8_t FONT_MAGIC0 = 0xE0, FONT_MAGIC1 = 0xE1;

// Header fields, big-endian, at these offsets of a font file.
inline constexpr size_t FONT_OFF_FIRST = 6, FONT_OFF_LAST = 8, FONT_OFF_RECORD = 10, FONT_OFF_DATA = 12;

// A glyph record: width in dots, height in rows, then the bitmap (row after row, bit by bit, bit 0 of
// each byte first).
inline constexpr size_t GLYPH_OFF_WIDTH = 0, GLYPH_OFF_HEIGHT = 1, GLYPH_OFF_BITMAP = 2;

// One loaded font file.
struct FontNode {
    uint16_t first;       // first code point of the file's range
    uint16_t last;        // last code point, inclusive
    uint16_t size;        // from the file name
    uint16_t record_size; // bytes per glyph record
    uint8_t *data;        // the file from its data offset on, followed by FONT_BITMAP_LEN + 2 zero bytes
    size_t data_len;      // bytes of data actually read from the file
    FontNode *next;
};

// The font list, in loading order; null until the first file loads. Built by FontInit (or
// FontLoadFile), read by FontGetGlyph, emptied only by font_reset.
extern FontNode *m_pFontListHeader;

// One entry of a folder's file-name list.
struct FontFileName {
    char name[FONT_NAME_LEN];
    FontFileName *next;
};

// Loads every font file of FONT_DIR once per process; logs each rejected name. Later calls only warn.
void FontInit(void);
// The same over another folder (whose path ends in "/"): the core of FontInit, used by tests and tools.
void font_init_from(const char *folder);

// Lists the plain files of folder (no hidden names, no directories) in directory order; the caller frees
// it with font_free_file_list. Null (empty) when the folder does not open or memory runs out; logs.
FontFileName *FontGetFileList(const char *folder);
void font_free_file_list(FontFileName *list);

// The size a file name gives: the number of the (at most two) characters after its first "_", as atoi
// reads them, into *size. Returns 0, or -1 when the name has no "_" or nothing after it.
int font_size_from_name(const char *name, int *size);

// Loads one font file as the given size and appends it to the font list. Returns 0, or -1 (logged) when
// the file is too short, will not open or read, or has a bad magic.
int FontLoadFile(const char *path, int size);
// Checks a whole font file held in memory and appends it as the given size; name is used in the log
// lines. Returns 0 or -1 (logged). The buffer is copied.
int font_load_buffer(const uint8_t *buf, size_t len, int size, const char *name);

// The glyph record of code in size, or null when no file of that size holds a whole record for it. The
// record's first FONT_BITMAP_LEN + 2 bytes may always be read.
const uint8_t *FontGetGlyph(uint16_t code, uint8_t size);
// Whether the dot in row r, column c of a glyph record is drawn (bits past the first 72 bytes are clear).
int font_glyph_dot(const uint8_t *glyph, int r, int c);

// Frees the font list and empties it (tests, and the fuzz target between inputs).
void font_reset(void);
