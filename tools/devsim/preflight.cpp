// Pre-flight of one device: lay out a throwaway root, enter it, run the upgrader's package check there
// and read back what it decided and changed.
#include "tools/devsim/preflight.h"

#include "libupgrader/devinfo/devinfo.h"
#include "tools/devsim/devsim_int.h"
#include "upgrader/check.h"
#include "upgrader/hwversion.h"
#include "upgrader/kv.h"
#include "upgrader/result.h"
#include "upgrader/rom.h"
#include "upgrader/signature.h"
#include "upgrader/tool.h"
#include "upgrader/upgrader.h"
#include "upgrader_settings.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

using json = nlohmann::json;

// The path is seen from inside the device root. check_inside writes the answer here with a plain
// fopen, and read_result opens the same path from outside through devsim_root_open with the root
// as its base. Both sides must use this constant, since the file is what carries the result out of
// the root.
static constexpr char RESULT_FILE[] = "/var/log/devsim/preflight.json";
// Stands for a value that could not be read as well as for a missing file. Because it is ordinary
// text, add_change can compare it like any other value, so a file that appears during the check
// shows up as a change from "(none)".
static constexpr char NONE[] = "(none)";

// A negative signature result ends the check before upgrader_rompack_check runs, so table, header,
// partitions and burn_flags then stay as the caller passed them. Zero or a positive signature
// result lets the package check go on.
int preflight_package_check(const uint8_t *image, size_t image_len, RomCheckInfo *table, RomHeader *header,
                            PartitionHeader *partitions, int *burn_flags)
{
    // A device built with a package key checks the signature first, as its driver does.
    const int signature = package_signature_verify(image, image_len);
    if (signature < 0) return signature;
    return upgrader_rompack_check(image, image_len, table, header, partitions, burn_flags);
}

device_desc preflight_device(void)
{
    device_desc d;
    d.create.profile = "small";
    d.create.install_upgrader = false;
    return d;
}

namespace {

// What the device holds, read inside the root before and after the check.
struct device_state {
    // NONE when reading the key failed, empty when it was read but holds no text. refusal_reason
    // tells these two apart for UPD_ERR_READ_HWVERSION.
    std::string hwver_key;
    std::map<std::string, std::string> vars;  // SW_protect, MID_VERSION and the lock variables
    std::string ver_hardware;                 // /tmp/ver_hardware
    std::map<std::string, std::string> files; // the special files the check may save
};

// What the check saw and decided, for the reason in plain words.
struct check_view {
    // Negative means refused, and the value selects the wording in refusal_reason. Zero or above
    // means the package was taken, either directly or by a hand-over.
    int rc;
    // The pointers in this struct own nothing. They refer to locals and statics of check_inside,
    // so a view must not outlive that call.
    const RomCheckInfo *table; // the check record: the flash ranges
    const RomHeader *header;
    const PartitionHeader *partitions;
    const device_state *before;
    const device_state *after;
    std::string installed; // RomVersion, or NONE
};

struct special_file {
    const char *path;
    const char *what;
};

// One table drives both read_state, which stores each file's bytes under its path, and
// fill_changes, which looks the same paths up again and reports the wording in what. A new entry
// here is picked up by both with no further change.
constexpr special_file SPECIAL_FILES[] = {
    {"/tmp/mtd.conf", "a new partition map (/tmp/mtd.conf)"},
    {"/config/config_modify", "a configuration change (/config/config_modify)"},
    {"/tmp/upgrader_tool", "an upgrader tool (/tmp/upgrader_tool)"},
};

} // namespace

// Returns true with empty text for an empty file, and false when the file cannot be opened or a
// read fails. On a failed read *out may already hold the first part of the file, so callers must
// go by the return value.
static bool read_whole(const char *path, std::string *out)
{
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    out->clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    // A folder opens but does not read (EISDIR): it is no empty package.
    bool failed = ferror(f) != 0;
    // fclose may overwrite errno, and preflight_read_package builds its message from errno after
    // this returns, so the value left by the failed read is put back.
    int saved = errno;
    fclose(f);
    errno = saved;
    return !failed;
}

// An empty file gives an empty string and not NONE, so "there but empty" and "not there" stay
// different in the before and after comparison.
static std::string file_or_none(const char *path)
{
    std::string text;
    return read_whole(path, &text) ? text : NONE;
}

// Strips any run of line ends and zero bytes from the end, so "1.2\n\n" becomes "1.2". Spaces and
// anything inside the text stay.
static std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0'))
        text.pop_back();
    return text;
}

// Must run inside the root, once before and once after the check. It fills the same map keys both
// times, which is what lets later code use at() on vars and files without testing for a missing
// key.
static void read_state(device_state *s)
{
    // The buffer is one byte longer than the length asked for, so it ends in a zero even when the
    // key fills the whole slot. strnlen then cuts the text at the first zero within the n bytes
    // reported, and n of 0 gives an empty string.
    char slot[DEVINFO_KEY_LEN + 1] = {};
    int n = kiv_devinfo_get_hwver_key(slot, DEVINFO_KEY_LEN);
    s->hwver_key = n < 0 ? NONE : std::string(slot, strnlen(slot, static_cast<size_t>(n)));
    std::vector<const char *> names = {"SW_protect", "MID_VERSION"};
    names.insert(names.end(), std::begin(CHECK_LOCK_VARIABLES), std::end(CHECK_LOCK_VARIABLES));
    // The lock variables are read along with the two reported ones because lock_reason needs their
    // values from before the check. fill_changes does not list them.
    for (const char *name : names) {
        char value[ROM_CHECK_VALUE_LEN] = {};
        s->vars[name] = kiv_devinfo_get_exten_variable(name, value, sizeof value) == 0 ? value : NONE;
    }
    s->ver_hardware = trimmed(file_or_none(HWVER_FILE));
    for (const special_file &f : SPECIAL_FILES)
        s->files[f.path] = file_or_none(f.path);
}

static void add_change(preflight_result *r, const char *what, const std::string &before,
                       const std::string &after)
{
    if (before != after) r->changes.push_back({what, before, after});
}

static std::string version_text(uint32_t v)
{
    char text[32];
    rom_version_text(v, text, sizeof text);
    return text;
}

// The version1.version2 pair that the lock and old-ROM rules compare.
static std::string minor_pair(uint32_t v)
{
    // Uses the two low bytes, so a version word of 0x01020304 gives "3.4". The next byte up, 2 in
    // this example, is the platform number that the UPD_ERR_PLATFORM case prints.
    return std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
}

// The hardware version the check read, as its eight numbers; false when it is not eight numbers.
static bool hardware_numbers(const check_view &v, int hw[8])
{
    // Takes the text from the after state, that is, the file as the check left it. The trailing %c
    // catches leftovers: eight numbers give a count of 8, seven give 7, and "1.2.3.4.5.6.7.8x"
    // gives 9. read_state has already trimmed the line end, which would otherwise be counted as a
    // leftover too.
    const std::string &text = v.after->ver_hardware;
    char tail = 0;
    return sscanf(text.c_str(), "%d.%d.%d.%d.%d.%d.%d.%d%c", &hw[0], &hw[1], &hw[2], &hw[3], &hw[4], &hw[5],
                  &hw[6], &hw[7], &tail) == 8;
}

// The last partition record the check loaded: the one a partition rule refused.
static const PartitionHeader *last_partition(const check_view &v)
{
    // A record counts as loaded when its magic is not zero, which depends on the array starting
    // out zeroed in check_inside. With four partitions announced and records 0 to 2 loaded, the
    // answer is record 2; with none loaded it is null.
    const PartitionHeader *last = nullptr;
    // partition_num comes from the package and may be larger than permitted, as the
    // UPD_ERR_PART_NUM case shows, so it is capped before it is used as a loop bound.
    uint32_t count =
        v.header->partition_num < ROM_MAX_PARTITIONS ? v.header->partition_num : ROM_MAX_PARTITIONS;
    for (uint32_t j = 0; j < count; ++j)
        if (v.partitions[j].magic_num != 0) last = &v.partitions[j];
    return last;
}

static std::string lock_reason(const check_view &v)
{
    // UPD_ERR_LOCKED has two explanations here. The first lock variable that was on, together with
    // a package version1 at or below the limit, is named as the cause; if no lock fits, the
    // installed version's format is given instead. The values come from the before state, as they
    // stood when the check began.
    for (const char *name : CHECK_LOCK_VARIABLES) {
        auto it = v.before->vars.find(name);
        if (it != v.before->vars.end() && it->second == CHECK_LOCK_ON &&
            ((v.header->rom_version >> 8) & 0xFF) <= CHECK_LOCKED_VERSION1_MAX)
            return std::string(name) + " is " + CHECK_LOCK_ON + " and the package's version " +
                   minor_pair(v.header->rom_version) + " is " + std::to_string(CHECK_LOCKED_VERSION1_MAX) +
                   " or below";
    }
    return "installed version " + v.installed + " is not five numbers a.b.c.d.e";
}

static std::string partition_reason(const check_view &v)
{
    const PartitionHeader *p = last_partition(v);
    if (!p) return "a partition record was refused";
    std::string mtd = "mtd" + std::to_string(p->partition_id);
    switch (v.rc) {
    case UPD_ERR_PARTITION_ID:
        return "a flash partition has id " + std::to_string(p->partition_id) + "; flash ids go up to " +
               std::to_string(CHECK_FLASH_ID_MAX);
    case UPD_ERR_PARTITION_TYPE:
        return "the partition for " + mtd + " has type " + std::to_string(p->partition_type) +
               "; flash partitions have type " + std::to_string(PARTITION_TYPE_FLASH);
    case UPD_ERR_MTD_ENV_LOSED:
        return "the package writes " + mtd + ", for which the check record has no range";
    default: {
        // Reached for UPD_ERR_MTD_ADDR, the remaining code that refusal_reason sends here. Start
        // and end stay 0 when the table has no entry for the partition, so the range is then shown
        // as holding 0 bytes.
        int index = -1;
        uint32_t start = 0, end = 0;
        if (rom_check_info_find(v.table, mtd.c_str(), &index) == 0)
            rom_check_entry_range(&v.table->entries[index], &start, &end);
        // The range size is end minus start: 0x10000 to 0x50000 holds 262144 bytes. Both are
        // unsigned, so the comparison keeps a reversed range from wrapping round to a huge number.
        return "the partition for " + mtd + " is " + std::to_string(p->partition_size) +
               " bytes; its range holds " + std::to_string(end > start ? end - start : 0);
    }
    }
}

static std::string oem_reason(const check_view &v, int hw[8])
{
    const RomHeader *h = v.header;
    // The device's values are taken from the before state, because the check can change SW_protect
    // and MID_VERSION and the reason should show what it started from. hw[1] is the OEM number, so
    // the caller must have parsed the hardware version successfully.
    std::string device = "the device has SW_protect " + v.before->vars.at("SW_protect") + ", MID_VERSION " +
                         v.before->vars.at("MID_VERSION") + " and OEM " + std::to_string(hw[1]);
    std::string package = "the package has SW_protect " + std::to_string(h->sw_protect) + ", MID_VERSION " +
                          std::to_string(h->mid_version) + " and OEM " + std::to_string(h->oem_id);
    switch (v.rc) {
    case UPD_ERR_OEM_MID:
        return "both set MID_VERSION and their OEMs differ (" + device + "; " + package + ")";
    case UPD_ERR_SW_PROTECT_HEADER:
        return "SW_protect is " + std::to_string(CHECK_SW_PROTECT_ON) + " and the package's header is " +
               std::to_string(h->rom_header_size) + " bytes, not " + std::to_string(ROM_HEADER_STD_SIZE);
    case UPD_ERR_SW_PROTECT_SET:
        return "the device is software-protected and the package may not replace it (" + device + "; " +
               package + ")";
    default:
        return "the device is not software-protected and the package asks for it or for another OEM (" +
               device + "; " + package + ")";
    }
}

static std::string match_list_text(const RomHeader *h)
{
    // Each id once, in list order: the unused places of the list are zeros.
    std::string text;
    // Indexed by an eight-bit id, so 256 places cover every possible value. A list of 3, 5, 0, 0
    // comes out as "3,5,0": the zero is printed once and not left out.
    bool seen[256] = {};
    for (uint8_t id : h->match_list) {
        if (seen[id]) continue;
        seen[id] = true;
        text += (text.empty() ? "" : ",") + std::to_string(id);
    }
    return text;
}

static std::string refusal_reason(const check_view &v)
{
    const RomHeader *h = v.header;
    // hardware_numbers can stop part-way through a bad text, so the array starts as zeros and
    // hw_ok records whether all eight numbers were read.
    int hw[8] = {};
    bool hw_ok = hardware_numbers(v, hw);
    switch (v.rc) {
    case UPD_ERR_ARG_ADDR:
        return "the file does not start with a package header";
    case UPD_ERR_ROM_HEADER_RROM:
        // One code covers two header faults. The magic is tested first, and the size is blamed
        // only when the magic is right.
        if (h->second_magic != ROM_MAGIC) return "the header's second magic is wrong";
        return "the header is " + std::to_string(h->rom_header_size) + " bytes; at most " +
               std::to_string(ROM_HEADER_STD_SIZE);
    case UPD_ERR_ROM_HEADER_CHECKSUM:
        return "the header's check word does not match the header";
    case UPD_ERR_ROM_CHECKSUM:
        return "the package's check word does not match its data";
    case UPD_ERR_OEM_VERSION:
        return "the package is for OEM " + std::to_string(h->oem_id) + "; this upgrader takes OEM " +
               std::to_string(CHECK_OEM_REQUIRED) + " only";
    case UPD_ERR_PART_NUM:
        return "the package has " + std::to_string(h->partition_num) + " partitions; at most " +
               std::to_string(ROM_MAX_PARTITIONS);
    case UPD_ERR_PART_HEADER_RPAT:
        return "a partition record has no partition magic or runs past the file";
    case UPD_ERR_PART_HEADER_CHECKSUM:
        return "a partition record's check word does not match the record";
    case UPD_ERR_PART_CHECKSUM:
        return "a partition's data does not match its check word";
    case UPD_ERR_PARTITION_ID:
    case UPD_ERR_PARTITION_TYPE:
    case UPD_ERR_MTD_ENV_LOSED:
    case UPD_ERR_MTD_ADDR:
        return partition_reason(v);
    case UPD_ERR_READ_HWVERSION:
        if (v.before->hwver_key.empty()) return "the hardware-version key is empty";
        return "the hardware version \"" + v.before->hwver_key + "\" is not eight numbers a.b.c.d.e.f.g.h";
    case UPD_ERR_OLD_ROM:
        return "model " + std::to_string(hw[0]) + " hardware with flag " +
               std::to_string(CHECK_OLD_HARDWARE_FLAG) + " takes no package version " +
               minor_pair(h->rom_version) + " (" + std::to_string(CHECK_OLD_ROM_VERSION1_MAX) + "." +
               std::to_string(CHECK_OLD_ROM_VERSION2_MAX) + " or below)";
    case UPD_ERR_MACHINE_ID:
        return "model " + std::to_string(hw[0]) + " is not allowed by a package for device " +
               std::to_string(h->device_id);
    case UPD_ERR_MATCH_ID:
        // Only the low four bits of the fifth hardware number form the match id, so a value of 18
        // (0x12) is shown as 2.
        return "the device's match id " + std::to_string(hw[4] & 0x0F) + " is not in the package's list " +
               match_list_text(h);
    case UPD_ERR_OEM_MID:
    case UPD_ERR_SW_PROTECT_HEADER:
    case UPD_ERR_SW_PROTECT_SET:
    case UPD_ERR_SW_PROTECT_UNSET:
        return hw_ok ? oem_reason(v, hw) : "the OEM rules refused it";
    case UPD_ERR_FLASH_WRITE:
        return "the hardware-version key could not be written back";
    case UPD_ERR_LOCKED:
        return lock_reason(v);
    case UPD_ERR_PLATFORM: {
        // The platform is the third number of the installed version: "1.0.5.2.3" gives 5. It is
        // shown as -1 when the text has fewer than three numbers, for example when the version is
        // NONE.
        int a = 0, b = 0, platform = -1;
        sscanf(v.installed.c_str(), "%d.%d.%d", &a, &b, &platform);
        return "installed version " + v.installed + " is for platform " + std::to_string(platform) +
               ", the package for platform " + std::to_string((h->rom_version >> 16) & 0xFF);
    }
    case UPD_ERR_ROM_VERSION_SAME:
        return "installed version is the package's (" + version_text(h->rom_version) + ")";
    case UPG_ERR_SIGNATURE:
        return "the package is not signed by this device's key";
    default:
        return "the check refused it";
    }
}

static void fill_verdict(const check_view &v, const int *burn_flags, preflight_result *r)
{
    // There are two ways to a hand-over: the check reports that it saved a tool, or it accepted
    // the package and upgrader_tool_would_start says a tool would start. The second test looks at
    // the root's files, so this has to run inside the root and after the check.
    r->handover = v.rc == CHECK_TOOL_SAVED || (v.rc >= 0 && upgrader_tool_would_start(UPGRADER_BIN));
    // A refusal keeps the check's own negative code, a hand-over gives PREFLIGHT_HANDOVER_CODE,
    // and a plain acceptance gives 0 whatever non-negative value rc has.
    r->code = v.rc < 0 ? v.rc : r->handover ? PREFLIGHT_HANDOVER_CODE : 0;
    // The signature code takes its text directly from a constant, while other negative codes are
    // looked up with upgrader_msg_text. A null text, which is also what an acceptance has, becomes
    // an empty message.
    const char *text = v.rc == UPG_ERR_SIGNATURE ? UPD_MSG_ROM_SIGNATURE_ERR
                       : v.rc < 0                ? upgrader_msg_text(v.rc)
                                                 : nullptr;
    r->message = text ? trimmed(text) : "";
    if (v.rc < 0) {
        r->verdict = PREFLIGHT_REFUSED;
        r->reason = refusal_reason(v);
        return;
    }
    r->verdict = r->handover ? PREFLIGHT_HANDOVER : PREFLIGHT_ACCEPTED;
    if (r->handover) return; // the tool checks the package afresh and writes what it decides
    uint32_t count = v.header->partition_num;
    // burn_flags and partitions share the same index, and both arrays hold
    // ROM_MAX_PARTITION_COPIES entries, hence the second bound. A record with partition_id 3 and
    // flag 1 is listed as "/dev/mtd3".
    for (uint32_t j = 0; j < count && j < ROM_MAX_PARTITION_COPIES; ++j)
        if (burn_flags[j] == 1)
            r->partitions.push_back("/dev/mtd" + std::to_string(v.partitions[j].partition_id));
}

// The order of the calls is the order in which changes are printed and written to JSON. Special
// files go to saved by their description and without their contents, and only when their bytes
// differ from before.
static void fill_changes(const device_state &before, const device_state &after, preflight_result *r)
{
    add_change(r, "hardware-version key", before.hwver_key, after.hwver_key);
    add_change(r, "MID_VERSION", before.vars.at("MID_VERSION"), after.vars.at("MID_VERSION"));
    add_change(r, "SW_protect", before.vars.at("SW_protect"), after.vars.at("SW_protect"));
    add_change(r, HWVER_FILE, before.ver_hardware, after.ver_hardware);
    for (const special_file &f : SPECIAL_FILES)
        if (before.files.at(f.path) != after.files.at(f.path)) r->saved.push_back(f.what);
}

// The body inside the root: the store as described, /bin copied to /tmp as the driver does before its
// check (the saved files are made with /tmp/bin/touch), then the check.
static int check_inside(const std::vector<uint8_t> &image, const device_desc &desc)
{
    // A store that cannot be filled or a failed copy of /bin is still an answer: it is written as
    // PREFLIGHT_ERROR and the function returns 0. The returns of 3 and 4 are for the cases where
    // no complete answer file could be produced.
    preflight_result r;
    std::string why;
    // The check's variable wrappers print to standard output; the answer goes to the result file.
    if (!freopen("/dev/null", "w", stdout)) return 3;
    if (device_desc_fill_store(&desc, &why) < 0) {
        r.verdict = PREFLIGHT_ERROR;
        r.reason = why;
    } else if (system("cp /bin/ /tmp/ -rf") != 0) {
        r.verdict = PREFLIGHT_ERROR;
        r.reason = "/bin could not be copied to /tmp";
    } else {
        device_state before, after;
        // The first reading has to come after the store is filled and before the check, and the
        // second straight after the check. Otherwise the set-up itself would be reported as
        // changes made by the package.
        read_state(&before);
        // Static storage starts out zeroed, and last_partition relies on that to tell loaded
        // records from untouched ones. Nothing here clears it again, so this holds for the first
        // call in a process.
        static RomCheckInfo table;
        static RomHeader header;
        static PartitionHeader partitions[ROM_MAX_PARTITION_COPIES];
        static int burn_flags[ROM_MAX_PARTITION_COPIES];
        int rc = preflight_package_check(image.data(), image.size(), &table, &header, partitions, burn_flags);
        read_state(&after);
        char installed[ROM_CHECK_VALUE_LEN] = {};
        bool has_version = config_read_string("Version", "RomVersion", installed, sizeof installed, nullptr,
                                              "/app/version.conf") == 1;
        check_view v{rc, &table, &header, partitions, &before, &after, has_version ? installed : NONE};
        fill_verdict(v, burn_flags, &r);
        fill_changes(before, after, &r);
    }
    std::string text = preflight_to_json(r) + "\n";
    FILE *f = fopen(RESULT_FILE, "w");
    if (!f) return 4;
    // The length written and the result of fclose must both be good, because buffered data may
    // reach the file only at the close and fail there.
    bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && written ? 0 : 4;
}

static void device_error(preflight_result *out, const std::string &why)
{
    out->verdict = PREFLIGHT_ERROR;
    out->code = 0;
    out->reason = why;
}

static bool read_result(const std::string &root, preflight_result *out)
{
    // Returns true only when the file was read to its end and parsed as a complete result. On
    // false *out is untouched, because preflight_from_json assigns it last.
    unique_fd fd(devsim_root_open(root.c_str(), RESULT_FILE, O_RDONLY, 0));
    if (!fd.valid()) return false;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return n == 0 && preflight_from_json(text, out) == 0;
}

void preflight_check_device(const std::vector<uint8_t> &image, const device_desc &desc,
                            const preflight_options &opts, preflight_result *out)
{
    // The caller sets name and line beforehand to identify the device. They are saved here because
    // *out is reset as a whole, which also drops anything left from an earlier check.
    std::string name = out->name;
    int line = out->line;
    *out = preflight_result{};
    out->name = name;
    out->line = line;
    const char *env_tmp = getenv("TMPDIR");
    // The folder from the options comes first, then TMPDIR if it is set and not empty, then /tmp.
    std::string base = !opts.tmp_dir.empty() ? opts.tmp_dir : env_tmp && *env_tmp ? env_tmp : "/tmp";
    std::string dir = base + "/devsim-check-XXXXXX";
    // mkdtemp replaces the X characters in place, so from here on dir is the name of the folder
    // really made. Nothing has been created yet if it fails, so returning at once leaves nothing
    // to remove.
    if (!mkdtemp(dir.data()))
        return device_error(out, "cannot make a folder in " + base + ": " + strerror(errno));
    std::string root = dir + "/root";
    if (device_desc_layout(root.c_str(), &desc) < 0) {
        device_error(out, "the device root could not be laid out");
    } else {
        devsim_run_options run_opts;
        run_opts.root = root;
        run_opts.quiet = true;
        run_opts.timeout_s = 60;
        run_opts.interrupted = opts.interrupted;
        // The body captures by reference, which works because image and desc belong to the caller
        // and outlast the devsim_run call. Its answer comes back through the result file and not
        // through a captured variable.
        run_opts.body = [&image, &desc] { return check_inside(image, desc); };
        devsim_run_result run;
        // The order of the tests matters: an interruption is recognised before the status is
        // looked at, so it is not reported as a check that ended without an answer. The result
        // file is read only when the status is 0.
        if (devsim_run(&run_opts, &run) < 0)
            device_error(out, "the device root could not be entered");
        else if (run.interrupted)
            device_error(out, "not checked: interrupted");
        else if (run.status != 0 || !read_result(root, out))
            device_error(out,
                         "the check ended without an answer (status " + std::to_string(run.status) + ")");
        // read_result replaces the whole of *out, and check_inside does not know the device's name
        // or line, so both are put back once more.
        out->name = name;
        out->line = line;
    }
    // Only a folder carrying the marker is removed as a root. This must come before the rmdir,
    // which takes an empty folder only.
    if (access((root + DEVSIM_MARKER).c_str(), F_OK) == 0) devsim_remove_root(root.c_str());
    rmdir(dir.c_str());
}

int preflight_read_package(const char *path, std::vector<uint8_t> *out, std::string *why)
{
    std::string text;
    if (!read_whole(path, &text)) {
        *why = std::string(path) + ": " + strerror(errno);
        return -1;
    }
    // Reached only after a complete read, so a failure leaves the caller's vector as it was. An
    // empty file is a success with an empty vector.
    out->assign(text.begin(), text.end());
    return 0;
}

std::string preflight_to_json(const preflight_result &r)
{
    // Made an array explicitly, since a default json value is null and a result without changes
    // would otherwise not be written as [].
    json changes = json::array();
    for (const preflight_change &c : r.changes)
        changes.push_back({{"what", c.what}, {"before", c.before}, {"after", c.after}});
    // The code field is stored under the key "result", and preflight_from_json reads these same
    // keys. A field added here has to be added there as well, or it is lost on the way out of the
    // root.
    json j = {
        {"name", r.name},         {"line", r.line},     {"verdict", r.verdict},       {"result", r.code},
        {"message", r.message},   {"reason", r.reason}, {"partitions", r.partitions}, {"saved", r.saved},
        {"handover", r.handover}, {"changes", changes}};
    // Names and values come from the user: bytes that are not UTF-8 are replaced, not refused.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

int preflight_from_json(const std::string &text, preflight_result *out)
{
    // With exceptions turned off, bad syntax gives a discarded value, which the next test catches.
    // Missing keys and wrong types still throw from at() and get(), and the catch below turns
    // those into -1.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return -1;
    try {
        // Filled as a local and copied out at the end, so a text that fails half-way leaves *out
        // unchanged. Every key must be present; unknown extra keys are ignored.
        preflight_result r;
        r.name = j.at("name").get<std::string>();
        r.line = j.at("line").get<int>();
        r.verdict = j.at("verdict").get<std::string>();
        r.code = j.at("result").get<int>();
        r.message = j.at("message").get<std::string>();
        r.reason = j.at("reason").get<std::string>();
        r.partitions = j.at("partitions").get<std::vector<std::string>>();
        r.saved = j.at("saved").get<std::vector<std::string>>();
        r.handover = j.at("handover").get<bool>();
        for (const json &c : j.at("changes"))
            r.changes.push_back({c.at("what").get<std::string>(), c.at("before").get<std::string>(),
                                 c.at("after").get<std::string>()});
        *out = r;
    } catch (const json::exception &) {
        return -1;
    }
    return 0;
}

// Makes an empty value visible as a pair of quotes, so a change from empty to 5 prints as "" -> 5
// and cannot be mistaken for "(none)".
static std::string shown(const std::string &value)
{
    return value.empty() ? "\"\"" : value;
}

void preflight_print(FILE *out, const preflight_result &r)
{
    // A refusal goes on to the saved files and changes below, because the check may have altered
    // the device before it refused. A device that was not checked has nothing more to show and
    // returns early.
    if (r.verdict == PREFLIGHT_REFUSED) {
        fprintf(out, "refused: %d %s\n", r.code,
                r.message.empty() ? "(no UPD_MSG_ text)" : r.message.c_str());
        fprintf(out, "  rule: %s\n", r.reason.c_str());
    } else if (r.verdict == PREFLIGHT_ERROR || r.verdict == PREFLIGHT_MALFORMED) {
        fprintf(out, "not checked: %s\n", r.reason.c_str());
        return;
    } else {
        fprintf(out, "accepted%s\n",
                r.handover ? ": the upgrader would hand over to the package's tool" : "");
        std::string parts;
        // For a hand-over this list is empty, as fill_verdict leaves it to the tool to decide what
        // is written, so "none" is printed.
        for (const std::string &p : r.partitions)
            parts += " " + p;
        fprintf(out, "  partitions written:%s\n", parts.empty() ? " none" : parts.c_str());
    }
    for (const std::string &s : r.saved)
        fprintf(out, "  saved: %s\n", s.c_str());
    fprintf(out, "  hand-over: %s\n", r.handover ? "yes" : "no");
    if (r.changes.empty()) fprintf(out, "  changed on the device: nothing\n");
    for (const preflight_change &c : r.changes)
        fprintf(out, "  changed: %s: %s -> %s\n", c.what.c_str(), shown(c.before).c_str(),
                shown(c.after).c_str());
}
