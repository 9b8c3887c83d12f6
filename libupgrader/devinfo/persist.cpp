// Loading and saving the enciphered document, the backup and flag protocol, and init.
#include "libupgrader/devinfo/persist.h"

#include "libupgrader/devinfo/cipher.h"
#include "libupgrader/devinfo/devinfo.h"
#include "libupgrader/devinfo/devinfo_int.h"
#include "libupgrader/devinfo/param.h"
#include "upgrader_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

static constexpr char BACKUP_FOLDER[] = "/flash/apps";

/* ---- load ---- */

mxml_node_t *devinfo_parse_region(char *data, size_t size, const char *path, long offset)
{
    data[size] = '\0';
    // A region that is not whole blocks cannot have been written by a save. The decipher refuses
    // it and leaves it as read, and an unenciphered document there would pass the declaration
    // test: refuse it here as a bad document.
    int sealed = devinfo_decipher(reinterpret_cast<uint8_t *>(data), size, reinterpret_cast<uint8_t *>(data),
                                  DEVINFO_CIPHER_KEY, DEVINFO_CIPHER_CYCLES);
    if (sealed != 0 || !strstr(data, "<?xml")) {
        devinfo_log("bad xml in file %s, offset:%ld", path, offset);
        return nullptr;
    }
    devinfo_route_xml_errors();
    mxml_node_t *document = mxmlLoadString(nullptr, data, MXML_OPAQUE_CALLBACK);
    if (!document) devinfo_log("parse %s fail..., offset:%ld", path, offset);
    return document;
}

mxml_node_t *devinfo_load(long offset)
{
    const char *path = devinfo_state.path;
    devinfo_stream stream(path, "r");
    FILE *f = stream.file();
    if (!f) {
        devinfo_log("fopen %s fail:%s, offset:%ld", path, strerror(errno), offset);
        return nullptr;
    }
    long end = -1;
    if (fseek(f, 0, SEEK_END) == 0) end = ftell(f);
    long size = end - offset;
    if (end < 0 || size <= 0 || fseek(f, offset, SEEK_SET) != 0) {
        devinfo_log("filelen %ld is invalid", end < 0 ? -1L : size);
        return nullptr;
    }
    // The reader counts in int; a region that large is no document of this store.
    std::unique_ptr<char[]> data(size < INT_MAX ? new (std::nothrow) char[(size_t)size + 1] : nullptr);
    if (!data) {
        devinfo_log("alloc memory size:%ld fail", size + 1);
        return nullptr;
    }
    if (devinfo_read_all(f, data.get(), (int)size) != (int)size) {
        devinfo_log("read %s fail:%s", path, strerror(errno));
        return nullptr;
    }
    stream.close();
    return devinfo_parse_region(data.get(), (size_t)size, path, offset);
}

/* ---- save ---- */

// The document text cut into enciphered blocks: the whole blocks in place, the rest in a last block
// filled up with zero bytes, and the end block.
struct sealed_text {
    char *text = nullptr; // from mxmlSaveAllocString; whole blocks enciphered in place
    size_t whole = 0;     // bytes of whole blocks at the start of text
    size_t rest = 0;      // text bytes in the last block, 0 when there is none
    uint8_t last[DEVINFO_BLOCK_LEN] = {};
    uint8_t end[DEVINFO_BLOCK_LEN] = {};
    ~sealed_text() { free(text); }
};

static int seal_document(mxml_node_t *document, sealed_text *out)
{
    devinfo_encipher(out->end, sizeof out->end, out->end, DEVINFO_CIPHER_KEY, DEVINFO_CIPHER_CYCLES);
    if (!document) return -1;
    out->text = mxmlSaveAllocString(document, MXML_NO_CALLBACK);
    if (!out->text) {
        devinfo_log("mxmlSaveAllocString fail");
        return -1;
    }
    size_t len = strlen(out->text);
    // A text of 8 bytes or less is all last block; a longer one keeps its whole blocks in place.
    out->whole = len > DEVINFO_BLOCK_LEN ? len - len % DEVINFO_BLOCK_LEN : 0;
    out->rest = len - out->whole;
    uint8_t *text = reinterpret_cast<uint8_t *>(out->text);
    devinfo_encipher(text, out->whole, text, DEVINFO_CIPHER_KEY, DEVINFO_CIPHER_CYCLES);
    if (out->rest > 0) {
        memcpy(out->last, out->text + out->whole, out->rest);
        devinfo_encipher(out->last, sizeof out->last, out->last, DEVINFO_CIPHER_KEY, DEVINFO_CIPHER_CYCLES);
    }
    return 0;
}

// Writes the blocks at the document offset. Returns true when every byte was accepted.
static bool write_blocks(FILE *stream, const sealed_text &s)
{
    if (fseek(stream, DEVINFO_DOC_OFFSET, SEEK_SET) != 0) return false;
    bool complete = true;
    if (s.whole > 0) {
        int n = devinfo_write_all(stream, s.text, (int)s.whole);
        devinfo_log("write data:%d, ret:%d", (int)s.whole, n);
        complete = complete && n == (int)s.whole;
    }
    if (s.rest > 0) {
        int n = devinfo_write_all(stream, s.last, (int)sizeof s.last);
        devinfo_log("write data:%d, ret:%d", (int)sizeof s.last, n);
        complete = complete && n == (int)sizeof s.last;
    }
    int n = devinfo_write_all(stream, s.end, (int)sizeof s.end);
    return complete && n == (int)sizeof s.end;
}

bool devinfo_flush_to_disk(devinfo_stream *stream, const char *path)
{
    if (fflush(stream->file()) != 0) {
        devinfo_log("fflush %s fail:%s", path, strerror(errno));
        return false;
    }
    if (file_ops_route->fsync(stream->fd()) != 0 && errno != EINVAL) {
        devinfo_log("fsync %s fail:%s", path, strerror(errno));
        return false;
    }
    return true;
}

// Makes the creations and removals of the backup and flag files durable: until then a power cut may
// undo any of them, whatever their order.
static void sync_backup_folder(void)
{
    if (file_ops_route->fsync_folder(BACKUP_FOLDER) != 0)
        devinfo_log("fsync %s fail:%s", BACKUP_FOLDER, strerror(errno));
}

// Writes the backup, and the flag only when the backup is on the disk complete, under its name: a flag
// vouches for its backup. So a flag left by an earlier cut-short save goes first, for good, before the
// new backup is begun.
static void write_backup(const sealed_text &s)
{
    if (file_ops_route->unlink(DEVINFO_FLAG_PATH) == 0) sync_backup_folder();
    devinfo_stream backup(DEVINFO_BACKUP_PATH, "w+");
    if (!backup.file()) return;
    devinfo_log("create back file success");
    bool complete = write_blocks(backup.file(), s);
    complete = devinfo_flush_to_disk(&backup, DEVINFO_BACKUP_PATH) && complete;
    backup.close();
    if (!complete) return;
    sync_backup_folder();
    devinfo_stream flag(DEVINFO_FLAG_PATH, "w+");
    if (!flag.file()) return;
    devinfo_log("create back flag file success");
    devinfo_flush_to_disk(&flag, DEVINFO_FLAG_PATH);
    flag.close();
    sync_backup_folder();
}

// The flag goes first, for good, then the backup: at no moment may a flag be left without its backup.
static void remove_flag_and_backup(void)
{
    file_ops_route->unlink(DEVINFO_FLAG_PATH);
    sync_backup_folder();
    file_ops_route->unlink(DEVINFO_BACKUP_PATH);
    sync_backup_folder();
}

int devinfo_save(mxml_node_t *document, int backup)
{
    sealed_text sealed;
    if (seal_document(document, &sealed) != 0) return -1;
    if (backup) write_backup(sealed);
    devinfo_stream store(devinfo_state.path, "r+");
    if (!store.file()) {
        devinfo_log("fopen %s fail:%s \n", devinfo_state.path, strerror(errno));
        return -1;
    }
    devinfo_write_enable(store.fd());                  // a refusal is logged; the write goes ahead
    bool written = write_blocks(store.file(), sealed); // a short write is only logged, and still succeeds
    written = devinfo_flush_to_disk(&store, devinfo_state.path) && written;
    store.close();
    // Backup and flag stay while the store write may not be on the medium complete: the next init
    // writes the backup's document again.
    if (backup && written) {
        remove_flag_and_backup();
        devinfo_log("unlink file %s/%s success", DEVINFO_BACKUP_PATH, DEVINFO_FLAG_PATH);
    }
    return 0;
}

/* ---- init ---- */

static bool file_exists(const char *path)
{
    devinfo_stream f(path, "r");
    return f.file() != nullptr;
}

// Writes the backup's document into the store device, else into the fallback document file.
static void roll_back(void)
{
    devinfo_set_path(DEVINFO_BACKUP_PATH);
    devinfo_log("start to rollback from %s to %s", DEVINFO_BACKUP_PATH, DEVINFO_STORE_PATH);
    unique_xml document(devinfo_load(DEVINFO_DOC_OFFSET));
    if (!document.get()) {
        devinfo_log("rollback from %s to %s fail", DEVINFO_BACKUP_PATH, DEVINFO_STORE_PATH);
        return;
    }
    devinfo_set_path(DEVINFO_STORE_PATH);
    if (devinfo_save(document.get(), 0) == 0) {
        devinfo_log("rollback from %s to %s success", DEVINFO_BACKUP_PATH, DEVINFO_STORE_PATH);
        return;
    }
    devinfo_log("rollback from %s to %s fail, try to %s", DEVINFO_BACKUP_PATH, DEVINFO_STORE_PATH,
                DEVINFO_FALLBACK_PATH);
    devinfo_set_path(DEVINFO_FALLBACK_PATH);
    int rc = devinfo_save(document.get(), 0);
    devinfo_log("rollback from %s to %s %s", DEVINFO_BACKUP_PATH, DEVINFO_FALLBACK_PATH,
                rc == 0 ? "success" : "fail");
}

// Finishes a save that a power cut interrupted, or throws away a backup that was itself cut short.
static void recover_interrupted_save(void)
{
    if (!file_exists(DEVINFO_BACKUP_PATH)) return;
    devinfo_log("find %s", DEVINFO_BACKUP_PATH);
    if (file_exists(DEVINFO_FLAG_PATH)) {
        devinfo_log("find %s", DEVINFO_FLAG_PATH);
        roll_back();
        // Gone for good before the backup goes: a cut in between must not leave it alone.
        file_ops_route->unlink(DEVINFO_FLAG_PATH);
        sync_backup_folder();
        devinfo_log("unlink %s", DEVINFO_FLAG_PATH);
    }
    file_ops_route->unlink(DEVINFO_BACKUP_PATH);
    sync_backup_folder();
    devinfo_log("unlink %s", DEVINFO_BACKUP_PATH);
}

static int make_lock(void)
{
    devinfo_log("init devinfo rwmutex");
    if (!devinfo_state.lock) {
        pthread_rwlock_t *lock = new (std::nothrow) pthread_rwlock_t;
        if (!lock || pthread_rwlock_init(lock, nullptr) != 0) {
            delete lock;
            devinfo_log("init devinfo rwmutex fail");
            return -1;
        }
        devinfo_state.lock = lock;
    }
    devinfo_log("init devinfo rwmutex success");
    return 0;
}

// The store device first (three tries), then the fallback document file, which then stays the
// store file, then a default document that the first save writes to the store device. Returns -1
// only when the default document cannot be built; *out may be none when an upgrade gave none.
static int find_document(mxml_node_t **out)
{
    mxml_node_t *document = nullptr;
    for (int attempt = 0; attempt < 3 && !document; attempt++)
        document = devinfo_load(DEVINFO_DOC_OFFSET);
    if (document) {
        devinfo_log("upgrade2 ...");
        *out = devinfo_upgrade(document);
        devinfo_log("upgrade2 end:%p...", (void *)*out);
        return 0;
    }
    devinfo_log("no document in %s, try %s", DEVINFO_STORE_PATH, DEVINFO_FALLBACK_PATH);
    devinfo_set_path(DEVINFO_FALLBACK_PATH);
    document = devinfo_load(DEVINFO_DOC_OFFSET);
    if (document) {
        devinfo_log("upgrade1 ...");
        *out = devinfo_upgrade(document);
        devinfo_log("upgrade1 end:%p...", (void *)*out);
        return 0;
    }
    devinfo_log("no document in %s either, create the default document for %s", DEVINFO_FALLBACK_PATH,
                DEVINFO_STORE_PATH);
    devinfo_set_path(DEVINFO_STORE_PATH);
    *out = devinfo_create_default();
    if (!*out) {
        devinfo_log("create default document for %s fail", DEVINFO_STORE_PATH);
        return -1;
    }
    devinfo_log("create default document for %s success", DEVINFO_STORE_PATH);
    return 0;
}

static void install_document(mxml_node_t *document)
{
    if (devinfo_state.document && devinfo_state.document != document) mxmlDelete(devinfo_state.document);
    devinfo_state.document = document;
}

int kiv_devinfo_init(void)
{
    recover_interrupted_save();
    devinfo_set_path(DEVINFO_STORE_PATH);
    memset(devinfo_state.id, 0, sizeof devinfo_state.id);
    memset(devinfo_state.mac, 0, sizeof devinfo_state.mac);
    if (make_lock() != 0) return -1;
    mxml_node_t *document = nullptr;
    if (find_document(&document) != 0) return -1;
    install_document(document);
    pthread_rwlock_rdlock(devinfo_state.lock);
    int rc = document ? devinfo_parse_fixed(document) : -1;
    pthread_rwlock_unlock(devinfo_state.lock);
    if (rc != 0) {
        devinfo_log("parse id and mac of %s fail", devinfo_state.path);
        return -1;
    }
    return 0;
}
