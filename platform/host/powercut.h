#pragma once
// The power cut of a sandboxed run: `devsim run --power-cut N` puts DEVSIM_POWER_CUT=N into the
// command's environment, and the device loses its power at the Nth flash request (erase, write or
// unlock, numbered as devices.log records them, across every process of the run). Internal to the
// host backend: the device model calls these where it records a request.

#include <cstdint>

// Counts one flash request when a power cut is armed. Returns true when the power goes during this
// request (the caller leaves it cut part way and calls power_cut_end); false when it is not armed
// or the cut is still to come. A request after the cut never returns: the device is off.
// root is the folder the device's paths are taken relative to ("" inside a sandbox).
bool power_cut_due(const char *root);

// Records the cut request in /var/log/devsim/powercut.log ("N mtd2 erase 0x10000") and ends the
// device: every process of the sandbox at once, without a handler running. Outside a sandbox it
// ends only the calling process. Never returns.
[[noreturn]] void power_cut_end(const char *root, const char *device, const char *request, uint64_t offset);
