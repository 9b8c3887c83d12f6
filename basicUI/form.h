#pragma once
// Forms: a screen fills a descriptor of at most twelve elements over a background picture, and the one
// process-wide form context turns the elements into widgets, draws them into the dot layer and flushes
// the frame. The context's four operations are called through its table.

#include <cstddef>
#include <cstdint>

inline constexpr int FORM_ITEMS = 12;
inline constexpr size_t FORM_TEXT_LEN = 64; // texts of at most 63 characters
inline constexpr uint8_t FORM_NO_FOCUS = 255;
inline constexpr uint8_t FORM_LAST_WIDGET = FORM_ITEMS - 1;
inline constexpr uint8_t FORM_KIND_NO_BUTTONS = 3; // widgets 8 to 11 are cleared and show nothing
inline constexpr int FORM_FIRST_BUTTON = 8;
inline constexpr uint16_t FORM_FONT_SIZE = 24;
inline constexpr uint8_t FORM_FIRST_INPUT_MODE = 1;
inline constexpr uint8_t FORM_TAP_SETTLED = 2; // multi-tap state after any editing or moving key

enum form_item_type : uint8_t { FORM_LABEL = 0, FORM_TEXT = 1, FORM_PASSWORD = 2 };
enum form_run_mode { FORM_SHOW = 0, FORM_INTERACTIVE = 1 };
enum form_draw_mode { FORM_DRAW_DIRTY = 0, FORM_DRAW_FULL = 1 };

// One element as a screen fills it. Coordinates are used as 16-bit unsigned; an element of width or
// height 0 is not drawn.
struct FormItem {
    int x, y, width, height;
    int value_width; // value area at the right end of an edit element; the label gets the rest
    uint8_t align;   // text_align, for the label and the value
    uint8_t border;  // 1: a frame along the rectangle's edges
    uint8_t inverse; // 1: the two colours are swapped
    uint8_t type;    // form_item_type
    char label[FORM_TEXT_LEN];
    char value[FORM_TEXT_LEN]; // initial text of an edit field; the confirmed text is written back here
};

struct FormDescriptor {
    uint8_t kind;                    // FORM_KIND_NO_BUTTONS hides elements 8 to 11
    uint8_t focus;                   // element focused at start, FORM_NO_FOCUS for none
    uint8_t first_focus, last_focus; // the range the focus moves in
    const uint8_t *background;       // one of the two picture buffers of the drawing layer, or null
    FormItem items[FORM_ITEMS];      // 8 to 11 are the button row
};

// The run-time form of an element.
struct FormWidget {
    uint16_t x, y, width, height, value_width;
    uint8_t type;
    uint8_t dirty; // to be drawn at the next partial draw
    uint8_t hidden;
    uint8_t focus;
    uint16_t font_size;
    uint16_t background_colour, foreground_colour;
    uint8_t value_row_offset; // the value is drawn at y plus this
    uint8_t align, inverse, border;
    uint8_t cursor; // characters before the cursor
    uint8_t cursor_shown;
    uint8_t input_mode; // 0..3, the key strings in use
    uint8_t tap_state;  // 0 after a character key, 1 after one tick, 2 settled
    uint8_t last_key;   // the character key that gave the last character
    uint8_t tap_index;  // position of the last character in its key string
    uint8_t pending;    // the last character may still be replaced (drawn highlighted)
    char label[FORM_TEXT_LEN];
    char value[FORM_TEXT_LEN];
};

struct FormContext;

// The operations of the form context.
struct form_ops {
    void (*setup)(FormContext *ctx, FormDescriptor *desc);
    void (*draw)(FormContext *ctx, int full);
    int (*on_key)(FormContext *ctx, uint8_t key);
    void (*on_tick)(FormContext *ctx);
};

struct FormContext {
    const form_ops *ops;
    uint16_t x, y, width, height; // the form's area: the whole screen
    uint8_t redraw_all;           // the next draw is full whatever is asked; set at start
    uint8_t widget_count;
    uint8_t focus, first_focus, last_focus;
    const uint8_t *background;
    FormWidget widgets[FORM_ITEMS];
    FormDescriptor *descriptor; // the running screen's own; null once the form has ended
};

// The one form of the process. Set up and drawn by every screen (one thread at a time, under the UI
// lock); keeps the last form's widgets until the next screen. Reset by form_context_reset (tests).
extern FormContext form_context;

// How a drawn form reaches the panel: lcd_flush. Tests that run outside a device root put a function
// here that composes the frame in memory (lcd_flush also drives the backlight and the refresh request
// of the machine it runs on).
extern int (*form_flush)(void);

// Puts the context back as at program start: no form, redraw-all set.
void form_context_reset(void);

// A fresh descriptor: all zero, no focus, the main background picture.
void form_descriptor_init(FormDescriptor *desc);
// Places one element: its rectangle, alignment and label (cut at 63 characters; null gives the empty
// text). The label is used as given: callers translate it first.
void form_item_set(FormItem *item, int x, int y, int width, int height, uint8_t align, const char *label);

// Sets up the context from desc and draws it whole. A shown form returns 0 at once; an interactive
// one runs the key loop and returns its result (1 confirmed, 2 cancelled). desc must stay valid
// while the form runs.
int form_run(FormDescriptor *desc, form_run_mode mode);

// Builds the twelve widgets from desc and takes its focus range and background.
void form_setup(FormContext *ctx, FormDescriptor *desc);
// Draws the background (full draws only) and the widgets (all, or the dirty ones), then flushes.
void form_draw(FormContext *ctx, int full);

// Clears the widget and stores the rectangle, value width, type and texts (empty when null).
void widget_init(FormWidget *w, uint8_t type, int x, int y, int width, int height, int value_width,
                 const char *label, const char *value);
// Draws one widget when the draw is full or the widget is dirty; a widget of no area is never drawn.
void widget_draw(FormWidget *w, int full);
