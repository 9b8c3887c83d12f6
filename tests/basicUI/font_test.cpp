#include "basicUI/font.h"
#include "libipc/log.h"
#include "tools/mkfont/fontgen.h"

#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A font file as the device reads it: header, then one record per code point of first..last.
std::vector<uint8_t> font_file(uint16_t first, uint16_t last, uint16_t record_size,
                               const std::vector<std::vector<uint8_t>> &records, uint16_t data_offset = 14)
{
    std::vector<uint8_t> f = {0xE0,
                              0xE1,
                              0,
                              0,
                              0,
                              0,
                              uint8_t(first >> 8),
                              uint8_t(first),
                              uint8_t(last >> 8),
                              uint8_t(last),
                              uint8_t(record_size >> 8),
                              uint8_t(record_size),
                              uint8_t(data_offset >> 8),
                              uint8_t(data_offset)};
    f.resize(data_offset, 0);
    for (const auto &r : records) {
        std::vector<uint8_t> rec = r;
        rec.resize(record_size, 0);
        f.insert(f.end(), rec.begin(), rec.end());
    }
    return f;
}

// A font whose glyph for every code point is one record {width = tag, height 1}.
std::vector<uint8_t> tagged_font(uint16_t first, uint16_t last, uint8_t tag)
{
    std::vector<std::vector<uint8_t>> recs(size_t(last - first) + 1, {tag, 1});
    return font_file(first, last, 4, recs);
}

class FontTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        font_reset();
        const std::string dir = temp_dir("fonttest");
        ASSERT_FALSE(dir.empty());
        dir_ = dir + "/";
        log_path_ = dir_ + "log.txt";
        mkdir((dir_ + "fonts").c_str(), 0755);
        fonts_ = dir_ + "fonts/";
        log_open("test", 7, LOG_TO_FILE, log_path_.c_str());
    }
    void TearDown() override
    {
        log_close();
        font_reset();
        ASSERT_TRUE(remove_tree(dir_));
    }
    void put(const std::string &name, const std::vector<uint8_t> &bytes) const
    {
        std::ofstream(fonts_ + name, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }
    std::string log_text() const { return file_text(log_path_); }
    static int tag_of(uint16_t code, uint8_t size)
    {
        const uint8_t *g = FontGetGlyph(code, size);
        return g ? g[0] : -1;
    }
    std::string dir_, fonts_, log_path_;
};

} // namespace

TEST_F(FontTest, NameRulesGiveSizesAndSkipOthers)
{
    put("Font_24.bin", tagged_font(0x41, 0x41, 1));
    put("Song_16_cn.bin", tagged_font(0x42, 0x42, 2));
    put("x_8.bin", tagged_font(0x43, 0x43, 3));
    put("Font24.bin", tagged_font(0x44, 0x44, 4));
    put("Font_24.txt", tagged_font(0x45, 0x45, 5));
    put(".Font_24.bin", tagged_font(0x46, 0x46, 6));
    mkdir((fonts_ + "old_24.bin").c_str(), 0755);
    font_init_from(fonts_.c_str());

    EXPECT_EQ(tag_of(0x41, 24), 1);
    EXPECT_EQ(tag_of(0x42, 16), 2);
    EXPECT_EQ(tag_of(0x43, 8), 3); // "8." reads as 8
    for (uint16_t code : {0x44, 0x45, 0x46}) {
        SCOPED_TRACE(code);
        for (int size = 0; size < 100; size++)
            EXPECT_EQ(tag_of(code, uint8_t(size)), -1);
    }
    std::string log = log_text();
    EXPECT_NE(log.find("Font_24.txt is not font data file!"), std::string::npos);
    EXPECT_NE(log.find("Load font file " + fonts_ + "Song_16_cn.bin fontSize = 16"), std::string::npos);
    EXPECT_EQ(log.find("the file name = .Font_24.bin"), std::string::npos);
    EXPECT_EQ(log.find("the file name = old_24.bin"), std::string::npos);
    // A name without a size is skipped without a message of its own.
    EXPECT_EQ(log.find("Font24.bin is not"), std::string::npos);
    EXPECT_EQ(log.find("Load font file " + fonts_ + "Font24.bin"), std::string::npos);
}

TEST_F(FontTest, BadFilesAreLoggedAndSkipped)
{
    std::vector<uint8_t> short_file = tagged_font(0x41, 0x41, 1);
    short_file.resize(13);
    put("Short_24.bin", short_file);
    std::vector<uint8_t> magic = tagged_font(0x42, 0x42, 2);
    magic[1] = 0xE2;
    put("Magic_24.bin", magic);
    std::vector<uint8_t> past = tagged_font(0x43, 0x43, 3);
    past[13] = 200; // data offset past the end of the 18-byte file
    put("Past_24.bin", past);
    put("Good_24.bin", tagged_font(0x44, 0x44, 4));
    font_init_from(fonts_.c_str());

    std::string log = log_text();
    EXPECT_NE(log.find("Invalid font file " + fonts_ + "Short_24.bin"), std::string::npos);
    EXPECT_NE(log.find("Invalid font file " + fonts_ + "Magic_24.bin with MAGIC E0 E2."), std::string::npos);
    EXPECT_NE(log.find("Invalid font file " + fonts_ + "Past_24.bin"), std::string::npos);
    EXPECT_EQ(tag_of(0x41, 24), -1);
    EXPECT_EQ(tag_of(0x42, 24), -1);
    EXPECT_EQ(tag_of(0x43, 24), -1);
    EXPECT_EQ(tag_of(0x44, 24), 4);
    EXPECT_EQ(FontLoadFile((fonts_ + "missing_24.bin").c_str(), 24), -1);
}

// The device loads files and the fuzz target memory; both go through the same checks and reads, so
// every case ends alike either way.
TEST_F(FontTest, AFileAndTheSameBytesInMemoryLoadAlike)
{
    struct row {
        const char *what;
        std::vector<uint8_t> bytes;
        int rc;
        int tag; // of code point 0x41
    };
    std::vector<uint8_t> short_file = tagged_font(0x41, 0x41, 1), magic = tagged_font(0x41, 0x41, 2),
                         past = tagged_font(0x41, 0x41, 3), at_end = tagged_font(0x41, 0x41, 4),
                         cut = tagged_font(0x41, 0x42, 5);
    short_file.resize(13);
    magic[0] = 0xE1;
    past[13] = 19;   // one past the end of the 18-byte file
    at_end[13] = 18; // no data at all
    cut.resize(cut.size() - 1);
    const row rows[] = {
        {"13 bytes", short_file, -1, -1},
        {"bad magic", magic, -1, -1},
        {"data offset past the end", past, -1, -1},
        {"data offset at the end", at_end, 0, -1},
        {"last record cut", cut, 0, 5},
        {"whole", tagged_font(0x41, 0x41, 6), 0, 6},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        font_reset();
        put("Case_24.bin", r.bytes);
        EXPECT_EQ(FontLoadFile((fonts_ + "Case_24.bin").c_str(), 24), r.rc);
        EXPECT_EQ(tag_of(0x41, 24), r.tag);
        font_reset();
        EXPECT_EQ(font_load_buffer(r.bytes.data(), r.bytes.size(), 24, "case"), r.rc);
        EXPECT_EQ(tag_of(0x41, 24), r.tag);
    }
}

TEST_F(FontTest, InitRunsOncePerProcessAndReportsAMissingFolder)
{
    font_init_from((dir_ + "nothing/").c_str());
    std::string log = log_text();
    EXPECT_NE(log.find("Open file path <" + dir_ + "nothing/> fail!"), std::string::npos);
    EXPECT_NE(log.find("Get font file list fail"), std::string::npos);

    put("Font_24.bin", tagged_font(0x41, 0x41, 1));
    font_init_from(fonts_.c_str());
    put("Late_24.bin", tagged_font(0x42, 0x42, 2));
    font_init_from(fonts_.c_str());
    EXPECT_NE(log_text().find("FontInit m_pFontListHeader is not NULL!"), std::string::npos);
    EXPECT_EQ(tag_of(0x42, 24), -1);
}

TEST_F(FontTest, PathsLongerThanTheBufferAreSkipped)
{
    // Folder and name of exactly 63 characters still fit the path buffer; one more does not.
    std::string fits = "F_24" + std::string(63 - fonts_.size() - 8, 'a') + ".bin";
    std::string too_long = "G_24" + std::string(64 - fonts_.size() - 8, 'b') + ".bin";
    ASSERT_EQ(fonts_.size() + fits.size(), 63u);
    put(fits, tagged_font(0x41, 0x41, 1));
    put(too_long, tagged_font(0x42, 0x42, 2));
    font_init_from(fonts_.c_str());
    EXPECT_EQ(tag_of(0x41, 24), 1);
    EXPECT_EQ(tag_of(0x42, 24), -1);
    EXPECT_NE(log_text().find(too_long + ": path too long, skipped"), std::string::npos);
}

TEST_F(FontTest, LookupOrderRangesAndMissingRecords)
{
    std::vector<uint8_t> latin = tagged_font(0x20, 0x7F, 1);
    std::vector<uint8_t> overlap = tagged_font(0x70, 0x90, 2);
    std::vector<uint8_t> other_size = tagged_font(0x20, 0x7F, 3);
    // The range claims 0xA0..0xA9, but only three records follow.
    std::vector<uint8_t> cut = font_file(0xA0, 0xA9, 4, {{5, 1}, {5, 1}, {5, 1}});
    std::vector<uint8_t> cut_fill = tagged_font(0xA0, 0xA9, 6);
    std::vector<uint8_t> tiny_records = font_file(0xB0, 0xB1, 1, {{9}, {9}});
    ASSERT_EQ(font_load_buffer(latin.data(), latin.size(), 24, "latin"), 0);
    ASSERT_EQ(font_load_buffer(overlap.data(), overlap.size(), 24, "overlap"), 0);
    ASSERT_EQ(font_load_buffer(other_size.data(), other_size.size(), 16, "sixteen"), 0);
    ASSERT_EQ(font_load_buffer(cut.data(), cut.size(), 24, "cut"), 0);
    ASSERT_EQ(font_load_buffer(cut_fill.data(), cut_fill.size(), 24, "cut_fill"), 0);
    ASSERT_EQ(font_load_buffer(tiny_records.data(), tiny_records.size(), 24, "tiny"), 0);

    struct row {
        uint16_t code;
        uint8_t size;
        int tag;
    };
    const row rows[] = {
        {0x20, 24, 1},
        {0x7F, 24, 1},
        {0x70, 24, 1} /* first loaded wins */,
        {0x80, 24, 2} /* complements */,
        {0x91, 24, -1},
        {0x1F, 24, -1},
        {0x41, 16, 3},
        {0x41, 12, -1} /* size without files */,
        {0xA2, 24, 5},
        {0xA3, 24, 6} /* record past the data: missing, a later file holds it */,
        {0xB0, 24, -1} /* a record of one byte has no height */,
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(tag_of(r.code, r.size), r.tag);
    }
}

TEST(FontGlyph, BitsRunRowAfterRowAndStopAt72Bytes)
{
    // Width 3: dot (r, c) is bit 3r + c. Set bits 0, 4 and 8: the diagonal (0,0), (1,1), (2,2).
    uint8_t diagonal[74] = {3, 3, 0x11, 0x01};
    const int expect[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++)
            EXPECT_EQ(font_glyph_dot(diagonal, r, c), expect[r][c]) << r << "," << c;

    // A 24 x 25 record with every byte set: row 23 is the last the 72 bytes reach.
    std::vector<uint8_t> tall(2 + 80, 0xFF);
    tall[0] = 24;
    tall[1] = 25;
    EXPECT_EQ(font_glyph_dot(tall.data(), 23, 23), 1);
    EXPECT_EQ(font_glyph_dot(tall.data(), 24, 0), 0);
}

TEST_F(FontTest, BuiltDefaultFontLoads)
{
    std::string path = std::string(UPGRADER_BINARY_DIR) + "/resources/Font/Font_24.bin";
    ASSERT_EQ(FontLoadFile(path.c_str(), 24), 0);
    struct row {
        uint16_t code;
        bool inked;
    };
    const row rows[] = {{0x41, true}, {0x6A, true}, {0xE9, true}, {0x17F, true}, {0x20, false}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.code);
        const uint8_t *g = FontGetGlyph(r.code, 24);
        ASSERT_NE(g, nullptr);
        EXPECT_GT(g[0], 0);
        EXPECT_LE(g[0], 24);
        EXPECT_EQ(g[1], 24);
        int dots = 0;
        for (int y = 0; y < g[1]; y++)
            for (int x = 0; x < g[0]; x++)
                dots += font_glyph_dot(g, y, x);
        EXPECT_EQ(dots > 0, r.inked);
    }
    EXPECT_EQ(FontGetGlyph(0x1F, 24), nullptr);
    EXPECT_EQ(FontGetGlyph(0x180, 24), nullptr);
}

TEST(MkfontNames, OnlyNamesTheDeviceReadsAsTheSize)
{
    struct row {
        const char *name;
        int size;
        int rc;
    };
    const row rows[] = {
        {"Font_24.bin", 24, 0},
        {"Song_16_cn.bin", 16, 0},
        {"x_8.bin", 8, 0},
        {"Font24.bin", 24, -1},
        {"Font_24.txt", 24, -1},
        {"Font_2.bin", 24, -1},
        {"Font_241.bin", 24, 0},
        {"Font_16.bin", 24, -1},
        {"A_24_very_long_name_that_passes_the_path_buffer.bin", 24, -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(mkfont_check_name(r.name, r.size), r.rc);
    }
}

// The glyph pixel size inside the cell: narrower with a smaller width, centred rows for a given height,
// refused when the ascender and descender would not fit the cell.
TEST(MkfontPixels, WidthNarrowsHeightCentresOverflowIsRefused)
{
    struct glyph_box {
        int width, top, bottom; // advance; first and last inked rows
    };
    auto build = [](int pixels, int pixel_width, glyph_box *h) {
        mkfont_options opt = {MKFONT_DEFAULT_TTF, 24, 'H', 'H', pixels, pixel_width};
        std::vector<uint8_t> file;
        int rc = mkfont_build(&opt, &file);
        if (rc < 0) return rc;
        const uint8_t *g = file.data() + FONT_HEADER_LEN;
        *h = {g[0], 24, -1};
        for (int r = 0; r < g[1]; r++)
            for (int c = 0; c < g[0]; c++)
                if (font_glyph_dot(g, r, c)) {
                    h->top = std::min(h->top, r);
                    h->bottom = std::max(h->bottom, r);
                }
        return rc;
    };
    glyph_box fitted{}, narrow{}, small{};
    ASSERT_EQ(build(0, 0, &fitted), 0);
    ASSERT_EQ(build(0, 12, &narrow), 0);
    ASSERT_EQ(build(12, 0, &small), 0);
    EXPECT_LT(narrow.width, fitted.width);
    EXPECT_EQ(narrow.top, fitted.top); // the height is still fitted to the cell
    // 12 pixels take 15 rows of the 24: the capital has about as many clear rows above as below (from
    // the top of the cell it would have 3 above and 12 below).
    EXPECT_LE(std::abs(small.top - (23 - small.bottom)), 3) << small.top << ".." << small.bottom;
    glyph_box unused{};
    EXPECT_EQ(build(30, 0, &unused), -1);
}
