#pragma once
// The device's key-value configuration files: sections in [brackets] and key=value lines.
// libc only, so the host platform backend can read its own settings file with it.

#include <cstddef>

inline constexpr size_t KV_FILE_MAX = 163840; // the reader holds at most this much of a file, less one

// Reads the value of key in section from path into value (cut to value_len - 1, trimmed).
// Returns 1 when found, 0 otherwise; on every not-found path after the argument check the default
// (when given) is copied into value. Does not log.
int config_read_string(const char *section, const char *key, char *value, size_t value_len,
                       const char *default_value, const char *path);
// The same lookup in a file's text already loaded (terminated, at most KV_FILE_MAX - 1 bytes of it, as
// config_read_string holds), for a reader that keeps the text between lookups.
int config_text_read_string(const char *text, const char *section, const char *key, char *value,
                            size_t value_len, const char *default_value);

// Replaces the number after the first "=" that follows the first occurrence of key in path.
// Blanks after "=" are kept and the number behind them is replaced ("a = 0" becomes "a = 1").
// The new text replaces the file whole (a temporary file renamed over it), keeping its mode and owner.
// Returns 0, or -1 .. -8 (see KV_WRITE_*); on codes -1 .. -7 the file is unchanged. Does not log.
int config_write_int(const char *path, const char *key, int value);

inline constexpr int KV_WRITE_NO_PATH = -1;
inline constexpr int KV_WRITE_EMPTY = -2;
inline constexpr int KV_WRITE_NO_MEMORY = -3;
inline constexpr int KV_WRITE_OPEN = -4;
inline constexpr int KV_WRITE_READ = -5;
inline constexpr int KV_WRITE_NO_KEY = -6;
inline constexpr int KV_WRITE_NO_EQUALS = -7;
// Writing the new content back failed; the file holds its old text (or, when only the folder could
// not be pushed to the medium, the new one).
inline constexpr int KV_WRITE_WRITE = -8;
