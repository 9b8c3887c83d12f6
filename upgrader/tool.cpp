#include "tool.h"

#include "libipc/log.h"
#include "savefile.h"
#include "upgrader.h"

#include <unistd.h>

#include <cstring>

uint32_t upgrader_tool_version;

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
    if (access(UPGRADER_TOOL_PATH, F_OK) == 0) return -1;
    save_file_prepare(UPGRADER_TOOL_PATH);
    return save_file_write(UPGRADER_TOOL_PATH, image + header->partition_offset, header->partition_size);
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

bool upgrader_tool_would_start(const char *argv0)
{
    char version[32];
    upgrader_tool_version_text(version, sizeof version);
    if (access(UPGRADER_TOOL_PATH, F_OK) != 0) return false;
    if (argv0 && strcmp(argv0, UPGRADER_TOOL_PATH) == 0) return false;
    return strcmp(version, UPGRADER_VERSION) != 0;
}

int upgrader_tool_check(const char *argv0, const char *package_path)
{
    log_debug("upgrader_tool_check path:%s version:%s", argv0, UPGRADER_VERSION);
    if (!upgrader_tool_would_start(argv0)) return -1;
    return upgrader_tool_start(package_path);
}
