#pragma once
// The screens of the library: the progress bar, the one-line message, the status screens and the
// information screen. Each places its English texts, translated and cut at 63 characters, into a form
// and draws it once; none waits for a key. Callers hold the UI lock (basicui.h).

#include "basicUI/form.h"

inline constexpr int STATUS_LINES = 9; // title, four body lines, four button labels
inline constexpr int STATUS_FIRST_BUTTON_LINE = 5;
inline constexpr int INFO_MAX_TEXTS = 5;
inline constexpr int PROGRESS_FULL = 198; // dots of a full bar

// The status text block: line 0 the title, 1 to 4 the body, 5 to 8 the labels of buttons 8 to 11.
struct status_block {
    char lines[STATUS_LINES][FORM_TEXT_LEN];
};

// Draws a status block: centred title, left-aligned body, a button for each label given.
void show_status_form(const status_block *block);

// The dots of the progress bar for a percent: 0 below 0, full above 100.
int screen_progress_fill(int percent);

// The bar of a percent over the progress picture.
void screen_show_progress(int percent);
// One centred line at mid-height over the main picture; null draws nothing.
void screen_show_message(const char *text);
// The status screens; each logs "Do <its method's name>" first. Numbers are placed into translated
// lines at their "%d"; a translation is never used as a format.
void screen_show_failed_info(const char *text, int code); // "text:code", the text alone for code 0
void screen_show_autop2_failed(int code, int seconds);    // the code, two help lines, the seconds left
void screen_show_ext_failed(void);
void screen_show_ext_info(int count); // while expansions are upgraded
void screen_show_ext_done(int count); // with Start and Reboot buttons
// Up to five centred lines, no buttons; wipes the progress bar after a failed download. Logs
// "%s: invalid params." and draws nothing without texts or with a count of 0 or less.
void screen_show_info(const char *const *texts, int count);
