#include "upgrader/mtdmap.h"

#include "libipc/log.h"
#include "platform/platform.h"
#include "platform/scoped.h"
#include "upgrader/blocks.h"
#include "upgrader/kv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

static constexpr size_t MAP_VALUE_BUF = 150;
static constexpr size_t MAP_VALUE_LEN = 100;
static constexpr int PROBE_DEVICES = 2; // mtd0, then mtd1

int kernel_support_mtd_repair_check(void)
{
    log_debug("kernel_support_mtd_repair_check \n");
    for (int n = 0; n < PROBE_DEVICES; ++n) {
        char path[32];
        snprintf(path, sizeof path, "/dev/mtd%d", n);
        unique_fd fd(::open(path, O_RDWR | O_CLOEXEC));
        if (!fd.valid()) {
            log_debug("%s open failed!\n", path);
            return 0;
        }
        if (platform_mtd_repair_probe(fd.get()) == 0) return 1;
        log_debug("%s ioctl failed!\n", path);
    }
    return 0;
}

int mtd_device_check(int index)
{
    if (index < 0 || index >= MTD_MAP_ENTRIES) return -1;
    char path[32];
    snprintf(path, sizeof path, "/dev/mtd%d", index);
    unique_fd fd(::open(path, O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        log_debug("%s open failed!\n", path);
        return -1;
    }
    return 0;
}

static bool map_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static int map_hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One number as "%x" reads it (blanks, an optional 0x, hex digits), but with no sign and no silent
// wrap past 32 bits. Returns the text after it, or null.
static const char *map_parse_hex(const char *p, uint32_t *out)
{
    while (map_blank(*p))
        ++p;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && map_hex_digit(p[2]) >= 0) p += 2;
    uint64_t value = 0;
    const char *first = p;
    for (int digit; (digit = map_hex_digit(*p)) >= 0; ++p) {
        value = value * 16 + static_cast<uint64_t>(digit);
        if (value > UINT32_MAX) return nullptr;
    }
    if (p == first) return nullptr;
    *out = static_cast<uint32_t>(value);
    return p;
}

static bool map_address_ok(uint32_t address)
{
    return address >= MTD_WINDOW_START && address <= MTD_WINDOW_END && address % MTD_ALIGN == 0;
}

int mtd_map_parse_value(const char *text, uint32_t *start, uint32_t *end)
{
    if (!text) return -1;
    uint32_t first = 0, second = 0;
    const char *p = map_parse_hex(text, &first);
    if (!p || *p != ',') return -1;
    // Whatever follows the second number (a "; note") is not part of it.
    if (!map_parse_hex(p + 1, &second)) return -1;
    if (!map_address_ok(first) || !map_address_ok(second) || first >= second) return -1;
    *start = first;
    *end = second;
    return 0;
}

// Reads and checks all nine entries of the map file.
static int mtd_map_read(MtdMapEntry *entries)
{
    for (int i = 0; i < MTD_MAP_ENTRIES; ++i) {
        char key[8];
        snprintf(key, sizeof key, "mtd%d", i);
        char value[MAP_VALUE_BUF] = {};
        int found = config_read_string("mtd", key, value, MAP_VALUE_LEN, nullptr, MTD_CONF_PATH);
        log_debug("str_buf:%s\n", value);
        if (found != 1) {
            log_error("mtd_config: %s missing in %s\n", key, MTD_CONF_PATH);
            return -1;
        }
        MtdMapEntry &entry = entries[i];
        if (mtd_map_parse_value(value, &entry.start, &entry.end) < 0) {
            log_error("mtd_config: %s value %s refused\n", key, value);
            return -1;
        }
        snprintf(entry.name, sizeof entry.name, "%s", key);
    }
    return 0;
}

int mtd_diffrent_deal(int index, const MtdMapEntry *entry)
{
    log_debug("mtd_diffrent_deal %s\n", entry->name);
    // Both blocks are saved together, so a map that moves both copies them once.
    if (strcmp(entry->name, "mtd3") == 0) {
        int rc = cat_env_config_block();
        (void)rc; // a failed copy shows when the block is written back
        env_block_changed = 1;
    } else if (strcmp(entry->name, "mtd4") == 0) {
        int rc = cat_env_config_block();
        (void)rc;
        config_block_changed = 1;
    }
    return mtd_device_check(index);
}

int mtd_config(RomCheckInfo *table)
{
    MtdMapEntry entries[MTD_MAP_ENTRIES] = {};
    if (mtd_map_read(entries) < 0) return -1;

    for (int j = 0; j < MTD_MAP_ENTRIES; ++j) {
        const MtdMapEntry &entry = entries[j];
        int index = -1;
        if (rom_check_info_find(table, entry.name, &index) < 0) {
            log_info("%s isnot exist!\n", entry.name);
            return -1;
        }
        RomCheckEntry &record = table->entries[index];
        uint32_t start = 0, end = 0;
        rom_check_entry_range(&record, &start, &end);
        log_info("%s start_addr:%x end_addr:%x\n", entry.name, start, end);
        if (entry.start == start && entry.end == end) continue;
        // The running kernel cannot repair the layout, so nothing but partition 1 is written; the
        // rest waits for a kernel that can.
        if (kernel_support == 0) {
            log_info("kernel_support is UNAVAILABLE\n");
            upgrader_kernel_only = 1;
            return 0;
        }
        if (mtd_diffrent_deal(j, &entry) < 0) return -1;
        rom_check_entry_set_range(&record, entry.start, entry.end);
    }
    return 0;
}
