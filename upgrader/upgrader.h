#pragma once
// The driver's shared records and process-wide flags: the check record that the package check fills
// and the flash writer, partition map and post-upgrade fixes read.

#include <cstddef>
#include <cstdint>

inline constexpr const char UPGRADER_NAME[] = "upgrader";
inline constexpr const char UPGRADER_VERSION[] = "1.0.0.62";
inline constexpr const char UPGRADER_BIN[] = "/basic/bin/upgrader";
inline constexpr const char UPGRADER_TOOL_PATH[] = "/tmp/upgrader_tool";

inline constexpr size_t ROM_CHECK_ENTRIES = 30;
inline constexpr size_t ROM_CHECK_NAME_LEN = 52;
inline constexpr size_t ROM_CHECK_VALUE_LEN = 100;
inline constexpr size_t ROM_MAX_PARTITION_COPIES = 16;

// One named entry: a text value, or for "mtd%d" a start and an end (exclusive) flash address held as
// two u32 in the first 8 bytes of value.
struct RomCheckEntry {
    char name[ROM_CHECK_NAME_LEN]; // empty: unused
    char value[ROM_CHECK_VALUE_LEN];
};
static_assert(sizeof(RomCheckEntry) == 152);

struct RomCheckInfo {
    RomCheckEntry entries[ROM_CHECK_ENTRIES];
};

// Looks up the first entry whose name is exactly name. Returns 0 with *index set, or -1.
int rom_check_info_find(const RomCheckInfo *table, const char *name, int *index);

// The flash range of an "mtd%d" entry, and its setter (which also clears the rest of the value).
void rom_check_entry_range(const RomCheckEntry *entry, uint32_t *start, uint32_t *end);
void rom_check_entry_set_range(RomCheckEntry *entry, uint32_t start, uint32_t end);

// Process-wide flash flags. Each is 0 at start; who sets and who reads it is given beside it.
extern int
    mtd_config_pending;    // set by the check when the package carries a partition map; read by the driver
extern int kernel_support; // set by the driver from the repair probe; read by the partition map
extern int upgrader_kernel_only; // set by the partition map; read by the burner
extern int env_block_changed;    // set by the partition map; read by the driver's block stage
extern int config_block_changed; // set by the partition map; read by the driver's block stage
extern int blocks_saved;         // set by the block saver so the blocks are copied once
