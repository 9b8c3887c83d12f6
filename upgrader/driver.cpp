#include "driver.h"

#include "libipc/log.h"
#include "platform/scoped.h"
#include "result.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

driver_mode driver_mode_for(int argc)
{
    if (argc <= 1) return DRIVER_MODE_SHM;
    if (argc == 2) return DRIVER_MODE_FILE;
    if (argc == 3) return DRIVER_MODE_DIRECT;
    return DRIVER_MODE_REFUSED;
}

void driver_startup(void)
{
    log_open(UPGRADER_NAME, 7, LOG_TO_SYSLOG, nullptr);
    log_info("\n\nInit %s, Version %s, Build at %s %s\n", UPGRADER_NAME, UPGRADER_VERSION, __DATE__,
             __TIME__);
}

int driver_path_allowed(const char *argv0)
{
    if (strcmp(argv0, UPGRADER_BIN) == 0) return 1;
    if (strncmp(argv0, UPGRADER_TOOL_PREFIX, sizeof UPGRADER_TOOL_PREFIX - 1) == 0) return 1;
    log_debug("upgrader path error\n");
    return 0;
}

int package_file_open(const char *path, package_file *out)
{
    *out = package_file{-1, nullptr, 0};
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        log_error("%s File open failed!\n", path);
        return UPG_ERR_PACKAGE_OPEN;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) < 0 || st.st_size <= 0) {
        // An empty file cannot be mapped either: mmap refuses a zero length.
        log_error("memory map failed!\n");
        return UPG_ERR_PACKAGE_MAP;
    }
    mapping map(fd.get(), static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE);
    if (!map.valid()) {
        log_error("memory map failed!\n");
        return UPG_ERR_PACKAGE_MAP;
    }
    out->len = map.size();
    out->data = static_cast<const uint8_t *>(map.release());
    out->fd = fd.release();
    return 0;
}

void package_file_close(package_file *file)
{
    if (file->data) ::munmap(const_cast<uint8_t *>(file->data), file->len);
    if (file->fd >= 0) ::close(file->fd);
    *file = package_file{-1, nullptr, 0};
}

uint32_t driver_read_headers(driver_state *state)
{
    const rom_image img{state->package.data, state->package.len};
    state->partitions_read = 0;
    memset(&state->header, 0, sizeof state->header);
    if (rom_header_load(&img, &state->header) < 0) return 0;
    rom_header_log(&state->header);

    const uint32_t count =
        state->header.partition_num < ROM_MAX_PARTITIONS ? state->header.partition_num : ROM_MAX_PARTITIONS;
    uint64_t offset = partition_first_offset(&state->header);
    for (uint32_t j = 0; j < count; ++j) {
        PartitionHeader *copy = &state->partitions[j];
        if (partition_header_load(&img, offset, copy) < 0) break;
        partition_header_log(copy);
        state->partitions_read = j + 1;
        offset = partition_next_offset(offset, copy);
    }
    return state->partitions_read;
}

// The end of every run in this build: the log is closed after the package is released.
// FIXME: a failed run ends here with its result; the failure screen and the reboot wait are missing.
static int driver_finish(driver_state *state)
{
    package_file_close(&state->package);
    log_close();
    return state->result;
}

// File and direct mode: map the package, then decode and log its headers.
// FIXME: the package is not yet checked against the device, nor written; the run ends after the log.
static int driver_package_mode(driver_state *state)
{
    const char *path = state->argv[1];
    int rc = package_file_open(path, &state->package);
    if (rc < 0) {
        log_close();
        return rc;
    }
    log_debug("start:%" PRIxPTR " \n", reinterpret_cast<uintptr_t>(state->package.data));
    driver_read_headers(state);
    return driver_finish(state);
}

// The path test of file and shared-memory mode. Returns 1 to go on; 0 ends the run with 0, and
// nothing is released then.
static int driver_process_lock(driver_state *state)
{
    const char *argv0 = state->argv0;
    if (state->mode == DRIVER_MODE_FILE) log_error("UPGRADER_BIN %s argv[0] %s\n", UPGRADER_BIN, argv0);
    // FIXME: the process locks and the kernel repair probe are not taken yet.
    return driver_path_allowed(argv0);
}

int driver_dispatch(driver_state *state, int argc, char **argv)
{
    memset(state, 0, sizeof *state);
    state->package = package_file{-1, nullptr, 0};
    state->argc = argc;
    state->argv = argv;
    // A program started with an empty argument vector has no argv[0]; it then fails the path test.
    state->argv0 = argc > 0 && argv[0] ? argv[0] : "";
    state->mode = driver_mode_for(argc);
    log_debug("argc:%d argv:%s %s", argc, state->argv0, argc > 1 ? argv[1] : "");

    if (state->mode == DRIVER_MODE_REFUSED) {
        log_info("\nusage: %s  or  %s rom_file\n", state->argv0, state->argv0);
        state->result = state->detail = UPG_ERR_ARGUMENTS;
        return driver_finish(state);
    }
    if (state->mode == DRIVER_MODE_DIRECT) return driver_package_mode(state);
    if (!driver_process_lock(state)) return 0;
    if (state->mode == DRIVER_MODE_FILE) return driver_package_mode(state);
    // FIXME: shared-memory mode does not attach the segment yet; the run ends with 0.
    return driver_finish(state);
}

int driver_run(int argc, char **argv)
{
    driver_state state;
    driver_startup();
    return driver_dispatch(&state, argc, argv);
}
