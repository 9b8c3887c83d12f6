// The store's interface: extension variables, key slots, id and MAC, and the raw file access
// that the key slots and the saves share.
#include "libupgrader/devinfo/devinfo.h"

#include "libupgrader/devinfo/devinfo_int.h"
#include "libupgrader/devinfo/param.h"
#include "libupgrader/devinfo/persist.h"
#include "platform/platform.h"
#include "platform/scoped.h"
#include "upgrader_settings.h"

#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

DevinfoState devinfo_state;

void devinfo_log(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsyslog(DEVINFO_LOG_PRIORITY, format, ap);
    va_end(ap);
}

static void log_xml_error(const char *message)
{
    devinfo_log("%s", message);
}

void devinfo_route_xml_errors(void)
{
    mxmlSetErrorCallback(log_xml_error);
}

void devinfo_set_path(const char *path)
{
    // 126 characters at most: the last byte always stays NUL.
    text_copy(devinfo_state.path, sizeof devinfo_state.path - 1, path);
    devinfo_state.path[sizeof devinfo_state.path - 1] = '\0';
}

// Holds the store's lock for one operation; the lock exists once init has run.
class lock_hold {
public:
    enum mode { READ, WRITE };
    explicit lock_hold(mode m) : lock_(devinfo_state.lock)
    {
        if (m == READ)
            pthread_rwlock_rdlock(lock_);
        else
            pthread_rwlock_wrlock(lock_);
    }
    lock_hold(const lock_hold &) = delete;
    lock_hold &operator=(const lock_hold &) = delete;
    ~lock_hold() { pthread_rwlock_unlock(lock_); }

private:
    pthread_rwlock_t *lock_;
};

static bool store_ready(void)
{
    return devinfo_state.lock != nullptr;
}

/* ---- raw file access ---- */

// One read attempt of the remaining count. An interrupted attempt that read nothing is repeated;
// one that read something yields that, so no byte already read is read over.
static int read_attempt(FILE *stream, uint8_t *p, size_t remaining)
{
    size_t n;
    do {
        clearerr(stream);
        n = fread(p, 1, remaining, stream);
    } while (n == 0 && !feof(stream) && ferror(stream) && errno == EINTR);
    if (feof(stream) || !ferror(stream)) return (int)n;
    devinfo_log("fread error %s, n:%d \n", strerror(errno), (int)n);
    clearerr(stream);
    return n > 0 ? (int)n : -1;
}

int devinfo_read_all(FILE *stream, void *buf, int len)
{
    if (!stream || !buf) return -1;
    uint8_t *p = static_cast<uint8_t *>(buf);
    int total = 0;
    while (total < len) {
        int got = read_attempt(stream, p + total, (size_t)(len - total));
        if (got <= 0) return total > 0 ? total : got;
        total += got;
    }
    return total;
}

static int write_attempt(FILE *stream, const uint8_t *p, size_t remaining)
{
    size_t n;
    do {
        clearerr(stream);
        n = fwrite(p, 1, remaining, stream);
    } while (n == 0 && ferror(stream) && errno == EINTR);
    if (ferror(stream)) {
        devinfo_log("fwrite error %s, n:%d", strerror(errno), (int)n);
        clearerr(stream);
    }
    devinfo_log("write count:%d, err:%s", (int)n, strerror(errno));
    return (int)n;
}

int devinfo_write_all(FILE *stream, const void *data, int len)
{
    if (!stream || !data) return -1;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    int total = 0;
    while (total < len) {
        int put = write_attempt(stream, p + total, (size_t)(len - total));
        if (put <= 0) return total;
        total += put;
    }
    return total;
}

int devinfo_write_enable(int fd)
{
    const uint32_t word = DEVINFO_WRITE_UNLOCK;
    if (fd < 0 || platform_devinfo_write_enable(fd, &word) < 0) {
        devinfo_log("turn on write flag fail");
        return -1;
    }
    return 0;
}

/* ---- extension variables ---- */

int kiv_devinfo_get_exten_variable(const char *name, char *out, int size)
{
    if (!name || !out || size <= 0 || !store_ready()) return -1;
    out[0] = '\0';
    lock_hold hold(lock_hold::READ);
    mxml_node_t *param = devinfo_find_exten_param(devinfo_state.document, name);
    const char *value = param ? mxmlElementGetAttr(param, "value") : nullptr;
    if (!value) return -1;
    // Callers have always received size - 2 characters: a 16-byte buffer holds 14.
    size_t keep = size >= 2 ? (size_t)size - 2 : 0;
    text_copy(out, keep + 1, value);
    return 0;
}

int kiv_devinfo_set_exten_variable(const char *name, const char *value)
{
    if (!name || !store_ready()) return -1;
    if (devinfo_test_param(name, value) != 0) {
        devinfo_log("test exten variable name[%s],value[%s] fail", name, value ? value : "(null)");
        return -1;
    }
    lock_hold hold(lock_hold::WRITE);
    mxml_node_t *doc = devinfo_state.document;
    mxml_node_t *exten = doc ? mxmlFindElement(doc, doc, "exten", nullptr, nullptr, MXML_DESCEND) : nullptr;
    if (!exten) return -1;
    mxml_node_t *param = devinfo_find_exten_param(doc, name);
    if (!param) {
        param = mxmlNewElement(exten, "param");
        if (!param) return -1;
        mxmlElementSetAttr(param, "name", name);
    }
    mxmlElementSetAttr(param, "value", value ? value : "");
    return devinfo_save(doc, 1);
}

/* ---- key slots ---- */

// Moves up to 128 bytes between the slot at offset of the current store file and get_buf (a get)
// or set_data (a set); exactly one of the two is given.
static int slot_transfer(long offset, void *get_buf, const void *set_data, int len)
{
    const bool set = set_data != nullptr;
    if ((!get_buf && !set_data) || len <= 0 || !store_ready()) return -1;
    lock_hold hold(set ? lock_hold::WRITE : lock_hold::READ);
    if (len > DEVINFO_KEY_LEN) len = DEVINFO_KEY_LEN;
    devinfo_stream stream(devinfo_state.path, set ? "r+" : "r");
    FILE *f = stream.file();
    if (!f) {
        devinfo_log("open file %s fail:%s", devinfo_state.path, strerror(errno));
        return -1;
    }
    if (set) devinfo_write_enable(stream.fd()); // a refusal is logged; the write goes ahead
    int count = -1;
    if (fseek(f, offset, SEEK_SET) == 0)
        count = set ? devinfo_write_all(f, set_data, len) : devinfo_read_all(f, get_buf, len);
    // A slot lies inside the file's first sector, so the medium takes a write of it whole or not at
    // all; once pushed, the slot holds the new bytes. The count is all the caller learns.
    if (set)
        devinfo_flush_to_disk(&stream, devinfo_state.path);
    else
        fflush(f);
    stream.close();
    // A failed read is -1, so the caller can tell it from an empty slot. A set that has opened the
    // file reports what it wrote, 0 when nothing.
    if (set && count < 0) return 0;
    return count;
}

int kiv_devinfo_get_key(void *buf, int len)
{
    return buf ? slot_transfer(DEVINFO_KEY_OFFSET, buf, nullptr, len) : -1;
}

int kiv_devinfo_set_key(const void *data, int len)
{
    return data ? slot_transfer(DEVINFO_KEY_OFFSET, nullptr, data, len) : -1;
}

int kiv_devinfo_get_hwver_key(void *buf, int len)
{
    return buf ? slot_transfer(DEVINFO_HWVER_KEY_OFFSET, buf, nullptr, len) : -1;
}

int kiv_devinfo_set_hwver_key(const void *data, int len)
{
    return data ? slot_transfer(DEVINFO_HWVER_KEY_OFFSET, nullptr, data, len) : -1;
}

/* ---- id and MAC ---- */

static bool all_zero(const uint8_t *bytes, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (bytes[i] != 0) return false;
    return true;
}

static int copy_cache(uint8_t *out, const uint8_t *cache, size_t n)
{
    if (!out) return -1;
    if (all_zero(cache, n)) {
        memset(out, 0, n);
        return -1;
    }
    memcpy(out, cache, n);
    return 0;
}

int kiv_devinfo_get_id(uint8_t out[DEVINFO_ID_LEN])
{
    return copy_cache(out, devinfo_state.id, DEVINFO_ID_LEN);
}

int kiv_devinfo_get_mac(uint8_t out[DEVINFO_MAC_LEN])
{
    return copy_cache(out, devinfo_state.mac, DEVINFO_MAC_LEN);
}

int kiv_devinfo_set_id(const uint8_t id[DEVINFO_ID_LEN])
{
    if (!id || all_zero(id, DEVINFO_ID_LEN) || !store_ready()) return -1;
    lock_hold hold(lock_hold::WRITE);
    char text[DEVINFO_ID_TEXT_LEN];
    if (devinfo_hex_format(id, DEVINFO_ID_LEN, text, sizeof text, 2, '-') != 0) return -1;
    mxml_node_t *param = devinfo_find_param(devinfo_state.document, "id");
    const char *stored = param ? mxmlElementGetAttr(param, "value") : nullptr;
    if (!stored || stored[0] != '\0') return -1; // the id is set only once
    mxmlElementSetAttr(param, "value", text);
    return devinfo_save(devinfo_state.document, 1);
}

int kiv_devinfo_set_mac(const uint8_t mac[DEVINFO_MAC_LEN])
{
    if (!mac || all_zero(mac, DEVINFO_MAC_LEN) || !store_ready()) return -1;
    char text[DEVINFO_MAC_TEXT_LEN];
    if (devinfo_hex_format(mac, DEVINFO_MAC_LEN, text, sizeof text, 1, ':') != 0) return -1;
    lock_hold hold(lock_hold::WRITE);
    mxml_node_t *param = devinfo_find_param(devinfo_state.document, "mac");
    const char *stored = param ? mxmlElementGetAttr(param, "value") : nullptr;
    if (!stored) return -1;
    if (strcmp(stored, text) == 0) return 0; // unchanged: the store file is not rewritten
    mxmlElementSetAttr(param, "value", text);
    return devinfo_save(devinfo_state.document, 1);
}
