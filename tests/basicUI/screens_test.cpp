#include "basicUI/basicui.h"
#include "tests/support/ui_fixture.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace {

class ScreensTest : public UiTest {
protected:
    BasicUI ui;
};

// The bar's rows: the outer bar is rows 324..343, the fill rows 326..341.
constexpr int BAR_TOP = 324, BAR_BOTTOM = 343, BAR_MID = 333;

// Row 333 of the bar from column 34 to 237 for a fill of n dots: clear, the outer frame, a clear dot,
// n fill dots from column 37, clear up to 235, the frame at 236, clear.
std::string bar_row(int n)
{
    return "." + std::string("#") + "." + std::string(n, '#') + std::string(198 - n, '.') + "." + "#" + ".";
}

} // namespace

TEST_F(ScreensTest, ProgressBarFillsByPercent)
{
    struct row {
        int percent;
        int fill;
    };
    const row rows[] = {{15, 29}, {57, 112}, {1, 1}, {99, 196}, {100, 198}, {150, 198}, {0, 0}, {-5, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.percent);
        EXPECT_EQ(ui.ShowUpgradingProgress(r.percent), 0);
        EXPECT_EQ(row_dots(BAR_MID, 34, 237), bar_row(r.fill));
        // The solid outer bar closes the frame at the top and bottom rows.
        EXPECT_EQ(row_dots(BAR_TOP, 34, 237), "." + std::string(202, '#') + ".");
        EXPECT_EQ(row_dots(BAR_BOTTOM, 34, 237), "." + std::string(202, '#') + ".");
        // The inner bar leaves a clear ring between frame and fill.
        EXPECT_EQ(row_dots(325, 36, 235), std::string(200, '.'));
        EXPECT_EQ(row_dots(342, 36, 235), std::string(200, '.'));
    }
}

TEST_F(ScreensTest, ProgressUsesTheProgressPictureAndFlushesOnce)
{
    ui.ShowUpgradingProgress(15);
    EXPECT_EQ(flushes_, 1);
    std::vector<uint8_t> raw(PICTURE_BYTES), picture(PICTURE_BYTES);
    ASSERT_EQ(picture_from_framebuffer(frame_, sizeof frame_, raw.data()), 0);
    ASSERT_EQ(picture_read_raw(UPGRADER_BINARY_DIR "/resources/Pictures/Upgrading.bin", picture.data()), 0);
    // Away from the bar the frame is the picture; on a fill dot it is white.
    size_t corner = (10 * 272 + 10) * 2, fill = (static_cast<size_t>(BAR_MID) * 272 + 40) * 2;
    EXPECT_EQ(raw[corner], picture[corner]);
    EXPECT_EQ(raw[corner + 1], picture[corner + 1]);
    EXPECT_EQ(raw[fill], 0xFF);
    EXPECT_EQ(raw[fill + 1], 0xFF);
}

// The built progress picture carries its caption in the card's rows above the bar, clear of the bar.
TEST_F(ScreensTest, ProgressScreenShowsTheCaptionOfItsPicture)
{
    ui.ShowUpgradingProgress(15);
    std::vector<uint8_t> raw(PICTURE_BYTES);
    ASSERT_EQ(picture_from_framebuffer(frame_, sizeof frame_, raw.data()), 0);
    std::vector<int> per_line(2, 0);
    int elsewhere = 0;
    for (int y = 0; y < PICTURE_HEIGHT; y++)
        for (int x = 0; x < PICTURE_WIDTH; x++) {
            size_t o = (static_cast<size_t>(y) * PICTURE_WIDTH + static_cast<size_t>(x)) * 2;
            if ((raw[o] | raw[o + 1] << 8) != PICTURE_CAPTION_COLOUR) continue;
            int line = (y - picture_caption_row(0, 2)) / PICTURE_CAPTION_PITCH;
            bool in_line = line >= 0 && line < 2 && y < picture_caption_row(line, 2) + 24;
            if (in_line && x >= PICTURE_CARD_LEFT && x < PICTURE_CARD_RIGHT)
                per_line[static_cast<size_t>(line)]++;
            else
                elsewhere++;
        }
    EXPECT_GT(per_line[0], 50) << "Upgrading...";
    EXPECT_GT(per_line[1], 100) << "Please do not power off";
    EXPECT_EQ(elsewhere, 0);
    EXPECT_LE(picture_caption_row(1, 2) + 24, BAR_TOP);
}

// Every text of the upgrader's screens, drawn as its screen draws it with the built default font, keeps
// all of its dots inside its box: nothing is cut at the box's right edge or wraps into the next row.
TEST_F(ScreensTest, BuiltFontFitsEveryTextInItsBox)
{
    struct row {
        int x, w;
        uint8_t align;
        const char *text;
    };
    const row rows[] = {
        {0, 52, TEXT_ALIGN_CENTRE, "Reboot"},
        {0, 52, TEXT_ALIGN_CENTRE, "Start"},
        {0, 272, TEXT_ALIGN_CENTRE, "Upgrade Status"},
        {0, 272, TEXT_ALIGN_CENTRE, "Upgrading Expansion Status"},
        {0, 272, TEXT_ALIGN_CENTRE, "Rebooting..."},
        {0, 272, TEXT_ALIGN_LEFT, "Rom check Failed!:-95"},
        {0, 272, TEXT_ALIGN_LEFT, "Pleace check ROM version!:-74"},
        {0, 272, TEXT_ALIGN_LEFT, "Burn Flash Failed!:-191"},
        {0, 272, TEXT_ALIGN_LEFT, "Upgrade failed:-199"},
        {0, 272, TEXT_ALIGN_LEFT, "Autoprovision failed,"},
        {0, 272, TEXT_ALIGN_LEFT, "Please check errors on web"},
        {0, 272, TEXT_ALIGN_LEFT, "Please check the ROM file!"},
        {0, 272, TEXT_ALIGN_LEFT, "Upgrading, Please wait..."},
        {0, 272, TEXT_ALIGN_LEFT, "60"},
    };
    const int y = 100;
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        int ink = 0; // the set bits of the text's glyphs: what a drawing that cuts nothing shows
        for (const char *c = r.text; *c; c++) {
            const uint8_t *g = FontGetGlyph(static_cast<uint8_t>(*c), 24);
            ASSERT_NE(g, nullptr);
            for (int gr = 0; gr < g[1]; gr++)
                for (int gc = 0; gc < g[0]; gc++)
                    ink += font_glyph_dot(g, gr, gc);
        }
        memset(lcd_dot_layer, 0, LCD_FRAME_BYTES);
        TextAttr attr = {r.align, TEXT_NO_CURSOR, 0, 0};
        lcd_draw_text(&attr, static_cast<uint16_t>(r.x), y, static_cast<uint16_t>(r.w), 30, r.text, 24, 1);
        int inside = 0;
        for (int yy = y; yy < y + 24; yy++)
            for (int xx = r.x; xx < r.x + r.w; xx++)
                inside += lcd_get_dot(static_cast<uint16_t>(xx), static_cast<uint16_t>(yy));
        EXPECT_EQ(inside, ink);
        // Text starts right of the box's first column; a dot there came from column 272 of the row above.
        EXPECT_TRUE(all_clear(r.x, y, r.x, y + 24)) << "ran into the next row";
    }
}

TEST_F(ScreensTest, FailureScreenShowsTextAndCode)
{
    ui.ShowUpgradingFailedInfo("Rom check Failed!", -95);
    EXPECT_TRUE(box_shows(0, 0, 272, 30, TEXT_ALIGN_CENTRE, "Upgrade Status"));
    EXPECT_TRUE(box_shows(0, 30, 272, 30, TEXT_ALIGN_LEFT, "Rom check Failed!:-95"));
    EXPECT_TRUE(box_shows(0, 450, 52, 30, TEXT_ALIGN_CENTRE, "Reboot"));
    EXPECT_TRUE(all_clear(0, 60, 271, 149)); // body lines 2 to 4 are empty
    EXPECT_NE(log_text().find("Do ShowUpgradingFailedInfo"), std::string::npos);

    ui.ShowUpgradingFailedInfo("Rom check Failed!", 0);
    EXPECT_TRUE(box_shows(0, 30, 272, 30, TEXT_ALIGN_LEFT, "Rom check Failed!"));
}

TEST_F(ScreensTest, FailureScreenTranslatesTitleTextAndButton)
{
    translate("Upgrade Status=Statut\r\nRom check Failed!=Echec ROM\r\nReboot=Relancer\r\n");
    ui.ShowUpgradingFailedInfo("rom check failed!", -95); // keys match ignoring case
    EXPECT_TRUE(box_shows(0, 0, 272, 30, TEXT_ALIGN_CENTRE, "Statut"));
    EXPECT_TRUE(box_shows(0, 30, 272, 30, TEXT_ALIGN_LEFT, "Echec ROM:-95"));
    EXPECT_TRUE(box_shows(0, 450, 52, 30, TEXT_ALIGN_CENTRE, "Relancer"));
}

TEST_F(ScreensTest, CountdownScreenLines)
{
    ui.ShowUpgradingAutop2FailedInfoWithID(-199, 60);
    EXPECT_TRUE(box_shows(0, 0, 272, 30, TEXT_ALIGN_CENTRE, "Upgrade Status"));
    EXPECT_TRUE(box_shows(0, 30, 272, 30, TEXT_ALIGN_LEFT, "Upgrade failed:-199"));
    EXPECT_TRUE(box_shows(0, 60, 272, 30, TEXT_ALIGN_LEFT, "Autoprovision failed,"));
    EXPECT_TRUE(box_shows(0, 90, 272, 30, TEXT_ALIGN_LEFT, "Please check errors on web"));
    EXPECT_TRUE(box_shows(0, 120, 272, 30, TEXT_ALIGN_LEFT, "60"));
    EXPECT_TRUE(box_shows(0, 450, 52, 30, TEXT_ALIGN_CENTRE, "Reboot"));
    EXPECT_NE(log_text().find("Do ShowUpgradingAutop2FailedInfoWithID"), std::string::npos);

    // Each second redraws the whole screen: the old number does not show through.
    ui.ShowUpgradingAutop2FailedInfoWithID(-199, 7);
    EXPECT_TRUE(box_shows(0, 120, 272, 30, TEXT_ALIGN_LEFT, "7"));
}

TEST_F(ScreensTest, TranslatedNumberLinesAreNeverFormats)
{
    // A language file is outside input: conversions other than the number stay as text.
    translate("Upgrade failed:%d=Echec %s:%d%n\r\n%d=reste %d s\r\n");
    ui.ShowUpgradingAutop2FailedInfoWithID(-199, 60);
    EXPECT_TRUE(box_shows(0, 30, 272, 30, TEXT_ALIGN_LEFT, "Echec %s:-199%n"));
    EXPECT_TRUE(box_shows(0, 120, 272, 30, TEXT_ALIGN_LEFT, "reste 60 s"));
}

TEST_F(ScreensTest, ExpansionScreens)
{
    struct line {
        int y;
        const char *text;
    };
    struct row {
        const char *name;
        std::function<void(BasicUI &)> show;
        std::vector<line> body;
        std::vector<line> buttons; // y is the button index 0..3
    };
    const row rows[] = {
        {"ShowUpgradingExtFailed",
         [](BasicUI &u) { u.ShowUpgradingExtFailed(); },
         {{30, "Upgrade Expansion failed,"}, {60, "Please check the ROM file!"}},
         {{0, "Reboot"}}},
        {"ShowUpgradingExtInfo",
         [](BasicUI &u) { u.ShowUpgradingExtInfo(3); },
         {{60, "Please connect Expansion.."}, {90, "Upgraded count:3"}, {120, "Upgrading, Please wait..."}},
         {}},
        {"ShowUpgradedExtInfo",
         [](BasicUI &u) { u.ShowUpgradedExtInfo(12); },
         {{60, "Please connect Expansion.."}, {90, "Upgraded count:12"}},
         {{0, "Start"}, {3, "Reboot"}}},
    };
    const int button_x[] = {0, 54, 108, 190}, button_w[] = {52, 52, 80, 80};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        lcd_reset();
        r.show(ui);
        EXPECT_TRUE(box_shows(0, 0, 272, 30, TEXT_ALIGN_CENTRE, "Upgrading Expansion Status"));
        for (const line &l : r.body)
            EXPECT_TRUE(box_shows(0, l.y, 272, 30, TEXT_ALIGN_LEFT, l.text)) << l.text;
        bool used[4] = {};
        for (const line &b : r.buttons) {
            used[b.y] = true;
            EXPECT_TRUE(box_shows(button_x[b.y], 450, button_w[b.y], 30, TEXT_ALIGN_CENTRE, b.text))
                << b.text;
        }
        for (int b = 0; b < 4; b++)
            if (!used[b]) {
                EXPECT_TRUE(all_clear(button_x[b], 450, button_x[b] + button_w[b] - 1, 479));
            }
        EXPECT_NE(log_text().find(std::string("Do ") + r.name), std::string::npos);
    }
}

TEST_F(ScreensTest, StatusScreenLeavesTheProgressBarInPlace)
{
    ui.ShowUpgradingProgress(57);
    std::vector<uint8_t> bar = rows_of_layer(BAR_TOP, BAR_BOTTOM);
    ui.ShowUpgradingFailedInfo("Rom check Failed!", -95);
    EXPECT_EQ(rows_of_layer(BAR_TOP, BAR_BOTTOM), bar);
    EXPECT_EQ(row_dots(BAR_MID, 34, 237), bar_row(112));
}

TEST_F(ScreensTest, InfoScreenUsesFiveTextsCentredAndNoButtons)
{
    ui.ShowUpgradingFailedInfo("Rom check Failed!", -95); // leaves a Reboot button to be cleared
    const char *texts[] = {"Title", "one", "two", "three", "four", "five", "six"};
    ui.ShowInfo(texts, 7);
    EXPECT_TRUE(box_shows(0, 0, 272, 30, TEXT_ALIGN_CENTRE, "Title"));
    EXPECT_TRUE(box_shows(0, 30, 272, 30, TEXT_ALIGN_CENTRE, "one"));
    EXPECT_TRUE(box_shows(0, 60, 272, 30, TEXT_ALIGN_CENTRE, "two"));
    EXPECT_TRUE(box_shows(0, 90, 272, 30, TEXT_ALIGN_CENTRE, "three"));
    EXPECT_TRUE(box_shows(0, 120, 272, 30, TEXT_ALIGN_CENTRE, "four"));
    EXPECT_TRUE(all_clear(0, 150, 271, 479)); // neither "five" nor "six", and the button row cleared
}

TEST_F(ScreensTest, InfoScreenRefusesMissingTexts)
{
    const char *texts[] = {"Title"};
    ui.ShowInfo(texts, 0);
    ui.ShowInfo(nullptr, 3);
    ui.ShowInfo(texts, -1);
    EXPECT_EQ(flushes_, 0);
    EXPECT_TRUE(all_clear(0, 0, 271, 479));
    std::string log = log_text();
    size_t first = log.find("ShowInfo: invalid params.");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("ShowInfo: invalid params.", first + 1), std::string::npos);
}

TEST_F(ScreensTest, InfoScreenWipesTheBarAfterAFailedDownload)
{
    struct row {
        const char *lang;
        const char *second_body_line;
        bool wiped;
    };
    const row rows[] = {
        {"", "Download Firmware Failed!", true},
        {"", "Check the network", false},
        {"", "", false},
        {"Download Firmware Failed=Echec\r\n", "Echec du reseau", true}, // the translation is sought
        {"Download Firmware Failed=Echec\r\n", "Download Firmware Failed!",
         false},                                                        // English no longer matches
        {"Bad net=Download Firmware Failed here\r\n", "Bad net", true}, // in the translated line
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.second_body_line);
        lang_reset();
        translate(r.lang);
        ui.ShowUpgradingProgress(57);
        const char *texts[] = {"Upgrade Status", "one", r.second_body_line};
        ui.ShowInfo(texts, 3);
        if (r.wiped) {
            EXPECT_TRUE(all_clear(35, 324, 236, 345));
        } else {
            EXPECT_EQ(row_dots(BAR_MID, 34, 237), bar_row(112));
        }
    }
}

TEST_F(ScreensTest, MessageIsCentredAndCutAt63)
{
    ui.ShowMessage("Rebooting...");
    EXPECT_TRUE(box_shows(0, 225, 272, 30, TEXT_ALIGN_CENTRE, "Rebooting..."));

    // 60 characters without a glyph take no room, so what is kept of the 70 shows: "ABC".
    std::string text = std::string(60, '\x01') + "ABCDEFGHIJ";
    ui.ShowMessage(text.c_str());
    EXPECT_TRUE(box_shows(0, 225, 272, 30, TEXT_ALIGN_CENTRE, "ABC"));
    EXPECT_FALSE(box_shows(0, 225, 272, 30, TEXT_ALIGN_CENTRE, "ABCD"));

    int before = flushes_;
    ui.ShowMessage(nullptr);
    EXPECT_EQ(flushes_, before);

    translate("Rebooting...=Neustart\r\n");
    ui.ShowMessage("Rebooting...");
    EXPECT_TRUE(box_shows(0, 225, 272, 30, TEXT_ALIGN_CENTRE, "Neustart"));
}

TEST_F(ScreensTest, GetTextAndVersion)
{
    translate("Reboot=Neustart\r\n");
    EXPECT_STREQ(ui.GetText("Reboot"), "Neustart");
    EXPECT_STREQ(ui.GetText("Other"), "Other");
    EXPECT_EQ(ui.GetText(nullptr), nullptr);
    ui.PrintVersion();
    EXPECT_NE(log_text().find("Init basicUI, Version 2.0.0.11, Build at "), std::string::npos);
}

// Two threads drawing at once, as the countdown thread and the key wait do: every frame that reaches
// the panel is a whole screen of one of them.
namespace {
std::atomic<int> mixed_frames{0}, whole_frames{0};

int checking_flush(void)
{
    bool failure = UiTest::box_shows(0, 30, 272, 30, TEXT_ALIGN_LEFT, "Rom check Failed!:-95");
    bool countdown = UiTest::box_shows(0, 30, 272, 30, TEXT_ALIGN_LEFT, "Upgrade failed:-199");
    bool second_line = !UiTest::all_clear(0, 60, 271, 89);
    if (failure == countdown || second_line != countdown)
        mixed_frames++;
    else
        whole_frames++;
    return 0;
}
} // namespace

TEST_F(ScreensTest, ScreensFromTwoThreadsNeverMix)
{
    mixed_frames = 0;
    whole_frames = 0;
    form_flush = checking_flush;
    std::thread countdown([this] {
        for (int n = 60; n > 0; n--)
            ui.ShowUpgradingAutop2FailedInfoWithID(-199, n);
    });
    for (int i = 0; i < 60; i++)
        ui.ShowUpgradingFailedInfo("Rom check Failed!", -95);
    countdown.join();
    EXPECT_EQ(mixed_frames, 0);
    EXPECT_EQ(whole_frames, 120);
}

// The upgrader's screens in the order a failed upgrade shows them, saved for people to look at.
TEST_F(ScreensTest, SavesTheUpgraderScreens)
{
    ui.ShowUpgradingProgress(15);
    save_png("progress_15");
    ui.ShowUpgradingProgress(57);
    save_png("progress_57");
    ui.ShowUpgradingFailedInfo("Rom check Failed!", -95);
    save_png("failure");
    ui.ShowMessage("Rebooting...");
    save_png("rebooting");

    lcd_reset();
    lcd_load_picture(lcd_main_picture, UPGRADER_BINARY_DIR "/resources/Pictures/MainMenuGnd.bin");
    lcd_load_picture(lcd_progress_picture, UPGRADER_BINARY_DIR "/resources/Pictures/Upgrading.bin");
    ui.ShowUpgradingProgress(57);
    ui.ShowUpgradingAutop2FailedInfoWithID(-199, 60);
    save_png("countdown");
    for (const char *name : {"progress_15", "progress_57", "failure", "rebooting", "countdown"}) {
        struct stat st {};
        EXPECT_EQ(stat((std::string(UPGRADER_BINARY_DIR "/screens/") + name + ".png").c_str(), &st), 0)
            << name;
    }
}

TEST_F(ScreensTest, FormBackgroundsAndFrames)
{
    ui.ShowUpgradingFailedInfo("Rom check Failed!", -95);
    FormDescriptor desc;
    form_descriptor_init(&desc);
    desc.background = nullptr; // no picture: a full draw clears the whole dot layer first
    form_item_set(&desc.items[0], 200, 100, 100, 20, TEXT_ALIGN_LEFT, "");
    desc.items[0].border = 1; // its frame is cut at the screen's edge
    form_item_set(&desc.items[1], 10, 200, 0, 30, TEXT_ALIGN_LEFT, "hidden"); // no width: not drawn
    form_run(&desc, FORM_SHOW);
    EXPECT_EQ(row_dots(100, 199, 271), "." + std::string(72, '#'));
    EXPECT_EQ(row_dots(110, 199, 271), ".#" + std::string(70, '.') + "#");
    EXPECT_EQ(row_dots(119, 199, 271), "." + std::string(72, '#'));
    EXPECT_TRUE(all_clear(0, 0, 271, 99));
    EXPECT_TRUE(all_clear(0, 120, 271, 479));

    // A picture whose first byte is 1 is not drawn: the form area turns to the foreground instead,
    // and an element draws its own background over it.
    std::vector<uint8_t> one(LCD_FRAME_BYTES, 0);
    one[0] = 1;
    form_descriptor_init(&desc);
    desc.background = one.data();
    form_item_set(&desc.items[0], 0, 0, 272, 30, TEXT_ALIGN_CENTRE, "");
    form_run(&desc, FORM_SHOW);
    EXPECT_TRUE(all_clear(0, 0, 271, 29));
    EXPECT_EQ(row_dots(30, 0, 271), std::string(272, '#'));
    EXPECT_EQ(row_dots(479, 0, 271), std::string(272, '#'));
}
