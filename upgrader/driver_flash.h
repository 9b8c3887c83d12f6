#pragma once
// The driver's calls into the flash writer, in one place.
// FIXME: these forward to the partition map, block and burner modules, and stand in for them
// (reporting failure, and no repair support) in a tree that does not carry those modules yet.

#include "rom.h"
#include "upgrader.h"

#include <cstddef>
#include <cstdint>

class BasicUI;

int driver_kernel_support_probe(void);
int driver_mtd_config(RomCheckInfo *table);
int driver_umount_config(void);
int driver_mtd_write(int partition, size_t expected_size, const char *path);
int driver_burn_flash(const uint8_t *image, const RomCheckInfo *table, uint32_t partition_count,
                      const PartitionHeader *partitions, const int *burn_flags, BasicUI *ui);
void driver_delete_linekey8(const RomCheckInfo *table);
