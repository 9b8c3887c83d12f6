#pragma once
// The partition burner: writes the partitions the check marked into /dev/mtdN (unlock, erase, write in
// 64 KiB pieces straight from the image) and drives the progress bar.

#include "upgrader/rom.h"
#include "upgrader/upgrader.h"

#include <cstdint>

class BasicUI;

inline constexpr uint32_t BURN_PIECE = 0x10000; // bytes per write
inline constexpr int BURN_PROGRESS_BASE = 15;
inline constexpr char SETWPS_PATH[] = "/proc/setwps";

// Burns every partition j < count whose burn_flags[j] is 1, in package order. Returns 0, or -1 (null
// data), -85 (no "mtd%d" entry), -83 (open or geometry), -82 (erase) or -81 (seek or write, and on
// ids 7 and 8 data that found no good piece before the range end). ui may be null (no progress).
int burn_flash(const uint8_t *image, const RomCheckInfo *table, uint32_t count,
               const PartitionHeader *partitions, const int *burn_flags, BasicUI *ui);

// Erases one erase block of the open device at address. Returns 0 or -1.
int mtd_erase_block(int fd, uint32_t address);

// Writes '0' into /proc/setwps to lift the flash write protection. Returns 0 or -1.
int setwps_off(void);

// Sees every progress value the burner reports, before the screen does; null by default. For tests
// and the demo's live bar.
extern void (*burn_progress_observer)(int percent);
