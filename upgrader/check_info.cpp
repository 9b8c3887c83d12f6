#include "upgrader.h"

#include <cstring>

int mtd_config_pending;
int kernel_support;
int upgrader_kernel_only;
int env_block_changed;
int config_block_changed;
int blocks_saved;

int rom_check_info_find(const RomCheckInfo *table, const char *name, int *index)
{
    if (!table || !name) return -1;
    for (size_t i = 0; i < ROM_CHECK_ENTRIES; ++i) {
        const RomCheckEntry &entry = table->entries[i];
        if (strncmp(entry.name, name, sizeof entry.name) == 0 && strlen(name) < sizeof entry.name) {
            if (index) *index = static_cast<int>(i);
            return 0;
        }
    }
    return -1;
}

void rom_check_entry_range(const RomCheckEntry *entry, uint32_t *start, uint32_t *end)
{
    memcpy(start, entry->value, sizeof *start);
    memcpy(end, entry->value + sizeof *start, sizeof *end);
}

void rom_check_entry_set_range(RomCheckEntry *entry, uint32_t start, uint32_t end)
{
    memset(entry->value, 0, sizeof entry->value);
    memcpy(entry->value, &start, sizeof start);
    memcpy(entry->value + sizeof start, &end, sizeof end);
}
