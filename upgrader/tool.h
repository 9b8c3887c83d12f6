#pragma once
// Hand-over to the upgrader that a package carries: saved as /tmp/upgrader_tool, started on the same
// package, and the running upgrader steps aside.

#include "upgrader/rom.h"

#include <cstddef>
#include <cstdint>

// partition_version of the last upgrader-tool partition the check met (saved or not); 0 at start.
// Set by upgrader_tool_save, read by upgrader_tool_check.
extern uint32_t upgrader_tool_version;

// The version as "%d.%d.%d.%d", highest byte first ("0.0.0.0" when no tool partition was met).
void upgrader_tool_version_text(char *out, size_t out_len);

// Whether this process saved /tmp/upgrader_tool; false at start. Set by upgrader_tool_save, read by
// upgrader_tool_check: only a tool this run saved is ever started.
extern bool upgrader_tool_saved;

// Saves the tool partition to /tmp/upgrader_tool unless it is this version, replacing whatever is
// there by a file this process creates. Returns 0 when written, -1 otherwise. The image bytes must
// have been bounds-checked by the caller.
int upgrader_tool_save(const PartitionHeader *header, const uint8_t *image);

// Whether upgrader_tool_check would start the tool: it is there, this process is not it, it is not
// this version, and this run saved it and the path still holds that very file.
bool upgrader_tool_would_start(const char *argv0);

// Starts /tmp/upgrader_tool in the background (argv[0] the tool path, then the package path when
// given) unless it is missing, this process is it, or it is this version. A tool this run did not
// save, or anything put in place of the file it saved, is not started (logged). Returns 0 when
// started.
int upgrader_tool_check(const char *argv0, const char *package_path);
