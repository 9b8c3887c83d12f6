// The screens and the user form as the device runs them, inside a device root: the handle's Init opens
// /dev/fb0 and loads the resources under /app/resources, frames land in the framebuffer file, and keys
// come through the input FIFO and the keypad reader.
#include "basicUI/basicui.h"
#include "basicUI/display.h"
#include "basicUI/edit.h"
#include "basicUI/font.h"
#include "basicUI/form.h"
#include "basicUI/kpad.h"
#include "basicUI/lang.h"
#include "basicUI/lcd.h"
#include "libipc/log.h"
#include "tests/support/sandbox.h"
#include "tests/support/ui_process.h"
#include "tools/mkpicture/picture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

#define NEED_SANDBOX()                                                                                       \
    do {                                                                                                     \
        if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";                               \
    } while (0)

// What the panel shows, as the portrait screen: read from the framebuffer file itself.
std::vector<uint8_t> panel(void)
{
    std::vector<uint8_t> fb(LCD_FRAME_BYTES), raw(PICTURE_BYTES);
    std::ifstream in("/dev/fb0", std::ios::binary);
    in.read(reinterpret_cast<char *>(fb.data()), static_cast<std::streamsize>(fb.size()));
    EXPECT_EQ(picture_from_framebuffer(fb.data(), fb.size(), raw.data()), 0);
    return raw;
}

bool white(const std::vector<uint8_t> &raw, int x, int y)
{
    size_t o = (static_cast<size_t>(y) * LCD_WIDTH + static_cast<size_t>(x)) * 2;
    return raw[o] == 0xFF && raw[o + 1] == 0xFF;
}

// The panel shows every drawn dot white and nothing else white (the pictures have no white pixel).
int dots_differing_from_panel(const std::vector<uint8_t> &raw)
{
    int differ = 0;
    for (int y = 0; y < LCD_HEIGHT; y++)
        for (int x = 0; x < LCD_WIDTH; x++)
            if (white(raw, x, y) != (lcd_get_dot(static_cast<uint16_t>(x), static_cast<uint16_t>(y)) == 1))
                differ++;
    return differ;
}

// Row 333 of the bar on the panel from column 34 to 237, '#' for white.
std::string panel_bar_row(const std::vector<uint8_t> &raw)
{
    std::string s;
    for (int x = 34; x <= 237; x++)
        s += white(raw, x, 333) ? '#' : '.';
    return s;
}

std::string bar_row(int n)
{
    return ".#." + std::string(n, '#') + std::string(198 - n, '.') + ".#.";
}

void save_panel_png(const char *inside_path)
{
    std::vector<uint8_t> raw = panel();
    EXPECT_EQ(picture_to_png(raw.data(), inside_path), 0) << inside_path;
}

void copy_out(const sandbox &sb, const std::string &inside, const std::string &name)
{
    std::string folder = UPGRADER_BINARY_DIR "/screens/device";
    mkdir(UPGRADER_BINARY_DIR "/screens", 0755);
    mkdir(folder.c_str(), 0755);
    std::ifstream in(sb.path(inside), std::ios::binary);
    ASSERT_TRUE(in.good()) << inside;
    std::ofstream(folder + "/" + name, std::ios::binary) << in.rdbuf();
}

bool has_line(const std::vector<std::string> &lines, const std::string &text)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

} // namespace

TEST(UiOnDevice, ScreensReachThePanel)
{
    NEED_SANDBOX();
    sandbox sb;
    EXPECT_EQ(sb.run_test([]() {
        ui_fresh_process("upgrader");
        BasicUI ui;
        ASSERT_EQ(ui.Init(), 0);
        ui.PrintVersion();
        ASSERT_NE(m_pFontListHeader, nullptr) << "fonts from /app/resources/Font/";

        struct row {
            int percent, fill;
        };
        for (const row &r :
             {row{15, 29}, row{100, 198}, row{150, 198}, row{0, 0}, row{-5, 0}, row{57, 112}}) {
            SCOPED_TRACE(r.percent);
            ui.ShowUpgradingProgress(r.percent);
            std::vector<uint8_t> raw = panel();
            EXPECT_EQ(panel_bar_row(raw), bar_row(r.fill));
            EXPECT_EQ(dots_differing_from_panel(raw), 0);
            if (r.percent == 15) save_panel_png("/tmp/progress_15.png");
        }
        save_panel_png("/tmp/progress_57.png");

        ui.ShowUpgradingFailedInfo("Rom check Failed!", -95);
        std::vector<uint8_t> raw = panel();
        EXPECT_EQ(dots_differing_from_panel(raw), 0);
        EXPECT_EQ(panel_bar_row(raw), bar_row(112)); // the bar stays under the status screen
        save_panel_png("/tmp/failure.png");
        ui.ShowMessage("Rebooting...");
        EXPECT_EQ(dots_differing_from_panel(panel()), 0);
        save_panel_png("/tmp/rebooting.png");

        // The countdown is another run's failure exit: from a fresh process, after the progress screen.
        ui_fresh_process("upgrader");
        ASSERT_EQ(ui.Init(), 0);
        ui.ShowUpgradingProgress(57);
        ui.ShowUpgradingAutop2FailedInfoWithID(-199, 60);
        EXPECT_EQ(dots_differing_from_panel(panel()), 0);
        save_panel_png("/tmp/countdown.png");
    }),
              0);

    for (const char *name : {"progress_15", "progress_57", "failure", "rebooting", "countdown"})
        copy_out(sb, std::string("/tmp/") + name + ".png", std::string(name) + ".png");
    std::vector<std::string> log = sb.syslog_lines();
    EXPECT_TRUE(has_line(log, "Init basicUI, Version 2.0.0.11, Build at "));
    EXPECT_TRUE(has_line(log, "Do ShowUpgradingFailedInfo"));
    EXPECT_TRUE(has_line(log, "Do ShowUpgradingAutop2FailedInfoWithID"));
    // One refresh request per screen drawn.
    std::vector<std::string> devices = sb.device_log();
    EXPECT_EQ(std::count_if(devices.begin(), devices.end(),
                            [](const std::string &l) { return l.find("refresh") != std::string::npos; }),
              10);
}

namespace {

// Keys written into the input FIFO one at a time: each waits until the form's key loop has taken the
// one before, since the keypad keeps only the last press.
std::mutex taken_lock;
std::condition_variable taken_changed;
size_t keys_taken = 0;

int counted_key(void)
{
    int key = kpad_get_key();
    if (key != 0) {
        std::lock_guard hold(taken_lock);
        keys_taken++;
        taken_changed.notify_all();
    }
    return key;
}

void write_event(int fd, uint16_t code, int32_t value)
{
    kpad_event ev = {0, 0, 1, code, value};
    ASSERT_EQ(write(fd, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
}

void press_keys(std::vector<int> codes)
{
    int fd = open(KPAD_DEVICE, O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (size_t i = 0; i < codes.size(); i++) {
        write_event(fd, static_cast<uint16_t>(codes[i]), 1);
        write_event(fd, static_cast<uint16_t>(codes[i]), 0);
        std::unique_lock hold(taken_lock);
        taken_changed.wait(hold, [&] { return keys_taken == i + 1; });
    }
    close(fd);
}

// The user form over keys through the FIFO. Only keys whose result does not hang on the ticks between
// them: every character is settled by a cursor key before the next.
int user_form_with_keys(std::vector<int> codes, char *user, size_t user_len, char *password,
                        size_t password_len)
{
    keys_taken = 0;
    form_key_source = counted_key;
    BasicUI ui;
    std::thread keypad(press_keys, std::move(codes));
    int rc = ui.OpenUserSetting(user, user_len, password, password_len);
    keypad.join();
    return rc;
}

} // namespace

TEST(UiOnDevice, UserFormTakesKeysFromTheInputDevice)
{
    NEED_SANDBOX();
    sandbox_options opts;
    opts.timeout_s = 60;
    sandbox sb(opts);
    EXPECT_EQ(sb.run_test([]() {
        ui_fresh_process("upgrader");
        BasicUI ui;
        ui.Init();
        char user[64], password[64];
        EXPECT_EQ(
            user_form_with_keys({2, KEY_RIGHT, 3, KEY_RIGHT, KEY_DOWN, KEY_MODE, 4, KEY_RIGHT, 5, KEY_OK_2},
                                user, sizeof user, password, sizeof password),
            1);
        EXPECT_STREQ(user, "ad");
        EXPECT_STREQ(password, "45");
        save_panel_png("/tmp/user_settings.png");

        memset(user, 'x', sizeof user);
        EXPECT_EQ(user_form_with_keys({7, KEY_RIGHT, KEY_UP, 8, KEY_CANCEL}, user, sizeof user, password,
                                      sizeof password),
                  2);
        EXPECT_EQ(std::string(user, sizeof user), std::string(sizeof user, '\0'));
        EXPECT_EQ(std::string(password, sizeof password), std::string(sizeof password, '\0'));
    }),
              0);
    copy_out(sb, "/tmp/user_settings.png", "user_settings.png");
    std::vector<std::string> log = sb.syslog_lines();
    EXPECT_TRUE(has_line(log, "KEY = 33"));
    EXPECT_TRUE(has_line(log, "KEY = 35"));
}
