#include "basicUI/form.h"

#include "basicUI/edit.h"
#include "basicUI/lcd.h"
#include "platform/scoped.h"

#include <cstring>

static const form_ops form_operations = {
    .setup = form_setup, .draw = form_draw, .on_key = form_on_key, .on_tick = form_on_tick};

static constexpr int FORM_BAND_ROWS = 8; // a full draw without picture clears the layer band by band

// Constant-initialised, so the context is ready before any code runs.
static constexpr FormContext FORM_CONTEXT_AT_START = {.ops = &form_operations,
                                                      .x = 0,
                                                      .y = 0,
                                                      .width = LCD_WIDTH,
                                                      .height = LCD_HEIGHT,
                                                      .redraw_all = 1,
                                                      .widget_count = 0,
                                                      .focus = FORM_NO_FOCUS,
                                                      .first_focus = 0,
                                                      .last_focus = 0,
                                                      .background = nullptr,
                                                      .widgets = {},
                                                      .descriptor = nullptr};

FormContext form_context = FORM_CONTEXT_AT_START;
int (*form_flush)(void) = lcd_flush;

void form_context_reset(void)
{
    form_context = FORM_CONTEXT_AT_START;
}

void form_descriptor_init(FormDescriptor *desc)
{
    memset(desc, 0, sizeof *desc);
    desc->focus = FORM_NO_FOCUS;
    desc->background = lcd_main_picture;
}

void form_item_set(FormItem *item, int x, int y, int width, int height, uint8_t align, const char *label)
{
    item->x = x;
    item->y = y;
    item->width = width;
    item->height = height;
    item->align = align;
    text_copy(item->label, sizeof item->label, label ? label : "");
}

int form_run(FormDescriptor *desc, form_run_mode mode)
{
    FormContext *ctx = &form_context;
    ctx->ops->setup(ctx, desc);
    ctx->ops->draw(ctx, FORM_DRAW_FULL);
    int rc = mode == FORM_INTERACTIVE ? form_key_loop(ctx) : 0;
    ctx->descriptor = nullptr; // the descriptor is the caller's and ends with the call
    return rc;
}

// ---- set-up -----------------------------------------------------------------------------------------

void widget_init(FormWidget *w, uint8_t type, int x, int y, int width, int height, int value_width,
                 const char *label, const char *value)
{
    memset(w, 0, sizeof *w);
    w->x = static_cast<uint16_t>(x);
    w->y = static_cast<uint16_t>(y);
    w->width = static_cast<uint16_t>(width);
    w->height = static_cast<uint16_t>(height);
    w->value_width = static_cast<uint16_t>(value_width);
    w->type = type;
    w->dirty = 1;
    w->font_size = FORM_FONT_SIZE;
    w->background_colour = 0;
    w->foreground_colour = 1;
    w->input_mode = FORM_FIRST_INPUT_MODE;
    text_copy(w->label, sizeof w->label, label ? label : "");
    text_copy(w->value, sizeof w->value, value ? value : "");
}

void form_setup(FormContext *ctx, FormDescriptor *desc)
{
    ctx->descriptor = desc;
    ctx->background = desc->background;
    for (int i = 0; i < FORM_ITEMS; i++) {
        const FormItem *item = &desc->items[i];
        FormWidget *w = &ctx->widgets[i];
        widget_init(w, FORM_LABEL, item->x, item->y, item->width, item->height, item->value_width,
                    item->label, item->value);
        w->align = item->align;
        w->inverse = item->inverse;
        w->dirty = 1;
        w->border = item->border;
        w->type = item->type;
    }
    if (desc->focus <= FORM_LAST_WIDGET) ctx->widgets[desc->focus].focus = 1;
    if (desc->kind == FORM_KIND_NO_BUTTONS) {
        for (int i = FORM_FIRST_BUTTON; i < FORM_ITEMS; i++) {
            ctx->widgets[i].hidden = 1;
            ctx->widgets[i].dirty = 1;
        }
    }
    ctx->focus = desc->focus;
    ctx->first_focus = desc->first_focus;
    ctx->last_focus = desc->last_focus;
    ctx->widget_count = FORM_ITEMS;
}

// ---- drawing ----------------------------------------------------------------------------------------

// A picture whose first byte is 1 is not drawn: the whole form area turns to the foreground instead.
static void form_draw_background(FormContext *ctx)
{
    const uint8_t *picture = ctx->background;
    if (picture && picture[0] != 1) {
        lcd_draw_picture(picture);
        return;
    }
    uint8_t colour = picture ? 1 : 0;
    for (int band = 0; band < ctx->height / FORM_BAND_ROWS; band++)
        lcd_fill_rect(0, static_cast<uint16_t>(FORM_BAND_ROWS * band), ctx->width, FORM_BAND_ROWS, colour);
}

void form_draw(FormContext *ctx, int full)
{
    full = full || ctx->redraw_all;
    if (full) {
        form_draw_background(ctx);
        ctx->redraw_all = 0;
    }
    for (int i = 0; i < ctx->widget_count && i < FORM_ITEMS; i++)
        widget_draw(&ctx->widgets[i], full);
    form_flush();
}

// The value as a password field shows it: one "*" per character, except that the character just typed
// stays readable until the multi-tap settles.
static void password_mask(const FormWidget *w, char *out, size_t out_len)
{
    size_t len = strnlen(w->value, sizeof w->value - 1);
    if (len >= out_len) len = out_len - 1;
    memset(out, '*', len);
    out[len] = '\0';
    if (w->tap_state < FORM_TAP_SETTLED && w->cursor > 0 && w->cursor <= len)
        out[w->cursor - 1] = w->value[w->cursor - 1];
}

static void widget_draw_value(FormWidget *w, uint8_t colour)
{
    if (w->type != FORM_TEXT && w->type != FORM_PASSWORD) return;
    TextAttr attr = {
        .align = w->align, .cursor = w->cursor, .cursor_shown = w->cursor_shown, .highlight = w->pending};
    uint16_t value_x = static_cast<uint16_t>(w->x + w->width - w->value_width);
    uint16_t value_y = static_cast<uint16_t>(w->y + w->value_row_offset);
    if (w->type == FORM_TEXT) {
        lcd_show_text(&attr, value_x, value_y, w->value_width, w->height, w->value,
                      static_cast<uint8_t>(w->font_size), colour);
        return;
    }
    if (w->value[0] == '\0') return;
    char mask[FORM_TEXT_LEN];
    password_mask(w, mask, sizeof mask);
    lcd_show_text(&attr, value_x, value_y, w->value_width, w->height, mask,
                  static_cast<uint8_t>(w->font_size), colour);
}

void widget_draw(FormWidget *w, int full)
{
    if (w->width == 0 || w->height == 0) return;
    if (!full && !w->dirty) return;
    w->dirty = 0;
    uint8_t fg = static_cast<uint8_t>(w->foreground_colour & 1),
            bg = static_cast<uint8_t>(w->background_colour & 1);
    if (w->inverse) {
        fg = static_cast<uint8_t>(!fg);
        bg = static_cast<uint8_t>(!bg);
    }
    lcd_fill_rect(w->x, w->y, w->width, w->height, bg);
    if (w->border || w->focus) {
        int right = w->x + w->width < LCD_WIDTH ? w->x + w->width : LCD_WIDTH;
        int bottom = w->y + w->height < LCD_HEIGHT ? w->y + w->height : LCD_HEIGHT;
        lcd_draw_rect(w->x, w->y, static_cast<uint16_t>(right - 1), static_cast<uint16_t>(bottom - 1), fg);
    }
    if (w->hidden) return;
    TextAttr label_attr = {.align = w->align, .cursor = TEXT_NO_CURSOR, .cursor_shown = 0, .highlight = 0};
    lcd_show_text(&label_attr, w->x, w->y, static_cast<uint16_t>(w->width - w->value_width), w->height,
                  w->label, static_cast<uint8_t>(w->font_size), fg);
    widget_draw_value(w, fg);
}
