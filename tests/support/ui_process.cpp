#include "tests/support/ui_process.h"

#include "basicUI/display.h"
#include "basicUI/edit.h"
#include "basicUI/font.h"
#include "basicUI/form.h"
#include "basicUI/kpad.h"
#include "basicUI/lang.h"
#include "basicUI/lcd.h"
#include "libipc/log.h"

void ui_fresh_process(const char *log_name)
{
    display_reset();
    lcd_reset();
    font_reset();
    lang_reset();
    form_context_reset();
    form_flush = lcd_flush;
    form_key_source = kpad_get_key;
    log_open(log_name, 7, LOG_TO_SYSLOG, nullptr);
}
