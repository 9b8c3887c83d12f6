#include "basicUI/lang.h"

#include "libipc/log.h"
#include "platform/scoped.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

LangNode *m_pLangHeader = nullptr;

struct lang_file {
    int type;
    const char *name;
};
static constexpr lang_file LANG_FILES[] = {
    {2, "Simplified Chinese.txt"},
    {3, "Traditional Chinese.txt"},
    {5, "Portuguese.txt"},
    {6, "Spanish.txt"},
    {7, "Italian.txt"},
    {8, "Netherlands.txt"},
    {9, "French.txt"},
    {10, "German.txt"},
    {13, "Polish.txt"},
    {15, "Russian.txt"},
};
static constexpr char LANG_DEFAULT_FILE[] = "English.txt";

int LangGetFilePath(int type, char *buf, size_t len)
{
    const char *name = LANG_DEFAULT_FILE;
    for (const lang_file &f : LANG_FILES)
        if (f.type == type) name = f.name;
    if (len == 0) return 0;
    snprintf(buf, len, "%s%s", LANG_DIR, name); // cut at the buffer, as the caller asked
    return 0;
}

static bool lang_type_accepted(long type)
{
    return (type >= 0 && type <= 17) || type == LANG_TYPE_CUSTOM;
}

// The value of a "Type=" or "Type =" line, or -1 when the line is no such line.
static long lang_type_value(const char *line)
{
    const char *rest;
    if (strncmp(line, "Type=", 5) == 0)
        rest = line + 5;
    else if (strncmp(line, "Type =", 6) == 0)
        rest = line + 6;
    else
        return -1;
    return strtol(rest, nullptr, 10); // leading blanks skipped; no number reads as 0
}

int lang_read_type(const char *settings_path)
{
    FILE *f = fopen(settings_path, "r");
    if (!f) {
        log_error("%s:%s[%d]: can not open Setting.conf !", "lang.c", "LangInit", 130);
        return 0;
    }
    int type = 0;
    bool section_seen = false;
    char line[LANG_LINE_LEN];
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "[LANGUAGE]", 10) == 0) section_seen = true;
        if (!section_seen) continue;
        long value = lang_type_value(line);
        if (value >= 0 && lang_type_accepted(value)) {
            type = static_cast<int>(value);
            break;
        }
    }
    fclose(f);
    return type;
}

static char *text_dup(const char *src, size_t n)
{
    char *copy = new (std::nothrow) char[n + 1];
    if (!copy) return nullptr;
    memcpy(copy, src, n);
    copy[n] = '\0';
    return copy;
}

void lang_reset(void)
{
    while (m_pLangHeader) {
        LangNode *next = m_pLangHeader->next;
        delete[] m_pLangHeader->key;
        delete[] m_pLangHeader->text;
        delete m_pLangHeader;
        m_pLangHeader = next;
    }
}

// Appends one entry for the line [line, line + n) that holds "=" at eq. Returns 0, or -1 when memory ran out.
static int lang_append(LangNode ***tail, const char *line, const char *eq, size_t n)
{
    size_t key_len = static_cast<size_t>(eq - line);
    size_t after = n - key_len - 1;
    // The last character of a line is its carriage return.
    size_t text_len = after > 0 ? after - 1 : 0;
    LangNode *node = new (std::nothrow) LangNode{};
    if (!node) return -1;
    node->key = text_dup(line, key_len);
    node->text = text_dup(eq + 1, text_len);
    if (!node->key || !node->text) {
        delete[] node->key;
        delete[] node->text;
        delete node;
        return -1;
    }
    **tail = node;
    *tail = &node->next;
    return 0;
}

int lang_parse(const char *buf, size_t len)
{
    lang_reset();
    LangNode **tail = &m_pLangHeader;
    int count = 0;
    const char *end = buf + len;
    for (const char *line = buf; line < end;) {
        const char *lf = static_cast<const char *>(memchr(line, '\n', static_cast<size_t>(end - line)));
        if (!lf) break; // text after the last line feed is no line
        size_t n = static_cast<size_t>(lf - line);
        const char *eq = static_cast<const char *>(memchr(line, '=', n));
        if (eq) {
            if (lang_append(&tail, line, eq, n) < 0) break;
            count++;
        }
        line = lf + 1;
    }
    return count;
}

static bool ui_stat_trusted(const struct stat &st, bool folder)
{
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    return folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

int ui_open_shared_file(const char *path)
{
    // A folder of its own inside /tmp (such as /tmp/CustomLang) must be as trusted as the file.
    const char *slash = strrchr(path, '/');
    if (slash && static_cast<size_t>(slash - path) > strlen("/tmp")) {
        char folder[LANG_PATH_LEN];
        const size_t n = static_cast<size_t>(slash - path);
        if (n >= sizeof folder) return -1;
        memcpy(folder, path, n);
        folder[n] = '\0';
        struct stat st {};
        if (lstat(folder, &st) < 0 || !ui_stat_trusted(st, true)) return -1;
    }
    unique_fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) < 0 || !ui_stat_trusted(st, false)) return -1;
    return fd.release();
}

static void lang_choose_file(int type, char *path, size_t len)
{
    unique_fd custom(type == LANG_TYPE_CUSTOM ? ui_open_shared_file(LANG_CUSTOM_PATH) : -1);
    if (custom.valid()) {
        text_copy(path, len, LANG_CUSTOM_PATH);
        return;
    }
    LangGetFilePath(type, path, len);
}

// Reads the whole language file and parses it. Every failure is logged and leaves the table as it was.
static void lang_load_file(const char *path, long file_size)
{
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        log_info("%s:%s[%d]: Open language file %s failed", "lang.c", "LangInit", 179, path);
        return;
    }
    size_t len = file_size > 0 ? static_cast<size_t>(file_size) : 0;
    char *buf = new (std::nothrow) char[len + 1]();
    if (!buf) {
        log_info("%s:%s[%d]: New language buf failed.", "lang.c", "LangInit", 186);
        return;
    }
    ssize_t got = read(fd.get(), buf, len);
    fd.reset();
    if (got >= 0) lang_parse(buf, static_cast<size_t>(got));
    delete[] buf;
}

void LangInit(void)
{
    if (m_pLangHeader) {
        log_warn("LangInit m_pLangHeader is not NULL!");
        return;
    }
    int type = lang_read_type(LANG_SETTINGS_PATH);
    char path[LANG_PATH_LEN];
    lang_choose_file(type, path, sizeof path);
    struct stat st {};
    long file_size = stat(path, &st) == 0 ? static_cast<long>(st.st_size) : -1;
    log_info("%s:%s[%d]: lang_type:%d, lang_file_path=%s, nFileSize=%d", "lang.c", "LangInit", 175, type,
             path, static_cast<int>(file_size));
    lang_load_file(path, file_size);
}

const char *LangGetText(const char *text)
{
    if (!text) return nullptr;
    for (const LangNode *node = m_pLangHeader; node; node = node->next)
        if (strcasecmp(node->key, text) == 0) return node->text;
    return text;
}
