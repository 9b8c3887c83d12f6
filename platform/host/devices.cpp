// The device model on regular files inside a device sandbox. Each request answers as the device's
// driver would (0, or -1 with errno), changes the file the way the hardware would change the device,
// and appends one line to /var/log/devsim/devices.log so tests can check what happened in which order.
// Faults come from /etc/devsim/devices.conf, one section per device name. A run may arm a power cut
// (powercut.h): the flash request it hits is left cut part way and the device goes off.
#include "platform/host/host.h"
#include "platform/host/notices.h"
#include "platform/host/powercut.h"
#include "platform/platform.h"
#include "platform/scoped.h"
#include "upgrader/kv.h"
#include "upgrader_settings.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

inline constexpr uint32_t DEFAULT_ERASESIZE = 65536;
inline constexpr uint32_t FB_XRES = 480, FB_YRES = 272, FB_BPP = 16;
inline constexpr uint32_t FB_LINE_LENGTH = FB_XRES * FB_BPP / 8; // 960
inline constexpr size_t MAX_LISTED_BLOCKS = 64;                  // per fault list; a test never needs more
inline constexpr size_t CONF_VALUE_LEN = 512;                    // room for a long block list
inline constexpr size_t COPY_CHUNK = 4096;
inline constexpr size_t CELL_CHUNK = 65536; // flash bytes an erase or a write moves per call
inline constexpr size_t KNOWN_DEVICES = 16; // descriptors and device sections remembered

char host_root[PATH_MAX]; // set only by platform_host_set_root, before any request
std::atomic<unsigned> refresh_count{0};

// The modelled device behind a descriptor: its name is the basename of the path it was opened with.
struct device {
    char name[NAME_MAX + 1];
    char path[PATH_MAX];
    off_t size;
    dev_t file_dev; // the file's identity, for its shared mapping
    ino_t ino;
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

// The open record file, kept between requests: opening it for every line cost more than the request.
// It is moved to a high descriptor number, which a program closing its descriptors cannot get back
// for another file soon; a closed one shows as EBADF on the next line.
inline constexpr int RECORD_FD_MIN = 512;
struct record_file {
    std::mutex lock;
    int fd = -1;
    bool high = false; // fd >= RECORD_FD_MIN
    dev_t dev = 0;
    ino_t ino = 0;
} record;

// Watches the kept descriptor's file itself (not whatever its path names now).
void record_arm(void)
{
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", record.fd);
    notices_arm(NOTICE_RECORD, self);
}

// Forgets the kept descriptor when it no longer holds the linked record file: the file was removed
// (a test takes the lines and starts afresh), or the number was closed and now names another file,
// which then is not ours to close. With a high number and no notice since the last look, it still
// does. Called with record.lock held.
void record_check(void)
{
    if (record.fd < 0) return;
    if (record.high && notices_quiet(NOTICE_RECORD)) return;
    if (record.high) record_arm();
    struct stat st {};
    if (::fstat(record.fd, &st) == 0 && st.st_dev == record.dev && st.st_ino == record.ino) {
        if (st.st_nlink > 0) return;
        ::close(record.fd);
    }
    record.fd = -1;
}

// Opens the record file when no descriptor is kept. Called with record.lock held.
void record_open(void)
{
    char path[PATH_MAX];
    if (record.fd >= 0 || !host_path(path, sizeof path, "/var/log/devsim/devices.log")) return;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, RECORD_FD_MIN);
    if (high >= 0) {
        ::close(fd);
        fd = high;
    }
    record.fd = fd;
    record.high = high >= 0;
    if (record.high) record_arm();
    struct stat st {};
    if (::fstat(record.fd, &st) == 0) {
        record.dev = st.st_dev;
        record.ino = st.st_ino;
    }
}

void record_forget(void)
{
    std::lock_guard hold(record.lock);
    record_check();
    if (record.fd >= 0) ::close(record.fd);
    record.fd = -1;
}

// Appends one line to devices.log with one write on an O_APPEND descriptor, so lines of several
// processes never mix, and the line is in the file when the request returns, even if the process is
// killed right after. errno is kept: the caller returns the request's own errno after logging it.
__attribute__((format(printf, 1, 2))) void device_log(const char *format, ...)
{
    int saved = errno;
    char line[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0) n = 0;
    size_t len = static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n) : sizeof line - 2;
    line[len++] = '\n';
    std::lock_guard hold(record.lock);
    record_check();
    for (int attempt = 0; attempt < 2; attempt++) {
        record_open();
        if (record.fd < 0 || ::write(record.fd, line, len) >= 0 || errno != EBADF) break;
        record.fd = -1; // closed by the program: the line goes to a new descriptor
    }
    // The record is best effort; the modelled request's result does not depend on it.
    errno = saved;
}

// How much older than now a file's times must be before they tell a later change apart: a change
// within the file system's timestamp granularity would leave them as they are.
inline constexpr long long SETTLED_NS = 50'000'000; // well above a kernel timestamp tick

long long ns_between(const timespec &from, const timespec &to)
{
    return (static_cast<long long>(to.tv_sec) - from.tv_sec) * 1'000'000'000LL + (to.tv_nsec - from.tv_nsec);
}

timespec realtime_now(void)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// The slot of a table of KNOWN_DEVICES kept entries for a new one: a free slot while there is one,
// then the oldest in turn. *taken says whether the slot held an entry the caller must let go.
template <typename T> T *kept_slot(T (&entries)[KNOWN_DEVICES], size_t *count, size_t *next, bool *taken)
{
    *taken = *count == KNOWN_DEVICES;
    if (!*taken) return &entries[(*count)++];
    return &entries[(*next)++ % KNOWN_DEVICES];
}

// Names of the files behind recently used descriptors: asking /proc for a name costs more than the
// request. An entry holds while the descriptor reaches the same file: same inode and the same birth
// time, which a new file that got a removed one's inode number cannot have once that file was born
// more than a timestamp tick before it was remembered.
struct known_descriptor {
    int fd;
    dev_t dev;
    ino_t ino;
    timespec born;
    char path[PATH_MAX];
};
struct descriptor_names {
    std::mutex lock;
    known_descriptor entries[KNOWN_DEVICES];
    size_t count = 0, next = 0;
} descriptors;

timespec birth_time(const struct statx &sx)
{
    return timespec{static_cast<time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)};
}

bool same_file(const known_descriptor &k, int fd, const struct statx &sx)
{
    const timespec born = birth_time(sx);
    return k.fd == fd && k.dev == makedev(sx.stx_dev_major, sx.stx_dev_minor) && k.ino == sx.stx_ino &&
           k.born.tv_sec == born.tv_sec && k.born.tv_nsec == born.tv_nsec;
}

bool descriptor_known(int fd, const struct statx &sx, device *dev)
{
    if (!(sx.stx_mask & STATX_BTIME)) return false;
    std::lock_guard hold(descriptors.lock);
    for (size_t i = 0; i < descriptors.count; i++)
        if (same_file(descriptors.entries[i], fd, sx)) {
            text_copy(dev->path, sizeof dev->path, descriptors.entries[i].path);
            return true;
        }
    return false;
}

void descriptor_remember(int fd, const struct statx &sx, const device &dev)
{
    if (!(sx.stx_mask & STATX_BTIME) || ns_between(birth_time(sx), realtime_now()) <= SETTLED_NS) return;
    std::lock_guard hold(descriptors.lock);
    known_descriptor *k = nullptr;
    for (size_t i = 0; i < descriptors.count && !k; i++)
        if (descriptors.entries[i].fd == fd) k = &descriptors.entries[i];
    bool taken = false;
    if (!k) k = kept_slot(descriptors.entries, &descriptors.count, &descriptors.next, &taken);
    k->fd = fd;
    k->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    k->ino = sx.stx_ino;
    k->born = birth_time(sx);
    text_copy(k->path, sizeof k->path, dev.path);
}

void descriptors_forget(void)
{
    std::lock_guard hold(descriptors.lock);
    descriptors.count = descriptors.next = 0;
}

// Names the device behind fd. Only regular files are modelled; anything else answers ENOTTY, as a
// device without this request would.
int device_identify(int fd, device *dev)
{
    notices_take();
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE | STATX_INO | STATX_BTIME, &sx) < 0) return -1;
    if (!S_ISREG(sx.stx_mode)) {
        errno = ENOTTY;
        return -1;
    }
    dev->size = static_cast<off_t>(sx.stx_size);
    dev->file_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    dev->ino = sx.stx_ino;
    if (!descriptor_known(fd, sx, dev)) {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = ::readlink(link, dev->path, sizeof dev->path - 1);
        if (n < 0) n = 0; // without /proc the device has no name and no settings
        dev->path[n] = '\0';
        if (n > 0) descriptor_remember(fd, sx, *dev);
    }
    const char *slash = strrchr(dev->path, '/');
    text_copy(dev->name, sizeof dev->name, slash ? slash + 1 : dev->path);
    return 0;
}

// devices.conf's text, read again when the file at its path changes. A text read while the file's
// times were fresher than SETTLED_NS is used once only.

struct settings_text {
    std::mutex lock;
    bool loaded = false, present = false, settled = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    std::unique_ptr<char[]> text;
    // The sections of the devices asked about since the text was read.
    struct named_model {
        char name[NAME_MAX + 1];
        mtd_model model;
    } models[KNOWN_DEVICES];
    size_t model_count = 0;
} settings;

bool same_time(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool settings_unchanged(const struct stat &st)
{
    return settings.loaded && settings.settled && settings.present && st.st_dev == settings.dev &&
           st.st_ino == settings.ino && st.st_size == settings.size &&
           same_time(st.st_mtim, settings.mtime) && same_time(st.st_ctim, settings.ctime);
}

// Reads the text of devices.conf (at most KV_FILE_MAX - 1 bytes, as the key-value reader holds) and
// the file's identity from the same descriptor. Called with settings.lock held.
void settings_load(const char *path)
{
    settings.loaded = true;
    settings.present = false;
    settings.model_count = 0;
    if (!settings.text) settings.text.reset(new char[KV_FILE_MAX]);
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) < 0) return;
    const timespec now = realtime_now();
    size_t len = 0;
    while (len < KV_FILE_MAX - 1) {
        ssize_t n = ::read(fd.get(), settings.text.get() + len, KV_FILE_MAX - 1 - len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        len += static_cast<size_t>(n);
    }
    settings.text[len] = '\0';
    settings.present = true;
    settings.dev = st.st_dev;
    settings.ino = st.st_ino;
    settings.size = st.st_size;
    settings.mtime = st.st_mtim;
    settings.ctime = st.st_ctim;
    settings.settled = ns_between(st.st_mtim, now) > SETTLED_NS && ns_between(st.st_ctim, now) > SETTLED_NS;
}

// Makes settings.text the file's current text; false when there is no file. Called with the lock held.
bool settings_current(void)
{
    if (settings.loaded && notices_quiet(NOTICE_SETTINGS)) return settings.present;
    char path[PATH_MAX], folder[PATH_MAX];
    if (!host_path(path, sizeof path, "/etc/devsim/devices.conf")) return false;
    if (host_path(folder, sizeof folder, "/etc/devsim")) notices_arm(NOTICE_SETTINGS, folder);
    struct stat st {};
    if (::stat(path, &st) < 0) {
        settings.loaded = true; // known to be missing; its folder's notices tell when that changes
        settings.present = false;
        settings.model_count = 0;
        return false;
    }
    if (!settings_unchanged(st)) settings_load(path);
    return settings.present;
}

void settings_forget(void)
{
    std::lock_guard hold(settings.lock);
    settings.loaded = settings.present = false;
    settings.model_count = 0;
}

bool conf_read(const char *text, const char *section, const char *key, char *value, size_t value_len)
{
    return config_text_read_string(text, section, key, value, value_len, nullptr) == 1;
}

// A number in decimal or 0x hex; fallback when the key is missing, empty or not a number. The reader
// keeps a "; note" after a value as part of it, and settings files are written with such notes, so
// one is allowed after the number.
unsigned long conf_number(const char *text, const char *section, const char *key, unsigned long fallback)
{
    char value[CONF_VALUE_LEN];
    if (!conf_read(text, section, key, value, sizeof value)) return fallback;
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
block_list conf_blocks(const char *text, const char *section, const char *key)
{
    block_list list{};
    char value[CONF_VALUE_LEN];
    if (!conf_read(text, section, key, value, sizeof value)) return list;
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

mtd_model mtd_parse(const char *text, const char *name)
{
    mtd_model m{};
    unsigned long erasesize = conf_number(text, name, "erasesize", DEFAULT_ERASESIZE);
    m.erasesize =
        (erasesize == 0 || erasesize > UINT32_MAX) ? DEFAULT_ERASESIZE : static_cast<uint32_t>(erasesize);
    m.bad = conf_blocks(text, name, "bad_blocks");
    m.erase_fail = conf_blocks(text, name, "erase_fail");
    m.write_fail = conf_blocks(text, name, "write_fail");
    m.unlock_fail = conf_number(text, name, "unlock_fail", 0) == 1;
    m.repair_probe = conf_number(text, name, "repair_probe", 0) == 1;
    return m;
}

// The settings of device name; those of a device without a section (or without devices.conf) are
// the defaults.
mtd_model mtd_load(const char *name)
{
    std::lock_guard hold(settings.lock);
    if (!settings_current()) return mtd_parse("", name);
    for (size_t i = 0; i < settings.model_count; i++)
        if (strcmp(settings.models[i].name, name) == 0) return settings.models[i].model;
    mtd_model m = mtd_parse(settings.text.get(), name);
    if (settings.model_count < KNOWN_DEVICES) {
        auto &slot = settings.models[settings.model_count++];
        text_copy(slot.name, sizeof slot.name, name);
        slot.model = m;
    }
    return m;
}

unsigned long settings_number(const char *section, const char *key, unsigned long fallback)
{
    std::lock_guard hold(settings.lock);
    return settings_current() ? conf_number(settings.text.get(), section, key, fallback) : fallback;
}

// The kernel refuses a range that does not lie inside the device.
bool range_inside(const device &dev, uint64_t start, uint64_t len)
{
    uint64_t size = static_cast<uint64_t>(dev.size);
    return start < size && len <= size - start;
}

// CELL_CHUNK bytes of 0xFF, the erased state of NOR flash.
const uint8_t *erased_cells(void)
{
    static const std::unique_ptr<uint8_t[]> ones = [] {
        std::unique_ptr<uint8_t[]> p(new uint8_t[CELL_CHUNK]);
        memset(p.get(), 0xFF, CELL_CHUNK);
        return p;
    }();
    return ones.get();
}

// A flash file mapped shared, kept for the process: an erase or a write then changes the cells in the
// page cache in place, where reading them through the descriptor and writing them back copied each
// byte twice more. What it changes is in the file for every reader at once and outlives the process,
// as a pwrite's bytes do. The mapping holds the file's inode, so no other file can take its number
// while the entry lives; a file whose size changed is mapped again.
struct cell_mapping {
    dev_t dev;
    ino_t ino;
    off_t size;
    uint8_t *base;
};
struct cell_mappings {
    std::mutex lock;
    cell_mapping entries[KNOWN_DEVICES];
    size_t count = 0, next = 0;
} mappings;

// The cells of dev mapped, or nullptr when they cannot be (a descriptor not open for reading and
// writing, an empty file): the request then goes through the descriptor.
uint8_t *cells_mapped(int fd, const device &dev)
{
    if (dev.size <= 0) return nullptr;
    std::lock_guard hold(mappings.lock);
    cell_mapping *slot = nullptr;
    for (size_t i = 0; i < mappings.count && !slot; i++)
        if (mappings.entries[i].dev == dev.file_dev && mappings.entries[i].ino == dev.ino)
            slot = &mappings.entries[i];
    if (slot && slot->size == dev.size) return slot->base;
    void *base = ::mmap(nullptr, static_cast<size_t>(dev.size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return nullptr;
    bool taken = slot != nullptr;
    if (!slot) slot = kept_slot(mappings.entries, &mappings.count, &mappings.next, &taken);
    if (taken) ::munmap(slot->base, static_cast<size_t>(slot->size)); // the file's old size, or another file
    *slot = cell_mapping{dev.file_dev, dev.ino, dev.size, static_cast<uint8_t *>(base)};
    return slot->base;
}

void mappings_forget(void)
{
    std::lock_guard hold(mappings.lock);
    for (size_t i = 0; i < mappings.count; i++)
        ::munmap(mappings.entries[i].base, static_cast<size_t>(mappings.entries[i].size));
    mappings.count = mappings.next = 0;
}

// Sets len bytes at offset to 0xFF, the erased state of NOR flash. The range lies inside the device.
int fill_erased(int fd, const device &dev, off_t offset, uint32_t len)
{
    if (uint8_t *cells = cells_mapped(fd, dev)) {
        memset(cells + offset, 0xFF, len);
        return 0;
    }
    for (uint32_t done = 0; done < len;) {
        size_t piece = len - done < CELL_CHUNK ? len - done : CELL_CHUNK;
        ssize_t n = ::pwrite(fd, erased_cells(), piece, offset + done);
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

// Sixteen cells in a vector register; gcc and clang map it to SSE2 or NEON.
typedef uint8_t cell_block __attribute__((vector_size(16)));
typedef uint64_t cell_halves __attribute__((vector_size(16)));

// Counts the bytes of data that need a 0 -> 1 bit in cells, byte by byte: only for the rare block
// that holds one. at is the offset of cells[0] in the device.
void nor_count(const uint8_t *cells, const uint8_t *data, size_t len, uint64_t at, nor_result *out)
{
    for (size_t i = 0; i < len; i++)
        if ((data[i] & ~cells[i]) != 0 && out->violations++ == 0) out->first_violation = at + i;
}

// cells &= data, sixteen bytes a step, counting the bytes that needed a 0 -> 1 bit on the way.
void nor_and(uint8_t *cells, const uint8_t *data, size_t len, uint64_t at, nor_result *out)
{
    size_t i = 0;
    for (; i + sizeof(cell_block) <= len; i += sizeof(cell_block)) {
        cell_block old, want;
        memcpy(&old, cells + i, sizeof old);
        memcpy(&want, data + i, sizeof want);
        const cell_halves needed = reinterpret_cast<cell_halves>(want & ~old);
        if ((needed[0] | needed[1]) != 0) nor_count(cells + i, data + i, sizeof old, at + i, out);
        old &= want;
        memcpy(cells + i, &old, sizeof old);
    }
    nor_count(cells + i, data + i, len - i, at + i, out);
    for (; i < len; i++)
        cells[i] &= data[i];
}

// Programs len bytes at offset, which lie inside the device.
int nor_program(int fd, const device &dev, off_t offset, const uint8_t *data, size_t len, nor_result *out)
{
    if (uint8_t *cells = cells_mapped(fd, dev)) {
        nor_and(cells + offset, data, len, static_cast<uint64_t>(offset), out);
        return 0;
    }
    std::unique_ptr<uint8_t[]> cells(new uint8_t[CELL_CHUNK]);
    for (size_t done = 0; done < len;) {
        size_t piece = len - done < CELL_CHUNK ? len - done : CELL_CHUNK;
        off_t at = offset + static_cast<off_t>(done);
        ssize_t got = ::pread(fd, cells.get(), piece, at);
        if (got < 0) return -1;
        memset(cells.get() + got, 0xFF,
               piece - static_cast<size_t>(got)); // past the file end reads as erased
        nor_and(cells.get(), data + done, piece, static_cast<uint64_t>(at), out);
        if (::pwrite(fd, cells.get(), piece, at) != static_cast<ssize_t>(piece)) return -1;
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

void host_record_sleep(unsigned milliseconds)
{
    const char *wanted = getenv("DEVSIM_RECORD_SLEEPS");
    if (wanted && strcmp(wanted, "1") == 0) device_log("sleep %u", milliseconds);
}

void platform_host_set_root(const char *base)
{
    text_copy(host_root, sizeof host_root, base ? base : "");
    refresh_count = 0;
    notices_forget();
    record_forget();
    settings_forget();
    descriptors_forget();
    mappings_forget();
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
    bool cut = power_cut_due(host_root);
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
    if (settings_number(dev.name, "keep_frames", 0) == 1) keep_frame(fd, dev, number);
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
