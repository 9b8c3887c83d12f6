#pragma once
// The process log: eight syslog levels, three sinks, one line per call, no heap.

#include <cstddef>

inline constexpr int LOG_TO_SYSLOG = 0;
inline constexpr int LOG_TO_STDOUT = 1;
inline constexpr int LOG_TO_FILE = 2;

inline constexpr size_t LOG_LINE_LEN = 4096;
inline constexpr size_t LOG_NAME_LEN = 16;

struct LogConfig {
    int fd;                  // written by sinks 1 and 2; -1 when there is none
    int pid;                 // captured by log_open
    int sink;                // LOG_TO_*
    int level;               // a call at level L is emitted only if level >= L
    char name[LOG_NAME_LEN]; // at most 15 characters and a terminating zero
};

// The one process-wide record. Zero before the first log_open (threshold 0, syslog without openlog);
// set by log_open and log_set_level, read by every level call.
extern LogConfig log_config;

// Closes the current sink, stores name (cut to 15), threshold and sink, and opens the new sink.
// path is used by LOG_TO_FILE only. Always returns 0; a file that will not open leaves the sink silent.
int log_open(const char *name, int level, int sink, const char *path);
// Closes the current sink (never standard input, output or error). Always returns 0.
int log_close(void);
void log_set_level(int level);

// Builds the line for an already formatted message and emits it with one write or one syslog call.
void log_emit(int level, const char *message);

void log_emerg(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_alert(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_crit(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_notice(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_info(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
