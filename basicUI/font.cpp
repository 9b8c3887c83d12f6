#include "basicUI/font.h"

#include "libipc/log.h"
#include "platform/scoped.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

FontNode *m_pFontListHeader = nullptr;

// Zero bytes kept after the data, so the fixed-length bitmap read of the last record stays inside.
static constexpr size_t DATA_SLACK = FONT_BITMAP_LEN + GLYPH_OFF_BITMAP;

static uint16_t be16(const uint8_t *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

static bool name_ends_in_bin(const char *name)
{
    size_t n = strlen(name);
    return n >= 3 && strcmp(name + n - 3, "bin") == 0;
}

int font_size_from_name(const char *name, int *size)
{
    const char *underscore = strchr(name, '_');
    if (!underscore || underscore[1] == '\0') return -1;
    char text[3] = {};
    text_copy(text, sizeof text, underscore + 1);
    *size = atoi(text);
    return 0;
}

void font_free_file_list(FontFileName *list)
{
    while (list) {
        FontFileName *next = list->next;
        delete list;
        list = next;
    }
}

// Whether the entry is something to offer as a font: not hidden, not a directory.
static bool entry_is_candidate(DIR *dir, const char *name)
{
    if (name[0] == '.') return false;
    struct stat st {};
    if (fstatat(dirfd(dir), name, &st, 0) == 0 && S_ISDIR(st.st_mode)) return false;
    return true;
}

FontFileName *FontGetFileList(const char *folder)
{
    DIR *dir = opendir(folder);
    if (!dir) {
        log_debug("Open file path <%s> fail!\n", folder);
        return nullptr;
    }
    FontFileName *head = nullptr, **tail = &head;
    while (const dirent *entry = readdir(dir)) {
        if (!entry_is_candidate(dir, entry->d_name)) continue;
        FontFileName *item = new (std::nothrow) FontFileName{};
        if (!item) {
            closedir(dir);
            font_free_file_list(head);
            return nullptr;
        }
        text_copy(item->name, sizeof item->name, entry->d_name);
        log_debug("the file name = %s", item->name);
        *tail = item;
        tail = &item->next;
    }
    closedir(dir);
    return head;
}

static bool font_magic_ok(const uint8_t *header, const char *name)
{
    if (header[0] == FONT_MAGIC0 && header[1] == FONT_MAGIC1) return true;
    log_error("Invalid font file %s with MAGIC %02X %02X.", name, header[0], header[1]);
    return false;
}

// Appends a node that takes over data (allocated with DATA_SLACK spare zero bytes). Returns 0 or -1.
static int font_append(const uint8_t *header, uint8_t *data, size_t data_len, int size)
{
    FontNode *node = new (std::nothrow) FontNode{};
    if (!node) {
        delete[] data;
        return -1;
    }
    node->first = be16(header + FONT_OFF_FIRST);
    node->last = be16(header + FONT_OFF_LAST);
    node->record_size = be16(header + FONT_OFF_RECORD);
    node->size = static_cast<uint16_t>(size);
    node->data = data;
    node->data_len = data_len;
    FontNode **tail = &m_pFontListHeader;
    while (*tail)
        tail = &(*tail)->next;
    *tail = node;
    return 0;
}

static uint8_t *alloc_data(size_t data_len)
{
    return new (std::nothrow) uint8_t[data_len + DATA_SLACK]();
}

// Where the bytes of one font file come from: the file itself on the device, or memory for tests and
// the fuzz target. Both go through font_load, so what is checked is the same.
struct font_source {
    const char *name; // in the log lines
    off_t size;       // bytes the source holds; -1 for a missing file
    int (*open)(font_source *src);
    ssize_t (*read)(const font_source *src, void *out, size_t len, off_t offset); // count, or -1
    int fd = -1;                                                                  // file sources
    const uint8_t *buf = nullptr;                                                 // memory sources
};

// Checks the header, reads the data and appends the font. Returns 0 or -1 (logged).
static int font_load(font_source *src, int size)
{
    if (src->size <= static_cast<off_t>(FONT_HEADER_LEN) - 1) {
        log_error("Invalid font file %s", src->name);
        return -1;
    }
    if (src->open(src) < 0) {
        log_error("Open font file %s failed.", src->name);
        return -1;
    }
    uint8_t header[FONT_HEADER_LEN];
    if (src->read(src, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return -1;
    if (!font_magic_ok(header, src->name)) return -1;
    off_t data_offset = be16(header + FONT_OFF_DATA);
    // A data offset past the end would make a negative length: nothing of such a file is usable.
    if (data_offset > src->size) {
        log_error("Invalid font file %s", src->name);
        return -1;
    }
    size_t data_len = static_cast<size_t>(src->size - data_offset);
    uint8_t *data = alloc_data(data_len);
    if (!data) return -1;
    ssize_t got = src->read(src, data, data_len, data_offset);
    if (got < 0) {
        log_error("Read font file %s failed.", src->name);
        delete[] data;
        return -1;
    }
    // A file that shrank since its status was read keeps what was read; the rest counts as missing.
    return font_append(header, data, static_cast<size_t>(got), size);
}

static int memory_open(font_source *)
{
    return 0;
}

static ssize_t memory_read(const font_source *src, void *out, size_t len, off_t offset)
{
    memcpy(out, src->buf + offset, len); // font_load reads only inside size
    return static_cast<ssize_t>(len);
}

int font_load_buffer(const uint8_t *buf, size_t len, int size, const char *name)
{
    font_source src{name, static_cast<off_t>(len), memory_open, memory_read};
    src.buf = buf;
    return font_load(&src, size);
}

static int file_open(font_source *src)
{
    src->fd = open(src->name, O_RDONLY | O_CLOEXEC);
    return src->fd < 0 ? -1 : 0;
}

static ssize_t file_read(const font_source *src, void *out, size_t len, off_t offset)
{
    return pread(src->fd, out, len, offset);
}

int FontLoadFile(const char *path, int size)
{
    struct stat st {};
    font_source src{path, stat(path, &st) == 0 ? st.st_size : -1, file_open, file_read};
    const int rc = font_load(&src, size);
    unique_fd closer(src.fd);
    return rc;
}

void font_init_from(const char *folder)
{
    if (m_pFontListHeader) {
        log_warn("FontInit m_pFontListHeader is not NULL!");
        return;
    }
    FontFileName *list = FontGetFileList(folder);
    if (!list) log_error("Get font file list fail");
    while (list) {
        FontFileName *item = list;
        list = list->next;
        int size = 0;
        char path[FONT_PATH_LEN];
        if (!name_ends_in_bin(item->name)) {
            log_error("%s is not font data file!", item->name);
        } else if (font_size_from_name(item->name, &size) == 0) {
            int n = snprintf(path, sizeof path, "%s%s", folder, item->name);
            if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
                log_warn("font %s: path too long, skipped", item->name);
            } else {
                FontLoadFile(path, size);
                log_debug("Load font file %s fontSize = %d", path, size);
            }
        }
        delete item;
    }
}

void FontInit(void)
{
    font_init_from(FONT_DIR);
}

const uint8_t *FontGetGlyph(uint16_t code, uint8_t size)
{
    for (const FontNode *node = m_pFontListHeader; node; node = node->next) {
        if (node->size != size || code < node->first || code > node->last) continue;
        size_t start = static_cast<size_t>(code - node->first) * node->record_size;
        // A record needs its width and height, and must lie wholly within what was read; one that
        // does not is missing from this file, and a later file of the size may still hold it.
        if (node->record_size < GLYPH_OFF_BITMAP || start + node->record_size > node->data_len) continue;
        return node->data + start;
    }
    return nullptr;
}

int font_glyph_dot(const uint8_t *glyph, int r, int c)
{
    size_t bit = static_cast<size_t>(r) * glyph[GLYPH_OFF_WIDTH] + static_cast<size_t>(c);
    if (bit / 8 >= FONT_BITMAP_LEN) return 0;
    return (glyph[GLYPH_OFF_BITMAP + bit / 8] >> (bit % 8)) & 1;
}

void font_reset(void)
{
    while (m_pFontListHeader) {
        FontNode *next = m_pFontListHeader->next;
        delete[] m_pFontListHeader->data;
        delete m_pFontListHeader;
        m_pFontListHeader = next;
    }
}
