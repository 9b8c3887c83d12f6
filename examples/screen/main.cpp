// Draws one screen of the device's UI and says so in the device's log: the smallest program that
// stands on basicUI and libipc. Run it on the device, or in a simulated one:
//   devsim run ROOT -- /app/bin/screen-example
#include "basicUI/basicui.h"
#include "libipc/log.h"

int main(int argc, char **argv)
{
    const char *title = argc > 1 ? argv[1] : "Hello";
    log_open("screen-example", 7, LOG_TO_SYSLOG, nullptr);

    BasicUI ui;
    ui.Init();
    const char *lines[] = {title, "from a program", "of the device's own"};
    ui.ShowInfo(lines, 3);
    log_info("screen-example: drew \"%s\" with basicUI %s", title, BASICUI_VERSION);
    ui.Deinit();

    log_close();
    return 0;
}
