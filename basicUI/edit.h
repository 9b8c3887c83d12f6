#pragma once
// Text entry: the key loop of interactive forms, the form's key and tick operations, multi-tap editing
// of text and password fields on the phone keypad, and the user/password form.

#include "basicUI/form.h"

#include <cstddef>
#include <cstdint>

inline constexpr int EDIT_MODES = 4;
inline constexpr int EDIT_KEYS = 12; // '0'..'9', '*', '#'
inline constexpr size_t EDIT_MAX_CHARS = FORM_TEXT_LEN - 1;
inline constexpr unsigned FORM_POLL_MS = 50;
inline constexpr unsigned FORM_TURNS_PER_TICK = 10; // a tick about every 500 ms
inline constexpr int FORM_MODE_BUTTON = 9;          // shows the input mode's name

// Key codes of the keypad driver as the forms read them.
inline constexpr uint8_t KEY_DIGIT_1 = 1, KEY_DIGIT_9 = 9, KEY_DIGIT_0 = 10, KEY_STAR = 11, KEY_HASH = 12;
inline constexpr uint8_t KEY_UP = 13, KEY_DOWN = 14, KEY_LEFT = 15, KEY_RIGHT = 16;
inline constexpr uint8_t KEY_OK = 17, KEY_OK_2 = 35, KEY_DELETE = 18, KEY_DELETE_2 = 34;
inline constexpr uint8_t KEY_CANCEL = 32, KEY_MODE = 33;

// Results of form_on_key and of an interactive form.
inline constexpr int FORM_HANDLED = 0, FORM_CONFIRMED = 1, FORM_CANCELLED = 2, FORM_NO_FIELD = -1;

// The characters each key gives in each input mode, and the names the mode button shows.
extern const char *const KeyMap[EDIT_MODES][EDIT_KEYS];
extern const char *const EDIT_MODE_NAMES[EDIT_MODES];
inline constexpr char EDIT_SYMBOLS[] = "*.!@$^-_+{}[]():;\"/,'<>~#";
static_assert(sizeof EDIT_SYMBOLS - 1 == 25);

// Turns of the key loop since the last tick. Process-wide: a new form does not reset it. Counted by
// form_key_loop; set to 0 by tests.
extern unsigned form_tick_turns;

// Where the key loop takes its keys from: kpad_get_key, or a scripted source in tests that run outside
// a device root (the reader would open the machine's own input device).
extern int (*form_key_source)(void);

// Polls for a key every 50 ms, hands each to the context's key operation (logging "KEY = %d") and
// ticks every tenth turn, until a key confirms (1) or cancels (2) the form.
int form_key_loop(FormContext *ctx);

// Acts on one key for the focused widget and redraws what changed. Returns 1 confirmed (the values are
// written back into the descriptor), 2 cancelled, 0 handled, -1 when no widget has the focus.
int form_on_key(FormContext *ctx, uint8_t key);
// Blinks the focused widget's cursor and settles its multi-tap state, then redraws what changed.
void form_on_tick(FormContext *ctx);

// A character key ('0'..'9', '*', '#') on an edit field: a new character, or the next one of the key's
// string while the key is pressed again quickly. Returns 0, or -1 for a widget that is not an edit field
// or a character without key string.
int edit_key_char(FormWidget *w, char key);
// Inserts c at the cursor. Returns 0, or -1 when the value already holds 63 characters.
int edit_insert_char(FormWidget *w, char c);
// Removes the character before the cursor. Returns 0, or -1 when the cursor is at the start.
int edit_delete_char(FormWidget *w);

// The user/password form. Copies the two texts as the form leaves them into the buffers (as strncpy
// does: zero-filled, not terminated when a text fills its buffer). Returns 1 confirmed, 2 cancelled, or
// -1 for a null buffer (logged).
int OpenUserSetting(char *user, size_t user_len, char *password, size_t password_len);
