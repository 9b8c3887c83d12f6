// devsim powercut: one run without a cut, then one per cut point in fresh roots copied from one
// template, several at once in the worker pool, each cut followed by the boot that runs the upgrade
// again; each point's states come back as a fixed record.
#include "tools/devsim/powercut/powercut.h"

#include "libupgrader/devinfo/devinfo.h"
#include "libupgrader/devinfo/param.h"
#include "libupgrader/devinfo/persist.h"
#include "platform/readall.h"
#include "tools/devsim/cli/cli.h"
#include "tools/devsim/device/device.h"
#include "tools/devsim/report/report.h"
#include "tools/devsim/sandbox/sandbox.h"
#include "tools/devsim/work/pool.h"
#include "tools/rompack/rompack.h"
#include "upgrader/kv.h"
#include "upgrader/rom.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <type_traits>

namespace {

constexpr char PACKAGE_INSIDE[] = "/tmp/package.rom";
constexpr char UPGRADER_INSIDE[] = "/basic/bin/upgrader";
// Laid out by the provisioning that fetched the package; the driver removes it after a successful
// burn, so a boot that still finds it offers the package again.
constexpr char AUTOP_MARKER_INSIDE[] = "/config/upgrader_autop";
constexpr char VALUES_INSIDE[] = "/tmp/sweep-values"; // the store judge's answer, out of the root
constexpr double RUN_TIMEOUT_S = 300;
constexpr size_t ERRORS_LEN = 1024; // of the second run's new error lines in a point's record

using file_map = std::map<std::string, std::string>; // path inside /config -> content

// Set by the handlers of sweep_interrupts; each worker process has its own copy.
volatile sig_atomic_t sweep_stop = 0;

void on_sweep_signal(int)
{
    sweep_stop = 1;
}

// SIGINT and SIGTERM set sweep_stop while the sweep runs; the handlers before it are put back at its
// end. No SA_RESTART, so a blocking call of the collector comes back at once.
class sweep_interrupts {
public:
    sweep_interrupts()
    {
        sweep_stop = 0;
        struct sigaction sa {};
        sa.sa_handler = on_sweep_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &old_int_);
        sigaction(SIGTERM, &sa, &old_term_);
    }
    sweep_interrupts(const sweep_interrupts &) = delete;
    sweep_interrupts &operator=(const sweep_interrupts &) = delete;
    ~sweep_interrupts()
    {
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
    }
    bool raised() const { return sweep_stop != 0; }

private:
    struct sigaction old_int_ {
    }, old_term_{};
};

// The sweep's own folder under $TMPDIR or /tmp, with every root made in it; removed with all it holds
// by the process that made it (workers leave by _exit and never run this).
class work_folder {
public:
    work_folder() = default;
    work_folder(const work_folder &) = delete;
    work_folder &operator=(const work_folder &) = delete;
    ~work_folder()
    {
        if (!path_.empty() && getpid() == owner_) fs_remove_tree(path_);
    }
    int make()
    {
        const char *tmpdir = getenv("TMPDIR");
        std::string base = tmpdir && tmpdir[0] == '/' ? tmpdir : "/tmp";
        std::string pattern = base + "/devsim-powercut.XXXXXX";
        std::vector<char> text(pattern.begin(), pattern.end());
        text.push_back('\0');
        if (!mkdtemp(text.data())) return -1;
        path_ = text.data();
        owner_ = getpid();
        return 0;
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    pid_t owner_ = -1;
};

struct package_part {
    uint32_t id;
    uint64_t offset; // of the data in the image
    uint32_t size;
};

// What every cut point is compared with.
struct sweep_plan {
    const sweep_options *opts;
    std::vector<unsigned char> image;
    std::vector<package_part> parts;
    std::string work;     // the sweep's own temporary folder
    std::string pristine; // the template root every run starts from
    std::string flash_before[DEVSIM_MTD_COUNT];
    std::string store_before;
    file_map config_before, config_after;
    // Per described variable: its value before the run, and after the run without a cut.
    std::vector<std::string> values_before, values_after;
    std::set<std::string> reference_errors; // error lines of the run without a cut, as logged
};

/* ---- the package and the template root ---- */

int read_parts(sweep_plan *plan)
{
    if (!fs_read_bytes(plan->opts->package, &plan->image)) {
        fprintf(stderr, "devsim powercut: read %s: %s\n", plan->opts->package.c_str(), strerror(errno));
        return -1;
    }
    const rom_image img{plan->image.data(), plan->image.size()};
    static rompack_report report; // large; one sweep per process
    if (rompack_inspect(&img, &report) < 0) {
        fprintf(stderr, "devsim powercut: %s: %s\n", plan->opts->package.c_str(), report.error);
        return -1;
    }
    for (uint32_t j = 0; j < report.partitions_read; ++j) {
        const PartitionHeader &h = report.partitions[j].header;
        if (h.partition_type != PARTITION_TYPE_FLASH || h.partition_id >= DEVSIM_MTD_COUNT) continue;
        if (!report.partitions[j].data_inside) continue;
        plan->parts.push_back({h.partition_id, h.partition_offset, h.partition_size});
    }
    return 0;
}

// The flash of a device that runs an older firmware: a pattern in every partition, so that what a cut
// erased or wrote shows against it (a fresh root's flash is erased, like an erase's result).
int install_old_firmware(const std::string &root)
{
    for (int id = 0; id < DEVSIM_MTD_COUNT; ++id) {
        std::string flash;
        if (!devsim_read_flash(root.c_str(), static_cast<uint32_t>(id), &flash)) return -1;
        for (size_t at = 0; at < flash.size(); ++at)
            flash[at] = static_cast<char>((at * 131 + static_cast<size_t>(id) * 17 + 5) % 251); // never 0xFF
        char inside[32];
        snprintf(inside, sizeof inside, "dev/mtd%d", id);
        if (fs_write(fs_join(root, inside), flash, 0644) < 0) return -1;
    }
    return 0;
}

// Every regular file under root/config; symlinks and the like are passed over, never followed.
void read_config_at(int dir_fd, const std::string &prefix, file_map *out)
{
    unique_fd dup_fd(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    std::unique_ptr<DIR, int (*)(DIR *)> dir(dup_fd.valid() ? fdopendir(dup_fd.get()) : nullptr, closedir);
    if (!dir) return;
    dup_fd.release(); // the stream owns it now
    while (struct dirent *e = readdir(dir.get())) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        struct stat st {};
        if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) continue;
        std::string path = prefix + "/" + e->d_name;
        if (S_ISDIR(st.st_mode)) {
            unique_fd sub(openat(dir_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.valid()) read_config_at(sub.get(), path, out);
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        unique_fd fd(openat(dir_fd, e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        std::string text;
        if (fd.valid()) read_all(fd.get(), &text);
        (*out)[path] = text;
    }
}

file_map read_config(const std::string &root)
{
    file_map files;
    unique_fd config(open(fs_join(root, "config").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (config.valid()) read_config_at(config.get(), "/config", &files);
    return files;
}

std::string read_inside(const std::string &root, const char *inside)
{
    std::string text;
    unique_fd fd(devsim_root_open(root.c_str(), inside, O_RDONLY | O_NONBLOCK, 0));
    if (fd.valid()) read_all(fd.get(), &text);
    return text;
}

bool exists_inside(const std::string &root, const char *inside)
{
    return unique_fd(devsim_root_open(root.c_str(), inside, O_RDONLY | O_NONBLOCK, 0)).valid();
}

int make_template(sweep_plan *plan)
{
    plan->pristine = plan->work + "/template";
    if (device_desc_make_root(plan->pristine.c_str(), &plan->opts->device) < 0) return -1;
    if (install_old_firmware(plan->pristine) < 0 ||
        fs_copy_file(plan->opts->package, fs_join(plan->pristine, PACKAGE_INSIDE), 0644) < 0 ||
        fs_write(fs_join(plan->pristine, AUTOP_MARKER_INSIDE), "1\n", 0644) < 0) {
        fprintf(stderr, "devsim powercut: preparing %s: %s\n", plan->pristine.c_str(), strerror(errno));
        return -1;
    }
    for (int id = 0; id < DEVSIM_MTD_COUNT; ++id)
        devsim_read_flash(plan->pristine.c_str(), static_cast<uint32_t>(id), &plan->flash_before[id]);
    plan->store_before = read_inside(plan->pristine, DEVINFO_STORE_PATH);
    plan->config_before = read_config(plan->pristine);
    for (const auto &var : plan->opts->device.vars)
        plan->values_before.push_back(var.second);
    return 0;
}

// A fresh root: the template copied.
int fresh_root(const sweep_plan *plan, const std::string &root)
{
    if (fs_mkdirs(root, 0755) < 0) return -1;
    unique_fd from(open(plan->pristine.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    unique_fd to(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return from.valid() && to.valid() && fs_copy_tree_at(from.get(), to.get()) == 0 ? 0 : -1;
}

// The runs' wall-clock limits are chosen for the default time scale; a longer scale (a slower machine)
// stretches them alike.
double limit_stretch(const sweep_options *opts)
{
    const double plain = sweep_options{}.time_scale;
    return opts->time_scale > plain ? opts->time_scale / plain : 1.0;
}

int run_upgrade(const sweep_plan *plan, const std::string &root, uint64_t cut, devsim_run_result *result)
{
    devsim_run_options run;
    run.root = root;
    run.argv = {UPGRADER_INSIDE, PACKAGE_INSIDE};
    run.time_scale = plan->opts->time_scale;
    run.timeout_s = RUN_TIMEOUT_S * limit_stretch(plan->opts);
    run.reboot_grace_s = 0.2 * limit_stretch(plan->opts);
    run.quiet = true;
    run.power_cut = cut;
    run.interrupted = &sweep_stop;
    return devsim_run(&run, result);
}

/* ---- what a cut left ---- */

uint8_t flash_state(const sweep_plan *plan, int id, const std::string &now)
{
    if (now == plan->flash_before[id]) return SWEEP_UNTOUCHED;
    const package_part *part = nullptr;
    for (const package_part &p : plan->parts)
        if (p.id == static_cast<uint32_t>(id)) part = &p;
    if (!part) return SWEEP_CHANGED;
    if (now.size() < part->size) return SWEEP_PARTLY_WRITTEN;
    if (memcmp(now.data(), plan->image.data() + part->offset, part->size) == 0) return SWEEP_SAME_AS_PACKAGE;
    for (uint32_t at = 0; at < part->size; ++at)
        if (static_cast<unsigned char>(now[at]) != 0xFF) return SWEEP_PARTLY_WRITTEN;
    return SWEEP_ERASED;
}

// Inside the root, as its next start would: init completes a cut save, then every described
// variable must hold one of its accepted values (a[k] or b[k]) and the store device a readable
// document.
int judge_store_inside(const device_desc *desc, const std::vector<std::string> *a,
                       const std::vector<std::string> *b)
{
    bool pending = access(DEVINFO_BACKUP_PATH, F_OK) == 0 && access(DEVINFO_FLAG_PATH, F_OK) == 0;
    if (kiv_devinfo_init() != 0 || strcmp(devinfo_state.path, DEVINFO_STORE_PATH) != 0) return STORE_DAMAGED;
    size_t k = 0;
    for (const auto &var : desc->vars) {
        char buf[DEVINFO_VALUE_MAX + 2];
        if (kiv_devinfo_get_exten_variable(var.first.c_str(), buf, sizeof buf) != 0) return STORE_DAMAGED;
        if (k >= a->size() || k >= b->size() || ((*a)[k] != buf && (*b)[k] != buf)) return STORE_DAMAGED;
        ++k;
    }
    mxml_node_t *document = devinfo_load(DEVINFO_DOC_OFFSET);
    if (!document) return STORE_DAMAGED;
    mxmlDelete(document);
    return pending ? STORE_RECOVERED : STORE_WHOLE;
}

// Inside the root: the described variables' values, NUL-terminated one after another, into
// VALUES_INSIDE. 0, or 1 when one cannot be read.
int record_values_inside(const device_desc *desc)
{
    if (kiv_devinfo_init() != 0) return 1;
    std::string values;
    for (const auto &var : desc->vars) {
        char buf[DEVINFO_VALUE_MAX + 2];
        if (kiv_devinfo_get_exten_variable(var.first.c_str(), buf, sizeof buf) != 0) return 1;
        values.append(buf).push_back('\0');
    }
    unique_fd fd(open(VALUES_INSIDE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return fd.valid() && fs_write_all(fd.get(), values.data(), values.size()) == 0 ? 0 : 1;
}

int run_body(const sweep_plan *plan, const std::string &root, std::function<int()> body)
{
    devsim_run_options run;
    run.root = root;
    run.quiet = true;
    run.timeout_s = 60 * limit_stretch(plan->opts);
    run.interrupted = &sweep_stop;
    run.body = std::move(body);
    devsim_run_result result;
    return devsim_run(&run, &result) < 0 ? -1 : result.status;
}

uint8_t store_state(const sweep_plan *plan, const std::string &root, const std::vector<std::string> &a,
                    const std::vector<std::string> &b)
{
    bool leftovers = exists_inside(root, DEVINFO_BACKUP_PATH) || exists_inside(root, DEVINFO_FLAG_PATH);
    if (!leftovers && read_inside(root, DEVINFO_STORE_PATH) == plan->store_before) return STORE_UNTOUCHED;
    const device_desc *desc = &plan->opts->device;
    int status = run_body(plan, root, [desc, &a, &b] { return judge_store_inside(desc, &a, &b); });
    if (status < 0 || status > STORE_DAMAGED) return STORE_DAMAGED;
    return static_cast<uint8_t>(status);
}

// The store's files as a cut left them. Judging the store starts it, which completes a cut save; the
// boot after the cut must find them as the cut left them all the same.
struct store_files {
    static constexpr const char *PATHS[] = {DEVINFO_STORE_PATH, DEVINFO_BACKUP_PATH, DEVINFO_FLAG_PATH};
    bool present[3] = {};
    std::string text[3];
};

store_files store_files_take(const std::string &root)
{
    store_files files;
    for (size_t i = 0; i < 3; ++i) {
        files.present[i] = exists_inside(root, store_files::PATHS[i]);
        if (files.present[i]) files.text[i] = read_inside(root, store_files::PATHS[i]);
    }
    return files;
}

int store_files_put_back(const std::string &root, const store_files &files)
{
    unique_fd root_fd(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.valid()) return -1;
    int rc = 0;
    for (size_t i = 0; i < 3; ++i) {
        const char *inside = store_files::PATHS[i];
        if (!files.present[i]) {
            if (root_unlink(root_fd.get(), inside) < 0 && errno != ENOENT) rc = -1;
            continue;
        }
        unique_fd fd(root_open(root_fd.get(), inside, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd.valid() || fs_write_all(fd.get(), files.text[i].data(), files.text[i].size()) < 0) rc = -1;
    }
    return rc;
}

uint8_t config_state(const sweep_plan *plan, const std::string &root)
{
    file_map now = read_config(root);
    bool all_before = now == plan->config_before, all_after = now == plan->config_after;
    if (all_before) return CONFIG_UNTOUCHED;
    if (all_after) return CONFIG_AFTER_UPGRADE;
    file_map every = plan->config_before;
    every.insert(plan->config_after.begin(), plan->config_after.end());
    every.insert(now.begin(), now.end());
    // A file is what it was, or what the whole upgrade made of it; missing counts as a content.
    auto same = [](const file_map &files, const std::string &path, const file_map &other) {
        auto a = files.find(path), b = other.find(path);
        return a == files.end() ? b == other.end() : b != other.end() && a->second == b->second;
    };
    for (const auto &entry : every) {
        if (!same(now, entry.first, plan->config_before) && !same(now, entry.first, plan->config_after))
            return CONFIG_DAMAGED;
    }
    return CONFIG_BETWEEN;
}

// The record a worker sends back for one cut point: fixed size, copied as bytes.
struct point_record {
    uint64_t cut;
    uint64_t request;
    int32_t mtd;
    char kind[8];
    uint64_t offset;
    uint8_t flash[DEVSIM_MTD_COUNT];
    uint8_t store, config, as_before, ran;
    // The boot after the cut.
    int32_t reboot_status;
    uint8_t reboot_flash[DEVSIM_MTD_COUNT];
    uint8_t reboot_store, reboot_config, offered, reboot_ran, rebooted, completed;
    char errors[ERRORS_LEN];
};
static_assert(std::is_trivially_copyable_v<point_record>);

// Addresses ("end:0x55d0e3b524b0") differ from run to run; as "0x?" the lines of two runs compare.
std::string without_addresses(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "0x") == 0 && i + 2 < text.size() &&
            isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += "0x?";
            for (i += 2; i < text.size() && isxdigit(static_cast<unsigned char>(text[i]));)
                ++i;
            continue;
        }
        out += text[i++];
    }
    return out;
}

// The error lines (severity error or worse) of a syslog text from offset on, each without its
// "<pri>date tag[pid]: " head and its addresses, so that the lines of two runs compare.
std::vector<std::string> syslog_errors(const std::string &text, size_t from)
{
    std::vector<std::string> errors;
    for (const std::string &line : fs_lines(text, from)) {
        unsigned pri = 0;
        if (sscanf(line.c_str(), "<%u>", &pri) != 1 || (pri & 7) > 3) continue;
        size_t head = line.find("]: ");
        std::string message = head == std::string::npos ? line : line.substr(head + 3);
        if (!message.empty() && message[0] == '[') { // the process log's own "[time <Level>]" head
            size_t close = message.find(']');
            message = close == std::string::npos ? message : message.substr(close + 1);
        }
        size_t first = message.find_first_not_of(' '), last = message.find_last_not_of(' ');
        message =
            first == std::string::npos ? "" : without_addresses(message.substr(first, last - first + 1));
        if (!message.empty() && std::find(errors.begin(), errors.end(), message) == errors.end())
            errors.push_back(message);
    }
    return errors;
}

void judge_flash(const sweep_plan *plan, const std::string &root, uint8_t *states)
{
    for (int id = 0; id < DEVSIM_MTD_COUNT; ++id) {
        std::string now;
        devsim_read_flash(root.c_str(), static_cast<uint32_t>(id), &now);
        states[id] = flash_state(plan, id, now);
    }
}

// devices.conf with block added to the bad_blocks list of section [mtdN].
std::string add_bad_block(std::string conf, int mtd, uint64_t block)
{
    const std::string head = "[mtd" + std::to_string(mtd) + "]\n", key = "\nbad_blocks=";
    const std::string number = std::to_string(block);
    size_t at = conf.find(head);
    if (at == std::string::npos) return conf + "\n" + head + "bad_blocks=" + number + "\n";
    size_t body = at + head.size();
    size_t section_end = conf.find("\n[", body);
    size_t line = conf.find(key, body - 1); // body - 1 is the head's own line end
    if (line == std::string::npos || (section_end != std::string::npos && line > section_end))
        return conf.insert(body, "bad_blocks=" + number + "\n");
    size_t value = line + key.size();
    size_t eol = conf.find('\n', value);
    if (eol == std::string::npos) eol = conf.size();
    return conf.insert(eol, (eol == value ? "" : ",") + number);
}

// The erase the power cut hit leaves its block bad for the boots after it.
int spoil_cut_block(const std::string &root, const devsim_power_cut &cut)
{
    if (cut.kind != "erase" || cut.mtd < 0) return 0;
    std::string conf = read_inside(root, DEVSIM_DEVICES_CONF);
    char section[16], value[32];
    snprintf(section, sizeof section, "mtd%d", cut.mtd);
    unsigned long erasesize = 65536;
    if (config_text_read_string(conf.c_str(), section, "erasesize", value, sizeof value, nullptr) == 1)
        erasesize = strtoul(value, nullptr, 0);
    if (erasesize == 0) return -1;
    conf = add_bad_block(conf, cut.mtd, cut.offset / erasesize);
    unique_fd fd(devsim_root_open(root.c_str(), DEVSIM_DEVICES_CONF, O_WRONLY | O_TRUNC, 0));
    if (!fd.valid()) return -1;
    return fs_write_all(fd.get(), conf.data(), conf.size());
}

// The boot after a cut, up to the upgrader's start: a fresh /tmp (it is RAM) with the package fetched
// into it again. Returns the syslog's size before the run, or -1.
long long boot_again(const sweep_plan *plan, const std::string &root)
{
    unique_fd root_fd(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.valid()) return -1;
    unique_fd tmp(root_open(root_fd.get(), "/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!tmp.valid() || fs_clear_at(tmp.get()) < 0) return -1;
    unique_fd package(
        root_open(root_fd.get(), PACKAGE_INSIDE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!package.valid() || fs_write_all(package.get(), plan->image.data(), plan->image.size()) < 0)
        return -1;
    long long size = root_size(root_fd.get(), DEVSIM_SYSLOG_LOG);
    return size < 0 ? 0 : size;
}

// The second run's error lines that the run without a cut does not log, joined into out.
void new_errors(const sweep_plan *plan, const std::string &root, long long from, char *out, size_t out_len)
{
    std::string joined;
    std::string text = read_inside(root, DEVSIM_SYSLOG_LOG);
    for (const std::string &e : syslog_errors(text, static_cast<size_t>(from))) {
        if (plan->reference_errors.count(e)) continue;
        if (!joined.empty()) joined += "; ";
        joined += e;
    }
    text_copy(out, out_len, joined.c_str());
}

// The boot after the cut: when the marker says the upgrade has not finished, the package is offered
// again and the upgrader runs to its end; then the device is judged as it stays.
void reboot_after_cut(const sweep_plan *plan, const std::string &root, point_record *rec)
{
    rec->reboot_status = -1;
    rec->offered = exists_inside(root, AUTOP_MARKER_INSIDE);
    if (rec->offered) {
        long long syslog_at = boot_again(plan, root);
        devsim_run_result result;
        if (syslog_at < 0 || run_upgrade(plan, root, 0, &result) < 0 || result.interrupted) return;
        rec->reboot_status = result.status;
        rec->rebooted = result.rebooted || !result.reboot_requests.empty();
        new_errors(plan, root, syslog_at, rec->errors, sizeof rec->errors);
    }
    rec->reboot_ran = 1;
    judge_flash(plan, root, rec->reboot_flash);
    rec->reboot_config = config_state(plan, root);
    rec->reboot_store = store_state(plan, root, plan->values_after, plan->values_after);
    bool whole = rec->reboot_store != STORE_DAMAGED;
    for (const package_part &p : plan->parts)
        if (rec->reboot_flash[p.id] != SWEEP_SAME_AS_PACKAGE) whole = false;
    rec->completed = whole;
}

point_record sweep_one(const sweep_plan *plan, uint64_t cut)
{
    point_record rec{};
    rec.cut = cut;
    char name[48];
    snprintf(name, sizeof name, "/cut-%" PRIu64, cut);
    std::string root = plan->work + name;
    devsim_run_result result;
    if (fresh_root(plan, root) < 0 || run_upgrade(plan, root, cut, &result) < 0 || result.interrupted) {
        devsim_remove_root(root.c_str());
        return rec;
    }
    rec.ran = 1;
    rec.request = result.power_cut.request;
    rec.mtd = result.power_cut.mtd;
    text_copy(rec.kind, sizeof rec.kind, result.power_cut.kind.c_str());
    rec.offset = result.power_cut.offset;
    judge_flash(plan, root, rec.flash);
    rec.as_before = 1;
    for (uint8_t state : rec.flash)
        if (state != SWEEP_UNTOUCHED) rec.as_before = 0;
    rec.config = config_state(plan, root);
    store_files left = store_files_take(root);
    rec.store = store_state(plan, root, plan->values_before, plan->values_after);
    bool kept = store_files_put_back(root, left) == 0;
    if (kept && (!plan->opts->bad_block_after_cut || spoil_cut_block(root, result.power_cut) == 0))
        reboot_after_cut(plan, root, &rec);
    devsim_remove_root(root.c_str());
    return rec;
}

/* ---- the runs ---- */

// The run without a cut: its flash requests as devices.log numbers them, the first erase among them,
// /config and the store's variables as a whole upgrade leaves them, and the error lines it logs.
int reference_run(sweep_plan *plan, sweep_result *out)
{
    std::string root = plan->work + "/whole";
    devsim_run_result result;
    if (fresh_root(plan, root) < 0 || run_upgrade(plan, root, 0, &result) < 0) {
        fprintf(stderr, "devsim powercut: the run without a cut could not be made\n");
        return -1;
    }
    out->reference_rebooted = result.rebooted || !result.reboot_requests.empty();
    out->reference_status = result.status;
    for (const std::string &line : fs_lines(read_inside(root, DEVSIM_DEVICES_LOG))) {
        char device[16] = "", request[16] = "";
        if (sscanf(line.c_str(), "%15s %15s", device, request) == 2 &&
            strncmp(device, "mtd", 3) == 0 &&
            (strcmp(request, "erase") == 0 || strcmp(request, "write") == 0 ||
             strcmp(request, "unlock") == 0)) {
            out->requests++;
            if (strcmp(request, "erase") == 0 && out->first_erase == 0) out->first_erase = out->requests;
        }
    }
    plan->config_after = read_config(root);
    for (const std::string &e : syslog_errors(read_inside(root, DEVSIM_SYSLOG_LOG), 0))
        plan->reference_errors.insert(e);
    const device_desc *desc = &plan->opts->device;
    plan->values_after = plan->values_before; // kept when the store cannot be read after the run
    if (run_body(plan, root, [desc] { return record_values_inside(desc); }) == 0) {
        std::string values = read_inside(root, VALUES_INSIDE);
        std::vector<std::string> after;
        for (size_t pos = 0; pos < values.size();) {
            size_t end = values.find('\0', pos);
            if (end == std::string::npos) break;
            after.push_back(values.substr(pos, end - pos));
            pos = end + 1;
        }
        if (after.size() == plan->values_before.size()) plan->values_after = after;
    }
    devsim_remove_root(root.c_str());
    return 0;
}

std::vector<uint64_t> cut_points(uint64_t requests, uint64_t every)
{
    std::vector<uint64_t> cuts;
    for (uint64_t c = 1; c <= requests; c += every)
        cuts.push_back(c);
    if (!cuts.empty() && cuts.back() != requests) cuts.push_back(requests); // the last request too
    return cuts;
}

sweep_point to_point(const point_record &rec)
{
    sweep_point p;
    p.cut = rec.cut;
    p.request.request = rec.request;
    p.request.mtd = rec.mtd;
    p.request.kind = std::string(rec.kind, strnlen(rec.kind, sizeof rec.kind));
    p.request.offset = rec.offset;
    memcpy(p.flash, rec.flash, sizeof p.flash);
    p.store = rec.store;
    p.config = rec.config;
    p.flash_as_before = rec.as_before != 0;
    p.ran = rec.ran != 0;
    sweep_reboot &b = p.reboot;
    b.offered = rec.offered != 0;
    b.ran = rec.reboot_ran != 0;
    b.status = rec.reboot_status;
    b.rebooted = rec.rebooted != 0;
    memcpy(b.flash, rec.reboot_flash, sizeof b.flash);
    b.store = rec.reboot_store;
    b.config = rec.reboot_config;
    b.completed = rec.completed != 0;
    b.errors = std::string(rec.errors, strnlen(rec.errors, sizeof rec.errors));
    return p;
}

// Runs the cut points in the worker pool (each worker single-threaded, as the sandbox's fork wants)
// and takes their records in cut order. A job is a cut point's number, its answer the point's record;
// a point without one (the pool interrupted, its worker gone) is a run that could not be made.
int sweep_points(const sweep_plan *plan, const std::vector<uint64_t> &cuts, int jobs, sweep_result *out)
{
    pool_work work;
    work.answer = [plan](const std::string &job) {
        point_record rec = sweep_one(plan, std::stoull(job));
        return std::string(reinterpret_cast<const char *>(&rec), sizeof rec);
    };
    worker_pool pool(std::move(work), jobs, &sweep_stop);
    for (uint64_t c : cuts)
        pool.submit(std::to_string(c));
    for (uint64_t c : cuts) {
        std::string answer;
        int rc = pool.next(&answer, true);
        point_record rec{};
        if (rc == 1 && answer.size() == sizeof rec) {
            memcpy(&rec, answer.data(), sizeof rec);
            out->points.push_back(to_point(rec));
            continue;
        }
        sweep_point missing;
        missing.cut = c;
        out->points.push_back(missing);
    }
    return 0;
}

// The processors this process may run on (a CPU set or a container's limit may leave fewer than the
// machine has online).
int usable_cpus(void)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    return cpus > 0 ? static_cast<int>(cpus) : 1;
}

/* ---- the summary ---- */

bool in_package(const sweep_result &r, int id)
{
    for (uint32_t p : r.package_mtds)
        if (p == static_cast<uint32_t>(id)) return true;
    return false;
}

} // namespace

void sweep_summarise(sweep_result *r)
{
    r->windows.clear();
    for (uint32_t id : r->package_mtds) {
        sweep_window w;
        w.mtd = id;
        for (const sweep_point &p : r->points) {
            if (p.flash[id] != SWEEP_PARTLY_WRITTEN && p.flash[id] != SWEEP_ERASED) continue;
            if (w.count++ == 0) w.first = p.cut;
            w.last = p.cut;
        }
        r->windows.push_back(w);
    }
    r->not_completed.clear();
    for (const sweep_point &p : r->points)
        if (!p.reboot.completed) r->not_completed.push_back(p.cut);
    // Without a whole upgrade to cut there is nothing to sweep, and every other check would hold.
    sweep_check whole{"the run without a cut writes the flash and asks for the reboot"};
    whole.held = r->requests > 0 && r->reference_rebooted;
    sweep_check ran{"every cut point ran and was cut"}, outside{"no partition outside the package changes"},
        store{"the store file is never damaged"}, config{"/config is never damaged"},
        before{"a cut before the first erase leaves the flash exactly as it was"},
        finished{"the boot after every cut finishes the upgrade"};
    auto fail = [](sweep_check *c, uint64_t cut) {
        if (c->held) c->first_failure = cut;
        c->held = false;
    };
    for (const sweep_point &p : r->points) {
        if (!p.ran || p.request.request == 0) fail(&ran, p.cut);
        for (int id = 0; id < DEVSIM_MTD_COUNT; ++id)
            if (!in_package(*r, id) &&
                (p.flash[id] != SWEEP_UNTOUCHED || p.reboot.flash[id] != SWEEP_UNTOUCHED))
                fail(&outside, p.cut);
        if (p.store == STORE_DAMAGED) fail(&store, p.cut);
        if (p.config == CONFIG_DAMAGED || p.reboot.config == CONFIG_DAMAGED) fail(&config, p.cut);
        if (r->first_erase > 0 && p.cut < r->first_erase && !p.flash_as_before) fail(&before, p.cut);
        if (!p.reboot.completed) fail(&finished, p.cut);
    }
    r->checks = {whole, ran, outside, store, config, before, finished};
}

namespace {

// The upgrader prints on standard output; the sweep's own report goes there, so while the runs last
// it points at /dev/null (the runs inherit it).
class quiet_stdout {
public:
    quiet_stdout()
    {
        fflush(stdout);
        saved_.reset(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
        unique_fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (null.valid()) dup2(null.get(), STDOUT_FILENO);
    }
    quiet_stdout(const quiet_stdout &) = delete;
    quiet_stdout &operator=(const quiet_stdout &) = delete;
    ~quiet_stdout()
    {
        fflush(stdout);
        if (saved_.valid()) dup2(saved_.get(), STDOUT_FILENO);
    }

private:
    unique_fd saved_;
};

} // namespace

const char *sweep_flash_text(uint8_t state)
{
    static const char *const TEXT[] = {"untouched", "the same as the package", "erased", "partly written",
                                       "changed"};
    return state <= SWEEP_CHANGED ? TEXT[state] : "?";
}

const char *sweep_store_text(uint8_t state)
{
    static const char *const TEXT[] = {"untouched", "whole", "recovered from the backup", "damaged"};
    return state <= STORE_DAMAGED ? TEXT[state] : "?";
}

const char *sweep_config_text(uint8_t state)
{
    static const char *const TEXT[] = {"untouched", "as after the upgrade", "between before and after",
                                       "damaged"};
    return state <= CONFIG_DAMAGED ? TEXT[state] : "?";
}

int devsim_powercut(const sweep_options *opts, sweep_result *out)
{
    *out = sweep_result{};
    double started = devsim_now_s();
    sweep_plan plan;
    plan.opts = opts;
    if (read_parts(&plan) < 0) return -1;
    for (const package_part &p : plan.parts)
        out->package_mtds.push_back(p.id);
    sweep_interrupts interrupts;
    int rc = 0;
    {
        work_folder work;
        if (work.make() < 0) {
            fprintf(stderr, "devsim powercut: no temporary folder: %s\n", strerror(errno));
            return -1;
        }
        plan.work = work.path();
        quiet_stdout quiet;
        rc = make_template(&plan) == 0 && !interrupts.raised() && reference_run(&plan, out) == 0 ? 0 : -1;
        if (rc == 0 && !interrupts.raised()) {
            int jobs = opts->jobs > 0 ? opts->jobs : usable_cpus();
            rc = sweep_points(&plan, cut_points(out->requests, opts->every > 0 ? opts->every : 1), jobs, out);
        }
    } // every root is gone from here on
    if (interrupts.raised()) return SWEEP_INTERRUPTED;
    if (rc < 0) return -1;
    sweep_summarise(out);
    out->seconds = devsim_now_s() - started;
    for (const sweep_check &c : out->checks)
        if (!c.held) return 1;
    return 0;
}

namespace {

void print_states(FILE *out, const sweep_result &r, const uint8_t *flash, uint8_t store, uint8_t config)
{
    for (int id = 0; id < DEVSIM_MTD_COUNT; ++id)
        if (in_package(r, id) || flash[id] != SWEEP_UNTOUCHED)
            fprintf(out, "  mtd%d %s;", id, sweep_flash_text(flash[id]));
    fprintf(out, "  store %s;  /config %s", sweep_store_text(store), sweep_config_text(config));
}

void print_reboot(FILE *out, const sweep_result &r, const sweep_reboot &b)
{
    fprintf(out, "        next boot:");
    if (!b.ran) {
        fprintf(out, "  (the run failed)  NOT FINISHED\n");
        return;
    }
    print_states(out, r, b.flash, b.store, b.config);
    if (b.offered)
        fprintf(out, "  (upgraded again: exit status %d, %s)", b.status,
                b.rebooted ? "rebooted" : "no reboot asked for");
    else
        fprintf(out, "  (the marker was gone: not upgraded again)");
    fprintf(out, "%s\n", b.completed ? "" : "  NOT FINISHED");
    if (!b.errors.empty()) fprintf(out, "        its errors: %s\n", b.errors.c_str());
}

// The cut points of a list as runs of neighbouring swept points: "13, 25-37, 39".
std::string cut_list_text(const sweep_result &r, const std::vector<uint64_t> &cuts)
{
    std::map<uint64_t, size_t> index;
    for (size_t i = 0; i < r.points.size(); ++i)
        index[r.points[i].cut] = i;
    std::string text;
    for (size_t i = 0; i < cuts.size();) {
        size_t j = i;
        while (j + 1 < cuts.size() && index[cuts[j + 1]] == index[cuts[j]] + 1)
            ++j;
        if (!text.empty()) text += ", ";
        text += std::to_string(cuts[i]);
        if (j > i) text += "-" + std::to_string(cuts[j]);
        i = j + 1;
    }
    return text;
}

} // namespace

void sweep_print_text(FILE *out, const sweep_result &r)
{
    fprintf(out,
            "run without a cut: %" PRIu64 " flash requests, the first erase at request %" PRIu64 "; %s\n",
            r.requests, r.first_erase, r.reference_rebooted ? "rebooted" : "did not reboot");
    fprintf(out, "%zu cut points\n", r.points.size());
    for (const sweep_point &p : r.points) {
        fprintf(out, "%6" PRIu64 "  ", p.cut);
        if (!p.ran)
            fprintf(out, "%-24s", "(the run failed)");
        else if (p.request.request == 0)
            fprintf(out, "%-24s", "(not cut)");
        else {
            char what[64];
            snprintf(what, sizeof what, "mtd%d %s 0x%" PRIx64, p.request.mtd, p.request.kind.c_str(),
                     p.request.offset);
            fprintf(out, "%-24s", what);
        }
        print_states(out, r, p.flash, p.store, p.config);
        fputc('\n', out);
        if (p.ran) print_reboot(out, r, p.reboot);
    }
    for (const sweep_window &w : r.windows) {
        if (w.count == 0)
            fprintf(out, "mtd%u: never unusable\n", w.mtd);
        else
            fprintf(out,
                    "mtd%u: unusable (partly written or erased) at cut points %" PRIu64 " to %" PRIu64
                    " (%" PRIu64 " of %zu)\n",
                    w.mtd, w.first, w.last, w.count, r.points.size());
    }
    if (r.not_completed.empty())
        fprintf(out, "the next boot finishes the upgrade after every cut point (%zu of %zu)\n",
                r.points.size(), r.points.size());
    else
        fprintf(out, "the next boot does not finish the upgrade after cut points %s (%zu of %zu)\n",
                cut_list_text(r, r.not_completed).c_str(), r.not_completed.size(), r.points.size());
    for (const sweep_check &c : r.checks) {
        if (c.held)
            fprintf(out, "ok      %s\n", c.text.c_str());
        else
            fprintf(out, "FAILED  %s (first at cut point %" PRIu64 ")\n", c.text.c_str(), c.first_failure);
    }
    fprintf(out, "sweep took %.1f s\n", r.seconds);
}

namespace {

using json = nlohmann::ordered_json; // the members in the order a reader meets them

json flash_json(const uint8_t *flash)
{
    json j = json::object();
    for (int id = 0; id < DEVSIM_MTD_COUNT; ++id)
        j["mtd" + std::to_string(id)] = sweep_flash_text(flash[id]);
    return j;
}

json point_json(const sweep_point &p)
{
    json request = nullptr;
    if (p.request.request != 0)
        request = {{"mtd", p.request.mtd}, {"kind", p.request.kind}, {"offset", p.request.offset}};
    const sweep_reboot &b = p.reboot;
    json reboot = {{"ran", b.ran},
                   {"offered", b.offered},
                   {"status", b.status},
                   {"rebooted", b.rebooted},
                   {"flash", flash_json(b.flash)},
                   {"store", sweep_store_text(b.store)},
                   {"config", sweep_config_text(b.config)},
                   {"completed", b.completed},
                   {"errors", b.errors}};
    return {{"cut", p.cut},
            {"ran", p.ran},
            {"request", request},
            {"flash", flash_json(p.flash)},
            {"store", sweep_store_text(p.store)},
            {"config", sweep_config_text(p.config)},
            {"flash_as_before", p.flash_as_before},
            {"reboot", reboot}};
}

} // namespace

void sweep_print_json(FILE *out, const sweep_result &r)
{
    json points = json::array(), windows = json::array(), checks = json::array();
    for (const sweep_point &p : r.points)
        points.push_back(point_json(p));
    for (const sweep_window &w : r.windows)
        windows.push_back({{"mtd", w.mtd}, {"first", w.first}, {"last", w.last}, {"count", w.count}});
    for (const sweep_check &c : r.checks)
        checks.push_back({{"text", c.text}, {"held", c.held}, {"first_failure", c.first_failure}});
    json j = {{"requests", r.requests},
              {"first_erase", r.first_erase},
              {"reference", {{"rebooted", r.reference_rebooted}, {"status", r.reference_status}}},
              {"points", points},
              {"windows", windows},
              {"not_completed", r.not_completed},
              {"checks", checks},
              {"seconds", std::round(r.seconds * 10) / 10}};
    // The second run's error lines are the upgrader's own bytes: any that are not UTF-8 are replaced.
    fprintf(out, "%s\n", j.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
}

static const char USAGE_HEAD[] =
    "usage: devsim powercut PACKAGE [options]\n"
    "  runs the upgrade of PACKAGE on a described device once without a cut, then once per cut point\n"
    "  with the power going at that flash request, and tells what each cut leaves and whether the\n"
    "  boot after it, offered the same package again, finishes the upgrade\n"
    "  --every K               cut at requests 1, 1+K, 1+2K, ... and the last (default: every one)\n"
    "  --jobs N                cut points run at once, 1 to 1024 (default: one per processor)\n"
    "  --json                  the results as JSON\n"
    "  --html OUT.html         also write the timeline of the cut points as one page\n"
    "  --bad-block-after-cut   an erase the power cuts leaves its block bad for the next boot\n"
    "  exit status: 0 every check held, 1 one failed, 2 bad usage, 130 interrupted (its roots removed)\n";

int devsim_powercut_main(int argc, char **argv)
{
    sweep_options opts;
    bool json = false;
    const char *html = nullptr;
    cli_command cmd{"devsim powercut", std::string(USAGE_HEAD) + DEVICE_DESC_USAGE,
                    {cli_integer("--every", CLI_COUNT, &opts.every), cli_integer("--jobs", CLI_JOBS, &opts.jobs),
                     cli_flag("--json", &json), cli_text("--html", &html),
                     cli_flag("--bad-block-after-cut", &opts.bad_block_after_cut)}};
    for (cli_option &row : device_desc_option_rows(&opts.device))
        cmd.options.push_back(std::move(row));
    cli_words words;
    int status = cli_parse_or_say(cmd, argc, argv, &words, 2);
    if (status >= 0) return status;
    if (words.positional.size() > 1) return cli_say_bad(cmd, "one PACKAGE only", 2, false);
    if (words.positional.empty()) return cli_say_bad(cmd, "", 2, true);
    opts.package = words.positional[0];
    sweep_result result;
    int rc = devsim_powercut(&opts, &result);
    if (rc == SWEEP_INTERRUPTED) {
        fprintf(stderr, "devsim powercut: interrupted; its device roots are removed\n");
        return SWEEP_INTERRUPTED;
    }
    if (rc < 0) return 1;
    if (json)
        sweep_print_json(stdout, result);
    else
        sweep_print_text(stdout, result);
    if (html && report_write(html, report_sweep_html(result)) < 0) return 1;
    return rc;
}
