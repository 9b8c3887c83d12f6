#pragma once
// A fixture for the screen and text-entry suites: the tree's default fonts and pictures loaded into the
// process-wide UI state, frames composed in memory instead of the machine's framebuffer, and keys from
// a script instead of the machine's input device.

#include "basicUI/edit.h"
#include "basicUI/font.h"
#include "basicUI/form.h"
#include "basicUI/kpad.h"
#include "basicUI/lang.h"
#include "basicUI/lcd.h"
#include "libipc/log.h"
#include "tools/mkpicture/picture.h"

#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

class UiTest : public ::testing::Test {
public: // the helpers are used by free functions of the suites too
    void SetUp() override
    {
        dir_ = temp_dir("uitest");
        ASSERT_FALSE(dir_.empty());
        log_path_ = dir_ + "/log.txt";
        log_open("test", 7, LOG_TO_FILE, log_path_.c_str());
        lcd_reset();
        lang_reset();
        font_reset();
        form_context_reset();
        // The loader takes a folder whose path, with the file name, fits 64 bytes, as the device's own
        // does; a checkout's path may not: the built fonts go in through a link at a short fixed path.
        const std::string fonts = dir_ + "/Font";
        ASSERT_EQ(symlink(UPGRADER_BINARY_DIR "/resources/Font", fonts.c_str()), 0);
        font_init_from((fonts + "/").c_str());
        ASSERT_NE(m_pFontListHeader, nullptr) << "the default size-24 font is built with the tree";
        lcd_load_picture(lcd_main_picture, UPGRADER_BINARY_DIR "/resources/Pictures/MainMenuGnd.bin");
        lcd_load_picture(lcd_progress_picture, UPGRADER_BINARY_DIR "/resources/Pictures/Upgrading.bin");
        memset(frame_, 0, sizeof frame_);
        flushes_ = 0;
        form_flush = memory_flush;
        form_key_source = script_key;
        form_tick_turns = 0;
        script_.clear();
        script_at_ = 0;
        on_turn_ = nullptr;
        script_ran_out_ = false;
        setenv("DEVSIM_TIME_SCALE", "0", 1); // the key loop's 50 ms polls take no time
        kpad_last_key.store(0);
    }
    void TearDown() override
    {
        form_flush = lcd_flush;
        form_key_source = kpad_get_key;
        log_close();
        font_reset();
        lang_reset();
        ASSERT_TRUE(remove_tree(dir_));
    }

    // ---- frames -------------------------------------------------------------------------------------

    static int memory_flush(void)
    {
        lcd_compose_frame(frame_);
        flushes_++;
        return 0;
    }

    // The dots of row y from x0 to x1 as '#' (set) and '.' (clear).
    static std::string row_dots(int y, int x0, int x1)
    {
        std::string s;
        for (int x = x0; x <= x1; x++)
            s += lcd_get_dot(static_cast<uint16_t>(x), static_cast<uint16_t>(y)) ? '#' : '.';
        return s;
    }

    static std::vector<uint8_t> rows_of_layer(int y0, int y1)
    {
        return std::vector<uint8_t>(lcd_dot_layer + y0 * LCD_WIDTH / 8,
                                    lcd_dot_layer + (y1 + 1) * LCD_WIDTH / 8);
    }

    static bool all_clear(int x0, int y0, int x1, int y1)
    {
        for (int y = y0; y <= y1; y++)
            for (int x = x0; x <= x1; x++)
                if (lcd_get_dot(static_cast<uint16_t>(x), static_cast<uint16_t>(y))) return false;
        return true;
    }

    // Whether the dots of columns cx0..cx1, rows cy0..cy1 are those of the box (x, y, w, h) cleared and
    // text written into it with the given alignment (the layer's own text routine as the reference).
    static bool area_shows(int x, int y, int w, int h, uint8_t align, const char *text, int cx0, int cy0,
                           int cx1, int cy1)
    {
        const TextAttr attr = {align, TEXT_NO_CURSOR, 0, 0};
        return area_shows_attr(attr, x, y, w, h, text, cx0, cy0, cx1, cy1);
    }
    // The same with the cursor and highlight that attr gives.
    static bool area_shows_attr(const TextAttr &attr, int x, int y, int w, int h, const char *text, int cx0,
                                int cy0, int cx1, int cy1)
    {
        std::vector<uint8_t> drawn(lcd_dot_layer, lcd_dot_layer + LCD_FRAME_BYTES);
        lcd_fill_rect(static_cast<uint16_t>(x), static_cast<uint16_t>(y), static_cast<uint16_t>(w),
                      static_cast<uint16_t>(h), 0);
        lcd_draw_text(&attr, static_cast<uint16_t>(x), static_cast<uint16_t>(y), static_cast<uint16_t>(w),
                      static_cast<uint16_t>(h), text, 24, 1);
        std::vector<uint8_t> expected(lcd_dot_layer, lcd_dot_layer + LCD_FRAME_BYTES);
        memcpy(lcd_dot_layer, drawn.data(), LCD_FRAME_BYTES);
        for (int yy = cy0; yy <= cy1; yy++)
            for (int xx = cx0; xx <= cx1; xx++) {
                size_t k = static_cast<size_t>(yy) * LCD_WIDTH + static_cast<size_t>(xx);
                if (((drawn[k / 8] ^ expected[k / 8]) >> (k % 8)) & 1) return false;
            }
        return true;
    }
    // The whole box.
    static bool box_shows(int x, int y, int w, int h, uint8_t align, const char *text)
    {
        return area_shows(x, y, w, h, align, text, x, y, x + w - 1, y + h - 1);
    }

    // Writes the last composed frame as a PNG under the build folder's screens/, for people to look at.
    static void save_png(const char *name)
    {
        std::string folder = UPGRADER_BINARY_DIR "/screens";
        mkdir(folder.c_str(), 0755);
        std::vector<uint8_t> raw(PICTURE_BYTES);
        ASSERT_EQ(picture_from_framebuffer(frame_, sizeof frame_, raw.data()), 0);
        ASSERT_EQ(picture_to_png(raw.data(), (folder + "/" + name + ".png").c_str()), 0);
    }

    // ---- keys ---------------------------------------------------------------------------------------

    // One turn of the key loop per entry: a key code, or 0 for a turn without key. A script that runs
    // out cancels the form so that a broken test ends.
    static int script_key(void)
    {
        if (on_turn_) on_turn_(script_at_ + 1);
        if (script_at_ >= script_.size()) {
            script_ran_out_ = true;
            return KEY_CANCEL;
        }
        return script_[script_at_++];
    }
    static void keys(std::vector<int> codes)
    {
        script_ = std::move(codes);
        script_at_ = 0;
    }
    // n turns without a key.
    static std::vector<int> idle(size_t n) { return std::vector<int>(n, 0); }

    std::string log_text() const
    {
        std::ifstream in(log_path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void translate(const std::string &file_text) { lang_parse(file_text.data(), file_text.size()); }

    std::string dir_, log_path_;
    static inline uint8_t frame_[LCD_FRAME_BYTES];
    static inline int flushes_ = 0;
    static inline std::vector<int> script_;
    static inline size_t script_at_ = 0;
    static inline bool script_ran_out_ = false;
    static inline std::function<void(size_t turn)> on_turn_;
};

// Joins key scripts.
inline std::vector<int> operator+(std::vector<int> a, const std::vector<int> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
