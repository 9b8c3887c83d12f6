#pragma once
// The environment (mtd3) and configuration (mtd4) blocks: copied to /tmp before a partition map moves
// them, and written back right before the burn.

#include <cstddef>

inline constexpr char ENV_BLOCK_COPY[] = "/tmp/mtdblock3";
inline constexpr char CONFIG_BLOCK_COPY[] = "/tmp/mtdblock4";
inline constexpr size_t ENV_BLOCK_SIZE = 0x10000;
inline constexpr size_t CONFIG_BLOCK_SIZE = 0x80000;
inline constexpr char UMOUNT_CONFIG_COMMAND[] = "/tmp/bin/umount /etc/; /tmp/bin/umount /config/";

// 0 when the blocks are saved (now, or earlier in this run), -1 when the copy failed.
int cat_env_config_block(void);
// Copies /dev/mtdblock/3 then /dev/mtdblock/4 into /tmp, each up to 5 tries. Sets blocks_saved.
// Returns 0 or -1.
int save_env_config_blocks(void);
// Unmounts /etc/ and /config/, up to 5 tries; the last part's status decides. Returns 0 or -1.
int umount_config(void);
// Writes the file at path, which must be exactly expected_size bytes, into /dev/mtd<partition> from
// its start in fixed 64 KiB blocks (erase all, then write). Returns 0 or -1.
int mtd_write(int partition, size_t expected_size, const char *path);
