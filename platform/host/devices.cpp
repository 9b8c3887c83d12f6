// The device model on regular files inside a device sandbox. Each request answers as the device's
// driver would (0, or -1 with errno), changes the file the way the hardware would change the device,
// and appends one line to /var/log/devsim/devices.log so tests can check what happened in which order.
// Faults come from /etc/devsim/devices.conf, one section per device name. A run may arm a power cut
// (powercut.h): the flash request it hits is left cut part way and the device goes off.
#include "platform/host/host.h"
#include "platform/host/powercut.h"
#include "platform/platform.h"
#include "platform/scoped.h"
#include "upgrader/kv.h"
#include "upgrader_settings.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

inline constexpr uint32_t DEFAULT_ERASESIZE = 65536;
inline constexpr uint32_t FB_XRES = 480, FB_YRES = 272, FB_BPP = 16;
inline constexpr uint32_t FB_LINE_LENGTH = FB_XRES * FB_BPP / 8; // 960
inline constexpr size_t MAX_LISTED_BLOCKS = 64;                  // per fault list; a test never needs more
inline constexpr size_t CONF_VALUE_LEN = 512;                    // room for a long block list
inline constexpr size_t COPY_CHUNK = 4096;

char host_root[PATH_MAX]; // set only by platform_host_set_root, before any request
std::atomic<unsigned> refresh_count{0};

// The modelled device behind a descriptor: its name is the basename of the path it was opened with.
struct device {
    char name[NAME_MAX + 1];
    char path[PATH_MAX];
    off_t size;
};

struct block_list {
    uint32_t blocks[MAX_LISTED_BLOCKS];
    size_t count;
};

// An MTD device's settings from its section of devices.conf.
struct mtd_model {
    uint32_t erasesize;
    block_list bad;        // erase and write fail
    block_list erase_fail; // erase fails
    block_list write_fail; // a write that touches the block fails
    bool unlock_fail;
    bool repair_probe;
};

// root + inside into out; false when it would not fit (the request then acts as if the file were missing).
bool host_path(char *out, size_t cap, const char *inside)
{
    int n = snprintf(out, cap, "%s%s", host_root, inside);
    return n >= 0 && static_cast<size_t>(n) < cap;
}

// Appends one line to devices.log with one write, so lines of several processes never mix.
// errno is kept: the caller returns the request's own errno after logging it.
__attribute__((format(printf, 1, 2))) void device_log(const char *format, ...)
{
    int saved = errno;
    char path[PATH_MAX];
    char line[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0) n = 0;
    size_t len = static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n) : sizeof line - 2;
    line[len++] = '\n';
    if (host_path(path, sizeof path, "/var/log/devsim/devices.log")) {
        unique_fd fd(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (fd.valid() && ::write(fd.get(), line, len) < 0) {
            // The record is best effort; the modelled request's result does not depend on it.
        }
    }
    errno = saved;
}

// Names the device behind fd. Only regular files are modelled; anything else answers ENOTTY, as a
// device without this request would.
int device_identify(int fd, device *dev)
{
    struct stat st {};
    if (::fstat(fd, &st) < 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = ENOTTY;
        return -1;
    }
    dev->size = st.st_size;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, dev->path, sizeof dev->path - 1);
    if (n < 0) n = 0; // without /proc the device has no name and no settings
    dev->path[n] = '\0';
    const char *slash = strrchr(dev->path, '/');
    text_copy(dev->name, sizeof dev->name, slash ? slash + 1 : dev->path);
    return 0;
}

bool conf_read(const char *section, const char *key, char *value, size_t value_len)
{
    char path[PATH_MAX];
    if (!host_path(path, sizeof path, "/etc/devsim/devices.conf")) return false;
    return config_read_string(section, key, value, value_len, nullptr, path) == 1;
}

// A number in decimal or 0x hex; fallback when the key is missing, empty or not a number. The reader
// keeps a "; note" after a value as part of it, and settings files are written with such notes, so
// one is allowed after the number.
unsigned long conf_number(const char *section, const char *key, unsigned long fallback)
{
    char value[CONF_VALUE_LEN];
    if (!conf_read(section, key, value, sizeof value)) return fallback;
    char *end = nullptr;
    errno = 0;
    unsigned long n = strtoul(value, &end, 0);
    if (end == value || errno != 0) return fallback;
    while (*end == ' ' || *end == '\t')
        end++;
    if (*end != '\0' && *end != ';') return fallback;
    return n;
}

// "3,5": block indexes separated by commas; blanks around them are allowed, anything else (a note)
// ends the list.
block_list conf_blocks(const char *section, const char *key)
{
    block_list list{};
    char value[CONF_VALUE_LEN];
    if (!conf_read(section, key, value, sizeof value)) return list;
    const char *p = value;
    while (*p != '\0' && list.count < MAX_LISTED_BLOCKS) {
        char *end = nullptr;
        unsigned long n = strtoul(p, &end, 0);
        if (end == p) break;
        list.blocks[list.count++] = static_cast<uint32_t>(n);
        while (*end == ' ' || *end == '\t')
            end++;
        if (*end != ',') break;
        p = end + 1;
    }
    return list;
}

bool listed(const block_list &list, uint64_t block)
{
    for (size_t i = 0; i < list.count; i++)
        if (list.blocks[i] == block) return true;
    return false;
}

mtd_model mtd_load(const char *name)
{
    mtd_model m{};
    unsigned long erasesize = conf_number(name, "erasesize", DEFAULT_ERASESIZE);
    m.erasesize =
        (erasesize == 0 || erasesize > UINT32_MAX) ? DEFAULT_ERASESIZE : static_cast<uint32_t>(erasesize);
    m.bad = conf_blocks(name, "bad_blocks");
    m.erase_fail = conf_blocks(name, "erase_fail");
    m.write_fail = conf_blocks(name, "write_fail");
    m.unlock_fail = conf_number(name, "unlock_fail", 0) == 1;
    m.repair_probe = conf_number(name, "repair_probe", 0) == 1;
    return m;
}

// The kernel refuses a range that does not lie inside the device.
bool range_inside(const device &dev, uint64_t start, uint64_t len)
{
    uint64_t size = static_cast<uint64_t>(dev.size);
    return start < size && len <= size - start;
}

// Sets every byte of one erase block to 0xFF, the erased state of NOR flash.
int fill_erased(int fd, off_t offset, uint32_t len)
{
    char ones[COPY_CHUNK];
    memset(ones, 0xFF, sizeof ones);
    for (uint32_t done = 0; done < len;) {
        size_t piece = len - done < sizeof ones ? len - done : sizeof ones;
        ssize_t n = ::pwrite(fd, ones, piece, offset + done);
        if (n < 0) return -1;
        done += static_cast<uint32_t>(n);
    }
    return 0;
}

// What a NOR write leaves behind: a write can only clear bits, so the cell keeps old AND data.
struct nor_result {
    uint64_t first_violation; // offset of the first byte that needed a 0 -> 1 bit
    uint64_t violations;      // how many bytes needed one
};

int nor_program(int fd, off_t offset, const uint8_t *data, size_t len, nor_result *out)
{
    uint8_t cells[COPY_CHUNK];
    for (size_t done = 0; done < len;) {
        size_t piece = len - done < sizeof cells ? len - done : sizeof cells;
        off_t at = offset + static_cast<off_t>(done);
        ssize_t got = ::pread(fd, cells, piece, at);
        if (got < 0) return -1;
        memset(cells + got, 0xFF, piece - static_cast<size_t>(got)); // past the file end reads as erased
        for (size_t i = 0; i < piece; i++) {
            uint8_t want = data[done + i];
            if ((want & ~cells[i]) != 0) {
                if (out->violations++ == 0) out->first_violation = static_cast<uint64_t>(at) + i;
            }
            cells[i] &= want;
        }
        if (::pwrite(fd, cells, piece, at) != static_cast<ssize_t>(piece)) return -1;
        done += piece;
    }
    return 0;
}

int fail_with(int err)
{
    errno = err;
    return -1;
}

// The power went during this request after done of its len bytes: the request's line says so, and
// the device goes off.
[[noreturn]] void cut_request(const device &dev, const char *request, uint64_t offset, uint64_t len,
                              uint64_t done)
{
    device_log("%s %s 0x%llx 0x%llx cut 0x%llx", dev.name, request, static_cast<unsigned long long>(offset),
               static_cast<unsigned long long>(len), static_cast<unsigned long long>(done));
    power_cut_end(host_root, dev.name, request, offset);
}

} // namespace

void platform_host_set_root(const char *base)
{
    text_copy(host_root, sizeof host_root, base ? base : "");
    refresh_count = 0;
}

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
    if (power_cut_due(host_root)) cut_request(dev, "unlock", start, len, 0); // nothing unlocked yet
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
    bool cut = power_cut_due(host_root);
    uint64_t stop = static_cast<uint64_t>(start) + (cut ? len / 2 : len);
    int err = 0;
    if (!range_inside(dev, start, len) || start % m.erasesize != 0 || len % m.erasesize != 0) err = EINVAL;
    for (uint64_t at = start; err == 0 && at < stop; at += m.erasesize) {
        uint64_t block = at / m.erasesize;
        uint64_t piece = stop - at < m.erasesize ? stop - at : m.erasesize;
        if (listed(m.bad, block) || listed(m.erase_fail, block))
            err = EIO;
        else if (fill_erased(fd, static_cast<off_t>(at), static_cast<uint32_t>(piece)) < 0)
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
    bool cut = power_cut_due(host_root);
    size_t programmed = cut && err == 0 ? n / 2 : n; // a cut write leaves its first half programmed
    if (err == 0 && nor_program(fd, pos, static_cast<const uint8_t *>(buf), programmed, &nor) < 0)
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

int platform_fb_get_fix(int fd, fb_fix_screeninfo *fix)
{
    device dev;
    if (device_identify(fd, &dev) < 0) return -1;
    memset(fix, 0, sizeof *fix);
    text_copy(fix->id, sizeof fix->id, "devsim-fb");
    fix->smem_len = static_cast<uint32_t>(dev.size);
    fix->type = FB_TYPE_PACKED_PIXELS;
    fix->visual = FB_VISUAL_TRUECOLOR;
    fix->line_length = FB_LINE_LENGTH;
    device_log("%s getfix", dev.name);
    return 0;
}

int platform_fb_get_var(int fd, fb_var_screeninfo *var)
{
    device dev;
    if (device_identify(fd, &dev) < 0) return -1;
    memset(var, 0, sizeof *var);
    var->xres = var->xres_virtual = FB_XRES;
    var->yres = var->yres_virtual = FB_YRES;
    var->bits_per_pixel = FB_BPP;
    var->red = {11, 5, 0}; // RGB565
    var->green = {5, 6, 0};
    var->blue = {0, 5, 0};
    device_log("%s getvar", dev.name);
    return 0;
}

namespace {

// Copies the whole framebuffer file to frames/NNNNNN.raw; best effort, like the record itself.
void keep_frame(int fd, const device &dev, unsigned number)
{
    char dir[PATH_MAX], path[PATH_MAX], name[32];
    snprintf(name, sizeof name, "/%06u.raw", number);
    if (!host_path(dir, sizeof dir, "/var/log/devsim/frames")) return;
    if (::mkdir(dir, 0755) < 0 && errno != EEXIST) return;
    if (snprintf(path, sizeof path, "%s%s", dir, name) >= static_cast<int>(sizeof path)) return;
    unique_fd out(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out.valid()) return;
    char buf[COPY_CHUNK];
    for (off_t at = 0; at < dev.size;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0 || ::write(out.get(), buf, static_cast<size_t>(n)) != n) return;
        at += n;
    }
}

} // namespace

int platform_fb_refresh(int fd)
{
    device dev;
    if (device_identify(fd, &dev) < 0) return -1;
    unsigned number = ++refresh_count;
    if (conf_number(dev.name, "keep_frames", 0) == 1) keep_frame(fd, dev, number);
    device_log("%s refresh %u", dev.name, number);
    return 0;
}

int platform_kpad_led(int fd, unsigned long value)
{
    device dev;
    if (device_identify(fd, &dev) < 0) return -1;
    device_log("%s 0x%lx", dev.name, value);
    return 0;
}

// Only the store device takes the request; on any other file, the fallback document file included,
// it fails the way an ioctl on a regular file does.
int platform_devinfo_write_enable(int fd, const uint32_t *value)
{
    device dev;
    if (device_identify(fd, &dev) < 0) return -1;
    char store[PATH_MAX], resolved[PATH_MAX];
    bool is_store = host_path(store, sizeof store, "/dev/configdata") && ::realpath(store, resolved) &&
                    strcmp(resolved, dev.path) == 0;
    bool ok = is_store && value && *value == DEVINFO_WRITE_UNLOCK;
    device_log("%s write-enable %s", dev.name, ok ? "ok" : "fail");
    return ok ? 0 : fail_with(ENOTTY);
}
