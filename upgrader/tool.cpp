#include "tool.h"

#include "libipc/log.h"
#include "savefile.h"
#include "upgrader.h"

#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

uint32_t upgrader_tool_version;
bool upgrader_tool_saved;
static struct stat saved_tool; // the file upgrader_tool_save made, while upgrader_tool_saved

void upgrader_tool_version_text(char *out, size_t out_len)
{
    rom_version_text(upgrader_tool_version, out, out_len);
}

int upgrader_tool_save(const PartitionHeader *header, const uint8_t *image)
{
    if (!image) return -1;
    upgrader_tool_version = header->partition_version;
    char version[32];
    upgrader_tool_version_text(version, sizeof version);
    if (strcmp(version, UPGRADER_VERSION) == 0) {
        log_info("upgrader version same! version:%s %s\n", version, UPGRADER_VERSION);
        return -1;
    }
    // The tool's own run keeps its file, whatever version its package's tool partition claims.
    const char *executed = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
    if (executed && strcmp(executed, UPGRADER_TOOL_PATH) == 0) return -1;
    // /tmp is open to every process: a file found there may be anyone's, so the tool is always
    // written into a file of this process's own making.
    if (save_file_create_program(UPGRADER_TOOL_PATH, image + header->partition_offset,
                                 header->partition_size, &saved_tool) < 0)
        return -1;
    upgrader_tool_saved = true;
    return 0;
}

// Started with fork and exec and an argument vector, never through a shell line holding the path.
static int upgrader_tool_start(const char *package_path)
{
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        char *const args[] = {const_cast<char *>(UPGRADER_TOOL_PATH), const_cast<char *>(package_path),
                              nullptr};
        execv(UPGRADER_TOOL_PATH, args);
        _exit(127);
    }
    return 0; // not waited for: the tool carries on after this process ends
}

// Why upgrader_tool_check would not start the tool, or that it would.
enum tool_verdict {
    TOOL_ABSENT,
    TOOL_IS_THIS_PROCESS,
    TOOL_SAME_VERSION,
    TOOL_NOT_SAVED,
    TOOL_REPLACED,
    TOOL_STARTS
};

// Whether the tool path still holds the very file this run saved, root's own.
static bool upgrader_tool_still_saved(void)
{
    struct stat st {};
    return tmp_entry_ours(UPGRADER_TOOL_PATH, TMP_FILE) && lstat(UPGRADER_TOOL_PATH, &st) == 0 &&
           st.st_dev == saved_tool.st_dev && st.st_ino == saved_tool.st_ino;
}

static tool_verdict upgrader_tool_verdict(const char *argv0)
{
    char version[32];
    upgrader_tool_version_text(version, sizeof version);
    if (access(UPGRADER_TOOL_PATH, F_OK) != 0) return TOOL_ABSENT;
    if (argv0 && strcmp(argv0, UPGRADER_TOOL_PATH) == 0) return TOOL_IS_THIS_PROCESS;
    if (strcmp(version, UPGRADER_VERSION) == 0) return TOOL_SAME_VERSION;
    if (!upgrader_tool_saved) return TOOL_NOT_SAVED;
    return upgrader_tool_still_saved() ? TOOL_STARTS : TOOL_REPLACED;
}

bool upgrader_tool_would_start(const char *argv0)
{
    return upgrader_tool_verdict(argv0) == TOOL_STARTS;
}

int upgrader_tool_check(const char *argv0, const char *package_path)
{
    log_debug("upgrader_tool_check path:%s version:%s", argv0, UPGRADER_VERSION);
    const tool_verdict verdict = upgrader_tool_verdict(argv0);
    if (verdict == TOOL_NOT_SAVED)
        log_warn("upgrader_tool_check %s was not saved by this run, not started\n", UPGRADER_TOOL_PATH);
    if (verdict == TOOL_REPLACED)
        log_error("upgrader_tool_check %s is no longer the file this run saved, not started\n",
                  UPGRADER_TOOL_PATH);
    if (verdict != TOOL_STARTS) return -1;
    return upgrader_tool_start(package_path);
}
