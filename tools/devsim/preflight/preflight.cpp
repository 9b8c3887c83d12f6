// Pre-flight of one device: lay out a throwaway root, enter it, run the upgrader's package check there
// and read back what it decided and changed.
#include "tools/devsim/preflight/preflight.h"

#include "libupgrader/devinfo/devinfo.h"
#include "tools/devsim/sandbox/sandbox.h"
#include "tools/devsim/work/pool.h"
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
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

using json = nlohmann::json;

static constexpr char RESULT_FILE[] = "/var/log/devsim/preflight.json";
static constexpr char NONE[] = "(none)";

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
    std::string hwver_key;
    std::map<std::string, std::string> vars;  // SW_protect, MID_VERSION and the lock variables
    std::string ver_hardware;                 // /tmp/ver_hardware
    std::map<std::string, std::string> files; // the special files the check may save
};

// What the check saw and decided, for the reason in plain words.
struct check_view {
    int rc;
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

constexpr special_file SPECIAL_FILES[] = {
    {"/tmp/mtd.conf", "a new partition map (/tmp/mtd.conf)"},
    {"/config/config_modify", "a configuration change (/config/config_modify)"},
    {"/tmp/upgrader_tool", "an upgrader tool (/tmp/upgrader_tool)"},
};

} // namespace

static std::string file_or_none(const char *path)
{
    std::string text;
    return fs_read(path, &text) ? text : NONE;
}

static std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0'))
        text.pop_back();
    return text;
}

static void read_state(device_state *s)
{
    char slot[DEVINFO_KEY_LEN + 1] = {};
    int n = kiv_devinfo_get_hwver_key(slot, DEVINFO_KEY_LEN);
    s->hwver_key = n < 0 ? NONE : std::string(slot, strnlen(slot, static_cast<size_t>(n)));
    std::vector<const char *> names = {"SW_protect", "MID_VERSION"};
    names.insert(names.end(), std::begin(CHECK_LOCK_VARIABLES), std::end(CHECK_LOCK_VARIABLES));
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
    return std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
}

// The hardware version the check read, as its eight numbers; false when it is not eight numbers.
static bool hardware_numbers(const check_view &v, int hw[8])
{
    const std::string &text = v.after->ver_hardware;
    char tail = 0;
    return sscanf(text.c_str(), "%d.%d.%d.%d.%d.%d.%d.%d%c", &hw[0], &hw[1], &hw[2], &hw[3], &hw[4], &hw[5],
                  &hw[6], &hw[7], &tail) == 8;
}

// The last partition record the check loaded: the one a partition rule refused.
static const PartitionHeader *last_partition(const check_view &v)
{
    const PartitionHeader *last = nullptr;
    uint32_t count =
        v.header->partition_num < ROM_MAX_PARTITIONS ? v.header->partition_num : ROM_MAX_PARTITIONS;
    for (uint32_t j = 0; j < count; ++j)
        if (v.partitions[j].magic_num != 0) last = &v.partitions[j];
    return last;
}

static std::string lock_reason(const check_view &v)
{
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
        int index = -1;
        uint32_t start = 0, end = 0;
        if (rom_check_info_find(v.table, mtd.c_str(), &index) == 0)
            rom_check_entry_range(&v.table->entries[index], &start, &end);
        return "the partition for " + mtd + " is " + std::to_string(p->partition_size) +
               " bytes; its range holds " + std::to_string(end > start ? end - start : 0);
    }
    }
}

static std::string oem_reason(const check_view &v, int hw[8])
{
    const RomHeader *h = v.header;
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
    int hw[8] = {};
    bool hw_ok = hardware_numbers(v, hw);
    switch (v.rc) {
    case UPD_ERR_ARG_ADDR:
        return "the file does not start with a package header";
    case UPD_ERR_ROM_HEADER_RROM:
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
    r->handover = v.rc == CHECK_TOOL_SAVED || (v.rc >= 0 && upgrader_tool_would_start(UPGRADER_BIN));
    r->code = v.rc < 0 ? v.rc : r->handover ? PREFLIGHT_HANDOVER_CODE : 0;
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
    for (uint32_t j = 0; j < count && j < ROM_MAX_PARTITION_COPIES; ++j)
        if (burn_flags[j] == 1)
            r->partitions.push_back("/dev/mtd" + std::to_string(v.partitions[j].partition_id));
}

static void fill_changes(const device_state &before, const device_state &after, preflight_result *r)
{
    add_change(r, "hardware-version key", before.hwver_key, after.hwver_key);
    add_change(r, "MID_VERSION", before.vars.at("MID_VERSION"), after.vars.at("MID_VERSION"));
    add_change(r, "SW_protect", before.vars.at("SW_protect"), after.vars.at("SW_protect"));
    add_change(r, HWVER_FILE, before.ver_hardware, after.ver_hardware);
    for (const special_file &f : SPECIAL_FILES)
        if (before.files.at(f.path) != after.files.at(f.path)) r->saved.push_back(f.what);
}

// The store's files: what a laid-out root has of them is kept and written back after a check.
static constexpr const char *STORE_FILES[] = {DEVINFO_STORE_PATH, DEVINFO_FALLBACK_PATH, DEVINFO_BACKUP_PATH,
                                              DEVINFO_FLAG_PATH};

// The body's status: 0 the answer is written and the root put back; PUT_BACK_FAILED the answer is
// written, the root is not as laid out; anything else, no answer.
static constexpr int PUT_BACK_FAILED = 6;

static int remove_inside(const char *path)
{
    return unlink(path) < 0 && errno != ENOENT ? -1 : 0;
}

static int restore_store(const std::vector<preflight_kept_file> &store)
{
    for (const preflight_kept_file &f : store) {
        if (!f.exists) {
            if (remove_inside(f.path) < 0) return -1;
            continue;
        }
        unique_fd fd(open(f.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd.valid() || fs_write_all(fd.get(), f.bytes.data(), f.bytes.size()) < 0) return -1;
    }
    return 0;
}

// Puts back what this check changed, as its own lists say: the store (filled from the description, or
// a key or variable the check rewrote), /tmp/ver_hardware and the special files it saved. The version
// and tool files are the next description's to write.
static int put_back(const device_desc &desc, const preflight_result &r,
                    const std::vector<preflight_kept_file> &store)
{
    bool store_changed = !desc.vars.empty() || !desc.hwver.empty();
    for (const preflight_change &c : r.changes) {
        if (c.what == HWVER_FILE) {
            if (remove_inside(HWVER_FILE) < 0) return -1;
        } else {
            store_changed = true; // the key slot and the variables live in the store
        }
    }
    for (const special_file &f : SPECIAL_FILES) {
        for (const std::string &saved : r.saved)
            if (saved == f.what && remove_inside(f.path) < 0) return -1;
    }
    return store_changed ? restore_store(store) : 0;
}

// The body inside the root: the description's files and store, /bin copied to /tmp as the driver does
// before its check when the layout has not (the saved files are made with /tmp/bin/touch), then the
// check, and what it changed put back.
static int check_inside(const std::vector<uint8_t> &image, const device_desc &desc,
                        const std::vector<preflight_kept_file> &store)
{
    preflight_result r;
    std::string why;
    // The check's variable wrappers print to standard output; the answer goes to the result file.
    if (!freopen("/dev/null", "w", stdout)) return 3;
    if (device_desc_put_files("", &desc) < 0) {
        r.verdict = PREFLIGHT_ERROR;
        r.reason = std::string("/app/version.conf or the tool file could not be written: ") + strerror(errno);
    } else if (device_desc_fill_store(&desc, &why) < 0) {
        r.verdict = PREFLIGHT_ERROR;
        r.reason = why;
    } else if (access("/tmp/bin/touch", X_OK) != 0 && system("cp /bin/ /tmp/ -rf") != 0) {
        r.verdict = PREFLIGHT_ERROR;
        r.reason = "/bin could not be copied to /tmp";
    } else {
        device_state before, after;
        read_state(&before);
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
    bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
    if (fclose(f) != 0 || !written) return 4;
    // A device that could not be checked may have left anything half done.
    if (r.verdict == PREFLIGHT_ERROR) return PUT_BACK_FAILED;
    return put_back(desc, r, store) == 0 ? 0 : PUT_BACK_FAILED;
}

static void device_error(preflight_result *out, const std::string &why)
{
    out->verdict = PREFLIGHT_ERROR;
    out->code = 0;
    out->reason = why;
}

// The logs a run appends to: emptied after each check, so a kept root stays the size it was laid out.
static constexpr const char *GROWING_LOGS[] = {DEVSIM_SYSLOG_LOG, DEVSIM_DEVICES_LOG};

// What a check varies between descriptions of one root, sent to the checker inside; the create
// options are the root's.
static std::string desc_text(const device_desc &d)
{
    return json{{"hwver", d.hwver},
                {"has_rom_version", d.has_rom_version},
                {"rom_version", d.create.rom_version},
                {"tool_exists", d.tool_exists},
                {"vars", d.vars}}
        .dump(-1, ' ', false, json::error_handler_t::replace);
}

static int desc_from_text(const std::string &text, const device_desc &layout, device_desc *out)
{
    json j = json::parse(text, nullptr, false);
    if (!j.is_object()) return -1;
    try {
        *out = layout;
        out->hwver = j.at("hwver").get<std::string>();
        out->has_rom_version = j.at("has_rom_version").get<bool>();
        out->create.rom_version = j.at("rom_version").get<std::string>();
        out->tool_exists = j.at("tool_exists").get<bool>();
        out->vars = j.at("vars").get<std::vector<std::pair<std::string, std::string>>>();
    } catch (const json::exception &) {
        return -1;
    }
    return 0;
}

// A check that hangs is ended, as a run of its own would be by its time-out.
inline constexpr unsigned CHECK_TIMEOUT_S = 60;

// One check inside, in a process of its own: the check and the store keep process-wide state, and a
// fresh process starts from none. The process says its status on a pipe before it exits, and is
// reaped later: its exit (the device model's inotify watch above all) takes longer than the check.
// Returns the answer, its status as the first byte (0: the root is put back).
static std::string check_once(const std::vector<uint8_t> &image, const device_desc &desc,
                              const std::vector<preflight_kept_file> &store)
{
    while (waitpid(-1, nullptr, WNOHANG) > 0) {} // the checks before this one
    unlink(RESULT_FILE);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) return std::string(1, 125);
    unique_fd done_read(fds[0]), done_write(fds[1]);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        done_read.reset();
        alarm(CHECK_TIMEOUT_S);
        unsigned char status = static_cast<unsigned char>(check_inside(image, desc, store));
        if (write(done_write.get(), &status, 1) != 1) _exit(125);
        _exit(status);
    }
    done_write.reset();
    int code = 125;
    unsigned char said = 0;
    ssize_t n;
    while ((n = read(done_read.get(), &said, 1)) < 0 && errno == EINTR) {}
    if (n == 1) {
        code = said;
    } else if (pid > 0) {
        int status = 0; // it ended without a word: a crash, or the time-out's SIGALRM
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    for (const char *log : GROWING_LOGS)
        if (truncate(log, 0) < 0) code = code == 0 ? PUT_BACK_FAILED : code;
    std::string text;
    if ((code != 0 && code != PUT_BACK_FAILED) || !fs_read(RESULT_FILE, &text)) {
        preflight_result r;
        device_error(&r, "the check ended without an answer (status " + std::to_string(code) + ")");
        text = preflight_to_json(r);
        code = PUT_BACK_FAILED;
    }
    return std::string(1, static_cast<char>(code)) + text;
}

// The command inside the sandbox: a check for each description the channel brings, until it closes
// or a check leaves the root not put back (the server then lays out a new one).
static int serve_checks(int channel, const std::vector<uint8_t> &image, const device_desc &layout,
                        const std::vector<preflight_kept_file> &store)
{
    std::string job;
    while (pool_recv_frame(channel, &job, nullptr) == 1) {
        device_desc desc;
        std::string answer;
        if (desc_from_text(job, layout, &desc) < 0) {
            preflight_result r;
            device_error(&r, "the checker could not read the description it was sent");
            answer = std::string(1, 0) + preflight_to_json(r);
        } else {
            answer = check_once(image, desc, store);
        }
        if (pool_send_frame(channel, answer) < 0) return 1;
        if (answer[0] != 0) return 0;
    }
    return 0;
}

static int lay_out(preflight_server *s, const device_desc &desc, const preflight_options &opts,
                   std::string *why)
{
    const char *env_tmp = getenv("TMPDIR");
    std::string base = !opts.tmp_dir.empty() ? opts.tmp_dir : env_tmp && *env_tmp ? env_tmp : "/tmp";
    std::string dir = base + "/devsim-check-XXXXXX";
    if (!mkdtemp(dir.data())) {
        *why = "cannot make a folder in " + base + ": " + strerror(errno);
        return -1;
    }
    s->dir = dir;
    s->root = dir + "/root";
    s->layout = desc;
    if (device_desc_layout(s->root.c_str(), &desc) < 0) {
        *why = "the device root could not be laid out";
        return -1;
    }
    // The driver copies /bin to /tmp before its check ("cp /bin/ /tmp/ -rf"); the root is laid out
    // with that copy made, the same tree without starting a shell and cp inside for it.
    const std::string bin = s->root + "/bin", tmp_bin = s->root + "/tmp/bin";
    unique_fd bin_fd(open(bin.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    unique_fd tmp_bin_fd(
        mkdir(tmp_bin.c_str(), 0755) == 0 ? open(tmp_bin.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    if (!bin_fd.valid() || !tmp_bin_fd.valid() || fs_copy_tree_at(bin_fd.get(), tmp_bin_fd.get()) < 0) {
        *why = "/bin could not be copied to /tmp";
        return -1;
    }
    // Read before anything has run in the root.
    unique_fd root_fd(open(s->root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    s->store.clear();
    for (const char *path : STORE_FILES) {
        preflight_kept_file f;
        f.path = path;
        f.exists = root_fd.valid() && root_read_regular(root_fd.get(), path, &f.bytes);
        s->store.push_back(std::move(f));
    }
    return 0;
}

// Forks the runner that enters the root and keeps the checker running inside.
static int start_runner(preflight_server *s, const std::vector<uint8_t> &image, const preflight_options &opts)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) return -1;
    unique_fd ours(pair[0]), theirs(pair[1]);
    fflush(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ours.reset();
        // Whoever ends the server's process, the sandbox is ended in order and the root left as it is.
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) < 0 || getppid() != parent) _exit(125);
        devsim_run_options run_opts;
        run_opts.root = s->root;
        run_opts.quiet = true;
        run_opts.interrupted = opts.interrupted;
        int fd = theirs.get();
        run_opts.body = [fd, &image, s] { return serve_checks(fd, image, s->layout, s->store); };
        devsim_run_result run;
        _exit(devsim_run(&run_opts, &run) < 0 ? 125 : run.status & 0xFF);
    }
    s->runner = pid;
    s->channel = std::move(ours);
    return 0;
}

static void end_runner(preflight_server *s, bool interrupted)
{
    if (s->runner <= 0) return;
    s->channel.reset(); // end of file: the checker returns and the sandbox ends
    if (interrupted) kill(s->runner, SIGTERM);
    int status = 0;
    while (waitpid(s->runner, &status, 0) < 0 && errno == EINTR) {}
    s->runner = -1;
}

void preflight_server_stop(preflight_server *s)
{
    end_runner(s, false);
    if (s->dir.empty()) return;
    if (access((s->root + DEVSIM_MARKER).c_str(), F_OK) == 0) devsim_remove_root(s->root.c_str());
    rmdir(s->dir.c_str());
    s->dir.clear();
    s->root.clear();
    s->store.clear();
}

void preflight_server_check(preflight_server *s, const std::vector<uint8_t> &image, const device_desc &desc,
                            const preflight_options &opts, preflight_result *out)
{
    std::string name = out->name;
    int line = out->line;
    *out = preflight_result{};
    std::string why;
    if (s->runner <= 0) {
        preflight_server_stop(s); // a root whose checker ended is laid out afresh
        if (lay_out(s, desc, opts, &why) < 0 || start_runner(s, image, opts) < 0) {
            if (why.empty()) why = std::string("the device root could not be entered: ") + strerror(errno);
            preflight_server_stop(s);
            device_error(out, why);
        }
    }
    std::string answer;
    const bool interrupted_before = opts.interrupted && *opts.interrupted;
    if (s->runner <= 0) {
        // reported above
    } else if (interrupted_before || pool_send_frame(s->channel.get(), desc_text(desc)) < 0 ||
               pool_recv_frame(s->channel.get(), &answer, opts.interrupted) != 1 || answer.empty()) {
        bool interrupted = opts.interrupted && *opts.interrupted;
        end_runner(s, interrupted);
        device_error(out, interrupted ? "not checked: interrupted" : "the device root could not be entered");
    } else if (preflight_from_json(answer.substr(1), out) < 0) {
        device_error(out, "the check's answer could not be read");
    }
    if (!answer.empty() && answer[0] != 0) end_runner(s, false); // the checker has ended itself
    out->name = name;
    out->line = line;
}

void preflight_check_device(const std::vector<uint8_t> &image, const device_desc &desc,
                            const preflight_options &opts, preflight_result *out)
{
    preflight_server server;
    preflight_server_check(&server, image, desc, opts, out);
    preflight_server_stop(&server);
}

int preflight_read_package(const char *path, std::vector<uint8_t> *out, std::string *why)
{
    // A folder opens but does not read (EISDIR): it is no empty package.
    if (fs_read_bytes(path, out)) return 0;
    *why = std::string(path) + ": " + strerror(errno);
    return -1;
}

static json result_object(const preflight_result &r)
{
    json changes = json::array();
    for (const preflight_change &c : r.changes)
        changes.push_back({{"what", c.what}, {"before", c.before}, {"after", c.after}});
    return {{"name", r.name},         {"line", r.line},     {"verdict", r.verdict},       {"result", r.code},
            {"message", r.message},   {"reason", r.reason}, {"partitions", r.partitions}, {"saved", r.saved},
            {"handover", r.handover}, {"changes", changes}};
}

// Names and values come from the user: bytes that are not UTF-8 are replaced, not refused.
static std::string dumped(const json &j)
{
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string preflight_json_string(const std::string &text)
{
    return dumped(json(text));
}

preflight_json_pieces preflight_json_split(const preflight_result &r)
{
    // Member by member as dump writes an object (its keys in order, no spaces), cut at the line
    // number and at the name.
    preflight_json_pieces p;
    std::string *piece = &p.head;
    const char *sep = "{";
    const json object = result_object(r);
    for (const auto &[key, value] : object.items()) {
        *piece += sep + dumped(json(key)) + ":";
        sep = ",";
        if (key == "line") {
            piece = &p.middle;
        } else if (key == "name") {
            piece = &p.tail;
        } else {
            *piece += dumped(value);
        }
    }
    *piece += "}";
    return p;
}

std::string preflight_to_json(const preflight_result &r)
{
    return dumped(result_object(r));
}

int preflight_from_json(const std::string &text, preflight_result *out)
{
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return -1;
    try {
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

static std::string shown(const std::string &value)
{
    return value.empty() ? "\"\"" : value;
}

void preflight_print(FILE *out, const preflight_result &r)
{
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
