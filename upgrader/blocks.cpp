#include "upgrader/blocks.h"

#include "libipc/log.h"
#include "platform/platform.h"
#include "platform/scoped.h"
#include "upgrader/burner.h"
#include "upgrader/savefile.h"
#include "upgrader/upgrader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

static constexpr int BLOCK_COPY_ATTEMPTS = 5;
static constexpr int UMOUNT_ATTEMPTS = 5;
static constexpr mode_t BLOCK_COPY_MODE = 0644;
static constexpr uint32_t BLOCK_WRITE_PIECE = 0x10000; // fixed, whatever the device's erase size

static bool block_copy_made(const char *path)
{
    struct stat st {};
    return ::lstat(path, &st) == 0 && tmp_entry_ours(path, TMP_FILE) && st.st_size > 0;
}

// Copies one block device into path with the device's own cat. The shell's status says nothing
// about the copy, so only a non-empty file counts. The shell's ">" follows a link and opens a FIFO,
// so the file is made this program's own before each attempt; the block is written back from it.
static int block_copy(int partition, const char *path)
{
    char command[128];
    snprintf(command, sizeof command, "/tmp/bin/cat /dev/mtdblock/%d > %s", partition, path);
    for (int attempt = 0; attempt < BLOCK_COPY_ATTEMPTS; ++attempt) {
        if (tmp_claim(path, TMP_FILE, BLOCK_COPY_MODE) < 0) {
            sleep_s(1);
            continue;
        }
        log_info("shellcmd:%s\n", command);
        int status = system(command);
        (void)status; // judged by the file below
        if (block_copy_made(path)) return 0;
        sleep_s(1);
    }
    return -1;
}

int save_env_config_blocks(void)
{
    if (block_copy(3, ENV_BLOCK_COPY) < 0) return -1;
    if (block_copy(4, CONFIG_BLOCK_COPY) < 0) return -1;
    blocks_saved = 1;
    return 0;
}

int cat_env_config_block(void)
{
    log_debug("cat_env_config_block\n");
    if (blocks_saved == 1) return 0;
    return save_env_config_blocks();
}

int umount_config(void)
{
    for (int attempt = 0; attempt < UMOUNT_ATTEMPTS; ++attempt) {
        int status = system(UMOUNT_CONFIG_COMMAND);
        log_info("shellcmd:%s\n", UMOUNT_CONFIG_COMMAND);
        if (shell_status_ok(status)) return 0;
        sleep_s(1);
    }
    return -1;
}

// Erases every whole 64 KiB block first (NOR: a write only clears bits), then writes them in order.
static int mtd_write_blocks(int partition, int fd, const uint8_t *data, size_t blocks)
{
    for (size_t b = 0; b < blocks; ++b)
        if (mtd_erase_block(fd, static_cast<uint32_t>(b * BLOCK_WRITE_PIECE)) < 0) return -1;
    for (size_t b = 0; b < blocks; ++b) {
        log_debug("mtd_write :%x \n", partition);
        const uint8_t *piece = data + b * BLOCK_WRITE_PIECE;
        if (platform_mtd_write(fd, piece, BLOCK_WRITE_PIECE) != static_cast<ssize_t>(BLOCK_WRITE_PIECE))
            return -1;
    }
    return 0;
}

int mtd_write(int partition, size_t expected_size, const char *path)
{
    // Only the copy this program made: anything else there now is not written into the flash.
    unique_fd file(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid() || !tmp_fd_ours(file.get())) {
        log_debug("%s File open failed!\n", path);
        return -1;
    }
    struct stat st {};
    if (::fstat(file.get(), &st) < 0) {
        log_debug("%s File open failed!\n", path);
        return -1;
    }
    size_t size = static_cast<size_t>(st.st_size);
    log_debug("file size:%zx \n", size);
    mapping map(file.get(), size, PROT_READ, MAP_SHARED);
    if (!map.valid()) {
        log_debug("memory map failed!\n");
        return -1;
    }
    if (size != expected_size) {
        log_error("%s size error\n", path);
        return -1;
    }

    char device[32];
    snprintf(device, sizeof device, "/dev/mtd%d", partition);
    unique_fd mtd(::open(device, O_RDWR | O_CLOEXEC));
    if (!mtd.valid()) {
        log_error("%s open failed!\n", device);
        return -1;
    }
    return mtd_write_blocks(partition, mtd.get(), static_cast<const uint8_t *>(map.get()),
                            size / BLOCK_WRITE_PIECE);
}
