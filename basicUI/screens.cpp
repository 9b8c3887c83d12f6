#include "basicUI/screens.h"

#include "basicUI/lang.h"
#include "basicUI/lcd.h"
#include "libipc/log.h"
#include "platform/scoped.h"

#include <cstdio>
#include <cstring>

struct form_rect {
    int x, y, width, height;
};

// The button row, the same in every screen: elements 8 to 11.
static constexpr form_rect BUTTON_RECTS[4] = {
    {0, 450, 52, 30}, {54, 450, 52, 30}, {108, 450, 80, 30}, {190, 450, 80, 30}};
static constexpr int LINE_HEIGHT = 30;

// The progress bar as three nested elements: a solid bar, its cleared inside, and the fill.
static constexpr form_rect PROGRESS_OUTER = {35, 324, 202, 20};
static constexpr form_rect PROGRESS_INNER = {36, 325, 200, 18};
static constexpr form_rect PROGRESS_FILL = {37, 326, 0, 16};
// Cleared by the information screen after a failed download, over the bar an earlier screen left.
static constexpr form_rect PROGRESS_WIPE = {35, 324, 202, 22};
static constexpr form_rect MESSAGE_LINE = {0, 225, 272, 30};

static void item_place(FormItem *item, const form_rect &r, uint8_t align, const char *label)
{
    form_item_set(item, r.x, r.y, r.width, r.height, align, label);
}

// The translation of text, or the empty text for none.
static const char *translated(const char *text)
{
    const char *t = LangGetText(text);
    return t ? t : "";
}

// A translated line with one number: the first "%d" of the translation is replaced by the number.
// The translation comes from a language file, so it is never used as a printf format.
static void line_with_number(char *out, size_t out_len, const char *english, int value)
{
    const char *format = translated(english);
    const char *mark = strstr(format, "%d");
    if (!mark) {
        text_copy(out, out_len, format);
        return;
    }
    snprintf(out, out_len, "%.*s%d%s", static_cast<int>(mark - format), format, value, mark + 2);
}

static void line_set(status_block *block, int line, const char *english)
{
    text_copy(block->lines[line], sizeof block->lines[line], translated(english));
}

// ---- status screens ---------------------------------------------------------------------------------

// Elements 0 to 4 from the block's title and body lines.
static void status_place_lines(FormDescriptor *desc, const status_block *block, uint8_t body_align)
{
    item_place(&desc->items[0], {0, 0, 272, LINE_HEIGHT}, TEXT_ALIGN_CENTRE, block->lines[0]);
    for (int i = 1; i < STATUS_FIRST_BUTTON_LINE; i++)
        item_place(&desc->items[i], {0, LINE_HEIGHT * i, 272, LINE_HEIGHT}, body_align, block->lines[i]);
}

void show_status_form(const status_block *block)
{
    FormDescriptor desc;
    form_descriptor_init(&desc);
    status_place_lines(&desc, block, TEXT_ALIGN_LEFT);
    for (int b = 0; b < 4; b++) {
        const char *label = block->lines[STATUS_FIRST_BUTTON_LINE + b];
        if (label[0] != '\0')
            item_place(&desc.items[FORM_FIRST_BUTTON + b], BUTTON_RECTS[b], TEXT_ALIGN_CENTRE, label);
    }
    form_run(&desc, FORM_SHOW);
}

void screen_show_failed_info(const char *text, int code)
{
    log_debug("Do %s", "ShowUpgradingFailedInfo");
    status_block block = {};
    line_set(&block, 0, "Upgrade Status");
    const char *body = translated(text);
    if (code != 0)
        snprintf(block.lines[1], sizeof block.lines[1], "%s:%d", body, code);
    else
        text_copy(block.lines[1], sizeof block.lines[1], body);
    line_set(&block, 5, "Reboot");
    show_status_form(&block);
}

void screen_show_autop2_failed(int code, int seconds)
{
    log_debug("Do %s", "ShowUpgradingAutop2FailedInfoWithID");
    status_block block = {};
    line_set(&block, 0, "Upgrade Status");
    line_with_number(block.lines[1], sizeof block.lines[1], "Upgrade failed:%d", code);
    line_set(&block, 2, "Autoprovision failed,");
    line_set(&block, 3, "Please check errors on web");
    line_with_number(block.lines[4], sizeof block.lines[4], "%d", seconds);
    line_set(&block, 5, "Reboot");
    show_status_form(&block);
}

void screen_show_ext_failed(void)
{
    log_debug("Do %s", "ShowUpgradingExtFailed");
    status_block block = {};
    line_set(&block, 0, "Upgrading Expansion Status");
    line_set(&block, 1, "Upgrade Expansion failed,");
    line_set(&block, 2, "Please check the ROM file!");
    line_set(&block, 5, "Reboot");
    show_status_form(&block);
}

void screen_show_ext_info(int count)
{
    log_debug("Do %s", "ShowUpgradingExtInfo");
    status_block block = {};
    line_set(&block, 0, "Upgrading Expansion Status");
    line_set(&block, 2, "Please connect Expansion..");
    line_with_number(block.lines[3], sizeof block.lines[3], "Upgraded count:%d", count);
    line_set(&block, 4, "Upgrading, Please wait...");
    show_status_form(&block);
}

void screen_show_ext_done(int count)
{
    log_debug("Do %s", "ShowUpgradedExtInfo");
    status_block block = {};
    line_set(&block, 0, "Upgrading Expansion Status");
    line_set(&block, 2, "Please connect Expansion..");
    line_with_number(block.lines[3], sizeof block.lines[3], "Upgraded count:%d", count);
    line_set(&block, 5, "Start");
    line_set(&block, 8, "Reboot");
    show_status_form(&block);
}

// ---- progress, message, information -----------------------------------------------------------------

int screen_progress_fill(int percent)
{
    if (percent > 100) return PROGRESS_FULL;
    if (percent < 0) return 0;
    return percent * PROGRESS_FULL / 100;
}

void screen_show_progress(int percent)
{
    FormDescriptor desc;
    form_descriptor_init(&desc);
    desc.background = lcd_progress_picture;
    item_place(&desc.items[1], PROGRESS_OUTER, TEXT_ALIGN_LEFT, "");
    desc.items[1].inverse = 1;
    item_place(&desc.items[2], PROGRESS_INNER, TEXT_ALIGN_LEFT, "");
    form_rect fill = PROGRESS_FILL;
    fill.width = screen_progress_fill(percent);
    item_place(&desc.items[3], fill, TEXT_ALIGN_LEFT, "");
    desc.items[3].inverse = 1;
    form_run(&desc, FORM_SHOW);
}

void screen_show_message(const char *text)
{
    if (!text) return;
    FormDescriptor desc;
    form_descriptor_init(&desc);
    item_place(&desc.items[0], MESSAGE_LINE, TEXT_ALIGN_CENTRE, translated(text));
    form_run(&desc, FORM_SHOW);
}

// After a failed download the information screen also wipes the progress bar left in the dot layer.
static bool info_wipes_bar(const char *second_body_line)
{
    if (second_body_line[0] == '\0') return false;
    return strstr(second_body_line, translated("Download Firmware Failed")) != nullptr;
}

void screen_show_info(const char *const *texts, int count)
{
    if (!texts || count <= 0) {
        log_error("%s: invalid params.", "ShowInfo");
        return;
    }
    status_block block = {};
    int used = count < INFO_MAX_TEXTS ? count : INFO_MAX_TEXTS;
    for (int i = 0; i < used; i++)
        if (texts[i]) line_set(&block, i, texts[i]);
    FormDescriptor desc;
    form_descriptor_init(&desc);
    desc.kind = FORM_KIND_NO_BUTTONS;
    status_place_lines(&desc, &block, TEXT_ALIGN_CENTRE);
    for (int b = 0; b < 4; b++)
        item_place(&desc.items[FORM_FIRST_BUTTON + b], BUTTON_RECTS[b], TEXT_ALIGN_CENTRE,
                   block.lines[STATUS_FIRST_BUTTON_LINE + b]);
    if (info_wipes_bar(block.lines[2])) item_place(&desc.items[5], PROGRESS_WIPE, TEXT_ALIGN_LEFT, "");
    form_run(&desc, FORM_SHOW);
}
