#pragma once
// The flash partition map: the kernel's repair probe, and the new map a package carries in
// /tmp/mtd.conf, compared with the check record and applied to it.

#include "upgrader/upgrader.h"

#include <cstdint>

inline constexpr char MTD_CONF_PATH[] = "/tmp/mtd.conf";
inline constexpr int MTD_MAP_ENTRIES = 9;
inline constexpr uint32_t MTD_WINDOW_START = 0x90000000;
inline constexpr uint32_t MTD_WINDOW_END = 0x90800000; // inclusive
inline constexpr uint32_t MTD_ALIGN = 0x10000;

struct MtdMapEntry {
    char name[8]; // "mtd%d"
    uint32_t start;
    uint32_t end;
};

// 1 when /dev/mtd0 or /dev/mtd1 answers the repair probe, else 0.
int kernel_support_mtd_repair_check(void);
// Reads /tmp/mtd.conf and applies what moved to table (or switches to kernel-only burning). Returns 0
// or -1.
int mtd_config(RomCheckInfo *table);
// Saves the blocks when mtd3 or mtd4 moved, then checks the device. Returns 0 or -1.
int mtd_diffrent_deal(int index, const MtdMapEntry *entry);
// 0 when /dev/mtd<index> opens read-write, else -1.
int mtd_device_check(int index);

// Parses one map value "start,end" (hex, optional 0x, blanks before either number) and applies the
// window and alignment rules. Returns 0 with the addresses set, or -1.
int mtd_map_parse_value(const char *text, uint32_t *start, uint32_t *end);
