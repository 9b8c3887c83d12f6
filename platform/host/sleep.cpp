// Sleeps scaled by DEVSIM_TIME_SCALE, so sandbox runs of the program go faster than the device.
#include "platform/host/host.h"
#include "platform/platform.h"

#include <time.h>

#include <cerrno>
#include <cstdlib>

static double time_scale(void)
{
    const char *text = getenv("DEVSIM_TIME_SCALE");
    if (!text || !*text) return 1.0;
    char *end = nullptr;
    double scale = strtod(text, &end);
    if (end == text || *end != '\0' || !(scale >= 0.0)) return 1.0;
    return scale;
}

static void sleep_scaled(double seconds)
{
    double scaled = seconds * time_scale();
    struct timespec left {};
    left.tv_sec = static_cast<time_t>(scaled);
    left.tv_nsec = static_cast<long>((scaled - static_cast<double>(left.tv_sec)) * 1e9);
    while (nanosleep(&left, &left) < 0 && errno == EINTR) {}
}

void sleep_s(unsigned seconds)
{
    host_record_sleep(seconds * 1000);
    sleep_scaled(static_cast<double>(seconds));
}

void sleep_ms(unsigned milliseconds)
{
    host_record_sleep(milliseconds);
    sleep_scaled(static_cast<double>(milliseconds) / 1000.0);
}
