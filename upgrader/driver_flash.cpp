#include "driver_flash.h"

#if __has_include("upgrader/burner.h")
#include "upgrader/blocks.h"
#include "upgrader/burner.h"
#include "upgrader/fixes.h"
#include "upgrader/mtdmap.h"

int driver_kernel_support_probe(void)
{
    return kernel_support_mtd_repair_check();
}

int driver_mtd_config(RomCheckInfo *table)
{
    return mtd_config(table);
}

int driver_umount_config(void)
{
    return umount_config();
}

int driver_mtd_write(int partition, size_t expected_size, const char *path)
{
    return mtd_write(partition, expected_size, path);
}

int driver_burn_flash(const uint8_t *image, const RomCheckInfo *table, uint32_t partition_count,
                      const PartitionHeader *partitions, const int *burn_flags, BasicUI *ui)
{
    return burn_flash(image, table, partition_count, partitions, burn_flags, ui);
}

void driver_delete_linekey8(const RomCheckInfo *table)
{
    config_deleteLineKey8(table);
}

#else
#include "libipc/log.h"

int driver_kernel_support_probe(void)
{
    return 0;
}

int driver_mtd_config(RomCheckInfo *)
{
    log_error("mtd_config: no partition map module in this build\n");
    return -1;
}

int driver_umount_config(void)
{
    log_error("umount_config: no block module in this build\n");
    return -1;
}

int driver_mtd_write(int, size_t, const char *)
{
    log_error("mtd_write: no block module in this build\n");
    return -1;
}

int driver_burn_flash(const uint8_t *, const RomCheckInfo *, uint32_t, const PartitionHeader *, const int *, BasicUI *)
{
    log_error("burn_flash: no burner in this build\n");
    return -1;
}

void driver_delete_linekey8(const RomCheckInfo *)
{
}
#endif
