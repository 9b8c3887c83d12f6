#pragma once
// The device model's parts, one file each: the root and the small requests (model.cpp), the request
// records (records.cpp), naming the device behind a descriptor (identify.cpp), the fault settings
// (settings.cpp), the flash cells (cells.cpp), the MTD requests (mtd.cpp) and the framebuffer
// (framebuffer.cpp). Internal to the host backend.

#include <limits.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace host_model {

inline constexpr size_t KNOWN_DEVICES = 16; // descriptors, mappings and device sections remembered

// How much older than now a file's times must be before they tell a later change apart: a change
// within the file system's timestamp granularity would leave them as they are.
inline constexpr long long SETTLED_NS = 50'000'000; // well above a kernel timestamp tick

// The folder the device's paths are taken relative to ("" inside a sandbox).
const char *root(void);

inline long long ns_between(const timespec &from, const timespec &to)
{
    return (static_cast<long long>(to.tv_sec) - from.tv_sec) * 1'000'000'000LL + (to.tv_nsec - from.tv_nsec);
}

inline timespec realtime_now(void)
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

// Sets errno and returns -1, as a failed request does.
inline int fail_with(int err)
{
    errno = err;
    return -1;
}

/* ---- records.cpp ---- */

// Appends one line to devices.log, whole, before the request returns. errno is kept.
__attribute__((format(printf, 1, 2))) void device_log(const char *format, ...);
void records_forget(void);

/* ---- identify.cpp ---- */

// The modelled device behind a descriptor: its name is the basename of the path it was opened with.
struct device {
    char name[NAME_MAX + 1];
    char path[PATH_MAX];
    off_t size;
    dev_t file_dev; // the file's identity, for its shared mapping
    ino_t ino;
};

// Names the device behind fd; -1 with ENOTTY for anything but a regular file.
int device_identify(int fd, device *dev);
void descriptors_forget(void);

/* ---- settings.cpp ---- */

inline constexpr size_t MAX_LISTED_BLOCKS = 256; // per fault list: a partition's worth of small blocks

struct block_list {
    uint32_t blocks[MAX_LISTED_BLOCKS];
    size_t count;
};
bool listed(const block_list &list, uint64_t block);

// An MTD device's settings from its section of devices.conf.
struct mtd_model {
    uint32_t erasesize;
    block_list bad;        // erase and write fail
    block_list erase_fail; // erase fails
    block_list write_fail; // a write that touches the block fails
    bool unlock_fail;
    bool repair_probe;
};

// The settings of device name; the defaults for a device without a section or without devices.conf.
mtd_model mtd_load(const char *name);
// A number of the device's section; fallback when it is missing or not a number.
unsigned long settings_number(const char *section, const char *key, unsigned long fallback);
void settings_forget(void);

/* ---- cells.cpp ---- */

// What a NOR write leaves behind: a write can only clear bits, so the cell keeps old AND data.
struct nor_result {
    uint64_t first_violation; // offset of the first byte that needed a 0 -> 1 bit
    uint64_t violations;      // how many bytes needed one
};

// Sets len bytes at offset to 0xFF; programs len bytes at offset. The ranges lie inside the device.
int fill_erased(int fd, const device &dev, off_t offset, uint32_t len);
int nor_program(int fd, const device &dev, off_t offset, const uint8_t *data, size_t len, nor_result *out);
void mappings_forget(void);

/* ---- framebuffer.cpp ---- */

void frames_forget(void); // the refresh count goes back to 0

} // namespace host_model
