#pragma once
// The store's file operations on its own files (the store file, the fallback document file, the
// backup and the flag), in one table, so a test can record them or swap in failing ones with no
// change to the callers. A save's writes go through the streams this table opened; a stream's
// writes reach the file when it is flushed or closed.

#include <cstdio>

struct devinfo_file_ops {
    FILE *(*open)(const char *path, const char *mode); // fopen: the stream, or none with errno set
    int (*sync)(FILE *stream);                         // fsync of an already flushed stream's file
    int (*close)(FILE *stream);                        // fclose
    int (*unlink)(const char *path);                   // 0, or -1 with errno set
    int (*sync_folder)(const char *path);              // fsync of a folder
};

// The real calls.
extern const devinfo_file_ops DEVINFO_SYSTEM_FILE_OPS;

// The table every operation goes through: DEVINFO_SYSTEM_FILE_OPS, unless a test has set its own
// (and puts this back afterwards). Read by the store's persistence only.
extern const devinfo_file_ops *devinfo_file_route;
