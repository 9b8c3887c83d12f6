#pragma once
// Internals of the host backend that its own unit tests reach.

// Sets the folder that /etc/devsim/devices.conf, /var/log/devsim/... and /dev/configdata are taken
// relative to; "" (the default) is the real root, which inside a device sandbox is the device root.
// Also starts the modelled devices afresh (the refresh count goes back to 0). Does not log.
void platform_host_set_root(const char *base);

// With DEVSIM_RECORD_SLEEPS=1 each of the program's sleeps, as asked for before the time scale,
// becomes a line "sleep MS" of devices.log, in order with the device requests: tests count the
// program's own waits instead of timing them.
void host_record_sleep(unsigned milliseconds);
