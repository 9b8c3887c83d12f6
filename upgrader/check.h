#pragma once
// The package check: decides whether a package image may be written to this device, fills the check
// record and the burn flags, and saves the package's special partitions as files.

#include "upgrader/rom.h"
#include "upgrader/upgrader.h"

#include <cstddef>
#include <cstdint>

inline constexpr int CHECK_TOOL_SAVED = 11; // an upgrader tool was saved; the check stopped there

// The lock variables: one of them exactly "1" refuses packages whose version1 is 11 or below.
inline constexpr const char *CHECK_LOCK_VARIABLES[] = {"LCOK_BASESTATION_4G", "LCOK_SIP", "LCOK_NMS",
                                                       "LCOK_GATEWAY"};

// Checks the image_len bytes at image (never reading past them) and fills table, header (the decoded
// 140-byte copy), partitions (up to 16 copies) and burn_flags (one int per partition, 1 = burn).
// Returns 0 (may be written), 11 (tool saved), -86 (installed version) or a refusal code; logs every
// step's lines itself.
int upgrader_rompack_check(const uint8_t *image, size_t image_len, RomCheckInfo *table, RomHeader *header,
                           PartitionHeader *partitions, int *burn_flags);
