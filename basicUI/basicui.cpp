#include "basicUI/basicui.h"

#include "basicUI/display.h"
#include "basicUI/edit.h"
#include "basicUI/kpad.h"
#include "basicUI/lang.h"
#include "basicUI/screens.h"
#include "libipc/log.h"

#include <mutex>

// Held for the whole of every method: two screens must never be drawn at the same time.
static std::mutex ui_lock;

int BasicUI::Init()
{
    std::lock_guard hold(ui_lock);
    lcd_init(); // a failed open is logged there; the handle works on and draws nowhere
    return 0;
}

void BasicUI::Deinit()
{
    std::lock_guard hold(ui_lock);
}

void BasicUI::PrintVersion()
{
    std::lock_guard hold(ui_lock);
    log_info("\n\nInit %s, Version %s, Build at %s %s\n", BASICUI_NAME, BASICUI_VERSION, __DATE__, __TIME__);
}

const char *BasicUI::GetText(const char *text)
{
    std::lock_guard hold(ui_lock);
    return LangGetText(text);
}

int BasicUI::ShowUpgradingProgress(int percent)
{
    std::lock_guard hold(ui_lock);
    screen_show_progress(percent);
    return 0;
}

void BasicUI::ShowMessage(const char *text)
{
    std::lock_guard hold(ui_lock);
    screen_show_message(text);
}

void BasicUI::ShowUpgradingFailedInfo(const char *text, int code)
{
    std::lock_guard hold(ui_lock);
    screen_show_failed_info(text, code);
}

void BasicUI::ShowUpgradingAutop2FailedInfoWithID(int code, int seconds)
{
    std::lock_guard hold(ui_lock);
    screen_show_autop2_failed(code, seconds);
}

void BasicUI::ShowUpgradingExtFailed()
{
    std::lock_guard hold(ui_lock);
    screen_show_ext_failed();
}

void BasicUI::ShowUpgradingExtInfo(int count)
{
    std::lock_guard hold(ui_lock);
    screen_show_ext_info(count);
}

void BasicUI::ShowUpgradedExtInfo(int count)
{
    std::lock_guard hold(ui_lock);
    screen_show_ext_done(count);
}

void BasicUI::ShowInfo(const char *const *texts, int count)
{
    std::lock_guard hold(ui_lock);
    screen_show_info(texts, count);
}

int BasicUI::OpenUserSetting(char *user, size_t user_len, char *password, size_t password_len)
{
    std::lock_guard hold(ui_lock);
    return ::OpenUserSetting(user, user_len, password, password_len);
}

int BasicUI::GetKey()
{
    std::lock_guard hold(ui_lock);
    return kpad_get_key();
}
