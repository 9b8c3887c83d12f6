#include "basicUI/edit.h"

#include "basicUI/kpad.h"
#include "basicUI/lang.h"
#include "basicUI/lcd.h"
#include "libipc/log.h"
#include "platform/platform.h"
#include "platform/scoped.h"

#include <cstring>

const char *const KeyMap[EDIT_MODES][EDIT_KEYS] = {
    {" 0", "1", "ABC", "DEF", "GHI", "JKL", "MNO", "PQRS", "TUV", "WXYZ", EDIT_SYMBOLS, "#"},
    {" 0", "1", "abc", "def", "ghi", "jkl", "mno", "pqrs", "tuv", "wxyz", EDIT_SYMBOLS, "#"},
    {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "*.:@-/", "#"},
    {"0 ", "1", "2abcABC", "3defDEF", "4ghiGHI", "5jklJKL", "6mnoMNO", "7pqrsPQRS", "8tuvTUV", "9wxyzWXYZ",
     EDIT_SYMBOLS, "#"},
};
const char *const EDIT_MODE_NAMES[EDIT_MODES] = {"ABC", "abc", "123", "1Ab"};

unsigned form_tick_turns = 0;
int (*form_key_source)(void) = kpad_get_key;

// ---- key loop ---------------------------------------------------------------------------------------

int form_key_loop(FormContext *ctx)
{
    for (;;) {
        sleep_ms(FORM_POLL_MS);
        int key = form_key_source();
        if (key != 0) {
            log_info("KEY = %d", key);
            int rc = ctx->ops->on_key(ctx, static_cast<uint8_t>(key & 0xFF));
            if (rc == FORM_CONFIRMED || rc == FORM_CANCELLED) return rc;
        }
        if (++form_tick_turns >= FORM_TURNS_PER_TICK) {
            ctx->ops->on_tick(ctx);
            form_tick_turns = 0;
        }
    }
}

// ---- keys -------------------------------------------------------------------------------------------

// The character key of a key code, or 0 for a code that is no character key.
static char key_character(uint8_t key)
{
    if (key >= KEY_DIGIT_1 && key <= KEY_DIGIT_9) return static_cast<char>('0' + key);
    if (key == KEY_DIGIT_0) return '0';
    if (key == KEY_STAR) return '*';
    if (key == KEY_HASH) return '#';
    return 0;
}

// The column of KeyMap for a character key, or -1.
static int key_column(char key)
{
    if (key >= '0' && key <= '9') return key - '0';
    if (key == '*') return 10;
    if (key == '#') return 11;
    return -1;
}

static void focus_leave(FormWidget *w)
{
    w->focus = 0;
    w->pending = 0;
    w->cursor_shown = 0;
    w->tap_state = FORM_TAP_SETTLED;
    w->dirty = 1;
}

// Keys 13 and 14 move the focus inside the focus range, wrapping at its ends; a focus outside the range
// stays where it is.
static void form_move_focus(FormContext *ctx, uint8_t key)
{
    uint8_t from = ctx->focus, first = ctx->first_focus, last = ctx->last_focus;
    if (from < first || from > last || last > FORM_LAST_WIDGET) return;
    FormWidget *old = &ctx->widgets[from];
    focus_leave(old);
    uint8_t to;
    if (key == KEY_DOWN)
        to = from == last ? first : static_cast<uint8_t>(from + 1);
    else
        to = from == first ? last : static_cast<uint8_t>(from - 1);
    FormWidget *now = &ctx->widgets[to];
    now->focus = 1;
    now->dirty = 1;
    if (key == KEY_UP) now->cursor_shown = 1;
    now->input_mode = old->input_mode;
    ctx->focus = to;
}

static void edit_move_cursor(FormWidget *w, uint8_t key)
{
    size_t len = strnlen(w->value, sizeof w->value);
    if (key == KEY_LEFT && w->cursor > 0) w->cursor--;
    if (key == KEY_RIGHT && w->cursor < len) w->cursor++;
    w->tap_state = FORM_TAP_SETTLED;
    w->pending = 0;
    w->dirty = 1;
}

static void form_next_mode(FormContext *ctx, FormWidget *w)
{
    w->input_mode = static_cast<uint8_t>((w->input_mode + 1) % EDIT_MODES);
    FormWidget *button = &ctx->widgets[FORM_MODE_BUTTON];
    text_copy(button->label, sizeof button->label, EDIT_MODE_NAMES[w->input_mode]);
    button->dirty = 1;
}

static void form_write_back(FormContext *ctx)
{
    if (!ctx->descriptor) return;
    for (int i = 0; i < FORM_ITEMS; i++)
        text_copy(ctx->descriptor->items[i].value, sizeof ctx->descriptor->items[i].value,
                  ctx->widgets[i].value);
}

int form_on_key(FormContext *ctx, uint8_t key)
{
    if (ctx->focus > FORM_LAST_WIDGET) return FORM_NO_FIELD;
    FormWidget *w = &ctx->widgets[ctx->focus];
    switch (key) {
    case KEY_UP:
    case KEY_DOWN:
        form_move_focus(ctx, key);
        break;
    case KEY_LEFT:
    case KEY_RIGHT:
        edit_move_cursor(w, key);
        break;
    case KEY_DELETE:
    case KEY_DELETE_2:
        edit_delete_char(w);
        break;
    case KEY_MODE:
        form_next_mode(ctx, w);
        break;
    case KEY_OK:
    case KEY_OK_2:
        form_write_back(ctx);
        return FORM_CONFIRMED;
    case KEY_CANCEL:
        return FORM_CANCELLED;
    default:
        if (char c = key_character(key)) edit_key_char(w, c);
        break;
    }
    ctx->ops->draw(ctx, FORM_DRAW_DIRTY);
    return FORM_HANDLED;
}

void form_on_tick(FormContext *ctx)
{
    if (ctx->focus <= FORM_LAST_WIDGET) {
        FormWidget *w = &ctx->widgets[ctx->focus];
        w->cursor_shown = static_cast<uint8_t>(!w->cursor_shown);
        if (w->tap_state >= FORM_TAP_SETTLED)
            w->pending = 0;
        else
            w->tap_state++;
        w->dirty = 1;
    }
    ctx->ops->draw(ctx, FORM_DRAW_DIRTY);
}

// ---- editing ----------------------------------------------------------------------------------------

int edit_key_char(FormWidget *w, char key)
{
    if (w->type != FORM_TEXT && w->type != FORM_PASSWORD) return -1;
    int column = key_column(key);
    if (column < 0) return -1;
    const char *s = KeyMap[w->input_mode % EDIT_MODES][column];
    size_t len = strlen(s);
    if (key == static_cast<char>(w->last_key) && w->tap_state < FORM_TAP_SETTLED && len > 1) {
        w->tap_index = static_cast<uint8_t>((w->tap_index + 1) % len);
        edit_delete_char(w);
        edit_insert_char(w, s[w->tap_index]);
    } else {
        // A full value takes no new character, and the key must not become the one to cycle: its next
        // press would replace the earlier character, which came from another key.
        if (edit_insert_char(w, s[0]) < 0) return 0;
        w->tap_index = 0;
    }
    w->pending = len >= 2;
    w->last_key = static_cast<uint8_t>(key);
    w->tap_state = 0;
    return 0;
}

int edit_insert_char(FormWidget *w, char c)
{
    size_t len = strnlen(w->value, sizeof w->value - 1);
    if (len >= EDIT_MAX_CHARS) return -1;
    size_t at = w->cursor < len ? w->cursor : len;
    memmove(w->value + at + 1, w->value + at, len - at + 1); // the rest and its terminating zero
    w->value[at] = c;
    w->cursor = static_cast<uint8_t>(at + 1);
    w->dirty = 1;
    return 0;
}

int edit_delete_char(FormWidget *w)
{
    if (w->cursor == 0) return -1;
    size_t len = strnlen(w->value, sizeof w->value - 1);
    size_t at = w->cursor <= len ? w->cursor : len;
    if (at > 0) memmove(w->value + at - 1, w->value + at, len - at + 1);
    w->cursor = static_cast<uint8_t>(at > 0 ? at - 1 : 0);
    w->tap_state = FORM_TAP_SETTLED;
    w->pending = 0;
    w->dirty = 1;
    return 0;
}

// ---- the user/password form -------------------------------------------------------------------------

static void user_setting_form(FormDescriptor *desc)
{
    form_descriptor_init(desc);
    form_item_set(&desc->items[0], 0, 0, 272, 30, TEXT_ALIGN_CENTRE, LangGetText("User Settings"));
    form_item_set(&desc->items[1], 0, 31, 272, 30, TEXT_ALIGN_LEFT, LangGetText("User:"));
    desc->items[1].value_width = 170;
    desc->items[1].type = FORM_TEXT;
    form_item_set(&desc->items[2], 0, 62, 272, 30, TEXT_ALIGN_LEFT, LangGetText("Passwd:"));
    desc->items[2].value_width = 170;
    desc->items[2].type = FORM_PASSWORD;
    form_item_set(&desc->items[8], 0, 450, 52, 30, TEXT_ALIGN_CENTRE, LangGetText("Cancel"));
    // The mode name is a keypad legend, the same in every language.
    form_item_set(&desc->items[9], 54, 450, 52, 30, TEXT_ALIGN_CENTRE,
                  EDIT_MODE_NAMES[FORM_FIRST_INPUT_MODE]);
    form_item_set(&desc->items[10], 108, 450, 80, 30, TEXT_ALIGN_CENTRE, LangGetText("Delete"));
    form_item_set(&desc->items[11], 190, 450, 80, 30, TEXT_ALIGN_CENTRE, LangGetText("OK"));
    desc->focus = 1;
    desc->first_focus = 1;
    desc->last_focus = 2;
}

// Copies as strncpy does, which the callers of this form expect: at most len bytes, the rest of the
// buffer zero, and no terminator when the text fills the buffer.
static void copy_zero_filled(char *dst, size_t len, const char *src)
{
    size_t n = strnlen(src, len);
    memcpy(dst, src, n);
    memset(dst + n, 0, len - n);
}

int OpenUserSetting(char *user, size_t user_len, char *password, size_t password_len)
{
    if (!user || !password) {
        log_error("%s:invalid params.", "OpenUserSetting");
        return -1;
    }
    FormDescriptor desc;
    user_setting_form(&desc);
    int rc = form_run(&desc, FORM_INTERACTIVE);
    copy_zero_filled(user, user_len, desc.items[1].value);
    copy_zero_filled(password, password_len, desc.items[2].value);
    return rc;
}
