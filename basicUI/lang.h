#pragma once
// Language tables: the English texts of the screens are replaced by the translations of the language
// file that the phone settings select. A text without an entry is shown as it is.

#include <cstddef>

inline constexpr char LANG_SETTINGS_PATH[] = "/config/Phone/General/Setting.conf";
inline constexpr char LANG_CUSTOM_PATH[] = "/tmp/CustomLang/Custom.txt";

// Opens for reading a file that another program of the device leaves in /tmp (the custom language
// file, the device identifier): never through a link, never blocking on a FIFO, and only a regular
// file of this user's that group and others cannot write, in a folder of the same kind below /tmp.
// Anything else may be another user's and counts as missing. Returns the descriptor, or -1.
int ui_open_shared_file(const char *path);
inline constexpr char LANG_DIR[] = "/app/resources/Language/";
inline constexpr size_t LANG_PATH_LEN = 256;
inline constexpr size_t LANG_LINE_LEN = 256; // settings lines of up to 255 characters
inline constexpr int LANG_TYPE_CUSTOM = 99;

// One key/translation pair; both texts are owned by the entry.
struct LangNode {
    char *key;
    char *text;
    LangNode *next;
};

// The language table in file order; null while empty. Built by LangInit (or lang_parse), read by
// LangGetText, emptied by lang_parse before it fills the table and by lang_reset.
extern LangNode *m_pLangHeader;

// Reads the language type from the settings file and loads its language file, once per process; later
// calls only warn. Logs the type, path and size chosen, and every failure; a failure leaves the table empty.
void LangInit(void);

// The translation of the first entry whose key equals text ignoring case, else text itself; null for
// null. The result lives as long as the process (or until the table is rebuilt).
const char *LangGetText(const char *text);

// Copies the language file path of type into buf (at most len - 1 characters). Returns 0. Type 99 gets
// the English file here; LangInit looks for the custom file itself.
int LangGetFilePath(int type, char *buf, size_t len);

// The language type a settings file gives: the first accepted "Type=" value after a "[LANGUAGE]" line,
// else 0. Logs when the file does not open.
int lang_read_type(const char *settings_path);

// Replaces the table by the entries of a language file held in buf (len bytes, LF line ends, the last
// character of each line dropped as its CR). Returns the number of entries kept.
int lang_parse(const char *buf, size_t len);

// Frees every entry and empties the table.
void lang_reset(void);
