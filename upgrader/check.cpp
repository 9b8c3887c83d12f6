/*
 * Decides whether a package image may go onto this device and prepares the burn along the way. One
 * check_run carries the image and the caller's buffers through a fixed chain of steps, and the
 * first step that returns something other than 0 ends the chain. Order matters: header fields are
 * bounded before they size anything, the whole-ROM sum leaves marks for the partition sums, and
 * the table of device values and flash ranges is built before the partitions are walked. Model,
 * OEM, match id and installed version are judged last, and the OEM step can also write device
 * variables.
 */
#include "check.h"

#include "hwversion.h"
#include "libipc/log.h"
#include "libupgrader/devinfo/devinfo.h"
#include "platform/scoped.h"
#include "result.h"
#include "savefile.h"
#include "tool.h"
#include "upgrader/kv.h"
#include "upgrader_settings.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static constexpr size_t LOCK_VALUE_LEN = 16;
static constexpr const char VERSION_FILE[] = "/app/version.conf";
static constexpr const char MTD_CONF_FILE[] = "/tmp/mtd.conf";
static constexpr const char CONFIG_MODIFY_FILE[] = "/config/config_modify";

namespace {

// What the check works on and fills, handed from step to step.
struct check_run {
    // The image, table, header, partitions and flags belong to the caller; the run holds only
    // pointers to them, so whatever a step fills in is still there for the caller after a refusal.
    rom_image img;
    RomCheckInfo *table;
    RomHeader *header;
    PartitionHeader *partitions;
    // One int per package partition, in package order. burn_flash burns exactly the entries that
    // are 1, so a flag may be set only after that partition has passed all its tests.
    int *burn_flags;
    uint8_t hw[HWVER_BYTES];
    rom_xor_index rom_words; // marks of the ROM region, so the partitions' data words need no second pass
};

// A range's end is the first address past it: mtd1 runs from 0 to 0x1000 and so takes at most
// 0x1000 bytes.
struct flash_range {
    const char *name;
    uint32_t start, end;
};

// The ranges each flash partition may use; there are none for 5, 7 and 8.
constexpr flash_range FLASH_RANGES[] = {
    {"mtd0", 0, 0x4F000},  {"mtd1", 0, 0x1000},  {"mtd2", 0, 0x240000},
    {"mtd3", 0, 0xC50000}, {"mtd4", 0, 0x50000}, {"mtd6", 0, 0x40000},
};

// One permitted mismatch between device and package. It works in one direction only, so a swap
// that should work both ways needs two rows, as the pair of 1 and MODEL_PAIR1 has.
struct model_pair {
    int device;  // hw[0]
    int package; // device_id
    const char *text;
};

// Equal models never reach this list, and one device model may appear in several rows. The text is
// logged when its row admits the package.
constexpr model_pair MODEL_PAIRS[] = {
    {1, MODEL_PAIR1, "hardware_version is 1\n"},
    {MODEL_PAIR1, 1, "hardware_version is 1\n"},
    {MODEL_QP3, MODEL_QP7, "Upgrade QP7 rom on QP3 device."},
    {MODEL_TW9, MODEL_TW8, "Upgrade TW8 rom on TW9 device."},
    {MODEL_TW9, MODEL_HD9, "Upgrade HD9 rom on TW9 device."},
    {MODEL_TW9, MODEL_HD8, "Upgrade HD8 rom on TW9 device."},
    {MODEL_TW9, MODEL_WBK, "Upgrade WBK rom on TW9 device."},
    {MODEL_TW5, MODEL_TW7, "Upgrade TW7 rom on TW5 device."},
};

} // namespace

// For refusals whose text comes from the message routine; steps that log their own line return the
// code directly. The code has to be negative, because the callers recognise a refusal by rc < 0.
static int check_fail(int code)
{
    upgrader_msg_print(code);
    return code;
}

static uint32_t version_byte(uint32_t version, int shift)
{
    return (version >> shift) & 0xFF;
}

// Addresses are turned into integers for the log lines only; no access goes through the result.
static uintptr_t address_of(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

// Device-variable wrappers: a failed get reads as "0"; both report failure on standard output.
static void check_get_variable(const char *name, char *value, size_t value_len)
{
    if (kiv_devinfo_get_exten_variable(name, value, static_cast<int>(value_len)) < 0) {
        puts("kiv devinfo get varibale failed;");
        // With "0" in place, check_entry_number later reads an unavailable variable as 0, the same
        // as one that is not set.
        text_copy(value, value_len, "0");
    }
}

static void check_set_variable(const char *name, const char *value)
{
    if (kiv_devinfo_set_exten_variable(name, value) < 0) puts("kiv devinfo get varibale failed;");
}

static int check_magic(const check_run *run)
{
    uint32_t first = 0;
    int readable = rom_read_u32(&run->img, 0, &first);
    log_debug("rom--------:0x%x\n", first);
    // The length test is what lets check_load_header copy a full header afterwards without a check
    // of its own. A failed read leaves first at 0 for the log line above.
    if (readable < 0 || first != ROM_MAGIC || run->img.len < ROM_HEADER_COPY_LEN) {
        log_error("UPD_MSG_ARG_ADDR_ERR\n");
        return UPD_ERR_ARG_ADDR;
    }
    return 0;
}

static void check_load_header(check_run *run)
{
    // Zeroing the table also marks all its entries as free, since check_next_entry takes an empty
    // name to mean unused.
    memset(run->table, 0, sizeof *run->table);
    memset(run->header, 0, sizeof *run->header);
    rom_header_load(&run->img, run->header); // length already checked; logs its own warning
    rom_header_log(run->header);
}

// The device counts as locked when at least one of the lock variables holds exactly CHECK_LOCK_ON.
// A locked device refuses packages whose third version number is at or below the limit; the fourth
// number is only logged.
static int check_lock_rule(const check_run *run)
{
    bool locked = false;
    for (const char *name : CHECK_LOCK_VARIABLES) {
        // Declared inside the loop so that each variable starts from an empty buffer and cannot
        // inherit the value read for the name before it.
        char value[LOCK_VALUE_LEN] = {};
        kiv_devinfo_get_exten_variable(name, value, static_cast<int>(sizeof value));
        if (strcmp(value, CHECK_LOCK_ON) == 0) locked = true;
    }
    if (!locked) return 0;
    uint32_t v1 = version_byte(run->header->rom_version, 8), v2 = version_byte(run->header->rom_version, 0);
    log_debug("%s:%s[%d]: rom_version1:%d, rom_version2:%d", "upgrader", "upgrader_rompack_check", __LINE__,
              static_cast<int>(v1), static_cast<int>(v2));
    if (v1 <= CHECK_LOCKED_VERSION1_MAX) {
        log_error("%s:%s[%d]: upgrader rom(%d.%d) failed by lock", "upgrader", "upgrader_rompack_check",
                  __LINE__, static_cast<int>(v1), static_cast<int>(v2));
        return UPD_ERR_LOCKED;
    }
    return 0;
}

// Headers longer than the standard 128 are refused here too: their scrambled region would run into
// the key byte and past the header copy.
static int check_header_fields(const check_run *run)
{
    const RomHeader *h = run->header;
    // Headers shorter than ROM_HEADER_SCRAMBLE_MIN skip both tests, so for them the second magic
    // is not looked at.
    if (h->rom_header_size >= ROM_HEADER_SCRAMBLE_MIN &&
        (h->second_magic != ROM_MAGIC || h->rom_header_size > ROM_HEADER_STD_SIZE)) {
        log_error("UPD_MSG_ROM_HEADER_RROM_ERR\n");
        return UPD_ERR_ROM_HEADER_RROM;
    }
    if (h->oem_id != CHECK_OEM_REQUIRED) {
        log_error("UPD_MSG_OEM_VERSION_ERR\n");
        return UPD_ERR_OEM_VERSION;
    }
    // This bound has to come before check_partitions, which clears and fills the caller's arrays
    // by partition_num. Those arrays therefore need room for up to ROM_MAX_PARTITIONS entries.
    if (h->partition_num > ROM_MAX_PARTITIONS) {
        log_error("UPD_MSG_PART_NUM_ERR\n");
        return UPD_ERR_PART_NUM;
    }
    return 0;
}

static int check_header_words(const check_run *run)
{
    log_debug("\npaddr:%" PRIxPTR " pdat:%" PRIxPTR "\n", address_of(run->img.data),
              address_of(run->img.data));
    log_debug("len:%x\n", run->header->rom_header_size / 4 + 1);
    int rc = rom_header_checksum_verify(&run->img, run->header);
    return rc < 0 ? check_fail(UPD_ERR_ROM_HEADER_CHECKSUM) : 0;
}

// Sums the ROM region that follows the header and compares it with the header's word. The pass
// also fills rom_words, which check_partition_words depends on, so this step must run before the
// partitions are walked.
static int check_rom_word(check_run *run)
{
    rom_sum sum{};
    if (rom_data_sum_indexed(&run->img, run->header->rom_header_size, run->header->rom_size, &run->rom_words,
                             &sum) < 0)
        return check_fail(UPD_ERR_ROM_CHECKSUM);
    const uint8_t *region = run->img.data + sum.offset;
    log_debug("\npdat:%" PRIxPTR " len:%x\n", address_of(region), static_cast<unsigned>(sum.words));
    uint32_t last[2] = {};
    // Reads the last two words for the log, in image order: last[1] gets the final word and
    // last[0] the one before it. With 10 words at offset 128 those are at 164 and 160. The test on
    // sum.words keeps the unsigned subtraction from wrapping when the region has fewer than two
    // words.
    for (size_t i = 0; i < 2 && i < sum.words; ++i)
        rom_read_u32(&run->img, sum.offset + 4 * (sum.words - 1 - i), &last[1 - i]);
    log_debug("last dat:%x %x\n", last[0], last[1]);
    return sum.value != run->header->rom_checksum ? check_fail(UPD_ERR_ROM_CHECKSUM) : 0;
}

// Runs twice in a check: first for the old-ROM rule, then again after the partitions, so the
// model, OEM and match id rules work on the second reading.
static int check_read_hardware(check_run *run)
{
    return hardware_version_read(run->hw) < 0 ? check_fail(UPD_ERR_READ_HWVERSION) : 0;
}

// Refuses only when both halves hold: hardware of a listed model with the flag in hw[7], and a
// package at or below the version limit. The two version numbers compare as a pair, so if the
// limits were 2 and 5, versions 1.9 and 2.5 would be old and 2.6 would not.
static int check_old_rom_rule(const check_run *run)
{
    int model = run->hw[0];
    uint32_t v1 = version_byte(run->header->rom_version, 8), v2 = version_byte(run->header->rom_version, 0);
    bool old_hardware = run->hw[7] == CHECK_OLD_HARDWARE_FLAG &&
                        (model == MODEL_QP3 || model == MODEL_PAIR1 || model == MODEL_LEGACY);
    bool old_rom = v1 < CHECK_OLD_ROM_VERSION1_MAX ||
                   (v1 == CHECK_OLD_ROM_VERSION1_MAX && v2 <= CHECK_OLD_ROM_VERSION2_MAX);
    if (old_hardware && old_rom) return check_fail(UPD_ERR_OLD_ROM);
    return 0;
}

// Claims the first entry with an empty name by writing the name into it, so consecutive calls fill
// the table in order. It does not look for a name that is already there.
static RomCheckEntry *check_next_entry(RomCheckInfo *table, const char *name)
{
    for (RomCheckEntry &entry : table->entries) {
        if (entry.name[0] == '\0') {
            text_copy(entry.name, sizeof entry.name, name);
            return &entry;
        }
    }
    return nullptr;
}

// Gathers what the later steps look up by name: the two device variables for the OEM rules, the
// flash ranges for check_flash_partition and burn_flash, and the installed version.
static void check_build_table(check_run *run)
{
    RomCheckEntry *entry = check_next_entry(run->table, "SW_protect");
    check_get_variable("SW_protect", entry->value, sizeof entry->value);
    entry = check_next_entry(run->table, "MID_VERSION");
    check_get_variable("MID_VERSION", entry->value, sizeof entry->value);
    for (const flash_range &range : FLASH_RANGES)
        rom_check_entry_set_range(check_next_entry(run->table, range.name), range.start, range.end);

    char version[ROM_CHECK_VALUE_LEN] = {};
    // The version goes into a local buffer first, so the RomVersion entry exists only when the
    // read succeeded. check_installed_version takes a missing entry to mean there is nothing to
    // compare.
    if (config_read_string("Version", "RomVersion", version, sizeof version, nullptr, VERSION_FILE) == 1) {
        entry = check_next_entry(run->table, "RomVersion");
        text_copy(entry->value, sizeof entry->value, version);
    }
}

static void check_save_special_file(const char *path, const uint8_t *data, uint32_t len, bool is_map)
{
    save_file_prepare(path);
    // The pending mark is set only for a partition map that was really written.
    if (save_file_write(path, data, len) == 0 && is_map) mtd_config_pending = 1;
}

// Flash partition j: its range must exist in the table and hold the data.
static int check_flash_partition(check_run *run, size_t j)
{
    const PartitionHeader *p = &run->partitions[j];
    if (p->partition_id > CHECK_FLASH_ID_MAX) return check_fail(UPD_ERR_PARTITION_ID);
    if (p->partition_type != PARTITION_TYPE_FLASH) return check_fail(UPD_ERR_PARTITION_TYPE);
    char name[16];
    snprintf(name, sizeof name, "mtd%u", p->partition_id);
    int index = -1;
    // An id within the limit can still have no range, such as 5, and is refused here.
    if (rom_check_info_find(run->table, name, &index) < 0) {
        log_error("%s isnot exist!\n", name);
        return check_fail(UPD_ERR_MTD_ENV_LOSED);
    }
    uint32_t start = 0, end = 0;
    rom_check_entry_range(&run->table->entries[index], &start, &end);
    log_info("%s start_addr:%x end_addr:%x\n", name, start, end);
    // The order of the two tests matters because the subtraction is unsigned: a start of 0x2000
    // with an end of 0x1000 would give 0xFFFFF000, and nearly any size would seem to fit.
    if (start >= end || end - start < p->partition_size) return check_fail(UPD_ERR_MTD_ADDR);
    run->burn_flags[j] = 1;
    return 0;
}

// Special partition j. Returns CHECK_TOOL_SAVED when the check must stop there, else 0.
static int check_special_partition(check_run *run, size_t j)
{
    const PartitionHeader *p = &run->partitions[j];
    const uint8_t *data = run->img.data + p->partition_offset;
    switch (p->partition_type) {
    case PARTITION_TYPE_UPGRADER_TOOL:
        log_info("ppartition_addr->partition_type:%d\n", 1);
        if (upgrader_tool_save(p, run->img.data) == 0) {
            upgrader_msg_print(UPD_SPECIAL_TOOL_SAVED);
            // This value is positive, not an error: it passes a test for rc < 0, but the tests for
            // rc != 0 in check_partitions and upgrader_rompack_check catch it. The partitions
            // after this one are not examined.
            return CHECK_TOOL_SAVED;
        }
        upgrader_msg_print(UPD_SPECIAL_OTHER);
        return 0;
    case PARTITION_TYPE_PARTITION_MAP:
        log_info("MTD CONFIG ppartition_addr->partition_type:%d\n", 2);
        check_save_special_file(MTD_CONF_FILE, data, p->partition_size, true);
        upgrader_msg_print(UPD_SPECIAL_PARTITION_MAP);
        return 0;
    case PARTITION_TYPE_CONFIG_CHANGE:
        log_info("CONFIG MODIFY ppartition_addr->partition_type:%d\n", 3);
        check_save_special_file(CONFIG_MODIFY_FILE, data, p->partition_size, false);
        upgrader_msg_print(UPD_SPECIAL_CONFIG_CHANGE);
        return 0;
    // An unknown special type is reported and passed over, so it does not make the package fail.
    default:
        upgrader_msg_print(UPD_SPECIAL_OTHER);
        return 0;
    }
}

// Loads and verifies the record at offset into copy j: magic, record word, then the data word.
static int check_partition_words(check_run *run, size_t j, uint64_t offset)
{
    PartitionHeader *p = &run->partitions[j];
    // The record is loaded before its magic is tested, so the copy and its log line are available
    // even for a record that is then refused.
    if (partition_header_load(&run->img, offset, p) < 0) return check_fail(UPD_ERR_PART_HEADER_RPAT);
    partition_header_log(p);
    const uint8_t *record = run->img.data + offset;
    uintptr_t data_address = address_of(run->img.data) + p->partition_offset;
    log_debug("ppartition_addr:%" PRIxPTR " ppart_data_addr:%" PRIxPTR "\n", address_of(record),
              data_address);
    if (p->magic_num != PARTITION_MAGIC) return check_fail(UPD_ERR_PART_HEADER_RPAT);
    int rc = partition_header_checksum_verify(&run->img, offset, p);
    // The verify step has two kinds of failure: this code passes through unchanged, and any other
    // negative result is reported as a checksum error.
    if (rc == UPD_ERR_PART_HEADER_RPAT) return check_fail(rc);
    if (rc < 0) return check_fail(UPD_ERR_PART_HEADER_CHECKSUM);

    uint32_t first = 0;
    rom_read_u32(&run->img, p->partition_offset, &first);
    log_debug("ppart_dat:%" PRIxPTR " :%x\n", data_address, first);
    rom_sum sum{};
    if (partition_data_sum_indexed(&run->img, &run->rom_words, p, &sum) < 0)
        return check_fail(UPD_ERR_PART_CHECKSUM);
    if (sum.value != p->partition_checksum) {
        log_error("partition_checksum_cal:%x checksum:%x\n", sum.value, p->partition_checksum);
        return check_fail(UPD_ERR_PART_CHECKSUM);
    }
    return 0;
}

// Records form a chain: the place of the next one is worked out from the current offset and the
// record just loaded there. A record must therefore be loaded and verified before the walk moves
// past it.
static int check_partitions(check_run *run)
{
    uint32_t count = run->header->partition_num;
    log_debug("headers size:0x%x\n", count * static_cast<uint32_t>(PARTITION_HEADER_LEN) +
                                         static_cast<uint32_t>(ROM_HEADER_COPY_LEN));
    memset(run->partitions, 0, count * sizeof(PartitionHeader));
    // Flags start at 0 and only check_flash_partition sets them, so special partitions stay
    // unmarked and burn_flash passes them by.
    memset(run->burn_flags, 0, count * sizeof(int));

    uint64_t offset = partition_first_offset(run->header);
    for (size_t j = 0; j < count; ++j) {
        int rc = check_partition_words(run, j, offset);
        if (rc < 0) return rc;
        if (run->partitions[j].partition_id < PARTITION_ID_SPECIAL) {
            rc = check_flash_partition(run, j);
        } else {
            rc = check_special_partition(run, j);
        }
        // Tests for anything but 0, so that a saved tool stops the walk just as a refusal does.
        if (rc != 0) return rc;
        offset = partition_next_offset(offset, &run->partitions[j]);
    }
    return 0;
}

// Tries equality first, then the listed pairs, then the group of models that a MODEL_TW1 device
// accepts; a package that fits none of them is refused.
static int check_model_rule(const check_run *run)
{
    int model = run->hw[0];
    int device = static_cast<int>(run->header->device_id);
    if (model == device) return 0;
    for (const model_pair &pair : MODEL_PAIRS) {
        if (pair.device == model && pair.package == device) {
            log_error("%s", pair.text);
            return 0;
        }
    }
    if (model == MODEL_TW1) {
        for (size_t i = 0; i < MODELS_TW0_COUNT; ++i) {
            if (MODELS_TW0[i] == device) {
                log_error("%s", "Upgrade TW0 rom on TW1 device.");
                return 0;
            }
        }
    }
    log_error("hardware_version:%x prom_header->device_id:%x\n", model, static_cast<unsigned>(device));
    return check_fail(UPD_ERR_MACHINE_ID);
}

// Reads a table value as a decimal number. A missing entry, an empty value and text without
// leading digits all give 0, which the OEM rules treat as not set.
static long check_entry_number(const check_run *run, const char *name)
{
    int index = -1;
    if (rom_check_info_find(run->table, name, &index) < 0) return 0;
    return strtol(run->table->entries[index].value, nullptr, 10);
}

// Writes the hardware version back with the package's OEM in place of the device's.
static int check_rewrite_hardware(const check_run *run)
{
    const uint8_t *hw = run->hw;
    char text[ROM_CHECK_VALUE_LEN] = {};
    snprintf(text, sizeof text, "%d.%d.%d.%d.%d.%d.%d.%d", hw[0], static_cast<int>(run->header->oem_id),
             hw[2], hw[3], hw[4], hw[5], hw[6], hw[7]);
    // The length includes the terminating zero, and the write counts as done only if the same
    // length comes back. Hardware 5.3.0.0.1.0.0.0 with package OEM 7 becomes 5.7.0.0.1.0.0.0,
    // which is 15 characters and so a length of 16.
    int len = static_cast<int>(strlen(text)) + 1;
    if (kiv_devinfo_set_hwver_key(text, len) != len) {
        log_error("kiv_devinfo_set_hwver_key error\n");
        return check_fail(UPD_ERR_FLASH_WRITE);
    }
    return 0;
}

static bool oem_case_holds(oem_case want, bool set)
{
    // OEM_ANY matches both states. Otherwise the two sides must agree: OEM_SET needs a non-zero
    // value, and the remaining case needs zero.
    return want == OEM_ANY || (want == OEM_SET) == set;
}

// Only zero or non-zero counts for the three inputs, and the first row that fits wins, so row
// order in CHECK_OEM_TABLE matters. The table has to cover all eight combinations, because
// check_oem_table uses the row it gets directly.
const check_oem_row *check_oem_row_for(long mid, uint32_t r_mid, long swp)
{
    for (const check_oem_row &row : CHECK_OEM_TABLE)
        if (oem_case_holds(row.mid, mid != 0) && oem_case_holds(row.r_mid, r_mid != 0) &&
            oem_case_holds(row.swp, swp != 0))
            return &row;
    return nullptr;
}

static bool check_oem_need_met(const check_run *run, oem_need need, bool same_oem)
{
    switch (need) {
    case OEM_NEED_SAME_OEM:
        return same_oem;
    case OEM_NEED_SAME_OEM_AND_R_SWP:
        return same_oem && run->header->sw_protect != 0;
    case OEM_NEED_NO_R_SWP:
        return run->header->sw_protect == 0;
    case OEM_NEED_SAME_OEM_OR_NO_OEM:
        // A device whose hw[1] is 0 has no OEM yet and may take the package's.
        return same_oem || run->hw[1] == 0;
    }
    return false;
}

// The OEM rules for the standard header, by their table; returns 0 or the refusal code.
static int check_oem_table(const check_run *run, long mid, long swp, bool same_oem)
{
    const check_oem_row *row = check_oem_row_for(mid, run->header->mid_version, swp);
    // The requirement is tested before anything is written, so a package refused by its row leaves
    // SW_protect and the hardware version as they were.
    if (!check_oem_need_met(run, row->need, same_oem)) return check_fail(row->refusal);
    // A row with a null sw_protect leaves the variable alone.
    if (row->sw_protect) check_set_variable("SW_protect", row->sw_protect);
    // With the same OEM the rewritten text would equal the current one, so the write is skipped.
    return row->rewrite_hardware && !same_oem ? check_rewrite_hardware(run) : 0;
}

static int check_oem_rules(const check_run *run)
{
    const RomHeader *h = run->header;
    int sw_oem = run->hw[1];
    log_debug("sw_oem :%d \n", sw_oem);
    long mid = check_entry_number(run, "MID_VERSION");
    log_debug("mid_version :%d \n", static_cast<int>(mid));
    long swp = check_entry_number(run, "SW_protect");
    log_debug("sw_protect :%d \n", static_cast<int>(swp));

    bool same_oem = static_cast<uint32_t>(sw_oem) == h->oem_id;
    int rc = 0;
    // The table applies only to headers of the standard size. Any other size passes unless the
    // device has SW_protect switched on.
    if (h->rom_header_size != ROM_HEADER_STD_SIZE) {
        if (swp == CHECK_SW_PROTECT_ON) return check_fail(UPD_ERR_SW_PROTECT_HEADER);
    } else {
        rc = check_oem_table(run, mid, swp, same_oem);
    }
    if (rc < 0) return rc;
    // Reached only when the OEM rules have passed. A device at 0 with a package at 1 is set to
    // "1", and a device at 1 with a package at 0 is set to "0"; equal values cause no write.
    if (static_cast<long>(h->mid_version) != mid) check_set_variable("MID_VERSION", mid != 0 ? "0" : "1");
    return 0;
}

static int check_match_id(const check_run *run)
{
    // Only the low four bits of hw[4] form the id, so 0x23 gives 3. All bytes of match_list count,
    // so a zero byte in it admits id 0.
    uint8_t match_id = run->hw[4] & 0x0F;
    for (uint8_t id : run->header->match_list)
        if (id == match_id) return 0;
    log_error("match_id:%x\n", match_id);
    return check_fail(UPD_ERR_MATCH_ID);
}

// The installed version a.b.c.d.e: c is the platform id, and b.c.d.e is compared with the
// package's four bytes, highest first.
static int check_installed_version(const check_run *run)
{
    int index = -1;
    if (rom_check_info_find(run->table, "RomVersion", &index) < 0) {
        log_info("RomVersion env isnot exist!\n");
        return 0;
    }
    const RomCheckEntry &entry = run->table->entries[index];
    log_info("%s name:%s value:%s\n", "RomVersion", entry.name, entry.value);
    int v[5] = {};
    if (sscanf(entry.value, "%d.%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3], &v[4]) < 5) {
        log_error("UPD_MSG_ROM_VERSION_ERR\n");
        return check_fail(UPD_ERR_LOCKED);
    }
    uint32_t version = run->header->rom_version;
    int platform = static_cast<int>(version_byte(version, 16));
    if (v[2] != platform) {
        log_error("UPD_MSG_PLATFORMID_NOT_SAME Current:%d, New:%d\n", v[2], platform);
        return check_fail(UPD_ERR_PLATFORM);
    }
    char package[32];
    rom_version_text(version, package, sizeof package);
    log_debug("rom_version_cmp:%s rom_version:%s\n", package, entry.value);
    // The first installed number takes no part. Installed 9.1.3.0.2 equals package 0x01030002,
    // since 1, 3, 0 and 2 match its bytes from the highest down. The test is for equality alone,
    // not for newer or older.
    bool same = v[1] == static_cast<int>(version_byte(version, 24)) && v[2] == platform &&
                v[3] == static_cast<int>(version_byte(version, 8)) &&
                v[4] == static_cast<int>(version_byte(version, 0));
    return same ? check_fail(UPD_ERR_ROM_VERSION_SAME) : 0;
}

// Returns 0 when the package may be burned, a negative code when it is refused, or
// CHECK_TOOL_SAVED. The caller must use burn_flags only after a 0, since an earlier stop can leave
// flags set for part of the package or not yet cleared.
int upgrader_rompack_check(const uint8_t *image, size_t image_len, RomCheckInfo *table, RomHeader *header,
                           PartitionHeader *partitions, int *burn_flags)
{
    if (!image) return -1;
    check_run run{{image, image_len}, table, header, partitions, burn_flags, {}, {}};
    int rc;
    if ((rc = check_magic(&run)) < 0) return rc;
    check_load_header(&run);
    if ((rc = check_lock_rule(&run)) < 0) return rc;
    if ((rc = check_header_fields(&run)) < 0) return rc;
    if ((rc = check_header_words(&run)) < 0) return rc;
    if ((rc = check_rom_word(&run)) < 0) return rc;
    if ((rc = check_read_hardware(&run)) < 0) return rc;
    if ((rc = check_old_rom_rule(&run)) < 0) return rc;
    check_build_table(&run);
    if ((rc = check_partitions(&run)) != 0) return rc; // 11: the tool was saved
    log_debug("rom_upgrade_check start\n");
    if ((rc = check_read_hardware(&run)) < 0) return rc;
    if ((rc = check_model_rule(&run)) < 0) return rc;
    if ((rc = check_oem_rules(&run)) < 0) return rc;
    if ((rc = check_match_id(&run)) < 0) return rc;
    // A forced package skips only the installed version comparison, including its platform test;
    // all the rules above have already been applied to it.
    if (header->process_type == 1) {
        log_info("rom force upgrader!\n");
        return 0;
    }
    return check_installed_version(&run);
}
