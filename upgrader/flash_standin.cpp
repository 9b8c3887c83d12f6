// FIXME: stand-ins for the flash writer (partition map, blocks, burner, post-upgrade fixes) so the
// driver links in a tree that does not carry those modules yet. Each reports failure and writes
// nothing; the file goes when the modules arrive.
#include "blocks.h"
#include "burner.h"
#include "fixes.h"
#include "mtdmap.h"

#include "libipc/log.h"

void (*burn_progress_observer)(int percent);

int kernel_support_mtd_repair_check(void)
{
    return 0;
}

int mtd_config(RomCheckInfo *)
{
    log_error("mtd_config: no partition map module in this build\n");
    return -1;
}

int umount_config(void)
{
    log_error("umount_config: no block module in this build\n");
    return -1;
}

int mtd_write(int, size_t, const char *)
{
    log_error("mtd_write: no block module in this build\n");
    return -1;
}

int burn_flash(const uint8_t *, const RomCheckInfo *, uint32_t, const PartitionHeader *, const int *,
               BasicUI *)
{
    log_error("burn_flash: no burner in this build\n");
    return -1;
}

void config_deleteLineKey8(const RomCheckInfo *) {}
