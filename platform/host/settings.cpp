// The fault settings: /etc/devsim/devices.conf, one section per device name, read again when the
// file at its path changes. A text read while the file's times were fresher than SETTLED_NS is used
// once only.
#include "platform/host/model.h"
#include "platform/host/notices.h"
#include "platform/host/sandbox_paths.h"
#include "platform/readall.h"
#include "platform/scoped.h"
#include "upgrader/kv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace host_model {

namespace {

inline constexpr uint32_t DEFAULT_ERASESIZE = 65536;
inline constexpr size_t CONF_VALUE_LEN = 2048; // room for a long block list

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
// the file's identity from the same descriptor. A read error ends the text where it stands. Called
// with settings.lock held.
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
    read_all(fd.get(), settings.text.get(), KV_FILE_MAX - 1, &len);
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
    if (!root_path(path, sizeof path, root(), DEVSIM_DEVICES_CONF)) return false;
    if (root_path(folder, sizeof folder, root(), DEVSIM_SETTINGS_DIR)) notices_arm(NOTICE_SETTINGS, folder);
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

} // namespace

void settings_forget(void)
{
    std::lock_guard hold(settings.lock);
    settings.loaded = settings.present = false;
    settings.model_count = 0;
}

bool listed(const block_list &list, uint64_t block)
{
    for (size_t i = 0; i < list.count; i++)
        if (list.blocks[i] == block) return true;
    return false;
}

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

} // namespace host_model
