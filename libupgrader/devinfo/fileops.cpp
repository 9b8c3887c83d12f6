// The real file operations behind the store's route.
#include "libupgrader/devinfo/fileops.h"

#include <fcntl.h>
#include <unistd.h>

static FILE *system_open(const char *path, const char *mode)
{
    return fopen(path, mode);
}

static int system_sync(FILE *stream)
{
    return fsync(fileno(stream));
}

static int system_close(FILE *stream)
{
    return fclose(stream);
}

static int system_unlink(const char *path)
{
    return unlink(path);
}

static int system_sync_folder(const char *path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = fsync(fd);
    close(fd); // read-only: closing it cannot lose anything, and errno stays the fsync's
    return rc;
}

const devinfo_file_ops DEVINFO_SYSTEM_FILE_OPS = {
    .open = system_open,
    .sync = system_sync,
    .close = system_close,
    .unlink = system_unlink,
    .sync_folder = system_sync_folder,
};

const devinfo_file_ops *devinfo_file_route = &DEVINFO_SYSTEM_FILE_OPS;
