#include "basicUI/command_shell.h"
#include "basicUI/font.h"
#include "basicUI/lcd.h"
#include "libipc/log.h"
#include "tools/mkpicture/picture.h"

#include "basicUI/lang.h"
#include "tests/support/files.h"
#include "tests/support/sandbox.h"
#include "upgrader_settings.h"
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <memory>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Size-24 glyphs for 0x20..0x7E, 4 dots wide and 3 rows high: rows 0 and 2 full, row 1 one dot at
// column code % 4, so a drawn glyph shows which character it is. 0x100 is a 2 x 10 block.
void load_test_fonts()
{
    std::vector<uint8_t> f = {0xE0, 0xE1, 0, 0, 0, 0, 0x00, 0x20, 0x00, 0x7E, 0x00, 0x04, 0x00, 0x0E};
    for (int code = 0x20; code <= 0x7E; code++) {
        uint16_t bits = 0x0F | (1u << (4 + code % 4)) | 0xF00;
        f.insert(f.end(), {4, 3, uint8_t(bits & 0xFF), uint8_t(bits >> 8)});
    }
    ASSERT_EQ(font_load_buffer(f.data(), f.size(), 24, "test"), 0);
    std::vector<uint8_t> tall = {0xE0, 0xE1, 0,    0,    0, 0,  0x01, 0x00, 0x01, 0x00,
                                 0x00, 0x05, 0x00, 0x0E, 2, 10, 0xFF, 0xFF, 0x0F};
    ASSERT_EQ(font_load_buffer(tall.data(), tall.size(), 24, "tall"), 0);
}

int dots_in(int x0, int y0, int x1, int y1)
{
    int n = 0;
    for (int x = x0; x <= x1; x++)
        for (int y = y0; y <= y1; y++)
            n += lcd_get_dot(uint16_t(x), uint16_t(y));
    return n;
}

int all_dots()
{
    return dots_in(0, 0, LCD_WIDTH - 1, LCD_HEIGHT - 1);
}

// Columns of row y that are set, from x0 to x1.
std::string row_of(int y, int x0, int x1)
{
    std::string s;
    for (int x = x0; x <= x1; x++)
        s += lcd_get_dot(uint16_t(x), uint16_t(y)) ? '#' : '.';
    return s;
}

uint16_t pixel(const std::vector<uint8_t> &buf, size_t offset)
{
    return uint16_t(buf[offset] | (buf[offset + 1] << 8));
}

class LcdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        lcd_reset();
        font_reset();
        load_test_fonts();
    }
    void TearDown() override { font_reset(); }
};

} // namespace

TEST_F(LcdTest, DotsAreBitsOfRowsOf272)
{
    struct row {
        uint16_t x, y;
        size_t byte;
        uint8_t bit;
    };
    const row rows[] = {{0, 0, 0, 0x01},         {7, 0, 0, 0x80},   {8, 0, 1, 0x01}, {0, 1, 34, 0x01},
                        {271, 479, 16319, 0x80}, {272, 0, 34, 0x01} /* wraps into the next row */};
    for (const row &r : rows) {
        SCOPED_TRACE(::testing::Message() << r.x << "," << r.y);
        lcd_reset();
        lcd_draw_dot(r.x, r.y, 1);
        EXPECT_EQ(lcd_dot_layer[r.byte], r.bit);
        EXPECT_EQ(all_dots(), 1);
        lcd_draw_dot(r.x, r.y, 0);
        EXPECT_EQ(lcd_dot_layer[r.byte], 0);
    }
    lcd_draw_dot(272, 0, 1);
    EXPECT_EQ(lcd_get_dot(0, 1), 1);
}

TEST_F(LcdTest, DotsPastTheLayerAreIgnoredAndReadAsClear)
{
    const std::string path = temp_file("lcdlog");
    ASSERT_FALSE(path.empty());
    log_open("test", 7, LOG_TO_FILE, path.c_str());
    // Row 7680 starts bit 2088960, byte 261120: the first byte past the layer.
    lcd_draw_dot(0, 7680, 1);
    EXPECT_EQ(lcd_get_dot(0, 7680), 0);
    EXPECT_EQ(lcd_get_dot(0, 7679), 0); // the last row the layer holds (byte 261086)
    log_close();
    const std::string log = file_text(path);
    unlink(path.c_str());
    EXPECT_NE(log.find("GetBitHByte failed: byte_offset = 261120, size = 261120"), std::string::npos);
    EXPECT_EQ(log.find("byte_offset = 261086"), std::string::npos);
}

TEST_F(LcdTest, LinesAndRectangles)
{
    lcd_draw_line(10, 9, 10, 5, 1);
    EXPECT_EQ(dots_in(10, 5, 10, 9), 5);
    EXPECT_EQ(all_dots(), 5);

    lcd_reset();
    lcd_draw_line(5, 4, 3, 3, 1); // neither a row nor a column: the block between the corners
    EXPECT_EQ(dots_in(3, 3, 5, 4), 6);
    EXPECT_EQ(all_dots(), 6);

    lcd_reset();
    lcd_fill_rect(0, 0, 0, 5, 1);
    lcd_fill_rect(3, 3, 5, 0, 1);
    EXPECT_EQ(all_dots(), 0);
    lcd_fill_rect(268, 476, 10, 10, 1); // cut at the screen, no wrap into the next rows
    EXPECT_EQ(dots_in(268, 476, 271, 479), 16);
    EXPECT_EQ(all_dots(), 16);
    lcd_fill_rect(269, 477, 2, 2, 0);
    EXPECT_EQ(all_dots(), 12);

    lcd_reset();
    lcd_draw_rect(2, 3, 6, 7, 1);
    EXPECT_EQ(row_of(3, 1, 7), ".#####.");
    EXPECT_EQ(row_of(5, 1, 7), ".#...#.");
    EXPECT_EQ(row_of(7, 1, 7), ".#####.");
    EXPECT_EQ(all_dots(), 16);
}

TEST_F(LcdTest, PutPixelStoresPositiveValuesLowByteFirst)
{
    std::vector<uint8_t> layer(LCD_FRAME_BYTES, 0);
    EXPECT_EQ(lcd_put_pixel(3, 2, layer.data(), 0x1234), 0);
    size_t o = (3 + 2 * 272) * 2;
    EXPECT_EQ(layer[o], 0x34);
    EXPECT_EQ(layer[o + 1], 0x12);
    EXPECT_EQ(lcd_put_pixel(3, 2, layer.data(), 0), 0);
    EXPECT_EQ(lcd_put_pixel(3, 2, layer.data(), -5), 0);
    EXPECT_EQ(pixel(layer, o), 0x1234);
    struct row {
        int x, y;
    };
    for (row r : {row{-1, 0}, row{272, 0}, row{0, -1}, row{0, 480}})
        EXPECT_EQ(lcd_put_pixel(r.x, r.y, layer.data(), 7), -1);
    EXPECT_EQ(lcd_put_pixel(271, 479, layer.data(), 0xBEEF), 0);
    EXPECT_EQ(pixel(layer, LCD_FRAME_BYTES - 2), 0xBEEF);
}

TEST_F(LcdTest, PictureZeroPixelsKeepTheBackground)
{
    std::vector<uint8_t> first(LCD_FRAME_BYTES, 0), second(LCD_FRAME_BYTES, 0);
    first[0] = 0x11;
    first[1] = 0x22; // (0, 0)
    first[2] = 0x33;
    first[3] = 0x44; // (1, 0)
    second[2] = 0x55;
    second[3] = 0x66; // (1, 0) only
    lcd_draw_picture(first.data());
    lcd_draw_picture(second.data());
    lcd_draw_picture(nullptr);
    EXPECT_EQ(lcd_background_layer[0], 0x11);
    EXPECT_EQ(lcd_background_layer[1], 0x22);
    EXPECT_EQ(lcd_background_layer[2], 0x55);
    EXPECT_EQ(lcd_background_layer[3], 0x66);
}

TEST_F(LcdTest, LoadPictureReadsAtMostOneFrame)
{
    const std::string dir = temp_dir("lcdpic");
    ASSERT_FALSE(dir.empty());
    std::string big = dir + "/big.bin", empty = dir + "/empty.bin";
    std::string log_path = dir + "/log.txt";
    std::ofstream(big, std::ios::binary) << std::string(LCD_FRAME_BYTES, '\x5A') << "overflow";
    std::ofstream(empty, std::ios::binary).flush();
    log_open("test", 7, LOG_TO_FILE, log_path.c_str());

    std::vector<uint8_t> buf(LCD_FRAME_BYTES, 0x01); // exactly one frame: a longer read would overrun
    lcd_load_picture(buf.data(), (dir + "/missing.bin").c_str());
    lcd_load_picture(buf.data(), empty.c_str());
    lcd_load_picture(buf.data(), nullptr);
    EXPECT_EQ(buf[0], 0x01);
    lcd_load_picture(buf.data(), big.c_str());
    EXPECT_EQ(buf[0], 0x5A);
    EXPECT_EQ(buf[LCD_FRAME_BYTES - 1], 0x5A);
    log_close();
    const std::string log = file_text(log_path);
    EXPECT_NE(log.find("Open Picture file " + empty + " failed."), std::string::npos);
    EXPECT_EQ(log.find("missing.bin"), std::string::npos); // a missing picture is silent
    ASSERT_TRUE(remove_tree(dir));
}

TEST_F(LcdTest, ComposeTurnsTheScreenIntoThePanelLayout)
{
    lcd_draw_dot(0, 0, 1);
    lcd_draw_dot(271, 479, 1);
    EXPECT_EQ(lcd_put_pixel(1, 0, lcd_background_layer, 0x1234), 0);
    EXPECT_EQ(lcd_put_pixel(0, 1, lcd_background_layer, 0x5678), 0);
    EXPECT_EQ(lcd_put_pixel(0, 0, lcd_background_layer, 0x0F0F), 0); // under a set dot
    std::vector<uint8_t> fb(LCD_FRAME_BYTES, 0xAA);
    lcd_compose_frame(fb.data());
    auto at = [&](int line, int column) { return pixel(fb, (size_t(line) * 480 + size_t(column)) * 2); };
    EXPECT_EQ(at(0, 479), 0xFFFF); // dot (0, 0)
    EXPECT_EQ(at(271, 0), 0xFFFF); // dot (271, 479)
    EXPECT_EQ(at(1, 479), 0x1234); // background (1, 0)
    EXPECT_EQ(at(0, 478), 0x5678); // background (0, 1)
    EXPECT_EQ(at(0, 0), 0x0000);   // dot (0, 479): clear over a clear background
    int other = 0;
    for (size_t o = 0; o < LCD_FRAME_BYTES; o += 2)
        other += pixel(fb, o) != 0;
    EXPECT_EQ(other, 4);
}

// The fast paths against the definitions, dot by dot and pixel by pixel, over layers of every kind:
// random, full, empty, and runs that start and end inside dot bytes.
TEST_F(LcdTest, ComposeMatchesAPixelByPixelTurnOfVariedLayers)
{
    srand(17);
    for (size_t i = 0; i < LCD_FRAME_BYTES; i++)
        lcd_background_layer[i] = static_cast<uint8_t>(rand());
    for (int y = 0; y < LCD_HEIGHT; y++)
        for (int x = 0; x < LCD_WIDTH; x++) {
            int kind = y % 4; // random dots, all set, none, every third
            int set = kind == 0 ? rand() % 2 : kind == 1 ? 1 : kind == 2 ? 0 : (x + y) % 3 == 0;
            lcd_draw_dot(uint16_t(x), uint16_t(y), uint8_t(set));
        }
    std::vector<uint8_t> fb(LCD_FRAME_BYTES, 0xAA);
    lcd_compose_frame(fb.data());
    int wrong = 0;
    for (int y = 0; y < LCD_HEIGHT; y++)
        for (int x = 0; x < LCD_WIDTH; x++) {
            const uint8_t *b = lcd_background_layer + (y * 272 + x) * 2;
            uint16_t background = uint16_t(b[0] | b[1] << 8);
            uint16_t want = lcd_get_dot(uint16_t(x), uint16_t(y)) ? 0xFFFF : background;
            wrong += pixel(fb, (size_t(x) * 480 + size_t(479 - y)) * 2) != want;
        }
    EXPECT_EQ(wrong, 0);
}

namespace {

// Pixels of fb that differ from the frame the layers make, by the definition: dot (x, y) at line x,
// column 479 - y, 0xFFFF where it is set and the background where it is not.
int pixels_unlike_the_layers(const std::vector<uint8_t> &fb)
{
    int wrong = 0;
    for (int y = 0; y < LCD_HEIGHT; y++)
        for (int x = 0; x < LCD_WIDTH; x++) {
            const uint8_t *b = lcd_background_layer + (y * 272 + x) * 2;
            uint16_t want = lcd_get_dot(uint16_t(x), uint16_t(y)) ? 0xFFFF : uint16_t(b[0] | b[1] << 8);
            wrong += pixel(fb, (size_t(x) * 480 + size_t(479 - y)) * 2) != want;
        }
    return wrong;
}

} // namespace

// Flushes write only what changed since the frame before: after each change, of any size and at the
// ends of the panel's lines, the framebuffer holds exactly the whole frame.
TEST_F(LcdTest, FramesWrittenInPartsEqualTheWholeFrame)
{
    srand(5);
    for (size_t i = 0; i < LCD_FRAME_BYTES; i++)
        lcd_background_layer[i] = static_cast<uint8_t>(rand());
    std::vector<uint8_t> fb(LCD_FRAME_BYTES, 0xAA);
    lcd_update_frame(fb.data()); // a framebuffer not seen before: whole
    ASSERT_EQ(pixels_unlike_the_layers(fb), 0);

    const std::vector<std::function<void()>> changes = {
        [] { lcd_fill_rect(37, 326, 29, 16, 1); },  // a progress bar grows
        [] { lcd_fill_rect(37, 326, 120, 16, 1); }, // and again
        [] {                                        // both ends of a line, and a line's only pixel
            lcd_draw_dot(0, 0, 1);
            lcd_draw_dot(0, 479, 1);
            lcd_draw_dot(271, 200, 1);
        },
        [] { lcd_put_pixel(5, 5, lcd_background_layer, 0x1234); }, // the background alone
        [] { lcd_fill_rect(37, 326, 120, 16, 0); },                // dots cleared
        [] {},                                                     // nothing changed
        [] {                                                       // another screen altogether
            for (size_t i = 0; i < LCD_FRAME_BYTES; i++)
                lcd_background_layer[i] = static_cast<uint8_t>(rand());
            lcd_fill_rect(0, 0, 272, 30, 1);
        },
    };
    for (size_t i = 0; i < changes.size(); i++) {
        SCOPED_TRACE(i);
        changes[i]();
        lcd_update_frame(fb.data());
        EXPECT_EQ(pixels_unlike_the_layers(fb), 0);
    }

    // Another process drew into the framebuffer: once told, the next frame goes in whole.
    std::fill(fb.begin(), fb.end(), uint8_t(0x55));
    lcd_frame_forget();
    lcd_update_frame(fb.data());
    EXPECT_EQ(pixels_unlike_the_layers(fb), 0);
}

TEST_F(LcdTest, FillsAndPicturesMatchTheirDotByDotDefinitions)
{
    struct box {
        int x, y, w, h, colour;
    };
    const box boxes[] = {{0, 0, 272, 480, 1}, {3, 2, 2, 3, 0},       {7, 0, 2, 1, 0},    {1, 5, 6, 1, 0},
                         {9, 9, 23, 4, 0},    {260, 470, 40, 40, 0}, {0, 100, 8, 2, 0},  {16, 7, 1, 1, 0},
                         {5, 30, 250, 3, 1},  {271, 479, 1, 1, 0},   {300, 10, 5, 5, 1}, {40, 20, 0, 4, 1}};
    std::vector<uint8_t> want(LCD_FRAME_BYTES);
    for (const box &b : boxes) {
        memcpy(want.data(), lcd_dot_layer, LCD_FRAME_BYTES);
        lcd_fill_rect(uint16_t(b.x), uint16_t(b.y), uint16_t(b.w), uint16_t(b.h), uint8_t(b.colour));
        std::swap_ranges(want.begin(), want.end(), lcd_dot_layer);
        for (int y = b.y; y < b.y + b.h && y < LCD_HEIGHT; y++)
            for (int x = b.x; x < b.x + b.w && x < LCD_WIDTH; x++)
                lcd_draw_dot(uint16_t(x), uint16_t(y), uint8_t(b.colour));
        EXPECT_EQ(memcmp(want.data(), lcd_dot_layer, LCD_FRAME_BYTES), 0) << b.x << "," << b.y;
    }

    std::vector<uint8_t> picture(LCD_FRAME_BYTES);
    for (size_t i = 0; i < picture.size(); i++)
        picture[i] = static_cast<uint8_t>(i % 7 < 3 ? 0 : i * 13); // zero pixels, and pixels zero in one byte
    for (size_t i = 0; i < LCD_FRAME_BYTES; i++)
        lcd_background_layer[i] = static_cast<uint8_t>(i * 5 + 1);
    memcpy(want.data(), lcd_background_layer, LCD_FRAME_BYTES);
    for (int y = 0; y < LCD_HEIGHT; y++)
        for (int x = 0; x < LCD_WIDTH; x++)
            lcd_put_pixel(x, y, want.data(), pixel(picture, size_t(y * 272 + x) * 2));
    lcd_draw_picture(picture.data());
    EXPECT_EQ(memcmp(want.data(), lcd_background_layer, LCD_FRAME_BYTES), 0);
}

TEST(Utf8ToUnicode, Cases)
{
    struct row {
        const char *text;
        size_t capacity;
        std::vector<uint16_t> points;
    };
    const row rows[] = {
        {"Ab", 8, {0x41, 0x62}},
        {"\xC3\xA9", 8, {0xE9}},       // é
        {"\xE4\xB8\xAD", 8, {0x4E2D}}, // 中
        {"\xF0\x9F\x98\x80", 8, {}},   // four bytes: lead and continuations skipped
        {"\x80"
         "a\xBF",
         8,
         {0x61}},             // stray continuation bytes
        {"a\xC3", 8, {0x61}}, // cut short by the end
        {"a\xE4\xB8", 8, {0x61}},
        {"abcdef", 4, {0x61, 0x62, 0x63}}, // capacity - 1 code points
        {"abc", 1, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        std::vector<uint16_t> out(r.capacity, 0xEEEE);
        ASSERT_EQ(Utf8ToUnicode(r.text, out.data(), out.size()), out.data());
        for (size_t i = 0; i < r.points.size(); i++)
            EXPECT_EQ(out[i], r.points[i]) << i;
        EXPECT_EQ(out[r.points.size()], 0);
    }
    uint16_t out[4];
    EXPECT_EQ(Utf8ToUnicode(nullptr, out, 4), nullptr);
    EXPECT_EQ(Utf8ToUnicode("a", nullptr, 4), nullptr);
}

TEST_F(LcdTest, AlignmentOffsetsAndClipping)
{
    // Box at x 10, 100 wide. "AB" is 8 dots wide.
    struct row {
        uint8_t align;
        const char *text;
        uint16_t w;
        int first, last;
    };
    const row rows[] = {
        {TEXT_ALIGN_LEFT, "AB", 100, 12, 19},        // x + 2
        {7, "AB", 100, 12, 19},                      // an unknown alignment is left
        {TEXT_ALIGN_CENTRE, "AB", 100, 57, 64},      // offset (100 - 8) / 2 = 46
        {TEXT_ALIGN_RIGHT, "AB", 100, 103, 110},     // ends at x + w
        {TEXT_ALIGN_CENTRE, "AAAAAAAA", 20, 12, 30}, // wider than the box: from x + 2, cut at x + w
        {TEXT_ALIGN_RIGHT, "AB", 8, 12, 18},         // exactly as wide: counts as too wide
        {TEXT_ALIGN_LEFT,
         "A\x01\xF0"
         "B",
         100, 12, 19}, // characters without a glyph take no room
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        SCOPED_TRACE(int(r.align));
        lcd_reset();
        TextAttr attr = {r.align, TEXT_NO_CURSOR, 0, 0};
        lcd_draw_text(&attr, 10, 40, r.w, 30, r.text, 24, 1);
        EXPECT_EQ(lcd_get_dot(uint16_t(r.first - 1), 40), 0);
        EXPECT_EQ(lcd_get_dot(uint16_t(r.first), 40), 1);
        EXPECT_EQ(lcd_get_dot(uint16_t(r.last), 40), 1);
        EXPECT_EQ(lcd_get_dot(uint16_t(r.last + 1), 40), 0);
        EXPECT_EQ(dots_in(0, 40, 271, 40), r.last - r.first + 1);        // row 0 of every glyph is full
        EXPECT_EQ(dots_in(0, 0, 271, 39) + dots_in(0, 43, 271, 479), 0); // top of the box, 3 rows
    }
    lcd_reset();
    TextAttr attr = {TEXT_ALIGN_LEFT, TEXT_NO_CURSOR, 0, 0};
    lcd_draw_text(&attr, 10, 40, 100, 30, "AB", 24, 0x02); // colour reduced to its lowest bit: clear
    lcd_draw_text(&attr, 10, 40, 100, 30, "AB", 12, 1);    // no font of size 12
    EXPECT_EQ(all_dots(), 0);
}

TEST_F(LcdTest, GlyphRowsStopAtTwoPastTheBoxHeight)
{
    TextAttr attr = {TEXT_ALIGN_LEFT, TEXT_NO_CURSOR, 0, 0};
    lcd_draw_text(&attr, 0, 100, 50, 3, "\xC4\x80", 24, 1); // U+0100, 10 rows high
    EXPECT_EQ(dots_in(2, 100, 3, 104), 10);                 // rows 0..4: h + 2
    EXPECT_EQ(all_dots(), 10);
}

TEST_F(LcdTest, CursorAndHighlight)
{
    // Cursor after "A" of "AB" at (10, 40) in a box 30 high: "A" takes advance 0..3.
    TextAttr attr = {TEXT_ALIGN_LEFT, 1, 1, 0};
    lcd_draw_text(&attr, 10, 40, 100, 30, "AB", 24, 1);
    EXPECT_EQ(dots_in(16, 40, 16, 69), 30); // x + offset + 4 + 1, rows y .. y + h - 1
    EXPECT_EQ(lcd_get_dot(16, 70), 0);
    EXPECT_EQ(dots_in(15, 43, 15, 69), 0);

    lcd_reset();
    attr = {TEXT_ALIGN_LEFT, 1, 0, 1}; // highlight, cursor not shown
    lcd_draw_text(&attr, 10, 40, 100, 30, "AB", 24, 1);
    // Columns x + 4 + 1 - k for k 0..3, rows y + 1 .. y + 24 - 2 are inverted.
    EXPECT_EQ(row_of(40, 11, 20), ".########."); // row y is not touched
    EXPECT_EQ(row_of(41, 11, 20), ".#.##..#.."); // A's row 1 inverted, B's row 1 as drawn
    EXPECT_EQ(row_of(42, 11, 20), ".....####."); // A's full row 2 inverted off, B's stays
    EXPECT_EQ(row_of(50, 11, 20), ".####.....");
    EXPECT_EQ(row_of(62, 11, 20), ".####.....");
    EXPECT_EQ(row_of(63, 11, 20), "..........");
    EXPECT_EQ(dots_in(11, 40, 20, 70), 8 + 4 + 4 + 4 * 20);
}

TEST_F(LcdTest, ShowTextScrollsAnEditTextToKeepTheCursorInside)
{
    // 30 characters of 4 dots in a box 40 wide, cursor at 20: characters 11..20 are exactly 40 wide,
    // so the first 12 scroll away and the cursor drops to 8.
    const char *text = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
    TextAttr attr = {TEXT_ALIGN_LEFT, 20, 1, 0};
    EXPECT_EQ(lcd_show_text(&attr, 0, 0, 40, 30, text, 24, 1), 0);
    EXPECT_EQ(attr.cursor, 8);
    // The first glyph drawn is 'M' (0x4D): its row-1 dot is at column 0x4D % 4 = 1, drawn at 2 + 1.
    EXPECT_EQ(row_of(1, 0, 6), "...#...");
    EXPECT_EQ(dots_in(34, 3, 34, 29), 27); // cursor at 2 + 8 * 4 = 34
    EXPECT_EQ(row_of(0, 0, 41), "..#######################################.");

    struct row {
        uint8_t cursor;
        uint16_t w;
        uint8_t lowered;
    };
    const row rows[] = {
        {5, 40, 5}, // the text up to the cursor fits: no scroll
        {9, 40, 8}, // characters 0..9 are exactly 40 wide: i = 0, one scrolls
        {TEXT_NO_CURSOR, 40, TEXT_NO_CURSOR},
        {200, 40, 200 - 21}, // a cursor past the end measures from the text's end
    };
    for (const row &r : rows) {
        SCOPED_TRACE(int(r.cursor));
        lcd_reset();
        TextAttr a = {TEXT_ALIGN_LEFT, r.cursor, 0, 0};
        lcd_show_text(&a, 0, 0, r.w, 30, text, 24, 1);
        EXPECT_EQ(a.cursor, r.lowered);
    }
}

TEST_F(LcdTest, ScreenShotTurnsTheFrameBackAndSurvivesPng)
{
    EXPECT_EQ(lcd_put_pixel(5, 7, lcd_background_layer, 0xF800), 0);   // red
    EXPECT_EQ(lcd_put_pixel(271, 0, lcd_background_layer, 0x07E0), 0); // green
    lcd_draw_dot(0, 479, 1);
    std::vector<uint8_t> fb(LCD_FRAME_BYTES), shot(LCD_FRAME_BYTES, 0xAA);
    lcd_compose_frame(fb.data());
    ASSERT_EQ(picture_from_framebuffer(fb.data(), fb.size(), shot.data()), 0);
    EXPECT_EQ(pixel(shot, (7 * 272 + 5) * 2), 0xF800);
    EXPECT_EQ(pixel(shot, 271 * 2), 0x07E0);
    EXPECT_EQ(pixel(shot, (479 * 272) * 2), 0xFFFF);
    EXPECT_EQ(pixel(shot, 2), 0x0000);
    EXPECT_EQ(picture_from_framebuffer(fb.data(), fb.size() - 1, shot.data()), -1);

    const std::string dir = temp_dir("lcdpng");
    ASSERT_FALSE(dir.empty());
    std::string png = dir + "/shot.png";
    ASSERT_EQ(picture_to_png(shot.data(), png.c_str()), 0);
    std::vector<uint8_t> back(LCD_FRAME_BYTES);
    ASSERT_EQ(picture_from_png(png.c_str(), back.data()), 0);
    EXPECT_EQ(pixel(back, (7 * 272 + 5) * 2), 0xF800);
    EXPECT_EQ(pixel(back, 271 * 2), 0x07E0);
    EXPECT_EQ(pixel(back, (479 * 272) * 2), 0xFFFF);
    EXPECT_EQ(pixel(back, 2), 0x0001); // opaque black must not turn transparent
    remove_tree(dir);
}

// ---- on the device's own paths, inside a device root --------------------------------------------------

namespace {

// Device roots for the display tests: the built fonts and pictures are put into /app/resources.
class DisplaySandboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sandbox::available()) GTEST_SKIP() << "no user namespaces here";
        sb_ = std::make_unique<sandbox>();
        std::string resources = std::string(UPGRADER_BINARY_DIR) + "/resources";
        std::filesystem::copy(resources, sb_->path("/app/resources"),
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
    }
    // Runs body in the root with fresh process-wide UI state and a log file at /tmp/ui.log.
    int run(const std::function<void()> &body)
    {
        return sb_->run([&] {
            display_reset();
            lcd_reset();
            font_reset();
            lang_reset();
            log_open("test", 7, LOG_TO_FILE, "/tmp/ui.log");
            body();
            log_close();
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
    }
    size_t device_log_count(const std::string &line) const
    {
        size_t n = 0;
        for (const std::string &l : sb_->device_log())
            n += l.rfind(line, 0) == 0;
        return n;
    }
    std::unique_ptr<sandbox> sb_;
};

} // namespace

TEST_F(DisplaySandboxTest, BacklightLevelsAndTheirCommands)
{
    ASSERT_EQ(run([&] {
                  struct row {
                      int level;
                      const char *duty;
                  };
                  const row rows[] = {{7, "64000\n"}, {5, "64000\n"}, {4, "32000\n"}, {3, "16000\n"},
                                      {2, "8000\n"},  {1, "4000\n"},  {0, "0\n"},     {-3, "0\n"}};
                  for (const row &r : rows) {
                      SCOPED_TRACE(r.level);
                      std::ofstream("/sys/class/pwm/pwmchip0/pwm1/duty_cycle").flush();
                      EXPECT_EQ(backlight_set_level(r.level), 0);
                      EXPECT_EQ(file_text("/sys/class/pwm/pwmchip0/pwm1/duty_cycle"), r.duty);
                      EXPECT_EQ(file_text("/sys/class/pwm/pwmchip0/pwm1/period"), "80000\n");
                      EXPECT_EQ(file_text("/sys/class/pwm/pwmchip0/pwm1/enable"), "1\n");
                  }
              }),
              0);
}

TEST_F(DisplaySandboxTest, PwmExportRunsOnlyOnce)
{
    ASSERT_EQ(run([&] {
                  backlight_set_level(2);
                  EXPECT_EQ(file_text("/sys/class/pwm/pwmchip0/export"), "1\n");
                  std::ofstream("/sys/class/pwm/pwmchip0/export") << "untouched";
                  std::ofstream("/sys/class/pwm/pwmchip0/pwm1/enable") << "0\n";
                  backlight_set_level(3);
                  EXPECT_EQ(file_text("/sys/class/pwm/pwmchip0/export"), "untouched");
                  EXPECT_EQ(file_text("/sys/class/pwm/pwmchip0/pwm1/enable"), "1\n"); // written by every call
                  EXPECT_EQ(file_text("/sys/class/pwm/pwmchip0/pwm1/duty_cycle"), "16000\n");
              }),
              0);
}

// The commands reach the PWM files in their order: the export once, then period, duty cycle and
// enable at every call, each finished before the call returns.
TEST_F(DisplaySandboxTest, BacklightCommandsReachThePwmFilesInOrder)
{
    ASSERT_EQ(run([&] {
                  int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
                  ASSERT_GE(in, 0);
                  int chip = inotify_add_watch(in, "/sys/class/pwm/pwmchip0", IN_CLOSE_WRITE);
                  int pwm1 = inotify_add_watch(in, "/sys/class/pwm/pwmchip0/pwm1", IN_CLOSE_WRITE);
                  ASSERT_GE(chip, 0);
                  ASSERT_GE(pwm1, 0);
                  backlight_set_level(4);
                  backlight_set_level(1);
                  std::vector<std::string> written;
                  alignas(inotify_event) char buf[4096];
                  ssize_t n;
                  while ((n = read(in, buf, sizeof buf)) > 0)
                      for (char *p = buf; p < buf + n;) {
                          const inotify_event *e = reinterpret_cast<const inotify_event *>(p);
                          if (e->len) written.push_back(std::string(e->wd == chip ? "" : "pwm1/") + e->name);
                          p += sizeof *e + e->len;
                      }
                  close(in);
                  const std::vector<std::string> want = {"export",      "pwm1/period", "pwm1/duty_cycle",
                                                         "pwm1/enable", "pwm1/period", "pwm1/duty_cycle",
                                                         "pwm1/enable"};
                  EXPECT_EQ(written, want);
                  EXPECT_EQ(file_text("/sys/class/pwm/pwmchip0/pwm1/duty_cycle"), "4000\n");
              }),
              0);
}

// One shell serves every call; one that died is replaced, and the commands of the call that found it
// dead still arrive. A forked child starts a shell of its own rather than talk to its parent's.
TEST_F(DisplaySandboxTest, BacklightShellIsKeptReplacedAndNotShared)
{
    ASSERT_EQ(run([&] {
                  backlight_set_level(1);
                  const pid_t first = command_shell_pid();
                  ASSERT_GT(first, 0);
                  backlight_set_level(2);
                  EXPECT_EQ(command_shell_pid(), first);

                  ASSERT_EQ(kill(first, SIGKILL), 0);
                  backlight_set_level(3);
                  EXPECT_EQ(file_text("/sys/class/pwm/pwmchip0/pwm1/duty_cycle"), "16000\n");
                  backlight_set_level(4);
                  const pid_t second = command_shell_pid();
                  EXPECT_GT(second, 0);
                  EXPECT_NE(second, first);
                  EXPECT_EQ(file_text("/sys/class/pwm/pwmchip0/pwm1/duty_cycle"), "32000\n");

                  fflush(nullptr);
                  pid_t child = fork();
                  ASSERT_GE(child, 0);
                  if (child == 0) {
                      bool own = command_shell_pid() == -1;
                      backlight_set_level(5);
                      own = own && command_shell_pid() > 0 && command_shell_pid() != second;
                      bool arrived = file_text("/sys/class/pwm/pwmchip0/pwm1/duty_cycle") == "64000\n";
                      _exit(own && arrived ? 0 : 1);
                  }
                  int status = -1;
                  ASSERT_EQ(waitpid(child, &status, 0), child);
                  EXPECT_EQ(status, 0);
                  backlight_set_level(0);
                  EXPECT_EQ(command_shell_pid(), second);
                  EXPECT_EQ(file_text("/sys/class/pwm/pwmchip0/pwm1/duty_cycle"), "0\n");
              }),
              0);
}

TEST_F(DisplaySandboxTest, RefreshExemptions)
{
    auto id = [](int model, int sixth) {
        return std::to_string(model) + ".1.2.3.4." + std::to_string(sixth) + ".6.7\n";
    };
    struct row {
        std::string id;
        bool refreshed;
    };
    const row rows[] = {
        {id(MODEL_DEFAULT, 0), false},
        {id(MODEL_TW5, 3), false},
        {id(MODEL_TW7, 3), false},
        {id(MODEL_TW5, 2), true},
        {id(MODEL_PAIR1, 3), true},
        {std::to_string(MODEL_DEFAULT) + ".1.2\n", true}, // only three numbers
        {"", true},                                       // an empty file: read again next time
    };
    ASSERT_EQ(run([&] {
                  for (const row &r : rows) {
                      SCOPED_TRACE(r.id);
                      display_reset();
                      std::ofstream("/tmp/tmp_device_id") << r.id;
                      std::string before = file_text("/var/log/devsim/devices.log");
                      EXPECT_EQ(glcd_refresh(), 0);
                      std::string added = file_text("/var/log/devsim/devices.log").substr(before.size());
                      EXPECT_EQ(added.find("fb0 refresh") != std::string::npos, r.refreshed) << added;
                  }
              }),
              0);
}

TEST_F(DisplaySandboxTest, IdentifierFileIsReadOnceItExists)
{
    std::string exempt = std::to_string(MODEL_DEFAULT) + ".0.0.0.0.0.0.0";
    ASSERT_EQ(run([&] {
                  unlink("/tmp/tmp_device_id");
                  EXPECT_EQ(glcd_refresh(), 0);
                  EXPECT_EQ(glcd_refresh(), 0);
                  std::ofstream("/tmp/tmp_device_id") << exempt;
                  EXPECT_EQ(glcd_refresh(), 0); // read now: exempt
                  std::ofstream("/tmp/tmp_device_id") << "1.1.1.1.1.1.1.1";
                  EXPECT_EQ(glcd_refresh(), 0); // never read again
              }),
              0);
    EXPECT_EQ(device_log_count("fb0 refresh"), 2u);
}

TEST_F(DisplaySandboxTest, InitMapsOnceAndRefusesASmallFramebuffer)
{
    ASSERT_EQ(run([&] {
                  EXPECT_EQ(lcd_init(), 0);
                  EXPECT_NE(lcd_fb, nullptr);
                  EXPECT_EQ(lcd_init(), 0);
                  EXPECT_NE(FontGetGlyph('A', 24), nullptr);
                  EXPECT_NE(lcd_main_picture[0] | lcd_main_picture[1], 0);
                  EXPECT_NE(lcd_progress_picture[0] | lcd_progress_picture[1], 0);
              }),
              0);
    EXPECT_EQ(device_log_count("fb0 getfix"), 1u);
    EXPECT_EQ(device_log_count("fb0 getvar"), 1u);
    std::string log = sb_->read("/tmp/ui.log");
    EXPECT_NE(log.find("FontInit m_pFontListHeader is not NULL!"), std::string::npos);

    ASSERT_EQ(truncate(sb_->path("/dev/fb0").c_str(), 4096), 0);
    ASSERT_EQ(run([&] {
                  EXPECT_EQ(lcd_init(), -1);
                  EXPECT_EQ(lcd_fb, nullptr);
                  EXPECT_EQ(m_pFontListHeader, nullptr); // nothing loads without a display
              }),
              0);
    log = sb_->read("/tmp/ui.log");
    EXPECT_NE(log.find("fb_open: framebuffer memory of 4096 bytes is below one frame"), std::string::npos);
    EXPECT_NE(log.find("Unable to mmap framebuffer"), std::string::npos);

    ASSERT_EQ(unlink(sb_->path("/dev/fb0").c_str()), 0);
    ASSERT_EQ(run([&] {
                  EXPECT_EQ(lcd_init(), -1);
                  EXPECT_EQ(glcd_refresh(), -1);
                  EXPECT_EQ(lcd_flush(), -1); // no frame, but backlight and refresh still run
                  EXPECT_EQ(file_text("/sys/class/pwm/pwmchip0/pwm1/duty_cycle"), "32000\n");
              }),
              0);
    log = sb_->read("/tmp/ui.log");
    EXPECT_NE(log.find("Error opening /dev/fb0"), std::string::npos);
    EXPECT_NE(log.find("open glcd refresh procfs device failed."), std::string::npos);
}

TEST_F(DisplaySandboxTest, FlushedScreenShotShowsTheDrawing)
{
    ASSERT_EQ(run([&] {
                  ASSERT_EQ(lcd_init(), 0);
                  lcd_draw_picture(lcd_main_picture);
                  TextAttr centred = {TEXT_ALIGN_CENTRE, TEXT_NO_CURSOR, 0, 0};
                  lcd_draw_text(&centred, 0, 0, 272, 30, "Upgrade Status", 24, 1);
                  lcd_fill_rect(35, 324, 202, 20, 1);
                  EXPECT_EQ(lcd_flush(), 0);
              }),
              0);
    EXPECT_EQ(device_log_count("fb0 refresh"), 1u);
    EXPECT_EQ(sb_->read("/sys/class/pwm/pwmchip0/pwm1/duty_cycle"), "32000\n");

    std::string fb = file_text(sb_->path("/dev/fb0"));
    ASSERT_EQ(fb.size(), LCD_FRAME_BYTES);
    std::vector<uint8_t> shot(LCD_FRAME_BYTES), main_picture(LCD_FRAME_BYTES);
    ASSERT_EQ(picture_from_framebuffer(reinterpret_cast<const uint8_t *>(fb.data()), fb.size(), shot.data()),
              0);
    ASSERT_EQ(
        picture_read_raw((std::string(UPGRADER_BINARY_DIR) + "/resources/Pictures/MainMenuGnd.bin").c_str(),
                         main_picture.data()),
        0);
    auto at = [](const std::vector<uint8_t> &p, int x, int y) { return pixel(p, size_t(y * 272 + x) * 2); };
    // The bar is solid; around it, and where the title's glyphs leave gaps, the picture shows.
    for (int y = 324; y < 344; y++)
        for (int x = 35; x < 237; x++)
            ASSERT_EQ(at(shot, x, y), 0xFFFF) << x << "," << y;
    EXPECT_EQ(at(shot, 34, 330), at(main_picture, 34, 330));
    EXPECT_EQ(at(shot, 100, 400), at(main_picture, 100, 400));
    int title_dots = 0, title_picture = 0;
    for (int y = 0; y < 30; y++)
        for (int x = 0; x < 272; x++) {
            title_dots += at(shot, x, y) == 0xFFFF;
            title_picture += at(shot, x, y) == at(main_picture, x, y);
        }
    EXPECT_GT(title_dots, 100);
    EXPECT_EQ(title_dots + title_picture, 30 * 272);
    // Left for a person to look at.
    std::string png = std::string(UPGRADER_BINARY_DIR) + "/tests/lcd_flush_shot.png";
    EXPECT_EQ(picture_to_png(shot.data(), png.c_str()), 0);
}

TEST_F(DisplaySandboxTest, KeypadLedRequestPassesTheValue)
{
    sb_->write("/dev/kpad_led", "");
    ASSERT_EQ(run([&] { EXPECT_EQ(kpad_led_set(5), 0); }), 0);
    EXPECT_EQ(device_log_count("kpad_led 0x5"), 1u);
    ASSERT_EQ(unlink(sb_->path("/dev/kpad_led").c_str()), 0);
    ASSERT_EQ(run([&] { EXPECT_EQ(kpad_led_set(5), -1); }), 0);
}
