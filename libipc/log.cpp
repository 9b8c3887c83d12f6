#include "log.h"

#include "platform/scoped.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

LogConfig log_config;

static constexpr size_t STAMP_LEN = 128, PREFIX_LEN = 256;

// Eight fixed 9-byte slots, indexed by level; the blanks are part of the tags.
static const char LOG_TAGS[8][9] = {"<Emerg >", "<Alert >", "<Crit  >", "<Error >",
                                    "<Warn  >", "<Notice>", "<Info  >", "<Debug >"};

static const char *log_tag(int level)
{
    return (level >= 0 && level < 8) ? LOG_TAGS[level] : "";
}

int log_close(void)
{
    if (log_config.sink == LOG_TO_SYSLOG) {
        closelog();
    } else if (log_config.fd > 0 && log_config.fd != STDIN_FILENO && log_config.fd != STDOUT_FILENO &&
               log_config.fd != STDERR_FILENO) {
        close(log_config.fd);
    }
    log_config.fd = -1;
    return 0;
}

int log_open(const char *name, int level, int sink, const char *path)
{
    log_close();
    log_config.level = level;
    log_config.pid = getpid();
    log_config.sink = sink;
    text_copy(log_config.name, sizeof log_config.name, name ? name : "");

    if (sink == LOG_TO_STDOUT) {
        log_config.fd = STDOUT_FILENO;
    } else if (sink == LOG_TO_FILE) {
        log_config.fd = path ? open(path, O_WRONLY | O_CREAT | O_APPEND, 0777) : -1;
    } else {
        // openlog keeps the pointer: the stored copy lives as long as the process.
        openlog(log_config.name, LOG_PID | LOG_NDELAY, LOG_USER);
    }
    return 0;
}

void log_set_level(int level)
{
    log_config.level = level;
}

void log_emit(int level, const char *message)
{
    int tid = static_cast<int>(syscall(SYS_gettid));
    char prefix[PREFIX_LEN];
    if (log_config.sink != LOG_TO_SYSLOG) {
        struct timeval tv {};
        gettimeofday(&tv, nullptr);
        char stamp[STAMP_LEN];
        snprintf(stamp, sizeof stamp, "%03d.%03d.%03d", static_cast<int>(tv.tv_sec % 1000),
                 static_cast<int>(tv.tv_usec / 1000), static_cast<int>(tv.tv_usec % 1000));
        snprintf(prefix, sizeof prefix, "%s [%d %d]: %s %s", stamp, log_config.pid, tid, log_config.name,
                 log_tag(level));
    } else {
        snprintf(prefix, sizeof prefix, "[%d %s] ", tid, log_tag(level));
    }

    char line[LOG_LINE_LEN];
    snprintf(line, sizeof line, "%s %s\n", prefix, message);

    if (log_config.sink == LOG_TO_STDOUT || log_config.sink == LOG_TO_FILE) {
        if (log_config.fd > 0) {
            ssize_t n = write(log_config.fd, line, strlen(line));
            (void)n; // logging never reports failure
        }
    } else {
        syslog(level, "%s", line);
    }
}

static void log_vformat(int level, const char *format, va_list args)
{
    char message[LOG_LINE_LEN];
    vsnprintf(message, sizeof message, format, args);
    log_emit(level, message);
}

// One body for the eight level calls: the threshold test comes before any formatting.
#define LOG_LEVEL_CALL(fn, lvl)                                                                              \
    void fn(const char *format, ...)                                                                         \
    {                                                                                                        \
        if (log_config.level < (lvl)) return;                                                                \
        va_list args;                                                                                        \
        va_start(args, format);                                                                              \
        log_vformat((lvl), format, args);                                                                    \
        va_end(args);                                                                                        \
    }

LOG_LEVEL_CALL(log_emerg, 0)
LOG_LEVEL_CALL(log_alert, 1)
LOG_LEVEL_CALL(log_crit, 2)
LOG_LEVEL_CALL(log_error, 3)
LOG_LEVEL_CALL(log_warn, 4)
LOG_LEVEL_CALL(log_notice, 5)
LOG_LEVEL_CALL(log_info, 6)
LOG_LEVEL_CALL(log_debug, 7)
