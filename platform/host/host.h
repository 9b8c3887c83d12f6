#pragma once
// Internals of the host backend that its own unit tests reach.

// Sets the folder that /etc/devsim/devices.conf, /var/log/devsim/... and /dev/configdata are taken
// relative to; "" (the default) is the real root, which inside a device sandbox is the device root.
// Also starts the modelled devices afresh (the refresh count goes back to 0). Does not log.
void platform_host_set_root(const char *base);
