// The MTD requests: geometry, unlock, erase, the repair probe and writes, with the faults of the
// device's settings and the power cut of the run.
#include "platform/host/model.h"
#include "platform/host/powercut.h"
#include "platform/platform.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace host_model;

namespace {

// The kernel refuses a range that does not lie inside the device.
bool range_inside(const device &dev, uint64_t start, uint64_t len)
{
    uint64_t size = static_cast<uint64_t>(dev.size);
    return start < size && len <= size - start;
}

// The power went during this request after done of its len bytes: the request's line says so, and
// the device goes off.
[[noreturn]] void cut_request(const device &dev, const char *request, uint64_t offset, uint64_t len,
                              uint64_t done)
{
    device_log("%s %s 0x%llx 0x%llx cut 0x%llx", dev.name, request, static_cast<unsigned long long>(offset),
               static_cast<unsigned long long>(len), static_cast<unsigned long long>(done));
    power_cut_end(root(), dev.name, request, offset);
}

} // namespace

int platform_mtd_get_info(int fd, mtd_info_user *info)
{
    device dev;
    if (device_identify(fd, &dev) < 0) return -1;
    mtd_model m = mtd_load(dev.name);
    memset(info, 0, sizeof *info);
    info->type = MTD_NORFLASH;
    info->flags = MTD_CAP_NORFLASH;
    info->size = static_cast<uint32_t>(dev.size);
    info->erasesize = m.erasesize;
    info->writesize = 1; // NOR is written byte by byte
    device_log("%s getinfo 0x%x 0x%x", dev.name, info->size, info->erasesize);
    return 0;
}

int platform_mtd_unlock(int fd, uint32_t start, uint32_t len)
{
    device dev;
    if (device_identify(fd, &dev) < 0) return -1;
    mtd_model m = mtd_load(dev.name);
    if (power_cut_due(root())) cut_request(dev, "unlock", start, len, 0); // nothing unlocked yet
    int err = 0;
    if (m.unlock_fail)
        err = EOPNOTSUPP;
    else if (!range_inside(dev, start, len))
        err = EINVAL;
    device_log("%s unlock 0x%x 0x%x%s", dev.name, start, len, err ? " fail" : "");
    return err ? fail_with(err) : 0;
}

// Erases block by block and stops at the first failing one, as the kernel does; the blocks before it
// stay erased. A power cut stops it half way through the range: the blocks before that point are
// erased, the block it falls in only up to it.
int platform_mtd_erase(int fd, uint32_t start, uint32_t len)
{
    device dev;
    if (device_identify(fd, &dev) < 0) return -1;
    mtd_model m = mtd_load(dev.name);
    bool cut = power_cut_due(root());
    uint64_t stop = static_cast<uint64_t>(start) + (cut ? len / 2 : len);
    int err = 0;
    if (!range_inside(dev, start, len) || start % m.erasesize != 0 || len % m.erasesize != 0) err = EINVAL;
    for (uint64_t at = start; err == 0 && at < stop; at += m.erasesize) {
        uint64_t block = at / m.erasesize;
        uint64_t piece = stop - at < m.erasesize ? stop - at : m.erasesize;
        if (listed(m.bad, block) || listed(m.erase_fail, block))
            err = EIO;
        else if (fill_erased(fd, dev, static_cast<off_t>(at), static_cast<uint32_t>(piece)) < 0)
            err = errno;
    }
    if (cut) cut_request(dev, "erase", start, len, stop - start);
    device_log("%s erase 0x%x 0x%x%s", dev.name, start, len, err ? " fail" : "");
    return err ? fail_with(err) : 0;
}

int platform_mtd_repair_probe(int fd)
{
    device dev;
    if (device_identify(fd, &dev) < 0) return -1;
    int rc = mtd_load(dev.name).repair_probe ? 0 : -1;
    device_log("%s probe %d", dev.name, rc);
    return rc == 0 ? 0 : fail_with(ENOTTY);
}

// A write at the descriptor's position: past the device end nothing is written (ENOSPC) and a write
// that reaches past it is cut there, as on the MTD character device. A failed write moves nothing.
// The model reads the old cells through the same descriptor, so it must be open for reading too.
ssize_t platform_mtd_write(int fd, const void *buf, size_t len)
{
    device dev;
    if (device_identify(fd, &dev) < 0) return -1;
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos < 0) return -1;
    if (len == 0) return 0;
    mtd_model m = mtd_load(dev.name);
    uint64_t offset = static_cast<uint64_t>(pos);
    uint64_t size = static_cast<uint64_t>(dev.size);
    size_t n = offset < size && len > size - offset ? static_cast<size_t>(size - offset) : len;

    int err = offset >= size ? ENOSPC : 0;
    for (uint64_t block = offset / m.erasesize; err == 0 && block <= (offset + n - 1) / m.erasesize; block++)
        if (listed(m.bad, block) || listed(m.write_fail, block)) err = EIO;
    nor_result nor{};
    bool cut = power_cut_due(root());
    size_t programmed = cut && err == 0 ? n / 2 : n; // a cut write leaves its first half programmed
    if (err == 0 && nor_program(fd, dev, pos, static_cast<const uint8_t *>(buf), programmed, &nor) < 0)
        err = errno;
    if (cut) cut_request(dev, "write", offset, len, err ? 0 : programmed);
    if (err == 0 && ::lseek(fd, pos + static_cast<off_t>(n), SEEK_SET) < 0) err = errno;

    device_log("%s write 0x%llx 0x%zx%s", dev.name, static_cast<unsigned long long>(offset), err ? len : n,
               err ? " fail" : "");
    if (err) return fail_with(err);
    if (nor.violations)
        device_log("%s violation 0x%llx 0x%llx", dev.name,
                   static_cast<unsigned long long>(nor.first_violation),
                   static_cast<unsigned long long>(nor.violations));
    return static_cast<ssize_t>(n);
}
