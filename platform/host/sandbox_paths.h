#pragma once
// Paths inside a device sandbox's root, shared by the host backend (the device model, the power cut,
// the guard) and by devsim (the runner, the summary) and the tests. Inside the sandbox they are the
// real paths; outside it they are taken relative to the root's folder (root_path).

#include <cstddef>
#include <cstdio>

inline constexpr const char *DEVSIM_MARKER = "/etc/devsim/sandbox";
inline constexpr const char *DEVSIM_SETTINGS_DIR = "/etc/devsim";
inline constexpr const char *DEVSIM_DEVICES_CONF = "/etc/devsim/devices.conf";
inline constexpr const char *DEVSIM_LOG_DIR = "/var/log/devsim";
inline constexpr const char *DEVSIM_REBOOT_LOG = "/var/log/devsim/reboot.log";
inline constexpr const char *DEVSIM_SYSLOG_LOG = "/var/log/devsim/syslog.log";
inline constexpr const char *DEVSIM_DEVICES_LOG = "/var/log/devsim/devices.log";
inline constexpr const char *DEVSIM_FRAMES_DIR = "/var/log/devsim/frames"; // NNNNNN.raw, one a refresh
inline constexpr const char *DEVSIM_IPC_LOG = "/var/log/devsim/ipc.log";
inline constexpr const char *DEVSIM_KILLAPPS_LOG = "/var/log/devsim/killapps.log";
inline constexpr const char *DEVSIM_KEY_FIFO = "/dev/input/event0";
inline constexpr const char *DEVSIM_RUN_LOCK = "/var/run/devsim.lock"; // held by a run under way
// Written by the device model: the request a power cut hit, and the count of flash requests so far.
inline constexpr const char *DEVSIM_POWER_CUT_LOG = "/var/log/devsim/powercut.log";
inline constexpr const char *DEVSIM_POWER_CUT_COUNT = "/var/log/devsim/powercut.count";

// root followed by inside, into out ("" as root: inside itself). False when it would not fit; the
// caller then acts as if the file were missing.
inline bool root_path(char *out, size_t cap, const char *root, const char *inside)
{
    int n = snprintf(out, cap, "%s%s", root, inside);
    return n >= 0 && static_cast<size_t>(n) < cap;
}
