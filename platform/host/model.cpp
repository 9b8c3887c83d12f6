// The device model on regular files inside a device sandbox. Each request answers as the device's
// driver would (0, or -1 with errno), changes the file the way the hardware would change the device,
// and appends one line to /var/log/devsim/devices.log so tests can check what happened in which order.
// Faults come from /etc/devsim/devices.conf, one section per device name. A run may arm a power cut
// (powercut.h): the flash request it hits is left cut part way and the device goes off. This file holds
// the root and the requests too small for a file of their own; model.h lists the others.
#include "platform/host/model.h"

#include "platform/host/host.h"
#include "platform/host/notices.h"
#include "platform/host/sandbox_paths.h"
#include "platform/platform.h"
#include "platform/scoped.h"
#include "upgrader_settings.h"

#include <cstdlib>
#include <cstring>

namespace {

char model_root[PATH_MAX]; // set only by platform_host_set_root, before any request

} // namespace

const char *host_model::root(void)
{
    return model_root;
}

void platform_host_set_root(const char *base)
{
    text_copy(model_root, sizeof model_root, base ? base : "");
    host_model::frames_forget();
    notices_forget();
    host_model::records_forget();
    host_model::settings_forget();
    host_model::descriptors_forget();
    host_model::mappings_forget();
}

int platform_kpad_led(int fd, unsigned long value)
{
    host_model::device dev;
    if (host_model::device_identify(fd, &dev) < 0) return -1;
    host_model::device_log("%s 0x%lx", dev.name, value);
    return 0;
}

// Only the store device takes the request; on any other file, the fallback document file included,
// it fails the way an ioctl on a regular file does.
int platform_devinfo_write_enable(int fd, const uint32_t *value)
{
    host_model::device dev;
    if (host_model::device_identify(fd, &dev) < 0) return -1;
    char store[PATH_MAX], resolved[PATH_MAX];
    bool is_store = root_path(store, sizeof store, host_model::root(), "/dev/configdata") &&
                    ::realpath(store, resolved) && strcmp(resolved, dev.path) == 0;
    bool ok = is_store && value && *value == DEVINFO_WRITE_UNLOCK;
    host_model::device_log("%s write-enable %s", dev.name, ok ? "ok" : "fail");
    return ok ? 0 : host_model::fail_with(ENOTTY);
}
