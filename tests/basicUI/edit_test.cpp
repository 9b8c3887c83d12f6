#include "basicUI/basicui.h"
#include "tests/support/ui_fixture.h"

#include <string>

namespace {

constexpr int OK = KEY_OK, CANCEL = KEY_CANCEL, UP = KEY_UP, DOWN = KEY_DOWN, LEFT = KEY_LEFT,
              RIGHT = KEY_RIGHT;
constexpr int DEL = KEY_DELETE, MODE = KEY_MODE, STAR = KEY_STAR, ZERO = KEY_DIGIT_0;

class EditTest : public UiTest {
protected:
    // Runs the user/password form over the script; the buffers start full of 'x'.
    int run(std::vector<int> script)
    {
        keys(std::move(script));
        form_tick_turns = 0; // each run ticks at the same turns
        memset(user, 'x', sizeof user);
        memset(password, 'x', sizeof password);
        return ui.OpenUserSetting(user, sizeof user, password, sizeof password);
    }
    // The value box of the password field, inside its focus frame.
    static bool password_shows(const char *text)
    {
        return area_shows(102, 62, 170, 30, TEXT_ALIGN_LEFT, text, 102, 63, 270, 90);
    }
    // The value box of the field at row y (31 the user, 62 the password), inside its focus frame, with
    // the cursor after the text shown or not and the last character highlighted or not.
    static bool value_shows(int y, const char *text, int cursor_shown, int highlight)
    {
        const TextAttr attr = {TEXT_ALIGN_LEFT, static_cast<uint8_t>(strlen(text)),
                               static_cast<uint8_t>(cursor_shown), static_cast<uint8_t>(highlight)};
        return area_shows_attr(attr, 102, y, 170, 30, text, 102, y + 1, 270, y + 28);
    }
    // What the field at row y shows of the cursor ("shown", "hidden") and the highlight ("lit",
    // "plain"), or "?" when neither drawing matches.
    static std::string cursor_state(int y, const char *text)
    {
        std::string found = "?";
        for (int shown : {0, 1})
            for (int lit : {0, 1})
                if (value_shows(y, text, shown, lit))
                    found = std::string(shown ? "shown" : "hidden") + (lit ? " lit" : " plain");
        return found;
    }
    BasicUI ui;
    char user[64];
    char password[64];
};

} // namespace

TEST_F(EditTest, MultiTapTyping)
{
    struct row {
        const char *what;
        std::vector<int> script;
        const char *user;
    };
    const row rows[] = {
        {"three quick presses", {2, 2, 2, OK}, "c"},
        {"a fourth press wraps", {2, 2, 2, 2, OK}, "a"},
        {"another key starts a new character", {2, 3, OK}, "ad"},
        {"one tick still cycles", std::vector<int>{2} + idle(9) + std::vector<int>{2, OK}, "b"},
        {"two ticks settle the character", std::vector<int>{2} + idle(19) + std::vector<int>{2, OK}, "aa"},
        {"mode 123 repeats digits", {MODE, 2, 2, 2, OK}, "222"},
        {"mode 123 star cycles its own symbols", {MODE, STAR, STAR, STAR, OK}, ":"},
        {"mode abc star: the quote is the eighteenth symbol",
         std::vector<int>(18, STAR) + std::vector<int>{OK}, "\""},
        {"key 0 gives a blank", {ZERO, OK}, " "},
        {"key 0 again gives the digit", {ZERO, ZERO, OK}, "0"},
        {"mode 1Ab", {MODE, MODE, 7, 7, 7, 7, 7, 7, OK}, "P"},
        {"mode ABC", {MODE, MODE, MODE, 2, 2, OK}, "B"},
        {"hash has one character", {12, 12, OK}, "##"},
        {"an unlisted code changes nothing", {2, 225, 2, OK}, "b"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(run(r.script), 1);
        EXPECT_STREQ(user, r.user);
        EXPECT_STREQ(password, "");
    }
    EXPECT_FALSE(script_ran_out_);
}

TEST_F(EditTest, DeleteAndCursorLimits)
{
    struct row {
        const char *what;
        std::vector<int> script;
        const char *user;
    };
    const row rows[] = {
        {"delete at the start does nothing", {DEL, DEL, 2, OK}, "a"},
        {"delete ends the multi-tap", {2, DEL, 3, OK}, "d"},
        {"delete removes before the cursor", {2, 3, LEFT, DEL, OK}, "d"},
        {"cursor left past the start stays",
         std::vector<int>{2} + idle(19) + std::vector<int>{3, LEFT, LEFT, LEFT, 4, OK}, "gad"},
        {"cursor right at the end stays, and settles the key", {2, RIGHT, 2, OK}, "aa"},
        {"cursor left then right inserts at the end", {2, 3, LEFT, RIGHT, 4, OK}, "adg"},
        {"delete with the cursor inside", {2, 3, 4, LEFT, DEL, OK}, "ag"},
        {"the second delete key", {2, 3, KEY_DELETE_2, 4, OK}, "ag"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(run(r.script), 1);
        EXPECT_STREQ(user, r.user);
    }
}

TEST_F(EditTest, ValueHoldsAtMost63Characters)
{
    std::vector<int> ones(63, 1);
    EXPECT_EQ(run(ones + std::vector<int>{1, 4, OK}), 1);
    EXPECT_STREQ(user, std::string(63, '1').c_str());

    // The last character can still be cycled when the value is full.
    EXPECT_EQ(run(std::vector<int>(62, 1) + std::vector<int>{2, 2, OK}), 1);
    EXPECT_STREQ(user, (std::string(62, '1') + "b").c_str());

    // A key refused on a full value does not take over the character of the key before it.
    EXPECT_EQ(run(std::vector<int>(62, 1) + std::vector<int>{2, 3, 3, OK}), 1);
    EXPECT_STREQ(user, (std::string(62, '1') + "a").c_str());
}

TEST_F(EditTest, FocusWrapsBetweenTheFields)
{
    struct row {
        const char *what;
        std::vector<int> script;
        const char *user, *password;
    };
    const row rows[] = {
        {"down to the password, down wraps to the user", {DOWN, 2, DOWN, 3, OK}, "d", "a"},
        {"up on the user wraps to the password", {UP, 2, OK}, "", "a"},
        {"up on the password goes to the user", {DOWN, 5, UP, 6, OK}, "m", "j"},
        {"the new field takes the input mode", {MODE, DOWN, 2, OK}, "", "2"},
        {"a focus move settles the multi-tap", {2, DOWN, UP, 2, OK}, "aa", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(run(r.script), 1);
        EXPECT_STREQ(user, r.user);
        EXPECT_STREQ(password, r.password);
    }
}

TEST_F(EditTest, ConfirmAndCancel)
{
    EXPECT_EQ(run({2, 3, DOWN, 4, 4, KEY_OK_2}), 1);
    EXPECT_STREQ(user, "ad");
    EXPECT_STREQ(password, "h");
    // The rest of each buffer is zero, as strncpy leaves it.
    EXPECT_EQ(std::string(user + 2, user + sizeof user), std::string(sizeof user - 2, '\0'));

    EXPECT_EQ(run({2, 3, DOWN, 4, CANCEL}), 2);
    EXPECT_EQ(std::string(user, user + sizeof user), std::string(sizeof user, '\0'));
    EXPECT_EQ(std::string(password, password + sizeof password), std::string(sizeof password, '\0'));
    EXPECT_FALSE(script_ran_out_);
}

TEST_F(EditTest, SmallBuffersAreFilledWithoutTerminator)
{
    keys({2, 3, 4, 5, 6, DOWN, 7, OK});
    char small_user[3], small_password[4];
    memset(small_password, 'x', sizeof small_password);
    EXPECT_EQ(ui.OpenUserSetting(small_user, sizeof small_user, small_password, sizeof small_password), 1);
    EXPECT_EQ(std::string(small_user, sizeof small_user), "adg");
    EXPECT_EQ(std::string(small_password, sizeof small_password), std::string("p\0\0\0", 4));
}

TEST_F(EditTest, NullBufferIsRefused)
{
    char buf[8];
    EXPECT_EQ(ui.OpenUserSetting(nullptr, 8, buf, sizeof buf), -1);
    EXPECT_EQ(ui.OpenUserSetting(buf, sizeof buf, nullptr, 8), -1);
    EXPECT_NE(log_text().find("OpenUserSetting:invalid params."), std::string::npos);
    EXPECT_EQ(flushes_, 0);
}

TEST_F(EditTest, ModeKeyShowsTheModeOnTheSecondButton)
{
    const char *shown[] = {"abc", "123", "1Ab", "ABC", "abc"};
    std::vector<std::string> failures;
    on_turn_ = [&](size_t turn) {
        if (turn > 5) return;
        if (!box_shows(54, 450, 52, 30, TEXT_ALIGN_CENTRE, shown[turn - 1]))
            failures.push_back(shown[turn - 1]);
    };
    EXPECT_EQ(run({MODE, MODE, MODE, MODE, OK}), 1);
    EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST_F(EditTest, PasswordShowsTheLastCharacterUntilTheTapSettles)
{
    // Mode 123 gives single-character keys, so no highlight covers the character.
    std::vector<std::string> seen;
    on_turn_ = [&](size_t turn) {
        if (turn == 4) seen.push_back(password_shows("2") ? "2" : "?");
        if (turn == 21) seen.push_back(password_shows("*") ? "*" : "?");
    };
    EXPECT_EQ(run(std::vector<int>{MODE, DOWN, 2} + idle(18) + std::vector<int>{OK}), 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"2", "*"}));
    EXPECT_STREQ(password, "2");
}

TEST_F(EditTest, UserSettingsScreen)
{
    on_turn_ = [&](size_t turn) {
        if (turn == 1) {
            EXPECT_TRUE(box_shows(0, 0, 272, 30, TEXT_ALIGN_CENTRE, "User Settings"));
            EXPECT_TRUE(
                area_shows(0, 31, 102, 30, TEXT_ALIGN_LEFT, "User:", 1, 32, 101, 59)); // inside the frame
            EXPECT_TRUE(box_shows(0, 62, 102, 30, TEXT_ALIGN_LEFT, "Passwd:"));
            EXPECT_TRUE(box_shows(0, 450, 52, 30, TEXT_ALIGN_CENTRE, "Cancel"));
            EXPECT_TRUE(box_shows(108, 450, 80, 30, TEXT_ALIGN_CENTRE, "Delete"));
            EXPECT_TRUE(box_shows(190, 450, 80, 30, TEXT_ALIGN_CENTRE, "OK"));
            // The focused field has a frame.
            EXPECT_EQ(row_dots(31, 0, 271), std::string(272, '#'));
        }
        if (turn == 4) save_png("user_settings");
    };
    EXPECT_EQ(run({2, DOWN, 3, OK}), 1);
}

// The focused field has the frame; it moves with the focus.
TEST_F(EditTest, FocusFrameMovesWithTheFocus)
{
    const std::string frame(272, '#');
    std::vector<std::string> framed;
    on_turn_ = [&](size_t turn) {
        if (turn > 3) return;
        framed.push_back(std::string(row_dots(31, 0, 271) == frame ? "user" : "") +
                         (row_dots(62, 0, 271) == frame ? "password" : ""));
    };
    EXPECT_EQ(run({DOWN, UP, OK}), 1);
    EXPECT_EQ(framed, (std::vector<std::string>{"user", "password", "user"}));
}

// The cursor blinks with the ticks; moving up shows it at once, moving down does not.
TEST_F(EditTest, CursorBlinksAndMovingUpShowsIt)
{
    // Mode 123: a digit is never highlighted, so only the cursor changes.
    std::vector<std::string> seen;
    on_turn_ = [&](size_t turn) {
        if (turn == 3 || turn == 13 || turn == 23) seen.push_back(cursor_state(31, "2"));
    };
    EXPECT_EQ(run(std::vector<int>{MODE, 2} + idle(22) + std::vector<int>{OK}), 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"hidden plain", "shown plain", "hidden plain"}));

    struct row {
        int key;
        const char *cursor;
    };
    // Back on the user field from the password field: up, or down around the end.
    for (const row &r : {row{UP, "shown plain"}, row{DOWN, "hidden plain"}}) {
        SCOPED_TRACE(r.key);
        std::string state;
        on_turn_ = [&](size_t turn) {
            if (turn == 5) state = cursor_state(31, "2");
        };
        EXPECT_EQ(run({MODE, 2, DOWN, r.key, OK}), 1);
        EXPECT_EQ(state, r.cursor);
    }
}

// The character being cycled is highlighted; the highlight goes one tick after the tap settles
// (the second tick), at the third.
TEST_F(EditTest, HighlightGoesOneTickAfterTheTapSettles)
{
    std::vector<std::string> seen;
    on_turn_ = [&](size_t turn) {
        if (turn == 2 || turn == 11 || turn == 21 || turn == 31) seen.push_back(cursor_state(31, "a"));
    };
    EXPECT_EQ(run(std::vector<int>{2} + idle(30) + std::vector<int>{OK}), 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"hidden lit", "shown lit", "hidden lit", "shown plain"}));
}

TEST_F(EditTest, EditPrimitivesRefuseAtTheirLimits)
{
    FormWidget w;
    widget_init(&w, FORM_TEXT, 0, 0, 272, 30, 170, "", std::string(63, 'q').c_str());
    w.cursor = 63;
    EXPECT_EQ(edit_insert_char(&w, 'r'), -1);
    EXPECT_EQ(edit_delete_char(&w), 0);
    EXPECT_EQ(edit_insert_char(&w, 'r'), 0);
    EXPECT_EQ(std::string(w.value), std::string(62, 'q') + "r");
    w.cursor = 0;
    EXPECT_EQ(edit_delete_char(&w), -1);

    FormWidget label;
    widget_init(&label, FORM_LABEL, 0, 0, 272, 30, 0, "", "");
    EXPECT_EQ(edit_key_char(&label, '2'), -1);
    EXPECT_EQ(edit_key_char(&w, 'x'), -1);
    EXPECT_EQ(edit_key_char(&w, '#'), 0);
}

TEST_F(EditTest, KeyWithoutFocusedFieldIsRefused)
{
    ui.ShowMessage("Rebooting...");
    EXPECT_EQ(form_context.ops->on_key(&form_context, 2), -1);
}
