#include "upgrader/burner.h"

#include "basicUI/basicui.h"
#include "libipc/log.h"
#include "platform/platform.h"
#include "platform/scoped.h"
#include "upgrader/result.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

void (*burn_progress_observer)(int percent);

static constexpr int BURN_PROGRESS_SPAN = 85; // the bar runs from 15 to about 100
static constexpr uint32_t LAST_FATAL_ID = 6;  // ids 7 and 8 tolerate bad blocks
static constexpr size_t DEVICE_PATH_LEN = 128;

// One partition on its way into its device: what the loops need, worked out once.
struct burn_job {
    uint32_t id;
    const uint8_t *data;
    uint32_t size;
    uint32_t start; // range in the device, end exclusive
    uint32_t end;
    uint32_t erasesize;
    uint32_t start_block;
    uint32_t end_block;
    int fd;
    char path[DEVICE_PATH_LEN];
    BasicUI *ui;
    // One bit per block of the range, set when its erase failed; made at the first failure.
    std::unique_ptr<uint64_t[]> unerased;
};

static void burn_progress(BasicUI *ui, int percent)
{
    if (burn_progress_observer) burn_progress_observer(percent);
    if (ui) ui->ShowUpgradingProgress(percent);
}

static bool burn_tolerates_bad_blocks(const burn_job *job)
{
    return job->id > LAST_FATAL_ID;
}

// Hands the code to the message routine, which logs its text, and passes it on.
static int burn_fail(int code)
{
    upgrader_msg_print(code);
    return code;
}

// The device, offset and cause of a failed request, on a line of its own beside the step's line.
static void burn_log_request(const burn_job *job, const char *request, uint64_t offset, int err)
{
    log_error("burn_flash: %s %s at 0x%llx: %s (errno %d)\n", job->path, request,
              static_cast<unsigned long long>(offset), strerror(err), err);
}

// The same for a request on the whole device (open, geometry).
static void burn_log_device(const burn_job *job, const char *request, int err)
{
    log_error("burn_flash: %s %s: %s (errno %d)\n", job->path, request, strerror(err), err);
}

// A write that failed (n < 0, err its errno) or was cut short (n bytes of len).
static void burn_log_write(const burn_job *job, uint64_t offset, ssize_t n, uint32_t len, int err)
{
    if (n < 0) return burn_log_request(job, "write", offset, err);
    log_error("burn_flash: %s write at 0x%llx: 0x%zx of 0x%x bytes written\n", job->path,
              static_cast<unsigned long long>(offset), static_cast<size_t>(n), len);
}

int setwps_off(void)
{
    unique_fd fd(::open(SETWPS_PATH, O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        log_error("open /proc/setwps error\n");
        return -1;
    }
    if (::write(fd.get(), "0", 1) != 1) {
        fd.reset();
        log_error("write /proc/setwps error\n");
        return -1;
    }
    return 0;
}

int mtd_erase_block(int fd, uint32_t address)
{
    mtd_info_user info{};
    if (platform_mtd_get_info(fd, &info) < 0) return -1;
    if (platform_mtd_erase(fd, address, info.erasesize) < 0) return -1;
    log_debug("erase done\n");
    return 0;
}

// Notes that block b of the range did not erase. False when there is no memory for the record.
static bool burn_mark_unerased(burn_job *job, uint32_t b)
{
    if (!job->unerased) {
        const size_t words = (static_cast<size_t>(job->end_block - job->start_block) + 63) / 64;
        job->unerased.reset(new (std::nothrow) uint64_t[words]());
        if (!job->unerased) {
            log_error("Erase %s: no memory to note %u blocks\n", job->path,
                      job->end_block - job->start_block);
            return false;
        }
    }
    const uint32_t bit = b - job->start_block;
    job->unerased[bit / 64] |= uint64_t{1} << (bit % 64);
    return true;
}

// Every block of the range, one erase each. On ids 7 and 8 a block that will not erase is passed over.
static int burn_erase_range(burn_job *job, int base, int step)
{
    uint32_t total = (job->end - job->start) / job->erasesize;
    int acc = 0;
    for (uint32_t b = job->start_block; b < job->end_block; ++b, acc += step) {
        if (mtd_erase_block(job->fd, b * job->erasesize) == 0) {
            burn_progress(job->ui, base + (total ? acc / static_cast<int>(total) : 0));
            continue;
        }
        const int err = errno;
        if (!burn_tolerates_bad_blocks(job)) {
            burn_log_request(job, "erase", uint64_t{b} * job->erasesize, err);
            return UPD_ERR_FLASH_ERASE;
        }
        // Without the record no write could be kept off the block.
        if (!burn_mark_unerased(job, b)) return UPD_ERR_FLASH_ERASE;
        log_error("Erase %s Skipp bad block at %x, start_block:%x end_block:%x\n", job->path, b,
                  job->start_block, job->end_block);
        burn_log_request(job, "erase", uint64_t{b} * job->erasesize, err);
    }
    return 0;
}

// Whether [pos, pos + len) touches a block that did not erase. A write there would only AND the new
// data into the old (NOR), so the piece is passed over like one whose write failed.
static bool burn_piece_unerased(const burn_job *job, uint64_t pos, uint32_t len)
{
    if (!job->unerased || len == 0) return false;
    const uint64_t first = pos / job->erasesize, last = (pos + len - 1) / job->erasesize;
    for (uint64_t b = first; b <= last; ++b) {
        if (b < job->start_block || b >= job->end_block) continue;
        const uint64_t bit = b - job->start_block;
        if (job->unerased[bit / 64] & (uint64_t{1} << (bit % 64))) return true;
    }
    return false;
}

// Writes len bytes from source at position pos. On ids 7 and 8 a piece that fails, or that lies on a
// block that did not erase, is passed over on the device and the same bytes go to the next piece,
// until they are written or the next piece would pass the range end; *pos is left after the written
// bytes. attempt counts attempts across calls, for the log. Returns 0, or -81.
static int burn_write_piece(burn_job *job, const uint8_t *source, uint32_t len, uint64_t *pos,
                            uint32_t *attempt)
{
    bool tolerant = burn_tolerates_bad_blocks(job);
    for (;; ++*attempt) {
        if (tolerant && *pos + len > job->end) {
            log_error("Write %s no good piece left before %x\n", job->path, job->end);
            return UPD_ERR_FLASH_WRITE;
        }
        const bool unerased = burn_piece_unerased(job, *pos, len);
        const ssize_t n = unerased ? 0 : platform_mtd_write(job->fd, source, len);
        if (!unerased && n == static_cast<ssize_t>(len)) {
            *pos += len;
            return 0;
        }
        const int err = errno;
        if (!tolerant) {
            burn_log_write(job, *pos, n, len, err);
            return UPD_ERR_FLASH_WRITE;
        }
        log_error("Write %s Skipp bad block at %x, start_block:%x end_block:%x\n", job->path, *attempt,
                  job->start_block, job->end_block);
        if (!unerased) burn_log_write(job, *pos, n, len, err);
        *pos += BURN_PIECE;
        if (::lseek(job->fd, static_cast<off_t>(*pos), SEEK_SET) < 0) {
            burn_log_request(job, "seek", *pos, errno);
            return UPD_ERR_FLASH_WRITE;
        }
    }
}

// The whole 64 KiB pieces straight from the image, then the tail.
static int burn_write_range(burn_job *job, int base, int step)
{
    uint32_t full = job->size / BURN_PIECE;
    uint32_t tail = job->size % BURN_PIECE;
    log_debug("blocks :%x size:%x\n", full, job->size);
    if (::lseek(job->fd, static_cast<off_t>(job->start), SEEK_SET) < 0) {
        burn_log_request(job, "seek", job->start, errno);
        return UPD_ERR_FLASH_WRITE;
    }

    const uint8_t *source = job->data;
    uint64_t pos = job->start;
    uint32_t attempt = 0;
    for (uint32_t piece = 0; piece < full; ++piece, source += BURN_PIECE, ++attempt) {
        int rc = burn_write_piece(job, source, BURN_PIECE, &pos, &attempt);
        if (rc < 0) return rc;
        // Each attempt takes its share of the bar; attempts beyond the pieces there are (after a
        // skipped one) stay on the last share, so the bar never runs past the partition's part.
        uint32_t shares = attempt < full ? attempt : full - 1;
        burn_progress(job->ui, base + static_cast<int>(shares) * step / static_cast<int>(full));
    }

    log_debug("last size:%x\n", tail);
    if (tail == 0) return 0;
    return burn_write_piece(job, source, tail, &pos, &attempt);
}

// Opens the device and reads its geometry. Returns the descriptor, or -83.
static int burn_open(burn_job *job, mtd_info_user *info)
{
    unique_fd fd(::open(job->path, O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        const int err = errno;
        log_error("%s open failed!\n", job->path);
        burn_log_device(job, "open", err);
        return UPD_ERR_MTD_DEV_OPEN;
    }
    *info = {};
    if (platform_mtd_get_info(fd.get(), info) < 0) {
        burn_log_device(job, "getinfo", errno);
        return UPD_ERR_MTD_DEV_OPEN;
    }
    // An erase size of 0 would leave no block to count by.
    if (info->erasesize == 0) return UPD_ERR_MTD_DEV_OPEN;
    return fd.release();
}

// Finds the partition's range in the check record. Returns 0, or -85.
static int burn_find_range(burn_job *job, const RomCheckInfo *table)
{
    char name[ROM_CHECK_NAME_LEN];
    snprintf(name, sizeof name, "mtd%u", job->id);
    int index = -1;
    if (rom_check_info_find(table, name, &index) < 0) {
        log_error("%s isnot exist!\n", name);
        return UPD_ERR_MTD_ENV_LOSED;
    }
    rom_check_entry_range(&table->entries[index], &job->start, &job->end);
    log_info("%s start_addr:%x end_addr:%x\n", name, job->start, job->end);
    return 0;
}

// Unlock, erase and write one partition. *base moves on by two steps as the phases finish.
static int burn_partition(burn_job *job, const RomCheckInfo *table, int *base, int step)
{
    int rc = burn_find_range(job, table);
    if (rc < 0) return rc;
    snprintf(job->path, sizeof job->path, "/dev/mtd%u", job->id);
    mtd_info_user info;
    job->fd = burn_open(job, &info);
    if (job->fd < 0) return job->fd;
    unique_fd owner(job->fd);

    if (platform_mtd_unlock(job->fd, 0, info.size) < 0) log_info("mtd%u unlock error\n", job->id);
    log_debug("unlock mtd%u\n", job->id);
    // The flash keeps partition 0 write-protected until told otherwise; a failure shows in the erase.
    if (job->id == 0 && setwps_off() < 0) log_debug("setwps_off failed, erasing anyway\n");

    job->erasesize = info.erasesize;
    job->start_block = job->start / job->erasesize;
    job->end_block = job->end / job->erasesize;
    log_info("%s start_block:%x end_block:%x\n", job->path, job->start_block, job->end_block);

    if ((rc = burn_erase_range(job, *base, step)) < 0) return rc;
    *base += step;
    if ((rc = burn_write_range(job, *base, step)) < 0) return rc;
    *base += step;
    return 0;
}

int burn_flash(const uint8_t *image, const RomCheckInfo *table, uint32_t count,
               const PartitionHeader *partitions, const int *burn_flags, BasicUI *ui)
{
    if (count < 1) {
        burn_progress(ui, 100);
        return 0;
    }
    int marked = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (burn_flags[i] == 1) ++marked;
    // A package whose partitions are all special marks none; there is nothing to divide the bar by.
    int step = marked ? BURN_PROGRESS_SPAN / (2 * marked) : 0;
    int base = BURN_PROGRESS_BASE;

    for (uint32_t i = 0; i < count; ++i) {
        if (burn_flags[i] != 1) continue;
        const PartitionHeader &part = partitions[i];
        if (upgrader_kernel_only == 1) {
            log_info("upgrader_kernel_only is AVAILABLE \n");
            if (part.partition_id != 1) {
                log_info("ppartition_addr->partition_id:%x\n", part.partition_id);
                continue;
            }
        }
        if (!image) return burn_fail(-1);
        burn_job job{};
        job.id = part.partition_id;
        job.data = image + part.partition_offset;
        job.size = part.partition_size;
        job.fd = -1;
        job.ui = ui;
        int rc = burn_partition(&job, table, &base, step);
        if (rc < 0) return burn_fail(rc);
    }
    burn_progress(ui, 100);
    return 0;
}
